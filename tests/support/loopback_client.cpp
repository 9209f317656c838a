/*
 * Drives one test connection from within the event loop: sending and waiting are conditions that
 * platform::RunUntil tries again until they hold or the time is up. The client's waits go through
 * poll(), which gathers input in m_in, and what has been read stays there until take() or a new
 * connectTo().
 */
#include "loopback_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include "qt/eventloop.h"
#include "support/loopback_io.h"

namespace testsupport {

LoopbackClient::~LoopbackClient()
{
    close();
}

bool LoopbackClient::connectTo(uint16_t port, const char* fromAddress)
{
    close();
    m_in.clear();
    m_peerClosed = false;
    m_fd = ConnectTo("127.0.0.1", port, fromAddress);
    return m_fd >= 0;
}

uint16_t LoopbackClient::localPort() const
{
    return m_fd >= 0 ? LocalPort(m_fd) : 0;
}

bool LoopbackClient::sendAll(const std::string& bytes, int timeoutMs)
{
    size_t done = 0;
    auto progress = [&] {
        while (m_fd >= 0 && done < bytes.size()) {
            // MSG_DONTWAIT returns to the loop when the buffer is full instead of blocking it, and
            // MSG_NOSIGNAL turns a broken connection into an error rather than SIGPIPE.
            ssize_t n = send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        return done == bytes.size();
    };
    return platform::RunUntil(progress, timeoutMs);
}

void LoopbackClient::poll()
{
    int error = 0;
    if (m_fd >= 0 && !m_peerClosed && !ReadAvailable(m_fd, m_in, error)) m_peerClosed = true;
}

bool LoopbackClient::readUntil(const std::string& text, int timeoutMs)
{
    // A peer that closes early does not end this wait; without the text it runs to its timeout.
    return platform::RunUntil([&] { poll(); return m_in.find(text) != std::string::npos; }, timeoutMs);
}

bool LoopbackClient::readBytes(size_t count, int timeoutMs)
{
    return platform::RunUntil([&] { poll(); return m_in.size() >= count; }, timeoutMs);
}

bool LoopbackClient::waitClosed(int timeoutMs)
{
    return platform::RunUntil([&] { poll(); return m_peerClosed; }, timeoutMs);
}

std::string LoopbackClient::take()
{
    std::string all;
    all.swap(m_in);
    return all;
}

void LoopbackClient::close()
{
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

bool RunUntilEnded(int fd, std::string& received, int& error, int timeoutMs)
{
    error = 0;
    return platform::RunUntil([&] { return !ReadAvailable(fd, received, error); }, timeoutMs);
}

bool RunUntilReceived(int fd, std::string& received, const std::string& text, int timeoutMs)
{
    int error = 0;
    platform::RunUntil([&] { return !ReadAvailable(fd, received, error) || received.find(text) != std::string::npos; },
                       timeoutMs);
    // The wait also ends when the connection does, so the text itself decides.
    return received.find(text) != std::string::npos;
}

} // namespace testsupport
