// Message boxes: what they show, and the loop they run while open.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "afx/afxwin.h"
#include "afx/asyncsocket.h"
#include "afx/uitesting.h"
#include "qt/eventloop.h"
#include "res/resource.h"
#include "support/loopback_io.h"

namespace {

// Limit in milliseconds for the wait on the box to open, do its work and close.
constexpr int kWaitMs = 5000;

// One box as the hook saw it. The texts are copied, because the hook receives them by reference
// and the tests compare them after the box has returned.
struct Shown {
    std::string text;
    std::string caption;
    UINT type;
};

class MessageBoxTest : public ::testing::Test {
protected:
    // The hook captures the fixture, so it has to go before the fixture does.
    void TearDown() override { platform::SetMessageBoxHookForTests(nullptr); }
    // Installs a hook that logs each box and replies with `answer`. Any other answer than 0
    // becomes the result with no box on screen, while 0 lets the real one open. A second call
    // replaces the hook but keeps what `shown` already holds.
    void Record(int answer)
    {
        platform::SetMessageBoxHookForTests([this, answer](const CString& text, const CString& caption, UINT type) {
            shown.push_back({std::string(text.view()), std::string(caption.view()), type});
            return answer;
        });
    }
    std::vector<Shown> shown;
};

class PlainWnd : public CWnd {
public:
    PlainWnd() { CreateEx(0, AfxRegisterWndClass(0), "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr); }
};

TEST_F(MessageBoxTest, CaptionDefaultsToTheApplicationName)
{
    Record(IDOK);
    PlainWnd wnd;
    EXPECT_EQ(wnd.MessageBox("Error creating server socket! Pick anoter port.", "Error", MB_OK), IDOK);
    EXPECT_EQ(wnd.MessageBox("no caption"), IDOK);
    // This overload takes a string id; the text checked in shown[2] comes from the resources.
    EXPECT_EQ(AfxMessageBox(IDP_SOCKETS_INIT_FAILED, MB_OK), IDOK);
    EXPECT_EQ(AfxMessageBox("text", MB_OK | MB_ICONSTOP), IDOK);
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].caption, "Error");
    EXPECT_EQ(shown[1].caption, "Quorvane");
    EXPECT_EQ(shown[2].text, "Windows sockets initialization failed.");
    EXPECT_EQ(shown[2].caption, "Quorvane");
    EXPECT_EQ(shown[2].type, (UINT)MB_OK);
    EXPECT_EQ(shown[3].type, (UINT)(MB_OK | MB_ICONSTOP));
}

TEST_F(MessageBoxTest, HookAnswersAtOnceOrLetsTheRealBoxShow)
{
    Record(IDNO);
    EXPECT_EQ(AfxMessageBox("question", MB_YESNO), IDNO);

    // A hook answering 0 only watches; the real box then runs until dismissed.
    Record(0);
    // Has to run before the box opens, since AfxMessageBox returns only once the box is dismissed.
    // The timer repeats, and ticks that find no box do nothing.
    int timer = platform::StartTimer(10, true, [] {
        if (platform::IsMessageBoxOpenForTests()) platform::DismissMessageBoxForTests(IDOK);
    });
    EXPECT_EQ(AfxMessageBox("real"), IDOK);
    platform::StopTimer(timer);
    // One entry for the answered box and one for the watched box: the hook is asked in both cases.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_FALSE(platform::IsMessageBoxOpenForTests());
    EXPECT_FALSE(platform::DismissMessageBoxForTests(IDOK));
}

// A window whose handler opens a box; the loop of the box must go on
// delivering posted messages and socket notifications.
class BusyWnd : public PlainWnd {
public:
    std::vector<std::string> seen;
    int answer = 0;
    // MessageBox runs a loop of its own and returns only after the dismissal. Whatever that loop
    // delivers is therefore logged between the two entries made here.
    void OnOpenBox()
    {
        seen.push_back("box open");
        answer = MessageBox("Working", nullptr, MB_OK);
        seen.push_back("box closed");
    }
    void OnPosted() { seen.push_back("posted"); }
    DECLARE_MESSAGE_MAP()
};

// Names CWnd as the base because PlainWnd has no message map of its own.
DEFINE_MESSAGE_MAP(BusyWnd, CWnd,
                   OnMessage<&BusyWnd::OnOpenBox>(WM_USER + 1),
                   OnMessage<&BusyWnd::OnPosted>(WM_USER + 2))

class AcceptSocket : public CAsyncSocket {
public:
    std::vector<std::string>* seen = nullptr;
    // Holds the accepted connection open for as long as the listener exists.
    CAsyncSocket accepted;
    void OnAccept(int) override
    {
        seen->push_back("accept");
        Accept(accepted);
    }
};

TEST_F(MessageBoxTest, OpenBoxGoesOnDispatchingMessagesAndSockets)
{
    ASSERT_TRUE(AfxSocketInit());
    BusyWnd wnd;
    AcceptSocket listener;
    // OnAccept uses the pointer without a check, so it is set before the socket can report a
    // connection.
    listener.seen = &wnd.seen;
    // Port 0 lets the system pick a free one; GetSockName below finds out which, for the client to
    // connect to.
    ASSERT_TRUE(listener.Create(0, SOCK_STREAM, FD_ACCEPT, "127.0.0.1"));
    ASSERT_EQ(listen(listener.m_hSocket, 5), 0);
    CString address;
    UINT port = 0;
    listener.GetSockName(address, port);

    int client = -1;
    bool poked = false;
    auto has = [&](const char* what) { return std::find(wnd.seen.begin(), wnd.seen.end(), what) != wnd.seen.end(); };
    // While the box is open: post a message and connect once; dismiss when
    // both have arrived.
    int timer = platform::StartTimer(10, true, [&] {
        // Ticks before the box opens are ignored, so both the posted message and the connection
        // start while the box's loop is running.
        if (!platform::IsMessageBoxOpenForTests()) return;
        if (!poked) {
            poked = true;
            wnd.PostMessage(WM_USER + 2);
            client = testsupport::ConnectToLoopback(static_cast<uint16_t>(port));
        }
        if (has("posted") && has("accept")) platform::DismissMessageBoxForTests(IDOK);
    });
    // Posted, so that the handler runs from the loop inside RunUntil, with the timer already
    // going.
    wnd.PostMessage(WM_USER + 1);
    bool closed = platform::RunUntil([&] { return has("box closed"); }, kWaitMs);
    platform::StopTimer(timer);
    // Cleaning up comes before the ASSERT, which would leave the test at once: the timer's
    // callback refers to locals, and a box still open would outlast the test.
    if (!closed) platform::DismissMessageBoxForTests(IDOK);
    if (client >= 0) close(client);
    ASSERT_TRUE(closed);

    // The order of "posted" and "accept" is left open, so only the first and last entries are
    // checked by place.
    ASSERT_EQ(wnd.seen.size(), 4u);
    EXPECT_EQ(wnd.seen.front(), "box open");
    EXPECT_EQ(wnd.seen.back(), "box closed");
    EXPECT_TRUE(has("posted"));
    EXPECT_TRUE(has("accept"));
    EXPECT_EQ(wnd.answer, IDOK);
}

} // namespace
