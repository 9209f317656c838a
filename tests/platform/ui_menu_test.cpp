// Menus: the tray menu resource, popups through the layer's seam, and the
// window's system menu.
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QContextMenuEvent>
#include <QWidget>

#include <string>
#include <vector>

#include "afx/afxwin.h"
#include "afx/uitesting.h"
#include "qt/eventloop.h"
#include "qt/widgets.h"
#include "res/resource.h"
#include "ui_driver.h"

namespace {

// Upper limit in milliseconds for a single RunUntil wait. A wait ends as soon as its condition
// holds, so the full five seconds pass only when something expected never comes.
constexpr int kWaitMs = 5000;

// Owner window for the popups. It logs the wParam of each WM_COMMAND, so a test can tell what was
// chosen and also when the choice arrived.
class CommandWnd : public CWnd {
public:
    CommandWnd() { CreateEx(0, AfxRegisterWndClass(0), "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr); }
    std::vector<WPARAM> commands;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        // Recording does not consume the message: it still goes on to CWnd, so the window behaves
        // as it would without the log.
        if (message == WM_COMMAND) commands.push_back(wParam);
        return CWnd::WindowProc(message, wParam, lParam);
    }
};

class MenuTest : public ::testing::Test {
protected:
    // The hooks capture locals of the test body by reference. Clearing the hook here, which also
    // happens after a failed ASSERT, keeps a later popup from calling one whose captures are gone.
    void TearDown() override { platform::SetPopupMenuHookForTests(nullptr); }
};

// Reads an item's text by position. The call's result is the number of characters copied, without
// the terminator, so it serves as the length of the CString. The buffer has room for 63 characters
// plus the terminator, and a longer text would come back cut.
CString itemText(HMENU menu, int pos)
{
    char buffer[64];
    int n = GetMenuString(menu, static_cast<UINT>(pos), buffer, sizeof buffer, MF_BYPOSITION);
    return CString(buffer, n);
}

TEST_F(MenuTest, TrayMenuResourceHasItsPopup)
{
    HMENU menu = LoadMenu(AfxFindResourceHandle(MAKEINTRESOURCE(IDR_TRAYMENU), RT_MENU), MAKEINTRESOURCE(IDR_TRAYMENU));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(GetMenuItemCount(menu), 1);
    EXPECT_EQ(itemText(menu, 0), "POPUP");
    HMENU popup = GetSubMenu(menu, 0);
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(GetSubMenu(menu, 1), nullptr);
    ASSERT_EQ(GetMenuItemCount(popup), 4);
    EXPECT_EQ(GetMenuItemID(popup, 0), (UINT)ID_TRAY_RESTORE);
    EXPECT_EQ(GetMenuItemID(popup, 1), (UINT)ID_TRAY_EXIT);
    // A separator carries no command, so its id reads as 0; the MF_SEPARATOR check below tells
    // what the item really is.
    EXPECT_EQ(GetMenuItemID(popup, 2), 0u);
    EXPECT_EQ(GetMenuItemID(popup, 3), (UINT)ID_TRAY_ABOUT);
    EXPECT_EQ(itemText(popup, 0), "&Restore");
    EXPECT_EQ(itemText(popup, 1), "E&xit");
    EXPECT_EQ(itemText(popup, 3), "&About");
    EXPECT_TRUE(GetMenuState(popup, 2, MF_BYPOSITION) & MF_SEPARATOR);

    // The last argument selects addressing by position, so 0 means the first item. The two queries
    // that follow read the same default both ways: position 0 when asked by position,
    // ID_TRAY_RESTORE when asked by command.
    EXPECT_TRUE(SetMenuDefaultItem(popup, 0, TRUE));
    EXPECT_EQ(GetMenuDefaultItem(popup, TRUE, 0), 0u);
    EXPECT_EQ(GetMenuDefaultItem(popup, FALSE, 0), (UINT)ID_TRAY_RESTORE);
    EXPECT_TRUE(GetMenuState(popup, ID_TRAY_RESTORE, MF_BYCOMMAND) & MF_DEFAULT);
    EXPECT_FALSE(SetMenuDefaultItem(popup, 2, TRUE)); // a separator

    // Destroying a menu takes its submenus along. The handle from GetSubMenu therefore needs no
    // DestroyMenu of its own and is dead from here on.
    EXPECT_TRUE(DestroyMenu(menu));
    EXPECT_FALSE(IsMenu(popup));
    EXPECT_EQ(LoadMenu(nullptr, MAKEINTRESOURCE(4711)), nullptr);
}

TEST_F(MenuTest, ChosenPopupItemIsPostedToTheOwnerAndDismissingPostsNothing)
{
    CommandWnd owner;
    CMenu menu;
    ASSERT_TRUE(menu.LoadMenu(IDR_TRAYMENU));
    CMenu* popup = menu.GetSubMenu(0);
    ASSERT_NE(popup, nullptr);

    // `choose` is what the hook answers in place of a user, with 0 standing for a dismissed popup;
    // `expected` lists the commands the owner must have received once the loop has run.
    struct Case {
        UINT choose;
        std::vector<WPARAM> expected;
    };
    const Case cases[] = {{ID_TRAY_EXIT, {ID_TRAY_EXIT}}, {0, {}}, {ID_TRAY_ABOUT, {ID_TRAY_ABOUT}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.choose);
        owner.commands.clear();
        std::vector<HMENU> offered;
        // Installed anew in each round because it refers to that round's `offered` and `c`. It
        // notes which menu was to be shown, and its return value becomes the choice.
        platform::SetPopupMenuHookForTests([&](HMENU shown, int, int) {
            offered.push_back(shown);
            return c.choose;
        });
        POINT at;
        ASSERT_TRUE(GetCursorPos(&at));
        // Without TPM_RETURNCMD the result says only that the popup was tracked, so it is true for
        // the dismissed case as well.
        EXPECT_TRUE(popup->TrackPopupMenu(0, at.x, at.y, &owner));
        EXPECT_EQ(offered, std::vector<HMENU>{popup->m_hMenu});
        // Posted, not sent: nothing has arrived when the call returns.
        EXPECT_TRUE(owner.commands.empty());
        owner.PostMessage(WM_NULL);
        bool flushed = false;
        // Marks a point behind the choice in the queue. Once this task has run, a command posted
        // earlier has been delivered, so the empty list expected for a dismissal is a real result
        // and not a check made too early.
        platform::PostTask([&] { flushed = true; });
        ASSERT_TRUE(platform::RunUntil([&] { return flushed; }, kWaitMs));
        EXPECT_EQ(owner.commands, c.expected);
    }
    EXPECT_TRUE(menu.DestroyMenu());
}

TEST_F(MenuTest, ReturnCmdGivesTheChoiceInsteadOfPostingIt)
{
    CommandWnd owner;
    HMENU popup = CreatePopupMenu();
    ASSERT_TRUE(AppendMenu(popup, MF_STRING, 77, "Seventy-seven"));
    platform::SetPopupMenuHookForTests([](HMENU, int, int) { return 77u; });
    // TPM_RETURNCMD changes the meaning of the result from success to the chosen id, hence 77 and
    // not TRUE.
    EXPECT_EQ(TrackPopupMenu(popup, TPM_RETURNCMD, 0, 0, 0, owner.GetSafeHwnd(), nullptr), 77);
    // Gives a command posted by mistake the chance to arrive; without this the empty list would
    // prove nothing.
    platform::ProcessPendingEvents();
    EXPECT_TRUE(owner.commands.empty());
    DestroyMenu(popup);
}

// Dialog that logs the ids of its system commands. The template handed to Create decides which
// dialog appears, so the class also serves for IDD_ABOUTBOX although its constructor names
// IDD_CONSOLE.
class SysDialog : public CDialog {
public:
    SysDialog() : CDialog(IDD_CONSOLE) {}
    std::vector<UINT> commands;
    void OnSysCommand(UINT nID, LPARAM)
    {
        commands.push_back(nID);
        // Passes the current message on to the standard handling. Without it SC_MINIMIZE would be
        // logged but not carried out, and the right-click test would never see the dialog iconic.
        Default();
    }
    DECLARE_MESSAGE_MAP()
};

DEFINE_MESSAGE_MAP(SysDialog, CDialog, OnMessage<&SysDialog::OnSysCommand>(WM_SYSCOMMAND))

TEST_F(MenuTest, SystemMenuGainsAppendedItemsAndDeliversThemAsSystemCommands)
{
    SysDialog dialog;
    ASSERT_TRUE(dialog.Create(IDD_CONSOLE));
    CMenu* system = dialog.GetSystemMenu(FALSE);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(dialog.GetSystemMenu(FALSE), system);
    // The count doubles as the position of the first item appended later: the separator lands at
    // `before` and the About entry at `before + 1`.
    int before = system->GetMenuItemCount();
    EXPECT_EQ(system->GetMenuItemID(0), (UINT)SC_RESTORE);
    EXPECT_EQ(system->GetMenuItemID(1), (UINT)SC_MINIMIZE);
    EXPECT_EQ(system->GetMenuItemID(before - 1), (UINT)SC_CLOSE);

    CString about;
    ASSERT_TRUE(AfxLoadString(IDS_ABOUTBOX, about));
    EXPECT_EQ(about, "&About Quorvane...");
    ASSERT_TRUE(system->AppendMenu(MF_SEPARATOR));
    ASSERT_TRUE(system->AppendMenu(MF_STRING, IDM_ABOUTBOX, about));
    ASSERT_EQ(system->GetMenuItemCount(), before + 2);
    EXPECT_TRUE(system->GetMenuState(before, MF_BYPOSITION) & MF_SEPARATOR);
    EXPECT_EQ(system->GetMenuItemID(before + 1), (UINT)IDM_ABOUTBOX);
    CString text;
    system->GetMenuString(before + 1, text, MF_BYPOSITION);
    EXPECT_EQ(text, about);

    // The layer opens the menu: on request, on the Menu key and on Shift+F10.
    int opened = 0;
    platform::SetPopupMenuHookForTests([&](HMENU shown, int, int) {
        ++opened;
        EXPECT_EQ(shown, system->m_hMenu);
        // Only the first opening chooses something; the two by keyboard are dismissed with 0.
        // Three openings must therefore leave exactly one command in the log.
        return opened == 1 ? static_cast<UINT>(IDM_ABOUTBOX) : 0u;
    });
    ui_driver::OpenSystemMenu(dialog.GetSafeHwnd());
    ui_driver::SendKey(dialog.GetSafeHwnd(), "Menu");
    ui_driver::SendKey(dialog.GetSafeHwnd(), "Shift+F10");
    EXPECT_EQ(opened, 3);
    ASSERT_TRUE(platform::RunUntil([&] { return !dialog.commands.empty(); }, kWaitMs));
    EXPECT_EQ(dialog.commands, std::vector<UINT>{IDM_ABOUTBOX});

    // Reverting gives back the three standard items.
    EXPECT_EQ(dialog.GetSystemMenu(TRUE), nullptr);
    // The menu is fetched again after the revert, because `system` refers to the one that was just
    // given up.
    EXPECT_EQ(dialog.GetSystemMenu(FALSE)->GetMenuItemCount(), before);
}

// As shown, the entries are enabled as the window's state allows.
TEST_F(MenuTest, SystemMenuEntriesFollowTheWindowsState)
{
    // Restore is of use only to a minimised window, and Minimise only to one that is not minimised
    // and has the box for it. An About box at normal size therefore offers neither.
    struct Case {
        UINT dialogTemplate;
        bool minimized;
        bool restoreEnabled;
        bool minimizeEnabled;
    } cases[] = {
        {IDD_CONSOLE, false, false, true},
        {IDD_CONSOLE, true, true, false},
        {IDD_ABOUTBOX, false, false, false}, // no minimise box
        {IDD_ABOUTBOX, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "template " << c.dialogTemplate << (c.minimized ? ", minimised" : ""));
        SysDialog dialog;
        ASSERT_TRUE(dialog.Create(c.dialogTemplate));
        dialog.ShowWindow(SW_SHOW);
        if (c.minimized) dialog.ShowWindow(SW_MINIMIZE);
        // Checks the starting state first, so that a window that failed to minimise is not
        // mistaken for a menu with wrong entries.
        ASSERT_EQ(c.minimized, static_cast<bool>(dialog.IsIconic()));
        // Zero reads as enabled for both entries. Each case expects at least one of them disabled,
        // so a hook that was never called makes the test fail.
        UINT restore = 0, minimize = 0;
        platform::SetPopupMenuHookForTests([&](HMENU shown, int, int) {
            // The states are read while the menu is being offered, since that is the moment at
            // which they have to match the window.
            restore = GetMenuState(shown, SC_RESTORE, MF_BYCOMMAND);
            minimize = GetMenuState(shown, SC_MINIMIZE, MF_BYCOMMAND);
            return 0u;
        });
        ui_driver::OpenSystemMenu(dialog.GetSafeHwnd());
        EXPECT_EQ(c.restoreEnabled, (restore & (MF_GRAYED | MF_DISABLED)) == 0);
        EXPECT_EQ(c.minimizeEnabled, (minimize & (MF_GRAYED | MF_DISABLED)) == 0);
        // The hook refers to `restore` and `minimize`, which end with this round, so it is removed
        // before they do.
        platform::SetPopupMenuHookForTests(nullptr);
        dialog.DestroyWindow();
    }
}

TEST_F(MenuTest, AWindowWithoutWidgetsHasNoSystemMenu)
{
    CommandWnd hidden;
    EXPECT_EQ(hidden.GetSystemMenu(FALSE), nullptr);
}


TEST_F(MenuTest, RightClickOnTheDialogBackgroundOpensTheSystemMenu)
{
    SysDialog dialog;
    ASSERT_TRUE(dialog.Create(IDD_CONSOLE));
    int opened = 0;
    QPoint openedAt;
    platform::SetPopupMenuHookForTests([&](HMENU shown, int x, int y) {
        ++opened;
        openedAt = QPoint(x, y);
        EXPECT_EQ(shown, GetSystemMenu(dialog.GetSafeHwnd(), FALSE));
        return static_cast<UINT>(SC_MINIMIZE);
    });
    QWidget* widget = platform::qt::WidgetFor(dialog.GetSafeHwnd());
    QPoint background(widget->width() - 2, widget->height() - 2);
    // At the pointer, in the window's own mapping (a global position the
    // event carries from elsewhere is not taken).
    QContextMenuEvent click(QContextMenuEvent::Mouse, background, QPoint(-500, -500));
    QApplication::sendEvent(widget, &click);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(openedAt, widget->mapToGlobal(background));
    ASSERT_TRUE(platform::RunUntil([&] { return !dialog.commands.empty(); }, kWaitMs));
    EXPECT_EQ(dialog.commands, std::vector<UINT>{SC_MINIMIZE});
    EXPECT_TRUE(dialog.IsIconic());

    // The log is not background: its right-click opens its own menu, at
    // the pointer, and chooses nothing of the window's.
    auto* list = qobject_cast<QAbstractScrollArea*>(platform::qt::WidgetFor(::GetDlgItem(dialog.GetSafeHwnd(), IDC_LOG)));
    ASSERT_NE(list, nullptr);
    std::vector<std::string> items;
    QPoint shownAt;
    platform::SetPopupMenuHookForTests([&](HMENU shown, int x, int y) {
        shownAt = QPoint(x, y);
        for (int i = 0; i < GetMenuItemCount(shown); ++i) {
            char text[64] = {};
            GetMenuString(shown, static_cast<UINT>(i), text, sizeof text, MF_BYPOSITION);
            const bool grayed = GetMenuState(shown, static_cast<UINT>(i), MF_BYPOSITION) & MF_GRAYED;
            items.push_back(std::string(text) + (grayed ? " (grayed)" : ""));
        }
        return 0u;
    });
    QWidget* log = list->viewport();
    const QPoint onLine(5, 5);
    QContextMenuEvent onLog(QContextMenuEvent::Mouse, onLine, log->mapToGlobal(onLine));
    QApplication::sendEvent(log, &onLog);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(items, (std::vector<std::string>{"&Copy\tCtrl+C (grayed)", "Select &All\tCtrl+A (grayed)"}));
    EXPECT_EQ(shownAt, log->mapToGlobal(onLine));
    platform::SetPopupMenuHookForTests(nullptr);
}

} // namespace
