// Leaves the test's network namespace without a free ephemeral port, so a
// socket that listens without a port of its own fails in listen itself
// (after its bind, if any, went through). The range and the holder go
// when the object does.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

class EphemeralPortsTaken {
public:
    static constexpr int kOnlyPort = 40000;

    EphemeralPortsTaken()
    {
        // Outside a namespace of the test's own the range is the machine's.
        if (std::getenv("QUORVANE_NO_NETNS")) return;
        m_saved = readRange();
        if (m_saved.empty() || !writeRange(std::to_string(kOnlyPort) + " " + std::to_string(kOnlyPort))) return;
        m_changed = true;
        m_holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(m_holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kOnlyPort);
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        m_ready = bind(m_holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(m_holder, 1) == 0;
    }
    ~EphemeralPortsTaken()
    {
        if (m_holder >= 0) close(m_holder);
        if (m_changed) writeRange(m_saved);
    }
    EphemeralPortsTaken(const EphemeralPortsTaken&) = delete;
    EphemeralPortsTaken& operator=(const EphemeralPortsTaken&) = delete;

    explicit operator bool() const { return m_ready; }

private:
    static constexpr const char* kRangeFile = "/proc/sys/net/ipv4/ip_local_port_range";

    static std::string readRange()
    {
        char text[64] = "";
        FILE* f = std::fopen(kRangeFile, "r");
        if (!f) return "";
        const bool read = std::fgets(text, sizeof text, f) != nullptr;
        std::fclose(f);
        return read ? text : "";
    }
    static bool writeRange(const std::string& range)
    {
        FILE* f = std::fopen(kRangeFile, "w");
        if (!f) return false;
        const bool written = std::fputs(range.c_str(), f) >= 0;
        return std::fclose(f) == 0 && written;
    }

    std::string m_saved;
    bool m_changed = false;
    int m_holder = -1;
    bool m_ready = false;
};

} // namespace testsupport
