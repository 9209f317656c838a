// Addresses as text, what counts as this host's loopback, and the lookup
// workers: places freed by lookups nobody waits for, the bound on the
// threads those still hold, each asker's share, and a lookup that throws.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "afx/resolver.h"
#include "qt/eventloop.h"
#include "support/name_server.h"
#include "win32/winsock.h"

namespace {

using platform::SocketAddress;

// A text that does not parse is recorded as a failure but does not stop the test; the caller then
// goes on with a default address.
SocketAddress numeric(const char* text, uint16_t port = 0)
{
    SocketAddress address;
    EXPECT_TRUE(platform::ParseNumericAddress(text, port, address)) << text;
    return address;
}

TEST(Resolver, NumericAddressesOfBothFamilies)
{
    const struct {
        const char* text;
        // When false, the columns after it are not looked at: the loop moves on once the parse has
        // been refused.
        bool numeric;
        int family;
        const char* shown; // AddressText
        bool loopback;     // IsLoopbackOrUnspecified
    } cases[] = {
        {"10.1.2.3", true, AF_INET, "10.1.2.3", false},
        {"127.0.0.1", true, AF_INET, "127.0.0.1", true},
        {"127.1", true, AF_INET, "127.0.0.1", true}, // inet_addr's short form
        {"127.200.3.4", true, AF_INET, "127.200.3.4", true},
        {"0.0.0.0", true, AF_INET, "0.0.0.0", true},
        {"255.255.255.255", true, AF_INET, "255.255.255.255", false},
        {"::1", true, AF_INET6, "::1", true},
        {"[::1]", true, AF_INET6, "::1", true},
        {"::", true, AF_INET6, "::", true},
        {"2001:db8::7", true, AF_INET6, "2001:db8::7", false},
        {"2001:DB8:0:0:0:0:0:7", true, AF_INET6, "2001:db8::7", false},
        {"::ffff:127.0.0.1", true, AF_INET, "127.0.0.1", true}, // mapped: reached as IPv4
        {"::ffff:10.0.0.5", true, AF_INET, "10.0.0.5", false},
        {"gateway", false, 0, "", false},
        {"[::1", false, 0, "", false},
        {"1.2.3.4.5", false, 0, "", false},
        {"", false, 0, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SocketAddress address;
        // Fatal, because the checks below would otherwise read an address that was not filled in.
        ASSERT_EQ(c.numeric, platform::ParseNumericAddress(c.text, 23, address));
        if (!c.numeric) continue;
        EXPECT_EQ(c.family, address.family());
        EXPECT_EQ(23, address.port());
        EXPECT_EQ(c.shown, platform::AddressText(address));
        EXPECT_EQ(c.loopback, platform::IsLoopbackOrUnspecified(address));
    }
}

TEST(Resolver, LoopbackIsThisHostsAndOtherAddressesAreNot)
{
    EXPECT_TRUE(platform::IsThisHostsAddress(numeric("127.0.0.1")));
    EXPECT_TRUE(platform::IsThisHostsAddress(numeric("127.3.3.3")));
    EXPECT_TRUE(platform::IsThisHostsAddress(numeric("::1")));
    // The test's namespace has only its loopback interface.
    EXPECT_FALSE(platform::IsThisHostsAddress(numeric("10.8.8.8")));
    EXPECT_FALSE(platform::IsThisHostsAddress(numeric("2001:db8::7")));
}

TEST(Resolver, FamiliesTakeTurnsInTheResolversOrder)
{
    const platform::SocketAddressList given = {numeric("2001:db8::1"), numeric("2001:db8::2"), numeric("2001:db8::3"),
                                               numeric("10.0.0.1"), numeric("10.0.0.2")};
    std::vector<std::string> order;
    for (const SocketAddress& a : platform::InterleaveFamilies(given)) order.push_back(platform::AddressText(a));
    const std::vector<std::string> expected = {"2001:db8::1", "10.0.0.1", "2001:db8::2", "10.0.0.2", "2001:db8::3"};
    EXPECT_EQ(expected, order);
    EXPECT_TRUE(platform::InterleaveFamilies({}).empty());
}

// The workers' lookup in place of the system's: names beginning "hang"
// block (as on a silent name server) until a ticket lets one go, "throw"
// throws, every other name is 127.0.0.1 at once.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    int tickets = 0;
    bool open = false;
    std::atomic<int> blocked{0};
    std::set<std::string> started; // the hung names that reached the lookup

    bool hasStarted(const std::string& host)
    {
        std::lock_guard lock(mutex);
        return started.count(host) > 0;
    }

    void letOneGo()
    {
        std::lock_guard lock(mutex);
        ++tickets;
        opened.notify_all();
    }
    void openAll()
    {
        std::lock_guard lock(mutex);
        open = true;
        opened.notify_all();
    }
    void close()
    {
        std::lock_guard lock(mutex);
        open = false;
    }
};
Gate* g_gate = nullptr;

int StandInLookup(const std::string& host, uint16_t port, platform::SocketAddressList& addresses)
{
    if (host.rfind("hang", 0) == 0) {
        std::unique_lock lock(g_gate->mutex);
        g_gate->started.insert(host);
        ++g_gate->blocked;
        g_gate->opened.wait(lock, [] { return g_gate->open || g_gate->tickets > 0; });
        if (!g_gate->open) --g_gate->tickets;
        --g_gate->blocked;
        return WSATRY_AGAIN;
    }
    if (host == "throw") throw std::runtime_error("the resolver broke");
    addresses = {numeric("127.0.0.1", port)};
    return 0;
}

// An upper limit for slow machines; a wait ends as soon as its condition holds.
constexpr int kWaitMs = 10000;

class LookupWorkers : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::EnsureApplication();
        g_gate = &gate;
        platform::SetBlockingLookupForTests(&StandInLookup);
    }
    void TearDown() override
    {
        gate.openAll();
        EXPECT_TRUE(platform::RunUntil([] {
            const platform::LookupCounts counts = platform::GetLookupCounts();
            return counts.running == 0 && counts.abandoned == 0 && counts.waiting == 0;
        }, kWaitMs));
        platform::SetBlockingLookupForTests(nullptr);
        g_gate = nullptr;
    }

    // A lookup that blocks, already under way, given up by its asker.
    void abandonOne()
    {
        const int before = gate.blocked;
        const uint64_t id = platform::LookUpHost("hang.test", 23, [](int, platform::SocketAddressList) {
            ADD_FAILURE() << "a cancelled lookup was answered";
        });
        // Cancelling waits until the lookup is blocked inside a worker; one still queued would
        // hold no thread and test nothing here.
        ASSERT_TRUE(platform::RunUntil([&] { return gate.blocked == before + 1; }, kWaitMs));
        platform::CancelLookup(id);
    }

    struct Answer {
        bool given = false;
        int error = -1;
        platform::SocketAddressList addresses;
    };
    // The callback keeps a reference to the answer, so the answer has to live until the lookup is
    // done; the tests run the loop until given is set.
    uint64_t lookUp(const char* host, Answer& answer)
    {
        return platform::LookUpHost(host, 23, [&answer](int error, platform::SocketAddressList addresses) {
            answer = {true, error, std::move(addresses)};
        });
    }

    // Answers counted where a test that stops early leaves nothing behind
    // for the late ones.
    static std::shared_ptr<int> countAnswers() { return std::make_shared<int>(0); }

    Gate gate;
};

TEST_F(LookupWorkers, LookupsNobodyWaitsForLeaveTheirPlacesToOthers)
{
    // A fatal failure in a helper leaves just the helper; the wrapper makes it end the test as
    // well.
    for (int i = 0; i < platform::kMaxConcurrentLookups; ++i) ASSERT_NO_FATAL_FAILURE(abandonOne());
    platform::LookupCounts counts = platform::GetLookupCounts();
    // Cancelling moves a lookup from running to abandoned although its thread is still blocked,
    // and that is what frees the place for the next one.
    EXPECT_EQ(0, counts.running);
    EXPECT_EQ(platform::kMaxConcurrentLookups, counts.abandoned);

    Answer answer;
    lookUp("quick.test", answer);
    ASSERT_TRUE(platform::RunUntil([&] { return answer.given; }, kWaitMs));
    EXPECT_EQ(platform::kMaxConcurrentLookups, gate.blocked) << "answered while the abandoned ones still hang";
    EXPECT_EQ(0, answer.error);
    ASSERT_EQ(1u, answer.addresses.size());
    EXPECT_EQ("127.0.0.1", platform::AddressText(answer.addresses[0]));
}

// However many lookups hang, cancelled or still wanted, and whether the
// quick one is asked while they all hang or while some still wait for
// their turn, it is answered before any of them ends.
TEST_F(LookupWorkers, AQuickLookupIsAnsweredWhileOthersHang)
{
    const struct {
        int hung;
        bool cancelled;
        bool allUnderWay; // asked once every hung lookup is blocked
    } cases[] = {
        {platform::kMaxConcurrentLookups, true, true},
        {platform::kMaxAbandonedLookups, true, true},
        {platform::kMaxConcurrentLookups, false, true},
        {platform::kMaxConcurrentLookups, false, false},
        {platform::kMaxAbandonedLookups, false, true},
        {platform::kMaxAbandonedLookups, false, false},
        {platform::kMaxSlowLookups, false, true},
        {platform::kMaxSlowLookups, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hung << (c.cancelled ? " cancelled" : " wanted")
                                        << (c.allUnderWay ? ", all under way" : ", some queued"));
        gate.close();
        const auto hungAnswers = countAnswers();
        for (int i = 0; i < c.hung; ++i) {
            if (c.cancelled) {
                ASSERT_NO_FATAL_FAILURE(abandonOne());
                continue;
            }
            platform::LookUpHost("hang.test", 23, [hungAnswers](int error, platform::SocketAddressList) {
                EXPECT_EQ(WSATRY_AGAIN, error);
                ++*hungAnswers;
            });
        }
        if (c.allUnderWay) {
            ASSERT_TRUE(platform::RunUntil([&] { return gate.blocked == c.hung; }, kWaitMs));
        }

        Answer answer;
        lookUp("quick.test", answer);
        ASSERT_TRUE(platform::RunUntil([&] { return answer.given; }, kWaitMs));
        EXPECT_EQ(0, answer.error);
        EXPECT_EQ(0, *hungAnswers) << "answered only once hung lookups had ended";
        const platform::LookupCounts counts = platform::GetLookupCounts();
        EXPECT_EQ(c.hung, counts.running + counts.abandoned + counts.waiting) << "all of them still hang";
        EXPECT_LE(counts.threads, platform::kMaxLookupThreads);

        gate.openAll();
        ASSERT_TRUE(platform::RunUntil([&] {
            const platform::LookupCounts counts = platform::GetLookupCounts();
            return counts.running + counts.abandoned + counts.waiting == 0 && gate.blocked == 0 &&
                   *hungAnswers == (c.cancelled ? 0 : c.hung);
        }, kWaitMs));
    }
}

// Past the slow places, lookups someone waits for queue: none fails, each
// is answered in its turn, and the threads stay within the bound.
TEST_F(LookupWorkers, LookupsPastTheBoundWaitTheirTurn)
{
    const int places = platform::kMaxConcurrentLookups + platform::kMaxSlowLookups;
    const int asked = places + 6;
    const auto answers = countAnswers();
    for (int i = 0; i < asked; ++i)
        platform::LookUpHost("hang.test", 23, [answers](int error, platform::SocketAddressList) {
            EXPECT_EQ(WSATRY_AGAIN, error);
            ++*answers;
        });
    ASSERT_TRUE(platform::RunUntil([&] { return gate.blocked == places; }, kWaitMs));
    platform::LookupCounts counts = platform::GetLookupCounts();
    EXPECT_EQ(places, counts.running);
    EXPECT_EQ(platform::kMaxSlowLookups, counts.slow);
    EXPECT_EQ(asked - places, counts.waiting);
    EXPECT_LE(counts.threads, platform::kMaxLookupThreads);

    Answer answer;
    lookUp("quick.test", answer);
    EXPECT_EQ(asked - places + 1, platform::GetLookupCounts().waiting);
    // One ends: a slow place frees, a starting lookup takes it, and the
    // first in the queue starts.
    gate.letOneGo();
    ASSERT_TRUE(platform::RunUntil([&] { return *answers == 1 && gate.blocked == places; }, kWaitMs));
    EXPECT_EQ(asked - places, platform::GetLookupCounts().waiting);
    gate.openAll();
    ASSERT_TRUE(platform::RunUntil([&] { return answer.given && *answers == asked; }, kWaitMs));
    EXPECT_EQ(0, answer.error);
    EXPECT_LE(platform::GetLookupCounts().threads, platform::kMaxLookupThreads);
}

// Cancelled lookups past the abandoned places take free slow ones, so
// they leave the starting places to lookups that may answer at once; only
// once every place is taken do they keep starting places, and the threads
// stay within the bound: a lookup asked then waits its turn.
TEST_F(LookupWorkers, AbandonedLookupsHoldABoundedNumberOfThreads)
{
    const int everyPlace = platform::kMaxLookupThreads;
    const struct {
        int cancelled;
        int abandoned, slow, starting; // where they hang
    } cases[] = {
        {platform::kMaxAbandonedLookups + platform::kMaxConcurrentLookups, platform::kMaxAbandonedLookups,
         platform::kMaxConcurrentLookups, 0},
        {platform::kMaxAbandonedLookups + platform::kMaxSlowLookups, platform::kMaxAbandonedLookups,
         platform::kMaxSlowLookups, 0},
        {everyPlace, platform::kMaxAbandonedLookups, platform::kMaxSlowLookups, platform::kMaxConcurrentLookups},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cancelled << " cancelled");
        gate.close();
        for (int i = 0; i < c.cancelled; ++i) ASSERT_NO_FATAL_FAILURE(abandonOne());
        platform::LookupCounts counts = platform::GetLookupCounts();
        EXPECT_EQ(c.abandoned, counts.abandoned);
        EXPECT_EQ(c.slow, counts.slow);
        EXPECT_EQ(c.starting, counts.starting);
        EXPECT_EQ(c.cancelled, counts.threads);

        Answer answer;
        lookUp("quick.test", answer);
        if (c.starting < platform::kMaxConcurrentLookups) {
            ASSERT_TRUE(platform::RunUntil([&] { return answer.given; }, kWaitMs));
            EXPECT_EQ(c.cancelled, gate.blocked) << "answered only once cancelled ones had ended";
        } else {
            EXPECT_EQ(1, platform::GetLookupCounts().waiting);
            EXPECT_EQ(everyPlace, platform::GetLookupCounts().threads) << "no thread beyond the bound";
            // Whichever blocked lookup ends, a place opens for the waiting
            // one: the cancelled ones move up into the place it leaves.
            gate.letOneGo();
            ASSERT_TRUE(platform::RunUntil([&] { return answer.given; }, kWaitMs));
            counts = platform::GetLookupCounts();
            EXPECT_EQ(platform::kMaxAbandonedLookups, counts.abandoned);
            EXPECT_LE(counts.threads, platform::kMaxLookupThreads);
        }
        EXPECT_EQ(0, answer.error);

        gate.openAll();
        ASSERT_TRUE(platform::RunUntil([&] {
            const platform::LookupCounts counts = platform::GetLookupCounts();
            return counts.running + counts.abandoned + counts.waiting == 0 && gate.blocked == 0;
        }, kWaitMs));
    }
}

TEST(Resolver, AnAskerIsItsClientsAddressOrIPv6Network)
{
    const struct {
        const char* first;
        const char* second;
        bool same;
    } cases[] = {
        {"127.0.0.2", "127.0.0.2", true},
        {"127.0.0.2", "127.0.0.3", false},
        {"10.1.2.3", "::ffff:10.1.2.3", true}, // mapped: the IPv4 client
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true}, // one /64
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::1", "0.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " and " << c.second);
        const platform::LookupAsker first = platform::AskerOfClient(numeric(c.first, 1000));
        const platform::LookupAsker second = platform::AskerOfClient(numeric(c.second, 2000));
        EXPECT_FALSE(first.empty());
        EXPECT_EQ(c.same, first.key == second.key);
    }
    EXPECT_TRUE(platform::AskerOfClient(SocketAddress{}).empty());
}

// Askers whose every lookup hangs (still waited for, or given up) have
// their shares, and more only while others keep room: the rest of theirs
// wait in the queue, holding no thread, and no hung lookup keeps a
// starting place, so another asker's lookup (or one for nobody in
// particular) is answered while they all hang. A flooding asker's own next
// lookup starts while there is room, else waits its turn and is answered
// in it; none fails.
TEST_F(LookupWorkers, AnAskersLookupsPastItsShareWaitWhileOthersStart)
{
    // One asker with every slow place it may take, or every thread.
    const int loneWaiting = platform::kMaxSlowLookups - platform::kSlowPlacesKeptForOthers;
    const int loneResetting = platform::kMaxLookupThreads - platform::kThreadsKeptForOthers;
    enum class Then {
        Wait,
        CancelAll,  // once every one that may start has
        CancelEach, // once it is under way or queued, before the next is asked
    };
    const struct {
        int askers;
        int each;
        Then then;
        int underWay;     // -1: not worked out here (the order of starts decides)
        bool flooderWaits; // the first asker's next lookup
    } cases[] = {
        {1, 150, Then::Wait, loneWaiting, true},
        {1, 300, Then::Wait, loneWaiting, true},
        {1, 150, Then::CancelAll, loneWaiting, false},
        {1, 200, Then::CancelEach, loneResetting, true},
        {4, 75, Then::Wait, -1, true},
        {4, 75, Then::CancelAll, -1, false},
        {4, 60, Then::CancelEach, loneResetting, true},
        {platform::kMaxSlowLookups / platform::kLookupsPerAsker, platform::kLookupsPerAsker, Then::Wait,
         platform::kMaxSlowLookups, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.askers << " askers of " << c.each << ", then " << static_cast<int>(c.then));
        gate.close();
        {
            std::lock_guard lock(gate.mutex);
            gate.started.clear();
        }
        const auto asker = [](int i) {
            SocketAddress client = numeric(("127.0.0." + std::to_string(10 + i)).c_str());
            return platform::AskerOfClient(client);
        };
        // Settled: every lookup that may start has and hangs. (Those in
        // starting places move on as the next lookup is asked.)
        const auto settled = [&] {
            const platform::LookupCounts counts = platform::GetLookupCounts();
            return counts.waiting == counts.heldBack && gate.blocked == counts.running + counts.abandoned;
        };
        const auto hungAnswers = countAnswers();
        std::vector<std::pair<std::string, uint64_t>> asked;
        for (int i = 0; i < c.each; ++i)
            for (int a = 0; a < c.askers; ++a) {
                const std::string name = "hang" + std::to_string(asked.size()) + ".test";
                const uint64_t id = platform::LookUpHost(name, 23, asker(a), [hungAnswers](int error, platform::SocketAddressList) {
                    EXPECT_EQ(WSATRY_AGAIN, error);
                    ++*hungAnswers;
                });
                asked.emplace_back(name, id);
                if (c.then != Then::CancelEach) continue;
                ASSERT_TRUE(platform::RunUntil(settled, kWaitMs));
                platform::CancelLookup(id);
            }
        ASSERT_TRUE(platform::RunUntil(settled, kWaitMs)) << [&] {
            const platform::LookupCounts n = platform::GetLookupCounts();
            return testing::Message() << "starting " << n.starting << " slow " << n.slow << " abandoned " << n.abandoned
                                      << " waiting " << n.waiting << " held back " << n.heldBack << " blocked "
                                      << gate.blocked << " threads " << n.threads;
        }();
        const int underWay = gate.blocked;
        if (c.underWay >= 0) {
            EXPECT_EQ(c.underWay, underWay);
        }
        EXPECT_GE(underWay, c.askers * std::min(c.each, platform::kLookupsPerAsker)) << "every asker has its share";
        const int queued = c.then == Then::CancelEach ? 0 : static_cast<int>(asked.size()) - underWay;
        EXPECT_EQ(queued, platform::GetLookupCounts().waiting) << "given-up lookups that had not started are dropped";
        if (c.then == Then::CancelAll) {
            // The queued ones first (as their clients would, were they the
            // first to reset), so that none starts in the room the others
            // leave once given up.
            for (const bool underWayOnes : {false, true})
                for (const auto& [name, id] : asked)
                    if (gate.hasStarted(name) == underWayOnes) platform::CancelLookup(id);
            ASSERT_TRUE(platform::RunUntil(settled, kWaitMs));
            EXPECT_EQ(0, platform::GetLookupCounts().waiting) << "given-up lookups that had not started are dropped";
            EXPECT_EQ(underWay, gate.blocked);
        }
        EXPECT_LE(platform::GetLookupCounts().threads, platform::kMaxLookupThreads);

        Answer fromAnother, forNobody, fromAFlooder;
        platform::LookUpHost("quick.test", 23, asker(c.askers), [&](int error, platform::SocketAddressList found) {
            fromAnother = {true, error, std::move(found)};
        });
        lookUp("quick.test", forNobody);
        const int heldBefore = platform::GetLookupCounts().heldBack;
        platform::LookUpHost("quick.test", 23, asker(0), [&](int error, platform::SocketAddressList found) {
            fromAFlooder = {true, error, std::move(found)};
        });
        ASSERT_TRUE(platform::RunUntil([&] {
            return fromAnother.given && forNobody.given && (fromAFlooder.given || c.flooderWaits);
        }, kWaitMs));
        EXPECT_EQ(0, fromAnother.error);
        EXPECT_EQ(0, forNobody.error);
        EXPECT_EQ(underWay, gate.blocked) << "answered only once hung lookups had ended";
        EXPECT_EQ(0, *hungAnswers);
        if (c.flooderWaits) {
            EXPECT_FALSE(fromAFlooder.given) << "past its share while the others' room is kept";
            EXPECT_EQ(heldBefore + 1, platform::GetLookupCounts().heldBack);
        } else {
            EXPECT_EQ(0, fromAFlooder.error);
        }

        gate.openAll();
        ASSERT_TRUE(platform::RunUntil([&] {
            const platform::LookupCounts counts = platform::GetLookupCounts();
            return counts.running + counts.abandoned + counts.waiting == 0 && gate.blocked == 0 && fromAFlooder.given &&
                   *hungAnswers == (c.then == Then::Wait ? static_cast<int>(asked.size()) : 0);
        }, kWaitMs));
        EXPECT_EQ(0, fromAFlooder.error);
        EXPECT_LE(platform::GetLookupCounts().threads, platform::kMaxLookupThreads);
    }
}

TEST_F(LookupWorkers, ALookupThatThrowsIsAnsweredAsFailedAndTheWorkersGoOn)
{
    Answer failed, next;
    lookUp("throw", failed);
    ASSERT_TRUE(platform::RunUntil([&] { return failed.given; }, kWaitMs));
    // The exception has to be caught on the worker, since one that escapes a thread's function
    // ends the whole program. The asker sees it as an ordinary non-zero error.
    EXPECT_NE(0, failed.error);
    EXPECT_TRUE(failed.addresses.empty());
    // A second lookup shows that the one that threw gave its place back.
    lookUp("quick.test", next);
    ASSERT_TRUE(platform::RunUntil([&] { return next.given; }, kWaitMs));
    EXPECT_EQ(0, next.error);
}

// The same through the system's resolver, with the tests' name server
// silent for the hung names (each waits out the resolver's timeout) and
// "localhost" from the hosts file.
class SilentNameServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::EnsureApplication();
        ASSERT_TRUE(testsupport::TestNameServer::ResolverUsesLoopback()) << "run through tests/netns-run.sh";
        ASSERT_TRUE(names.running()) << "port 53 of 127.0.0.1 is taken";
    }
    void TearDown() override
    {
        // The resolver gives up on the silent names within seconds.
        EXPECT_TRUE(platform::RunUntil([] {
            const platform::LookupCounts counts = platform::GetLookupCounts();
            return counts.running == 0 && counts.abandoned == 0 && counts.waiting == 0;
        }, 30000));
    }

    testsupport::TestNameServer names;
};

TEST_F(SilentNameServer, AHostsFileNameIsAnsweredWhileLookupsHang)
{
    const struct {
        int hung;
        bool cancelled; // the askers reset; else they still wait (or closed only their side)
    } cases[] = {
        {16, true},
        {48, true},
        {16, false},
        {48, false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hung << (c.cancelled ? " cancelled" : " wanted"));
        // Names of this case's own, so the queries counted are its own.
        const auto nameOf = [round = ++round](int i) {
            return "silent" + std::to_string(round) + "-" + std::to_string(i) + ".test";
        };
        const auto answers = std::make_shared<std::vector<int>>();
        for (int i = 0; i < c.hung; ++i) {
            const std::string name = nameOf(i);
            names.add(name, {{"127.0.0.1"}, {}, 0, true});
            const uint64_t id = platform::LookUpHost(name, 23, [answers](int error, platform::SocketAddressList) {
                answers->push_back(error);
            });
            if (!c.cancelled) continue;
            ASSERT_TRUE(platform::RunUntil([&] { return names.queries(name) > 0; }, kWaitMs));
            platform::CancelLookup(id);
        }
        // Every one of them has asked the name server, which says nothing.
        ASSERT_TRUE(platform::RunUntil([&] {
            for (int i = 0; i < c.hung; ++i)
                if (names.queries(nameOf(i)) == 0) return false;
            return true;
        }, kWaitMs));

        bool given = false;
        int error = -1;
        int hangingThen = -1;
        platform::LookUpHost("localhost", 23, [&](int e, platform::SocketAddressList addresses) {
            given = true;
            error = addresses.empty() ? -2 : e;
            const platform::LookupCounts counts = platform::GetLookupCounts();
            hangingThen = counts.running + counts.abandoned;
        });
        ASSERT_TRUE(platform::RunUntil([&] { return given; }, kWaitMs));
        EXPECT_EQ(0, error);
        EXPECT_EQ(c.hung, hangingThen) << "answered only once hung lookups had ended";
        EXPECT_TRUE(answers->empty());
        EXPECT_LE(platform::GetLookupCounts().threads, platform::kMaxLookupThreads);

        // The hung ones end as the resolver gives up: unanswered, not unknown.
        ASSERT_TRUE(platform::RunUntil([&] {
            const platform::LookupCounts counts = platform::GetLookupCounts();
            return counts.running + counts.abandoned == 0 && answers->size() == (c.cancelled ? 0u : size_t(c.hung));
        }, 30000));
        for (const int e : *answers) EXPECT_EQ(WSATRY_AGAIN, e);
    }
}

} // namespace
