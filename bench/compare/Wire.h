// Blocking TCP helpers for the benchmark client and servers. Every call is
// bounded: sockets carry receive and send timeouts, and callers pass an
// overall deadline that loops check.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <netinet/in.h>

namespace bench {

using Clock = std::chrono::steady_clock;

// An owned socket descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Reset(); }

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    int Release();
    void Reset();

private:
    int m_fd = -1;
};

sockaddr_in MakeAddress(const std::string& host, uint16_t port);
std::string AddressText(const sockaddr_in& address);

// The host's first IPv4 address as gethostbyname(gethostname()) gives it,
// which is where the relay listens by default.
std::string OwnHostAddress();

// Interactive traffic must not wait for delayed acknowledgements, and a
// stuck peer must not hang the run: every socket gets both.
void TuneSocket(int fd, std::chrono::milliseconds idleTimeout);

Fd Connect(const sockaddr_in& address, Clock::time_point deadline, std::string* error);
Fd Listen(const sockaddr_in& address, int backlog, std::string* error);

bool SendAll(int fd, const void* data, size_t size, Clock::time_point deadline);
bool RecvExact(int fd, void* data, size_t size, Clock::time_point deadline);

// Reads until `marker` has arrived; `got` holds everything read. Fails on
// close, timeout, or more than `limit` bytes without the marker.
bool ReadUntil(int fd, std::string& got, std::string_view marker, size_t limit,
               Clock::time_point deadline);

// Reads and discards until the peer closes (bounded by the deadline).
bool DrainUntilClose(int fd, Clock::time_point deadline);

}  // namespace bench
