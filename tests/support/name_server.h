// A name server for tests on 127.0.0.1:53 (UDP), served by its own thread.
// The test programs run in a mount namespace of their own whose
// resolv.conf names only this server (tests/netns-run.sh), so getaddrinfo
// in the code under test asks it. Each name has IPv4 and IPv6 addresses
// (either may be empty), and may be answered late or never; every other
// name does not exist.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TestNameServer {
public:
    struct Entry {
        std::vector<std::string> ipv4;
        std::vector<std::string> ipv6;
        int delayMs = 0;     // each answer waits this long
        bool silent = false; // never answered
    };

    TestNameServer();
    ~TestNameServer();
    TestNameServer(const TestNameServer&) = delete;
    TestNameServer& operator=(const TestNameServer&) = delete;

    // False when port 53 could not be taken (then nothing is served).
    bool running() const { return m_fd >= 0; }
    void add(const std::string& name, Entry entry);
    // Queries seen for `name` (both record types).
    int queries(const std::string& name) const;

    // resolv.conf names this server: the test program runs where it should.
    static bool ResolverUsesLoopback();

private:
    struct Reply {
        std::chrono::steady_clock::time_point due;
        std::string bytes;
        std::vector<unsigned char> to; // the asker's address
    };
    void run();
    void answer(const unsigned char* query, size_t length, const void* from, unsigned fromLength);

    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::map<std::string, Entry> m_names;
    std::map<std::string, int> m_queries;
    std::vector<Reply> m_replies;
    std::thread m_thread;
};

} // namespace testsupport
