// What both fuzz targets share: the sockets set up once per process, the
// report the services under test write to, a non-blocking loopback
// client, a count of open sockets, and a hard stop that names what
// went wrong so the fuzzer keeps the input as a crash.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "afx/asyncsocket.h"
#include "qt/eventloop.h"
#include "support/recording_report.h"

namespace fuzzsupport {

// Generous: a loopback exchange takes well under a millisecond, so only a
// session that is stuck ever reaches these.
constexpr int kStepWaitMs = 2000;
constexpr int kEndWaitMs = 5000;

[[noreturn]] inline void Fail(const std::string& what)
{
    std::fprintf(stderr, "==FUZZ FAILURE== %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

inline void EnsureSockets()
{
    static bool s_bDone = false;
    if (s_bDone) return;
    s_bDone = true;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (!AfxSocketInit()) Fail("the sockets could not be set up");
}

// What the services under test reported. A target empties its lines at
// each input, so a long run does not pile them up.
inline testsupport::RecordingReport& Recorded()
{
    static testsupport::RecordingReport s_report;
    return s_report;
}

// Open sockets of this process: what a session or query holds. Other
// descriptors come and go with the sanitizers' own helpers.
inline int CountOpenDescriptors()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[64] = {};
        std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(path.c_str(), target, sizeof(target) - 1) > 0 && std::strncmp(target, "socket:", 7) == 0) ++count;
    }
    closedir(dir);
    return count;
}

// Where each open descriptor leads, for a failure's message.
inline std::string DescribeDescriptors()
{
    std::string text;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return text;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[256] = {};
        std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(path.c_str(), target, sizeof(target) - 1) < 0) continue;
        text += std::string(" ") + entry->d_name + "->" + target;
    }
    closedir(dir);
    return text;
}

inline sockaddr_in LoopbackAddress(unsigned port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

// A non-blocking client of 127.0.0.1:port, connected (loopback connects
// complete at once or are refused); -1 when refused.
inline int ConnectNonBlocking(unsigned port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa = LoopbackAddress(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// A busy machine may turn a loopback connect away for a moment (no free
// local port yet); only a lasting refusal is the program's. Returns -1
// with errno set after the last try.
inline int ConnectPatiently(unsigned port)
{
    int error = 0;
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = ConnectNonBlocking(port);
        if (fd >= 0) return fd;
        error = errno;
        platform::RunUntil([] { return false; }, 20);
    }
    errno = error;
    return -1;
}

// Reads what is there now. Returns false once the peer has ended (orderly
// or by reset); `error` then holds errno of a reset, or 0.
inline bool ReadAvailable(int fd, std::string& into, int& error)
{
    char buffer[4096];
    for (int i = 0; i < 64; ++i) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        if (errno == EINTR) continue;
        error = errno;
        return false;
    }
    return true;
}

// Runs `onReady` from the loop while `fd` is readable, so a wait on the
// loop wakes as soon as this side's bytes arrive. Stop() may be called
// from `onReady` itself; the watch must be gone before `fd` is closed.
class ReadWatch {
public:
    ReadWatch(int fd, std::function<void()> onReady) : m_id(platform::WatchReadable(fd, std::move(onReady))) {}
    ~ReadWatch() { Stop(); }
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;
    void Stop()
    {
        if (m_id) platform::Unwatch(m_id);
        m_id = 0;
    }

private:
    int m_id;
};

} // namespace fuzzsupport
