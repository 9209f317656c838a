// The console window as a user drives it: initialisation, Disconnect and
// Connect, Quit and Enter, tray mode, the system menu and the About box.
// Each test program runs in a network namespace of its own, so the
// console takes ports 23 and 113 as it does for real.
#include <gtest/gtest.h>
#include <QGuiApplication>
#include <QWindow>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "afx/asyncsocket.h"
#include "afx/uitesting.h"
#include "app/RelayApp.h"
#include "app/StartOptions.h"
#include "app/StreamReport.h"
#include "console/ConsoleDlg.h"
#include "qt/eventloop.h"
#include "qt/widgets.h"
#include "relay/ClientSocket.h"
#include "res/resource.h"
#include "support/loopback_client.h"
#include "support/loopback_io.h"
#include "support/name_server.h"
#include "tray/SystemTray.h"
#include "ui_driver.h"

namespace {

// The upper bound of a wait, not its usual length: the waits end as soon as their condition holds.
constexpr int kWaitMs = 5000;

// The program's application object; the console is its main window.
CRelayApp theApp;

const char* g_hostAddress = "127.0.0.2";
// Answers at once, unless a test keeps the answer back in g_heldAnswer.
bool g_holdAnswer = false;
// Filled by FakeHostAddress while g_holdAnswer is set; a test calls it to deliver the answer at a
// moment of its choosing.
CConsoleDlg::HostAddressFound g_heldAnswer;
// Returns 0 when the answer has already been given and a nonzero value when it is still to come.
uint64_t FakeHostAddress(CConsoleDlg::HostAddressFound onFound)
{
    if (g_holdAnswer) {
        g_heldAnswer = std::move(onFound);
        return 7;
    }
    onFound(g_hostAddress != nullptr, g_hostAddress ? g_hostAddress : "");
    return 0;
}

// Makes a real connection and drops it at once. The service behind the port sees that connection,
// so a check can itself add lines to the log.
bool listensAt(const char* address, int port)
{
    int fd = testsupport::ConnectTo(address, static_cast<uint16_t>(port));
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Waits until the peer has closed the connection.
bool waitClosed(int fd)
{
    // What arrives before the end is thrown away, and so is the error, so a reset counts as closed
    // just as an orderly end does.
    std::string ignored;
    int error = 0;
    return testsupport::RunUntilEnded(fd, ignored, error, kWaitMs);
}

std::string textOf(int id)
{
    CString text;
    g_console.GetDlgItem(id)->GetWindowText(text);
    return std::string(text);
}

// Returns the whole list from its first line. Tests that look at a later part note the size
// beforehand or take the tail.
std::vector<std::string> logLines()
{
    std::vector<std::string> lines;
    for (int i = 0; i < g_console.m_listLog.GetCount(); ++i) {
        CString line;
        g_console.m_listLog.GetText(i, line);
        lines.push_back(std::string(line));
    }
    return lines;
}

// The condition never holds, so the event loop runs for the full time. This suits checks that
// something does not happen, where there is nothing to wait for.
void settle(int ms = 50)
{
    platform::RunUntil([] { return false; }, ms);
}

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(AfxSocketInit());
        g_hostAddress = "127.0.0.2";
        g_holdAnswer = false;
        g_heldAnswer = nullptr;
        CConsoleDlg::s_pfnFindHostAddress = &FakeHostAddress;
        platform::SetMessageBoxHookForTests([this](const CString& text, const CString& caption, UINT) {
            boxes.push_back(std::string(text) + "|" + std::string(caption));
            return IDOK;
        });
        platform::SetTrayHostForTests(platform::TrayHost::XEmbed);
        theApp.m_pMainWnd = &g_console;
    }
    void TearDown() override
    {
        // Leave nothing open for the next test in this process.
        if (g_console.GetSafeHwnd()) {
            g_console.m_listenSocket.CloseAllSessions();
            g_console.m_listenSocket.Close();
            g_console.m_identSocket.Close();
            g_console.DestroyWindow();
        }
        for (int fd : clients) close(fd);
        platform::SetMessageBoxHookForTests({});
        platform::SetPopupMenuHookForTests({});
        platform::SetTrayHostForTests(platform::TrayHost::Detect);
        g_startOptions = CStartOptions();
        settle();
    }
    void open()
    {
        ASSERT_TRUE(g_console.Create(IDD_CONSOLE));
    }
    void click(int id) { g_console.SendMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }
    // A start that failed: its one box, and the window back in the stopped
    // state for the user to pick other settings.
    void expectFailedStart()
    {
        ASSERT_EQ(1u, boxes.size());
        EXPECT_EQ("Error creating server socket! Pick anoter port.|Error", boxes[0]);
        EXPECT_EQ(1, g_console.m_bStopped);
        EXPECT_EQ("&Connect", textOf(IDC_CONNECT));
        EXPECT_TRUE(g_console.GetDlgItem(IDC_ADDRESS)->IsWindowEnabled());
        EXPECT_TRUE(g_console.GetDlgItem(IDC_PORT)->IsWindowEnabled());
    }

    // One "text|caption" entry for each message box, in the order shown.
    std::vector<std::string> boxes;
    // Descriptors that TearDown closes, so a test that fails early does not leak its connections.
    std::vector<int> clients;
};

TEST_F(ConsoleTest, InitialisationOnAHostWhoseNameResolves)
{
    open();
    EXPECT_EQ("127.0.0.2", textOf(IDC_ADDRESS));
    EXPECT_EQ("23", textOf(IDC_PORT));
    EXPECT_EQ("&Disconnect", textOf(IDC_CONNECT));
    EXPECT_EQ("0.00", textOf(IDC_TRANSFERRED));
    EXPECT_FALSE(g_console.GetDlgItem(IDC_ADDRESS)->IsWindowEnabled());
    EXPECT_FALSE(g_console.GetDlgItem(IDC_PORT)->IsWindowEnabled());
    EXPECT_EQ(g_console.GetDlgItem(IDC_CONNECT)->GetSafeHwnd(), ::GetFocus());
    std::vector<std::string> expected = {"-- Server initialized on port 23 --",
                                         "-- Identd started successfully on port 113."};
    EXPECT_EQ(expected, logLines());
    EXPECT_TRUE(boxes.empty());
    // The relay listens on that address only; ident on every interface.
    EXPECT_TRUE(listensAt("127.0.0.2", 23));
    EXPECT_FALSE(listensAt("127.0.0.1", 23));
    EXPECT_TRUE(listensAt("127.0.0.1", 113));
    EXPECT_TRUE(listensAt("127.0.0.2", 113));
}

// While it lives, this process runs as a normal user does: without the
// right to take ports below 1024 (it stays permitted, so it comes back).
class WithoutPortPrivilege {
public:
    WithoutPortPrivilege() { m_ok = change(false); }
    ~WithoutPortPrivilege() { change(true); }
    bool ok() const { return m_ok; }

private:
    // Raises or drops CAP_NET_BIND_SERVICE in the effective set alone. That capability has number
    // 10, so its bit is 1 << 10 in data[0], which covers capabilities 0 to 31; data[1] is there
    // because version 3 of the call uses two blocks. Pid 0 in the header means the calling thread.
    static bool change(bool on)
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (syscall(SYS_capget, &header, data) != 0) return false;
        const unsigned bit = 1u << CAP_NET_BIND_SERVICE;
        // Without the capability in the permitted set it could not be raised again, so this
        // reports failure and changes nothing. The test then stops at its check of ok().
        if (!(data[0].permitted & bit)) return false;
        data[0].effective = on ? data[0].effective | bit : data[0].effective & ~bit;
        return syscall(SYS_capset, &header, data) == 0;
    }
    bool m_ok = false;
};

TEST_F(ConsoleTest, WithoutThePrivilegeTheWindowStartsStoppedAndTheLogSaysWhy)
{
    std::vector<std::string> lines;
    {
        WithoutPortPrivilege user;
        ASSERT_TRUE(user.ok());
        open();
        lines = logLines();
    }
    EXPECT_EQ("&Connect", textOf(IDC_CONNECT));
    EXPECT_EQ(1, g_console.m_bStopped);
    EXPECT_TRUE(g_console.GetDlgItem(IDC_ADDRESS)->IsWindowEnabled());
    EXPECT_TRUE(g_console.GetDlgItem(IDC_PORT)->IsWindowEnabled());
    // The boxes keep their words; the log gives the cause, port by port.
    std::vector<std::string> expectedBoxes = {"Error creating server socket! Pick anoter port.|Error",
                                              "Identd server failed. Port already in use.|Error!!"};
    EXPECT_EQ(expectedBoxes, boxes);
    char self[PATH_MAX];
    ASSERT_NE(nullptr, realpath("/proc/self/exe", self));
    const std::string how = "needs privileges: run `sudo setcap cap_net_bind_service=+ep " + std::string(self) + "`";
    std::vector<std::string> expected = {"port 23 " + how + " or pick a port above 1023", "port 113 " + how};
    EXPECT_EQ(expected, lines);
    // Connect on a port above 1023 then works, as the line says.
    g_console.GetDlgItem(IDC_PORT)->SetWindowText("2323");
    click(IDC_CONNECT);
    EXPECT_EQ("&Disconnect", textOf(IDC_CONNECT));
    EXPECT_TRUE(listensAt("127.0.0.2", 2323));
}

TEST_F(ConsoleTest, HostWithoutAnAddressStillRunsBothServicesOnLoopback)
{
    g_hostAddress = nullptr;
    open();
    EXPECT_EQ("127.0.0.1", textOf(IDC_ADDRESS));
    EXPECT_EQ("&Disconnect", textOf(IDC_CONNECT));
    EXPECT_EQ(0, g_console.m_bStopped);
    EXPECT_TRUE(listensAt("127.0.0.1", 23));
    EXPECT_TRUE(listensAt("127.0.0.1", 113));
    std::vector<std::string> expected = {"-- Server initialized on port 23 --",
                                         "-- Identd started successfully on port 113."};
    EXPECT_EQ(expected, logLines());
}

// The command line's port and address are what the fields show and where
// the relay starts; an address given is not looked up. Ident stays on 113.
TEST_F(ConsoleTest, StartOptionsAreWhereTheRelayStarts)
{
    struct Case {
        UINT nPort;
        const char* address;
        const char* shownAddress;
        const char* shownPort;
    } cases[] = {
        {2424, "127.0.0.3", "127.0.0.3", "2424"},
        {2424, nullptr, "127.0.0.2", "2424"},
        {0, "127.0.0.3", "127.0.0.3", "23"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shownAddress + std::string(":") + c.shownPort);
        g_startOptions.m_nPort = c.nPort;
        g_startOptions.m_strAddress = c.address ? c.address : "";
        open();
        // The host's address is 127.0.0.2: the one given is not overwritten.
        EXPECT_EQ(c.shownAddress, textOf(IDC_ADDRESS));
        EXPECT_EQ(c.shownPort, textOf(IDC_PORT));
        EXPECT_EQ("&Disconnect", textOf(IDC_CONNECT));
        EXPECT_TRUE(listensAt(c.shownAddress, std::atoi(c.shownPort)));
        EXPECT_TRUE(listensAt("127.0.0.1", 113));
        std::vector<std::string> expected = {"-- Server initialized on port " + std::string(c.shownPort) + " --",
                                             "-- Identd started successfully on port 113."};
        EXPECT_EQ(expected, logLines());
        TearDown();
        SetUp();
    }
}

TEST_F(ConsoleTest, WindowShowsAtOnceAndTheServicesStartOnTheAnswer)
{
    g_holdAnswer = true;
    open();
    ASSERT_TRUE(g_heldAnswer) << "the host's address is asked for";
    EXPECT_TRUE(g_console.IsWindowVisible());
    EXPECT_EQ("127.0.0.1", textOf(IDC_ADDRESS));
    EXPECT_EQ("&Disconnect", textOf(IDC_CONNECT));
    EXPECT_TRUE(logLines().empty());
    EXPECT_FALSE(listensAt("127.0.0.1", 23));
    g_heldAnswer(TRUE, "127.0.0.2");
    EXPECT_EQ("127.0.0.2", textOf(IDC_ADDRESS));
    EXPECT_TRUE(listensAt("127.0.0.2", 23));
    EXPECT_TRUE(listensAt("127.0.0.1", 113));
    std::vector<std::string> expected = {"-- Server initialized on port 23 --",
                                         "-- Identd started successfully on port 113."};
    EXPECT_EQ(expected, logLines());
}

TEST_F(ConsoleTest, DisconnectBeforeTheAnswerLeavesTheRelayToTheUser)
{
    g_holdAnswer = true;
    open();
    // The user's choice takes precedence over the pending answer: the relay stays stopped, while
    // ident, which does not depend on the address, is started.
    click(IDC_CONNECT); // Disconnect, before the host's address is known
    EXPECT_EQ(1, g_console.m_bStopped);
    EXPECT_TRUE(listensAt("127.0.0.1", 113)) << "ident starts as it would have";
    // The answer is never delivered in this test, so the relay can take its address only from the
    // field, which still shows 127.0.0.1.
    click(IDC_CONNECT); // Connect on what the fields show
    EXPECT_TRUE(listensAt("127.0.0.1", 23));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(ConsoleTest, DisconnectThenConnect)
{
    open();
    int client = testsupport::ConnectTo("127.0.0.2", 23);
    ASSERT_GE(client, 0);
    clients.push_back(client);
    // The session's own line first: the loop tells it just after the
    // session takes its place, and a Disconnect in between comes before it.
    ASSERT_TRUE(platform::RunUntil([] {
        if (g_console.m_listenSocket.GetSessionCount() != 1) return false;
        for (const std::string& line : logLines())
            if (line.rfind("Client ", 0) == 0 && line.size() > 11 && line.compare(line.size() - 11, 11, " connected.") == 0)
                return true;
        return false;
    }, kWaitMs));
    g_console.AddTransferred(2048);
    const size_t before = logLines().size();

    click(IDC_CONNECT); // Disconnect
    EXPECT_EQ(1, g_console.m_bStopped);
    EXPECT_EQ("&Connect", textOf(IDC_CONNECT));
    EXPECT_TRUE(g_console.GetDlgItem(IDC_ADDRESS)->IsWindowEnabled());
    EXPECT_TRUE(g_console.GetDlgItem(IDC_PORT)->IsWindowEnabled());
    EXPECT_EQ("2.00", textOf(IDC_TRANSFERRED)) << "the counter keeps its total while stopped";
    EXPECT_TRUE(waitClosed(client)) << "Disconnect ends the sessions";
    EXPECT_FALSE(listensAt("127.0.0.2", 23));
    EXPECT_TRUE(listensAt("127.0.0.1", 113)) << "ident keeps answering";

    click(IDC_CONNECT); // Connect, fields unchanged
    EXPECT_EQ(0, g_console.m_bStopped);
    EXPECT_EQ("&Disconnect", textOf(IDC_CONNECT));
    EXPECT_FALSE(g_console.GetDlgItem(IDC_ADDRESS)->IsWindowEnabled());
    EXPECT_EQ("0.00", textOf(IDC_TRANSFERRED));
    EXPECT_TRUE(listensAt("127.0.0.2", 23));
    std::vector<std::string> lines = logLines();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
    // Client lines of the session may stand before these three.
    std::vector<std::string> tail(lines.end() - 3, lines.end());
    std::vector<std::string> expected = {"-- Server disconnected. --", "-- Server initialized on port 23 --",
                                         "-- Server connected to interface 127.0.0.2 : 23."};
    EXPECT_EQ(expected, tail);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(ConsoleTest, ConnectOnAPortInUseStaysStoppedAndDoesNotClaimToBeConnected)
{
    open();
    click(IDC_CONNECT); // Disconnect
    // Takes the port after Disconnect has released it, on the same address the relay will ask for.
    // With listen() called as well, the port is fully in use when Connect tries it.
    CAsyncSocket squatter;
    ASSERT_TRUE(squatter.Create(23, SOCK_STREAM, FD_ACCEPT, "127.0.0.2"));
    ASSERT_EQ(0, listen(squatter.m_hSocket, 5));
    const size_t before = logLines().size();

    click(IDC_CONNECT); // Connect
    expectFailedStart();
    // A fatal failure inside expectFailedStart() returns from that helper alone, so the test has
    // to stop itself.
    if (HasFatalFailure()) return;
    // One new line is allowed, the cause. A "connected" line after the failed start would make it
    // two.
    ASSERT_EQ(before + 1, logLines().size()) << "the cause, and no connected line after a failed start";
    EXPECT_EQ("port 23 is in use", logLines().back());
    EXPECT_EQ("0.00", textOf(IDC_TRANSFERRED));
}

TEST_F(ConsoleTest, ConnectWithThePortEmptiedKeepsThePreviousPort)
{
    open();
    click(IDC_CONNECT); // Disconnect
    // The emptied port and the new address are read by the same Connect. The port is rejected with
    // a box and stays 23, yet the address is still taken and the start goes ahead.
    g_console.GetDlgItem(IDC_PORT)->SetWindowText("");
    g_console.GetDlgItem(IDC_ADDRESS)->SetWindowText("127.0.0.3");
    click(IDC_CONNECT); // Connect
    ASSERT_EQ(1u, boxes.size());
    // Position 0 makes this a comparison of the beginning; the rest of the entry is left open.
    EXPECT_EQ(0u, boxes[0].find("Please enter an unsigned integer."));
    EXPECT_EQ(0, g_console.m_bStopped);
    EXPECT_EQ("127.0.0.3", textOf(IDC_ADDRESS));
    EXPECT_EQ("23", textOf(IDC_PORT));
    EXPECT_TRUE(listensAt("127.0.0.3", 23));
    EXPECT_EQ("-- Server connected to interface 127.0.0.3 : 23.", logLines().back());
}

TEST_F(ConsoleTest, ConnectListensOnAnIPv6Address)
{
    open();
    click(IDC_CONNECT); // Disconnect
    g_console.GetDlgItem(IDC_ADDRESS)->SetWindowText("::1");
    click(IDC_CONNECT); // Connect
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(0, g_console.m_bStopped);
    EXPECT_EQ("-- Server connected to interface ::1 : 23.", logLines().back());
    int client = testsupport::ConnectTo("::1", 23);
    ASSERT_GE(client, 0);
    clients.push_back(client);
    // In the log an IPv6 address stands in brackets, so that its colons cannot be confused with
    // the one before the port. The port is the client's own end of the connection, not 23.
    const std::string line = "Client [::1]:" + std::to_string(testsupport::LocalPort(client)) + " connected.";
    // The line is written after the connection has been accepted, so it is waited for. Lines from
    // the start are already there, so back() has something to return.
    EXPECT_TRUE(platform::RunUntil([&] { return logLines().back() == line; }, kWaitMs));
}

// An ident query on this host's loopback, answered within the wait.
bool identAnswers()
{
    // Asks about ports 1 and 2 and accepts an answer that repeats the pair. What follows the
    // second colon is not checked, because the callers only want to know that ident is responding.
    int fd = testsupport::ConnectTo("127.0.0.1", 113);
    if (fd < 0) return false;
    const std::string query = "1 , 2\r\n";
    std::string reply;
    int error = 0;
    const bool sent = send(fd, query.data(), query.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(query.size());
    // The service closes the connection after its answer, so the end of the stream marks the reply
    // as complete.
    const bool ended = sent && testsupport::RunUntilEnded(fd, reply, error, kWaitMs);
    close(fd);
    return ended && reply.rfind("1 , 2 : ", 0) == 0;
}

// Names in the address field are answered by the test's own name server.
class ConsoleNameTest : public ConsoleTest {
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        ASSERT_TRUE(testsupport::TestNameServer::ResolverUsesLoopback()) << "run through tests/netns-run.sh";
        ASSERT_TRUE(names.running());
        names.add("relay.test", {{"127.0.0.4"}, {}, 300, false});
        names.add("dead.test", {{"127.0.0.4"}, {}, 0, true});
    }
    // Connect on `address` from the stopped state.
    void connectOn(const char* address)
    {
        if (g_console.m_bStopped == 0) click(IDC_CONNECT); // Disconnect
        g_console.GetDlgItem(IDC_ADDRESS)->SetWindowText(address);
        click(IDC_CONNECT); // Connect
    }
    // What the window shows while the name is looked up: running.
    void expectResolving()
    {
        EXPECT_EQ(0, g_console.m_bStopped);
        EXPECT_EQ("&Disconnect", textOf(IDC_CONNECT));
        EXPECT_FALSE(g_console.GetDlgItem(IDC_ADDRESS)->IsWindowEnabled());
        EXPECT_FALSE(g_console.GetDlgItem(IDC_PORT)->IsWindowEnabled());
        EXPECT_TRUE(boxes.empty());
    }

    // Answers for as long as the fixture exists, so lookups made late in a test still reach it.
    testsupport::TestNameServer names;
};

TEST_F(ConsoleNameTest, ConnectOnANameListensOnItsAddressOnceItIsAnswered)
{
    open();
    connectOn("relay.test");
    // The click has returned before the answer: the loop goes on.
    expectResolving();
    EXPECT_FALSE(listensAt("127.0.0.4", 23));
    EXPECT_TRUE(identAnswers()) << "ident waits for nothing";
    ASSERT_TRUE(platform::RunUntil([] { return listensAt("127.0.0.4", 23); }, kWaitMs));
    EXPECT_EQ("relay.test", textOf(IDC_ADDRESS)) << "the field keeps the name";
    EXPECT_EQ("&Disconnect", textOf(IDC_CONNECT));
    EXPECT_EQ("0.00", textOf(IDC_TRANSFERRED));
    std::vector<std::string> lines = logLines();
    std::vector<std::string> tail(lines.end() - 2, lines.end());
    std::vector<std::string> expected = {"-- Server initialized on port 23 --",
                                         "-- Server connected to interface relay.test : 23."};
    EXPECT_EQ(expected, tail);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(ConsoleNameTest, ANameThatCannotBeFoundIsAFailedStart)
{
    const struct {
        const char* name;
        const char* what;
    } cases[] = {{"nowhere.test", "a name nobody knows"}, {"dead.test", "a name server that never answers"}};
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boxes.clear();
        connectOn(c.name);
        expectResolving();
        EXPECT_TRUE(identAnswers()) << "ident waits for nothing";
        ASSERT_TRUE(platform::RunUntil([&] { return !boxes.empty(); }, 3 * kWaitMs));
        expectFailedStart();
        if (HasFatalFailure()) return;
        EXPECT_EQ(c.name, textOf(IDC_ADDRESS));
        // The cause, and no connected line after a failed start (the ident
        // question may be logged on either side of it: it waits for nothing).
        const std::vector<std::string> lines = logLines();
        const auto cause = std::find(lines.begin(), lines.end(),
                                     "port 23 cannot be taken: \"" + std::string(c.name) +
                                         "\" is neither an IP address nor a name that resolves");
        ASSERT_NE(lines.end(), cause) << ::testing::PrintToString(lines);
        for (auto it = cause; it != lines.end(); ++it)
            EXPECT_EQ(std::string::npos, it->find("-- Server connected")) << *it;
    }
}

TEST_F(ConsoleNameTest, DisconnectWhileTheNameIsLookedUpStartsNothing)
{
    open();
    connectOn("relay.test");
    expectResolving();
    click(IDC_CONNECT); // Disconnect before the answer
    EXPECT_EQ(1, g_console.m_bStopped);
    EXPECT_EQ("&Connect", textOf(IDC_CONNECT));
    EXPECT_EQ("-- Server disconnected. --", logLines().back());
    // The answer comes and is forgotten.
    ASSERT_TRUE(platform::RunUntil([] {
        const platform::LookupCounts counts = platform::GetLookupCounts();
        return counts.running == 0 && counts.abandoned == 0;
    }, kWaitMs));
    platform::ProcessPendingEvents();
    EXPECT_FALSE(listensAt("127.0.0.4", 23));
    EXPECT_EQ("-- Server disconnected. --", logLines().back());
    EXPECT_EQ(1, g_console.m_bStopped);
}

TEST_F(ConsoleNameTest, AStartUpAddressGivenAsANameIsLookedUpToo)
{
    // Here the host's own address is itself a name, so the relay needs a second lookup after the
    // first answer.
    g_hostAddress = "relay.test";
    open();
    expectResolving();
    EXPECT_TRUE(listensAt("127.0.0.1", 113)) << "ident starts at once";
    ASSERT_TRUE(platform::RunUntil([] { return listensAt("127.0.0.4", 23); }, kWaitMs));
    EXPECT_EQ("relay.test", textOf(IDC_ADDRESS));
    std::vector<std::string> services; // beside the ident query of the check above
    // Keeps the lines that begin with "--", which the services write about themselves, and drops
    // those caused by the connections made above.
    for (const std::string& line : logLines())
        if (line.rfind("--", 0) == 0) services.push_back(line);
    // The reverse of the order seen with a numeric address: ident starts at once, while the relay
    // waits for its name.
    std::vector<std::string> expected = {"-- Identd started successfully on port 113.",
                                         "-- Server initialized on port 23 --"};
    EXPECT_EQ(expected, services);
    EXPECT_TRUE(boxes.empty());
}

// Without a window the services report to the standard streams: a
// start-up address given as a name nobody knows fails there as a port
// that cannot be taken does, and the run is a failure.
TEST_F(ConsoleNameTest, WithoutAWindowANameThatCannotBeFoundFailsOnTheStreams)
{
    CStreamReport report(&g_console);
    g_console.m_listenSocket.SetReport(&report);
    theApp.m_pMainWnd = nullptr; // the run's end is not this test's
    g_startOptions.m_strAddress = "nowhere.test";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    open();
    const bool failed = platform::RunUntil([&] { return report.m_bRelayFailed != FALSE; }, 3 * kWaitMs);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    g_console.m_listenSocket.SetReport(&g_console);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(1, g_console.m_bStopped);
    const std::string cause = "port 23 cannot be taken: \"nowhere.test\" is neither an IP address nor a name that resolves";
    EXPECT_NE(std::string::npos, out.find(" " + cause + "\n")) << out;
    EXPECT_NE(std::string::npos, err.find("quorvane: Error creating server socket! Pick anoter port.\n")) << err;
}

TEST_F(ConsoleTest, QuitWhileStoppedClosesNothing)
{
    open();
    click(IDC_CONNECT); // Disconnect
    click(IDCANCEL);    // Quit
    // Quit ends the run with IDCANCEL in both states, but closes the listeners itself only if the
    // relay is running.
    EXPECT_EQ(IDCANCEL, g_console.m_nModalResult);
    EXPECT_NE(INVALID_SOCKET, g_console.m_identSocket.m_hSocket) << "ident stays open until exit";
    EXPECT_TRUE(listensAt("127.0.0.1", 113));
}

TEST_F(ConsoleTest, QuitWhileRunningClosesSessionsThenBothListeners)
{
    open();
    int client = testsupport::ConnectTo("127.0.0.2", 23);
    ASSERT_GE(client, 0);
    clients.push_back(client);
    ASSERT_TRUE(platform::RunUntil([] { return g_console.m_listenSocket.GetSessionCount() == 1; }, kWaitMs));
    click(IDCANCEL);
    EXPECT_EQ(IDCANCEL, g_console.m_nModalResult);
    // Checked straight after the click: Quit does not return before the sessions have ended and
    // both sockets are closed.
    EXPECT_EQ(0, g_console.m_listenSocket.GetSessionCount());
    EXPECT_EQ(INVALID_SOCKET, g_console.m_listenSocket.m_hSocket);
    EXPECT_EQ(INVALID_SOCKET, g_console.m_identSocket.m_hSocket);
    EXPECT_TRUE(waitClosed(client));
    EXPECT_FALSE(listensAt("127.0.0.1", 113));
}

// Quit and Disconnect with a session holding bytes for a destination that
// reads slowly: what the relay took from the client reaches it within
// the bound, then an orderly end; one that does not read in time is reset
// and the log says a session was cut. Quit ends only once that is
// decided, the window gone meanwhile.
TEST_F(ConsoleTest, StoppingGivesHeldBytesABoundThenResets)
{
    // Both buttons that stop the relay are crossed with a destination that reads and one that does
    // not, since the result for the bytes must not depend on which button was used.
    const struct {
        const char* name;
        int button;
        bool bReadsInTime;
    } cases[] = {{"Quit, read in time", IDCANCEL, true},
                 {"Quit, never read", IDCANCEL, false},
                 {"Disconnect, read in time", IDC_CONNECT, true},
                 {"Disconnect, never read", IDC_CONNECT, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        uint16_t port = 0;
        const int destination = testsupport::ListenOnLoopback(port, {.backlog = 1});
        ASSERT_GE(destination, 0);
        const int client = testsupport::ConnectTo("127.0.0.2", 23);
        ASSERT_GE(client, 0);
        clients.push_back(client);
        // The first line a client sends names the destination. "OK!" comes back once the remote
        // leg is connected, so the accept4 below finds a connection waiting and need not block.
        ASSERT_TRUE(testsupport::SendAll(client, "127.0.0.1 " + std::to_string(port) + "\r\n"));
        std::string greeting;
        ASSERT_TRUE(testsupport::RunUntilReceived(client, greeting, "OK!\n\r"));
        const int leg = accept4(destination, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        close(destination);
        ASSERT_GE(leg, 0);
        CListenSocket& relay = g_console.m_listenSocket;
        ASSERT_EQ(1, relay.GetSessionCount());
        // 8 MiB is meant to exceed what the sockets on the way can buffer, so that some of it has
        // to stay in the relay. The loop below stops sending as soon as the session holds bytes,
        // however much has gone out by then.
        const std::string upload(8 * 1024 * 1024, 'u');
        size_t sent = 0;
        ASSERT_TRUE(platform::RunUntil([&] {
            // Sending must not block: the relay needs this thread's event loop, and a full buffer
            // simply means trying again in the next round.
            const ssize_t n = send(client, upload.data() + sent, upload.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
            // The session lives on a relay loop: it is looked at there.
            BOOL bWaiting = FALSE;
            // The result is read from bWaiting right after the call, so the inspection has to be
            // finished when InspectSession returns. The session pointer can be null and must not
            // be kept beyond the callback.
            relay.InspectSession(0, [&](CClientSocket* pSession) {
                bWaiting = pSession && pSession->Remote().HasWaitingBytes();
            });
            return bWaiting == TRUE;
        }, kWaitMs));

        // The destination reads along while the relay stops, or not at all.
        std::string arrived;
        int error = -1;
        // A timer does the reading because Quit stays inside click() until the sessions are
        // decided, and the test has no other way to read meanwhile. It works on local variables,
        // so it has to be stopped before they go. 0 means that nobody reads.
        const int reader = c.bReadsInTime ? platform::StartTimer(5, true, [&] {
            testsupport::ReadAvailable(leg, arrived, error);
        }) : 0;
        click(c.button);
        // Quit has finished everything on return. Disconnect may return while sessions are still
        // finishing, so for it the wait on IsFinishing() below does the work.
        if (c.button == IDCANCEL) {
            EXPECT_EQ(IDCANCEL, g_console.m_nModalResult);
            EXPECT_FALSE(g_console.IsWindowVisible());
            EXPECT_EQ(0, relay.GetSessionCount()) << "Quit ends once every session has been decided";
        }
        EXPECT_TRUE(platform::RunUntil([&] { return !relay.IsFinishing(); }, kWaitMs));
        if (reader) platform::StopTimer(reader);
        std::string rest;
        // Drains what still lies in the system's buffers and finds out how the connection ended.
        // The timer is stopped first, so that the bytes are added to `arrived` in their order.
        ASSERT_TRUE(testsupport::RunUntilEnded(leg, rest, error));
        arrived += rest;
        close(leg);
        // Counted as the relay took it, to the end.
        const UINT nTaken = g_console.m_nTransferred;
        const std::vector<std::string> lines = logLines();
        // The log is new for each case, so this line cannot come from an earlier one.
        const bool bCut = std::find(lines.begin(), lines.end(), "1 session cut with bytes undelivered.") != lines.end();
        if (c.bReadsInTime) {
            // Error 0 is an orderly end. The counter equals the bytes received, so nothing that
            // the relay took from the client was lost.
            EXPECT_EQ(0, error);
            EXPECT_EQ(nTaken, arrived.size());
            EXPECT_FALSE(bCut);
        } else {
            EXPECT_EQ(ECONNRESET, error) << "a lost tail never reads as an orderly end";
            EXPECT_LT(arrived.size(), nTaken);
            EXPECT_TRUE(bCut);
        }
        // A new window gives the next case an empty log, a counter at zero and a running relay,
        // whichever button ended this one.
        TearDown();
        SetUp();
    }
}

TEST_F(ConsoleTest, EnterEndsTheRunWithoutTheQuitPath)
{
    open();
    ::SetFocus(g_console.m_listLog.GetSafeHwnd()); // not a push button
    // With the focus on a push button, Enter would press that button. On the list it reaches the
    // dialog's default action instead, which gives IDOK and closes no socket.
    ASSERT_TRUE(ui_driver::SendKey(g_console.m_hWnd, "Return"));
    settle();
    EXPECT_EQ(IDOK, g_console.m_nModalResult);
    EXPECT_NE(INVALID_SOCKET, g_console.m_listenSocket.m_hSocket);
    EXPECT_NE(INVALID_SOCKET, g_console.m_identSocket.m_hSocket);
}

// ---------------------------------------------------------------------------
// Tray mode, system menu, About box.

class TrayModeTest : public ConsoleTest {
protected:
    // Unlike the base fixture this one opens the window for each test, as tray mode always begins
    // from a visible console.
    void SetUp() override
    {
        ConsoleTest::SetUp();
        open();
        g_console.ShowWindow(SW_SHOW);
    }
    // Sends the value unmasked, as SystemCommandValues relies on its low bits arriving.
    void sysCommand(UINT id) { g_console.SendMessage(WM_SYSCOMMAND, id, 0); }
    static size_t icons() { return platform::TrayIconsForTests().size(); }

    // Closes every About box as it opens, counting them.
    int aboutBoxes = 0;
    // An About box keeps its caller inside SendMessage until it is closed, so the closing has to
    // come from a timer that fires in the meantime. The console can be the modal dialog itself and
    // is left alone.
    void dismissAboutBoxes()
    {
        timer = platform::StartTimer(20, true, [this] {
            HWND dialog = platform::ModalDialogForTests();
            if (dialog && dialog != g_console.m_hWnd) {
                ++aboutBoxes;
                ::SendMessage(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            }
        });
    }
    void TearDown() override
    {
        // The timer captures this fixture and may not fire once the window is being taken down.
        // The icons are counted last, after the window is gone.
        if (timer) platform::StopTimer(timer);
        ConsoleTest::TearDown();
        EXPECT_EQ(0u, icons()) << "no icon outlives the window";
    }
    // 0 while no timer runs, which is the case in tests that open no About box.
    int timer = 0;
};

TEST_F(TrayModeTest, MinimiseHidesToTheTrayAndRestoreBringsItBack)
{
    // The tray's Restore command and the system command must lead back to the same state. The
    // second round also shows that tray mode can be entered again after it was left.
    for (bool byMenu : {true, false}) {
        SCOPED_TRACE(byMenu ? "tray Restore" : "SC_RESTORE");
        sysCommand(SC_MINIMIZE);
        EXPECT_TRUE(g_console.m_bInTray);
        ASSERT_NE(nullptr, g_console.m_pTray);
        EXPECT_FALSE(g_console.IsWindowVisible());
        auto shown = platform::TrayIconsForTests();
        ASSERT_EQ(1u, shown.size());
        EXPECT_EQ(CString("Quorvane - Telnet Proxy"), shown[0].tip);
        // Clicks on the icon come back to the window as this message, so an icon with a different
        // number would be dead.
        EXPECT_EQ(g_console.m_nTrayMessage, shown[0].uCallbackMessage);

        if (byMenu)
            g_console.SendMessage(WM_COMMAND, ID_TRAY_RESTORE, 0);
        else
            sysCommand(SC_RESTORE);
        EXPECT_FALSE(g_console.m_bInTray);
        EXPECT_EQ(nullptr, g_console.m_pTray);
        EXPECT_TRUE(g_console.IsWindowVisible());
        EXPECT_FALSE(g_console.IsIconic());
        EXPECT_EQ(0u, icons());
    }
}

TEST_F(TrayModeTest, DoubleClickOnTheIconRestores)
{
    sysCommand(SC_MINIMIZE);
    ASSERT_EQ(1u, icons());
    // A copy, since restoring removes the icon. The message below is what a tray sends: the icon's
    // id, with the mouse message as the last argument.
    auto icon = platform::TrayIconsForTests()[0];
    ::SendMessage(icon.hWnd, icon.uCallbackMessage, icon.uID, WM_LBUTTONDBLCLK);
    EXPECT_FALSE(g_console.m_bInTray);
    EXPECT_EQ(0u, icons());
    EXPECT_TRUE(g_console.IsWindowVisible());
}

TEST_F(TrayModeTest, ExitFromTheTrayRunsTheQuitPathAndLeavesNoIcon)
{
    sysCommand(SC_MINIMIZE);
    ASSERT_EQ(1u, icons());
    auto icon = platform::TrayIconsForTests()[0];
    // Takes the place of the user's choice in the popup menu, which would otherwise stay open and
    // wait. The fixture's TearDown removes the hook.
    platform::SetPopupMenuHookForTests([](HMENU, int, int) { return (UINT)ID_TRAY_EXIT; });
    ::SendMessage(icon.hWnd, icon.uCallbackMessage, icon.uID, WM_RBUTTONUP);
    // Gives the event loop time to carry out the chosen command before its results are checked.
    settle();
    EXPECT_EQ(IDCANCEL, g_console.m_nModalResult);
    EXPECT_EQ(INVALID_SOCKET, g_console.m_listenSocket.m_hSocket);
    EXPECT_EQ(INVALID_SOCKET, g_console.m_identSocket.m_hSocket);
    // No modal run is active here to destroy the window, so the test does it, and the icon must go
    // along with it.
    g_console.DestroyWindow(); // what the end of the modal run does
    EXPECT_EQ(0u, icons());
    EXPECT_FALSE(g_console.m_bInTray);
}

TEST_F(TrayModeTest, AboutFromTheTrayLeavesTheConsoleHidden)
{
    sysCommand(SC_MINIMIZE);
    dismissAboutBoxes();
    g_console.SendMessage(WM_COMMAND, ID_TRAY_ABOUT, 0);
    // The SendMessage above returned only after the box was closed, so the count is final here.
    EXPECT_EQ(1, aboutBoxes);
    EXPECT_TRUE(g_console.m_bInTray);
    EXPECT_FALSE(g_console.IsWindowVisible());
    EXPECT_EQ(1u, icons());
}

TEST_F(TrayModeTest, SystemMenuEndsWithTheAboutEntry)
{
    // FALSE asks for the window's own copy of the menu with its changes; TRUE would put the
    // standard menu back and lose the About entry.
    CMenu* menu = g_console.GetSystemMenu(FALSE);
    ASSERT_NE(nullptr, menu);
    int count = menu->GetMenuItemCount();
    // Both the last entry and the one before it are looked at by index, so there must be at least
    // two.
    ASSERT_GE(count, 2);
    EXPECT_EQ((UINT)IDM_ABOUTBOX, menu->GetMenuItemID(count - 1));
    CString text;
    menu->GetMenuString(count - 1, text, MF_BYPOSITION);
    EXPECT_EQ(CString("&About Quorvane..."), text);
    EXPECT_NE(0u, menu->GetMenuState(count - 2, MF_BYPOSITION) & MF_SEPARATOR);
}

TEST_F(TrayModeTest, SystemCommandValues)
{
    dismissAboutBoxes();
    // Every value whose top twelve bits say About opens the box, and
    // changes no mode.
    for (UINT low = 0; low < 16; ++low) sysCommand(IDM_ABOUTBOX | low);
    // The values run from 0x0010 to 0x001F. The system may use the low four bits for itself, so
    // each of the sixteen has to count as About.
    EXPECT_EQ(16, aboutBoxes);
    EXPECT_FALSE(g_console.m_bInTray);
    // Minimise and restore count only as their exact values.
    sysCommand(SC_MINIMIZE | 2);
    // With a low bit set the value is no longer SC_MINIMIZE, so the console does not enter tray
    // mode. For About the same bits are ignored.
    EXPECT_FALSE(g_console.m_bInTray);
    EXPECT_EQ(0u, icons());
    sysCommand(SC_MINIMIZE);
    ASSERT_TRUE(g_console.m_bInTray);
    // The same rule in the other direction: SC_RESTORE with an extra bit leaves the console in the
    // tray.
    sysCommand(SC_RESTORE | 1);
    EXPECT_TRUE(g_console.m_bInTray);
    EXPECT_EQ(1u, icons());
}

TEST_F(TrayModeTest, WithoutANotificationAreaTheWindowStaysMinimisedInTheTaskbar)
{
    platform::SetTrayHostForTests(platform::TrayHost::None);
    sysCommand(SC_MINIMIZE);
    EXPECT_FALSE(g_console.m_bInTray);
    EXPECT_EQ(nullptr, g_console.m_pTray);
    // A minimized window still counts as visible, so visible and iconic hold together. In tray
    // mode it would be hidden, and without an icon the user could not get it back.
    EXPECT_TRUE(g_console.IsWindowVisible());
    EXPECT_TRUE(g_console.IsIconic());
    EXPECT_EQ(0u, icons());
}

TEST_F(TrayModeTest, MinimisedOtherwiseStaysInNormalModeAndGivesItsIconForDragging)
{
    // Minimizes the window directly, without the system command that leads to tray mode.
    g_console.ShowWindow(SW_MINIMIZE);
    settle();
    EXPECT_FALSE(g_console.m_bInTray);
    EXPECT_EQ(0u, icons());
    EXPECT_EQ(reinterpret_cast<LRESULT>(g_console.m_hIcon), g_console.SendMessage(WM_QUERYDRAGICON));
    g_console.SendMessage(WM_PAINT); // paints the icon; must not disturb anything
    EXPECT_FALSE(g_console.m_bInTray);
}

// ---------------------------------------------------------------------------
// The application object.

TEST(RelayAppTest, WithoutSocketsOneMessageAndNoWindow)
{
    // These two tests use no fixture, so each must put back the hooks and switches it sets.
    std::vector<std::string> boxes;
    platform::SetMessageBoxHookForTests([&](const CString& text, const CString&, UINT) {
        boxes.push_back(std::string(text));
        return IDOK;
    });
    platform::SetSocketsUnavailableForTests(true);
    EXPECT_FALSE(theApp.InitInstance());
    platform::SetSocketsUnavailableForTests(false);
    platform::SetMessageBoxHookForTests({});
    EXPECT_EQ(std::vector<std::string>{"Windows sockets initialization failed."}, boxes);
    // The failure has to come before the console is created. The check relies on earlier tests
    // having destroyed their window.
    EXPECT_EQ(nullptr, g_console.GetSafeHwnd());
}

// Without a window there is nobody to answer a box: its text goes to
// standard error, and the run ends as a failure.
TEST(RelayAppTest, WithoutSocketsAndWithoutAWindowOneLineAndAFailure)
{
    int nBoxes = 0;
    platform::SetMessageBoxHookForTests([&](const CString&, const CString&, UINT) {
        ++nBoxes;
        return IDOK;
    });
    // Set before InitInstance, which decides by it whether the message goes to a box or to
    // standard error.
    g_startOptions.m_bNoWindow = TRUE;
    platform::SetSocketsUnavailableForTests(true);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(theApp.InitInstance());
    const std::string err = testing::internal::GetCapturedStderr();
    platform::SetSocketsUnavailableForTests(false);
    platform::SetMessageBoxHookForTests({});
    g_startOptions = CStartOptions();
    EXPECT_EQ(0, nBoxes);
    EXPECT_EQ("quorvane: Windows sockets initialization failed.\n", err);
    // The exit code is what a caller without a window can see, so the failed start has to show up
    // there as 1.
    EXPECT_EQ(1, theApp.ExitInstance());
    EXPECT_EQ(nullptr, g_console.GetSafeHwnd());
}

} // namespace

namespace {

// The counter is the "%.2f" rendering of total / 1024 for every total,
// halfway cases included.
TEST_F(ConsoleTest, CounterTextIsThePrintfRenderingForEveryTotal)
{
    open();
    g_console.ResetTransferred();
    char expected[32];
    // Formats the console's own total with snprintf and compares it with what the field shows, so
    // the expected text cannot drift from the total.
    auto check = [&] {
        std::snprintf(expected, sizeof(expected), "%.2f", g_console.m_nTransferred / 1024.0);
        return textOf(IDC_TRANSFERRED) == expected;
    };
    // Steps of 1 to 7 add up to 28 per seven rounds and pass through totals such as 2688, which is
    // exactly 2.625. printf shows 2.62 for it, because a tie goes to the even digit, while
    // rounding halves up would give 2.63.
    for (int i = 0; i < 40000; ++i) {
        g_console.AddTransferred(1 + i % 7);
        // Fatal on purpose: a wrong rendering would otherwise be reported thousands of times.
        ASSERT_TRUE(check()) << g_console.m_nTransferred << " shows " << textOf(IDC_TRANSFERRED);
    }
    // Totals near the top of the 32-bit range, and past the wrap.
    g_console.ResetTransferred();
    g_console.AddTransferred(-1); // 4294967295
    ASSERT_TRUE(check());
    EXPECT_EQ("4194304.00", textOf(IDC_TRANSFERRED));
    for (int i = 0; i < 3000; ++i) {
        // The first round goes from 4294967295 down to 4294967294 and then, with 999 added, past
        // the wrap to 997. Later rounds take away between 1 and 1000 and add 999 again, so the
        // text is checked on decreases as well as increases.
        g_console.AddTransferred(-(i % 1000) - 1);
        ASSERT_TRUE(check()) << g_console.m_nTransferred;
        g_console.AddTransferred(999);
        ASSERT_TRUE(check()) << g_console.m_nTransferred;
    }
}

} // namespace

// On a Wayland display (the whole-program tests run this under a real
// compositor) minimising never loses the window: with a notification area
// it goes to the tray and comes back; without one it stays a normal window,
// through the system menu and when the compositor minimised it.
TEST_F(TrayModeTest, OnWaylandMinimisingNeverLosesTheWindow)
{
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        GTEST_SKIP() << "not on a Wayland display";
    QWidget* widget = platform::qt::WidgetFor(g_console.m_hWnd);
    ASSERT_NE(nullptr, widget);
    // What the title bar the toolkit draws asks of the window.
    auto titleBar = [&](Qt::WindowState state) { widget->windowHandle()->setWindowState(state); };

    // With a notification area both ways go to the tray.
    platform::SetTrayHostForTests(platform::TrayHost::StatusNotifier);
    for (bool byTitleBar : {false, true}) {
        SCOPED_TRACE(byTitleBar ? "title bar, with a tray" : "system menu, with a tray");
        if (byTitleBar) titleBar(Qt::WindowMinimized);
        else sysCommand(SC_MINIMIZE);
        EXPECT_TRUE(platform::RunUntil([] { return g_console.m_bInTray; }, 5000));
        EXPECT_FALSE(g_console.IsWindowVisible());
        EXPECT_EQ(1u, icons());
        g_console.SendMessage(WM_COMMAND, ID_TRAY_RESTORE, 0);
        EXPECT_TRUE(g_console.IsWindowVisible());
        EXPECT_EQ(0u, icons());
    }

    // Without one, nothing could bring the window back: it stays.
    platform::SetTrayHostForTests(platform::TrayHost::None);
    for (bool byTitleBar : {false, true}) {
        SCOPED_TRACE(byTitleBar ? "title bar" : "system menu");
        if (byTitleBar) {
            titleBar(Qt::WindowMinimized);
            platform::RunUntil([&] { return !widget->isVisible(); }, 1000);
            platform::RunUntil([&] { return !widget->isMinimized() && widget->isVisible(); }, 5000);
            settle();
        } else {
            sysCommand(SC_MINIMIZE);
        }
        EXPECT_FALSE(g_console.m_bInTray);
        EXPECT_TRUE(g_console.IsWindowVisible());
        EXPECT_FALSE(g_console.IsIconic());
        EXPECT_FALSE(widget->isMinimized());
        EXPECT_EQ(0u, icons());
    }
}

TEST_F(TrayModeTest, OnWaylandTheAboutBoxsTitleBarMinimiseLeavesItOpen)
{
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        GTEST_SKIP() << "not on a Wayland display";
    // The box has no minimise box: asked to minimise by its title bar it
    // comes back as it was, still the box that waits for OK.
    int shown = 0;
    int ticks = 0;
    bool minimised = false;
    timer = platform::StartTimer(20, true, [&] {
        HWND box = platform::ModalDialogForTests();
        QWidget* widget = box && box != g_console.m_hWnd ? platform::qt::WidgetFor(box) : nullptr;
        // A box that never comes back is answered all the same, after a
        // while, so the test ends and says so.
        if (widget && ++ticks == 250) ::SendMessage(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        if (!widget || !widget->isVisible()) return;
        if (!minimised) {
            minimised = true;
            widget->windowHandle()->setWindowState(Qt::WindowMinimized);
            return;
        }
        if (++shown == 1) ::SendMessage(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    });
    g_console.SendMessage(WM_COMMAND, ID_TRAY_ABOUT, 0);
    EXPECT_TRUE(minimised);
    EXPECT_EQ(1, shown) << "the box came back and was answered";
    EXPECT_FALSE(g_console.m_bInTray);
    EXPECT_TRUE(g_console.IsWindowVisible());
}

TEST_F(TrayModeTest, OnWaylandTheTitleBarsMaximiseLeavesTheWindowAsItWas)
{
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        GTEST_SKIP() << "not on a Wayland display";
    QWidget* widget = platform::qt::WidgetFor(g_console.m_hWnd);
    ASSERT_NE(nullptr, widget);
    ASSERT_TRUE(platform::RunUntil([&] { return widget->windowHandle()->isExposed(); }, 5000));
    const QSize fixed = widget->size();
    ASSERT_EQ(fixed, widget->maximumSize());
    // A compositor that checks the maximised size ends a client that does
    // not take it; the test program would end here.
    widget->windowHandle()->setWindowStates(Qt::WindowMaximized);
    EXPECT_TRUE(platform::RunUntil([&] { return widget->isMaximized(); }, 5000)) << "the compositor never maximised it";
    EXPECT_TRUE(platform::RunUntil(
        [&] { return !widget->isMaximized() && widget->size() == fixed && widget->maximumSize() == fixed; }, 5000));
    // Drawn and committed at that size, and still connected.
    g_console.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_CONNECT, BN_CLICKED), 0);
    widget->repaint();
    // A round trip: an error the compositor sent would have arrived.
    QGuiApplication::sync();
    EXPECT_EQ(fixed, widget->size());
    EXPECT_EQ(fixed, widget->minimumSize());
    EXPECT_TRUE(g_console.IsWindowVisible());
    EXPECT_EQ(1, g_console.m_bStopped);
}

// The index of the first line from `from` on that `matches`, or -1.
template <typename Match>
int lineIndex(const std::vector<std::string>& lines, size_t from, Match matches)
{
    for (size_t i = from; i < lines.size(); ++i)
        if (matches(lines[i])) return static_cast<int>(i);
    return -1;
}

// Lines from every loop and from the window's own thread take their place
// as their events happen: a request line stands before what it causes,
// even where that is logged on another thread.
TEST_F(ConsoleTest, TheLogKeepsTheOrderOfEventsAcrossThreads)
{
    open();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // A local client asks the relay to reach itself: the connection it
        // causes is accepted (and logged) by whichever loop takes it.
        const size_t before = logLines().size();
        const int client = testsupport::ConnectTo("127.0.0.2", 23);
        ASSERT_GE(client, 0);
        clients.push_back(client);
        const std::string peer = "127.0.0.1:" + std::to_string(testsupport::LocalPort(client));
        ASSERT_TRUE(testsupport::SendAll(client, "127.0.0.2 23\r\n"));
        std::string seen;
        ASSERT_TRUE(testsupport::RunUntilReceived(client, seen, "OK!\n\r"));
        const auto isInnerClient = [&](const std::string& line) {
            return line.rfind("Client ", 0) == 0 && line != "Client " + peer + " connected." &&
                   line.find(" connected.") != std::string::npos;
        };
        ASSERT_TRUE(platform::RunUntil([&] { return lineIndex(logLines(), before, isInnerClient) >= 0; }, kWaitMs));
        const std::vector<std::string> lines = logLines();
        const int request = lineIndex(lines, before, [&](const std::string& line) {
            return line == peer + " requests connection to: 127.0.0.2: 23";
        });
        ASSERT_GE(request, 0) << ::testing::PrintToString(lines);
        EXPECT_LT(request, lineIndex(lines, before, isInnerClient));

        // A destination asks ident about the connection as soon as it has
        // it: the ident responder (on the window's thread) logs the
        // question after the request line that led there.
        uint16_t port = 0;
        const int destination = testsupport::ListenOnLoopback(port);
        ASSERT_GE(destination, 0);
        const size_t start = logLines().size();
        const int second = testsupport::ConnectTo("127.0.0.2", 23);
        ASSERT_GE(second, 0);
        clients.push_back(second);
        const std::string secondPeer = "127.0.0.1:" + std::to_string(testsupport::LocalPort(second));
        ASSERT_TRUE(testsupport::SendAll(second, "127.0.0.1 " + std::to_string(port) + "\r\n"));
        const int leg = accept4(destination, nullptr, nullptr, SOCK_CLOEXEC);
        close(destination);
        ASSERT_GE(leg, 0);
        const int ident = testsupport::ConnectTo("127.0.0.1", 113);
        ASSERT_GE(ident, 0);
        ASSERT_TRUE(testsupport::SendAll(ident, "1 , 2\r\n"));
        std::string reply;
        int error = 0;
        EXPECT_TRUE(testsupport::RunUntilEnded(ident, reply, error, kWaitMs));
        close(ident);
        close(leg);
        const auto isLookup = [](const std::string& line) { return line == "Identd lookup from 127.0.0.1"; };
        ASSERT_TRUE(platform::RunUntil([&] { return lineIndex(logLines(), start, isLookup) >= 0; }, kWaitMs));
        const std::vector<std::string> after = logLines();
        const int secondRequest = lineIndex(after, start, [&](const std::string& line) {
            return line.rfind(secondPeer + " requests connection to: ", 0) == 0;
        });
        ASSERT_GE(secondRequest, 0);
        EXPECT_LT(secondRequest, lineIndex(after, start, isLookup));
    }
}
