// A client for in-process tests on the loop's own thread: every wait runs
// the event loop (platform::RunUntil) so the code under test keeps going,
// and every wait ends at its deadline.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

constexpr int kDefaultWaitMs = 5000;

class LoopbackClient {
public:
    LoopbackClient() = default;
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    // Connects to 127.0.0.1:port, from `fromAddress` when given; false when
    // refused.
    bool connectTo(uint16_t port, const char* fromAddress = nullptr);
    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    uint16_t localPort() const;

    // Sends every byte, running the loop while the peer is not taking them.
    bool sendAll(const std::string& bytes, int timeoutMs = kDefaultWaitMs);
    // Runs the loop until what was received holds `text` / `count` bytes /
    // the peer closed; true when it did before the deadline.
    bool readUntil(const std::string& text, int timeoutMs = kDefaultWaitMs);
    bool readBytes(size_t count, int timeoutMs = kDefaultWaitMs);
    bool waitClosed(int timeoutMs = kDefaultWaitMs);
    // Reads what is there now, without waiting.
    void poll();

    const std::string& received() const { return m_in; }
    // Returns and forgets what was received so far.
    std::string take();
    bool peerClosed() const { return m_peerClosed; }
    void close();

private:
    int m_fd = -1;
    std::string m_in;
    bool m_peerClosed = false;
};

// The same waits for a plain socket `fd` of the test's own, keeping what
// arrives in `received`. True when the peer ended (orderly or by reset;
// `error` then holds errno of a reset, or 0) before the deadline.
bool RunUntilEnded(int fd, std::string& received, int& error, int timeoutMs = kDefaultWaitMs);
// True when `received` came to hold `text` before the deadline.
bool RunUntilReceived(int fd, std::string& received, const std::string& text, int timeoutMs = kDefaultWaitMs);

} // namespace testsupport
