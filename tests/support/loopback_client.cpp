#include "loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "qt/eventloop.h"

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
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd >= 0 && fromAddress) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, fromAddress, &from.sin_addr);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
            close();
            return false;
        }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On loopback the kernel completes the handshake from the backlog, so
    // a blocking connect does not wait for the program's loop.
    if (m_fd < 0 || connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close();
        return false;
    }
    return true;
}

uint16_t LoopbackClient::localPort() const
{
    sockaddr_in sa{};
    socklen_t length = sizeof(sa);
    if (m_fd < 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) return 0;
    return ntohs(sa.sin_port);
}

bool LoopbackClient::sendAll(const std::string& bytes, int timeoutMs)
{
    size_t done = 0;
    auto progress = [&] {
        while (m_fd >= 0 && done < bytes.size()) {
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
    char buffer[65536];
    while (m_fd >= 0 && !m_peerClosed) {
        ssize_t n = recv(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) {
            m_in.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            m_peerClosed = true;
        } else {
            break;
        }
    }
}

bool LoopbackClient::readUntil(const std::string& text, int timeoutMs)
{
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

} // namespace testsupport
