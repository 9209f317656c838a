// How sessions end: one side's end is passed on to the other while the
// other direction goes on, a session with a side ended lets go of its slot
// once no byte has moved for a while, a client that gives no destination
// is let go, and a side that resets still lets the other have what was
// meant for it. Long bounds run on a clock the test moves.
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>

#include "relay_fixture.h"
#include "support/sha256.h"

namespace relaytest {
namespace {

using testsupport::Sha256Hex;

const std::string kNoDestination = "\n\rNo destination given, closing.\n\r";

// The clock of the sessions' bounds, read on every loop and moved only by
// the test; every reading is counted by the loop that took it, so a test
// can tell that each loop's sweep has looked at it since it last moved.
std::atomic<DWORD> g_dwNow{1000000};
std::mutex g_readingsLock;
std::map<const platform::RelayLoop*, int> g_readings;
DWORD FakeClock()
{
    {
        std::lock_guard lock(g_readingsLock);
        ++g_readings[platform::CurrentRelayLoop()];
    }
    return g_dwNow.load();
}
int ReadingsOn(const platform::RelayLoop* loop)
{
    std::lock_guard lock(g_readingsLock);
    const auto it = g_readings.find(loop);
    return it == g_readings.end() ? 0 : it->second;
}

std::string RandomBytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(generator());
    return bytes;
}

class SessionEnds : public RelayTest {
protected:
    void SetUp() override
    {
        CListenSocket::SetClockForTests(&FakeClock);
        RelayTest::SetUp();
    }
    void TearDown() override
    {
        RelayTest::TearDown();
        CListenSocket::SetClockForTests(nullptr);
    }

    // Moves the clock on and waits until the sweep of every loop with a
    // session whose bound runs has read it.
    bool advanceAndSweep(DWORD dwMs)
    {
        std::map<const platform::RelayLoop*, int> before;
        for (const platform::RelayLoop* loop : watchingLoops()) before[loop] = ReadingsOn(loop);
        g_dwNow += dwMs;
        return platform::RunUntil([&] {
            for (const auto& [loop, nReadings] : before)
                if (ReadingsOn(loop) <= nReadings) return false;
            return true;
        }, kDefaultWaitMs);
    }
    // The loops that have a session with a bound running: their sweeps tick.
    static std::set<const platform::RelayLoop*> watchingLoops()
    {
        std::set<const platform::RelayLoop*> loops;
        for (int i = 0; i < listener().GetSessionCount(); ++i)
            listener().InspectSession(i, [&](CClientSocket* session) {
                if (session && session->HasBound()) loops.insert(platform::CurrentRelayLoop());
            });
        return loops;
    }

    std::string remoteClosed(const LoopbackServer& server) const { return remoteClosed(server.port()); }
    static std::string remoteClosed(uint16_t port)
    {
        return "Remote (127.0.0.1:" + std::to_string(port) + ") closed connection.";
    }
};

// The client sends everything and ends its side; the destination answers
// only after reading to the end, and the whole answer comes back.
TEST_F(SessionEnds, ClientHalfCloseGetsTheWholeAnswer)
{
    const std::string upload = RandomBytes(3 * 1024 * 1024, 1);
    const std::string answer = RandomBytes(1024 * 1024 + 8, 2);
    const struct {
        const char* name;
        bool bEndWithTheRequest; // the end arrives before the connection is made
    } cases[] = {{"ended while relaying", false}, {"ended with its request line", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer replier(LoopbackServer::Mode::Reply, answer);
        LoopbackClient client;
        const std::string request = "127.0.0.1 " + std::to_string(replier.port()) + "\r\n";
        if (c.bEndWithTheRequest) {
            ASSERT_TRUE(connectAndGreet(client));
            client.take();
            ASSERT_TRUE(client.sendAll(request + upload.substr(0, 3000)));
            shutdown(client.fd(), SHUT_WR);
        } else {
            ASSERT_TRUE(openTunnel(client, replier.port()));
            ASSERT_TRUE(client.sendAll(upload, kTransferWaitMs));
            shutdown(client.fd(), SHUT_WR);
        }
        const std::string sent = c.bEndWithTheRequest ? upload.substr(0, 3000) : upload;
        ASSERT_TRUE(client.waitClosed(kTransferWaitMs)) << client.received().size();
        EXPECT_TRUE(replier.peerClosed()) << "the client's end reached the destination";
        EXPECT_EQ(sent.size(), replier.receivedSize());
        EXPECT_EQ(Sha256Hex(sent), Sha256Hex(replier.received()));
        std::string got = client.take();
        if (c.bEndWithTheRequest) {
            ASSERT_EQ(kTunnelled, got.substr(0, kTunnelled.size()));
            got = got.substr(kTunnelled.size());
        }
        EXPECT_EQ(answer.size(), got.size());
        EXPECT_EQ(Sha256Hex(answer), Sha256Hex(got));
        EXPECT_TRUE(waitForCount(0)) << "both sides have ended";
        EXPECT_TRUE(waitForLog(peerText(client) + " disconnected."));
        EXPECT_TRUE(waitForLog(remoteClosed(replier)));
    }
}

// Interactive use: the remote host ends and the client sees the end at
// once, with nothing to wait for; a client that closes then ends the
// session with the lines the log always had.
TEST_F(SessionEnds, RemoteEndReachesTheClientAtOnce)
{
    LoopbackServer host(LoopbackServer::Mode::Source, "logout\r\n");
    LoopbackClient client;
    ASSERT_TRUE(connectAndGreet(client));
    client.take();
    ASSERT_TRUE(client.sendAll("127.0.0.1 " + std::to_string(host.port()) + "\r\n"));
    ASSERT_TRUE(client.waitClosed());
    EXPECT_EQ(kTunnelled + "logout\r\n", client.received());
    EXPECT_EQ(1, listener().GetSessionCount()) << "the client may still send";
    const std::string peer = peerText(client);
    client.close();
    ASSERT_TRUE(waitForCount(0));
    ASSERT_TRUE(waitForLog(peer + " disconnected."));
    const std::vector<std::string> lines = log();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(remoteClosed(host), lines[lines.size() - 2]);
    EXPECT_EQ(peer + " disconnected.", lines.back());
}

// The destination ends its side; what the client sends afterwards still
// reaches it, and the client's end then ends the session.
TEST_F(SessionEnds, ClientBytesAfterTheDestinationsEndArrive)
{
    LoopbackServer host(LoopbackServer::Mode::Source, "ready\r\n");
    LoopbackClient client;
    ASSERT_TRUE(connectAndGreet(client));
    client.take();
    // The destination's bytes may come right behind "OK!": read as one.
    ASSERT_TRUE(client.sendAll("127.0.0.1 " + std::to_string(host.port()) + "\r\n"));
    ASSERT_TRUE(client.waitClosed());
    EXPECT_EQ(kTunnelled + "ready\r\n", client.received());
    ASSERT_TRUE(waitForLog(remoteClosed(host)));
    const std::string later = RandomBytes(5200, 3);
    ASSERT_TRUE(client.sendAll(later));
    ASSERT_TRUE(platform::RunUntil([&] { return host.receivedSize() >= later.size(); }, kDefaultWaitMs));
    EXPECT_EQ(later, host.received());
    EXPECT_EQ(1, listener().GetSessionCount());
    shutdown(client.fd(), SHUT_WR);
    EXPECT_TRUE(waitForCount(0));
    EXPECT_TRUE(platform::RunUntil([&] { return host.peerClosed(); }, kDefaultWaitMs));
    EXPECT_TRUE(waitForTransferred(7 + later.size()));
    EXPECT_EQ(7 + later.size(), report().transferred);
}

// Once one side has ended and the other stays silent, the slot is free
// after the idle bound; a byte that moves starts the bound anew.
TEST_F(SessionEnds, SilenceAfterAnEndFreesTheSlot)
{
    const struct {
        const char* name;
        bool bClientEnds;
    } cases[] = {{"the client ended, the destination is silent", true},
                 {"the destination ended, the client is silent", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A paused sink never reads, so it never sees the client's end.
        LoopbackServer destination(c.bClientEnds ? LoopbackServer::Mode::Sink : LoopbackServer::Mode::Source);
        destination.setPaused(c.bClientEnds);
        LoopbackClient client;
        ASSERT_TRUE(openTunnel(client, destination.port()));
        ASSERT_TRUE(hasSession(client));
        if (c.bClientEnds) {
            shutdown(client.fd(), SHUT_WR);
            ASSERT_TRUE(platform::RunUntil([&] {
                return sessionFact(client, [](CClientSocket& session) { return session.HasClientEnded() == TRUE; });
            }, kDefaultWaitMs));
        } else {
            ASSERT_TRUE(client.waitClosed());
            ASSERT_TRUE(platform::RunUntil([&] {
                return sessionFact(client, [](CClientSocket& session) { return session.Remote().HasHostEnded() == TRUE; });
            }, kDefaultWaitMs));
            // A byte moves just before the bound: the bound starts again
            // (below, the session outlives twice the bound since the end).
            ASSERT_TRUE(advanceAndSweep(CClientSocket::kEndedIdleMs - 1));
            ASSERT_TRUE(client.sendAll("x"));
            ASSERT_TRUE(platform::RunUntil([&] { return destination.receivedSize() == 1; }, kDefaultWaitMs));
        }
        const std::string peer = peerText(client);
        ASSERT_TRUE(advanceAndSweep(CClientSocket::kEndedIdleMs - 1));
        EXPECT_EQ(1, listener().GetSessionCount()) << "still within the bound";
        ASSERT_TRUE(advanceAndSweep(1));
        EXPECT_TRUE(waitForCount(0));
        EXPECT_TRUE(waitForLog(peer + " idle after a close, closing."));
        if (c.bClientEnds) {
            EXPECT_TRUE(client.waitClosed()) << "the client hears the end";
        } else {
            EXPECT_TRUE(platform::RunUntil([&] { return destination.peerClosed(); }, kDefaultWaitMs))
                << "the destination hears the end";
        }
        LoopbackClient next;
        EXPECT_TRUE(connectAndGreet(next));
        ASSERT_TRUE(endAllSessions());
    }
}

// Clients that never complete a request line are let go 60 s after their
// greeting, each counted from its own; a full table then has room, and a
// tunnelled session has no bound of its own.
TEST_F(SessionEnds, ClientsWithoutADestinationAreLetGo)
{
    std::vector<std::unique_ptr<LoopbackClient>> early, late;
    for (int i = 0; i < CListenSocket::kMaxSessions; ++i) {
        auto& group = i < CListenSocket::kMaxSessions / 2 ? early : late;
        if (i == CListenSocket::kMaxSessions / 2) g_dwNow += CClientSocket::kRequestTimeoutMs / 2;
        group.push_back(std::make_unique<LoopbackClient>());
        ASSERT_TRUE(connectAndGreet(*group.back())) << i;
        group.back()->take();
        // Some send nothing, some part of a line, some a line ended by CR alone.
        if (i % 3 == 1) {
            ASSERT_TRUE(group.back()->sendAll("127.0.0.1 2"));
        } else if (i % 3 == 2) {
            ASSERT_TRUE(group.back()->sendAll("127.0.0.1 23\r"));
        }
    }
    LoopbackClient refused;
    ASSERT_TRUE(refused.connectTo(relayPort));
    ASSERT_TRUE(refused.waitClosed());
    EXPECT_EQ("\n\rToo many connections, try again later.\n\r", refused.received());

    ASSERT_TRUE(advanceAndSweep(CClientSocket::kRequestTimeoutMs / 2 - 1));
    EXPECT_EQ(CListenSocket::kMaxSessions, listener().GetSessionCount()) << "still within the bound";
    ASSERT_TRUE(advanceAndSweep(1));
    ASSERT_TRUE(waitForCount(CListenSocket::kMaxSessions / 2));
    for (auto& client : early) {
        EXPECT_TRUE(client->waitClosed());
        EXPECT_EQ(kNoDestination, client->received());
        EXPECT_TRUE(waitForLog(peerText(*client) + " gave no destination, closing."));
    }
    for (auto& client : late) {
        client->poll();
        EXPECT_FALSE(client->peerClosed());
        EXPECT_EQ("", client->received());
    }

    // A client served in the room made: its tunnel outlives every bound.
    LoopbackServer echo(LoopbackServer::Mode::Echo);
    LoopbackClient served;
    ASSERT_TRUE(openTunnel(served, echo.port()));
    ASSERT_TRUE(advanceAndSweep(CClientSocket::kRequestTimeoutMs / 2));
    ASSERT_TRUE(waitForCount(1));
    for (auto& client : late) {
        EXPECT_TRUE(client->waitClosed());
        EXPECT_EQ(kNoDestination, client->received());
    }
    ASSERT_TRUE(advanceAndSweep(100 * CClientSocket::kRequestTimeoutMs));
    ASSERT_TRUE(served.sendAll("still here"));
    EXPECT_TRUE(served.readUntil("still here"));
    EXPECT_EQ(1, listener().GetSessionCount());
}

// A client that closed entirely looks like one that ended its side, until
// the answer meets its reset: then the session ends, as a reset ends it,
// though the destination stays open and the clock stands still.
TEST_F(SessionEnds, AnswerToAClientThatHasGoneEndsTheSession)
{
    uint16_t port = 0;
    int destination = testsupport::ListenOnLoopback(port, {.backlog = 1});
    ASSERT_GE(destination, 0);
    LoopbackClient client;
    ASSERT_TRUE(openTunnel(client, port));
    int leg = accept4(destination, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ASSERT_GE(leg, 0);
    const std::string peer = peerText(client);
    client.close();
    char byte;
    ASSERT_TRUE(platform::RunUntil([&] { return recv(leg, &byte, 1, 0) == 0; }, kDefaultWaitMs))
        << "the client's end reached the destination";
    // The answer, in pieces, until the relay has let go of the session.
    const std::string answer = RandomBytes(16 * 1024, 5);
    EXPECT_TRUE(platform::RunUntil([&] {
        send(leg, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return listener().GetSessionCount() == 0;
    }, kDefaultWaitMs));
    ASSERT_TRUE(waitForLog(peer + " disconnected."));
    deliverLog();
    int nDisconnected = 0;
    for (const auto& line : log()) nDisconnected += line == peer + " disconnected.";
    EXPECT_EQ(1, nDisconnected);
    close(leg);
    close(destination);
}

// A tunnel to a destination of the test's own that reads nothing unless
// the test does: `leg` is its end of the relay's connection.
struct RawTunnel {
    int listener = -1;
    int leg = -1;
    uint16_t port = 0;
    ~RawTunnel()
    {
        if (leg >= 0) close(leg);
        if (listener >= 0) close(listener);
    }
};

class HeldBytes : public SessionEnds {
protected:
    bool openRawTunnel(LoopbackClient& client, RawTunnel& tunnel)
    {
        uint16_t port = 0;
        tunnel.listener = testsupport::ListenOnLoopback(port, {.backlog = 1});
        tunnel.port = port;
        if (tunnel.listener < 0 || !openTunnel(client, tunnel.port)) return false;
        tunnel.leg = accept4(tunnel.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        return tunnel.leg >= 0 && hasSession(client);
    }
    // Sends `upload` until the relay has had to hold some of it for the
    // destination; `sent` counts what the client sent.
    bool sendUntilHeld(LoopbackClient& client, const std::string& upload, size_t& sent)
    {
        return platform::RunUntil([&] {
            const ssize_t n = send(client.fd(), upload.data() + sent, upload.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
            return legOf(client).waiting > 0;
        }, kTransferWaitMs);
    }
    // `fd`'s peer, the relay, has ended: sending goes on until the system
    // refuses with a reset, never into bytes taken without an end to show
    // for them.
    static void expectFurtherBytesRefused(int fd)
    {
        const std::string late = RandomBytes(64 * 1024, 5);
        int sendError = 0;
        size_t offset = 0;
        ASSERT_TRUE(platform::RunUntil([&] {
            const ssize_t n = send(fd, late.data() + offset % late.size(), late.size() - offset % late.size(),
                                   MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) offset += static_cast<size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sendError = errno;
            return sendError != 0;
        }, kDefaultWaitMs)) << "the relay went on taking bytes after the end (" << offset << " sent)";
        EXPECT_TRUE(sendError == ECONNRESET || sendError == EPIPE) << std::strerror(sendError);
    }
    static int timesLogged(const std::string& line)
    {
        int n = 0;
        for (const auto& l : log()) n += l == line;
        return n;
    }
};

// A client that resets while the relay holds some of its bytes for a
// destination that reads slowly: the relay learns of it when the answer
// cannot reach the client, and what it took from the client still
// arrives before the destination hears of the abort, also when the destination
// ends its own side first (it still reads). The session had been
// tunnelled for longer than the idle bound, with the bounds watched for
// another client meanwhile: the bound counts from the reset, not from
// the greeting.
TEST_F(HeldBytes, OutliveAClientThatHasGone)
{
    for (const bool bDestinationEnds : {false, true}) {
        SCOPED_TRACE(bDestinationEnds ? "the destination ends its side, then reads" : "the destination reads");
        const size_t before = settledTransferred();
        LoopbackClient client;
        RawTunnel tunnel;
        ASSERT_TRUE(openRawTunnel(client, tunnel));
        // On the session's own loop, whose sweep then looks at it too.
        LoopbackClient waiting;
        std::vector<std::unique_ptr<LoopbackClient>> fillers;
        ASSERT_TRUE(connectAndGreetBeside(loopOf(client), waiting, fillers));
        ASSERT_TRUE(advanceAndSweep(CClientSocket::kEndedIdleMs + 1000));
        ASSERT_EQ(2 + static_cast<int>(fillers.size()), listener().GetSessionCount());
        const std::string peer = peerText(client);
        const std::string upload = RandomBytes(4 * 1024 * 1024, 6);
        size_t sent = 0;
        ASSERT_TRUE(sendUntilHeld(client, upload, sent));
        // The relay reads no more of the client while it holds bytes for
        // the destination.
        const size_t taken = settledTransferred() - before;
        linger hard{1, 0};
        setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        client.close();
        // Two answers, one at a time: the first one's send finds the reset,
        // the second one's sees it. After them nothing moves either way.
        const size_t nAnswers = 2;
        ASSERT_EQ(1, send(tunnel.leg, "?", 1, MSG_NOSIGNAL | MSG_DONTWAIT));
        ASSERT_TRUE(platform::RunUntil([&] { return report().transferred - before > taken; }, kDefaultWaitMs));
        ASSERT_EQ(1, send(tunnel.leg, "?", 1, MSG_NOSIGNAL | MSG_DONTWAIT));
        ASSERT_TRUE(platform::RunUntil([&] { return logHas(peer + " disconnected."); }, kDefaultWaitMs));
        if (bDestinationEnds) {
            shutdown(tunnel.leg, SHUT_WR);
            ASSERT_TRUE(platform::RunUntil(
                [&] { return logHas("Remote (127.0.0.1:" + std::to_string(tunnel.port) + ") closed connection."); },
                kDefaultWaitMs));
        }
        // The other client's request bound runs out in the next sweep,
        // which shows the sweep has judged this session too.
        const std::string waitingPeer = peerText(waiting);
        ASSERT_TRUE(advanceAndSweep(CClientSocket::kRequestTimeoutMs - CClientSocket::kEndedIdleMs - 1000));
        ASSERT_TRUE(platform::RunUntil([&] { return logHas(waitingPeer + " gave no destination, closing."); },
                                       kDefaultWaitMs));
        EXPECT_EQ(1, listener().GetSessionCount()) << "the session stays while it holds the client's bytes";
        // The client's abort reaches the destination as an abort, after
        // every byte the relay took from the client.
        std::string arrived;
        int error = -1;
        ASSERT_TRUE(testsupport::RunUntilEnded(tunnel.leg, arrived, error, kTransferWaitMs))
            << "the destination hears the end";
        EXPECT_EQ(ECONNRESET, error) << "an abort never reads as an orderly end";
        EXPECT_TRUE(waitForCount(0));
        ASSERT_LE(taken, sent);
        EXPECT_EQ(taken, arrived.size());
        EXPECT_EQ(Sha256Hex(upload.substr(0, taken)), Sha256Hex(arrived));
        const size_t inAll = settledTransferred() - before;
        EXPECT_GT(inAll, taken) << "an answer was read";
        EXPECT_LE(inAll, taken + nAnswers);
        EXPECT_EQ(1, timesLogged(peer + " disconnected."));
    }
}

// A destination that resets, idle or while the relay holds the client's
// bytes for it: the client hears the end at once and the session leaves,
// with the destination's close logged once.
TEST_F(HeldBytes, DestinationThatResetsEndsTheSession)
{
    for (const bool bHolding : {false, true}) {
        SCOPED_TRACE(bHolding ? "holding bytes for it" : "idle");
        // The second destination may get the first one's port again.
        deliverLog();
        const size_t nLinesBefore = log().size();
        LoopbackClient client;
        RawTunnel tunnel;
        ASSERT_TRUE(openRawTunnel(client, tunnel));
        const std::string upload = RandomBytes(4 * 1024 * 1024, 7);
        size_t sent = 0;
        if (bHolding) {
            ASSERT_TRUE(sendUntilHeld(client, upload, sent));
        }
        linger hard{1, 0};
        setsockopt(tunnel.leg, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(tunnel.leg);
        tunnel.leg = -1;
        EXPECT_TRUE(client.waitClosed());
        EXPECT_EQ("", client.received());
        EXPECT_TRUE(waitForCount(0));
        ASSERT_TRUE(waitForLog("Remote (127.0.0.1:" + std::to_string(tunnel.port) + ") closed connection."));
        deliverLog();
        EXPECT_EQ(1, std::count(log().begin() + static_cast<long>(nLinesBefore), log().end(),
                                "Remote (127.0.0.1:" + std::to_string(tunnel.port) + ") closed connection."));
    }
}

// Reads what arrives on `fd` until its peer ends; `error` is the errno of a
// reset, 0 for an orderly end.
bool ReadToTheEnd(int fd, std::string& received, int& error, int timeoutMs = kTransferWaitMs)
{
    return testsupport::RunUntilEnded(fd, received, error, timeoutMs);
}

// A destination that resets in the middle of its answer: the client reads
// everything the relay took from it and then a reset, not an orderly end,
// also when the client read nothing until after the reset (the relay then
// learns of it only once the client caught up).
TEST_F(HeldBytes, DestinationsResetReachesTheClientAsAReset)
{
    const struct {
        const char* name;
        size_t size;
        bool bClientWaits; // the client reads only once the destination has reset
    } cases[] = {{"a short answer, read as it comes", 3000, false},
                 {"a long answer to a client that waits", 3 * 1024 * 1024, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = settledTransferred();
        LoopbackClient client;
        RawTunnel tunnel;
        ASSERT_TRUE(openRawTunnel(client, tunnel));
        const std::string answer = RandomBytes(c.size, 8);
        size_t sent = 0;
        std::string received;
        int error = -1;
        // The answer goes out as far as the relay takes it; the client reads
        // along unless it waits.
        platform::RunUntil([&] {
            const ssize_t n = send(tunnel.leg, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<size_t>(n);
            if (!c.bClientWaits) testsupport::ReadAvailable(client.fd(), received, error);
            return sent == answer.size();
        }, c.bClientWaits ? 500 : kTransferWaitMs);
        if (!c.bClientWaits) {
            ASSERT_EQ(answer.size(), sent);
            ASSERT_TRUE(platform::RunUntil([&] { return report().transferred - before == sent; }, kDefaultWaitMs));
        }
        linger hard{1, 0};
        setsockopt(tunnel.leg, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(tunnel.leg);
        tunnel.leg = -1;
        ASSERT_TRUE(ReadToTheEnd(client.fd(), received, error));
        EXPECT_EQ(ECONNRESET, error) << "an orderly end would say the answer was whole";
        const size_t taken = settledTransferred() - before;
        EXPECT_GT(taken, 0u);
        EXPECT_EQ(taken, received.size()) << "everything the relay took reached the client";
        EXPECT_EQ(Sha256Hex(answer.substr(0, taken)), Sha256Hex(received));
        EXPECT_TRUE(waitForCount(0));
        ASSERT_TRUE(waitForLog(remoteClosed(tunnel.port)));
        deliverLog();
        EXPECT_EQ(1, timesLogged(remoteClosed(tunnel.port)));
    }
}

// A destination resets while the last of its answer waits for a client
// that reads slowly. The session had been tunnelled for longer than the
// idle bound, with the bounds watched for another client meanwhile: the
// reset still waits for the client, its bound counting from the reset,
// not from the greeting, and again from each time the client takes some
// of what waits.
TEST_F(HeldBytes, DestinationsResetWaitsForASlowClientPastAnOldBound)
{
    LoopbackClient client;
    RawTunnel tunnel;
    ASSERT_TRUE(openRawTunnel(client, tunnel));
    // Small buffers on the way to the client: the relay holds most of the
    // answer itself, and the client takes it in several helpings.
    const int nSmall = 8 * 1024;
    ASSERT_EQ(0, setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &nSmall, sizeof nSmall));
    bool bSmallSet = false;
    ASSERT_TRUE(inspect(client, [&](CClientSocket& session) {
        bSmallSet = session.SetSockOpt(SO_SNDBUF, &nSmall, sizeof nSmall) == TRUE;
    }));
    ASSERT_TRUE(bSmallSet);
    // On the session's own loop, whose sweep then looks at it too.
    LoopbackClient waiting;
    std::vector<std::unique_ptr<LoopbackClient>> fillers;
    ASSERT_TRUE(connectAndGreetBeside(loopOf(client), waiting, fillers));
    ASSERT_TRUE(advanceAndSweep(CClientSocket::kEndedIdleMs + 1000));
    const size_t before = settledTransferred();
    const std::string answer = RandomBytes(56 * 1024, 9);
    ASSERT_TRUE(testsupport::SendAll(tunnel.leg, answer));
    ASSERT_TRUE(platform::RunUntil([&] { return report().transferred - before == answer.size(); }, kDefaultWaitMs));
    linger hard{1, 0};
    setsockopt(tunnel.leg, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(tunnel.leg);
    tunnel.leg = -1;
    ASSERT_TRUE(waitForLog(remoteClosed(tunnel.port)));
    const void* session = sessionIdentity(client);
    ASSERT_NE(nullptr, session) << "the session waits for the client";
    ASSERT_TRUE(advanceAndSweep(1));
    // A first helping well within the bound starts it again: the session
    // outlives the bound counted from the reset.
    ASSERT_TRUE(advanceAndSweep(CClientSocket::kEndedIdleMs * 2 / 3));
    ASSERT_EQ(session, sessionIdentity(client));
    std::string received;
    int error = 0;
    testsupport::ReadAvailable(client.fd(), received, error);
    ASSERT_TRUE(platform::RunUntil([&] {
        const DWORD dwLater = g_dwNow.load() + CClientSocket::kEndedIdleMs - 1;
        bool bStartedAgain = false;
        inspect(client, [&](CClientSocket& each) { bStartedAgain = &each == session && !each.HasRunOut(dwLater); });
        return bStartedAgain;
    }, kDefaultWaitMs));
    ASSERT_TRUE(advanceAndSweep(CClientSocket::kEndedIdleMs * 2 / 3));
    ASSERT_EQ(session, sessionIdentity(client)) << "still waiting for the client";
    ASSERT_TRUE(ReadToTheEnd(client.fd(), received, error));
    EXPECT_EQ(ECONNRESET, error);
    EXPECT_EQ(answer, received) << "everything the relay took reached the client";
    ASSERT_TRUE(waitForCount(0));
    deliverLog();
    EXPECT_EQ(0, timesLogged(peerText(client) + " idle after a close, closing."));
}

// The relay stops (Disconnect, Quit) while a session holds bytes for a
// destination that reads slowly: the session goes on relaying, so
// everything that had left the client (what the system still held for the
// relay included) reaches the destination within the bound, then an
// orderly end; a destination that does not read in time is reset, and so
// is its client, and the log says how many sessions were cut. A session
// holding nothing ends at once.
TEST_F(HeldBytes, StoppingGivesHeldBytesABoundThenResets)
{
    const struct {
        const char* name;
        bool bReadsInTime;
    } cases[] = {{"the destination reads within the bound", true}, {"the destination reads too late", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = settledTransferred();
        LoopbackServer idle(LoopbackServer::Mode::Echo);
        LoopbackClient idleClient;
        ASSERT_TRUE(openTunnel(idleClient, idle.port()));
        LoopbackClient client;
        RawTunnel tunnel;
        ASSERT_TRUE(openRawTunnel(client, tunnel));
        const std::string upload = RandomBytes(4 * 1024 * 1024, 9);
        size_t sent = 0;
        ASSERT_TRUE(sendUntilHeld(client, upload, sent));
        const size_t takenBefore = settledTransferred() - before;
        ASSERT_EQ(2, listener().GetSessionCount());

        listener().CloseAllSessions();
        EXPECT_TRUE(listener().IsFinishing());
        ASSERT_TRUE(waitForCount(1)) << "the session holding nothing ended at once";
        std::string ignored;
        int idleError = -1;
        ASSERT_TRUE(testsupport::RunUntilEnded(idleClient.fd(), ignored, idleError));
        EXPECT_EQ(0, idleError);
        ASSERT_TRUE(advanceAndSweep(CListenSocket::kFinishBoundMs / 2));

        std::string arrived;
        int error = -1;
        // What the relay took in all, from before the stop and during it.
        const auto takenInAll = [&] {
            const size_t taken = settledTransferred() - before;
            EXPECT_GE(taken, takenBefore);
            EXPECT_LE(taken, sent);
            return taken;
        };
        if (c.bReadsInTime) {
            ASSERT_TRUE(ReadToTheEnd(tunnel.leg, arrived, error));
            const size_t taken = takenInAll();
            EXPECT_EQ(0, error);
            EXPECT_EQ(sent, arrived.size()) << "everything that left the client arrived";
            EXPECT_EQ(taken, arrived.size());
            EXPECT_EQ(Sha256Hex(upload.substr(0, sent)), Sha256Hex(arrived));
            EXPECT_TRUE(waitForCount(0));
            EXPECT_TRUE(platform::RunUntil([] { return !listener().IsFinishing(); }, kDefaultWaitMs));
            EXPECT_EQ(0, timesLogged(CListenSocket::CutLine(1).GetString()));
        } else {
            ASSERT_TRUE(advanceAndSweep(CListenSocket::kFinishBoundMs / 2));
            EXPECT_TRUE(waitForCount(0));
            EXPECT_TRUE(platform::RunUntil([] { return !listener().IsFinishing(); }, kDefaultWaitMs));
            const size_t taken = takenInAll();
            ASSERT_TRUE(ReadToTheEnd(tunnel.leg, arrived, error));
            EXPECT_EQ(ECONNRESET, error) << "a lost tail never reads as an orderly end";
            EXPECT_LT(arrived.size(), taken);
            EXPECT_EQ(Sha256Hex(upload.substr(0, arrived.size())), Sha256Hex(arrived));
            std::string answered;
            ASSERT_TRUE(ReadToTheEnd(client.fd(), answered, error));
            EXPECT_EQ(ECONNRESET, error) << "the client hears of the loss too";
            EXPECT_EQ(1, timesLogged("1 session cut with bytes undelivered."));
        }
    }
}

// A stop ends an idle session in order, and from then on neither side's
// bytes count as delivered: a peer that sends after its end is answered
// with a reset rather than taken and thrown away, so what its system saw
// acknowledged is never less than what the other side got. The other
// side's end came after everything that had left this one.
TEST_F(HeldBytes, AfterAStopsOrderlyEndASidesFurtherBytesAreRefused)
{
    const struct {
        const char* name;
        bool bClientSendsLast;
        bool bClientSendsAfter;
    } cases[] = {
        {"the client sent last and sends again", true, true},
        {"the client sent last, the destination sends again", true, false},
        {"the destination sent last and sends again", false, false},
        {"the destination sent last, the client sends again", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackClient client;
        RawTunnel tunnel;
        ASSERT_TRUE(openRawTunnel(client, tunnel));
        client.take();
        // Bytes both ways first, so each side's connection has carried some.
        const std::string toDestination = RandomBytes(16 * 1024, 3);
        const std::string toClient = RandomBytes(16 * 1024, 4);
        std::string arrived;
        const auto passOn = [&](int from, int to, const std::string& bytes) {
            arrived.clear();
            ASSERT_TRUE(testsupport::SendAll(from, bytes));
            ASSERT_TRUE(testsupport::RunUntilReceived(to, arrived, bytes));
        };
        if (c.bClientSendsLast) {
            passOn(tunnel.leg, client.fd(), toClient);
            passOn(client.fd(), tunnel.leg, toDestination);
        } else {
            passOn(client.fd(), tunnel.leg, toDestination);
            passOn(tunnel.leg, client.fd(), toClient);
        }

        listener().CloseAllSessions();
        ASSERT_TRUE(waitForCount(0));
        for (int fd : {client.fd(), tunnel.leg}) {
            std::string rest;
            int error = -1;
            ASSERT_TRUE(testsupport::RunUntilEnded(fd, rest, error));
            EXPECT_EQ(0, error) << "nothing was lost: an orderly end";
            EXPECT_EQ("", rest);
        }
        ASSERT_TRUE(platform::RunUntil([] { return !listener().IsFinishing(); }, kDefaultWaitMs));

        expectFurtherBytesRefused(c.bClientSendsAfter ? client.fd() : tunnel.leg);
    }
}

// The idle bound after one side's end closes the session; the other side,
// which never ended, is answered with a reset if it sends after that, so
// its bytes are never taken and thrown away behind the first side's end.
TEST_F(HeldBytes, AfterTheIdleBoundASidesFurtherBytesAreRefused)
{
    const struct {
        const char* name;
        bool bClientEnds;
    } cases[] = {{"the client ended, the destination sends after the bound", true},
                 {"the destination ended, the client sends after the bound", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackClient client;
        RawTunnel tunnel;
        ASSERT_TRUE(openRawTunnel(client, tunnel));
        client.take();
        const int ender = c.bClientEnds ? client.fd() : tunnel.leg;
        const int other = c.bClientEnds ? tunnel.leg : client.fd();
        shutdown(ender, SHUT_WR);
        std::string rest;
        int error = -1;
        ASSERT_TRUE(testsupport::RunUntilEnded(other, rest, error)) << "the end is passed on";
        ASSERT_TRUE(advanceAndSweep(CClientSocket::kEndedIdleMs));
        ASSERT_TRUE(waitForCount(0));
        ASSERT_TRUE(testsupport::RunUntilEnded(ender, rest, error));
        EXPECT_EQ(0, error) << "nothing was lost: an orderly end";

        expectFurtherBytesRefused(other);
    }
}

// Once the request line is complete its bound is over: a connection that
// takes long is bounded by the connection attempt itself.
TEST_F(SessionEnds, RequestBoundEndsWithTheRequestLine)
{
    // 127.0.0.1 on this port answers no SYN: its one-place accept queue is taken.
    uint16_t port = 0;
    int silent = testsupport::ListenOnLoopback(port, {.backlog = 0});
    ASSERT_GE(silent, 0);
    int filler = testsupport::ConnectToLoopback(port);
    ASSERT_GE(filler, 0);

    LoopbackClient client;
    ASSERT_TRUE(connectAndGreet(client));
    client.take();
    ASSERT_TRUE(client.sendAll("127.0.0.1 " + std::to_string(port) + "\r\n"));
    ASSERT_TRUE(client.readUntil("\n\rTrying to patch you through... "));
    ASSERT_TRUE(advanceAndSweep(2 * CClientSocket::kRequestTimeoutMs));
    ASSERT_EQ(1, listener().GetSessionCount());
    EXPECT_EQ(CClientSocket::kConnecting, stateAt(0));
    client.poll();
    EXPECT_FALSE(client.peerClosed());
    EXPECT_EQ("\n\rTrying to patch you through... ", client.received());
    close(filler);
    close(silent);
}

} // namespace
} // namespace relaytest
