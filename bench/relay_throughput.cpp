// Bytes per second through one relay session each way, and the round trip
// of a small message through it, beside a direct loopback connection in
// the same run. The relay runs in this process on the loop of the main
// thread; the client and the destination are plain blocking sockets on
// threads of their own.
//
//   relay_throughput [megabytes per transfer, default 64] [round trips, default 2000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "afx/uitesting.h"
#include "console/ConsoleDlg.h"
#include "qt/eventloop.h"
#include "relay_session.h"
#include "res/resource.h"
#include "support/loopback_io.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = 64 * 1024;
constexpr int kPhaseTimeoutMs = 300000;

using testsupport::ReceiveExactly;
using testsupport::SendAll;

using benchsupport::OpenPath;

// Runs `work` on a thread while the main thread runs the relay's loop.
void WhileLoopRuns(const std::function<void()>& work)
{
    // Atomic because the worker sets it while the main thread polls it from the loop. The join
    // before returning also keeps the references to `work` and `done` valid for as long as the
    // thread uses them.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    platform::RunUntil([&] { return done.load(); }, kPhaseTimeoutMs);
    worker.join();
}

// Where the bytes go, which decides whether the client or the destination thread is the sender.
enum class Direction { ToDestination, ToClient };

// Megabytes per second of `megabytes` in one direction; 0 on failure.
double Throughput(bool viaRelay, uint16_t relayPort, Direction direction, size_t megabytes)
{
    // The listener exists before any thread starts, so the client's connection can wait in the
    // backlog even if accept has not been reached yet.
    uint16_t destinationPort = 0;
    int listener = testsupport::ListenOnLoopback(destinationPort, {.backlog = 8});
    // A whole number of blocks: 64 megabytes are 67108864 bytes, or 1024 blocks of 64 KiB, so the
    // destination's sending loop ends exactly on the total.
    const size_t total = megabytes * 1024 * 1024;
    double seconds = 0;
    bool ok = false;
    WhileLoopRuns([&] {
        std::thread destination([&] {
            int fd = accept(listener, nullptr, nullptr);
            std::vector<char> block(kBlock, 'x');
            if (direction == Direction::ToClient) {
                for (size_t sent = 0; sent < total; sent += kBlock) SendAll(fd, block.data(), kBlock);
            } else {
                size_t got = 0;
                ssize_t n;
                while (got < total && (n = recv(fd, block.data(), kBlock, 0)) > 0) got += static_cast<size_t>(n);
            }
            // Ends this side's stream but keeps reading until the client closes. Closing at once
            // with unread bytes could reset the connection and lose data still on its way to the
            // client. When the client is the sender, this end of stream is what it waits for
            // before stopping its clock.
            shutdown(fd, SHUT_WR);
            char scrap[256];
            while (recv(fd, scrap, sizeof scrap, 0) > 0) {
            }
            close(fd);
        });
        std::string early;
        int fd = OpenPath(viaRelay, relayPort, destinationPort, early);
        if (fd >= 0) {
            std::vector<char> block(kBlock, 'y');
            // The clock starts once the path is open, so connecting and the relay's dialogue are
            // not counted.
            auto start = Clock::now();
            // A sending destination starts as soon as it accepts, so its first bytes may have been
            // read along with the dialogue. They count as moved: with 1000 early bytes, the loop
            // below waits for only total - 1000 more. Leaving them out would make it wait for
            // bytes that never come.
            size_t moved = early.size();
            if (direction == Direction::ToDestination) {
                for (; moved < total; moved += kBlock)
                    if (!SendAll(fd, block.data(), kBlock)) break;
                // The wait after this puts delivery inside the measured time; without it the clock
                // would stop with data still in socket buffers or in the relay.
                shutdown(fd, SHUT_WR);
                while (recv(fd, block.data(), kBlock, 0) > 0) {
                } // the far end has everything once it closes
            } else {
                ssize_t n;
                while (moved < total && (n = recv(fd, block.data(), kBlock, 0)) > 0) moved += static_cast<size_t>(n);
            }
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            ok = moved >= total;
            close(fd);
        }
        destination.join();
    });
    close(listener);
    // A transfer that fell short gives 0 and not a rate for the part that got through. 64 MiB in
    // 0.5 s gives 128.
    return ok && seconds > 0 ? megabytes / seconds : 0;
}

// Both stay 0 when not one round trip was completed.
struct RoundTrips {
    double medianUs = 0;
    double p99Us = 0;
};

// Sends one message and waits for its whole echo before the next, so a single message is under way
// at a time and each sample is a pure round trip.
RoundTrips RoundTrip(bool viaRelay, uint16_t relayPort, int count, size_t size)
{
    uint16_t destinationPort = 0;
    int listener = testsupport::ListenOnLoopback(destinationPort, {.backlog = 8});
    std::vector<double> samples;
    WhileLoopRuns([&] {
        std::thread echo([&] {
            int fd = accept(listener, nullptr, nullptr);
            int on = 1;
            // ConnectTo sets this only on the client's socket; the accepted one needs it too, or
            // small echoes could be held back.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            char buffer[4096];
            ssize_t n;
            while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
                if (!SendAll(fd, buffer, static_cast<size_t>(n))) break;
            close(fd);
        });
        std::string early;
        int fd = OpenPath(viaRelay, relayPort, destinationPort, early);
        if (fd >= 0) {
            std::string message(size, 'p'), answer(size, '\0');
            for (int i = 0; i < count; ++i) {
                auto start = Clock::now();
                // The echo may come back in pieces, so the sample ends only when all `size` bytes
                // are in. A failure ends the series, but the samples taken before it are still
                // summarised.
                if (!SendAll(fd, message.data(), size) || !ReceiveExactly(fd, answer.data(), size)) break;
                samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
            // Must come before the join, because the echo thread leaves its loop only when its
            // connection ends.
            close(fd);
        }
        echo.join();
    });
    close(listener);
    RoundTrips result;
    if (samples.empty()) return result;
    std::sort(samples.begin(), samples.end());
    // With 2000 samples the median is at index 1000, the upper of the two middle ones, and p99 is
    // at index 1980, with 19 samples after it. A single sample serves as both.
    result.medianUs = samples[samples.size() / 2];
    result.p99Us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const int trips = argc > 2 ? std::atoi(argv[2]) : 2000;
    // The last argument 0 keeps a platform the caller has already chosen. Qt reads the variable
    // when its application starts, so it is set before the console is created.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The window starts both services on their usual ports; this run uses
    // a listener of its own on a free port, and no box may wait for a click.
    platform::SetMessageBoxHookForTests([](const CString&, const CString&, UINT) { return IDOK; });
    if (!AfxSocketInit() || !g_console.Create(IDD_CONSOLE)) {
        std::fprintf(stderr, "cannot start the console\n");
        return 1;
    }
    g_console.m_listenSocket.CloseAllSessions();
    g_console.m_listenSocket.Close();
    g_console.m_identSocket.Close();
    // Port 0 lets the system pick a free port, which GetSockName then reports for the clients to
    // connect to.
    g_console.m_listenSocket.Start(0, "127.0.0.1");
    CString address;
    UINT port = 0;
    if (!g_console.m_listenSocket.GetSockName(address, port)) {
        std::fprintf(stderr, "the relay did not start\n");
        return 1;
    }
    const uint16_t relayPort = static_cast<uint16_t>(port);

    std::printf("%-40s %14s %14s\n", "", "direct", "relay");
    // The direct and the relayed run follow each other closely within each direction, so both
    // columns of a row are taken under much the same load.
    for (Direction d : {Direction::ToDestination, Direction::ToClient}) {
        double direct = Throughput(false, relayPort, d, megabytes);
        double relayed = Throughput(true, relayPort, d, megabytes);
        std::printf("%-40s %14.1f %14.1f\n",
                    d == Direction::ToDestination ? "client -> destination, MiB/s" : "destination -> client, MiB/s",
                    direct, relayed);
    }
    for (size_t size : {size_t(1), size_t(64)}) {
        RoundTrips direct = RoundTrip(false, relayPort, trips, size);
        RoundTrips relayed = RoundTrip(true, relayPort, trips, size);
        std::string label = "round trip, " + std::to_string(size) + " B, median us";
        std::printf("%-40s %14.1f %14.1f\n", label.c_str(), direct.medianUs, relayed.medianUs);
        label = "round trip, " + std::to_string(size) + " B, p99 us";
        std::printf("%-40s %14.1f %14.1f\n", label.c_str(), direct.p99Us, relayed.p99Us);
    }
    std::printf("(%zu MiB per transfer, %d round trips, one session at a time)\n", megabytes, trips);
    g_console.m_listenSocket.CloseAllSessions();
    g_console.m_listenSocket.Close();
    return 0;
}
