// How late the window's loop is while bulk transfers go through the relay:
// a 10 ms repeating timer on the main thread's loop (the window's), whose
// firings are timed at rest and while 8 sessions push bulk data through
// the relay to a sink on loopback. Run once with the sessions on the
// window's own thread and once on the relay loops, beside each other.
//
//   window_lateness [seconds of load per run, default 5] [relay loops...]
//
// A relay-loop count of 0 keeps the sessions on the window's thread; the
// default runs 0 and the program's default (one loop per core, at most 8).
// Lateness of a firing: the time since the one before, less the interval
// (0 when it came early). The aggregate is what the sink received over the
// time from the common start to the last session's end.
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "afx/relayloop.h"
#include "qt/eventloop.h"
#include "relay/ListenSocket.h"
#include "relay_session.h"
#include "support/loopback_io.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTransfers = 8;
constexpr int kIntervalMs = 10;
constexpr size_t kBlock = 256 * 1024;
constexpr double kRestSeconds = 1;
// Bounds for the parts that wait on the relay: opening the sessions, and
// the sink's drain and the close once the clients stop sending.
constexpr int kOpenTimeoutMs = 30000;
constexpr int kEndTimeoutMs = 60000;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Lateness {
    double p50 = 0, p99 = 0, max = 0;
    size_t firings = 0;
};

Lateness Summarise(std::vector<double> late)
{
    Lateness s;
    s.firings = late.size();
    if (late.empty()) return s;
    std::sort(late.begin(), late.end());
    auto at = [&](double fraction) {
        size_t i = static_cast<size_t>(fraction * static_cast<double>(late.size()));
        return late[std::min(i, late.size() - 1)];
    };
    s.p50 = at(0.5);
    s.p99 = at(0.99);
    s.max = late.back();
    return s;
}

// Times the firings of a repeating timer on the calling thread's loop for
// as long as `recording` holds.
class TimerWatch {
public:
    TimerWatch()
    {
        m_timer = platform::StartTimer(kIntervalMs, true, [this] {
            const auto now = Clock::now();
            if (m_recording && m_hasLast) m_late.push_back(std::max(0.0, Ms(now - m_last) - kIntervalMs));
            m_last = now;
            m_hasLast = true;
        });
    }
    ~TimerWatch() { platform::StopTimer(m_timer); }

    void Record(bool on)
    {
        m_recording = on;
        m_hasLast = false;
        if (on) m_late.clear();
    }
    Lateness Result() const { return Summarise(m_late); }

private:
    int m_timer = 0;
    bool m_recording = false;
    bool m_hasLast = false;
    Clock::time_point m_last{};
    std::vector<double> m_late;
};

// Runs the loop for `seconds`, timing the watch's firings.
Lateness AtRest(TimerWatch& watch, double seconds)
{
    watch.Record(true);
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    platform::RunUntil([&] { return Clock::now() >= until; }, static_cast<int>(seconds * 1000) + 1000);
    watch.Record(false);
    return watch.Result();
}

struct LoadRun {
    Lateness rest, loaded;
    double mibPerSecond = 0;
    std::string error;
};

LoadRun Measure(int loops, double seconds)
{
    LoadRun run;
    CListenSocket listener;
    listener.SetRelayLoopCount(loops);
    listener.Start(0, "127.0.0.1");
    CString address;
    UINT port = 0;
    if (!listener.GetSockName(address, port)) {
        run.error = "the relay did not start";
        return run;
    }
    const uint16_t relayPort = static_cast<uint16_t>(port);
    uint16_t sinkPort = 0;
    const int sink = testsupport::ListenOnLoopback(sinkPort, {.backlog = 64});
    if (sink < 0) {
        run.error = "no sink";
        return run;
    }

    TimerWatch watch;
    run.rest = AtRest(watch, kRestSeconds);

    std::atomic<unsigned long long> received{0};
    std::atomic<int> opened{0}, ended{0}, failed{0};
    std::atomic<bool> loading{false}, stopSending{false};
    std::latch ready(kTransfers + 1);
    Clock::time_point start{};
    std::vector<std::thread> threads;
    // The sink: a reader for each session, until the relay passes on the
    // client's end.
    threads.emplace_back([&] {
        std::vector<std::thread> readers;
        testsupport::Deadline deadline(kOpenTimeoutMs / 1000.0);
        for (int i = 0; i < kTransfers; ++i) {
            int fd = testsupport::AcceptWithin(sink, deadline);
            if (fd < 0) break;
            readers.emplace_back([&, fd] {
                int blocking = 0;
                ioctl(fd, FIONBIO, &blocking);
                timeval bound{kEndTimeoutMs / 1000, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
                std::vector<char> buffer(kBlock);
                ssize_t n;
                while ((n = recv(fd, buffer.data(), buffer.size(), 0)) > 0) received += static_cast<size_t>(n);
                close(fd);
            });
        }
        for (auto& r : readers) r.join();
    });
    for (int i = 0; i < kTransfers; ++i) {
        threads.emplace_back([&] {
            std::string early;
            int fd = benchsupport::OpenPath(true, relayPort, sinkPort, early);
            if (fd >= 0) ++opened;
            else ++failed;
            ready.arrive_and_wait();
            if (fd < 0) {
                ++ended;
                return;
            }
            timeval bound{kEndTimeoutMs / 1000, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
            std::vector<char> block(kBlock, 'b');
            while (!stopSending.load())
                if (!testsupport::SendAll(fd, block.data(), block.size())) {
                    ++failed;
                    break;
                }
            // The relay closes the client once the sink has taken the rest.
            shutdown(fd, SHUT_WR);
            while (recv(fd, block.data(), block.size(), 0) > 0) {
            }
            close(fd);
            ++ended;
        });
    }
    // The sessions are opened while the loop runs (the listener and, with
    // no relay loops, the sessions need it), then all start at once.
    threads.emplace_back([&] {
        ready.arrive_and_wait();
        start = Clock::now();
        loading = true;
    });
    platform::RunUntil([&] { return loading.load(); }, kOpenTimeoutMs);
    watch.Record(true);
    const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    platform::RunUntil([&] { return Clock::now() >= until || failed.load() > 0; }, static_cast<int>(seconds * 1000) + 1000);
    watch.Record(false);
    run.loaded = watch.Result();
    stopSending = true;
    platform::RunUntil([&] { return ended.load() == kTransfers; }, kEndTimeoutMs);
    const double elapsed = Ms(Clock::now() - start) / 1000;
    platform::RunUntil([&] { return listener.GetSessionCount() == 0; }, kEndTimeoutMs);
    for (auto& t : threads) t.join();
    close(sink);
    listener.CloseAllSessions();
    platform::RunUntil([&] { return !listener.IsFinishing(); }, kEndTimeoutMs);
    listener.Close();
    platform::ProcessPendingEvents();
    if (opened.load() != kTransfers) run.error = "only " + std::to_string(opened.load()) + " sessions opened";
    else if (failed.load() > 0) run.error = "a transfer failed";
    run.mibPerSecond = static_cast<double>(received.load()) / (1024.0 * 1024.0) / elapsed;
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::max(0.5, std::atof(argv[1])) : 5;
    std::vector<int> loopCounts;
    for (int i = 2; i < argc; ++i) loopCounts.push_back(std::clamp(std::atoi(argv[i]), 0, platform::kMaxRelayLoops));
    if (loopCounts.empty()) loopCounts = {0, platform::DefaultRelayLoopCount()};

    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    platform::EnsureApplication();
    if (!AfxSocketInit()) {
        std::fprintf(stderr, "sockets cannot start\n");
        return 1;
    }
    std::printf("window's loop: a %d ms repeating timer; lateness in ms (p50 / p99 / max) at rest for %.0f s "
                "and while %d bulk transfers run for %.1f s\n\n",
                kIntervalMs, kRestSeconds, kTransfers, seconds);
    std::printf("%-26s %-22s %-22s %10s %12s\n", "sessions on", "at rest", "under 8 bulk", "firings", "MiB/s (agg.)");
    int status = 0;
    for (int loops : loopCounts) {
        LoadRun run = Measure(loops, seconds);
        const std::string where =
            loops == 0 ? std::string("the window's thread") : std::to_string(loops) + " relay loop" + (loops > 1 ? "s" : "");
        if (!run.error.empty()) {
            std::printf("%-26s failed: %s\n", where.c_str(), run.error.c_str());
            status = 1;
            continue;
        }
        char rest[64], loaded[64];
        std::snprintf(rest, sizeof rest, "%.2f / %.2f / %.2f", run.rest.p50, run.rest.p99, run.rest.max);
        std::snprintf(loaded, sizeof loaded, "%.2f / %.2f / %.2f", run.loaded.p50, run.loaded.p99, run.loaded.max);
        std::printf("%-26s %-22s %-22s %10zu %12.0f\n", where.c_str(), rest, loaded, run.loaded.firings, run.mibPerSecond);
        std::fflush(stdout);
    }
    platform::StopRelayLoops();
    platform::EndApplication();
    return status;
}
