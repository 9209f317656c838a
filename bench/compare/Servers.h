// The far end of every relay: one listening port whose connections choose
// their role with their first byte.
//   'U' + 8-byte length: sink. Reads the bytes, answers 'K' the moment the
//       last one arrives, then the SHA-256 of what it read; another role
//       may follow on the same connection.
//   'L' + 8-byte length: the same, hashing as the bytes arrive so that 'K'
//       and the digest leave together at once and a loading session can
//       send its next transfer without a pause.
//   'D' + 8-byte length: source. Sends that many bytes of the payload.
//   'E': echo.
//   'P': answers 'p' at once and waits for the next role byte; a client
//       knows by it that the relay has reached the server.
// Every connection waits for the client to close first, so a relay that
// keeps a session until its client leaves frees it in the usual way.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Payload.h"
#include "Wire.h"

namespace bench {

class Servers {
public:
    Servers(const Payload& payload, BufferPool& pool) : m_payload(payload), m_pool(pool) {}
    ~Servers();

    bool Start(const sockaddr_in& address, std::string* error);
    // Connections still open on the server side.
    int Active() const { return m_active.load(); }
    // Waits (bounded) until no connection is open.
    bool WaitIdle(std::chrono::milliseconds limit) const;

private:
    void AcceptLoop();
    void Serve(Fd connection);
    // False when the transfer broke off.
    bool Sink(int fd, uint64_t size);
    bool HashingSink(int fd, uint64_t size);
    void Source(int fd, uint64_t size);
    void Echo(int fd);

    const Payload& m_payload;
    BufferPool& m_pool;
    Fd m_listener;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_active{0};
    std::jthread m_acceptor;
};

}  // namespace bench
