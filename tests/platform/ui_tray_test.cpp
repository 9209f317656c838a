// The shell's notification icon: availability, what it shows, and how its
// activations reach the program.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "afx/afxwin.h"
#include "afx/uitesting.h"
#include "qt/eventloop.h"
#include "res/resource.h"

namespace {

using platform::TrayActivation;
using platform::TrayHost;

// Message number the icons report with, taken from the range above WM_USER that a window class may
// use for itself.
constexpr UINT kCallback = WM_USER + 50;

class TrayTest : public ::testing::Test {
protected:
    // Puts the host detection back for the next test and then runs the loop, so that an icon whose
    // release was deferred does not live on into that test.
    void TearDown() override
    {
        platform::SetTrayHostForTests(TrayHost::Detect);
        // Icons released through the loop go now.
        platform::ProcessPendingEvents();
        // The condition never holds, so this simply runs the loop for 20 ms.
        platform::RunUntil([] { return false; }, 20);
    }
};

// A hidden window owning one icon, deleting itself when told to.
class IconOwner : public CWnd {
public:
    IconOwner() { CreateEx(0, AfxRegisterWndClass(0), "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr); }
    // Takes the icon away while the window it reports to still exists; Remove does nothing if no
    // icon was added.
    ~IconOwner() override { Remove(); }

    NOTIFYICONDATAA nid{};
    std::vector<std::pair<WPARAM, LPARAM>>* seen = nullptr;
    // Only for objects made with new: on the first notification the window deletes itself, and
    // nobody else may do so afterwards.
    bool deleteOnNotify = false;

    // Fills the record and adds the icon, keeping the result in `added`. The record stays a member
    // because the later delete, and tests calling the shell directly, must name the same window
    // and id.
    BOOL Add(const char* tip, UINT id = IDR_TRAYMENU)
    {
        // Announces the first version of the structure, in which the tip has 64 characters
        // including the terminator.
        nid.cbSize = NOTIFYICONDATAA_V1_SIZE;
        nid.hWnd = m_hWnd;
        nid.uID = id;
        nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        nid.uCallbackMessage = kCallback;
        nid.hIcon = ::LoadIcon(nullptr, MAKEINTRESOURCE(IDR_MAINFRAME));
        // Copies at most all but the last byte, which stays zero from the initialisation, so the
        // tip is terminated even when cut. A shorter tip on a second Add is padded with zeros and
        // leaves no rest of the old one.
        std::strncpy(nid.szTip, tip, sizeof nid.szTip - 1);
        added = Shell_NotifyIcon(NIM_ADD, &nid);
        return added;
    }
    void Remove()
    {
        if (added) Shell_NotifyIcon(NIM_DELETE, &nid);
        // Cleared so that an explicit Remove followed by the destructor deletes the icon only
        // once.
        added = FALSE;
    }
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        if (message != kCallback) return CWnd::WindowProc(message, wParam, lParam);
        // Logged before the possible deletion, and into a vector outside the object, so that the
        // entry can still be read when the window is gone.
        if (seen) seen->push_back({wParam, lParam});
        if (deleteOnNotify) delete this; // the object's last act
        return 1;
    }

    BOOL added = FALSE;
};

TEST_F(TrayTest, AddFailsWithoutANotificationArea)
{
    IconOwner owner;
    platform::SetTrayHostForTests(TrayHost::None);
    EXPECT_FALSE(owner.Add("Quorvane - Telnet Proxy"));
    EXPECT_TRUE(platform::TrayIconsForTests().empty());
    // The offscreen desktop has none either, and the layer asks it at each add.
    platform::SetTrayHostForTests(TrayHost::Detect);
    EXPECT_FALSE(owner.Add("Quorvane - Telnet Proxy"));
    // The same owner succeeds once a host is there: the two refused adds left nothing behind that
    // would stand in the way.
    platform::SetTrayHostForTests(TrayHost::XEmbed);
    EXPECT_TRUE(owner.Add("Quorvane - Telnet Proxy"));
}

TEST_F(TrayTest, IconShowsItsTipAndGoesOnDelete)
{
    platform::SetTrayHostForTests(TrayHost::XEmbed);
    IconOwner owner;
    // With the terminator, 63 characters fill the 64 of the first structure version exactly; the
    // tip has to come back uncut.
    std::string tip(63, 't');
    ASSERT_TRUE(owner.Add(tip.c_str()));
    auto icons = platform::TrayIconsForTests();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].hWnd, owner.GetSafeHwnd());
    EXPECT_EQ(icons[0].uID, (UINT)IDR_TRAYMENU);
    EXPECT_EQ(icons[0].uCallbackMessage, kCallback);
    EXPECT_EQ(icons[0].tip, tip.c_str());
    EXPECT_EQ(icons[0].hIcon, owner.nid.hIcon);

    // The same record cannot be added twice; a short record is refused.
    EXPECT_FALSE(Shell_NotifyIcon(NIM_ADD, &owner.nid));
    // Works on a copy, so the owner's record keeps its proper size for the deletes below.
    NOTIFYICONDATAA small = owner.nid;
    small.cbSize = 40;
    EXPECT_FALSE(Shell_NotifyIcon(NIM_MODIFY, &small));

    EXPECT_TRUE(Shell_NotifyIcon(NIM_DELETE, &owner.nid));
    EXPECT_FALSE(Shell_NotifyIcon(NIM_DELETE, &owner.nid));
    // The icon was deleted past Remove, so the flag is reset by hand; otherwise the destructor
    // would ask for a third delete.
    owner.added = FALSE;
    EXPECT_TRUE(platform::TrayIconsForTests().empty());
}

TEST_F(TrayTest, ActivationsBecomeTheMouseMessagesOfTheHost)
{
    // Pairs a host's activation with the mouse message the program gets. Trigger differs by host:
    // a button release from the classic tray, but a double click from a StatusNotifier host.
    struct Case {
        TrayHost host;
        TrayActivation what;
        LPARAM mouse;
    };
    const Case cases[] = {
        {TrayHost::XEmbed, TrayActivation::Context, WM_RBUTTONUP},
        {TrayHost::XEmbed, TrayActivation::DoubleClick, WM_LBUTTONDBLCLK},
        {TrayHost::XEmbed, TrayActivation::Trigger, WM_LBUTTONUP},
        {TrayHost::XEmbed, TrayActivation::MiddleClick, WM_MBUTTONUP},
        {TrayHost::StatusNotifier, TrayActivation::Context, WM_RBUTTONUP},
        {TrayHost::StatusNotifier, TrayActivation::Trigger, WM_LBUTTONDBLCLK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.what));
        platform::SetTrayHostForTests(c.host);
        std::vector<std::pair<WPARAM, LPARAM>> seen;
        IconOwner owner;
        owner.seen = &seen;
        // The id comes back as wParam and the mouse message as lParam, so 135 is looked for in
        // `first` below.
        ASSERT_TRUE(owner.Add("tip", 135));
        ASSERT_TRUE(platform::ActivateTrayIconForTests(owner.GetSafeHwnd(), 135, c.what));
        // A StatusNotifierItem host waits on the bus for its request to be
        // answered: the program hears of it from the loop afterwards.
        if (c.host == TrayHost::StatusNotifier) {
            EXPECT_TRUE(seen.empty());
            // The result is not checked here: after a timeout `seen` is still empty and the size
            // check below fails.
            platform::RunUntil([&] { return !seen.empty(); }, 2000);
        }
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].first, 135u);
        EXPECT_EQ(seen[0].second, c.mouse);
    }
}

// The main window, recording the commands it receives.
class CommandWindow : public CWnd {
public:
    CommandWindow() { CreateEx(0, AfxRegisterWndClass(0), "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr); }
    std::vector<std::pair<WPARAM, LPARAM>> commands;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        if (message == WM_COMMAND) commands.push_back({wParam, lParam});
        return CWnd::WindowProc(message, wParam, lParam);
    }
};

TEST_F(TrayTest, AStatusNotifierHostGetsThePopupMenuToDrawItself)
{
    struct Entry {
        UINT id;
        const char* text;
        BOOL separator;
        BOOL isDefault;
    };
    const Entry expected[] = {
        {ID_TRAY_RESTORE, "&Restore", FALSE, TRUE},
        {ID_TRAY_EXIT, "E&xit", FALSE, FALSE},
        {0, "", TRUE, FALSE},
        {ID_TRAY_ABOUT, "&About", FALSE, FALSE},
    };
    platform::SetTrayHostForTests(TrayHost::StatusNotifier);
    IconOwner owner;
    ASSERT_TRUE(owner.Add("Quorvane - Telnet Proxy"));
    auto menu = platform::TrayMenuForTests(owner.GetSafeHwnd(), IDR_TRAYMENU);
    // Must stop the test on a mismatch, since the loop indexes both lists with one counter.
    ASSERT_EQ(menu.size(), std::size(expected));
    for (size_t i = 0; i < menu.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(menu[i].id, expected[i].id);
        EXPECT_EQ(menu[i].text, expected[i].text);
        EXPECT_EQ(menu[i].separator, expected[i].separator);
        EXPECT_EQ(menu[i].isDefault, expected[i].isDefault);
        EXPECT_EQ(menu[i].bold, expected[i].isDefault);
    }
    // Taken away before the host changes, so that the next Add starts without an icon from the
    // other host.
    owner.Remove();

    // The classic tray shows the program's own popup: no menu is given to
    // it. Nor is one for an icon id that names no menu.
    platform::SetTrayHostForTests(TrayHost::XEmbed);
    ASSERT_TRUE(owner.Add("Quorvane - Telnet Proxy"));
    EXPECT_TRUE(platform::TrayMenuForTests(owner.GetSafeHwnd(), IDR_TRAYMENU).empty());
    EXPECT_FALSE(platform::ChooseTrayMenuItemForTests(owner.GetSafeHwnd(), IDR_TRAYMENU, ID_TRAY_EXIT));
    owner.Remove();
    platform::SetTrayHostForTests(TrayHost::StatusNotifier);
    // The menu is looked up by the icon's own id. Icons added with IDR_TRAYMENU get that resource,
    // while 4242 matches none and the list stays empty.
    ASSERT_TRUE(owner.Add("tip", 4242));
    EXPECT_TRUE(platform::TrayMenuForTests(owner.GetSafeHwnd(), 4242).empty());
}

TEST_F(TrayTest, AnItemChosenOnTheHostReachesTheMainWindowFromTheLoop)
{
    platform::SetTrayHostForTests(TrayHost::StatusNotifier);
    CWinApp app;
    CommandWindow main;
    // Choices go to the application's main window and not to the window owning the icon, so the
    // test has to provide an application with one.
    app.m_pMainWnd = &main;
    for (UINT id : {ID_TRAY_RESTORE, ID_TRAY_EXIT, ID_TRAY_ABOUT}) {
        SCOPED_TRACE(id);
        main.commands.clear();
        IconOwner owner;
        std::vector<std::pair<WPARAM, LPARAM>> seen;
        owner.seen = &seen;
        ASSERT_TRUE(owner.Add("Quorvane - Telnet Proxy"));
        ASSERT_TRUE(platform::ChooseTrayMenuItemForTests(owner.GetSafeHwnd(), IDR_TRAYMENU, id));
        // Not from inside the host's call: posted, as the classic popup's choice.
        EXPECT_TRUE(main.commands.empty());
        platform::RunUntil([&] { return !main.commands.empty(); }, 2000);
        ASSERT_EQ(main.commands.size(), 1u);
        EXPECT_EQ(main.commands[0].first, id);
        EXPECT_EQ(main.commands[0].second, 0);
        // The icon's own window hears nothing of it.
        EXPECT_TRUE(seen.empty());
    }
    // The main window has no icon of its own, so there is no menu to choose from.
    EXPECT_FALSE(platform::ChooseTrayMenuItemForTests(main.GetSafeHwnd(), IDR_TRAYMENU, ID_TRAY_EXIT));
    // `main` is destroyed before `app`, being declared after it; the application must not keep a
    // pointer to it.
    app.m_pMainWnd = nullptr;
}

TEST_F(TrayTest, IconRemovedDuringItsOwnActivationIsReleasedSafely)
{
    platform::SetTrayHostForTests(TrayHost::XEmbed);
    std::vector<std::pair<WPARAM, LPARAM>> seen;
    // Deletes itself during the activation below, so the pointer must not be used after that, and
    // the window handle is copied beforehand.
    auto* owner = new IconOwner;
    owner->seen = &seen;
    owner->deleteOnNotify = true;
    ASSERT_TRUE(owner->Add("Quorvane - Telnet Proxy"));
    HWND hWnd = owner->GetSafeHwnd();
    // Reports success although handling the message destroyed both window and icon; the second
    // attempt further down finds no icon and fails.
    ASSERT_TRUE(platform::ActivateTrayIconForTests(hWnd, IDR_TRAYMENU, TrayActivation::DoubleClick));
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_FALSE(IsWindow(hWnd));
    EXPECT_TRUE(platform::TrayIconsForTests().empty());
    EXPECT_FALSE(platform::ActivateTrayIconForTests(hWnd, IDR_TRAYMENU, TrayActivation::DoubleClick));
    // Runs the loop briefly, so that a release put off until after the activation happens within
    // this test.
    platform::RunUntil([] { return false; }, 20);
}

TEST_F(TrayTest, NotificationForAWindowThatWentIsDropped)
{
    platform::SetTrayHostForTests(TrayHost::XEmbed);
    NOTIFYICONDATAA nid{};
    HWND hWnd;
    {
        IconOwner owner;
        ASSERT_TRUE(owner.Add("tip"));
        // The record is copied because it is needed for the delete after the owner has gone.
        nid = owner.nid;
        hWnd = owner.GetSafeHwnd();
        owner.added = FALSE; // leave the record behind on purpose
    }
    // The icon is still registered, so activating it succeeds even though no window is left to
    // receive the message.
    EXPECT_TRUE(platform::ActivateTrayIconForTests(hWnd, IDR_TRAYMENU, TrayActivation::Context));
    EXPECT_TRUE(Shell_NotifyIcon(NIM_DELETE, &nid));
}

} // namespace
