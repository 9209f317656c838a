// How long a name from the hosts file takes to be answered while other
// lookups hang on a name server that never answers: none, 16, 48, 100 and
// 300 of them, their askers gone (each lookup cancelled once it is under
// way or queued) or still waiting, asking for nobody in particular (as the
// window does), from one client address or from ten taking turns. The
// hosts-file name is asked for 127.0.0.1 (another address than theirs) or,
// for one address, also for theirs; while they all hang on the name server
// (every one that may start has), or right after the last of them was
// asked. Each row gives the hosts-file name's answer time, the lookups
// still hanging or queued at that moment and the lookup threads; a row
// ends when the hung ones have timed out.
// Runs where the tests' name server is the only one (a resolv.conf naming
// 127.0.0.1 alone):
//
//   QT_QPA_PLATFORM=offscreen tests/netns-run.sh build/bench/hung_lookups [repetitions, default 3]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "afx/resolver.h"
#include "qt/eventloop.h"
#include "support/name_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMostHung = 300;

struct Row {
    double answeredMs = -1;
    int hangingThen = 0;
    int threadsThen = 0;
};

// Who asks: nobody in particular, one client address or ten.
enum class Askers { Nobody, One, Ten };

platform::LookupAsker AskerAt(const std::string& address)
{
    platform::SocketAddress client;
    platform::ParseNumericAddress(address.c_str(), 0, client);
    return platform::AskerOfClient(client);
}

platform::LookupAsker HungAsker(Askers askers, int i)
{
    if (askers == Askers::Nobody) return {};
    return AskerAt("127.0.0." + std::to_string(2 + (askers == Askers::Ten ? i % 10 : 0)));
}

// Every lookup that may start has.
bool Settled()
{
    const platform::LookupCounts c = platform::GetLookupCounts();
    return c.waiting == c.heldBack;
}

// `underWay`: the name is asked once every hung lookup that may start is
// under way (they hang on the name server); otherwise at once after them,
// while some still wait for their turn. `sameAsker`: the name is asked by
// the first of the hung ones' askers, else by 127.0.0.1.
Row Measure(int hung, bool cancelled, bool underWay, Askers askers, bool sameAsker)
{
    for (int i = 0; i < hung; ++i) {
        const uint64_t id = platform::LookUpHost("silent" + std::to_string(i) + ".test", 23, HungAsker(askers, i),
                                                 [](int, platform::SocketAddressList) {});
        if (!cancelled) continue;
        // Given up once under way or queued behind its asker's share, as by
        // a client that resets during its lookup.
        platform::RunUntil(Settled, 20000);
        platform::CancelLookup(id);
    }
    if (underWay) {
        platform::RunUntil(Settled, 20000);
        // Past the time they count as starting: they hang on the name server.
        platform::RunUntil([] { return false; }, 2 * platform::kSlowLookupMs);
    }

    Row row;
    bool answered = false;
    const auto asked = Clock::now();
    platform::LookUpHost("localhost", 23, sameAsker ? HungAsker(askers, 0) : AskerAt("127.0.0.1"),
                         [&](int, platform::SocketAddressList) {
        row.answeredMs = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
        const platform::LookupCounts c = platform::GetLookupCounts();
        row.hangingThen = c.running + c.abandoned + c.waiting;
        row.threadsThen = c.threads;
        answered = true;
    });
    platform::RunUntil([&] { return answered; }, 120000);
    platform::RunUntil([] {
        const platform::LookupCounts c = platform::GetLookupCounts();
        return c.running + c.abandoned + c.waiting == 0;
    }, 120000);
    return row;
}

const char* AskersText(Askers askers)
{
    return askers == Askers::Nobody ? "nobody" : askers == Askers::One ? "1 addr" : "10 addrs";
}

} // namespace

int main(int argc, char** argv)
{
    const int repetitions = argc > 1 ? std::atoi(argv[1]) : 3;
    if (!testsupport::TestNameServer::ResolverUsesLoopback()) {
        std::fprintf(stderr, "run through tests/netns-run.sh: resolv.conf must name only 127.0.0.1\n");
        return 1;
    }
    testsupport::TestNameServer names;
    if (!names.running()) {
        std::fprintf(stderr, "port 53 of 127.0.0.1 is taken\n");
        return 1;
    }
    for (int i = 0; i < kMostHung; ++i) names.add("silent" + std::to_string(i) + ".test", {{"127.0.0.1"}, {}, 0, true});
    platform::EnsureApplication();
    std::printf("%-6s %-9s %-9s %-11s %-7s %-4s %10s %13s %8s\n", "hung", "askers", "from", "asked", "by", "run",
                "answer ms", "hanging then", "threads");
    for (const int hung : {0, 16, 48, 100, kMostHung})
        for (const Askers askers : {Askers::Nobody, Askers::One, Askers::Ten})
            for (const bool cancelled : {true, false})
                for (const bool underWay : {true, false})
                    for (const bool sameAsker : {false, true}) {
                        if (hung == 0 && (askers != Askers::Nobody || !cancelled || !underWay || sameAsker)) continue;
                        // Cancelled ones are given up one by one once under way.
                        if (cancelled && !underWay) continue;
                        if (sameAsker && askers != Askers::One) continue;
                        for (int r = 0; r < repetitions; ++r) {
                            const Row row = Measure(hung, cancelled, underWay, askers, sameAsker);
                            std::printf("%-6d %-9s %-9s %-11s %-7s %-4d %10.1f %13d %8d\n", hung,
                                        hung == 0 ? "-" : cancelled ? "gone" : "waiting", AskersText(askers),
                                        underWay ? "they hang" : "right after", sameAsker ? "theirs" : "another",
                                        r + 1, row.answeredMs, row.hangingThen, row.threadsThen);
                            std::fflush(stdout);
                        }
                    }
    return 0;
}
