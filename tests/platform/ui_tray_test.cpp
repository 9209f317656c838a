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

constexpr UINT kCallback = WM_USER + 50;

class TrayTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        platform::SetTrayHostForTests(TrayHost::Detect);
        // Icons released through the loop go now.
        platform::ProcessPendingEvents();
        platform::RunUntil([] { return false; }, 20);
    }
};

// A hidden window owning one icon, deleting itself when told to.
class IconOwner : public CWnd {
public:
    IconOwner() { CreateEx(0, AfxRegisterWndClass(0), "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr); }
    ~IconOwner() override { Remove(); }

    NOTIFYICONDATAA nid{};
    std::vector<std::pair<WPARAM, LPARAM>>* seen = nullptr;
    bool deleteOnNotify = false;

    BOOL Add(const char* tip, UINT id = IDR_TRAYMENU)
    {
        nid.cbSize = NOTIFYICONDATAA_V1_SIZE;
        nid.hWnd = m_hWnd;
        nid.uID = id;
        nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        nid.uCallbackMessage = kCallback;
        nid.hIcon = ::LoadIcon(nullptr, MAKEINTRESOURCE(IDR_MAINFRAME));
        std::strncpy(nid.szTip, tip, sizeof nid.szTip - 1);
        added = Shell_NotifyIcon(NIM_ADD, &nid);
        return added;
    }
    void Remove()
    {
        if (added) Shell_NotifyIcon(NIM_DELETE, &nid);
        added = FALSE;
    }
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        if (message != kCallback) return CWnd::WindowProc(message, wParam, lParam);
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
    platform::SetTrayHostForTests(TrayHost::XEmbed);
    EXPECT_TRUE(owner.Add("Quorvane - Telnet Proxy"));
}

TEST_F(TrayTest, IconShowsItsTipAndGoesOnDelete)
{
    platform::SetTrayHostForTests(TrayHost::XEmbed);
    IconOwner owner;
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
    NOTIFYICONDATAA small = owner.nid;
    small.cbSize = 40;
    EXPECT_FALSE(Shell_NotifyIcon(NIM_MODIFY, &small));

    EXPECT_TRUE(Shell_NotifyIcon(NIM_DELETE, &owner.nid));
    EXPECT_FALSE(Shell_NotifyIcon(NIM_DELETE, &owner.nid));
    owner.added = FALSE;
    EXPECT_TRUE(platform::TrayIconsForTests().empty());
}

TEST_F(TrayTest, ActivationsBecomeTheMouseMessagesOfTheHost)
{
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
        ASSERT_TRUE(owner.Add("tip", 135));
        ASSERT_TRUE(platform::ActivateTrayIconForTests(owner.GetSafeHwnd(), 135, c.what));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].first, 135u);
        EXPECT_EQ(seen[0].second, c.mouse);
    }
}

TEST_F(TrayTest, IconRemovedDuringItsOwnActivationIsReleasedSafely)
{
    platform::SetTrayHostForTests(TrayHost::XEmbed);
    std::vector<std::pair<WPARAM, LPARAM>> seen;
    auto* owner = new IconOwner;
    owner->seen = &seen;
    owner->deleteOnNotify = true;
    ASSERT_TRUE(owner->Add("Quorvane - Telnet Proxy"));
    HWND hWnd = owner->GetSafeHwnd();
    ASSERT_TRUE(platform::ActivateTrayIconForTests(hWnd, IDR_TRAYMENU, TrayActivation::DoubleClick));
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_FALSE(IsWindow(hWnd));
    EXPECT_TRUE(platform::TrayIconsForTests().empty());
    EXPECT_FALSE(platform::ActivateTrayIconForTests(hWnd, IDR_TRAYMENU, TrayActivation::DoubleClick));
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
        nid = owner.nid;
        hWnd = owner.GetSafeHwnd();
        owner.added = FALSE; // leave the record behind on purpose
    }
    EXPECT_TRUE(platform::ActivateTrayIconForTests(hWnd, IDR_TRAYMENU, TrayActivation::Context));
    EXPECT_TRUE(Shell_NotifyIcon(NIM_DELETE, &nid));
}

} // namespace
