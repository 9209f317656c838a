// The tray icon window, driven through its hidden window's callback
// message and the layer's seams (no real mouse, no real desktop).
#include <gtest/gtest.h>

#include <vector>

#include "afx/afxwin.h"
#include "afx/uitesting.h"
#include "qt/eventloop.h"
#include "res/resource.h"
#include "tray/SystemTray.h"
#include "win32/sysinfo.h"

namespace {

// The tests here send this message to the tray's hidden window with an icon id and a mouse
// message, then compare what reached a recording main window and which icons the platform layer
// lists. Menu choices come from a hook instead of a real popup. The fixture owns the tray under
// test and puts the shared hook, host and main window pointer back after each test.
constexpr UINT kCallback = WM_USER + 77;

// Stands in for the application's main window: records commands, and
// deletes the tray on ID_TRAY_RESTORE as the console does.
class MainWindow : public CWnd {
public:
    std::vector<UINT> commands;
    int nulls = 0;
    // Address of the owner's pointer rather than the tray itself, so the deletion can also null
    // the owner's copy and a second restore command finds nothing to delete.
    CSystemTray** trayToDelete = nullptr;

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        if (message == WM_NULL) ++nulls;
        if (message == WM_COMMAND) {
            commands.push_back(LOWORD(wParam));
            // When this runs from a double-click, the tray's OnTrayNotification is still on the
            // call stack, waiting in SendMessage.
            if (LOWORD(wParam) == ID_TRAY_RESTORE && trayToDelete && *trayToDelete) {
                delete *trayToDelete;
                *trayToDelete = nullptr;
            }
        }
        return CWnd::WindowProc(message, wParam, lParam);
    }
};

class TestApp : public CWinApp {};
// The tray finds its main window through AfxGetThread()->GetMainWnd(), so the tests need an
// application object whose m_pMainWnd can be set.
TestApp g_testApp;

// Opens protected state to the tests and adds no data or behaviour of its own.
class TrayProbe : public CSystemTray {
public:
    BOOL IconAdded() const { return m_bIconAdded; }
    HWND NotifyWindow() const { return m_nid.hWnd; }
};

class SystemTrayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::EnsureApplication();
        // Fixes the tray host, so that results don't depend on the desktop running the tests.
        platform::SetTrayHostForTests(platform::TrayHost::XEmbed);
        ASSERT_TRUE(main.CreateEx(0, "", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr));
        g_testApp.m_pMainWnd = &main;
    }
    void TearDown() override
    {
        // Null is fine here: a test that deletes the tray itself, or hands it over, must clear the
        // pointer first to avoid a second delete.
        delete tray;
        platform::SetPopupMenuHookForTests(nullptr);
        platform::SetTrayHostForTests(platform::TrayHost::Detect);
        g_testApp.m_pMainWnd = nullptr;
    }
    void createTray()
    {
        tray = new TrayProbe;
        ASSERT_TRUE(tray->Create(nullptr, kCallback, "Quorvane - Telnet Proxy", g_testApp.LoadIcon(IDR_MAINFRAME),
                                 IDR_TRAYMENU));
    }
    // Synchronous: the result is OnTrayNotification's own, 1 for the icon's id and 0 for a foreign
    // one.
    LRESULT notify(WPARAM id, LPARAM mouse) { return ::SendMessage(tray->NotifyWindow(), kCallback, id, mouse); }
    // The condition never holds, so the loop runs for its full limit and posted messages get
    // delivered.
    void settle() { platform::RunUntil([] { return false; }, 50); }

    MainWindow main;
    TrayProbe* tray = nullptr;
};

TEST_F(SystemTrayTest, CreateShowsOneIconWithItsTip)
{
    createTray();
    EXPECT_TRUE(tray->IconAdded());
    auto icons = platform::TrayIconsForTests();
    ASSERT_EQ(1u, icons.size());
    EXPECT_EQ(CString("Quorvane - Telnet Proxy"), icons[0].tip);
    // Create was given no parent, so the icon names the tray's own window.
    EXPECT_EQ(tray->NotifyWindow(), icons[0].hWnd);
    EXPECT_EQ(kCallback, icons[0].uCallbackMessage);
}

TEST_F(SystemTrayTest, RightClickShowsFirstSubmenuWithDefaultItemAndDeliversTheChoice)
{
    createTray();
    struct Case {
        UINT choose;
        // Choosing 0 means the menu closed without a choice: no command may arrive, but the
        // WM_NULL still must.
        std::vector<UINT> expected;
    } cases[] = {{ID_TRAY_ABOUT, {ID_TRAY_ABOUT}}, {0, {}}};
    for (const Case& c : cases) {
        main.commands.clear();
        HMENU shown = nullptr;
        platform::SetPopupMenuHookForTests([&](HMENU menu, int, int) {
            shown = menu;
            // The TRUE asks for a position, matching the tray's initial default of item 0 by
            // position.
            EXPECT_EQ(0u, GetMenuDefaultItem(menu, TRUE, 0));
            EXPECT_EQ((UINT)ID_TRAY_RESTORE, GetMenuItemID(menu, 0));
            EXPECT_EQ((UINT)ID_TRAY_EXIT, GetMenuItemID(menu, 1));
            EXPECT_EQ((UINT)ID_TRAY_ABOUT, GetMenuItemID(menu, 3));
            return c.choose;
        });
        // The count carries over between cases, so only the increase is compared. WM_NULL is
        // posted, hence the settle() before the check.
        int nullsBefore = main.nulls;
        EXPECT_EQ(1, notify(IDR_TRAYMENU, WM_RBUTTONUP));
        settle();
        EXPECT_NE(nullptr, shown);
        EXPECT_EQ(c.expected, main.commands);
        EXPECT_EQ(nullsBefore + 1, main.nulls);
    }
}

TEST_F(SystemTrayTest, DoubleClickCarriesOutRestoreBeforeReturning)
{
    createTray();
    CSystemTray* owned = tray;
    main.trayToDelete = &owned;
    tray = nullptr; // the main window deletes it now
    // Read beforehand, because the tray is gone once the double-click returns.
    HWND hidden = static_cast<TrayProbe*>(owned)->NotifyWindow();
    EXPECT_EQ(1, ::SendMessage(hidden, kCallback, IDR_TRAYMENU, WM_LBUTTONDBLCLK));
    // Checked without settle(), which proves the command was sent and not posted.
    EXPECT_EQ(nullptr, owned);
    EXPECT_EQ(std::vector<UINT>{ID_TRAY_RESTORE}, main.commands);
    EXPECT_TRUE(platform::TrayIconsForTests().empty());
    EXPECT_FALSE(IsWindow(hidden));
    settle();
}

TEST_F(SystemTrayTest, OtherMessagesAndOtherIcons)
{
    createTray();
    // Any menu opened by mistake would leave an exit command behind for the check below to catch.
    platform::SetPopupMenuHookForTests([](HMENU, int, int) { return (UINT)ID_TRAY_EXIT; });
    for (LPARAM mouse : {WM_LBUTTONUP, WM_LBUTTONDOWN, WM_RBUTTONDOWN, WM_MOUSEMOVE, WM_MBUTTONUP})
        EXPECT_EQ(1, notify(IDR_TRAYMENU, mouse));
    EXPECT_EQ(0, notify(IDR_TRAYMENU + 1, WM_RBUTTONUP));
    EXPECT_EQ(0, notify(IDR_TRAYMENU + 1, WM_LBUTTONDBLCLK));
    settle();
    EXPECT_TRUE(main.commands.empty());
    // Only the low word of lParam is the mouse message.
    EXPECT_EQ(1, notify(IDR_TRAYMENU, MAKELPARAM(WM_RBUTTONUP, 0x1234)));
    settle();
    EXPECT_EQ(std::vector<UINT>{ID_TRAY_EXIT}, main.commands);
}

TEST_F(SystemTrayTest, RemoveIconOnceAndDestructionOrder)
{
    createTray();
    tray->RemoveIcon();
    EXPECT_FALSE(tray->IconAdded());
    EXPECT_TRUE(platform::TrayIconsForTests().empty());
    tray->RemoveIcon(); // nothing left to remove
    EXPECT_FALSE(tray->IconAdded());
    // RemoveIcon leaves the hidden window alive; the destructor is what destroys it.
    HWND hidden = tray->NotifyWindow();
    delete tray;
    tray = nullptr;
    EXPECT_FALSE(IsWindow(hidden));
}

TEST_F(SystemTrayTest, NoNotificationAreaMeansNoIcon)
{
    // Must precede Create, which tries to add the icon straight away.
    platform::SetTrayHostForTests(platform::TrayHost::None);
    tray = new TrayProbe;
    EXPECT_FALSE(tray->Create(nullptr, kCallback, "tip", nullptr, IDR_TRAYMENU));
    EXPECT_FALSE(tray->IconAdded());
    EXPECT_TRUE(platform::TrayIconsForTests().empty());
}

// The icon is offered whatever kernel the desktop runs on: long-lived
// servers and containers still run 3.x and older ones.
TEST_F(SystemTrayTest, OlderKernelsStillGetTheIcon)
{
    for (DWORD kernelMajor : {2u, 3u}) {
        platform::SetVersionSourceForTests([kernelMajor](OSVERSIONINFOA* record) {
            record->dwMajorVersion = kernelMajor;
            record->dwMinorVersion = 10;
            return TRUE;
        });
        tray = new TrayProbe;
        EXPECT_TRUE(tray->Create(nullptr, kCallback, "tip", nullptr, IDR_TRAYMENU)) << "kernel " << kernelMajor;
        EXPECT_TRUE(tray->IconAdded());
        EXPECT_EQ(1u, platform::TrayIconsForTests().size());
        delete tray;
        tray = nullptr;
    }
    // TearDown doesn't reset the version source, so it is done here to keep later tests
    // unaffected.
    platform::SetVersionSourceForTests(nullptr);
}

TEST_F(SystemTrayTest, TipIsCutToFitItsField)
{
    // 63 characters plus the terminating zero just fill the field and survive whole; 80 are cut to
    // the first 63.
    std::string tip63(63, 't');
    std::string tip80(80, 'u');
    tray = new TrayProbe;
    ASSERT_TRUE(tray->Create(nullptr, kCallback, tip63.c_str(), nullptr, IDR_TRAYMENU));
    EXPECT_EQ(CString(tip63.c_str()), platform::TrayIconsForTests().at(0).tip);
    // Takes the first icon away, so that at(0) below is the second tray's.
    delete tray;
    tray = new TrayProbe;
    ASSERT_TRUE(tray->Create(nullptr, kCallback, tip80.c_str(), nullptr, IDR_TRAYMENU));
    EXPECT_EQ(63, platform::TrayIconsForTests().at(0).tip.GetLength());
}

} // namespace
