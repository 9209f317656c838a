/*
 * Wraps the POSIX socket calls that tests need: MakeAddress turns text into a socket address, and
 * ListenOn or Connecting opens a socket from it. The timed waits poll for at most Deadline::msLeft
 * at a time and then look at the deadline again. ReadUntil is the shared timed reading loop; the
 * text, count and to-close variants only hand it a different condition. Nothing is kept between
 * calls. A descriptor that is returned belongs to the caller, and the public functions that open
 * one close it themselves when they fail.
 */
#include "support/loopback_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace testsupport {
namespace {

// `address` and `port` as a socket address; false when the text is no
// IPv4 or IPv6 address.
bool MakeAddress(const std::string& address, uint16_t port, sockaddr_storage& ss, socklen_t& length)
{
    // Both pointers view this one zeroed storage, so fields not set below, such as the IPv6 scope
    // id, stay 0. IPv4 is tried first, and the family is written only once the text has parsed.
    ss = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(*v4);
        return true;
    }
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(*v6);
        return true;
    }
    return false;
}

uint16_t PortOf(const sockaddr_storage& ss)
{
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
    return 0;
}

// Closes `fd` and returns -1, keeping errno for the caller.
int CloseKeepingErrno(int fd)
{
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
}

} // namespace

// The steady clock keeps the moment fixed when the system time is changed. Seconds become whole
// microseconds: 0.25 gives 250000.
Deadline::Deadline(double seconds)
    : m_at(std::chrono::steady_clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6)))
{
}

bool Deadline::passed() const
{
    return std::chrono::steady_clock::now() >= m_at;
}

// With 2.5 s left this gives 1000, and with 0.4 ms left it gives 0, so poll returns at once. A
// moment already past must give 0 too, because poll takes a negative timeout as waiting without
// end.
int Deadline::msLeft() const
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_at - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

// `port` is written only on success. A text that is no address returns -1 before any system call,
// so errno then tells nothing new.
int ListenOn(const std::string& address, uint16_t& port, const ListenOptions& options)
{
    sockaddr_storage ss{};
    socklen_t length = 0;
    if (!MakeAddress(address, port, ss, length)) return -1;
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | (options.nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    int on = 1;
    // Has to come before bind. It keeps an IPv6 listener from also claiming the port for IPv4.
    if (ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (options.reuseAddress) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), length) != 0 || listen(fd, options.backlog) != 0)
        return CloseKeepingErrno(fd);
    // When port 0 was asked for, the kernel chose one during bind, and only getsockname tells
    // which.
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &length);
    port = PortOf(ss);
    return fd;
}

int ListenOnLoopback(uint16_t& port, const ListenOptions& options)
{
    return ListenOn("127.0.0.1", port, options);
}

// Takes a port by really listening on it, then gives it back. The result is 0 when the address
// cannot be listened on.
uint16_t FreePort(const std::string& address)
{
    uint16_t port = 0;
    int fd = ListenOn(address, port);
    if (fd < 0) return 0;
    close(fd);
    return port;
}

uint16_t FreeLoopbackPort()
{
    return FreePort("127.0.0.1");
}

namespace {

// A socket of the address's family, bound to `fromAddress` when given,
// whose connect to `address`:`port` has been started: 0 when it
// completed, or connect's errno.
int Connecting(const std::string& address, uint16_t port, const char* fromAddress, bool nonBlocking, int& fd)
{
    // Set first so the caller can tell whether there is anything to close. After a failure past
    // socket(), `fd` is still open and the caller has to close it.
    fd = -1;
    sockaddr_storage to{};
    socklen_t length = 0;
    if (!MakeAddress(address, port, to, length)) return EINVAL;
    fd = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return errno;
    if (fromAddress) {
        sockaddr_storage from{};
        socklen_t fromLength = 0;
        // Port 0 leaves the source port to the kernel; only the source address is fixed.
        if (!MakeAddress(fromAddress, 0, from, fromLength)) return EINVAL;
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), fromLength) != 0) return errno;
    }
    return connect(fd, reinterpret_cast<sockaddr*>(&to), length) == 0 ? 0 : errno;
}

} // namespace

int ConnectTo(const std::string& address, uint16_t port, const char* fromAddress)
{
    int fd = -1;
    const int error = Connecting(address, port, fromAddress, false, fd);
    if (error == 0) return fd;
    if (fd >= 0) close(fd);
    // Set after close, which may itself change errno.
    errno = error;
    return -1;
}

int ConnectToLoopback(uint16_t port)
{
    return ConnectTo("127.0.0.1", port);
}

int StartConnect(const std::string& address, uint16_t port)
{
    int fd = -1;
    const int error = Connecting(address, port, nullptr, true, fd);
    // EINPROGRESS counts as success here. The outcome is learned later, by polling for writing and
    // then reading SO_ERROR, as ConnectWithin does.
    if (error == 0 || error == EINPROGRESS) return fd;
    if (fd >= 0) close(fd);
    errno = error;
    return -1;
}

int ConnectWithin(const std::string& address, uint16_t port, const Deadline& deadline, int* error)
{
    int fd = -1;
    int result = Connecting(address, port, nullptr, true, fd);
    if (result == EINPROGRESS) {
        // Assumed until the socket reports an outcome, so it is what remains when the deadline
        // passes or poll fails.
        result = ETIMEDOUT;
        while (!deadline.passed()) {
            pollfd p{fd, POLLOUT, 0};
            int r = poll(&p, 1, deadline.msLeft());
            if (r < 0 && errno != EINTR) break;
            if (r > 0) {
                // Writable only means the attempt is over. SO_ERROR tells how: 0 when connected,
                // otherwise a cause such as ECONNREFUSED, which overwrites the assumed timeout.
                socklen_t length = sizeof result;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length);
                break;
            }
        }
    }
    if (result == 0) return fd;
    if (fd >= 0) close(fd);
    if (error) *error = result;
    return -1;
}

// Tries accept before looking at the deadline, so a connection already waiting is returned even
// when the deadline has passed. `listenFd` has to be non-blocking, or accept4 itself would wait
// with no regard to the deadline.
int AcceptWithin(int listenFd, const Deadline& deadline)
{
    do {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno != EAGAIN && errno != EINTR) return -1;
        pollfd p{listenFd, POLLIN, 0};
        poll(&p, 1, deadline.msLeft());
    } while (!deadline.passed());
    return -1;
}

bool SetNonBlocking(int fd)
{
    // The flags are read first and written back with one bit added, so the others survive.
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool ResetOnClose(int fd)
{
    // Lingering switched on with a time of 0 makes close drop unsent data and reset the
    // connection.
    linger hard{1, 0};
    return setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard) == 0;
}

namespace {
// The port of the address that `name` (getsockname, getpeername) gives.
uint16_t PortNamed(int (*name)(int, sockaddr*, socklen_t*), int fd)
{
    sockaddr_storage ss{};
    socklen_t length = sizeof ss;
    // A failing call, such as getpeername on a socket that is not connected, gives 0.
    return name(fd, reinterpret_cast<sockaddr*>(&ss), &length) == 0 ? PortOf(ss) : 0;
}
} // namespace

uint16_t LocalPort(int fd)
{
    return PortNamed(getsockname, fd);
}

uint16_t PeerPort(int fd)
{
    return PortNamed(getpeername, fd);
}

bool SendAll(int fd, const void* data, size_t length)
{
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        // One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished
        // peer into an error return instead of a SIGPIPE that would end the process.
        ssize_t n = send(fd, bytes, length, MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool SendAll(int fd, std::string_view bytes)
{
    return SendAll(fd, bytes.data(), bytes.size());
}

// Asks only for what is still missing, so bytes after the first `length` stay in the socket for
// the next read. After false, `data` may be partly filled.
bool ReceiveExactly(int fd, void* data, size_t length)
{
    char* bytes = static_cast<char*>(data);
    while (length > 0) {
        ssize_t n = recv(fd, bytes, length, 0);
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool SendAll(int fd, std::string_view bytes, const Deadline& deadline)
{
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        // MSG_DONTWAIT applies to this call alone, so a blocking socket cannot hold it past the
        // deadline and its mode stays as it was. The deadline is looked at only when the socket
        // takes nothing.
        ssize_t n = send(fd, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (deadline.passed()) return false;
        pollfd pf{fd, POLLOUT, 0};
        poll(&pf, 1, deadline.msLeft());
    }
    return true;
}

const char* ReadEndName(ReadEnd end)
{
    switch (end) {
    case ReadEnd::Matched: return "matched";
    case ReadEnd::Eof: return "end of stream";
    case ReadEnd::Reset: return "reset";
    case ReadEnd::Timeout: return "timeout";
    case ReadEnd::Error: return "error";
    }
    return "?";
}

ReadEnd ReadUntil(int fd, std::string& into, const std::function<bool(const std::string&)>& done,
                  const Deadline& deadline, size_t cap)
{
    char buffer[16384];
    while (true) {
        // Asked before the first recv, so content left in `into` by an earlier call can match
        // without reading anything.
        if (done && done(into)) return ReadEnd::Matched;
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            // Bytes beyond the cap are read and dropped, so the peer can go on sending and its end
            // is still seen. With a cap of 10 and 8 bytes held, a read of 5 keeps 2. What `into`
            // held at the start counts towards the cap.
            if (into.size() < cap) into.append(buffer, std::min<size_t>(static_cast<size_t>(n), cap - into.size()));
            continue;
        }
        if (n == 0) return ReadEnd::Eof;
        if (errno == ECONNRESET) return ReadEnd::Reset;
        if (errno != EAGAIN && errno != EINTR) return ReadEnd::Error;
        if (deadline.passed()) return ReadEnd::Timeout;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, deadline.msLeft());
    }
}

ReadEnd ReadUntilText(int fd, std::string& into, std::string_view text, const Deadline& deadline)
{
    // Searches the whole of `into` each time, so a text split over two reads is found.
    return ReadUntil(fd, into, [text](const std::string& b) { return b.find(text) != std::string::npos; }, deadline);
}

ReadEnd ReadUntilCount(int fd, std::string& into, size_t count, const Deadline& deadline)
{
    // `into` may end up with more than `count` bytes, since a read takes whatever has arrived, up
    // to the buffer's size.
    return ReadUntil(fd, into, [count](const std::string& b) { return b.size() >= count; }, deadline);
}

ReadEnd ReadToClose(int fd, std::string& into, const Deadline& deadline, size_t cap)
{
    return ReadUntil(fd, into, nullptr, deadline, cap);
}

bool ReadAvailable(int fd, std::string& into, int& error)
{
    char buffer[65536];
    // Bounds one call to 64 reads of 65536 bytes, 4 MiB in all, so a fast sender cannot hold the
    // caller here. True then means only that the peer has not been seen to end.
    for (int i = 0; i < 64; ++i) {
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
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

} // namespace testsupport
