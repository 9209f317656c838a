// The ident listener's start, its log lines, and how query connections
// end: on the peer's close, after the idle time, and while the process
// is out of descriptors.
#include <sys/resource.h>

#include <algorithm>

#include "ident/IdentSocket.h"
#include "ident_helpers.h"
#include "support/ephemeral_ports.h"

using namespace identtest;

namespace {

// A clock the test moves by hand; every reading is counted, so a test can
// tell that the idle sweep has looked at it.
DWORD g_dwFakeNow = 5000;
int g_nClockReadings = 0;
DWORD FakeClock()
{
    ++g_nClockReadings;
    return g_dwFakeNow;
}

// Restores the descriptor limit however the test ends.
struct LimitGuard {
    rlimit saved{};
    LimitGuard() { getrlimit(RLIMIT_NOFILE, &saved); }
    ~LimitGuard() { setrlimit(RLIMIT_NOFILE, &saved); }
};

class IdentListenerTest : public IdentFixture {};

TEST_F(IdentListenerTest, StartLogsOneLineWithThePort)
{
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(m_nLogBefore + 1, lines.size());
    EXPECT_EQ("-- Identd started successfully on port " + std::to_string(m_nPort) + ".", lines.back());
}

TEST_F(IdentListenerTest, EachQueryConnectionLogsThePeerAddressOnly)
{
    size_t nBefore = LogCount();
    Open();
    Open();
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(nBefore + 2, lines.size());
    EXPECT_EQ("Identd lookup from 127.0.0.1", lines[nBefore]);
    EXPECT_EQ("Identd lookup from 127.0.0.1", lines[nBefore + 1]);
}

TEST_F(IdentListenerTest, ListensOnAllInterfaces)
{
    // 127.0.0.2 is another loopback address: only a socket bound to all
    // interfaces is reached there.
    int fd = testsupport::ConnectTo("127.0.0.2", m_nPort);
    ASSERT_GE(fd, 0);
    m_clients.push_back(fd);
    ASSERT_TRUE(SendAll(fd, "1 , 2\r\n"));
    EXPECT_EQ("1 , 2 : ERROR : HIDDEN-USER\n\r", ReadUntilClosed(fd).bytes);
}

TEST(IdentStartTest, PortInUseShowsTheMessageBoxAndLogsTheCause)
{
    ASSERT_TRUE(AfxSocketInit());
    // Something else listens on the port, on all interfaces.
    uint16_t nPort = 0;
    int holder = testsupport::ListenOn("0.0.0.0", nPort, {.backlog = 5});
    ASSERT_GE(holder, 0);

    testsupport::RecordingReport& report = Recorded();
    const size_t nBoxesBefore = report.boxes.size();
    size_t nLogBefore = LogCount();
    CIdentSocket listener;
    listener.SetReport(&report);
    listener.Start(nPort);
    close(holder);

    ASSERT_EQ(nBoxesBefore + 1, report.boxes.size());
    EXPECT_EQ("Identd server failed. Port already in use.|Error!!", report.boxes.back());
    EXPECT_EQ(static_cast<UINT>(MB_OK), report.boxTypes.back());
    ASSERT_EQ(nLogBefore + 1, LogCount());
    EXPECT_EQ("port " + std::to_string(nPort) + " is in use", LogLines().back());
    EXPECT_EQ(INVALID_SOCKET, listener.m_hSocket);
}

// The socket is made and listen fails (no port is left to pick): the same
// box and cause as any failed start, no line of a start, nothing open.
TEST(IdentStartTest, ListenThatFailsShowsTheMessageBoxAndLogsTheCause)
{
    ASSERT_TRUE(AfxSocketInit());
    testsupport::EphemeralPortsTaken taken;
    if (!taken) GTEST_SKIP() << "the port range of this namespace cannot be set";
    testsupport::RecordingReport& report = Recorded();
    const size_t nBoxesBefore = report.boxes.size();
    const size_t nLogBefore = LogCount();
    CIdentSocket listener;
    listener.SetReport(&report);
    listener.Start(0);

    ASSERT_EQ(nBoxesBefore + 1, report.boxes.size());
    EXPECT_EQ("Identd server failed. Port already in use.|Error!!", report.boxes.back());
    ASSERT_EQ(nLogBefore + 1, LogCount());
    EXPECT_EQ("port 0 is in use", LogLines().back());
    EXPECT_EQ(INVALID_SOCKET, listener.m_hSocket);
}

TEST_F(IdentListenerTest, PeerResetReleasesTheConnection)
{
    int fd = Open();
    ASSERT_TRUE(testsupport::ResetOnClose(fd));
    Forget(fd);
    EXPECT_TRUE(platform::RunUntil([] { return CIdentSocket::GetQueryCountForTests() == 0; }, kWaitMs));
}

TEST_F(IdentListenerTest, IdleAndVanishedConnectionsAreClosedAndReleased)
{
    constexpr int kConnections = 200;
    // Both ends of every connection are in this process.
    LimitGuard guard;
    const rlim_t needed = 2 * kConnections + 64;
    if (guard.saved.rlim_cur < needed) {
        rlimit raised = guard.saved;
        raised.rlim_cur = std::min(needed, guard.saved.rlim_max);
        setrlimit(RLIMIT_NOFILE, &raised);
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    ASSERT_GE(limit.rlim_cur, needed) << "descriptor limit too low for this test";
    CIdentSocket::SetClockForTests(&FakeClock);
    // One query first, so whatever the loop opens for itself on first use
    // is counted in the base.
    Forget(Open());
    ASSERT_TRUE(platform::RunUntil([] { return CIdentSocket::GetQueryCountForTests() == 0; }, kWaitMs));
    const int nBase = testsupport::OpenDescriptorCount();

    // 1. Connections that never send: both ends of each are ours.
    std::vector<int> clients;
    for (int i = 0; i < kConnections; ++i) {
        int fd = Open();
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    ASSERT_EQ(kConnections, CIdentSocket::GetQueryCountForTests());
    EXPECT_EQ(nBase + 2 * kConnections, testsupport::OpenDescriptorCount());

    // 2. Half of the peers go away: their query connections go with them.
    for (int i = 0; i < kConnections / 2; ++i) Forget(clients[i]);
    ASSERT_TRUE(platform::RunUntil([] { return CIdentSocket::GetQueryCountForTests() == kConnections / 2; }, kWaitMs));
    EXPECT_EQ(nBase + kConnections, testsupport::OpenDescriptorCount());

    // 3. Just short of the idle time nothing is closed, even after a sweep.
    g_dwFakeNow += CIdentSocket::kIdleTimeoutMs - 1;
    int nReadings = g_nClockReadings;
    ASSERT_TRUE(platform::RunUntil([&] { return g_nClockReadings > nReadings; }, kWaitMs));
    EXPECT_EQ(kConnections / 2, CIdentSocket::GetQueryCountForTests());

    // 4. At the idle time the rest are closed, without a reply.
    g_dwFakeNow += 1;
    ASSERT_TRUE(platform::RunUntil([] { return CIdentSocket::GetQueryCountForTests() == 0; }, kWaitMs));
    EXPECT_EQ(nBase + kConnections / 2, testsupport::OpenDescriptorCount());
    for (int i = kConnections / 2; i < kConnections; ++i) {
        Received r = ReadUntilClosed(clients[i]);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ("", r.bytes);
    }

    // 5. With our own ends closed the process is back where it was.
    for (int i = kConnections / 2; i < kConnections; ++i) Forget(clients[i]);
    EXPECT_EQ(nBase, testsupport::OpenDescriptorCount());
}

TEST_F(IdentListenerTest, IdleTimeCountsFromEachConnectionsAccept)
{
    CIdentSocket::SetClockForTests(&FakeClock);
    int early = Open();
    g_dwFakeNow += CIdentSocket::kIdleTimeoutMs / 2;
    int late = Open();
    g_dwFakeNow += CIdentSocket::kIdleTimeoutMs / 2;
    ASSERT_TRUE(platform::RunUntil([] { return CIdentSocket::GetQueryCountForTests() == 1; }, kWaitMs));
    EXPECT_TRUE(ReadUntilClosed(early).closed);
    // The later one still answers.
    ASSERT_TRUE(SendAll(late, "7 , 8\r\n"));
    EXPECT_EQ("7 , 8 : ERROR : HIDDEN-USER\n\r", ReadUntilClosed(late).bytes);
}

TEST_F(IdentListenerTest, OutOfDescriptorsTheListenerWaitsAndRecovers)
{
    // One whole query first, so that nothing the loop does for the first
    // time (the sanitizers' checks open pipes) has to happen without
    // descriptors.
    EXPECT_EQ("3 , 4" + std::string(" : ERROR : HIDDEN-USER\n\r"), Ask("3 , 4\r\n"));
    // The log shows its new lines a moment later: that too happens now.
    platform::RunUntil([] { return false; }, 100);

    // 1. A connection waits to be accepted while no descriptor is left.
    int fd = ConnectToLoopback(m_nPort);
    ASSERT_GE(fd, 0);
    m_clients.push_back(fd);
    size_t nLogBefore = LogCount();
    {
        LimitGuard guard;
        int lowestFree = dup(0);
        ASSERT_GE(lowestFree, 0);
        close(lowestFree);
        rlimit low = guard.saved;
        low.rlim_cur = static_cast<rlim_t>(lowestFree);
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));

        // 2. A failed accept leaves no object and no log line (it is tried
        //    again shortly, and one lookup must not fill the log), and the
        //    waiting connection does not make the listener spin.
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        platform::RunUntil([] { return false; }, 400);
        getrusage(RUSAGE_SELF, &after);
        auto cpuMs = [](const rusage& u) {
            return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
        };
        EXPECT_EQ(nLogBefore, LogCount());
        EXPECT_EQ(0, CIdentSocket::GetQueryCountForTests());
        EXPECT_LT(cpuMs(after) - cpuMs(before), 200.0) << "the listener spun while descriptors were out";
    }

    // 4. With descriptors free again the same connection is taken and answered.
    ASSERT_TRUE(platform::RunUntil([] { return CIdentSocket::GetQueryCountForTests() == 1; }, kWaitMs));
    EXPECT_EQ("Identd lookup from 127.0.0.1", LogLines().back());
    ASSERT_TRUE(SendAll(fd, "1 , 2\r\n"));
    EXPECT_EQ("1 , 2 : ERROR : HIDDEN-USER\n\r", ReadUntilClosed(fd).bytes);
}

} // namespace
