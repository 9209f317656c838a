/*
 * Runs a small TCP server on its own thread, with one poll loop serving the listener and the
 * accepted connections. Each round, run works out what each connection wants, polls, lets
 * acceptWaiting add newcomers and hands ready connections to serve, which moves bytes and closes
 * as the mode demands. The test's thread reads results through accessors that take m_mutex, the
 * same lock the loop holds while it touches connections. Connections are never removed from the
 * vector, so an index stays valid after its connection has closed.
 */
#include "loopback_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace testsupport {
namespace {
// Changing m_stop or m_paused does not wake poll, so this bounds how long an idle loop takes to
// notice.
constexpr int kPollMs = 10;
// Compared with the whole of `out`, sent part included, which is emptied only once all of it is
// sent. One more read may overshoot: 262143 bytes held plus 65536 read makes 327679 at most.
constexpr size_t kEchoBacklog = 256 * 1024;
} // namespace

LoopbackServer::LoopbackServer(Mode mode, std::string payload, const std::string& address, uint16_t port)
    : m_mode(mode), m_payload(std::move(payload)), m_port(port)
{
    // Done before the thread starts, as the thread reads m_listenFd without the lock. If it fails
    // the thread still runs, and poll ignores the negative descriptor.
    m_listenFd = ListenOn(address, m_port, {.backlog = 128, .nonBlocking = true});
    m_thread = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer()
{
    m_stop = true;
    // The thread has to be gone before the descriptors it polls are closed; after that no lock is
    // needed.
    m_thread.join();
    for (auto& c : m_connections) closeConnection(c);
    if (m_listenFd >= 0) close(m_listenFd);
}

int LoopbackServer::accepted() const
{
    std::lock_guard lock(m_mutex);
    // Counts closed connections too.
    return static_cast<int>(m_connections.size());
}

std::string LoopbackServer::received(int index) const
{
    std::lock_guard lock(m_mutex);
    // A copy, because the server thread may append as soon as the lock is released. An index not
    // accepted yet gives an empty string, so a test can ask early.
    return index < static_cast<int>(m_connections.size()) ? m_connections[index].in : std::string();
}

size_t LoopbackServer::receivedSize(int index) const
{
    std::lock_guard lock(m_mutex);
    return index < static_cast<int>(m_connections.size()) ? m_connections[index].in.size() : 0;
}

bool LoopbackServer::peerClosed(int index) const
{
    std::lock_guard lock(m_mutex);
    return index < static_cast<int>(m_connections.size()) && m_connections[index].peerClosed;
}

int LoopbackServer::openConnections() const
{
    std::lock_guard lock(m_mutex);
    int open = 0;
    for (const auto& c : m_connections) open += !c.closed;
    return open;
}

void LoopbackServer::run()
{
    while (!m_stop) {
        std::vector<pollfd> fds;
        fds.push_back({m_listenFd, POLLIN, 0});
        {
            std::lock_guard lock(m_mutex);
            for (const auto& c : m_connections) {
                short want = 0;
                // An echo reads only while its answer is small: back-pressure both ways.
                bool mayRead = !m_paused && c.out.size() < kEchoBacklog;
                // Source reads on regardless, since its payload alone may exceed kEchoBacklog and
                // would otherwise stop it from seeing its peer close.
                if (!c.closed && !c.peerClosed && (mayRead || m_mode == Mode::Source)) want |= POLLIN;
                if (!c.closed && c.sent < c.out.size()) want |= POLLOUT;
                // A closed connection keeps its slot as -1, which poll skips, so entry i still
                // belongs to connection i - 1.
                fds.push_back({c.closed ? -1 : c.fd, want, 0});
            }
        }
        if (poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
        // Called before the lock is taken, because acceptWaiting locks the same non-recursive
        // mutex. Newcomers go to the end, so the indexes polled above still fit.
        if (fds[0].revents & POLLIN) acceptWaiting();
        std::lock_guard lock(m_mutex);
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents) serve(m_connections[i - 1], fds[i].revents);
    }
}

void LoopbackServer::acceptWaiting()
{
    for (int i = 0; i < 64; ++i) {
        int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(m_mutex);
        m_connections.emplace_back();
        Connection& c = m_connections.back();
        c.fd = fd;
        if (m_mode == Mode::Source) {
            c.out = m_payload;
            // With nothing to send, POLLOUT is never asked for, so serve would not get to end the
            // sending side.
            if (c.out.empty()) finish(c);
        }
    }
}

void LoopbackServer::serve(Connection& c, short revents)
{
    if (revents & POLLIN) {
        char buffer[65536];
        ssize_t n = recv(c.fd, buffer, sizeof(buffer), 0);
        if (n > 0) {
            c.in.append(buffer, static_cast<size_t>(n));
            if (m_mode == Mode::Echo) c.out.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            c.peerClosed = true;
            // Only an orderly end earns the reply. After an error `out` stays empty, and the
            // connection is closed below.
            if (n == 0 && m_mode == Mode::Reply) c.out = m_payload;
        }
    }
    if ((revents & POLLOUT) && c.sent < c.out.size()) {
        ssize_t w = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (w > 0) c.sent += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) {
            // Dropping the unsent rest makes `sent` equal the size, which lets a Reply connection
            // pass the closing test below.
            c.peerClosed = true;
            c.out.clear();
            c.sent = 0;
        }
        if (c.sent == c.out.size()) {
            c.out.clear();
            c.sent = 0;
            if (m_mode == Mode::Source) finish(c);
        }
    }
    // When POLLIN is set as well, recv above decides, so data that arrived before the hang-up is
    // not lost.
    if ((revents & (POLLHUP | POLLERR)) && !(revents & POLLIN)) c.peerClosed = true;
    // Once the peer has closed there is nothing more to say to it (a reply
    // is said first).
    if (c.peerClosed && (m_mode != Mode::Reply || c.sent == c.out.size())) closeConnection(c);
}

// Ends the sending side only, and reads on until the peer closes, so
// nothing the peer still sends can turn the close into a reset.
void LoopbackServer::finish(Connection& c)
{
    shutdown(c.fd, SHUT_WR);
}

void LoopbackServer::closeConnection(Connection& c)
{
    // The descriptor number stays in `c.fd` after closing and may be reused by another socket, so
    // a second close has to be prevented.
    if (c.closed) return;
    close(c.fd);
    c.closed = true;
}

} // namespace testsupport
