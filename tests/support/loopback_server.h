// A destination server for tests, on a free port of 127.0.0.1, served by
// its own thread so it answers whatever the loop under test is doing.
// Echo sends every byte back; Sink keeps what it gets; Source sends its
// payload and then closes its sending side (an empty payload at once),
// reading on until its peer closes; Reply keeps what it gets until its
// peer ends its side, then sends its payload. Every mode closes when its
// peer does (Reply once its payload is out).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// FreeLoopbackPort and OpenDescriptorCount come with it, where its users
// have always found them.
#include "support/descriptors.h"
#include "support/loopback_io.h"

namespace testsupport {

class LoopbackServer {
public:
    enum class Mode { Echo, Sink, Source, Reply };

    // On a free port of 127.0.0.1, or on `address` and `port` (0: a free one).
    explicit LoopbackServer(Mode mode, std::string payload = {}, const std::string& address = "127.0.0.1",
                            uint16_t port = 0);
    bool listening() const { return m_listenFd >= 0; }
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t port() const { return m_port; }

    // While paused the server reads nothing, so its peers meet back-pressure.
    void setPaused(bool paused) { m_paused = paused; }

    int accepted() const;
    // Bytes received on connection `index` (in accepting order).
    std::string received(int index = 0) const;
    size_t receivedSize(int index = 0) const;
    // The peer of connection `index` closed its side.
    bool peerClosed(int index = 0) const;
    // Connections still open on this side.
    int openConnections() const;

private:
    struct Connection {
        int fd = -1;
        std::string in;
        std::string out;
        size_t sent = 0;
        bool peerClosed = false;
        bool closed = false;
    };
    void run();
    void acceptWaiting();
    void serve(Connection& c, short revents);
    void finish(Connection& c);
    void closeConnection(Connection& c);

    Mode m_mode;
    std::string m_payload;
    int m_listenFd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<Connection> m_connections;
    std::thread m_thread;
};

} // namespace testsupport
