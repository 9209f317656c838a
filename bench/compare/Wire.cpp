/*
 * Opens, tunes and drives IPv4 TCP sockets for the benchmark, with Fd owning each descriptor until
 * Release or Reset. Connect and Listen report a failed step through an empty Fd and a text in
 * `error`, while the transfer helpers take a raw descriptor and answer only true or false. Those
 * helpers look at the deadline between system calls, so how far one can overrun it depends on the
 * timeouts TuneSocket has put on the socket beforehand.
 */
#include "Wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

// The held descriptor is closed before the other's is taken over, and the other is left at -1 so
// that only one destructor closes it. Without the self check, a self-move would close the very
// socket it should keep.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        Reset();
        m_fd = other.Release();
    }
    return *this;
}

int Fd::Release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

// Going back to -1 makes a second Reset harmless; a stale number could by then belong to another
// socket.
void Fd::Reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

sockaddr_in MakeAddress(const std::string& host, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    return address;
}

std::string AddressText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

std::string OwnHostAddress() {
    // One byte is held back from gethostname because a truncated name may come without its
    // terminating zero.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "127.0.0.1";
    hostent* host = gethostbyname(name);
    if (host == nullptr || host->h_addrtype != AF_INET || host->h_addr_list[0] == nullptr)
        return "127.0.0.1";
    in_addr first{};
    std::memcpy(&first, host->h_addr_list[0], sizeof first);
    return inet_ntoa(first);
}

void TuneSocket(int fd, std::chrono::milliseconds idleTimeout) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{};
    // The remainder goes into microseconds, which must stay below a million: 1500 ms becomes 1 s
    // and 500000 us. A timeout of 0 would mean waiting without limit.
    tv.tv_sec = idleTimeout.count() / 1000;
    tv.tv_usec = (idleTimeout.count() % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

namespace {

// Never negative, because poll takes a negative timeout as "wait forever"; a deadline already past
// gives 0, a single look.
int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// The socket starts non-blocking so that poll, not the kernel's own long connect timeout, bounds
// the wait.
Fd Connect(const sockaddr_in& address, Clock::time_point deadline, std::string* error) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid()) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return {};
    }
    int rc = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (rc != 0 && errno != EINPROGRESS) {
        if (error) *error = "connect " + AddressText(address) + ": " + std::strerror(errno);
        return {};
    }
    if (rc != 0) {
        pollfd p{fd.Get(), POLLOUT, 0};
        if (::poll(&p, 1, RemainingMs(deadline)) != 1) {
            if (error) *error = "connect " + AddressText(address) + ": timed out";
            return {};
        }
        // A refused connection also wakes poll, so only SO_ERROR tells success from failure here.
        int soError = 0;
        socklen_t len = sizeof soError;
        getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soError, &len);
        if (soError != 0) {
            if (error) *error = "connect " + AddressText(address) + ": " + std::strerror(soError);
            return {};
        }
    }
    // Back to blocking mode: SendAll and RecvExact take EAGAIN as failure, which must mean an
    // expired timeout and not merely a full or empty buffer.
    int flags = fcntl(fd.Get(), F_GETFL);
    fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

Fd Listen(const sockaddr_in& address, int backlog, std::string* error) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.Get(), backlog) != 0) {
        if (error) *error = "listen " + AddressText(address) + ": " + std::strerror(errno);
        return {};
    }
    return fd;
}

bool SendAll(int fd, const void* data, size_t size, Clock::time_point deadline) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        // Checked only while bytes remain, so a transfer whose last piece arrives late still
        // succeeds.
        if (size > 0 && Clock::now() > deadline) return false;
    }
    return true;
}

bool RecvExact(int fd, void* data, size_t size, Clock::time_point deadline) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        if (size > 0 && Clock::now() > deadline) return false;
    }
    return true;
}

bool ReadUntil(int fd, std::string& got, std::string_view marker, size_t limit,
               Clock::time_point deadline) {
    char chunk[2048];
    // The whole of `got` is searched each time, so a marker split over two reads is found, and one
    // already there needs no read. Bytes that came after the marker stay in `got` for the caller.
    while (got.find(marker) == std::string::npos) {
        if (got.size() > limit || Clock::now() > deadline) return false;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

bool DrainUntilClose(int fd, Clock::time_point deadline) {
    char chunk[65536];
    while (Clock::now() < deadline) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // Only an orderly close counts; a reset or an expired receive timeout gives false.
        if (n == 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
    return false;
}

}  // namespace bench
