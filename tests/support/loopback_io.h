// Plain POSIX sockets on loopback for the far side of whatever is under
// test: listening, connecting, the ports of a connection, and sending and
// reading everything. No event loop and no test framework, so the load
// driver, the fuzz targets and the benchmarks use them as the unit tests
// do. The blocking calls are named as such; every other wait ends at its
// deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace testsupport {

// A moment to give up at.
class Deadline {
public:
    explicit Deadline(double seconds);
    bool passed() const;
    // What is left, in milliseconds for one poll: at most a second, so a
    // waiting loop still looks at its other conditions now and then.
    int msLeft() const;

private:
    std::chrono::steady_clock::time_point m_at;
};

struct ListenOptions {
    int backlog = 128;
    bool nonBlocking = false;
    bool reuseAddress = false;
};

// A listening socket on `address` ("127.0.0.1", "::1", "0.0.0.0", ...) and
// `port`, 0 for a free one; `port` then holds the port taken. -1 when the
// address is no address or is taken.
int ListenOn(const std::string& address, uint16_t& port, const ListenOptions& options = {});
int ListenOnLoopback(uint16_t& port, const ListenOptions& options = {});

// A TCP port free on `address` at the time of asking (nothing listens on it).
uint16_t FreePort(const std::string& address);
uint16_t FreeLoopbackPort();

// A blocking connection to `address`:`port`, from `fromAddress` when
// given; -1 with errno set when refused. On loopback the kernel completes
// the handshake from the listener's backlog, so this does not wait for
// the program that listens.
int ConnectTo(const std::string& address, uint16_t port, const char* fromAddress = nullptr);
int ConnectToLoopback(uint16_t port);

// A non-blocking socket whose connection is under way (or refused later);
// -1 when it was refused at once.
int StartConnect(const std::string& address, uint16_t port);
// A non-blocking socket connected before the deadline; -1 otherwise, with
// the cause in `error` when given.
int ConnectWithin(const std::string& address, uint16_t port, const Deadline& deadline, int* error = nullptr);

// The next connection waiting on `listenFd`, non-blocking; -1 when none
// came before the deadline.
int AcceptWithin(int listenFd, const Deadline& deadline);

bool SetNonBlocking(int fd);
// Closing `fd` from now on sends a reset instead of a FIN.
bool ResetOnClose(int fd);

// This side's and the peer's port of a socket (IPv4 or IPv6); 0 when it
// has none.
uint16_t LocalPort(int fd);
uint16_t PeerPort(int fd);

// Blocking: every byte sent, or false when the peer has gone.
bool SendAll(int fd, const void* data, size_t length);
bool SendAll(int fd, std::string_view bytes);
// Blocking: exactly `length` bytes, or false when the peer ended first.
bool ReceiveExactly(int fd, void* data, size_t length);

// Every byte sent before the deadline, on a socket of either kind.
bool SendAll(int fd, std::string_view bytes, const Deadline& deadline);

enum class ReadEnd { Matched, Eof, Reset, Timeout, Error };
const char* ReadEndName(ReadEnd end);

// Reads into `into` until `done(into)` holds, the peer ends or the
// deadline passes, on a socket of either kind; at most `cap` bytes are
// kept. Without `done` it reads until the peer ends.
ReadEnd ReadUntil(int fd, std::string& into, const std::function<bool(const std::string&)>& done,
                  const Deadline& deadline, size_t cap = 1 << 20);
ReadEnd ReadUntilText(int fd, std::string& into, std::string_view text, const Deadline& deadline);
ReadEnd ReadUntilCount(int fd, std::string& into, size_t count, const Deadline& deadline);
ReadEnd ReadToClose(int fd, std::string& into, const Deadline& deadline, size_t cap = 1 << 20);

// Reads what has arrived, without waiting. False once the peer has ended
// (orderly or by reset); `error` then holds errno of a reset, or 0.
bool ReadAvailable(int fd, std::string& into, int& error);

} // namespace testsupport
