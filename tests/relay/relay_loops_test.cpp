// The relay with its sessions spread over several relay loops. The test's
// thread runs the listener and the window's loop but never touches a
// session (each belongs to its loop's thread): it sees them through their
// sockets, the report, the session count, ident's question and the
// descriptor counts.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "afx/relayloop.h"
#include "afx/resolver.h"
#include "relay_fixture.h"
#include "support/sha256.h"

namespace relaytest {
namespace {

using testsupport::Sha256Hex;

const std::string kTooMany = "\n\rToo many connections, try again later.\n\r";

std::string RandomBytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(generator());
    return bytes;
}

// The sessions' clock, read by every loop; moved only by the test.
std::atomic<DWORD> g_dwNow{1000000};
DWORD FakeClock()
{
    return g_dwNow.load();
}

class RelayLoops : public RelayTest {
protected:
    static constexpr int kLoops = 3;
    int relayLoops() const override { return kLoops; }

    void SetUp() override
    {
        CListenSocket::SetClockForTests(&FakeClock);
        RelayTest::SetUp();
        ASSERT_EQ(kLoops, listener().GetRelayLoopCount());
    }
    void TearDown() override
    {
        // The loops end their sessions on their own threads: the next test
        // starts once they have.
        listener().CloseAllSessions();
        g_dwNow += CListenSocket::kFinishBoundMs;
        EXPECT_TRUE(platform::RunUntil([] { return !listener().IsFinishing(); }, kDefaultWaitMs));
        RelayTest::TearDown();
        CListenSocket::SetClockForTests(nullptr);
        platform::SetBlockingLookupForTests(nullptr);
        platform::SetSocketBudgetForTests(0);
    }

    // Every session is on one of the loops.
    static void expectLoadsSumTo(int nSessions)
    {
        int loaded = 0;
        for (int load : loopLoads()) {
            EXPECT_GE(load, 0);
            loaded += load;
        }
        EXPECT_EQ(nSessions, loaded) << "loads " << ::testing::PrintToString(loopLoads());
    }
    static std::vector<int> loopLoads()
    {
        std::vector<int> loads;
        for (int i = 0; i < listener().GetRelayLoopCount(); ++i) loads.push_back(listener().GetLoopLoad(i));
        return loads;
    }
    static int timesLogged(const std::string& line) { return static_cast<int>(std::count(log().begin(), log().end(), line)); }
    // The log lines that name `text`, in the order they came.
    static std::vector<std::string> linesNaming(const std::string& text)
    {
        std::vector<std::string> lines;
        for (const auto& line : log())
            if (line.find(text) != std::string::npos) lines.push_back(line);
        return lines;
    }
    static std::string request(uint16_t port) { return "127.0.0.1 " + std::to_string(port) + "\r\n"; }
};

// Sends and reads on every client at once until each has had `upload`
// back, the relay loops relaying all of them side by side.
bool EchoAllAtOnce(std::vector<std::unique_ptr<LoopbackClient>>& clients, const std::string& upload)
{
    std::vector<size_t> sent(clients.size(), 0);
    std::vector<std::string> back(clients.size());
    const bool done = platform::RunUntil([&] {
        bool all = true;
        for (size_t i = 0; i < clients.size(); ++i) {
            const int fd = clients[i]->fd();
            if (sent[i] < upload.size()) {
                const size_t chunk = std::min<size_t>(64 * 1024, upload.size() - sent[i]);
                const ssize_t n = send(fd, upload.data() + sent[i], chunk, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) sent[i] += static_cast<size_t>(n);
            }
            int error = 0;
            testsupport::ReadAvailable(fd, back[i], error);
            all = all && back[i].size() >= upload.size();
        }
        return all;
    }, kTransferWaitMs);
    for (size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(Sha256Hex(upload), Sha256Hex(back[i])) << "client " << i;
    return done;
}

// Many sessions relayed side by side, as many on each loop: every
// byte arrives both ways, each session's lines reach the log in its own
// order, and the relayed bytes reach the report summed to the last one.
TEST_F(RelayLoops, SessionsSpreadOverTheLoopsRelayEveryByteInOrder)
{
    constexpr int kSessions = 4 * kLoops;
    const std::string upload = RandomBytes(1024 * 1024 + 7, 1);
    std::vector<std::unique_ptr<LoopbackServer>> echoes;
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < kSessions; ++i) {
        echoes.push_back(std::make_unique<LoopbackServer>(LoopbackServer::Mode::Echo));
        clients.push_back(std::make_unique<LoopbackClient>());
        ASSERT_TRUE(openTunnelOn(i % kLoops, *clients.back(), echoes.back()->port())) << i;
    }
    EXPECT_EQ(std::vector<int>(kLoops, kSessions / kLoops), loopLoads());
    EXPECT_EQ(kSessions, listener().GetSessionCount());

    ASSERT_TRUE(EchoAllAtOnce(clients, upload));
    for (int i = 0; i < kSessions; ++i) EXPECT_EQ(Sha256Hex(upload), Sha256Hex(echoes[i]->received())) << i;
    std::vector<std::string> peers;
    for (auto& client : clients) {
        peers.push_back(peerText(*client));
        client->close();
    }
    ASSERT_TRUE(waitForCount(0));
    EXPECT_EQ(std::vector<int>(kLoops, 0), loopLoads());
    const UINT expected = 2u * kSessions * static_cast<UINT>(upload.size());
    EXPECT_TRUE(platform::RunUntil([&] { return report().transferred >= expected; }, kDefaultWaitMs));
    EXPECT_EQ(expected, report().transferred);

    for (int i = 0; i < kSessions; ++i) {
        SCOPED_TRACE(peers[i]);
        const std::string port = std::to_string(echoes[i]->port());
        const std::vector<std::string> expectedLines = {
            "Client " + peers[i] + " connected.",
            // The port text as the client typed it, from the blank on.
            peers[i] + " requests connection to: 127.0.0.1: " + port,
            peers[i] + " successfully tunneled to 127.0.0.1:" + port,
            peers[i] + " disconnected.",
        };
        EXPECT_TRUE(platform::RunUntil([&] { return linesNaming(peers[i] + " ").size() >= expectedLines.size(); },
                                       kDefaultWaitMs));
        EXPECT_EQ(expectedLines, linesNaming(peers[i] + " "));
    }
}

// A burst of clients from several threads at once: exactly the limit is
// greeted, every other client is told why, the count never passes the
// limit, the log names the refusals once per burst and counts the rest,
// and slots freed are taken again.
TEST_F(RelayLoops, LimitHoldsExactlyUnderABurstFromSeveralThreads)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 40;
    constexpr int kExtra = kThreads * kPerThread - CListenSocket::kMaxSessions;
    struct Outcome {
        int fd = -1;
        bool greeted = false;
        bool refused = false;
        std::string received;
    };
    std::vector<Outcome> outcomes(kThreads * kPerThread);
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    const uint16_t port = relayPort;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < kPerThread; ++k) {
                Outcome& o = outcomes[t * kPerThread + k];
                o.fd = testsupport::ConnectToLoopback(port);
                if (o.fd < 0) continue;
                testsupport::ReadUntil(o.fd, o.received, [](const std::string& s) {
                    return s.find(kPrompt) != std::string::npos || s == kTooMany;
                }, testsupport::Deadline(30));
                o.greeted = o.received.find(kPrompt) != std::string::npos;
                if (o.received == kTooMany) {
                    std::string rest;
                    o.refused = testsupport::ReadToClose(o.fd, rest, testsupport::Deadline(10)) ==
                                    testsupport::ReadEnd::Eof &&
                                rest.empty();
                }
            }
            finished.fetch_add(1);
        });
    int most = 0;
    const bool allDone = platform::RunUntil([&] {
        most = std::max(most, listener().GetSessionCount());
        return finished.load() == kThreads;
    }, 60000);
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(allDone);
    const int greeted = static_cast<int>(std::count_if(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.greeted; }));
    const int refused = static_cast<int>(std::count_if(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.refused; }));
    EXPECT_EQ(CListenSocket::kMaxSessions, greeted);
    EXPECT_EQ(kExtra, refused) << "each is told, then closed";
    EXPECT_LE(most, CListenSocket::kMaxSessions);
    EXPECT_EQ(CListenSocket::kMaxSessions, listener().GetSessionCount());
    expectLoadsSumTo(CListenSocket::kMaxSessions);
    // Clients from several threads at once wake more than the first loop.
    const std::vector<int> loads = loopLoads();
    EXPECT_GT(std::count_if(loads.begin(), loads.end(), [](int load) { return load > 0; }), 1)
        << ::testing::PrintToString(loads);

    // Each burst's first refusal is named, the others counted once it is over.
    const auto refusalsLogged = [] {
        int n = 0;
        for (const auto& line : log()) {
            if (line.rfind("Client ", 0) == 0 && line.ends_with(" refused: too many connections.")) ++n;
            if (line.ends_with(" more clients refused: too many connections.")) n += std::atoi(line.c_str());
        }
        return n;
    };
    EXPECT_TRUE(platform::RunUntil([&] { return refusalsLogged() == kExtra; }, 3 * CListenSocket::kRefusalBurstMs + kDefaultWaitMs))
        << refusalsLogged();

    // Slots freed on any loop are taken again, and the limit still holds.
    constexpr int kFreed = 10;
    int closed = 0;
    for (auto& o : outcomes) {
        if (o.greeted && closed < kFreed) {
            close(o.fd);
            o.fd = -1;
            ++closed;
        }
    }
    ASSERT_TRUE(waitForCount(CListenSocket::kMaxSessions - kFreed));
    std::vector<std::unique_ptr<LoopbackClient>> again;
    for (int i = 0; i < kFreed; ++i) {
        again.push_back(std::make_unique<LoopbackClient>());
        ASSERT_TRUE(connectAndGreet(*again.back())) << i;
    }
    LoopbackClient beyond;
    ASSERT_TRUE(beyond.connectTo(relayPort));
    EXPECT_TRUE(beyond.waitClosed());
    EXPECT_EQ(kTooMany, beyond.received());
    EXPECT_EQ(CListenSocket::kMaxSessions, listener().GetSessionCount());
    for (auto& o : outcomes)
        if (o.fd >= 0) close(o.fd);
}

// Ident's question is answered from the table while the sessions run on
// their loops: a tunnel is known as soon as its client has read "OK!", only
// to the host at its far end and by its own ports, and forgotten once its
// session has ended, whichever side ended it.
TEST_F(RelayLoops, IdentKnowsEveryTunnelWhileItsSessionLasts)
{
    struct Tunnel {
        LoopbackClient client;
        int leg = -1;
        uint16_t relayPort = 0; // the relay's end of the destination leg
        ~Tunnel()
        {
            if (leg >= 0) close(leg);
        }
    };
    uint16_t destPort = 0;
    const int destination = testsupport::ListenOnLoopback(destPort);
    ASSERT_GE(destination, 0);
    const auto found = [&](uint16_t localPort, uint16_t remotePort, const char* host) {
        sockaddr_in querier{};
        querier.sin_family = AF_INET;
        querier.sin_port = htons(113);
        inet_pton(AF_INET, host, &querier.sin_addr);
        return listener().FindTunnel(localPort, remotePort, reinterpret_cast<const SOCKADDR*>(&querier), sizeof querier);
    };
    constexpr int kTunnels = 2 * kLoops;
    std::vector<std::unique_ptr<Tunnel>> tunnels;
    for (int i = 0; i < kTunnels; ++i) {
        auto tunnel = std::make_unique<Tunnel>();
        ASSERT_TRUE(openTunnelOn(i % kLoops, tunnel->client, destPort)) << i;
        tunnel->leg = testsupport::AcceptWithin(destination, testsupport::Deadline(5));
        ASSERT_GE(tunnel->leg, 0);
        tunnel->relayPort = testsupport::PeerPort(tunnel->leg);
        EXPECT_EQ(1, found(tunnel->relayPort, destPort, "127.0.0.1")) << "known once the client read OK!";
        EXPECT_EQ(0, found(tunnel->relayPort, destPort, "127.0.0.2")) << "told only to its far end";
        EXPECT_EQ(0, found(destPort, tunnel->relayPort, "127.0.0.1"));
        tunnels.push_back(std::move(tunnel));
    }
    EXPECT_EQ(std::vector<int>(kLoops, 2), loopLoads());

    // Half end from the client's side first, half from the destination's:
    // the tunnel lasts while the other side may still send.
    for (int i = 0; i < kTunnels; ++i) {
        Tunnel& tunnel = *tunnels[i];
        SCOPED_TRACE(i);
        const int before = listener().GetSessionCount();
        std::string arrived;
        int error = -1;
        if (i % 2 == 0) {
            tunnel.client.close();
            ASSERT_TRUE(testsupport::RunUntilEnded(tunnel.leg, arrived, error));
        } else {
            shutdown(tunnel.leg, SHUT_WR);
            ASSERT_TRUE(tunnel.client.waitClosed());
        }
        EXPECT_EQ(1, found(tunnel.relayPort, destPort, "127.0.0.1")) << "one side ended, the session lasts";
        if (i % 2 == 0) {
            close(tunnel.leg);
            tunnel.leg = -1;
        } else {
            tunnel.client.close();
        }
        ASSERT_TRUE(waitForCount(before - 1));
        EXPECT_EQ(0, found(tunnel.relayPort, destPort, "127.0.0.1")) << "its session has ended";
        for (int j = i + 1; j < kTunnels; ++j) EXPECT_EQ(1, found(tunnels[j]->relayPort, destPort, "127.0.0.1")) << j;
    }
    close(destination);
}

// Stopping with sessions on every loop: each ends, as it does on one
// thread, with nothing logged, and the relay is finishing until the last
// loop has said its sessions are done.
TEST_F(RelayLoops, CloseAllSessionsEndsTheSessionsOfEveryLoop)
{
    std::vector<std::unique_ptr<LoopbackServer>> echoes;
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    // Each loop has a tunnel and a client still to ask (a round of each,
    // as the loops with the fewest sessions are the ones that accept).
    for (int i = 0; i < 2 * kLoops; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>());
        if (i < kLoops) {
            echoes.push_back(std::make_unique<LoopbackServer>(LoopbackServer::Mode::Echo));
            ASSERT_TRUE(openTunnelOn(i, *clients.back(), echoes.back()->port()));
            ASSERT_TRUE(clients.back()->sendAll("ping\r\n"));
            ASSERT_TRUE(clients.back()->readUntil("ping\r\n"));
        } else {
            ASSERT_TRUE(connectAndGreetOn(i - kLoops, *clients.back()));
        }
    }
    EXPECT_EQ(std::vector<int>(kLoops, 2), loopLoads());
    // Lines come posted: the last client's is in before the count starts.
    ASSERT_TRUE(waitForLog("Client " + peerText(*clients.back()) + " connected."));
    deliverLog();
    const size_t lines = log().size();

    listener().CloseAllSessions();
    EXPECT_TRUE(listener().IsFinishing()) << "the loops have yet to say so";
    int sessionsWhenDone = -1;
    ASSERT_TRUE(platform::RunUntil([&] {
        if (listener().IsFinishing()) return false;
        sessionsWhenDone = listener().GetSessionCount();
        return true;
    }, kDefaultWaitMs));
    EXPECT_EQ(0, sessionsWhenDone) << "finished only once every loop is done";
    for (auto& client : clients) EXPECT_TRUE(client->waitClosed());
    for (auto& echo : echoes) EXPECT_TRUE(platform::RunUntil([&] { return echo->openConnections() == 0; }, kDefaultWaitMs));
    deliverLog();
    EXPECT_EQ(lines, log().size()) << "nothing is logged: " << log().back();
    EXPECT_EQ(0, listener().GetCutCount());
    // A second stop finds nothing to do and finishes.
    listener().CloseAllSessions();
    EXPECT_TRUE(platform::RunUntil([] { return !listener().IsFinishing(); }, kDefaultWaitMs));
    settleLoops();
    deliverLog();
    EXPECT_EQ(lines, log().size());

    // Started again (Disconnect, then Connect), the same loops take new
    // sessions, and stop them again.
    listener().Close();
    startListening();
    ASSERT_EQ(kLoops, listener().GetRelayLoopCount());
    std::vector<std::unique_ptr<LoopbackClient>> again;
    for (int i = 0; i < kLoops; ++i) {
        again.push_back(std::make_unique<LoopbackClient>());
        ASSERT_TRUE(openTunnelOn(i, *again.back(), echoes[0]->port()));
        ASSERT_TRUE(again.back()->sendAll("again\r\n"));
        EXPECT_TRUE(again.back()->readUntil("again\r\n"));
    }
    EXPECT_EQ(std::vector<int>(kLoops, 1), loopLoads());
    listener().CloseAllSessions();
    EXPECT_TRUE(platform::RunUntil([] { return !listener().IsFinishing(); }, kDefaultWaitMs));
    EXPECT_EQ(0, listener().GetSessionCount());
    for (auto& client : again) EXPECT_TRUE(client->waitClosed());
}

// The local port of socket `fd` and of its peer; 0 for what it has not.
std::pair<uint16_t, uint16_t> PortsOf(int fd)
{
    return {testsupport::LocalPort(fd), testsupport::PeerPort(fd)};
}

// This process's socket with these ports (the relay's, found by the
// connection it serves), or -1.
int SocketWithPorts(uint16_t localPort, uint16_t peerPort)
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2 || fd == dirfd(dir)) continue;
        if (PortsOf(fd) == std::make_pair(localPort, peerPort)) {
            found = fd;
            break;
        }
    }
    closedir(dir);
    return found;
}

int Queued(int fd, unsigned long request)
{
    int n = 0;
    return ioctl(fd, request, &n) == 0 ? n : -1;
}

// A tunnel whose destination reads only when the test does.
struct SlowTunnel {
    LoopbackClient client;
    int leg = -1;
    int relayClientFd = -1; // the relay's sockets of this session
    int relayRemoteFd = -1;
    std::string upload;
    size_t sent = 0;
    ~SlowTunnel()
    {
        if (leg >= 0) close(leg);
    }
    // Bytes the relay has taken from the client (at least).
    long taken() const
    {
        const int unacknowledged = Queued(client.fd(), SIOCOUTQ);
        const int unread = Queued(relayClientFd, SIOCINQ);
        return unacknowledged < 0 || unread < 0 ? 0 : static_cast<long>(sent) - unacknowledged - unread;
    }
    // Bytes the relay has taken from the client and holds itself: what the
    // client sent less what is in the kernel on the way. Each stage is
    // looked at after the one before it, so a byte moving on meanwhile is
    // counted twice, never missed: more than 0 means the relay held some.
    long held() const
    {
        long inKernel = 0;
        for (const auto& [fd, request] : {std::pair{client.fd(), SIOCOUTQ}, {relayClientFd, SIOCINQ},
                                          {relayRemoteFd, SIOCOUTQ}, {leg, SIOCINQ}}) {
            const int n = Queued(fd, request);
            if (n < 0) return 0;
            inKernel += n;
        }
        return static_cast<long>(sent) - inKernel;
    }
};

// Held bytes for destinations that read slowly, on several loops: when the
// relay stops, one that reads within the bound gets every byte and an
// orderly end, the others are cut at the bound, both sides hearing a reset,
// and the log says so once for all of them. Meanwhile the relay is
// finishing; a session holding nothing ends at once.
TEST_F(RelayLoops, StoppingGivesHeldBytesOnEveryLoopABoundThenCuts)
{
    uint16_t destPort = 0;
    const int destination = testsupport::ListenOnLoopback(destPort);
    ASSERT_GE(destination, 0);
    constexpr int kSlow = kLoops;
    std::vector<std::unique_ptr<SlowTunnel>> tunnels;
    for (int i = 0; i < kSlow; ++i) {
        auto t = std::make_unique<SlowTunnel>();
        ASSERT_TRUE(openTunnelOn(i, t->client, destPort));
        t->leg = testsupport::AcceptWithin(destination, testsupport::Deadline(5));
        ASSERT_GE(t->leg, 0);
        t->relayClientFd = SocketWithPorts(relayPort, t->client.localPort());
        t->relayRemoteFd = SocketWithPorts(testsupport::PeerPort(t->leg), destPort);
        ASSERT_GE(t->relayClientFd, 0);
        ASSERT_GE(t->relayRemoteFd, 0);
        t->upload = RandomBytes(16 * 1024 * 1024, 10 + i);
        ASSERT_TRUE(platform::RunUntil([&] {
            const ssize_t n = send(t->client.fd(), t->upload.data() + t->sent, t->upload.size() - t->sent,
                                   MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) t->sent += static_cast<size_t>(n);
            return t->held() > 0;
        }, kTransferWaitMs)) << "sent " << t->sent;
        tunnels.push_back(std::move(t));
    }
    LoopbackServer echo(LoopbackServer::Mode::Echo);
    LoopbackClient idle;
    ASSERT_TRUE(openTunnel(idle, echo.port()));
    EXPECT_EQ(kLoops + 1, listener().GetSessionCount());
    std::vector<long> taken;
    for (auto& t : tunnels) taken.push_back(t->taken());

    listener().CloseAllSessions();
    EXPECT_TRUE(listener().IsFinishing());
    std::string ignored;
    int error = -1;
    ASSERT_TRUE(testsupport::RunUntilEnded(idle.fd(), ignored, error));
    EXPECT_EQ(0, error) << "the session holding nothing ends in order at once";
    ASSERT_TRUE(waitForCount(kSlow));

    // Half the bound on: the first destination reads everything in time.
    g_dwNow += CListenSocket::kFinishBoundMs / 2;
    SlowTunnel& inTime = *tunnels[0];
    std::string arrived;
    ASSERT_TRUE(testsupport::RunUntilEnded(inTime.leg, arrived, error, kTransferWaitMs));
    EXPECT_EQ(0, error);
    EXPECT_EQ(Sha256Hex(inTime.upload.substr(0, arrived.size())), Sha256Hex(arrived));
    EXPECT_GE(static_cast<long>(arrived.size()), taken[0]) << "what the relay took arrived";
    ASSERT_TRUE(waitForCount(kSlow - 1));
    EXPECT_TRUE(listener().IsFinishing()) << "the others still hold bytes";
    EXPECT_EQ(0, listener().GetCutCount());

    // The bound runs out: the others are cut, on whichever loop they are.
    g_dwNow += CListenSocket::kFinishBoundMs / 2;
    const std::string cutLine = CListenSocket::CutLine(kSlow - 1).GetString();
    ASSERT_EQ(std::to_string(kSlow - 1) + " sessions cut with bytes undelivered.", cutLine);
    ASSERT_TRUE(waitForLog(cutLine));
    EXPECT_FALSE(listener().IsFinishing());
    EXPECT_EQ(0, listener().GetSessionCount());
    EXPECT_EQ(kSlow - 1, listener().GetCutCount());
    for (int i = 1; i < kSlow; ++i) {
        SCOPED_TRACE(i);
        SlowTunnel& cut = *tunnels[i];
        std::string got;
        ASSERT_TRUE(testsupport::RunUntilEnded(cut.leg, got, error, kTransferWaitMs));
        EXPECT_EQ(ECONNRESET, error) << "a lost tail never reads as an orderly end";
        EXPECT_LT(static_cast<long>(got.size()), taken[i]);
        EXPECT_EQ(Sha256Hex(cut.upload.substr(0, got.size())), Sha256Hex(got));
        std::string answered;
        ASSERT_TRUE(testsupport::RunUntilEnded(cut.client.fd(), answered, error));
        EXPECT_EQ(ECONNRESET, error) << "the client hears of the loss too";
    }
    EXPECT_EQ(1, timesLogged(cutLine));
    close(destination);
}

// Name lookups asked by sessions on relay loops are answered on those
// loops: with every loop held up, answers that have come back change
// nothing the window's thread could do, and once the loops run again each
// session connects and relays, or tells its client the address it was
// given cannot be reached.
std::mutex g_lookupLock;
std::condition_variable g_lookupGate;
bool g_bLookupsMayAnswer = false;

int HeldUpLookup(const std::string& host, uint16_t port, platform::SocketAddressList& addresses)
{
    std::unique_lock lock(g_lookupLock);
    g_lookupGate.wait(lock, [] { return g_bLookupsMayAnswer; });
    // The second has no route here: its connection fails at once.
    const char* pszAddress = host == "relay.loops.test" ? "127.0.0.1" : host == "far.loops.test" ? "10.255.255.1" : nullptr;
    if (!pszAddress) return WSAHOST_NOT_FOUND;
    platform::SocketAddress address;
    platform::ParseNumericAddress(pszAddress, port, address);
    addresses = {address};
    return 0;
}

void LetLookupsAnswer(bool bMay)
{
    std::lock_guard lock(g_lookupLock);
    g_bLookupsMayAnswer = bMay;
    g_lookupGate.notify_all();
}

TEST_F(RelayLoops, NameLookupsAreAnsweredOnTheAskingLoop)
{
    LetLookupsAnswer(false);
    platform::SetBlockingLookupForTests(&HeldUpLookup);
    LoopbackServer echo(LoopbackServer::Mode::Echo);
    const std::string port = std::to_string(echo.port());
    // Each loop has a session of either name.
    const auto reachable = [](size_t i) { return i < kLoops; };
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (size_t i = 0; i < 2 * kLoops; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>());
        ASSERT_TRUE(connectAndGreetOn(static_cast<int>(i % kLoops), *clients.back()));
        clients.back()->take();
        ASSERT_TRUE(clients.back()->sendAll((reachable(i) ? "relay" : "far") + std::string(".loops.test ") + port + "\r\n"));
    }
    EXPECT_EQ(std::vector<int>(kLoops, 2), loopLoads());
    ASSERT_TRUE(platform::RunUntil([] { return platform::GetLookupCounts().running == 2 * kLoops; }, kDefaultWaitMs));
    {
        LoopsHeld held(kLoops);
        LetLookupsAnswer(true);
        // Every answer is on its way once no lookup runs.
        ASSERT_TRUE(platform::RunUntil([] { return platform::GetLookupCounts().running == 0; }, kDefaultWaitMs));
        platform::ProcessPendingEvents();
        for (auto& client : clients) {
            client->poll();
            EXPECT_EQ("", client->received()) << "answered on the window's thread";
        }
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        LoopbackClient& client = *clients[i];
        SCOPED_TRACE(i);
        if (reachable(i)) {
            ASSERT_TRUE(client.readUntil(kTunnelled));
            EXPECT_EQ(kTunnelled, client.take());
            ASSERT_TRUE(client.sendAll("over the loop\r\n"));
            EXPECT_TRUE(client.readUntil("over the loop\r\n"));
        } else {
            EXPECT_TRUE(client.waitClosed());
            EXPECT_EQ("\n\rTrying to patch you through... Unable to connect!\n\r", client.received());
        }
        EXPECT_TRUE(waitForLog(peerText(client) + " requests connection to: " + (reachable(i) ? "relay" : "far") +
                           ".loops.test: " + port));
    }
}

// The descriptor budget is one for every loop: a client beyond it is told
// so, a close held on a relay loop gives way to the next client, and every
// descriptor comes back once the sessions have ended.
TEST_F(RelayLoops, DescriptorBudgetIsSharedByEveryLoop)
{
    const int start = platform::GetSocketCounts().open;
    const auto held = [] { return platform::GetSocketCounts().held; };
    LoopbackServer echo(LoopbackServer::Mode::Echo);

    // Room for one tunnel: its client and its destination leg.
    platform::SetSocketBudgetForTests(start + 2);
    LoopbackClient tunnelled;
    ASSERT_TRUE(openTunnel(tunnelled, echo.port()));
    LoopbackClient beyond;
    ASSERT_TRUE(beyond.connectTo(relayPort));
    ASSERT_TRUE(beyond.waitClosed());
    EXPECT_EQ(kTooMany, beyond.received());
    EXPECT_TRUE(waitForLog("Client " + peerText(beyond) + " refused: too many connections."));
    ASSERT_TRUE(tunnelled.sendAll("still relayed\r\n"));
    EXPECT_TRUE(tunnelled.readUntil("still relayed\r\n"));
    tunnelled.close();
    ASSERT_TRUE(waitForCount(0));
    EXPECT_TRUE(platform::RunUntil([&] { return platform::GetSocketCounts().open == start; }, kDefaultWaitMs))
        << platform::GetSocketCounts().open - start;

    // A client that keeps its socket after its session ended holds a close
    // on its loop; the next socket, made on another thread, still finds
    // the room it holds: the next client's, or the connection of a
    // session on another loop.
    const struct {
        const char* name;
        bool bTunnel;
    } cases[] = {{"a client accepted", false}, {"a session's connection", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::SetSocketBudgetForTests(start + (c.bTunnel ? 2 : 1));
        LoopbackClient keeper;
        ASSERT_TRUE(connectAndGreet(keeper));
        ASSERT_TRUE(keeper.sendAll("\r\n"));
        ASSERT_TRUE(keeper.readUntil("Bad address name!\n\r"));
        ASSERT_TRUE(waitForCount(0));
        ASSERT_TRUE(platform::RunUntil([&] { return held() == 1; }, kDefaultWaitMs));
        LoopbackClient next;
        ASSERT_TRUE(next.connectTo(relayPort));
        EXPECT_TRUE(next.readUntil(kPrompt)) << next.received();
        EXPECT_TRUE(waitForCount(1));
        if (c.bTunnel) {
            next.take();
            ASSERT_TRUE(next.sendAll(request(echo.port())));
            EXPECT_TRUE(next.readUntil(kTunnelled)) << next.received();
            EXPECT_EQ(kTunnelled, next.received());
        }
        EXPECT_EQ(0, held());
        keeper.close();
        next.close();
        ASSERT_TRUE(waitForCount(0));
        EXPECT_TRUE(platform::RunUntil([&] { return platform::GetSocketCounts().open == start; }, kDefaultWaitMs))
            << platform::GetSocketCounts().open - start;
    }
}

} // namespace
} // namespace relaytest
