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

class IdentListenerTest : public IdentFixture {
protected:
    // Room for `nConnections` with both ends in this process, the clock in
    // the test's hands, and the descriptors open once the loop has served
    // one query (whatever it opens for itself on first use is counted).
    void PrepareForConnections(int nConnections, int& nBase)
    {
        const rlim_t needed = 2 * static_cast<rlim_t>(nConnections) + 64;
        if (m_limit.saved.rlim_cur < needed) {
            rlimit raised = m_limit.saved;
            raised.rlim_cur = std::min(needed, m_limit.saved.rlim_max);
            setrlimit(RLIMIT_NOFILE, &raised);
        }
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        ASSERT_GE(limit.rlim_cur, needed) << "descriptor limit too low for this test";
        CIdentSocket::SetClockForTests(&FakeClock);
        Forget(Open());
        ASSERT_TRUE(platform::RunUntil([] { return CIdentSocket::GetQueryCountForTests() == 0; }, kWaitMs));
        nBase = testsupport::OpenDescriptorCount();
    }

    LimitGuard m_limit;
};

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
    listener.SetReport(&Ordered());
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
    listener.SetReport(&Ordered());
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
    constexpr int kConnections = CIdentSocket::kMaxQueries;
    int nBase = 0;
    ASSERT_NO_FATAL_FAILURE(PrepareForConnections(kConnections, nBase));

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

// At the cap a new connection closes the one idle longest, so silent peers
// never keep a query out and never hold more than the cap.
TEST_F(IdentListenerTest, AtTheCapTheLongestIdleGivesWayToANewQuery)
{
    constexpr int kCap = CIdentSocket::kMaxQueries;
    constexpr int kExtra = 8;
    int nBase = 0;
    ASSERT_NO_FATAL_FAILURE(PrepareForConnections(kCap + kExtra, nBase));

    // 1. The cap's worth of silent peers, each a millisecond after the last;
    //    the clock stands still for the extra ones, so the order of accepts
    //    decides between them.
    std::vector<int> silent;
    for (int i = 0; i < kCap; ++i) {
        silent.push_back(Open());
        ASSERT_GE(silent.back(), 0);
        ++g_dwFakeNow;
    }
    ASSERT_EQ(kCap, CIdentSocket::GetQueryCountForTests());
    for (int i = 0; i < kExtra; ++i) {
        silent.push_back(Open());
        ASSERT_GE(silent.back(), 0);
        EXPECT_EQ(kCap, CIdentSocket::GetQueryCountForTests());
    }

    // 2. The first kExtra gave way, closed without a word; the others wait.
    for (int i = 0; i < kExtra; ++i) {
        Received r = ReadUntilClosed(silent[i]);
        EXPECT_TRUE(r.closed) << "connection " << i;
        EXPECT_EQ("", r.bytes) << "connection " << i;
    }
    for (int i = kExtra; i < kCap + kExtra; ++i) {
        std::string bytes;
        int error = 0;
        EXPECT_TRUE(testsupport::ReadAvailable(silent[i], bytes, error)) << "connection " << i << " was closed";
    }
    // Our ends of all of them and the responder's ends of the cap's worth.
    EXPECT_EQ(nBase + kCap + kExtra + kCap, testsupport::OpenDescriptorCount());

    // 3. A real query still gets its answer, without ending its side;
    //    the one idle longest gave way to it.
    int fd = Open();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "5 , 6\r\n"));
    Received answered = ReadUntilClosed(fd);
    EXPECT_TRUE(answered.closed);
    EXPECT_EQ("5 , 6 : ERROR : HIDDEN-USER\n\r", answered.bytes);
    EXPECT_TRUE(ReadUntilClosed(silent[kExtra]).closed);
    EXPECT_EQ(kCap - 1, CIdentSocket::GetQueryCountForTests());

    // 4. The ones still waiting still answer too.
    int waiting = silent.back();
    ASSERT_TRUE(SendAll(waiting, "7 , 8\r\n"));
    EXPECT_EQ("7 , 8 : ERROR : HIDDEN-USER\n\r", ReadUntilClosed(waiting).bytes);
    EXPECT_EQ(kCap - 2, CIdentSocket::GetQueryCountForTests());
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
