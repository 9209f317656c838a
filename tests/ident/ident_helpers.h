// Helpers for the ident tests: plain blocking clients on the far side of
// the responder, the log it reports to, a count of the process's
// descriptors, and a fixture with a responder on a free port.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "ident/IdentSocket.h"
#include "qt/eventloop.h"
#include "relay/ListenSocket.h"
#include "support/recording_report.h"

namespace identtest {

constexpr int kWaitMs = 5000;

// A port nothing listens on right now, on all interfaces.
inline unsigned FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t length = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    close(fd);
    return ntohs(sa.sin_port);
}

inline unsigned LocalPortOf(int fd)
{
    sockaddr_in sa{};
    socklen_t length = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    return ntohs(sa.sin_port);
}

inline unsigned PeerPortOf(int fd)
{
    sockaddr_in sa{};
    socklen_t length = sizeof(sa);
    getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    return ntohs(sa.sin_port);
}

// A blocking client connected to 127.0.0.1:port, or -1.
inline int ConnectClient(unsigned port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool SendAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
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
    platform::RunUntil([&] {
        char buffer[4096];
        for (int i = 0; i < 64; ++i) {
            ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0) {
                r.bytes.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) r.closed = true;
            else if (errno != EAGAIN && errno != EWOULDBLOCK) r.error = errno;
            break;
        }
        return r.closed || r.error != 0;
    }, timeoutMs);
    return r;
}

// The process's open descriptors.
inline int CountOpenDescriptors()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.' && atoi(entry->d_name) != own) ++count;
    }
    closedir(dir);
    return count;
}

// What the responders and relay listeners of the test program reported,
// in the order they did.
inline testsupport::RecordingReport& Recorded()
{
    static testsupport::RecordingReport s_report;
    return s_report;
}

inline std::vector<std::string> LogLines()
{
    return Recorded().lines;
}

inline size_t LogCount()
{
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
        m_relay.SetReport(&Recorded());
        m_listener.SetReport(&Recorded());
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

    // A client connected to the responder and accepted by it.
    int Open()
    {
        int fd = ConnectClient(m_nPort);
        EXPECT_GE(fd, 0);
        if (fd < 0) return fd;
        m_clients.push_back(fd);
        int nBefore = CIdentSocket::GetQueryCountForTests();
        EXPECT_TRUE(platform::RunUntil([&] { return CIdentSocket::GetQueryCountForTests() > nBefore; }, kWaitMs));
        return fd;
    }

    void Forget(int fd)
    {
        std::erase(m_clients, fd);
        close(fd);
    }

    // Sends the query in one piece (an empty one by ending our side);
    // what came back before the close.
    std::string Ask(const std::string& query)
    {
        int fd = Open();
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
