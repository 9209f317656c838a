// Windows, message maps, posting and sending, registered messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "afx/cwnd.h"
#include "qt/eventloop.h"

namespace {

// Writes down each message it handles, in order. Its DefWindowProc is a recorder as well, so a
// message without a map entry shows up as "default" instead of vanishing.
class RecorderWnd : public CWnd {
public:
    std::vector<std::string> seen;
    platform::NestedLoop* modal = nullptr;

    void OnPing() { seen.push_back("ping"); }
    // Returns w + 1 so that a sender can tell the handler's own result from the 0 of the default
    // path.
    LRESULT OnUser(WPARAM w, LPARAM l)
    {
        seen.push_back("user " + std::to_string(w) + " " + std::to_string(l));
        return static_cast<LRESULT>(w + 1);
    }
    // Default() hands the message being handled on to DefWindowProc, so one WM_SYSCOMMAND leaves
    // two entries, "sys" and then "default".
    void OnSysCommand(UINT id, LPARAM) { seen.push_back("sys " + std::to_string(id)); Default(); }
    LRESULT DefWindowProc(UINT message, WPARAM w, LPARAM) override
    {
        seen.push_back("default " + std::to_string(message) + " " + std::to_string(w));
        return 0;
    }
    DECLARE_MESSAGE_MAP()
};

DEFINE_MESSAGE_MAP(RecorderWnd, CWnd,
                   OnMessage<&RecorderWnd::OnUser>(WM_USER + 1),
                   OnMessage<&RecorderWnd::OnSysCommand>(WM_SYSCOMMAND),
                   OnCommand<&RecorderWnd::OnPing>(42, BN_CLICKED))

class MessageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The application has to exist before a window is created or the loop is run.
        platform::EnsureApplication();
        ASSERT_TRUE(window.CreateEx(0, "", "", 0, 0, 0, 10, 10, nullptr, nullptr));
    }
    RecorderWnd window;
};

TEST_F(MessageTest, SendMessageIsSynchronousAndRoutedByTheMap)
{
    // With w = 7 the handler returns 8, and the result is there without the loop having run.
    EXPECT_EQ(8, window.SendMessage(WM_USER + 1, 7, -3));
    window.SendMessage(WM_COMMAND, MAKEWPARAM(42, BN_CLICKED), 0);
    window.SendMessage(WM_COMMAND, MAKEWPARAM(43, BN_CLICKED), 0); // no entry
    window.SendMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
    // 273 is WM_COMMAND, 274 is WM_SYSCOMMAND and 61472 is SC_MINIMIZE (0xF020). BN_CLICKED is 0,
    // so MAKEWPARAM(43, BN_CLICKED) is plain 43.
    std::vector<std::string> expected = {"user 7 -3", "ping", "default 273 43",
                                         "sys 61472", "default 274 61472"};
    EXPECT_EQ(expected, window.seen);
}

TEST_F(MessageTest, PostedMessagesArriveInOrderFromTheLoop)
{
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(window.PostMessage(WM_USER + 1, i, 0));
    // Posting just queues: no handler may run before the loop does.
    EXPECT_TRUE(window.seen.empty());
    ASSERT_TRUE(platform::RunUntil([&] { return window.seen.size() == 5; }, 2000));
    for (int i = 0; i < 5; ++i) EXPECT_EQ("user " + std::to_string(i) + " 0", window.seen[i]);
}

TEST_F(MessageTest, MessagesForADestroyedWindowAreDropped)
{
    HWND old = window.m_hWnd;
    // Queued while the window is still alive, so it has to be dropped at delivery; the post
    // further down is refused outright.
    window.PostMessage(WM_USER + 1, 1, 0);
    window.DestroyWindow();
    EXPECT_FALSE(IsWindow(old));
    EXPECT_FALSE(::PostMessage(old, WM_USER + 1, 2, 0));
    EXPECT_EQ(0, ::SendMessage(old, WM_USER + 1, 3, 0));
    // The condition stays false, so this simply gives the loop 50 ms in which a stale message
    // could still arrive.
    platform::RunUntil([] { return false; }, 50);
    EXPECT_TRUE(window.seen.empty());
    // A new window never gets the old handle back.
    ASSERT_TRUE(window.CreateEx(0, "", "", 0, 0, 0, 10, 10, nullptr, nullptr));
    EXPECT_NE(old, window.m_hWnd);
}

TEST_F(MessageTest, NestedLoopGoesOnWithPostedMessages)
{
    platform::NestedLoop modal;
    window.PostMessage(WM_USER + 1, 1, 0);
    platform::PostTask([&] {
        // Inside a task that runs a modal loop, later posts still arrive.
        window.PostMessage(WM_USER + 1, 2, 0);
        platform::PostTask([&] { modal.Quit(3); });
    });
    window.PostMessage(WM_USER + 1, 4, 0);
    // If the task's Quit were lost, the loop would end with -1 after two seconds and fail the test
    // instead of hanging it.
    int guard = platform::StartTimer(2000, false, [&] { modal.Quit(-1); });
    // The queue starts as user 1, the task, user 4. The task appends user 2 and then the quit, so
    // the order is 1, 4, 2 and the loop ends after all three.
    EXPECT_EQ(3, modal.Run());
    // The timer's callback refers to the local loop object, so it must not outlive this test.
    platform::StopTimer(guard);
    std::vector<std::string> expected = {"user 1 0", "user 4 0", "user 2 0"};
    EXPECT_EQ(expected, window.seen);
}

TEST(RegisteredMessage, SameNameSameNumber)
{
    UINT a = RegisterWindowMessage("Quorvane test message A");
    UINT b = RegisterWindowMessage("Quorvane test message B");
    EXPECT_GE(a, 0xC000u);
    EXPECT_GE(b, 0xC000u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, RegisterWindowMessage("Quorvane test message A"));
    // 0 is the failure value, outside the range from 0xC000 up that registered messages get.
    EXPECT_EQ(0u, RegisterWindowMessage(""));
}

} // namespace
