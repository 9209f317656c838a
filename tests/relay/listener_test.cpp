// The listener: starting, the table of sessions, FindTunnel, and how
// sessions leave the table.
#include <sys/resource.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "relay_fixture.h"
#include "support/ephemeral_ports.h"

namespace relaytest {
namespace {

// Drives the relay's listening socket with real loopback connections and looks straight into its
// session table, m_sessions and m_nCount. The fixture has a listener running when a test begins,
// so tests of Start close it first. Clients are connected and greeted one after another, which
// makes the table order predictable, and waiting is done by running the event loop until a
// condition holds. The later tests press on the limits: a destination that does not answer, a full
// table and a process without free descriptors.
class Listener : public RelayTest {};

TEST_F(Listener, StartOnAPortInUseShowsTheMessageAndStops)
{
    CString address;
    UINT port = 0;
    ASSERT_TRUE(listener().GetSockName(address, port));
    listener().Close();
    LoopbackServer other(LoopbackServer::Mode::Sink);
    deliverLog();
    const size_t lines = log().size();
    listener().Start(other.port(), "127.0.0.1");
    EXPECT_EQ((std::vector<std::string>{"Error creating server socket! Pick anoter port.|Error"}), boxes);
    EXPECT_EQ(1, report().stopped);
    ASSERT_EQ(lines + 1, log().size()) << "one line with the cause";
    EXPECT_EQ("port " + std::to_string(other.port()) + " is in use", log().back());
    EXPECT_FALSE(listener().GetSockName(address, port));
}

// The bind goes through and listen fails (no port is left to pick): still a
// failed start, told as one, and nothing stays open.
TEST_F(Listener, StartWhoseListenFailsShowsTheMessageAndStops)
{
    listener().Close();
    testsupport::EphemeralPortsTaken taken;
    if (!taken) GTEST_SKIP() << "the port range of this namespace cannot be set";
    deliverLog();
    const size_t lines = log().size();
    listener().Start(0, "");
    EXPECT_EQ((std::vector<std::string>{"Error creating server socket! Pick anoter port.|Error"}), boxes);
    EXPECT_EQ(1, report().stopped);
    ASSERT_EQ(lines + 1, log().size()) << "one line with the cause, none of a start";
    EXPECT_EQ("port 0 is in use", log().back());
    EXPECT_EQ(INVALID_SOCKET, listener().m_hSocket);
}

// The port is chosen beforehand so that the logged number can be checked against a real one. A
// start on port 0 logs the 0 it was given.
TEST_F(Listener, StartLogsThePortItWasGiven)
{
    listener().Close();
    const uint16_t port = testsupport::FreeLoopbackPort();
    listener().Start(port, "127.0.0.1");
    EXPECT_EQ("-- Server initialized on port " + std::to_string(port) + " --", log().back());
    EXPECT_TRUE(boxes.empty());
}

// The listening socket stops under the loops that wait on it: a wake-up
// that brings no client leaves no session and no line, and the listener
// starts again.
TEST_F(Listener, WakeUpWithoutAClientIsIgnored)
{
    listener().Close();
    // Every loop has let go of its copy of the listening socket.
    settleLoops();
    deliverLog();
    EXPECT_EQ(0, listener().GetSessionCount());
    EXPECT_EQ(1u, log().size());
    startListening();
    LoopbackClient client;
    EXPECT_TRUE(connectAndGreet(client));
}

TEST_F(Listener, RemoveSessionMovesTheSessionsBehindUp)
{
    LoopbackClient clients[3];
    for (auto& c : clients) ASSERT_TRUE(connectAndGreet(c));
    const uint16_t first = clients[0].localPort();
    const uint16_t second = clients[1].localPort();
    const uint16_t third = clients[2].localPort();
    ASSERT_EQ((std::vector<uint16_t>{first, second, third}), tablePorts()) << "the order of acceptance";
    listener().RemoveSession(-1);
    listener().RemoveSession(3);
    EXPECT_EQ(3, listener().GetSessionCount());
    listener().RemoveSession(0);
    ASSERT_EQ(2, listener().GetSessionCount());
    EXPECT_EQ((std::vector<uint16_t>{second, third}), tablePorts());
    EXPECT_TRUE(clients[0].waitClosed());
    listener().RemoveSession(1);
    EXPECT_EQ(1, listener().GetSessionCount());
    EXPECT_EQ((std::vector<uint16_t>{second}), tablePorts());
    // A renumbered session still finds its own slot when it ends.
    clients[1].close();
    EXPECT_TRUE(waitForCount(0));
}

TEST_F(Listener, SessionsAcceptedAfterARestartGoBehindThoseStillThere)
{
    LoopbackClient first;
    ASSERT_TRUE(connectAndGreet(first));
    listener().Close();
    startListening();
    LoopbackClient second;
    ASSERT_TRUE(connectAndGreet(second));
    EXPECT_EQ(2, listener().GetSessionCount());
    EXPECT_EQ((std::vector<uint16_t>{first.localPort(), second.localPort()}), tablePorts());
}

// A listener that takes no more connections: its accept queue is full, so
// a connection to it stays in its opening handshake.
class StalledDestination {
public:
    StalledDestination()
    {
        // Non-blocking, so that acceptAll can stop when the queue is empty instead of hanging.
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        // On Linux a backlog of 0 still lets one finished connection wait. The first filler takes
        // that place, and further opening requests then go unanswered.
        listen(m_fd, 0);
        socklen_t length = sizeof(sa);
        // The bind left the port to the kernel, so it is read back here. The fillers below reuse
        // the same address structure.
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &length);
        port = ntohs(sa.sin_port);
        for (int i = 0; i < 2; ++i) {
            int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            // The result is not looked at: a non-blocking connect normally reports that it is
            // still in progress, and a filler may never finish while the queue is full.
            connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
            m_fillers.push_back(filler);
        }
    }
    ~StalledDestination()
    {
        for (int fd : m_fillers) close(fd);
        for (int fd : m_accepted) close(fd);
        close(m_fd);
    }
    // Takes every queued connection; the relay's is the one after the
    // fillers. Returns the descriptors taken so far.
    const std::vector<int>& acceptAll()
    {
        // One call takes what is queued at that moment. Each place freed lets another handshake
        // finish at its next try, so a caller waiting for a certain connection calls this
        // repeatedly.
        for (int i = 0; i < 8; ++i) {
            int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) break;
            m_accepted.push_back(fd);
        }
        return m_accepted;
    }
    uint16_t port = 0;

private:
    int m_fd = -1;
    std::vector<int> m_fillers;
    std::vector<int> m_accepted;
};

TEST_F(Listener, FindTunnelMatchesConnectedLegsOnly)
{
    // Asked by the destinations' host.
    sockaddr_in querier{};
    querier.sin_family = AF_INET;
    querier.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto findTunnel = [&](int local, int remote) {
        return listener().FindTunnel(local, remote, reinterpret_cast<const SOCKADDR*>(&querier), sizeof querier);
    };
    EXPECT_EQ(0, findTunnel(1, 1)) << "empty table";
    LoopbackServer echo(LoopbackServer::Mode::Echo);
    StalledDestination stalled;
    LoopbackClient awaiting, connecting, connected, twin;
    ASSERT_TRUE(connectAndGreet(awaiting));
    ASSERT_TRUE(connectAndGreet(connecting));
    ASSERT_TRUE(connecting.sendAll("127.0.0.1 " + std::to_string(stalled.port) + "\r\n"));
    ASSERT_TRUE(connecting.readUntil("Trying to patch you through... "));
    ASSERT_TRUE(openTunnel(connected, echo.port()));
    ASSERT_TRUE(openTunnel(twin, echo.port()));

    const LegFacts leg = legOf(connected);
    ASSERT_TRUE(leg.found);
    const int local = leg.localPort;
    ASSERT_GT(local, 0);
    EXPECT_EQ(echo.port(), leg.remotePort);
    EXPECT_EQ(1, findTunnel(local, echo.port()));
    EXPECT_EQ(0, findTunnel(local, echo.port() + 1));
    const LegFacts twinLeg = legOf(twin);
    ASSERT_TRUE(twinLeg.found);
    EXPECT_EQ(0, findTunnel(twinLeg.localPort + 100000, echo.port()));
    EXPECT_EQ(1, findTunnel(twinLeg.localPort, echo.port()));

    // No socket yet: no ports. Still connecting: no remote port.
    const LegFacts none = legOf(awaiting);
    ASSERT_TRUE(none.found);
    EXPECT_EQ(-1, none.localPort);
    EXPECT_EQ(0, findTunnel(-1, -1)) << "a leg without ports matched the numbers that stand for none";
    const LegFacts pending = legOf(connecting);
    ASSERT_TRUE(pending.found);
    EXPECT_FALSE(pending.connected);
    EXPECT_GT(pending.localPort, 0);
    EXPECT_EQ(-1, pending.remotePort);
    EXPECT_EQ(0, findTunnel(pending.localPort, stalled.port));
}

TEST_F(Listener, BytesSentWhileConnectingArriveOnceConnectedAndTheClientIsHeldBack)
{
    StalledDestination stalled;
    LoopbackClient client;
    ASSERT_TRUE(connectAndGreet(client));
    ASSERT_TRUE(client.sendAll("127.0.0.1 " + std::to_string(stalled.port) + "\r\nfirst "));
    ASSERT_TRUE(client.readUntil("Trying to patch you through... "));
    // Far more than the relay holds for a connection not yet made.
    std::string typed;
    for (int i = 0; typed.size() < 100000; ++i) typed += "line " + std::to_string(i) + "\r\n";
    ASSERT_TRUE(client.sendAll(typed));
    ASSERT_TRUE(hasSession(client));
    platform::RunUntil([&] { return legOf(client).waiting >= CRemoteSocket::kHoldLimit; }, kDefaultWaitMs);
    const LegFacts holding = legOf(client);
    EXPECT_LE(holding.waiting, CRemoteSocket::kHoldLimit + 1024);
    EXPECT_FALSE(holding.connected);

    // Room in the queue: the handshake completes at its next try. The
    // system retries a dropped SYN after 1, 3, 7, 15 and 31 s, and a
    // filler's retry may take the room first, so the wait runs past 31 s.
    const int legPort = holding.localPort;
    std::string arrived;
    ASSERT_TRUE(platform::RunUntil(
        [&] {
            char buffer[65536];
            for (int fd : stalled.acceptAll()) {
                sockaddr_in sa{};
                socklen_t length = sizeof sa;
                getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &length);
                if (ntohs(sa.sin_port) != legPort) continue;
                ssize_t n;
                while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) arrived.append(buffer, n);
            }
            return arrived.size() >= typed.size() + 6;
        },
        40000))
        << arrived.size();
    EXPECT_EQ("first " + typed, arrived);
    EXPECT_TRUE(client.readUntil("OK!\n\r"));
}

TEST_F(Listener, CloseAllSessionsEndsEverySession)
{
    LoopbackServer echo(LoopbackServer::Mode::Echo);
    LoopbackClient waiting, tunneled;
    ASSERT_TRUE(connectAndGreet(waiting));
    ASSERT_TRUE(openTunnel(tunneled, echo.port()));
    deliverLog();
    const size_t lines = log().size();
    EXPECT_TRUE(endAllSessions());
    EXPECT_EQ(0, listener().GetSessionCount());
    EXPECT_TRUE(waiting.waitClosed());
    EXPECT_TRUE(tunneled.waitClosed());
    EXPECT_TRUE(platform::RunUntil([&] { return echo.openConnections() == 0; }, kDefaultWaitMs));
    deliverLog();
    EXPECT_EQ(lines, log().size()) << "nothing is logged";
    EXPECT_TRUE(endAllSessions());
    EXPECT_EQ(0, listener().GetSessionCount());
}

TEST_F(Listener, SessionsEndedByTheRemoteHostLeaveTheTable)
{
    LoopbackServer closer(LoopbackServer::Mode::Source, "bye\r\n");
    for (int i = 0; i < 150; ++i) {
        SCOPED_TRACE(i);
        LoopbackClient client;
        ASSERT_TRUE(connectAndGreet(client));
        client.take();
        ASSERT_TRUE(client.sendAll("127.0.0.1 " + std::to_string(closer.port()) + "\r\n"));
        ASSERT_TRUE(client.waitClosed());
        ASSERT_EQ("\n\rTrying to patch you through... OK!\n\rbye\r\n", client.received());
        // The remote host's end reached the client, whose close ends the session.
        client.close();
        ASSERT_TRUE(waitForCount(0));
    }
    EXPECT_TRUE(waitForLog("Remote (127.0.0.1:" + std::to_string(closer.port()) + ") closed connection."));
    LoopbackClient next;
    EXPECT_TRUE(connectAndGreet(next));
}

TEST_F(Listener, ClientBeyondAFullTableIsToldAndTheRelayGoesOn)
{
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < CListenSocket::kMaxSessions; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>());
        ASSERT_TRUE(connectAndGreet(*clients.back())) << i;
    }
    LoopbackClient extra;
    ASSERT_TRUE(extra.connectTo(relayPort));
    ASSERT_TRUE(extra.waitClosed());
    EXPECT_EQ("\n\rToo many connections, try again later.\n\r", extra.received());
    EXPECT_TRUE(waitForLog("Client " + peerText(extra) + " refused: too many connections."));
    EXPECT_EQ(CListenSocket::kMaxSessions, listener().GetSessionCount());

    clients.front()->close();
    ASSERT_TRUE(waitForCount(CListenSocket::kMaxSessions - 1));
    LoopbackClient next;
    EXPECT_TRUE(connectAndGreet(next));
    EXPECT_EQ(CListenSocket::kMaxSessions, listener().GetSessionCount());
}

TEST_F(Listener, FailedAcceptLeavesNoSessionBehind)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own memory checks need descriptors and report false
    // errors while none can be opened.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    LoopbackClient client;
    int countWhileFull = -1;
    size_t linesWhileFull = 0;
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    {
        // The loops wake for the client only once nothing can be opened.
        LoopsHeld held(listener().GetRelayLoopCount());
        ASSERT_TRUE(client.connectTo(relayPort));
        // From the lowest free descriptor on nothing can be opened: the
        // relay's Accept fails while the client waits in the backlog.
        int lowestFree = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(lowestFree, 0);
        close(lowestFree);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowestFree);
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
    }
    // Every loop has tried to accept the client it was woken for.
    settleLoops();
    countWhileFull = listener().GetSessionCount();
    deliverLog();
    linesWhileFull = log().size();
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    EXPECT_EQ(0, countWhileFull);
    EXPECT_EQ(1u, linesWhileFull) << "no line for a connection that was not accepted";
    // Once descriptors are free again the waiting client is taken.
    ASSERT_TRUE(client.readUntil(kPrompt));
    EXPECT_TRUE(waitForCount(1));
    ASSERT_TRUE(waitForLog("Client " + peerText(client) + " connected."));
    EXPECT_EQ("Client " + peerText(client) + " connected.", log().back());
}

} // namespace
} // namespace relaytest
