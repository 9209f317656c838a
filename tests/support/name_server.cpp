/*
 * Answers DNS queries over UDP from a table of names that the test fills in. The thread in run
 * receives a query, answer builds the reply and queues it with the time it is due, and run sends
 * what has fallen due. Queuing instead of sleeping lets a delayed name wait without holding up the
 * others. The table, the query counts and the queue are shared with the test's thread under
 * m_mutex.
 */
#include "support/name_server.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;

// High byte first, as DNS wants it: 0x8180 goes out as 0x81, 0x80.
void put16(std::string& out, uint16_t value)
{
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xFF));
}

// The question's name in lower case, and where the question ends; false
// for a query that is not one plain question.
bool readQuestion(const unsigned char* q, size_t length, std::string& name, size_t& end, uint16_t& type)
{
    // The header takes the first 12 bytes, then come labels, each a length byte and its text, up
    // to a zero byte. For "a.test" the position goes 12, 14, 19, the zero byte is at 19 and the
    // question ends at 24.
    size_t at = 12;
    name.clear();
    while (at < length && q[at] != 0) {
        size_t label = q[at];
        // A length above 63 is no plain label; this also turns away compression pointers, whose
        // top two bits are set.
        if (label > 63 || at + 1 + label > length) return false;
        if (!name.empty()) name += '.';
        for (size_t i = 0; i < label; ++i) name += static_cast<char>(std::tolower(q[at + 1 + i]));
        at += 1 + label;
    }
    // Needs the zero byte, two bytes of type and two of class. It also catches a name that ran to
    // the end of the packet without its zero byte.
    if (at + 5 > length) return false;
    type = static_cast<uint16_t>(q[at + 1] << 8 | q[at + 2]);
    end = at + 5;
    return true;
}

} // namespace

TestNameServer::TestNameServer()
{
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(m_fd);
        m_fd = -1;
    }
    // Started only with a bound socket, which is why the destructor asks joinable first.
    if (m_fd >= 0) m_thread = std::thread([this] { run(); });
}

TestNameServer::~TestNameServer()
{
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) close(m_fd);
}

void TestNameServer::add(const std::string& name, Entry entry)
{
    std::lock_guard lock(m_mutex);
    // Queries are looked up in lower case and without a trailing dot, so `name` has to be given
    // that way. Adding a name again replaces its entry.
    m_names[name] = std::move(entry);
}

int TestNameServer::queries(const std::string& name) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_queries.find(name);
    return it == m_queries.end() ? 0 : it->second;
}

bool TestNameServer::ResolverUsesLoopback()
{
    std::ifstream in("/etc/resolv.conf");
    std::string line;
    bool loopback = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, value;
        words >> key >> value;
        if (key == "nameserver") {
            // One other server is enough to fail, as the resolver might ask that one instead. A
            // file that is missing or names no server gives false as well.
            if (value != "127.0.0.1") return false;
            loopback = true;
        }
    }
    return loopback;
}

void TestNameServer::run()
{
    while (!m_stop) {
        pollfd p{m_fd, POLLIN, 0};
        // The short timeout lets the loop notice m_stop and send delayed replies while no query
        // comes in; such a reply may leave some 10 ms late.
        poll(&p, 1, 10);
        if (p.revents & POLLIN) {
            unsigned char query[1500];
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            ssize_t n = recvfrom(m_fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            // Drops a failed receive, which gives -1, as well as packets with nothing after the
            // header.
            if (n > 12) answer(query, static_cast<size_t>(n), &from, fromLength);
        }
        std::vector<Reply> due;
        {
            std::lock_guard lock(m_mutex);
            const auto now = std::chrono::steady_clock::now();
            // Moves replies still waiting to the front and those due to the back, each group
            // keeping its order, so the tail can be cut off in one go. The sending then happens
            // outside the lock.
            auto ready = std::stable_partition(m_replies.begin(), m_replies.end(),
                                               [now](const Reply& r) { return r.due > now; });
            due.assign(std::make_move_iterator(ready), std::make_move_iterator(m_replies.end()));
            m_replies.erase(ready, m_replies.end());
        }
        for (const Reply& r : due)
            sendto(m_fd, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<const sockaddr*>(r.to.data()),
                   static_cast<socklen_t>(r.to.size()));
    }
}

void TestNameServer::answer(const unsigned char* q, size_t length, const void* from, unsigned fromLength)
{
    std::string name;
    size_t end = 0;
    uint16_t type = 0;
    if (!readQuestion(q, length, name, end, type)) return;
    // Held to the end of the function, since `it` points into m_names and a reply is added to
    // m_replies.
    std::lock_guard lock(m_mutex);
    // Counted before the silent check, so a test can see that a name was asked for even though it
    // gets no answer.
    ++m_queries[name];
    auto it = m_names.find(name);
    if (it != m_names.end() && it->second.silent) return;
    std::vector<std::string> records;
    // A known name without addresses of the asked type, or asked for another type, keeps this list
    // empty. It is then answered as existing with 0 records, unlike an unknown name.
    if (it != m_names.end()) records = type == kTypeA ? it->second.ipv4 : type == kTypeAAAA ? it->second.ipv6
                                                                                              : std::vector<std::string>{};
    std::string out(reinterpret_cast<const char*>(q), 2); // the query's id
    put16(out, it == m_names.end() ? 0x8183 : 0x8180);     // an answer; NXDOMAIN for unknown names
    put16(out, 1);
    put16(out, static_cast<uint16_t>(records.size()));
    put16(out, 0);
    put16(out, 0);
    // Copied from the query and not from the lower-cased `name`, so the asker gets its question
    // back in the letter case it used.
    out.append(reinterpret_cast<const char*>(q) + 12, end - 12);
    for (const std::string& text : records) {
        unsigned char bytes[16];
        const bool v4 = type == kTypeA;
        if (inet_pton(v4 ? AF_INET : AF_INET6, text.c_str(), bytes) != 1) continue;
        // A pointer to offset 12, where the question's name starts, in place of writing the name
        // again.
        put16(out, 0xC00C); // the question's name
        put16(out, type);
        put16(out, 1);
        // This and the next value are the two halves of one 32-bit number, which makes 5.
        put16(out, 0);
        put16(out, 5); // seconds to keep it
        put16(out, v4 ? 4 : 16);
        out.append(reinterpret_cast<const char*>(bytes), v4 ? 4 : 16);
    }
    Reply reply;
    // With no delay the reply is already due when run looks at the queue, so it goes out in the
    // same round.
    reply.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(it == m_names.end() ? 0 : it->second.delayMs);
    reply.bytes = std::move(out);
    const auto* begin = static_cast<const unsigned char*>(from);
    reply.to.assign(begin, begin + fromLength);
    m_replies.push_back(std::move(reply));
}

} // namespace testsupport
