/*
 * Plays the far end of the transfers that clients make. Start opens the listener and runs
 * AcceptLoop on its own thread, which hands each connection to a detached thread running Serve.
 * Serve reads a role byte, then a size for the transfer roles, and calls the matching sink, source
 * or echo. Detached threads can't be joined, so m_active counts them and WaitIdle polls that
 * count.
 */
#include "Servers.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>

namespace bench {

namespace {

constexpr auto kIdle = std::chrono::seconds(10);
constexpr auto kLongest = std::chrono::seconds(120);

}  // namespace

Servers::~Servers() {
    m_stop = true;
    // The acceptor must end first, or new connections could still raise the count that WaitIdle
    // watches.
    if (m_acceptor.joinable()) m_acceptor.join();
    WaitIdle(std::chrono::seconds(2));
}

bool Servers::Start(const sockaddr_in& address, std::string* error) {
    m_listener = Listen(address, 512, error);
    if (!m_listener.Valid()) return false;
    m_acceptor = std::jthread([this] { AcceptLoop(); });
    return true;
}

bool Servers::WaitIdle(std::chrono::milliseconds limit) const {
    auto deadline = Clock::now() + limit;
    while (m_active.load() > 0) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void Servers::AcceptLoop() {
    while (!m_stop) {
        pollfd p{m_listener.Get(), POLLIN, 0};
        // The 100 ms limit brings the loop back to its m_stop test when nobody connects.
        if (::poll(&p, 1, 100) != 1) continue;
        Fd connection(::accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.Valid()) continue;
        TuneSocket(connection.Get(), kIdle);
        // Counted before the thread exists; counting inside it would let WaitIdle see zero with a
        // connection about to be served.
        ++m_active;
        std::thread([this, c = std::move(connection)]() mutable {
            Serve(std::move(c));
            --m_active;
        }).detach();
    }
}

void Servers::Serve(Fd connection) {
    int fd = connection.Get();
    auto deadline = Clock::now() + kLongest;
    char role = 'U';
    // A sink may be followed by another role on the same connection (a
    // loading session sends one transfer after another); the client's
    // close ends it.
    while (role == 'U' || role == 'L') {
        // Resetting to 'P' makes the ping loop run again and read a new role. If sixteen pings
        // bring no other role, the switch falls to its default and the connection closes.
        role = 'P';
        // Any number of readiness pings may come first (bounded all the same).
        for (int pings = 0; role == 'P' && pings < 16; ++pings) {
            if (!RecvExact(fd, &role, 1, deadline)) return;
            if (role == 'P' && !SendAll(fd, "p", 1, deadline)) return;
        }
        uint64_t size = 0;
        if ((role == 'U' || role == 'L' || role == 'D') && !RecvExact(fd, &size, sizeof size, deadline)) return;
        // Bounds both the buffer that Sink acquires and the range that Source reads from the
        // payload.
        if (size > m_payload.Size()) return;
        switch (role) {
        case 'U':
            // A zero role ends the outer loop, so a failed transfer goes straight to the drain.
            if (!Sink(fd, size)) role = 0;
            break;
        case 'L':
            if (!HashingSink(fd, size)) role = 0;
            break;
        case 'D': Source(fd, size); break;
        case 'E': Echo(fd); break;
        default: return;
        }
    }
    DrainUntilClose(fd, Clock::now() + kIdle);
}

bool Servers::Sink(int fd, uint64_t size) {
    auto deadline = Clock::now() + kLongest;
    BufferPool::Entry buffer = m_pool.Acquire(size);
    bool complete = RecvExact(fd, buffer.bytes.get(), size, deadline);
    // 'K' goes out before the hash is computed, so the sender can stop its clock without counting
    // the digest.
    bool answered = complete && SendAll(fd, "K", 1, deadline);
    if (answered) {
        Digest digest = Sha256(buffer.bytes.get(), size);
        answered = SendAll(fd, digest.data(), digest.size(), deadline);
    }
    m_pool.Release(std::move(buffer));
    return answered;
}

// Hashes while receiving, so memory stays at one 256 KiB chunk whatever the size. Here 'K' follows
// the hashing and travels in one send with the digest.
bool Servers::HashingSink(int fd, uint64_t size) {
    auto deadline = Clock::now() + kLongest;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || !EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr)) return false;
    auto chunk = std::make_unique<uint8_t[]>(256 * 1024);
    for (uint64_t received = 0; received < size;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(256 * 1024, size - received));
        ssize_t got = ::recv(fd, chunk.get(), n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || Clock::now() > deadline) return false;
        EVP_DigestUpdate(context.get(), chunk.get(), static_cast<size_t>(got));
        received += static_cast<uint64_t>(got);
    }
    std::string answer(1, 'K');
    Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
    answer.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    return SendAll(fd, answer.data(), answer.size(), deadline);
}

void Servers::Source(int fd, uint64_t size) {
    auto deadline = Clock::now() + kLongest;
    const uint8_t* data = m_payload.Data();
    constexpr uint64_t kBlock = 256 * 1024;
    for (uint64_t sent = 0; sent < size;) {
        // A size of 600 KiB goes out as blocks of 256, 256 and 88 KiB.
        uint64_t n = std::min(kBlock, size - sent);
        if (!SendAll(fd, data + sent, n, deadline)) return;
        sent += n;
    }
}

void Servers::Echo(int fd) {
    char chunk[65536];
    auto deadline = Clock::now() + kLongest;
    while (Clock::now() < deadline) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // Zero means the client has closed its side, the normal end of an echo session.
        if (n <= 0) return;
        if (!SendAll(fd, chunk, static_cast<size_t>(n), deadline)) return;
    }
}

}  // namespace bench
