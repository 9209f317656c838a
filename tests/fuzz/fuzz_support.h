// What the fuzz targets share: the sockets set up once per process, the
// report the services under test write to, a non-blocking loopback
// client, a count of open sockets, and a hard stop that names what
// went wrong so the fuzzer keeps the input as a crash. The plain socket
// and descriptor helpers are tests/support's.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "afx/asyncsocket.h"
#include "qt/eventloop.h"
#include "support/descriptors.h"
#include "support/loopback_io.h"
#include "support/recording_report.h"

namespace fuzzsupport {

using testsupport::DescribeDescriptors;
using testsupport::ReadAvailable;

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
    return testsupport::CountDescriptors(0, testsupport::IsSocket);
}

// A non-blocking client of 127.0.0.1:port, connected (loopback connects
// complete at once or are refused). A busy machine may turn a loopback
// connect away for a moment (no free local port yet); only a lasting
// refusal is the program's. Returns -1 with errno set after the last try.
inline int ConnectPatiently(unsigned port)
{
    int error = 0;
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = testsupport::ConnectToLoopback(static_cast<uint16_t>(port));
        if (fd >= 0 && testsupport::SetNonBlocking(fd)) return fd;
        error = errno;
        platform::RunUntil([] { return false; }, 20);
    }
    errno = error;
    return -1;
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
