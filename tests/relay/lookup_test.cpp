// Requests by name and by IPv6 address: lookups that stall nothing, every
// address tried, and this host's loopback kept for clients on this host.
// Names are answered by the tests' own name server (the test program's
// resolv.conf names only 127.0.0.1).
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netdb.h>

#include "afx/resolver.h"
#include "ident/IdentSocket.h"
#include "relay_fixture.h"
#include "support/name_server.h"

namespace relaytest {
namespace {

using testsupport::TestNameServer;
using Clock = std::chrono::steady_clock;

// Follows requests from a name or address through lookup, the check of the addresses found, the
// connection attempts and the tunnel. The tests' name server sets how each name answers, including
// late or not at all, while the counters of the platform's resolver show which lookups run or have
// been abandoned. Timing checks prove that one client's lookup does not delay another's traffic.
// The last group makes clients appear to come from another host and checks that they cannot reach
// this host's loopback, directly or through the relay itself. These tests change routes and
// addresses, so they depend on a network namespace of their own.
const std::string kTrying = "\n\rTrying to patch you through... ";

// Uses the steady clock, so a change of the system time cannot upset the limits in the tests.
long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Sockets this process holds open.
int OpenSocketCount()
{
    int count = 0;
    // Each entry here is a link, and that of a socket reads "socket:[number]". The directory's own
    // descriptor is listed as well but does not have that prefix.
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            // readlink adds no terminator. The zeroed buffer and the size less one keep the text
            // terminated even when the target is cut short.
            char target[64] = {};
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            if (readlink(path.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:", 7) == 0)
                ++count;
        }
        closedir(dir);
    }
    return count;
}

class Lookup : public RelayTest {
protected:
    void SetUp() override
    {
        // The base class comes first because requests need its running listener. The name server
        // is a member, so it was constructed before SetUp and can be checked right after.
        RelayTest::SetUp();
        ASSERT_TRUE(TestNameServer::ResolverUsesLoopback()) << "run through tests/netns-run.sh";
        ASSERT_TRUE(names.running()) << "port 53 of 127.0.0.1 is taken";
    }

    // A greeted client that has asked for `host` and `port`.
    bool request(LoopbackClient& client, const std::string& host, uint16_t port, const char* from = nullptr)
    {
        return greet(client, from) && ask(client, host, port);
    }
    // The two halves of a request: connected and greeted, then the line.
    bool greet(LoopbackClient& client, const char* from = nullptr)
    {
        int before = listener().GetSessionCount();
        if (!client.connectTo(relayPort, from) || !client.readUntil(kPrompt) || !waitForCount(before + 1))
            return false;
        client.take();
        return true;
    }
    static bool ask(LoopbackClient& client, const std::string& host, uint16_t port)
    {
        return client.sendAll(host + " " + std::to_string(port) + "\r\n");
    }

    // Asks for `host` and gives the lookups still under way (abandoned
    // ones included) when the tunnel's "OK!" came; -1 when none came.
    int hangingWhenTunnelled(LoopbackClient& client, const std::string& host, uint16_t port)
    {
        int hanging = -1;
        if (!request(client, host, port)) return -1;
        platform::RunUntil([&] {
            client.poll();
            if (client.received().find("OK!") == std::string::npos) return false;
            const platform::LookupCounts counts = platform::GetLookupCounts();
            hanging = counts.running + counts.abandoned;
            return true;
        }, kDefaultWaitMs);
        return hanging;
    }

    TestNameServer names;
};

TEST_F(Lookup, SlowLookupLeavesOtherSessionsAndNewClientsPrompt)
{
    // The entry gives the IPv4 addresses, the IPv6 addresses, the delay of the answer in
    // milliseconds, and whether the server stays silent instead.
    names.add("slow.test", {{"127.0.0.1"}, {}, 1500, false});
    LoopbackServer echo(LoopbackServer::Mode::Echo);
    LoopbackClient tunnelled;
    ASSERT_TRUE(openTunnel(tunnelled, echo.port()));

    LoopbackClient waiting;
    const auto asked = Clock::now();
    ASSERT_TRUE(request(waiting, "slow.test", echo.port()));
    ASSERT_TRUE(waitForLog(peerText(waiting) + " requests connection to: slow.test: " + std::to_string(echo.port())));
    // Sent while the name is looked up: held, and relayed once connected.
    ASSERT_TRUE(waiting.sendAll("early bytes"));

    // Seconds of lookup against milliseconds of echo and greeting.
    const auto sent = Clock::now();
    ASSERT_TRUE(tunnelled.sendAll("ping"));
    ASSERT_TRUE(tunnelled.readUntil("ping"));
    EXPECT_LT(msSince(sent), 500) << "the echo waited for the other client's lookup";
    LoopbackClient newcomer;
    const auto connected = Clock::now();
    ASSERT_TRUE(newcomer.connectTo(relayPort));
    ASSERT_TRUE(newcomer.readUntil(kPrompt));
    EXPECT_LT(msSince(connected), 500) << "the greeting waited for the other client's lookup";
    // Collects whatever has arrived without waiting for more. Even the "Trying" text must hold off
    // until the lookup is over.
    waiting.poll();
    EXPECT_EQ("", waiting.received()) << "nothing is said until the name is answered";
    // If the checks above had taken longer than the 1500 ms delay, the lookup could have ended
    // first and they would prove nothing.
    EXPECT_LT(msSince(asked), 1500) << "the checks above ran while the lookup was under way";

    ASSERT_TRUE(waiting.readUntil(kTrying + "OK!\n\r"));
    // The lower bound shows that the answer really came from the delayed lookup, with 100 ms
    // allowed for inexact timing.
    EXPECT_GE(msSince(asked), 1400);
    ASSERT_TRUE(waiting.readUntil("early bytes"));
    EXPECT_LE(names.queries("slow.test"), 2) << "the name is looked up once (A and AAAA)";
}

TEST_F(Lookup, SilentNameServerEndsInTheUnresolvableAnswer)
{
    names.add("dead.test", {{"127.0.0.1"}, {}, 0, true});
    LoopbackClient client;
    ASSERT_TRUE(request(client, "dead.test", 23));
    ASSERT_TRUE(client.waitClosed(15000));
    EXPECT_EQ("\n\rUnable to resolve that address!\n\r", client.received());
    EXPECT_TRUE(waitForLog("Unable to resolve: dead.test (name server did not answer)"));
    EXPECT_FALSE(logHas("Unable to resolve: dead.test"));
    EXPECT_TRUE(waitForCount(0));
}

TEST_F(Lookup, UnknownNameIsUnresolvable)
{
    LoopbackClient client;
    ASSERT_TRUE(request(client, "nowhere.test", 23));
    ASSERT_TRUE(client.waitClosed());
    EXPECT_EQ("\n\rUnable to resolve that address!\n\r", client.received());
    EXPECT_TRUE(waitForLog("Unable to resolve: nowhere.test"));
}

TEST_F(Lookup, ClientLeavingDuringItsLookupLeavesNothingOpen)
{
    names.add("slow.test", {{"127.0.0.1"}, {}, 800, false});
    LoopbackServer echo(LoopbackServer::Mode::Echo);
    const int socketsBefore = OpenSocketCount();
    {
        LoopbackClient client;
        ASSERT_TRUE(request(client, "slow.test", echo.port()));
        ASSERT_TRUE(platform::RunUntil([] { return platform::GetLookupCounts().running == 1; }, kDefaultWaitMs));
        const std::string peer = peerText(client);
        // It resets: a client that only ends its side still gets through.
        linger hard{1, 0};
        setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        client.close();
        ASSERT_TRUE(waitForLog(peer + " disconnected."));
        EXPECT_TRUE(waitForCount(0));
    }
    // The answer comes and is forgotten: nobody connects anywhere.
    ASSERT_TRUE(platform::RunUntil([] { return platform::GetLookupCounts().running == 0; }, kDefaultWaitMs));
    platform::RunUntil([] { return false; }, 100);
    EXPECT_EQ(0, echo.accepted());
    // (Connections of earlier tests may still be closing: fewer is fine.
    // Only sockets count: the toolkit's wake-ups come and go with threads.)
    EXPECT_TRUE(platform::RunUntil([&] { return OpenSocketCount() <= socketsBefore; }, kDefaultWaitMs));
}

TEST_F(Lookup, BytesOfAClientThatLeavesDuringItsLookupStillArrive)
{
    names.add("slow.test", {{"127.0.0.1"}, {}, 800, false});
    LoopbackServer sink(LoopbackServer::Mode::Sink);
    LoopbackClient client;
    ASSERT_TRUE(request(client, "slow.test", sink.port()));
    ASSERT_TRUE(client.sendAll("sent before leaving"));
    ASSERT_TRUE(platform::RunUntil([] { return platform::GetLookupCounts().running == 1; }, kDefaultWaitMs));
    const std::string peer = peerText(client);
    // An orderly close, unlike the reset in the test before: the bytes already sent are still owed
    // to the destination. The session has to outlive its client until the lookup ends, the
    // connection is made and the bytes are passed on.
    client.close();
    ASSERT_TRUE(waitForLog(peer + " disconnected."));
    ASSERT_TRUE(platform::RunUntil([&] { return sink.received() == "sent before leaving"; }, kDefaultWaitMs));
    EXPECT_TRUE(waitForCount(0));
}

TEST_F(Lookup, ManyLookupsRunAtOnce)
{
    names.add("slow.test", {{"127.0.0.1"}, {}, 1000, false});
    LoopbackServer echo(LoopbackServer::Mode::Echo);
    platform::ResetMostLookupsAtOnce();
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < platform::kMaxConcurrentLookups + 4; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>());
        ASSERT_TRUE(request(*clients.back(), "slow.test", echo.port()));
    }
    for (auto& client : clients) ASSERT_TRUE(client->readUntil(kTrying + "OK!\n\r"));
    // Past the ones that may start at once, the rest start as those turn
    // slow: none waits for an earlier one's answer.
    EXPECT_EQ(static_cast<int>(clients.size()), platform::GetLookupCounts().mostAtOnce);
}

// Clients that ask for a name whose server never answers and leave at
// once: their lookups still hang, but a name from the hosts file is
// answered meanwhile.
TEST_F(Lookup, LookupsOfClientsThatLeftDoNotHoldUpOthers)
{
    names.add("dead.test", {{"127.0.0.1"}, {}, 0, true});
    LoopbackServer echo(LoopbackServer::Mode::Echo);
    for (int i = 0; i < platform::kMaxConcurrentLookups; ++i) {
        LoopbackClient leaving;
        ASSERT_TRUE(request(leaving, "dead.test", 23));
        ASSERT_TRUE(platform::RunUntil([] { return platform::GetLookupCounts().running == 1; }, kDefaultWaitMs));
        const std::string peer = peerText(leaving);
        linger hard{1, 0}; // reset: one that only ends its side is still served
        setsockopt(leaving.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        leaving.close();
        ASSERT_TRUE(waitForLog(peer + " disconnected."));
    }
    ASSERT_EQ(platform::kMaxConcurrentLookups, platform::GetLookupCounts().abandoned);

    LoopbackClient client;
    const int hangingWhenAnswered = hangingWhenTunnelled(client, "localhost", echo.port());
    EXPECT_GT(hangingWhenAnswered, 0) << "answered only once the silent server's lookups had ended";
    EXPECT_TRUE(platform::RunUntil([] { return platform::GetLookupCounts().abandoned == 0; }, 15000));
    // Each loop has had its turn since its last lookup ended.
    settleLoops();
    deliverLog();
    EXPECT_FALSE(logHas("Unable to resolve: dead.test (name server did not answer)")) << "nobody was left to tell";
}

// However the clients that asked for names nobody answers go on (they
// reset, close their side as nc -N does, or wait), a name from the hosts
// file is answered while all their lookups still hang; those still there
// to be told hear that their name was not resolved.
TEST_F(Lookup, AHostsFileNameIsAnsweredWhileOtherClientsLookupsHang)
{
    static_assert(platform::kMaxSlowLookups > CListenSocket::kMaxSessions,
                  "every session may wait on a silent name server and leave a place to start");
    enum class Then { Reset, CloseTheirSide, Wait };
    const struct {
        int clients;
        Then then;
    } cases[] = {
        {16, Then::Reset}, {16, Then::CloseTheirSide}, {16, Then::Wait},
        {48, Then::Reset}, {48, Then::CloseTheirSide}, {48, Then::Wait},
    };
    names.add("dead.test", {{"127.0.0.1"}, {}, 0, true});
    LoopbackServer echo(LoopbackServer::Mode::Echo);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.clients << " clients, then " << static_cast<int>(c.then));
        std::vector<std::unique_ptr<LoopbackClient>> askers;
        for (int i = 0; i < c.clients; ++i) {
            askers.push_back(std::make_unique<LoopbackClient>());
            ASSERT_TRUE(greet(*askers.back()));
        }
        // The requests go together once all are greeted: the silent name
        // server's lookups give up within seconds, and all must hang at
        // once however slowly a busy machine lets the clients connect.
        for (auto& asker : askers) ASSERT_TRUE(ask(*asker, "dead.test", 23));
        ASSERT_TRUE(platform::RunUntil([&] { return platform::GetLookupCounts().running == c.clients; }, kDefaultWaitMs));
        for (auto& asker : askers) {
            if (c.then == Then::Reset) {
                const std::string peer = peerText(*asker);
                linger hard{1, 0};
                setsockopt(asker->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                asker->close();
                ASSERT_TRUE(waitForLog(peer + " disconnected."));
            } else if (c.then == Then::CloseTheirSide) {
                ASSERT_EQ(0, shutdown(asker->fd(), SHUT_WR));
            }
        }
        if (c.then == Then::Reset) {
            ASSERT_EQ(c.clients, platform::GetLookupCounts().abandoned);
        }

        LoopbackClient client;
        const int hangingWhenAnswered = hangingWhenTunnelled(client, "localhost", echo.port());
        ASSERT_GE(hangingWhenAnswered, 0);
        EXPECT_EQ(c.clients, hangingWhenAnswered) << "answered only once silent lookups had ended";
        ASSERT_TRUE(client.sendAll("through"));
        EXPECT_TRUE(client.readUntil("through"));
        client.close();

        // The resolver gives up on the silent name within seconds.
        ASSERT_TRUE(platform::RunUntil([] {
            const platform::LookupCounts counts = platform::GetLookupCounts();
            return counts.running + counts.abandoned == 0;
        }, 15000));
        if (c.then != Then::Reset) {
            for (auto& asker : askers) {
                ASSERT_TRUE(asker->waitClosed());
                EXPECT_EQ("\n\rUnable to resolve that address!\n\r", asker->received());
            }
            EXPECT_TRUE(waitForLog("Unable to resolve: dead.test (name server did not answer)"));
        }
        ASSERT_TRUE(waitForCount(0));
    }
}

// Clients of one address whose names hang: those that reset, past the
// abandoned places, leave every starting place free; those that wait, as
// many as the relay takes, are none of them held back by their address's
// share. A hosts-file name is answered meanwhile, for another address and
// for theirs.
TEST_F(Lookup, OneAddresssHungLookupsLeaveOthersTheirTurn)
{
    static_assert(platform::kMaxSlowLookups - platform::kSlowPlacesKeptForOthers >= CListenSocket::kMaxSessions,
                  "one address's sessions may all wait on a silent name server at once");
    const struct {
        int clients; // from 127.0.0.2
        bool reset;  // else they wait
        const char* asking; // the hosts-file name's client
    } cases[] = {
        {platform::kMaxAbandonedLookups + platform::kMaxConcurrentLookups + 16, true, "127.0.0.1"},
        {platform::kMaxAbandonedLookups + platform::kMaxConcurrentLookups + 16, true, "127.0.0.2"},
        {CListenSocket::kMaxSessions - 1, false, "127.0.0.2"},
    };
    names.add("dead.test", {{"127.0.0.1"}, {}, 0, true});
    LoopbackServer echo(LoopbackServer::Mode::Echo);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.clients << (c.reset ? " reset" : " wait") << ", asked from " << c.asking);
        std::vector<std::unique_ptr<LoopbackClient>> askers;
        for (int i = 0; i < c.clients; ++i) {
            askers.push_back(std::make_unique<LoopbackClient>());
            LoopbackClient& asker = *askers.back();
            ASSERT_TRUE(request(asker, "dead.test", 23, "127.0.0.2"));
            const std::string peer = "127.0.0.2:" + std::to_string(asker.localPort());
            ASSERT_TRUE(waitForLog(peer + " requests connection to: dead.test: 23"));
            if (!c.reset) continue;
            linger hard{1, 0};
            setsockopt(asker.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            asker.close();
            ASSERT_TRUE(waitForLog(peer + " disconnected."));
            // Its session has gone, so the next one is counted from none.
            ASSERT_TRUE(waitForCount(0));
        }
        platform::LookupCounts counts = platform::GetLookupCounts();
        if (c.reset) {
            EXPECT_EQ(0, counts.starting) << "given-up lookups keep starting places";
            EXPECT_EQ(0, counts.waiting);
        } else {
            ASSERT_TRUE(platform::RunUntil([&] {
                counts = platform::GetLookupCounts();
                return counts.running == c.clients && counts.waiting == 0;
            }, kDefaultWaitMs)) << counts.running << " under way, " << counts.waiting << " waiting";
        }

        LoopbackClient client;
        int hanging = -1;
        ASSERT_TRUE(request(client, "localhost", echo.port(), c.asking));
        ASSERT_TRUE(platform::RunUntil([&] {
            client.poll();
            if (client.received().find("OK!") == std::string::npos) return false;
            counts = platform::GetLookupCounts();
            hanging = counts.running + counts.abandoned;
            return true;
        }, kDefaultWaitMs));
        EXPECT_GT(hanging, 0) << "answered only once the silent server's lookups had ended";
        client.close();

        // Those still waiting are each told in their turn.
        for (auto& asker : askers) {
            if (c.reset) break;
            ASSERT_TRUE(asker->waitClosed(30000));
            EXPECT_EQ("\n\rUnable to resolve that address!\n\r", asker->received());
        }
        ASSERT_TRUE(platform::RunUntil([] {
            const platform::LookupCounts counts = platform::GetLookupCounts();
            return counts.running + counts.abandoned + counts.waiting == 0;
        }, 15000));
        ASSERT_TRUE(waitForCount(0));
    }
}

TEST_F(Lookup, IPv6LiteralAndIPv6OnlyNameRelayBothWays)
{
    names.add("six.test", {{}, {"::1"}, 0, false});
    LoopbackServer echo(LoopbackServer::Mode::Echo, {}, "::1");
    ASSERT_TRUE(echo.listening());
    const std::string port = std::to_string(echo.port());
    // The bare address, the bracketed one and the name must all lead to the same connection, which
    // is logged with brackets so that the port stands apart from the address.
    for (const std::string host : {"::1", "[::1]", "six.test"}) {
        SCOPED_TRACE(host);
        LoopbackClient client;
        ASSERT_TRUE(request(client, host, echo.port()));
        ASSERT_TRUE(client.readUntil(kTrying + "OK!\n\r"));
        EXPECT_TRUE(waitForLog(peerText(client) + " successfully tunneled to [::1]:" + port));
        client.take();
        ASSERT_TRUE(client.sendAll("both ways\r\n"));
        ASSERT_TRUE(client.readUntil("both ways\r\n"));
        client.close();
        ASSERT_TRUE(waitForCount(0));
    }
}

TEST_F(Lookup, IdentAnswersOverIPv6ForAnIPv6Tunnel)
{
    LoopbackServer echo(LoopbackServer::Mode::Echo, {}, "::1");
    ASSERT_TRUE(echo.listening());
    CIdentSocket ident;
    ident.SetReport(&orderedLog());
    ident.SetListener(&listener());
    const uint16_t identPort = testsupport::FreeLoopbackPort();
    ident.Start(identPort);
    LoopbackClient client;
    ASSERT_TRUE(request(client, "::1", echo.port()));
    ASSERT_TRUE(client.readUntil("OK!\n\r"));
    const int legPort = legOf(client).localPort;
    ASSERT_GT(legPort, 0);

    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(identPort);
    sa.sin6_addr = in6addr_loopback;
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    const std::string query = std::to_string(legPort) + " , " + std::to_string(echo.port()) + "\r\n";
    ASSERT_EQ(static_cast<ssize_t>(query.size()), send(fd, query.data(), query.size(), 0));
    std::string reply;
    ASSERT_TRUE(platform::RunUntil([&] {
        char buffer[256];
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) reply.append(buffer, static_cast<size_t>(n));
        return n == 0;
    }, kDefaultWaitMs));
    close(fd);
    EXPECT_EQ(std::to_string(legPort) + " , " + std::to_string(echo.port()) + " : USERID : WIN32 : guest\n\r", reply);
    EXPECT_TRUE(waitForLog("Identd lookup from ::1"));
    ident.Close();
}

TEST_F(Lookup, DeadFirstAddressFallsOverToTheNext)
{
    // ::1 on the echo server's port answers no SYN: its one-place accept
    // queue is taken.
    LoopbackServer echo(LoopbackServer::Mode::Echo);
    int dead = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(dead, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(echo.port());
    sa.sin6_addr = in6addr_loopback;
    ASSERT_EQ(0, bind(dead, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    ASSERT_EQ(0, ::listen(dead, 0));
    int filler = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(0, connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof sa));

    names.add("both.test", {{"127.0.0.1"}, {"::1"}, 0, false});
    // The resolver puts the IPv6 address first, so it is tried first.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    ASSERT_EQ(0, getaddrinfo("both.test", nullptr, &hints, &result));
    const int firstFamily = result->ai_family;
    freeaddrinfo(result);
    ASSERT_EQ(AF_INET6, firstFamily);

    LoopbackClient client;
    ASSERT_TRUE(request(client, "both.test", echo.port()));
    const auto asked = Clock::now();
    ASSERT_TRUE(client.readUntil(kTrying + "OK!\n\r"));
    EXPECT_LT(msSince(asked), 1000);
    EXPECT_TRUE(waitForLog(peerText(client) + " successfully tunneled to 127.0.0.1:" + std::to_string(echo.port())));
    client.take();
    ASSERT_TRUE(client.sendAll("through"));
    EXPECT_TRUE(client.readUntil("through"));
    close(filler);
    close(dead);
}

TEST_F(Lookup, EveryAddressFailingReportsTheLastError)
{
    names.add("both.test", {{"127.0.0.1"}, {"::1"}, 0, false});
    const uint16_t nobody = testsupport::FreeLoopbackPort();
    LoopbackClient client;
    ASSERT_TRUE(request(client, "both.test", nobody));
    ASSERT_TRUE(client.waitClosed());
    EXPECT_EQ(kTrying + "Unable to connect!\n\r", client.received());
    EXPECT_TRUE(waitForLog(peerText(client) + " failed to connect! (Error: 10061 )"));
}

// A client from elsewhere: an address routed to this host without being
// on any of its interfaces.
bool RouteOtherAddressesHere()
{
    // The static makes the command run once per process, and its result is shared by the tests
    // that need the route. With "replace", a route that already exists is no error.
    static const bool routed = std::system("ip route replace local 10.8.8.0/24 dev lo 2>/dev/null") == 0;
    return routed;
}

TEST_F(Lookup, HostsLoopbackIsKeptFromClientsElsewhere)
{
    ASSERT_TRUE(RouteOtherAddressesHere());
    names.add("local.test", {{"127.0.0.1"}, {"::1"}, 0, false});
    LoopbackServer echo(LoopbackServer::Mode::Echo);
    const std::string port = std::to_string(echo.port());
    for (const std::string host : {"127.0.0.1", "127.9.9.9", "::1", "0.0.0.0", "::", "::ffff:127.0.0.1", "localhost",
                                   "local.test"}) {
        SCOPED_TRACE(host);
        LoopbackClient client;
        ASSERT_TRUE(request(client, host, echo.port(), "10.8.8.8"));
        ASSERT_TRUE(client.waitClosed());
        EXPECT_EQ("\n\rThat address is not allowed!\n\r", client.received());
        EXPECT_TRUE(waitForLog("10.8.8.8:" + std::to_string(client.localPort()) + " is not allowed to connect to: " +
                           host + ": " + port));
        ASSERT_TRUE(waitForCount(0));
    }
    EXPECT_EQ(0, echo.accepted());
}

// An address of this host's own, on an interface, as the relay listens by
// default; gone again with the test.
struct OwnAddress {
    // Remembers whether the command succeeded, so that the destructor removes the address only if
    // this object added it.
    OwnAddress() { added = std::system("ip addr add 10.9.9.9/32 dev lo 2>/dev/null") == 0; }
    ~OwnAddress()
    {
        // ADD_FAILURE is used because the fatal assertions return from the function, which a
        // destructor does not allow.
        if (added && std::system("ip addr del 10.9.9.9/32 dev lo 2>/dev/null") != 0) ADD_FAILURE() << "ip addr del";
    }
    bool added = false;
};

// A greeted client of the relay at 10.9.9.9:`port`, from `from` when given
// (-1 when it was not greeted).
int GreetedAt(uint16_t port, const char* from)
{
    int fd = testsupport::ConnectTo("10.9.9.9", port, from);
    std::string greeting;
    // The descriptor belongs to the caller on success and is closed here when the prompt does not
    // come. A failed connect passes its negative value through.
    if (fd >= 0 && !testsupport::RunUntilReceived(fd, greeting, kPrompt)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The relay itself as a destination: from a client elsewhere, every
// spelling that reaches its listener is refused as the loopback is, so
// no number of hops through the relay reaches the loopback. A client on
// this host may still go round twice and on to the loopback.
TEST_F(Lookup, TheRelayItselfIsNoWayRoundTheLoopbackGuard)
{
    ASSERT_TRUE(RouteOtherAddressesHere());
    OwnAddress own;
    ASSERT_TRUE(own.added);
    CListenSocket relay;
    relay.SetReport(&orderedLog());
    relay.SetRelayLoopCount(relayLoops());
    relay.Start(0, "10.9.9.9");
    CString address;
    UINT relayAt = 0;
    ASSERT_TRUE(relay.GetSockName(address, relayAt));
    const uint16_t port = static_cast<uint16_t>(relayAt);
    const std::string p = std::to_string(port);
    LoopbackServer echo(LoopbackServer::Mode::Echo);
    char hostName[256] = "";
    ASSERT_EQ(0, gethostname(hostName, sizeof hostName - 1));

    for (const std::string& host : {std::string("10.9.9.9"), std::string("0x0a090909"), std::string("168364297"),
                                   std::string("::ffff:10.9.9.9"), std::string(hostName)}) {
        SCOPED_TRACE(host);
        const int fd = GreetedAt(port, "10.8.8.8");
        ASSERT_GE(fd, 0);
        const uint16_t from = testsupport::LocalPort(fd);
        // The next hop's request follows at once: it would reach the
        // relay's own session if the first were let through.
        ASSERT_TRUE(testsupport::SendAll(fd, host + " " + p + "\r\n127.0.0.1 " + std::to_string(echo.port()) + "\r\n"));
        std::string answer;
        int error = 0;
        EXPECT_TRUE(testsupport::RunUntilEnded(fd, answer, error));
        close(fd);
        EXPECT_EQ("\n\rThat address is not allowed!\n\r", answer);
        EXPECT_TRUE(waitForLog("10.8.8.8:" + std::to_string(from) + " is not allowed to connect to: " + host + ": " + p));
        EXPECT_EQ(0, echo.accepted());
        ASSERT_TRUE(platform::RunUntil([&] { return relay.GetSessionCount() == 0; }, kDefaultWaitMs));
    }

    const int fd = GreetedAt(port, nullptr);
    ASSERT_GE(fd, 0);
    std::string seen;
    for (const std::string& hop : {"10.9.9.9 " + p, "0x0a090909 " + p}) {
        ASSERT_TRUE(testsupport::SendAll(fd, hop + "\r\n"));
        ASSERT_TRUE(testsupport::RunUntilReceived(fd, seen, "OK!\n\r\n\r\n\rWelcome to Quorvane ")) << hop;
        ASSERT_TRUE(testsupport::RunUntilReceived(fd, seen, kPrompt)) << hop;
        seen.clear();
    }
    ASSERT_TRUE(testsupport::SendAll(fd, "127.0.0.1 " + std::to_string(echo.port()) + "\r\nround and back"));
    EXPECT_TRUE(testsupport::RunUntilReceived(fd, seen, "OK!\n\rround and back"));
    EXPECT_EQ(3, relay.GetSessionCount()) << "the client's session and one for each hop";
    close(fd);
    EXPECT_TRUE(platform::RunUntil([&] { return relay.GetSessionCount() == 0; }, kDefaultWaitMs));
    relay.Close();
}

// The other side of the loopback rule: the addresses refused to clients elsewhere must still work
// for a client on this host, also by name and in the mapped form.
TEST_F(Lookup, LocalClientsReachTheHostsLoopback)
{
    LoopbackServer echo(LoopbackServer::Mode::Echo);
    for (const std::string host : {"127.0.0.1", "localhost", "::ffff:127.0.0.1"}) {
        SCOPED_TRACE(host);
        LoopbackClient client;
        ASSERT_TRUE(request(client, host, echo.port()));
        EXPECT_TRUE(client.readUntil(kTrying + "OK!\n\r"));
        client.close();
        ASSERT_TRUE(waitForCount(0));
    }
}

} // namespace
} // namespace relaytest
