// What the socket layer holds at once, and for how long: the descriptor
// budget, closed connections still held, connection attempts in flight,
// the clients a listener takes per readiness, and input blocks.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "afx/asyncsocket.h"
#include "qt/eventloop.h"
#include "support/loopback_io.h"

using namespace testsupport;

namespace {

constexpr int kWaitMs = 5000;

uint64_t g_nowMs = 0;
int g_clockReadings = 0;
uint64_t fakeClock()
{
    ++g_clockReadings;
    return g_nowMs;
}

// A listener's connections, which read what arrives unless told otherwise.
class Connection : public CAsyncSocket {
public:
    std::function<void(Connection&)> onReceive;
    std::string received;

    void OnReceive(int) override
    {
        if (onReceive) {
            onReceive(*this);
            return;
        }
        char buffer[4096];
        int n = Receive(buffer, sizeof buffer);
        if (n > 0) received.append(buffer, static_cast<size_t>(n));
    }
};

class Acceptor : public CAsyncSocket {
public:
    std::vector<std::unique_ptr<Connection>> accepted;

    void OnAccept(int) override
    {
        auto next = std::make_unique<Connection>();
        if (Accept(*next)) accepted.push_back(std::move(next));
    }
};

class Connector : public CAsyncSocket {
public:
    int connectError = -1;
    void OnConnect(int nErrorCode) override { connectError = nErrorCode; }
};

class SocketBounds : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(AfxSocketInit());
        g_nowMs = 1'000'000;
        platform::SetSocketClockForTests(&fakeClock);
        ASSERT_TRUE(listener.Create(0, SOCK_STREAM, FD_ACCEPT | FD_READ | FD_CLOSE | FD_WRITE, "127.0.0.1"));
        ASSERT_EQ(0, listen(listener.m_hSocket, 5));
        CString address;
        UINT nPort = 0;
        ASSERT_TRUE(listener.GetSockName(address, nPort));
        port = static_cast<uint16_t>(nPort);
    }
    void TearDown() override
    {
        for (int fd : clients) close(fd);
        listener.accepted.clear();
        listener.Close();
        platform::SetSocketBudgetForTests(0);
        platform::SetSocketClockForTests(nullptr);
    }

    // A client of the listener (its descriptor) and the connection it got.
    int connectClient()
    {
        const size_t before = listener.accepted.size();
        int fd = ConnectToLoopback(port);
        EXPECT_GE(fd, 0);
        clients.push_back(fd);
        EXPECT_TRUE(platform::RunUntil([&] { return listener.accepted.size() > before; }, kWaitMs));
        return fd;
    }
    // The last connection says goodbye and is closed while its client
    // stays: the close is held, waiting for the client's end.
    void closeLastHeld()
    {
        const int before = held();
        ASSERT_EQ(5, listener.accepted.back()->Send("bye\r\n", 5));
        listener.accepted.pop_back();
        ASSERT_EQ(before + 1, held());
    }
    static int held() { return platform::GetSocketCounts().held; }
    // Moves the clock on and waits until the layer has looked at it.
    static bool advance(uint64_t ms)
    {
        g_nowMs += ms;
        const int before = g_clockReadings;
        return platform::RunUntil([&] { return g_clockReadings > before; }, kWaitMs);
    }
    // True when a held close's descriptor is gone: the client's bytes then
    // meet a reset.
    static bool resetsWithin(int fd, int timeoutMs)
    {
        Deadline deadline(timeoutMs / 1000.0);
        while (!deadline.passed()) {
            if (send(fd, "x", 1, MSG_NOSIGNAL) < 0) return errno == ECONNRESET || errno == EPIPE;
            platform::RunUntil([] { return false; }, 20);
        }
        return false;
    }

    Acceptor listener;
    uint16_t port = 0;
    std::vector<int> clients;
};

// Held without a word from the peer at most kHeldCloseIdleMs; a peer that
// keeps sending keeps it at most kHeldCloseMaxMs in all.
TEST_F(SocketBounds, HeldCloseIsLetGoAtItsBounds)
{
    struct Case {
        const char* name;
        int peerSendsEveryMs; // 0: never
        int heldForMs;
    };
    const Case cases[] = {
        {"silent peer", 0, platform::kHeldCloseIdleMs},
        {"peer that keeps sending", platform::kHeldCloseIdleMs - 1000, platform::kHeldCloseMaxMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int client = connectClient();
        closeLastHeld();
        int elapsed = 0;
        const int step = c.peerSendsEveryMs ? c.peerSendsEveryMs : c.heldForMs - 1;
        while (elapsed + step < c.heldForMs) {
            ASSERT_TRUE(advance(static_cast<uint64_t>(step)));
            elapsed += step;
            if (c.peerSendsEveryMs) {
                const int before = g_clockReadings;
                ASSERT_EQ(1, send(client, "x", 1, MSG_NOSIGNAL));
                // The held close reads it (and notes the time).
                ASSERT_TRUE(platform::RunUntil([&] { return g_clockReadings > before; }, kWaitMs));
            }
        }
        ASSERT_TRUE(advance(static_cast<uint64_t>(c.heldForMs - elapsed - 1)));
        EXPECT_EQ(1, held()) << "still within the bound";
        g_nowMs += 1;
        EXPECT_TRUE(platform::RunUntil([] { return held() == 0; }, kWaitMs));
        EXPECT_TRUE(resetsWithin(client, kWaitMs)) << "its descriptor is gone";
    }
}

// A spent budget lets the oldest held close go first; with none held,
// a new socket is refused as the system refuses one.
TEST_F(SocketBounds, SpentBudgetLetsTheOldestHeldCloseGo)
{
    const int oldest = connectClient();
    closeLastHeld();
    const int younger = connectClient();
    closeLastHeld();
    platform::SetSocketBudgetForTests(platform::GetSocketCounts().open);

    Connector fresh;
    ASSERT_TRUE(fresh.Create(0, SOCK_STREAM, FD_CONNECT, "127.0.0.1"));
    EXPECT_EQ(1, held());
    EXPECT_TRUE(resetsWithin(oldest, kWaitMs));
    EXPECT_EQ(1, send(younger, "x", 1, MSG_NOSIGNAL)) << "the younger one is still held";
    platform::RunUntil([] { return false; }, 50);
    EXPECT_EQ(1, send(younger, "y", 1, MSG_NOSIGNAL));

    Connector second;
    ASSERT_TRUE(second.Create(0, SOCK_STREAM, FD_CONNECT, "127.0.0.1"));
    EXPECT_EQ(0, held());
    Connector third;
    EXPECT_FALSE(third.Create(0, SOCK_STREAM, FD_CONNECT, "127.0.0.1"));
    EXPECT_EQ(WSAEMFILE, CAsyncSocket::GetLastError());
    EXPECT_EQ(INVALID_SOCKET, third.m_hSocket);
    second.Close();
    EXPECT_TRUE(third.Create(0, SOCK_STREAM, FD_CONNECT, "127.0.0.1")) << "a closed socket frees its place";
}

// `dead` addresses that never answer (listeners whose one-place queue is
// taken), then one that answers; their descriptors go into `held`.
platform::SocketAddressList deadThenLive(int dead, std::vector<int>& held)
{
    platform::SocketAddressList addresses;
    for (int i = 0; i <= dead; ++i) {
        uint16_t port = 0;
        int fd = ListenOnLoopback(port, {.backlog = i < dead ? 0 : 5});
        EXPECT_GE(fd, 0);
        held.push_back(fd);
        if (i < dead) {
            int filler = ConnectToLoopback(port);
            EXPECT_GE(filler, 0);
            held.push_back(filler);
        }
        platform::SocketAddress address;
        EXPECT_TRUE(platform::ParseNumericAddress("127.0.0.1", port, address));
        addresses.push_back(address);
    }
    return addresses;
}

// Connects to the first of `addresses` that answers; the most sockets
// open meanwhile, or -1 when no outcome came.
int mostOpenWhileConnecting(Connector& connector, const platform::SocketAddressList& addresses)
{
    int most = platform::GetSocketCounts().open;
    connector.ConnectToAny(addresses);
    const bool done = platform::RunUntil([&] {
        most = std::max(most, platform::GetSocketCounts().open);
        return connector.connectError != -1;
    }, 10 * kWaitMs);
    return done ? most : -1;
}

// Addresses that never answer cost at most two sockets at a time; the
// pacing still reaches the one that answers.
TEST_F(SocketBounds, AtMostTwoAttemptsAreInFlight)
{
    std::vector<int> held;
    const platform::SocketAddressList addresses = deadThenLive(5, held);
    ASSERT_FALSE(HasFailure());

    Connector connector;
    ASSERT_TRUE(connector.Create(0, SOCK_STREAM, FD_CONNECT));
    const int before = platform::GetSocketCounts().open;
    const int most = mostOpenWhileConnecting(connector, addresses);
    EXPECT_EQ(0, connector.connectError);
    EXPECT_EQ(before + platform::kAttemptsInFlight, most);
    EXPECT_EQ(before, platform::GetSocketCounts().open) << "the losing attempts are closed";
    for (int fd : held) close(fd);
}

// The socket's own descriptor makes the first attempt: when that address
// answers no other socket is made; when it does not, the next attempt's
// descriptor becomes the socket's.
TEST_F(SocketBounds, TheFirstAttemptIsTheSocketsOwn)
{
    const struct {
        const char* name;
        int dead;
        int extra; // sockets beside the connector's own, at the most
        bool sameDescriptor;
    } cases[] = {{"the first answers", 0, 0, true}, {"the second answers", 1, 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> held;
        platform::SocketAddressList addresses = deadThenLive(c.dead, held);
        // One more that answers after it: a race, not a single address.
        if (c.dead == 0) addresses.push_back(addresses.front());
        ASSERT_FALSE(HasFailure());
        Connector connector;
        ASSERT_TRUE(connector.Create(0, SOCK_STREAM, FD_CONNECT));
        const SOCKET own = connector.m_hSocket;
        const int before = platform::GetSocketCounts().open;
        const int most = mostOpenWhileConnecting(connector, addresses);
        EXPECT_EQ(0, connector.connectError);
        EXPECT_EQ(before + c.extra, most);
        EXPECT_EQ(before, platform::GetSocketCounts().open);
        EXPECT_EQ(c.sameDescriptor, connector.m_hSocket == own);
        CString address;
        UINT port = 0;
        ASSERT_TRUE(connector.GetPeerName(address, port));
        EXPECT_EQ(addresses[static_cast<size_t>(c.dead)].port(), port);
        for (int fd : held) close(fd);
    }
}

// With room for one attempt only, the oldest in flight makes way for the
// next address: none is given up for want of a descriptor, and the one
// that answers is reached.
TEST_F(SocketBounds, WithRoomForOneAttemptTheNextAddressStillGetsItsTurn)
{
    std::vector<int> held;
    const platform::SocketAddressList addresses = deadThenLive(3, held);
    ASSERT_FALSE(HasFailure());
    Connector connector;
    ASSERT_TRUE(connector.Create(0, SOCK_STREAM, FD_CONNECT));
    const int before = platform::GetSocketCounts().open;
    platform::SetSocketBudgetForTests(before + 1);
    const int most = mostOpenWhileConnecting(connector, addresses);
    EXPECT_EQ(0, connector.connectError);
    EXPECT_EQ(before + 1, most);
    for (int fd : held) close(fd);
}

// A burst the kernel completes (more than the old backlog of 5) is taken
// whole, one client a readiness, the listener reported again while any
// waits: none is left queued and unanswered.
TEST_F(SocketBounds, AWholeBurstIsTaken)
{
    constexpr int kBurst = 64;
    for (int i = 0; i < kBurst; ++i) {
        int fd = StartConnect("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    Deadline deadline(5);
    for (int fd : clients) {
        pollfd p{fd, POLLOUT, 0};
        ASSERT_EQ(1, poll(&p, 1, deadline.msLeft())) << "the kernel completes every connection";
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        ASSERT_EQ(0, error);
    }
    EXPECT_TRUE(platform::RunUntil([&] { return listener.accepted.size() == size_t(kBurst); }, kWaitMs));
}

// A socket whose data another handler read first in the same turn keeps no
// input block when its own notification finds nothing.
TEST_F(SocketBounds, InputBlocksOnlyWhileTheyHoldData)
{
    const int first = connectClient();
    Connection& reader = *listener.accepted.back();
    const int second = connectClient();
    Connection& other = *listener.accepted.back();
    int turns = 0;
    reader.onReceive = [&](Connection& self) {
        char buffer[64];
        self.Receive(buffer, sizeof buffer);
        if (other.Receive(buffer, sizeof buffer) > 0) ++turns;
    };
    other.onReceive = [](Connection& self) {
        char buffer[64];
        self.Receive(buffer, sizeof buffer);
    };
    ASSERT_EQ(1, send(first, "a", 1, MSG_NOSIGNAL));
    ASSERT_EQ(1, send(second, "b", 1, MSG_NOSIGNAL));
    ASSERT_TRUE(platform::RunUntil([&] { return turns > 0; }, kWaitMs));
    platform::ProcessPendingEvents();
    EXPECT_EQ(0, platform::GetSocketCounts().inputBlocks);
}

} // namespace
