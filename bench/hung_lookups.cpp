// How long a name from the hosts file takes to be answered while other
// lookups hang on a name server that never answers: none, 16 and 48 of
// them, their askers gone (the lookups cancelled) or still waiting. The
// name is asked while they all hang on the name server, or right after
// the last of them was asked (some may still wait for their turn). Each
// row gives the hosts-file name's answer time and the lookups still
// hanging at that moment; a row ends when the hung ones have timed out.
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

struct Row {
    double answeredMs = -1;
    int hangingThen = 0;
    int threadsThen = 0;
};

// `underWay`: the name is asked once every hung lookup is under way
// (they hang on the name server); otherwise at once after them, while
// some still wait for their turn.
Row Measure(int hung, bool cancelled, bool underWay)
{
    for (int i = 0; i < hung; ++i) {
        const uint64_t id = platform::LookUpHost("silent" + std::to_string(i) + ".test", 23,
                                                 [](int, platform::SocketAddressList) {});
        if (!cancelled) continue;
        // Given up once it is under way, as by a client that resets during
        // its lookup.
        platform::RunUntil([&] {
            const platform::LookupCounts c = platform::GetLookupCounts();
            return c.waiting == 0 && c.running + c.abandoned == i + 1;
        }, 20000);
        platform::CancelLookup(id);
    }
    platform::RunUntil([&] {
        const platform::LookupCounts c = platform::GetLookupCounts();
        return c.running + c.abandoned + (underWay ? 0 : c.waiting) >= hung;
    }, 20000);

    Row row;
    bool answered = false;
    const auto asked = Clock::now();
    platform::LookUpHost("localhost", 23, [&](int, platform::SocketAddressList) {
        row.answeredMs = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
        const platform::LookupCounts c = platform::GetLookupCounts();
        row.hangingThen = c.running + c.abandoned + c.waiting;
        row.threadsThen = c.threads;
        answered = true;
    });
    platform::RunUntil([&] { return answered; }, 60000);
    platform::RunUntil([] {
        const platform::LookupCounts c = platform::GetLookupCounts();
        return c.running + c.abandoned + c.waiting == 0;
    }, 60000);
    return row;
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
    for (int i = 0; i < 48; ++i) names.add("silent" + std::to_string(i) + ".test", {{"127.0.0.1"}, {}, 0, true});
    platform::EnsureApplication();
    std::printf("%-6s %-9s %-10s %-4s %10s %13s %8s\n", "hung", "askers", "asked", "run", "answer ms", "hanging then",
                "threads");
    for (const int hung : {0, 16, 48})
        for (const bool cancelled : {true, false})
            for (const bool underWay : {true, false}) {
                if (hung == 0 && (!cancelled || !underWay)) continue;
                // Cancelled ones are given up one by one once under way.
                if (cancelled && !underWay) continue;
                for (int r = 0; r < repetitions; ++r) {
                    const Row row = Measure(hung, cancelled, underWay);
                    std::printf("%-6d %-9s %-10s %-4d %10.1f %13d %8d\n", hung,
                                hung == 0 ? "-" : cancelled ? "gone" : "waiting", underWay ? "they hang" : "right after",
                                r + 1, row.answeredMs, row.hangingThen, row.threadsThen);
                    std::fflush(stdout);
                }
            }
    return 0;
}
