// Helpers for the ident tests: the log the responder reports to, and a
// fixture with a responder on a free port and plain blocking clients on
// its far side (tests/support has the sockets and the descriptor count).
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ident/IdentSocket.h"
#include "qt/eventloop.h"
#include "relay/ListenSocket.h"
#include "relay/OrderedReport.h"
#include "support/descriptors.h"
#include "support/loopback_client.h"
#include "support/loopback_io.h"
#include "support/recording_report.h"

namespace identtest {

using testsupport::ConnectToLoopback;
using testsupport::ConnectTo;
using testsupport::LocalPort;
using testsupport::PeerPort;
using testsupport::SendAll;

constexpr int kWaitMs = 5000;

// A port nothing listens on right now, on all interfaces.
inline unsigned FreePort()
{
    return testsupport::FreePort("0.0.0.0");
}

// What the peer sent until it closed, reading while the loop runs.
struct Received {
    std::string bytes;
    bool closed = false;  // orderly end seen
    int error = 0;        // errno of a failed read
};

inline Received ReadUntilClosed(int fd, int timeoutMs = kWaitMs)
{
    Received r;
    r.closed = testsupport::RunUntilEnded(fd, r.bytes, r.error, timeoutMs) && r.error == 0;
    return r;
}

// What the responders and relay listeners of the test program reported,
// in the order they did.
inline testsupport::RecordingReport& Recorded()
{
    static testsupport::RecordingReport s_report;
    return s_report;
}

// The one ordered stream they report to, as the program's are: it takes
// lines from the relay's loops too, and hands them to Recorded() on the
// test's thread.
inline COrderedReport& Ordered()
{
    static COrderedReport s_log(&Recorded());
    return s_log;
}

// What has been told so far, delivered first.
inline std::vector<std::string> LogLines()
{
    Ordered().Deliver();
    return Recorded().lines;
}

inline size_t LogCount()
{
    Ordered().Deliver();
    return Recorded().lines.size();
}

// A responder of the test's own on a free port, and the clients that
// talk to it; every query connection must be gone when a test ends.
class IdentFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(AfxSocketInit());
        m_nPort = FreePort();
        m_nLogBefore = LogCount();
        m_relay.SetReport(&Ordered());
        m_relay.SetRelayLoopCount(2);
        m_listener.SetReport(&Ordered());
        m_listener.SetListener(&m_relay);
        m_listener.Start(m_nPort);
        ASSERT_NE(INVALID_SOCKET, m_listener.m_hSocket);
    }

    void TearDown() override
    {
        for (int fd : m_clients) close(fd);
        m_clients.clear();
        EXPECT_TRUE(platform::RunUntil([] { return CIdentSocket::GetQueryCountForTests() == 0; }, kWaitMs));
        CIdentSocket::SetClockForTests(nullptr);
    }

    // A client connected to the responder (at `address`, from `fromAddress`
    // when given) and accepted by it: the responder logs each connection
    // it takes.
    int Open(const char* address = "127.0.0.1", const char* fromAddress = nullptr)
    {
        const size_t nLogBefore = LogCount();
        int fd = testsupport::ConnectTo(address, static_cast<uint16_t>(m_nPort), fromAddress);
        EXPECT_GE(fd, 0) << "from " << (fromAddress ? fromAddress : "any address") << " to " << address;
        if (fd < 0) return fd;
        m_clients.push_back(fd);
        // Its own line, not a relay loop's that came meanwhile.
        EXPECT_TRUE(platform::RunUntil([&] {
            const std::vector<std::string> lines = LogLines();
            for (size_t i = nLogBefore; i < lines.size(); ++i)
                if (lines[i].rfind("Identd lookup from ", 0) == 0) return true;
            return false;
        }, kWaitMs));
        return fd;
    }

    void Forget(int fd)
    {
        std::erase(m_clients, fd);
        close(fd);
    }

    // Sends the query in one piece (an empty one by ending our side);
    // what came back before the close.
    std::string Ask(const std::string& query, const char* address = "127.0.0.1", const char* fromAddress = nullptr)
    {
        int fd = Open(address, fromAddress);
        if (fd < 0) return "(not connected)";
        if (query.empty())
            EXPECT_EQ(0, shutdown(fd, SHUT_WR));
        else
            EXPECT_TRUE(SendAll(fd, query));
        Received r = ReadUntilClosed(fd);
        EXPECT_TRUE(r.closed) << "not closed after the reply";
        EXPECT_EQ(0, r.error);
        return r.bytes;
    }

    UINT m_nPort = 0;
    size_t m_nLogBefore = 0;
    // The relay listener the responder asks; not listening unless a test
    // starts it.
    CListenSocket m_relay;
    CIdentSocket m_listener;
    std::vector<int> m_clients;
};

} // namespace identtest
