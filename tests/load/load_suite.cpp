// Load and fault driver for the whole program. It talks to a quorvane that
// is already running (its pid is given) over loopback, inside the network
// namespace its wrapper made, and checks what the relay and the ident
// responder promise: no byte lost or changed, sessions and descriptors
// released, clear answers to bad input, no spinning when descriptors run out.
//
// Cases (--list): open-close, hundred, thousand (on a program started with
// --max-sessions 1000), early-bytes, resets, half-close,
// stalled, memory, exhaustion, hostile, endings (last: it ends the
// program). Each but the last ends with both ports
// answering and the program's descriptors back where they were. The
// flood table (--list floods, run by name only): flood-bad-requests,
// flood-ident, flood-turned-away, flood-dead-addresses, burst,
// sigterm-slow-readers.
//
// Every wait has a deadline and every loop a bound; the deadlines grow with
// QUORVANE_LOAD_SLOW for sanitizer builds. Other knobs: QUORVANE_LOAD_SESSIONS
// and QUORVANE_LOAD_BUDGET (open-close count and seconds),
// QUORVANE_LOAD_FLOW_BYTES, QUORVANE_LOAD_RSS_LIMIT_MB,
// QUORVANE_LOAD_MEMORY_SESSIONS, QUORVANE_LOAD_MEMORY_BUDGET and
// QUORVANE_LOAD_MEMORY_SLACK_MB (memory case: sessions in all, seconds,
// growth allowed), QUORVANE_LOAD_CPU_LIMIT, QUORVANE_LOAD_SEED; for the
// floods QUORVANE_LOAD_ANSWER_S (a newcomer's answers are due within it,
// 2 s), QUORVANE_LOAD_FLOOD_CLIENTS (1000) and QUORVANE_LOAD_DEAD_NAME.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/descriptors.h"
#include "support/loopback_io.h"
#include "support/sha256.h"

namespace {

using namespace testsupport;

// ---------------------------------------------------------------- settings

struct Settings {
    pid_t pid = 0;
    std::string relayAddress; // the host's first address, as the program takes it
    uint16_t relayPort = 23;
    uint16_t identPort = 113;
    double slow = 1.0;        // multiplies every deadline
    long sessions = 10000;    // open/close case
    double sessionBudget = 90; // seconds the open/close case may take
    long flowBytes = 256 * 1024; // per direction and session, concurrent case
    long stalledPush = 8L * 1024 * 1024; // what each stalled client tries to push
    long rssLimitMb = 64;     // growth allowed while destinations do not read
    long memorySessions = 50000; // memory case: sessions in all
    double memoryBudget = 240;   // seconds the memory case may take
    long memorySlackKb = 6 * 1024; // growth allowed from the first 10,000 sessions to the last
    double cpuIdleLimit = 0.25; // CPU seconds allowed over one idle second
    uint64_t seed = 20261222;
    double answerSeconds = 2;  // floods: a newcomer's greeting and ident answer are due within this
    int floodClients = 1000;   // floods: clients in each crowd
    std::string deadName = "dead.flood.test"; // a name whose addresses never answer (the wrapper's hosts file)
};

Settings g_cfg;

double envDouble(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atof(v) : fallback;
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Every deadline grows with QUORVANE_LOAD_SLOW.
Deadline within(double seconds) { return Deadline(seconds * g_cfg.slow); }

// ---------------------------------------------------------------- figures

struct Figures {
    std::atomic<long> sessions{0};
    std::atomic<long long> bytesChecked{0};
    std::atomic<long> faults{0};
    long peakRssKb = 0;
    long hwmKb = 0;
};
Figures g_fig;

// A case collects its failures; the first few are printed.
class Verdict {
public:
    void fail(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        char line[512];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(line, sizeof line, fmt, ap);
        va_end(ap);
        std::lock_guard lock(m_mutex);
        if (m_count++ < 8)
            std::printf("    FAIL: %s\n", line);
        std::fflush(stdout);
    }
    bool ok() const { return m_count == 0; }
    int count() const { return m_count; }

private:
    std::mutex m_mutex;
    int m_count = 0;
};

void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::printf("    ");
    std::vprintf(fmt, ap);
    std::printf("\n");
    std::fflush(stdout);
    va_end(ap);
}

// ---------------------------------------------------------------- bytes

// A reproducible byte stream: what a sender produces its receiver can
// produce again to compare, without keeping either.
class ByteStream {
public:
    explicit ByteStream(uint64_t seed) : m_state(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    uint8_t next() {
        if (m_left == 0) {
            uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            m_word = z ^ (z >> 31);
            m_left = 8;
        }
        uint8_t b = static_cast<uint8_t>(m_word);
        m_word >>= 8;
        --m_left;
        return b;
    }
    void fill(uint8_t* out, size_t n) {
        for (size_t i = 0; i < n; ++i) out[i] = next();
    }
    uint64_t below(uint64_t n) {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | next();
        return n ? v % n : 0;
    }

private:
    uint64_t m_state;
    uint64_t m_word = 0;
    int m_left = 0;
};

using testsupport::Sha256;

std::string printable(const std::string& s, size_t max = 80) {
    std::string out;
    for (size_t i = 0; i < s.size() && i < max; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char tmp[8];
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
        else { std::snprintf(tmp, sizeof tmp, "\\x%02x", c); out += tmp; }
    }
    if (s.size() > max) out += "...";
    return out;
}

// ---------------------------------------------------------------- sockets

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) { reset(); m_fd = std::exchange(o.m_fd, -1); }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    // Closing with a zero linger time sends a reset instead of a FIN.
    void resetHard() {
        if (m_fd < 0) return;
        ResetOnClose(m_fd);
        reset();
    }

private:
    int m_fd = -1;
};

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// ---------------------------------------------------------------- the program

const std::string kGreetingStart = "\n\r\n\rWelcome to Quorvane ";
const std::string kPrompt = "\n\r\n\rEnter <hostname> <port> :";
const std::string kTrying = "\n\rTrying to patch you through... ";
const std::string kOk = "OK!\n\r";
const std::string kUnable = "Unable to connect!\n\r";
const std::string kBadAddress = "\n\rBad address name!\n\r";
const std::string kTooMany = "\n\rToo many connections, try again later.\n\r";

bool programAlive() {
    if (::kill(g_cfg.pid, 0) != 0) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(g_cfg.pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    char line[1024] = {};
    size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    const char* close = std::strrchr(line, ')');
    return n > 0 && close && close[1] == ' ' && close[2] != 'Z' && close[2] != 'X';
}

// All open descriptors, or (`ownOnly`) all but the wake-up descriptors of
// the toolkit's painting threads, which come and go with those threads.
int countFds(bool ownOnly = false) {
    if (!ownOnly) return CountDescriptors(g_cfg.pid);
    return CountDescriptors(g_cfg.pid, [](const std::string& target) { return target != "anon_inode:[eventfd]"; });
}

// User plus system CPU time of the program, in seconds.
double cpuSeconds() {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(g_cfg.pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return -1;
    char line[2048] = {};
    size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    if (n == 0) return -1;
    const char* p = std::strrchr(line, ')');
    if (!p) return -1;
    // Fields after the name: state is field 3; utime and stime are 14 and 15.
    unsigned long long utime = 0, stime = 0;
    int field = 2;
    for (const char* q = p + 1; *q && field < 15;) {
        while (*q == ' ') ++q;
        ++field;
        if (field == 14) utime = std::strtoull(q, nullptr, 10);
        if (field == 15) stime = std::strtoull(q, nullptr, 10);
        while (*q && *q != ' ') ++q;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long statusKb(const char* key) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(g_cfg.pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return -1;
    char line[256];
    long v = -1;
    size_t klen = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, klen) == 0) { v = std::atol(line + klen); break; }
    std::fclose(f);
    return v;
}

void sampleRss() {
    long rss = statusKb("VmRSS:");
    if (rss > g_fig.peakRssKb) g_fig.peakRssKb = rss;
    long hwm = statusKb("VmHWM:");
    if (hwm > g_fig.hwmKb) g_fig.hwmKb = hwm;
}

// A greeting from the relay port, read up to its prompt.
bool probeRelay(std::string* why) {
    int err = 0;
    Fd c(ConnectWithin(g_cfg.relayAddress, g_cfg.relayPort, within(5), &err));
    if (!c) { *why = std::string("relay port: connect failed: ") + std::strerror(err); return false; }
    std::string buf;
    ReadEnd e = ReadUntilText(c.get(), buf, kPrompt, within(5));
    if (e != ReadEnd::Matched) {
        *why = std::string("relay port: no greeting (") + ReadEndName(e) + "), got \"" + printable(buf) + "\"";
        return false;
    }
    if (buf.compare(0, kGreetingStart.size(), kGreetingStart) != 0) {
        *why = "relay port: greeting starts \"" + printable(buf) + "\"";
        return false;
    }
    return true;
}

// An ident reply for a pair that is nobody's.
bool probeIdent(std::string* why) {
    int err = 0;
    Fd c(ConnectWithin("127.0.0.1", g_cfg.identPort, within(5), &err));
    if (!c) { *why = std::string("ident port: connect failed: ") + std::strerror(err); return false; }
    if (!SendAll(c.get(), std::string("1 , 1\r\n"), within(5))) { *why = "ident port: send failed"; return false; }
    std::string buf;
    ReadEnd e = ReadToClose(c.get(), buf, within(5));
    const std::string want = "1 , 1 : ERROR : HIDDEN-USER\n\r";
    if (buf != want || e != ReadEnd::Eof) {
        *why = std::string("ident port: reply \"") + printable(buf) + "\" then " + ReadEndName(e);
        return false;
    }
    return true;
}

// Waits, bounded, until the program holds no more descriptors of its own
// than `target`.
int settleFds(int target, double seconds) {
    const Deadline dl = within(seconds);
    int n = countFds(true);
    while (n > target && !dl.passed()) {
        ::poll(nullptr, 0, 50);
        n = countFds(true);
    }
    return n;
}

// ---------------------------------------------------------------- tunnels

// A destination the test owns: a listener on loopback.
struct Destination {
    Fd listener;
    uint16_t port = 0;
    explicit Destination(int backlog = 128) {
        listener = Fd(ListenOnLoopback(port, {.backlog = backlog, .nonBlocking = true, .reuseAddress = true}));
    }
    std::string requestLine() const { return "127.0.0.1 " + std::to_string(port) + "\r\n"; }
};

struct Tunnel {
    Fd client;
    Fd dest;
    std::string early; // bytes the client read past "OK!\n\r"
};

// Connects a client, reads the greeting and sends the request line (and
// `extra` in the same write). The relay's answer is left to the caller.
bool startRequest(const Destination& d, Fd& client, const std::string& extra, std::string* why) {
    int err = 0;
    client = Fd(ConnectWithin(g_cfg.relayAddress, g_cfg.relayPort, within(10), &err));
    if (!client) { *why = std::string("connect to relay: ") + std::strerror(err); return false; }
    std::string buf;
    ReadEnd e = ReadUntilText(client.get(), buf, kPrompt, within(10));
    if (e != ReadEnd::Matched) {
        *why = std::string("no greeting (") + ReadEndName(e) + "): \"" + printable(buf) + "\"";
        return false;
    }
    if (buf.size() != buf.find(kPrompt) + kPrompt.size()) {
        *why = "bytes after the prompt: \"" + printable(buf) + "\"";
        return false;
    }
    if (!SendAll(client.get(), d.requestLine() + extra, within(5))) { *why = "request line not sent"; return false; }
    return true;
}

// Reads "Trying to patch you through... OK!" exactly.
bool readPatched(Tunnel& t, std::string* why) {
    std::string buf;
    const std::string want = kTrying + kOk;
    ReadEnd e = ReadUntil(t.client.get(), buf, [&](const std::string& b) {
        return b.size() >= want.size() || contains(b, kUnable);
    }, within(10));
    if (e != ReadEnd::Matched || buf.compare(0, want.size(), want) != 0) {
        *why = std::string("answer to the request (") + ReadEndName(e) + "): \"" + printable(buf) + "\"";
        return false;
    }
    t.early = buf.substr(want.size());
    return true;
}

// Small buffers at the test's own ends of a tunnel, so that what its
// client manages to push is mostly what the relay took.
void shrinkTestBuffers(Tunnel& t) {
    int small = 64 * 1024;
    ::setsockopt(t.dest.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(t.client.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
}

bool openTunnel(const Destination& d, Tunnel& t, std::string* why, const std::string& extra = "") {
    if (!startRequest(d, t.client, extra, why)) return false;
    if (!readPatched(t, why)) return false;
    t.dest = Fd(AcceptWithin(d.listener.get(), within(10)));
    if (!t.dest) { *why = "the destination saw no connection"; return false; }
    return true;
}

// ---------------------------------------------------------------- flows

// One direction of one tunnel: a reproducible stream of `total` bytes.
struct Flow {
    uint64_t total = 0;
    ByteStream gen;
    ByteStream check;
    Sha256 sentHash, recvHash;
    uint64_t sent = 0, received = 0;
    uint64_t firstBad = UINT64_MAX;
    std::vector<uint8_t> pending; // generated, not yet taken by send
    size_t pendingAt = 0;
    explicit Flow(uint64_t seed, uint64_t n) : total(n), gen(seed), check(seed) {}
    bool whole() const { return received == sent && sent == total && firstBad == UINT64_MAX && sentHash.Digest() == recvHash.Digest(); }
};

// One socket end in a pump: it sends `out` and receives `in`.
struct End2 {
    int fd = -1;
    Flow* out = nullptr;
    Flow* in = nullptr;
    bool reading = true;
    bool sending = true;
    enum class After { Nothing, Shutdown } after = After::Nothing;
    bool finished = false; // sent all and shut down when asked to
    bool eof = false;
    int error = 0;
    uint64_t unexpected = 0; // bytes beyond what the peer sends
};

void feed(End2& e, const uint8_t* p, size_t n) {
    if (!e.in) { e.unexpected += n; return; }
    Flow& f = *e.in;
    for (size_t i = 0; i < n; ++i) {
        if (f.received + i >= f.total) { e.unexpected += n - i; n = i; break; }
        if (f.firstBad == UINT64_MAX && f.check.next() != p[i]) f.firstBad = f.received + i;
    }
    f.recvHash.Update(p, n);
    f.received += n;
}

// Moves bytes on every end until `done()` holds or the deadline passes.
bool pump(std::vector<End2*>& ends, const std::function<bool()>& done, double seconds,
          const std::function<void()>& tick = nullptr) {
    const Deadline dl = within(seconds);
    std::vector<pollfd> pfds;
    std::vector<End2*> who;
    static thread_local std::vector<uint8_t> buf(65536);
    auto lastTick = Clock::now();
    while (!done()) {
        if (dl.passed()) return false;
        pfds.clear();
        who.clear();
        for (End2* e : ends) {
            if (e->fd < 0 || e->error) continue;
            short ev = 0;
            if (e->reading && !e->eof) ev |= POLLIN;
            if (e->sending && e->out && !e->finished) ev |= POLLOUT;
            if (!ev) continue;
            pfds.push_back({e->fd, ev, 0});
            who.push_back(e);
        }
        int r = ::poll(pfds.data(), pfds.size(), std::min(dl.msLeft(), 100));
        if (tick && secondsSince(lastTick) > 0.1) { tick(); lastTick = Clock::now(); }
        if (r <= 0) continue;
        for (size_t i = 0; i < pfds.size(); ++i) {
            End2& e = *who[i];
            short rev = pfds[i].revents;
            if (!rev) continue;
            if ((rev & (POLLIN | POLLHUP | POLLERR)) && e.reading && !e.eof) {
                for (int rounds = 0; rounds < 16; ++rounds) {
                    ssize_t n = ::recv(e.fd, buf.data(), buf.size(), 0);
                    if (n > 0) { feed(e, buf.data(), static_cast<size_t>(n)); continue; }
                    if (n == 0) e.eof = true;
                    else if (errno != EAGAIN && errno != EINTR) e.error = errno;
                    break;
                }
            }
            if ((rev & (POLLOUT | POLLERR)) && e.sending && e.out && !e.finished && !e.error) {
                Flow& f = *e.out;
                for (int rounds = 0; rounds < 16; ++rounds) {
                    if (f.pendingAt == f.pending.size()) {
                        uint64_t left = f.total - f.sent;
                        if (left == 0) break;
                        f.pending.resize(std::min<uint64_t>(left, 32768));
                        f.gen.fill(f.pending.data(), f.pending.size());
                        f.pendingAt = 0;
                    }
                    ssize_t n = ::send(e.fd, f.pending.data() + f.pendingAt, f.pending.size() - f.pendingAt,
                                       MSG_NOSIGNAL);
                    if (n > 0) {
                        f.sentHash.Update(f.pending.data() + f.pendingAt, static_cast<size_t>(n));
                        f.pendingAt += static_cast<size_t>(n);
                        f.sent += static_cast<uint64_t>(n);
                        continue;
                    }
                    if (n < 0 && errno != EAGAIN && errno != EINTR) e.error = errno;
                    break;
                }
                if (f.sent == f.total && !e.error) {
                    if (e.after == End2::After::Shutdown) ::shutdown(e.fd, SHUT_WR);
                    e.finished = true;
                }
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------- cases

struct CaseContext {
    Verdict v;
    int fdBefore = 0;
    int fdOwnBefore = 0;
};

// Every case ends here: both ports still answer, descriptors are back.
void finishCase(CaseContext& c) {
    std::string why;
    if (!programAlive()) { c.v.fail("the program is no longer running"); return; }
    if (!probeRelay(&why)) c.v.fail("%s", why.c_str());
    if (!probeIdent(&why)) c.v.fail("%s", why.c_str());
    int after = settleFds(c.fdOwnBefore, 10);
    sampleRss();
    note("descriptors before %d, after %d (without the toolkit's thread wake-ups: %d before, %d after)", c.fdBefore,
         countFds(), c.fdOwnBefore, after);
    if (after > c.fdOwnBefore)
        c.v.fail("descriptors did not come back: %d before, %d after", c.fdOwnBefore, after);
}

// Opens and ends `total` short sessions one after another on a few
// workers: a few bytes each way, then the client and the destination end
// them in turn. Stops at the first fault or after `budget` seconds and
// returns how many ran whole; `pace` gets the sessions per second, ten
// seconds at a time.
long runShortSessions(CaseContext& c, long total, double budget, uint64_t seed, std::string* pace) {
    const int workers = 4;
    std::atomic<long> next{0}, done{0};
    std::atomic<bool> stop{false};
    auto t0 = Clock::now();
    auto work = [&](int w) {
        Destination d;
        if (!d.listener) { c.v.fail("worker %d: no destination listener", w); return; }
        ByteStream rnd(seed + static_cast<uint64_t>(w));
        for (long i; !stop && (i = next++) < total;) {
            if (secondsSince(t0) > budget) { stop = true; break; }
            Tunnel t;
            std::string why;
            if (!openTunnel(d, t, &why)) { c.v.fail("session %ld: %s", i, why.c_str()); stop = true; break; }
            std::string up(1 + rnd.below(64), '\0'), down(1 + rnd.below(64), '\0');
            rnd.fill(reinterpret_cast<uint8_t*>(up.data()), up.size());
            rnd.fill(reinterpret_cast<uint8_t*>(down.data()), down.size());
            std::string got;
            if (!SendAll(t.client.get(), up, within(5)) ||
                ReadUntilCount(t.dest.get(), got, up.size(), within(10)) !=
                    ReadEnd::Matched || got != up) {
                c.v.fail("session %ld: client bytes arrived as \"%s\"", i, printable(got).c_str());
                stop = true;
                break;
            }
            got = t.early;
            if (!SendAll(t.dest.get(), down, within(5)) ||
                ReadUntilCount(t.client.get(), got, down.size(), within(10)) !=
                    ReadEnd::Matched || got != down) {
                c.v.fail("session %ld: destination bytes arrived as \"%s\"", i, printable(got).c_str());
                stop = true;
                break;
            }
            bool byClient = (i % 2) == 0;
            Fd& closer = byClient ? t.client : t.dest;
            Fd& other = byClient ? t.dest : t.client;
            closer.reset();
            std::string rest;
            ReadEnd e = ReadToClose(other.get(), rest, within(10));
            if (e != ReadEnd::Eof || !rest.empty()) {
                c.v.fail("session %ld ended by the %s: the other side saw %s after \"%s\"", i,
                         byClient ? "client" : "destination", ReadEndName(e), printable(rest).c_str());
                stop = true;
                break;
            }
            g_fig.bytesChecked += static_cast<long long>(up.size() + down.size());
            ++done;
        }
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) threads.emplace_back(work, w);
    // A program that slows as sessions pile up shows in the pace (a
    // figure, not a verdict).
    long lastDone = 0;
    auto lastAt = Clock::now();
    while (done + 0 < total && !stop) {
        ::poll(nullptr, 0, 200);
        if (pace && secondsSince(lastAt) >= 10) {
            long d = done;
            *pace += " " + std::to_string(static_cast<long>((d - lastDone) / secondsSince(lastAt)));
            lastDone = d;
            lastAt = Clock::now();
        }
        if (next >= total) break;
    }
    for (auto& t : threads) t.join();
    g_fig.sessions += done;
    return done;
}

void caseOpenClose(CaseContext& c) {
    const long total = g_cfg.sessions;
    auto t0 = Clock::now();
    std::string pace;
    long done = runShortSessions(c, total, g_cfg.sessionBudget, g_cfg.seed, &pace);
    double secs = secondsSince(t0);
    note("%ld of %ld sessions opened and ended in %.1f s (%.0f per second)%s", done, total, secs,
         secs > 0 ? done / secs : 0.0, done < total && c.v.ok() ? ", stopped at the time budget" : "");
    if (!pace.empty()) note("sessions per second, ten seconds at a time:%s", pace.c_str());
}

// What a long run costs in memory: on a program of its own, short sessions
// in steps of 10,000, the program's resident memory read after each step.
// Nothing the program keeps may grow with the sessions it has served (the
// log holds its newest lines only), so the last figure must stay within
// the slack of the first.
void caseMemory(CaseContext& c) {
    const long step = 10000;
    const long total = std::max(2 * step, g_cfg.memorySessions);
    auto t0 = Clock::now();
    std::vector<long> residentKb;
    long ran = 0;
    while (ran < total && c.v.ok()) {
        const double left = g_cfg.memoryBudget - secondsSince(t0);
        if (left <= 0) break;
        const long want = std::min(step, total - ran);
        const long got = runShortSessions(c, want, left, g_cfg.seed + 7000 + static_cast<uint64_t>(ran), nullptr);
        ran += got;
        if (got < want) break;
        // Read once every session of the step has let go of its descriptors.
        settleFds(c.fdOwnBefore, 10);
        residentKb.push_back(statusKb("VmRSS:"));
    }
    sampleRss();
    std::string figures;
    for (size_t i = 0; i < residentKb.size(); ++i)
        figures += " " + std::to_string(static_cast<long>(i + 1) * step / 1000) + "k:" + std::to_string(residentKb[i]);
    const double secs = secondsSince(t0);
    note("%ld of %ld sessions in %.1f s%s; resident memory in kB after each %ld:%s", ran, total, secs,
         ran < total && c.v.ok() ? ", stopped at the time budget" : "", step, figures.c_str());
    if (!c.v.ok()) return;
    if (residentKb.size() < 2) {
        c.v.fail("only %ld sessions within %.0f s: no second figure to compare", ran, g_cfg.memoryBudget);
        return;
    }
    const long growth = residentKb.back() - residentKb.front();
    const long sessions = static_cast<long>(residentKb.size() - 1) * step;
    note("memory: %ld kB after %ld sessions, %ld kB after %ld: %+ld kB, %.1f bytes a session (slack %ld kB)",
         residentKb.front(), step, residentKb.back(), static_cast<long>(residentKb.size()) * step, growth,
         1024.0 * static_cast<double>(growth) / static_cast<double>(sessions), g_cfg.memorySlackKb);
    if (growth > g_cfg.memorySlackKb)
        c.v.fail("resident memory grew by %ld kB over %ld sessions after the first %ld", growth, sessions, step);
}

// A full table: `n` tunnels at once (as many as the program holds) move
// `flowBytes` each way; then client n+1 is turned away with its one line,
// and the relay goes on. The program's memory before the tunnels, with
// them open and after the bytes moved is printed per open session.
void fullTable(CaseContext& c, int n, long flowBytes) {
    const long rssBefore = statusKb("VmRSS:");
    Destination d(n);
    std::vector<Tunnel> tunnels(n);
    for (int i = 0; i < n; ++i) {
        std::string why;
        if (!openTunnel(d, tunnels[i], &why)) { c.v.fail("tunnel %d: %s", i, why.c_str()); return; }
        if (!tunnels[i].early.empty()) { c.v.fail("tunnel %d: bytes before any were sent", i); return; }
    }
    const long rssOpen = statusKb("VmRSS:");
    std::vector<std::unique_ptr<Flow>> flows;
    std::vector<End2> ends(2 * n);
    for (int i = 0; i < n; ++i) {
        flows.push_back(std::make_unique<Flow>(g_cfg.seed * 1000 + 2 * i, flowBytes));
        flows.push_back(std::make_unique<Flow>(g_cfg.seed * 1000 + 2 * i + 1, flowBytes));
        ends[2 * i] = End2{tunnels[i].client.get(), flows[2 * i].get(), flows[2 * i + 1].get()};
        ends[2 * i + 1] = End2{tunnels[i].dest.get(), flows[2 * i + 1].get(), flows[2 * i].get()};
    }
    std::vector<End2*> all;
    for (auto& e : ends) all.push_back(&e);
    auto t0 = Clock::now();
    auto allDone = [&] {
        for (auto& e : ends)
            if (e.error || e.eof) return true;
        for (auto& f : flows)
            if (f->received < f->total) return false;
        return true;
    };
    bool inTime = pump(all, allDone, 60, sampleRss);
    double secs = secondsSince(t0);
    long long moved = 0;
    int whole = 0;
    for (auto& f : flows) {
        moved += static_cast<long long>(f->received);
        if (f->whole()) ++whole;
    }
    g_fig.bytesChecked += moved;
    g_fig.sessions += n;
    const long rssMoved = statusKb("VmRSS:");
    note("%d tunnels, %lld bytes moved both ways in %.1f s, %d of %d streams whole (SHA-256)", n, moved, secs,
         whole, 2 * n);
    note("memory: VmRSS %ld kB before, %ld kB with %d tunnels open (%.1f kB each), %ld kB after the bytes moved "
         "(%.1f kB each)",
         rssBefore, rssOpen, n, static_cast<double>(rssOpen - rssBefore) / n, rssMoved,
         static_cast<double>(rssMoved - rssBefore) / n);
    for (int i = 0; i < 2 * n; ++i) {
        const Flow& f = *flows[i];
        if (!f.whole())
            c.v.fail("tunnel %d %s: sent %llu, received %llu, first wrong byte %lld%s", i / 2,
                     i % 2 ? "down" : "up", (unsigned long long)f.sent, (unsigned long long)f.received,
                     f.firstBad == UINT64_MAX ? -1LL : (long long)f.firstBad, inTime ? "" : " (timed out)");
        if (ends[i].error || ends[i].eof || ends[i].unexpected)
            c.v.fail("tunnel %d %s end: error %d, eof %d, %llu unexpected bytes", i / 2, i % 2 ? "dest" : "client",
                     ends[i].error, ends[i].eof, (unsigned long long)ends[i].unexpected);
    }

    // Client n+1: the one line, then closed; no greeting.
    int err = 0;
    Fd extra(ConnectWithin(g_cfg.relayAddress, g_cfg.relayPort, within(10), &err));
    if (!extra) {
        c.v.fail("client %d could not connect: %s", n + 1, std::strerror(err));
    } else {
        std::string buf;
        ReadEnd e = ReadToClose(extra.get(), buf, within(10));
        note("client %d got \"%s\" then %s", n + 1, printable(buf).c_str(), ReadEndName(e));
        if (e == ReadEnd::Timeout) c.v.fail("client %d was not closed", n + 1);
        if (buf != kTooMany) c.v.fail("client %d was not told \"%s\"", n + 1, printable(kTooMany).c_str());
    }

    // The table is still whole: every tunnel still carries a byte each way.
    for (int i = 0; i < n && c.v.ok(); ++i) {
        std::string got;
        if (!SendAll(tunnels[i].client.get(), std::string("u"), within(5)) ||
            ReadUntilCount(tunnels[i].dest.get(), got, 1, within(10)) != ReadEnd::Matched ||
            got != "u")
            c.v.fail("tunnel %d stopped carrying client bytes after the refusal", i);
        got.clear();
        if (!SendAll(tunnels[i].dest.get(), std::string("d"), within(5)) ||
            ReadUntilCount(tunnels[i].client.get(), got, 1, within(10)) != ReadEnd::Matched ||
            got != "d")
            c.v.fail("tunnel %d stopped carrying destination bytes after the refusal", i);
    }

    // One leaves; a newcomer takes its place and is served.
    tunnels[0].client.reset();
    std::string rest;
    ReadToClose(tunnels[0].dest.get(), rest, within(10));
    tunnels[0].dest.reset();
    Tunnel fresh;
    std::string why;
    const Deadline dl = within(10);
    bool served = false;
    // The relay may still be removing the session that left.
    for (int attempt = 0; attempt < 20 && !served && !dl.passed(); ++attempt) {
        served = openTunnel(d, fresh, &why);
        if (!served) {
            fresh = Tunnel{};
            ::poll(nullptr, 0, 100);
        }
    }
    if (!served) c.v.fail("no newcomer served after one of %d left: %s", n, why.c_str());
    else g_fig.sessions += 1;
    fresh = Tunnel{};
    for (int i = 1; i < n; ++i) {
        tunnels[i].client.reset();
        ReadToClose(tunnels[i].dest.get(), rest, within(10));
        tunnels[i].dest.reset();
    }
}

// The table the program holds by default.
void caseHundred(CaseContext& c) { fullTable(c, 100, g_cfg.flowBytes); }

// A program started with --max-sessions 1000 (the wrapper does), a
// quarter of the bytes each way.
void caseThousand(CaseContext& c) { fullTable(c, 1000, g_cfg.flowBytes / 4); }

// Bytes that ride with the request line, and bytes sent while the relay is
// still connecting, reach the destination first and in order.
void caseEarlyBytes(CaseContext& c) {
    {
        Destination d;
        ByteStream rnd(g_cfg.seed + 77);
        for (int round = 0; round < 20; ++round) {
            std::string early(1 + rnd.below(3000), '\0');
            rnd.fill(reinterpret_cast<uint8_t*>(early.data()), early.size());
            Tunnel t;
            std::string why;
            if (!openTunnel(d, t, &why, early)) { c.v.fail("round %d: %s", round, why.c_str()); return; }
            std::string got;
            ReadUntilCount(t.dest.get(), got, early.size(), within(10));
            if (got != early) {
                c.v.fail("round %d: %zu bytes sent with the request line, destination got %zu: \"%s\"", round,
                         early.size(), got.size(), printable(got).c_str());
            }
            if (!t.early.empty()) c.v.fail("round %d: client got bytes nobody sent", round);
            g_fig.bytesChecked += static_cast<long long>(got.size());
            ++g_fig.sessions;
        }
        note("20 request lines each followed in the same write by up to 3000 bytes");
    }
    {
        // A destination whose queue is full holds the relay's connection
        // attempt until the test makes room.
        Destination d(0);
        std::vector<Fd> fillers;
        for (int i = 0; i < 8; ++i) fillers.push_back(Fd(StartConnect("127.0.0.1", d.port)));
        Fd client;
        std::string why;
        if (!startRequest(d, client, "first;", &why)) { c.v.fail("while connecting: %s", why.c_str()); return; }
        std::string buf;
        ReadUntilCount(client.get(), buf, kTrying.size(), within(10));
        if (buf.compare(0, kTrying.size(), kTrying) != 0) {
            c.v.fail("while connecting: answer \"%s\"", printable(buf).c_str());
            return;
        }
        SendAll(client.get(), std::string("second;"), within(5));
        SendAll(client.get(), std::string("third."), within(5));
        // Make room: take the fillers off the queue, then the relay's try.
        Fd dest;
        std::vector<Fd> taken;
        uint16_t relayLocal = 0;
        const Deadline dl = within(20);
        while (!dest && !dl.passed()) {
            Fd a(AcceptWithin(d.listener.get(), within(1)));
            if (!a) continue;
            uint16_t pp = PeerPort(a.get());
            bool isFiller = false;
            for (auto& f : fillers)
                if (f && LocalPort(f.get()) == pp) isFiller = true;
            if (isFiller) taken.push_back(std::move(a));
            else { dest = std::move(a); relayLocal = pp; }
        }
        (void)relayLocal;
        if (!dest) { c.v.fail("while connecting: the relay's connection never arrived"); return; }
        ReadUntil(client.get(), buf, [](const std::string& b) { return contains(b, kOk) || contains(b, kUnable); },
                  within(10));
        std::string got;
        ReadUntilCount(dest.get(), got, 18, within(10));
        note("bytes sent while connecting: destination got \"%s\"", printable(got).c_str());
        if (got != "first;second;third.") c.v.fail("bytes sent while connecting arrived as \"%s\"", printable(got).c_str());
        if (buf != kTrying + kOk) c.v.fail("client saw \"%s\"", printable(buf).c_str());
        g_fig.bytesChecked += static_cast<long long>(got.size());
        ++g_fig.sessions;
    }
}

// Resets (zero linger) at every stage of a session, from both sides.
void caseResets(CaseContext& c) {
    const int rounds = 10;
    Destination d;
    long faults = 0;
    auto expectClosed = [&](int fd, const char* what, int round) {
        std::string rest;
        ReadEnd e = ReadToClose(fd, rest, within(10), 64 << 20);
        if (e == ReadEnd::Timeout) c.v.fail("%s (round %d): the other side was left open", what, round);
    };
    for (int r = 0; r < rounds; ++r) {
        std::string why;
        // Client, at once after connecting.
        {
            Fd cl(ConnectWithin(g_cfg.relayAddress, g_cfg.relayPort, within(10)));
            if (!cl) c.v.fail("connect failed in round %d", r);
            cl.resetHard();
            ++faults;
        }
        // Client, after the greeting, before any request text.
        {
            int err = 0;
            Fd cl(ConnectWithin(g_cfg.relayAddress, g_cfg.relayPort, within(10), &err));
            std::string buf;
            ReadUntilText(cl.get(), buf, kPrompt, within(10));
            cl.resetHard();
            ++faults;
            // And with half a request line.
            cl = Fd(ConnectWithin(g_cfg.relayAddress, g_cfg.relayPort, within(10), &err));
            buf.clear();
            ReadUntilText(cl.get(), buf, kPrompt, within(10));
            SendAll(cl.get(), std::string("127.0.0.1 1"), within(5));
            cl.resetHard();
            ++faults;
        }
        // Client, while the relay is still connecting.
        {
            Destination slow(0);
            std::vector<Fd> fillers;
            for (int i = 0; i < 8; ++i) fillers.push_back(Fd(StartConnect("127.0.0.1", slow.port)));
            Fd cl;
            if (!startRequest(slow, cl, "", &why)) c.v.fail("connecting stage (round %d): %s", r, why.c_str());
            std::string buf;
            ReadUntilCount(cl.get(), buf, kTrying.size(), within(10));
            cl.resetHard();
            ++faults;
            // The relay's attempt, should it still come, must end too.
            fillers.clear();
            Fd late(AcceptWithin(slow.listener.get(), within(0.2)));
            while (late) {
                expectClosed(late.get(), "client reset while connecting", r);
                late = Fd(AcceptWithin(slow.listener.get(), within(0.2)));
            }
        }
        // Destination refuses: the client hears so and is closed.
        {
            Destination refused;
            refused.listener.reset(); // its port now refuses
            Fd cl;
            if (!startRequest(refused, cl, "", &why)) c.v.fail("refused (round %d): %s", r, why.c_str());
            std::string buf;
            ReadEnd e = ReadToClose(cl.get(), buf, within(10));
            if (buf != kTrying + kUnable || e == ReadEnd::Timeout)
                c.v.fail("refused destination (round %d): client saw \"%s\" then %s", r, printable(buf).c_str(),
                         ReadEndName(e));
            ++faults;
        }
        // Destination resets as soon as it accepts.
        {
            Tunnel t;
            if (!startRequest(d, t.client, "", &why)) c.v.fail("dest reset at accept (round %d): %s", r, why.c_str());
            t.dest = Fd(AcceptWithin(d.listener.get(), within(10)));
            t.dest.resetHard();
            ++faults;
            expectClosed(t.client.get(), "destination reset at accept", r);
        }
        // Both ways moving, then one side resets.
        for (int side = 0; side < 2; ++side) {
            Tunnel t;
            if (!openTunnel(d, t, &why)) { c.v.fail("relaying stage (round %d): %s", r, why.c_str()); continue; }
            Flow up(r * 10 + side, 4 << 20), down(r * 10 + side + 5, 4 << 20);
            End2 ce{t.client.get(), &up, &down}, de{t.dest.get(), &down, &up};
            std::vector<End2*> ends{&ce, &de};
            pump(ends, [&] { return up.received > 100000 && down.received > 100000; }, 20);
            if (up.firstBad != UINT64_MAX || down.firstBad != UINT64_MAX)
                c.v.fail("relaying stage (round %d): bytes changed before the reset", r);
            g_fig.bytesChecked += static_cast<long long>(up.received + down.received);
            Fd& resetter = side == 0 ? t.client : t.dest;
            Fd& other = side == 0 ? t.dest : t.client;
            resetter.resetHard();
            ++faults;
            expectClosed(other.get(), side == 0 ? "client reset while relaying" : "destination reset while relaying", r);
        }
        g_fig.sessions += 8;
    }
    g_fig.faults += faults;
    note("%ld resets and refusals injected", faults);
}

// What one side sends before its close arrives whole at the other.
void caseHalfClose(CaseContext& c) {
    const int perDirection = 8;
    const uint64_t size = 1 << 20;
    Destination d;
    std::vector<Tunnel> tunnels(2 * perDirection);
    std::vector<std::unique_ptr<Flow>> flows;
    std::vector<End2> ends(2 * tunnels.size());
    for (size_t i = 0; i < tunnels.size(); ++i) {
        std::string why;
        if (!openTunnel(d, tunnels[i], &why)) { c.v.fail("tunnel %zu: %s", i, why.c_str()); return; }
        flows.push_back(std::make_unique<Flow>(g_cfg.seed + 500 + i, size));
        bool clientSends = i < perDirection;
        End2 sender{clientSends ? tunnels[i].client.get() : tunnels[i].dest.get(), flows.back().get(), nullptr};
        sender.after = End2::After::Shutdown;
        End2 receiver{clientSends ? tunnels[i].dest.get() : tunnels[i].client.get(), nullptr, flows.back().get()};
        ends[2 * i] = sender;
        ends[2 * i + 1] = receiver;
    }
    std::vector<End2*> all;
    for (auto& e : ends) all.push_back(&e);
    // Receivers see every byte, then the end of the stream.
    pump(all, [&] {
        for (size_t i = 0; i < tunnels.size(); ++i)
            if (!ends[2 * i + 1].eof && !ends[2 * i + 1].error) return false;
        return true;
    }, 60, sampleRss);
    int whole = 0;
    for (size_t i = 0; i < tunnels.size(); ++i) {
        const Flow& f = *flows[i];
        const End2& rcv = ends[2 * i + 1];
        g_fig.bytesChecked += static_cast<long long>(f.received);
        if (f.whole() && rcv.eof) { ++whole; continue; }
        c.v.fail("%s closed after %llu bytes: the other side got %llu (first wrong %lld), then %s",
                 i < perDirection ? "client" : "destination", (unsigned long long)f.sent,
                 (unsigned long long)f.received, f.firstBad == UINT64_MAX ? -1LL : (long long)f.firstBad,
                 rcv.eof ? "end of stream" : rcv.error ? std::strerror(rcv.error) : "nothing (timeout)");
    }
    g_fig.sessions += static_cast<long>(tunnels.size());
    note("%d of %zu half-closed streams of %llu bytes arrived whole, then ended", whole, tunnels.size(),
         (unsigned long long)size);
}

// Destinations that accept and never read: the relay must not hoard what
// its clients push, and other tunnels keep moving. Then the destinations
// read, and every pushed byte must arrive.
void caseStalled(CaseContext& c) {
    const int moving = 4;
    const int stalled = 100 - moving;
    Destination d;
    long rssBefore = statusKb("VmRSS:");
    std::vector<Tunnel> st(stalled);
    std::vector<std::unique_ptr<Flow>> pushes;
    std::vector<End2> ends(2 * stalled);
    for (int i = 0; i < stalled; ++i) {
        std::string why;
        if (!openTunnel(d, st[i], &why)) { c.v.fail("stalled tunnel %d: %s", i, why.c_str()); return; }
        shrinkTestBuffers(st[i]);
        pushes.push_back(std::make_unique<Flow>(g_cfg.seed + 900 + i, g_cfg.stalledPush));
        ends[2 * i] = End2{st[i].client.get(), pushes.back().get(), nullptr};
        ends[2 * i + 1] = End2{st[i].dest.get(), nullptr, pushes.back().get()};
        ends[2 * i + 1].reading = false;
    }
    std::vector<End2*> all;
    for (auto& e : ends) all.push_back(&e);
    // Push until no client makes progress for a while, or all is pushed.
    uint64_t lastSent = 0;
    auto lastMove = Clock::now();
    auto pushedAll = [&] {
        uint64_t s = 0;
        for (auto& f : pushes) s += f->sent;
        if (s != lastSent) { lastSent = s; lastMove = Clock::now(); }
        return s == static_cast<uint64_t>(stalled) * g_cfg.stalledPush || secondsSince(lastMove) > 2.0 * g_cfg.slow;
    };
    pump(all, pushedAll, 60, sampleRss);
    long rssStalled = statusKb("VmRSS:");
    sampleRss();
    long peak = g_fig.peakRssKb;
    note("%d stalled tunnels: clients pushed %llu bytes the destinations did not read", stalled,
         (unsigned long long)lastSent);

    // Meanwhile the others move.
    std::vector<Tunnel> mv(moving);
    std::vector<std::unique_ptr<Flow>> flows;
    std::vector<End2> mends(2 * moving);
    for (int i = 0; i < moving; ++i) {
        std::string why;
        if (!openTunnel(d, mv[i], &why)) { c.v.fail("moving tunnel %d: %s", i, why.c_str()); return; }
        flows.push_back(std::make_unique<Flow>(g_cfg.seed + 950 + 2 * i, 1 << 20));
        flows.push_back(std::make_unique<Flow>(g_cfg.seed + 951 + 2 * i, 1 << 20));
        mends[2 * i] = End2{mv[i].client.get(), flows[2 * i].get(), flows[2 * i + 1].get()};
        mends[2 * i + 1] = End2{mv[i].dest.get(), flows[2 * i + 1].get(), flows[2 * i].get()};
    }
    std::vector<End2*> mall;
    for (auto& e : mends) mall.push_back(&e);
    pump(mall, [&] {
        for (auto& f : flows)
            if (f->received < f->total) return false;
        return true;
    }, 60, sampleRss);
    for (size_t i = 0; i < flows.size(); ++i) {
        g_fig.bytesChecked += static_cast<long long>(flows[i]->received);
        if (!flows[i]->whole())
            c.v.fail("moving tunnel %zu %s: %llu of %llu bytes", i / 2, i % 2 ? "down" : "up",
                     (unsigned long long)flows[i]->received, (unsigned long long)flows[i]->total);
    }
    sampleRss();
    peak = std::max(peak, g_fig.peakRssKb);
    long growthMb = (std::max(peak, rssStalled) - rssBefore) / 1024;
    note("memory: %ld kB before, %ld kB while stalled, peak sampled %ld kB, VmHWM %ld kB (growth %ld MB, limit %ld MB)",
         rssBefore, rssStalled, peak, statusKb("VmHWM:"), growthMb, g_cfg.rssLimitMb);
    if (growthMb > g_cfg.rssLimitMb) c.v.fail("memory grew by %ld MB while destinations did not read", growthMb);
    if (lastSent == static_cast<uint64_t>(stalled) * g_cfg.stalledPush)
        note("(every byte was taken while nobody read: the relay or the kernel held %llu bytes)",
             (unsigned long long)lastSent);
    for (int i = 0; i < moving; ++i) {
        mv[i].client.reset();
        std::string r;
        ReadToClose(mv[i].dest.get(), r, within(10));
    }

    // Now the destinations read: what was pushed must arrive, then the end.
    for (auto& e : ends) {
        e.reading = true;
        if (e.out) e.sending = false; // the clients stop pushing
    }
    pump(all, [&] {
        for (auto& f : pushes)
            if (f->received < f->sent) return false;
        return true;
    }, 120, sampleRss);
    int whole = 0;
    for (int i = 0; i < stalled; ++i) {
        Flow& f = *pushes[i];
        g_fig.bytesChecked += static_cast<long long>(f.received);
        bool ok = f.received == f.sent && f.firstBad == UINT64_MAX && f.sentHash.Digest() == f.recvHash.Digest();
        if (ok) ++whole;
        else
            c.v.fail("stalled tunnel %d: pushed %llu, destination got %llu (first wrong %lld)", i,
                     (unsigned long long)f.sent, (unsigned long long)f.received,
                     f.firstBad == UINT64_MAX ? -1LL : (long long)f.firstBad);
    }
    note("after the destinations read: %d of %d stalled streams arrived whole", whole, stalled);
    g_fig.sessions += stalled + moving;
    for (int i = 0; i < stalled; ++i) {
        st[i].client.reset();
        std::string r;
        ReadToClose(st[i].dest.get(), r, within(10));
    }
}

int steadyFds(double seconds);
int steadyFdsForLimit() { return steadyFds(3); }

// The descriptor limit that leaves the program exactly `room` more: a new
// descriptor takes the lowest free number, and the limit bounds numbers.
rlim_t limitLeaving(int room) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(g_cfg.pid));
    std::vector<int> open;
    if (DIR* d = ::opendir(path)) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') open.push_back(std::atoi(e->d_name));
        ::closedir(d);
    }
    std::sort(open.begin(), open.end());
    int limit = 0, spare = 0;
    size_t i = 0;
    while (spare < room) {
        if (i < open.size() && open[i] == limit) ++i;
        else ++spare;
        ++limit;
    }
    while (i < open.size() && open[i] == limit) { ++i; ++limit; }
    return static_cast<rlim_t>(limit);
}

// With the program's descriptor limit lowered, clients beyond it wait
// or are turned away while the program stays idle, and service resumes once
// descriptors are free.
void caseExhaustion(CaseContext& c) {
    rlimit old{};
    if (::prlimit(g_cfg.pid, RLIMIT_NOFILE, nullptr, &old) != 0) {
        c.v.fail("cannot read the program's descriptor limit: %s", std::strerror(errno));
        return;
    }
    // The program keeps 420 descriptors free (32 for the toolkit's threads,
    // 384 for the threads of its name lookups, two for each of 192, 4 to
    // turn clients away) and refuses sockets that would take them; room for
    // six clients beyond.
    const int kReserved = 32 + 384 + 4;
    const int room = kReserved + 6;
    rlimit low = old;
    low.rlim_cur = limitLeaving(room);
    if (::prlimit(g_cfg.pid, RLIMIT_NOFILE, &low, nullptr) != 0) {
        c.v.fail("cannot lower the program's descriptor limit: %s", std::strerror(errno));
        return;
    }
    note("descriptor limit lowered to %llu (%d open)", (unsigned long long)low.rlim_cur, countFds());
    // The program reads its limit again at most a second later (it does
    // not ask the system for every socket): clients come after that.
    ::poll(nullptr, 0, 1100);
    std::vector<Fd> held;
    Fd firstRefused;
    std::string firstAnswer;
    for (int i = 0; i < room + 6 && !firstRefused; ++i) {
        Fd cl(ConnectWithin(g_cfg.relayAddress, g_cfg.relayPort, within(5)));
        if (!cl) break;
        std::string buf;
        ReadEnd e = ReadUntilText(cl.get(), buf, kPrompt, within(1.5));
        if (e == ReadEnd::Matched) held.push_back(std::move(cl));
        else { firstRefused = std::move(cl); firstAnswer = buf + " [" + ReadEndName(e) + "]"; }
    }
    note("%zu clients greeted before the limit; the next got \"%s\"", held.size(), printable(firstAnswer).c_str());
    if (!firstRefused) c.v.fail("the lowered limit never turned a client away");
    std::vector<Fd> beyond;
    for (int i = 0; i < 3; ++i) beyond.push_back(Fd(StartConnect(g_cfg.relayAddress, g_cfg.relayPort)));
    Fd identWaiting(ConnectWithin("127.0.0.1", g_cfg.identPort, within(5)));
    if (identWaiting) SendAll(identWaiting.get(), std::string("1 , 1\r\n"), within(5));

    // One idle second: the listeners must not spin on what they cannot take.
    double cpu0 = cpuSeconds();
    auto t0 = Clock::now();
    while (secondsSince(t0) < 1.0) ::poll(nullptr, 0, 100);
    double cpu1 = cpuSeconds();
    if (cpu0 < 0 || cpu1 < 0 || !programAlive()) {
        c.v.fail("the program ended at the descriptor limit");
        ::prlimit(g_cfg.pid, RLIMIT_NOFILE, &old, nullptr);
        return;
    }
    double cpu = cpu1 - cpu0;
    note("CPU time of the program over one second at the limit: %.3f s (limit %.2f)", cpu, g_cfg.cpuIdleLimit);
    if (cpu > g_cfg.cpuIdleLimit) c.v.fail("the program spun at the descriptor limit: %.3f s CPU in 1 s", cpu);
    g_fig.faults += static_cast<long>(beyond.size()) + 2;

    // Free descriptors: the waiting clients and new ones are served.
    held.clear();
    firstRefused.reset();
    for (auto& b : beyond) {
        std::string buf;
        ReadEnd e = ReadUntilText(b.get(), buf, kPrompt, within(10));
        if (e == ReadEnd::Timeout) c.v.fail("a client that waited at the limit was never served nor closed");
    }
    beyond.clear();
    if (identWaiting) {
        std::string buf;
        ReadEnd e = ReadToClose(identWaiting.get(), buf, within(10));
        if (e == ReadEnd::Timeout) c.v.fail("an ident query made at the limit was never answered nor closed");
        else note("ident query made at the limit: \"%s\" then %s", printable(buf).c_str(), ReadEndName(e));
    }
    identWaiting.reset();
    std::string why;
    bool served = false;
    for (int attempt = 0; attempt < 20 && !served; ++attempt) {
        served = probeRelay(&why);
        if (!served) ::poll(nullptr, 0, 200);
    }
    if (!served) c.v.fail("after descriptors were freed: %s", why.c_str());
    if (!probeIdent(&why)) c.v.fail("after descriptors were freed: %s", why.c_str());

    // Room for a client but not for its outgoing connection: the client
    // should learn so rather than wait for ever. Reported, not judged.
    {
        Destination d;
        rlimit one = old;
        steadyFdsForLimit();
        one.rlim_cur = limitLeaving(kReserved + 1);
        ::prlimit(g_cfg.pid, RLIMIT_NOFILE, &one, nullptr);
        Fd cl;
        if (startRequest(d, cl, "", &why)) {
            std::string buf;
            ReadEnd e = ReadToClose(cl.get(), buf, within(3));
            Fd late(AcceptWithin(d.listener.get(), within(0.1)));
            note("with no descriptor left for the outgoing connection the client got \"%s\" then %s; the destination %s",
                 printable(buf).c_str(), ReadEndName(e), late ? "was reached" : "saw nothing");
        } else {
            note("with room for one descriptor: %s", why.c_str());
        }
        ::prlimit(g_cfg.pid, RLIMIT_NOFILE, &old, nullptr);
    }
    ::prlimit(g_cfg.pid, RLIMIT_NOFILE, &old, nullptr);
}

std::string randomBytes(ByteStream& rnd, size_t n) {
    std::string s(n, '\0');
    rnd.fill(reinterpret_cast<uint8_t*>(s.data()), n);
    return s;
}

// Whether `s` is one well-formed ident reply line.
bool identReplyShape(const std::string& s) {
    size_t i = 0;
    auto number = [&] {
        if (i < s.size() && s[i] == '-') ++i;
        size_t start = i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        return i > start;
    };
    if (!number() || s.compare(i, 3, " , ") != 0) return false;
    i += 3;
    if (!number()) return false;
    std::string rest = s.substr(i);
    return rest == " : ERROR : INVALID-PORT\n\r" || rest == " : ERROR : HIDDEN-USER\n\r" ||
           rest == " : USERID : WIN32 : guest\n\r";
}

void caseHostile(CaseContext& c) {
    ByteStream rnd(g_cfg.seed + 4242);
    // A request text past the bound is a bad address name.
    {
        Fd cl(ConnectWithin(g_cfg.relayAddress, g_cfg.relayPort, within(10)));
        std::string buf;
        ReadUntilText(cl.get(), buf, kPrompt, within(10));
        SendAll(cl.get(), std::string(2000, 'x'), within(5));
        buf.clear();
        ReadEnd e = ReadToClose(cl.get(), buf, within(10));
        note("2000 bytes without a line feed: \"%s\" then %s", printable(buf).c_str(), ReadEndName(e));
        if (buf != kBadAddress || e == ReadEnd::Timeout)
            c.v.fail("overlong request text not refused as a bad address name");
        ++g_fig.faults;
    }
    // One megabyte without a line feed.
    {
        Fd cl(ConnectWithin(g_cfg.relayAddress, g_cfg.relayPort, within(10)));
        std::string buf;
        ReadUntilText(cl.get(), buf, kPrompt, within(10));
        std::string mb(1 << 20, '\0');
        for (auto& ch : mb) { ch = static_cast<char>(rnd.next()); if (ch == '\n') ch = 'n'; }
        size_t sent = 0;
        bool closed = false;
        std::string answer;
        const Deadline dl = within(20);
        while (!closed && !dl.passed()) {
            pollfd p{cl.get(), static_cast<short>(POLLIN | (sent < mb.size() ? POLLOUT : 0)), 0};
            ::poll(&p, 1, dl.msLeft());
            if (p.revents & POLLOUT) {
                ssize_t n = ::send(cl.get(), mb.data() + sent, mb.size() - sent, MSG_NOSIGNAL);
                if (n > 0) sent += static_cast<size_t>(n);
                else if (n < 0 && errno != EAGAIN) closed = true;
            }
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                char tmp[4096];
                ssize_t n = ::recv(cl.get(), tmp, sizeof tmp, 0);
                if (n > 0) answer.append(tmp, static_cast<size_t>(n));
                else if (n == 0 || errno != EAGAIN) closed = true;
            }
        }
        note("1 MB without a line feed: closed after %zu bytes were taken, answer \"%s\"", sent,
             printable(answer).c_str());
        if (!closed) c.v.fail("1 MB without a line feed: the relay never closed the client");
        if (!answer.empty() && answer != kBadAddress) c.v.fail("1 MB without a line feed: answer \"%s\"", printable(answer).c_str());
        ++g_fig.faults;
    }
    // Random bytes to the relay port, a batch at a time.
    {
        int closedByRelay = 0, total = 0;
        for (int batch = 0; batch < 4; ++batch) {
            std::vector<Fd> cls;
            for (int i = 0; i < 25; ++i) {
                Fd cl(ConnectWithin(g_cfg.relayAddress, g_cfg.relayPort, within(10)));
                if (!cl) { c.v.fail("random bytes: connect failed"); continue; }
                std::string buf;
                ReadUntilText(cl.get(), buf, kPrompt, within(10));
                SendAll(cl.get(), randomBytes(rnd, 1 + rnd.below(3000)), within(5));
                cls.push_back(std::move(cl));
            }
            for (auto& cl : cls) {
                std::string buf;
                ReadEnd e = ReadToClose(cl.get(), buf, within(1));
                if (e != ReadEnd::Timeout) ++closedByRelay;
                ++total;
            }
        }
        g_fig.faults += total;
        note("random bytes to the relay port on %d connections: %d answered and closed, the rest left waiting", total,
             closedByRelay);
    }
    // Random bytes to the ident port: one reply line each, then closed.
    {
        int good = 0;
        for (int i = 0; i < 200; ++i) {
            Fd cl(ConnectWithin("127.0.0.1", g_cfg.identPort, within(10)));
            if (!cl) { c.v.fail("ident random bytes: connect failed"); continue; }
            std::string q = randomBytes(rnd, 1 + rnd.below(2000));
            SendAll(cl.get(), q, within(5));
            std::string buf;
            ReadEnd e = ReadToClose(cl.get(), buf, within(10));
            if (e != ReadEnd::Timeout && identReplyShape(buf)) ++good;
            else if (c.v.count() < 4)
                c.v.fail("ident reply to %zu random bytes: \"%s\" then %s", q.size(), printable(buf).c_str(),
                         ReadEndName(e));
        }
        g_fig.faults += 200;
        note("random bytes to the ident port: %d of 200 answered with one reply line and closed", good);
        if (good != 200) c.v.fail("ident: %d of 200 random queries not answered cleanly", 200 - good);
    }
    // A thousand ident connections that never send.
    {
        const int n = 1000;
        // The program holds a bounded number of them, closing the one idle
        // longest for each new one: what it has taken is what it holds plus
        // what it has closed.
        int before = countFds();
        std::vector<Fd> idle;
        auto closedByProgram = [&idle] {
            std::vector<pollfd> fds;
            fds.reserve(idle.size());
            for (const Fd& s : idle) fds.push_back({s.get(), POLLRDHUP, 0});
            if (::poll(fds.data(), fds.size(), 0) <= 0) return 0;
            return static_cast<int>(std::count_if(fds.begin(), fds.end(), [](const pollfd& p) {
                return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
            }));
        };
        int most = before;
        auto taken = [&] {
            const int held = countFds() - before;
            most = std::max(most, before + held);
            return held + closedByProgram();
        };
        // Paced by what the program has taken, so its short listen queue
        // never overflows into retransmission waits.
        const Deadline opening = within(std::min(40.0, 45.0 / g_cfg.slow));
        while (static_cast<int>(idle.size()) < n && !opening.passed()) {
            if (static_cast<int>(idle.size()) - taken() >= 4) {
                ::poll(nullptr, 0, 2);
                continue;
            }
            Fd s(ConnectWithin("127.0.0.1", g_cfg.identPort, within(10)));
            if (!s) break;
            idle.push_back(std::move(s));
        }
        if (static_cast<int>(idle.size()) < n) c.v.fail("only %zu of %d idle ident connections could be made", idle.size(), n);
        // Bounded well below the responder's idle time, so the probes below
        // run while it still holds the idle connections.
        const Deadline accepted = within(5);
        while (countFds() - before + closedByProgram() < static_cast<int>(idle.size()) && !accepted.passed()) {
            ::poll(nullptr, 0, 50);
            most = std::max(most, countFds());
        }
        most = std::max(most, countFds());
        note("%zu idle ident connections open; the program held up to %d descriptors at once (%d before) and closed %d "
             "of them",
             idle.size(), most, before, closedByProgram());
        std::string why;
        if (!probeRelay(&why)) c.v.fail("with idle ident connections: %s", why.c_str());
        if (!probeIdent(&why)) c.v.fail("with idle ident connections: %s", why.c_str());
        g_fig.faults += static_cast<long>(idle.size());
        idle.clear();
    }
}

// ---------------------------------------------------------------- floods
//
// The flood table (--list floods): each case runs on a program of its own
// under a fixed descriptor limit (the wrapper starts it so), floods it the
// way a hostile or merely busy crowd would, and then asks what every
// client needs: a newcomer greeted and served, and ident answering about
// it, within the answer time. The program's descriptors are sampled every
// 100 ms meanwhile.

const std::string kGuestReply = " : USERID : WIN32 : guest\n\r";

double answerSeconds() { return g_cfg.answerSeconds * g_cfg.slow; }

// The program's open descriptors, read every 100 ms on a thread of its own
// from construction until stop().
class FdSampler {
public:
    FdSampler() : m_thread([this] { run(); }) {}
    ~FdSampler() { stop(); }
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    int peak() const { return m_peak; }
    long samples() const { return m_samples; }

private:
    void run() {
        while (!m_stop) {
            const int n = countFds();
            if (n > m_peak) m_peak = n;
            ++m_samples;
            ::poll(nullptr, 0, 100);
        }
    }
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_peak{0};
    std::atomic<long> m_samples{0};
    std::thread m_thread;
};

long programFdLimit() {
    rlimit rl{};
    if (::prlimit(g_cfg.pid, RLIMIT_NOFILE, nullptr, &rl) != 0) return -1;
    return static_cast<long>(rl.rlim_cur);
}

// Descriptors stay within the program's limit, and the figure is shown.
void judgeFdPeak(CaseContext& c, const FdSampler& s, int baseline) {
    const long limit = programFdLimit();
    note("program descriptors: %d before, peak %d in %ld samples 100 ms apart, limit %ld", baseline, s.peak(),
         s.samples(), limit);
    if (limit > 0 && s.peak() > limit) c.v.fail("the program held %d descriptors, over its limit of %ld", s.peak(), limit);
}

// A crowd of clients driven from one poll loop. Each connects; when it
// has a line it sends it once the prompt has come; it is answered once
// one of the plan's answers has arrived, and then holds its socket open
// until the crowd is dropped. Without answers, connecting is all.
struct CrowdPlan {
    std::string address;
    uint16_t port = 0;
    int count = 0;
    int window = 16;       // connections not yet answered at any one time
    std::string line;      // sent after the prompt
    std::vector<std::string> answers;
    double answerSeconds = 5; // from the start of a member's connect
    double budget = 60;    // for the whole crowd (both grow with QUORVANE_LOAD_SLOW)
};

struct CrowdMember {
    Fd fd;
    Clock::time_point started;
    std::string got;
    bool connected = false;
    bool sent = false;
    int answer = -1;          // index into the plan's answers
    double answeredAfter = 0; // seconds from the start of its connect
    bool closed = false;      // the program ended it before an answer
    bool refused = false;     // the connection itself failed
    bool timedOut = false;
    bool finished() const { return answer >= 0 || closed || refused || timedOut; }
};

struct CrowdResult {
    std::vector<CrowdMember> members;
    std::vector<int> perAnswer;
    int closed = 0, refused = 0, timedOut = 0, notStarted = 0;
    int stillConnecting = 0; // of those timed out: the handshake itself never completed
    double slowest = 0; // of the answered
    double took = 0;
    std::string example; // what one unanswered member heard

    int answered() const {
        int n = 0;
        for (int k : perAnswer) n += k;
        return n;
    }
    std::string summary(const std::vector<std::string>& names) const {
        std::string s;
        for (size_t i = 0; i < perAnswer.size(); ++i)
            s += std::to_string(perAnswer[i]) + " " + names[i] + ", ";
        char tail[256];
        std::snprintf(tail, sizeof tail,
                      "%d closed without an answer, %d heard nothing in time (%d of them connected), "
                      "%d could not connect, %d not started; slowest answer %.2f s; %.1f s in all",
                      closed, timedOut, timedOut - stillConnecting, refused, notStarted, slowest, took);
        return s + tail;
    }
};

CrowdResult runCrowd(const CrowdPlan& plan) {
    CrowdResult r;
    r.members.resize(static_cast<size_t>(plan.count));
    r.perAnswer.assign(std::max<size_t>(1, plan.answers.size()), 0); // without answers: connected
    const auto t0 = Clock::now();
    const double budget = plan.budget * g_cfg.slow;
    const double answerLimit = plan.answerSeconds * g_cfg.slow;
    int started = 0, finished = 0;
    std::vector<pollfd> pfds;
    std::vector<int> who;
    char buf[4096];
    auto finish = [&](CrowdMember& m) {
        ++finished;
        if (m.answer >= 0) {
            ++r.perAnswer[static_cast<size_t>(m.answer)];
            r.slowest = std::max(r.slowest, m.answeredAfter);
        } else if (r.example.empty() && !m.refused) {
            r.example = printable(m.got, 120);
        }
        if (m.closed) ++r.closed;
        if (m.refused) ++r.refused;
        if (m.timedOut) ++r.timedOut;
        if (m.timedOut && !m.connected) ++r.stillConnecting;
    };
    auto answered = [&](CrowdMember& m) {
        if (plan.answers.empty()) {
            if (m.connected) m.answer = 0;
            return m.connected;
        }
        for (size_t i = 0; i < plan.answers.size(); ++i)
            if (contains(m.got, plan.answers[i])) {
                m.answer = static_cast<int>(i);
                m.answeredAfter = secondsSince(m.started);
                return true;
            }
        return false;
    };
    while (finished < plan.count && secondsSince(t0) < budget) {
        while (started < plan.count && started - finished < plan.window) {
            CrowdMember& m = r.members[static_cast<size_t>(started++)];
            m.started = Clock::now();
            m.fd = Fd(StartConnect(plan.address, plan.port));
            if (!m.fd) { m.refused = true; finish(m); }
        }
        pfds.clear();
        who.clear();
        for (int i = 0; i < started; ++i) {
            CrowdMember& m = r.members[static_cast<size_t>(i)];
            if (m.finished()) continue;
            if (secondsSince(m.started) > answerLimit) { m.timedOut = true; finish(m); continue; }
            pfds.push_back({m.fd.get(), static_cast<short>(m.connected ? POLLIN : POLLOUT), 0});
            who.push_back(i);
        }
        if (pfds.empty()) continue;
        if (::poll(pfds.data(), pfds.size(), 20) <= 0) continue;
        for (size_t k = 0; k < pfds.size(); ++k) {
            if (!pfds[k].revents) continue;
            CrowdMember& m = r.members[static_cast<size_t>(who[k])];
            if (!m.connected) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(m.fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) { m.refused = true; finish(m); continue; }
                m.connected = true;
                if (answered(m)) finish(m);
                continue;
            }
            ssize_t n = ::recv(m.fd.get(), buf, sizeof buf, 0);
            if (n > 0) m.got.append(buf, static_cast<size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR)) { m.closed = true; finish(m); continue; }
            if (!plan.line.empty() && !m.sent && contains(m.got, kPrompt)) {
                m.sent = true;
                ::send(m.fd.get(), plan.line.data(), plan.line.size(), MSG_NOSIGNAL);
            }
            if (answered(m)) finish(m);
        }
    }
    for (auto& m : r.members)
        if (!m.finished() && m.fd) { m.timedOut = true; finish(m); }
    r.notStarted = plan.count - started;
    r.took = secondsSince(t0);
    return r;
}

// The relay's own outgoing port and the destination's port of a tunnel,
// as the destination sees them: the pair an ident query names.
std::string identPair(const Tunnel& t, const Destination& d) {
    return std::to_string(PeerPort(t.dest.get())) + " , " + std::to_string(d.port);
}

// What every flood must leave: a newcomer greeted within the answer time,
// its tunnel carrying bytes both ways, and an ident query about that
// tunnel answered within the answer time. A program that does not greet
// in time is watched a little longer, to show when it recovers.
// `roomFreed` says that a slot was just given up: a newcomer that still
// meets the full table tries again.
void expectService(CaseContext& c, const char* after, bool roomFreed = false) {
    const double limit = answerSeconds();
    const auto t0 = Clock::now();
    Destination d;
    Tunnel t;
    std::string buf;
    ReadEnd e = ReadEnd::Timeout;
    int attempts = 0;
    while (secondsSince(t0) < std::max(limit, 40.0 * g_cfg.slow)) {
        ++attempts;
        buf.clear();
        t.client = Fd(ConnectWithin(g_cfg.relayAddress, g_cfg.relayPort, within(2)));
        if (!t.client) { ::poll(nullptr, 0, 100); continue; }
        e = ReadUntil(t.client.get(), buf, [](const std::string& b) { return contains(b, kPrompt) || contains(b, kTooMany); },
                      within(2));
        if (e == ReadEnd::Matched && contains(buf, kPrompt)) break;
        if (e == ReadEnd::Matched && !roomFreed) break;
        t.client.reset();
        ::poll(nullptr, 0, 50);
    }
    const double greetedAfter = secondsSince(t0);
    const bool greeted = t.client && contains(buf, kPrompt);
    if (!greeted) {
        c.v.fail("after %s: a new client was not greeted within %.1f s, nor in %.1f s of %d tries (last heard \"%s\", %s)",
                 after, limit, greetedAfter, attempts, printable(buf).c_str(), ReadEndName(e));
        return;
    }
    if (greetedAfter > limit)
        c.v.fail("after %s: a new client was greeted only %.2f s after it began to try (%d tries), not within %.1f s",
                 after, greetedAfter, attempts, limit);
    note("after %s: a new client greeted %.3f s after it began to try (%d tries)", after, greetedAfter, attempts);
    std::string why;
    if (!SendAll(t.client.get(), d.requestLine(), within(5)) || !readPatched(t, &why)) {
        c.v.fail("after %s: the new client's tunnel was not made: %s", after, why.c_str());
        return;
    }
    t.dest = Fd(AcceptWithin(d.listener.get(), within(10)));
    if (!t.dest) { c.v.fail("after %s: the new client's destination saw no connection", after); return; }
    // The destination echoes what it gets.
    const std::string ping = "ping after the flood\r\n";
    std::string atDest, atClient = t.early;
    bool echoed = SendAll(t.client.get(), ping, within(5)) &&
                  ReadUntilCount(t.dest.get(), atDest, ping.size(), within(10)) == ReadEnd::Matched &&
                  SendAll(t.dest.get(), atDest, within(5)) &&
                  ReadUntilCount(t.client.get(), atClient, ping.size(), within(10)) == ReadEnd::Matched &&
                  atClient == ping;
    if (!echoed)
        c.v.fail("after %s: the echo through the new tunnel came back as \"%s\" (the destination got \"%s\")", after,
                 printable(atClient).c_str(), printable(atDest).c_str());
    // Ident about that tunnel, from the destination's host.
    const auto i0 = Clock::now();
    const std::string pair = identPair(t, d);
    std::string reply;
    Fd q(ConnectWithin("127.0.0.1", g_cfg.identPort, within(limit)));
    ReadEnd qe = ReadEnd::Error;
    if (q && SendAll(q.get(), pair + "\r\n", within(limit))) qe = ReadToClose(q.get(), reply, within(limit));
    const double identAfter = secondsSince(i0);
    if (reply != pair + kGuestReply || qe != ReadEnd::Eof || identAfter > limit)
        c.v.fail("after %s: ident query \"%s\" got \"%s\" then %s after %.3f s (want the USERID reply within %.1f s)",
                 after, pair.c_str(), printable(reply).c_str(), ReadEndName(qe), identAfter, limit);
    else
        note("after %s: ident answered about the new tunnel in %.3f s", after, identAfter);
    ++g_fig.sessions;
}

// 1000 clients each send an empty request line, are told it is a bad
// address name, and keep their sockets open.
void caseFloodBadRequests(CaseContext& c) {
    FdSampler fds;
    CrowdPlan plan{g_cfg.relayAddress, g_cfg.relayPort, g_cfg.floodClients, 16, "\r\n", {kBadAddress, kTooMany}};
    CrowdResult r = runCrowd(plan);
    note("%d clients sent an empty request line: %s", plan.count,
         r.summary({"told \"Bad address name!\"", "turned away"}).c_str());
    if (r.answered() != plan.count)
        c.v.fail("%d of %d clients with an empty request line got no answer (one heard \"%s\")",
                 plan.count - r.answered(), plan.count, r.example.c_str());
    expectService(c, "the flood of kept-open bad requests");
    judgeFdPeak(c, fds, c.fdBefore);
    g_fig.faults += plan.count;
}

// 1000 connections to the ident port that never send a byte.
void caseFloodIdent(CaseContext& c) {
    FdSampler fds;
    CrowdPlan plan{"127.0.0.1", g_cfg.identPort, g_cfg.floodClients, 16, "", {}};
    CrowdResult r = runCrowd(plan);
    note("%d silent ident connections: %d connected, %d refused, %d not made in time (%.1f s)", plan.count,
         r.answered(), r.refused, r.timedOut + r.notStarted, r.took);
    steadyFds(5);
    expectService(c, "the flood of silent ident connections");
    judgeFdPeak(c, fds, c.fdBefore);
    g_fig.faults += plan.count;
}

// A full table of 100 tunnels, then 1000 clients turned away that keep
// their sockets open; the tunnels go on, and a slot given up is taken by
// a newcomer.
void caseFloodTurnedAway(CaseContext& c) {
    FdSampler fds;
    const int n = 100;
    Destination d;
    std::vector<Tunnel> tunnels(n);
    for (int i = 0; i < n; ++i) {
        std::string why;
        if (!openTunnel(d, tunnels[i], &why)) { c.v.fail("tunnel %d: %s", i, why.c_str()); return; }
    }
    CrowdPlan plan{g_cfg.relayAddress, g_cfg.relayPort, g_cfg.floodClients, 16, "", {kTooMany, kPrompt}};
    CrowdResult r = runCrowd(plan);
    note("%d tunnels, then %d more clients: %s", n, plan.count, r.summary({"turned away", "greeted"}).c_str());
    if (r.perAnswer[0] != plan.count)
        c.v.fail("%d of %d clients beyond a full table were not told \"Too many connections, try again later.\" "
                 "(%d greeted, %d closed without a word, %d heard nothing; one heard \"%s\")",
                 plan.count - r.perAnswer[0], plan.count, r.perAnswer[1], r.closed, r.timedOut, r.example.c_str());
    int carrying = 0;
    for (int i = 0; i < n; ++i) {
        std::string got;
        if (SendAll(tunnels[i].client.get(), std::string("u"), within(5)) &&
            ReadUntilCount(tunnels[i].dest.get(), got, 1, within(10)) == ReadEnd::Matched && got == "u")
            ++carrying;
    }
    if (carrying != n) c.v.fail("%d of %d tunnels stopped carrying bytes during the flood", n - carrying, n);
    tunnels[0] = Tunnel{};
    expectService(c, "the flood of kept-open turned-away clients beside a full table", true);
    judgeFdPeak(c, fds, c.fdBefore);
    g_fig.sessions += n;
    g_fig.faults += plan.count;
}

// 20 sessions ask for a name whose 24 addresses never answer (a listener
// whose queue is full drops every attempt's SYN); the attempts each keeps
// open at once stay few, and everyone else is served meanwhile.
void caseFloodDeadAddresses(CaseContext& c) {
    const int sessions = 20;
    // The client, the remote leg's own socket (it takes the winner's
    // connection) and two attempts racing.
    const int perSession = 4;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int addresses = 0;
    if (::getaddrinfo(g_cfg.deadName.c_str(), "1", &hints, &found) == 0)
        for (addrinfo* a = found; a; a = a->ai_next) ++addresses;
    if (found) ::freeaddrinfo(found);
    if (addresses < 24) {
        c.v.fail("%s has %d addresses here, not 24 (run_load_suite.sh writes them to the namespace's hosts file)",
                 g_cfg.deadName.c_str(), addresses);
        return;
    }
    uint16_t port = 0;
    Fd dead(ListenOn("0.0.0.0", port, {.backlog = 0, .nonBlocking = true, .reuseAddress = true}));
    if (!dead) { c.v.fail("no listener for the dead addresses"); return; }
    std::vector<Fd> fillers;
    for (int i = 0; i < 8; ++i) fillers.push_back(Fd(StartConnect("127.0.0.1", port)));
    FdSampler fds;
    const int baseline = countFds();
    const std::string line = g_cfg.deadName + " " + std::to_string(port) + "\r\n";
    // A few at a time, so that no client waits in the listen queue: this
    // case is about the attempts, the burst case about the queue.
    CrowdPlan plan{g_cfg.relayAddress, g_cfg.relayPort, sessions, 4, line, {kTrying}, 10, 30};
    CrowdResult r = runCrowd(plan);
    note("%d sessions asked for %s (%d addresses): %s", sessions, g_cfg.deadName.c_str(), addresses,
         r.summary({"trying"}).c_str());
    if (r.answered() != sessions) c.v.fail("%d of %d sessions never heard \"Trying to patch you through... \"",
                                           sessions - r.answered(), sessions);
    // Long enough for every address to have had its turn at 250 ms apart.
    const auto t0 = Clock::now();
    int most = baseline;
    while (secondsSince(t0) < 7.5) {
        ::poll(nullptr, 0, 100);
        most = std::max(most, countFds());
    }
    note("descriptors 7.5 s in: %d before the requests, %d at most (%+d for %d sessions)", baseline, most,
         most - baseline, sessions);
    if (most - baseline > sessions * perSession + 8)
        c.v.fail("%d sessions trying dead addresses held %d descriptors more than before (more than %d each)",
                 sessions, most - baseline, perSession);
    expectService(c, "20 sessions trying 24 dead addresses each");
    judgeFdPeak(c, fds, c.fdBefore);
    g_fig.sessions += sessions;
}

// 1000 clients connect at once, three times: each is greeted or turned
// away within the answer time; none is left connected and unanswered.
void caseBurst(CaseContext& c) {
    FdSampler fds;
    const int rounds = 3;
    for (int round = 1; round <= rounds; ++round) {
        CrowdPlan plan{g_cfg.relayAddress, g_cfg.relayPort, g_cfg.floodClients, g_cfg.floodClients, "",
                       {kPrompt, kTooMany}, g_cfg.answerSeconds, 30};
        CrowdResult r = runCrowd(plan);
        note("round %d, %d clients at once: %s", round, plan.count, r.summary({"greeted", "turned away"}).c_str());
        if (r.answered() != plan.count)
            c.v.fail("round %d: %d of %d clients were neither greeted nor turned away within %.1f s "
                     "(%d closed without a word, %d heard nothing, %d could not connect; one heard \"%s\")",
                     round, plan.count - r.answered(), plan.count, answerSeconds(), r.closed, r.timedOut, r.refused,
                     r.example.c_str());
        r.members.clear();
        settleFds(c.fdOwnBefore, 40);
        g_fig.sessions += r.perAnswer[0];
        g_fig.faults += r.perAnswer[1];
    }
    expectService(c, "three bursts");
    judgeFdPeak(c, fds, c.fdBefore);
}

// The program's connected sockets with local port `port` (`local`) or
// peer port `port`, as the kernel shows them: the port at the end not
// filtered on, and
// the receive queue (what the program has not read) or the send queue
// (what it wrote and the peer has not yet taken).
std::vector<std::pair<uint16_t, long>> socketQueues(uint16_t port, bool local, bool sendQueue) {
    std::vector<std::pair<uint16_t, long>> out;
    const std::string cmd = std::string("ss -Htn state established '( ") + (local ? "sport" : "dport") + " = :" +
                            std::to_string(port) + " )' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        long recvq = 0, sendq = 0;
        char here[128] = {}, there[128] = {};
        if (std::sscanf(line, "%ld %ld %127s %127s", &recvq, &sendq, here, there) != 4) continue;
        const char* colon = std::strrchr(local ? there : here, ':');
        if (colon) out.emplace_back(static_cast<uint16_t>(std::atoi(colon + 1)), sendQueue ? sendq : recvq);
    }
    ::pclose(p);
    return out;
}

// SIGTERM while 50 clients push to destinations that read slowly: each
// destination gets every byte the relay took from its client and then
// its end, or a reset; an orderly end after a loss is the fault. The
// program ends with this case.
void caseSigterm(CaseContext& c) {
    const int n = 50;
    Destination d;
    std::vector<Tunnel> tunnels(n);
    std::vector<std::unique_ptr<Flow>> flows;
    std::vector<End2> ends(2 * n);
    for (int i = 0; i < n; ++i) {
        std::string why;
        if (!openTunnel(d, tunnels[i], &why)) { c.v.fail("tunnel %d: %s", i, why.c_str()); return; }
        shrinkTestBuffers(tunnels[i]);
        flows.push_back(std::make_unique<Flow>(g_cfg.seed + 3000 + i, 1ull << 40));
        ends[2 * i] = End2{tunnels[i].client.get(), flows.back().get(), nullptr};
        ends[2 * i + 1] = End2{tunnels[i].dest.get(), nullptr, flows.back().get()};
    }
    std::vector<End2*> clients, dests;
    for (int i = 0; i < n; ++i) { clients.push_back(&ends[2 * i]); dests.push_back(&ends[2 * i + 1]); }
    // Busy: clients push all they can; destinations take a little, 100 ms
    // at a time, for two seconds.
    for (End2* e : dests) e->reading = false;
    const auto t0 = Clock::now();
    while (secondsSince(t0) < 2.0) {
        pump(clients, [&] { return false; }, 0.1 / g_cfg.slow);
        for (End2* e : dests) {
            uint8_t tmp[8192];
            ssize_t m = ::recv(e->fd, tmp, sizeof tmp, MSG_DONTWAIT);
            if (m > 0) feed(*e, tmp, static_cast<size_t>(m));
        }
    }
    // Still: nothing moves, so what the relay took can be counted.
    ::poll(nullptr, 0, 300);
    const auto unread = socketQueues(g_cfg.relayPort, true, false);
    const auto toDest = socketQueues(d.port, false, true);
    std::vector<uint64_t> taken(n, 0);
    int counted = 0;
    for (int i = 0; i < n; ++i) {
        int outq = 0;
        ::ioctl(tunnels[i].client.get(), TIOCOUTQ, &outq);
        const uint16_t port = LocalPort(tunnels[i].client.get());
        long pending = -1;
        for (auto& [p, q] : unread)
            if (p == port) pending = q;
        if (pending < 0) continue;
        ++counted;
        const uint64_t held = static_cast<uint64_t>(outq) + static_cast<uint64_t>(pending);
        taken[i] = flows[i]->sent > held ? flows[i]->sent - held : 0;
    }
    if (counted != n) { c.v.fail("the relay's unread input could be counted for %d of %d clients (ss)", counted, n); return; }
    // What the program itself holds: taken, and neither written toward the
    // destination nor read there. Without any, the case shows nothing.
    uint64_t atDest = 0, allTaken = 0, held = 0;
    int holding = 0;
    for (int i = 0; i < n; ++i) {
        atDest += flows[i]->received;
        allTaken += taken[i];
        int unreadAtDest = 0;
        ::ioctl(tunnels[i].dest.get(), FIONREAD, &unreadAtDest);
        long queued = 0;
        for (auto& [p, q] : toDest)
            if (p == PeerPort(tunnels[i].dest.get())) queued = q;
        const uint64_t beyond = flows[i]->received + static_cast<uint64_t>(unreadAtDest) + static_cast<uint64_t>(queued);
        if (taken[i] > beyond) { held += taken[i] - beyond; ++holding; }
    }
    note("%d busy tunnels: the relay took %llu bytes from its clients, destinations have read %llu so far; "
         "the program itself held %llu bytes in %d sessions", n, (unsigned long long)allTaken,
         (unsigned long long)atDest, (unsigned long long)held, holding);
    if (held == 0) note("(the program held nothing of its own: this run cannot show a loss)");

    const auto s0 = Clock::now();
    ::kill(g_cfg.pid, SIGTERM);
    // The destinations now read all they are given, until the end.
    for (End2* e : dests) e->reading = true;
    for (End2* e : clients) e->sending = false;
    double endedAfter = -1;
    auto watchEnd = [&] {
        if (endedAfter < 0 && !programAlive()) endedAfter = secondsSince(s0);
    };
    pump(dests, [&] {
        for (End2* e : dests)
            if (!e->eof && !e->error) return false;
        return true;
    }, 30, watchEnd);
    const Deadline gone = within(30);
    while (programAlive() && !gone.passed()) ::poll(nullptr, 0, 20);
    watchEnd();
    if (endedAfter >= 0) note("the program had ended %.1f s after SIGTERM (looked at every 0.1 s)", endedAfter);
    int whole = 0, resets = 0, lost = 0, open = 0;
    uint64_t missing = 0, worst = 0;
    for (int i = 0; i < n; ++i) {
        const End2& e = ends[2 * i + 1];
        const Flow& f = *flows[i];
        g_fig.bytesChecked += static_cast<long long>(f.received);
        if (f.firstBad != UINT64_MAX)
            c.v.fail("tunnel %d: the destination's byte %llu is not what the client sent", i,
                     (unsigned long long)f.firstBad);
        if (e.error) { ++resets; continue; }
        if (!e.eof) { ++open; continue; }
        if (f.received >= taken[i]) { ++whole; continue; }
        ++lost;
        missing += taken[i] - f.received;
        worst = std::max(worst, taken[i] - f.received);
        c.v.fail("tunnel %d: an orderly end after %llu of the %llu bytes the relay took from its client", i,
                 (unsigned long long)f.received, (unsigned long long)taken[i]);
    }
    note("after SIGTERM: %d destinations got every byte then their end, %d a reset, %d an orderly end after a loss "
         "(%llu bytes missing, up to %llu in one), %d neither within 30 s",
         whole, resets, lost, (unsigned long long)missing, (unsigned long long)worst, open);
    if (open) c.v.fail("%d destinations saw neither an end nor a reset within 30 s of SIGTERM", open);
    if (programAlive()) c.v.fail("the program still ran 30 s after SIGTERM");
    g_fig.sessions += n;
    g_fig.faults += n;
}

// ---------------------------------------------------------------- endings

// What has left `fd`'s end of a stream that sent `sent` bytes: what the
// peer's kernel acknowledged, whatever became of it there. The kernel's
// count takes in the FIN once it is acknowledged, and everything the end
// sent before the stream began (`ahead`: a client's SYN and its request
// line, see aheadOf); it still reads after the connection was reset.
uint64_t bytesLeft(int fd, uint64_t sent, uint64_t ahead) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return sent;
    return std::min<uint64_t>(info.tcpi_bytes_acked > ahead ? info.tcpi_bytes_acked - ahead : 0, sent);
}

// What a tunnel's end sent before its stream: the client, its SYN and the
// request line; the destination, nothing.
uint64_t aheadOf(const Destination& d, bool client) {
    return client ? 1 + d.requestLine().size() : 0;
}

// The SHA-256 of the first `n` bytes of the stream `seed` makes.
std::array<uint8_t, 32> streamDigest(uint64_t seed, uint64_t n) {
    ByteStream gen(seed);
    Sha256 h;
    std::vector<uint8_t> buf(65536);
    while (n > 0) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
        gen.fill(buf.data(), k);
        h.Update(buf.data(), k);
        n -= k;
    }
    return h.Digest();
}

// One direction of one session, as its two ends saw it.
struct Leg {
    uint64_t seed = 0;
    const Flow* flow = nullptr;
    uint64_t left = 0; // bytes that left the sender
    const End2* receiver = nullptr;
};

// What a row allows the receiver's end to be. An orderly end always needs
// every byte that left the sender.
struct Allowed {
    bool orderly = false;
    bool reset = false;
    bool allBeforeReset = false; // a reset only after every byte that left
};
constexpr Allowed kOrderly{true, false, false};
constexpr Allowed kAllThenReset{false, true, true};
constexpr Allowed kOrderlyOrReset{true, true, false};
constexpr Allowed kReset{false, true, false};

const char* endingName(const End2& e) {
    if (e.eof) return "orderly";
    if (e.error == ECONNRESET) return "reset";
    if (e.error) return std::strerror(e.error);
    return "open";
}

// Prints a row of the table (totals and ends counted, for a row of many
// sessions) and fails every leg that breaks it. Returns the resets seen.
// `judgeEnds` false: the bytes are checked, how each stream ended only
// reported.
int judgeRow(CaseContext& c, const char* what, Allowed allowed, const std::vector<Leg>& legs, bool judgeEnds = true) {
    uint64_t left = 0, got = 0;
    int orderly = 0, resets = 0, other = 0;
    for (size_t i = 0; i < legs.size(); ++i) {
        const Leg& l = legs[i];
        const Flow& f = *l.flow;
        const End2& r = *l.receiver;
        left += l.left;
        got += f.received;
        g_fig.bytesChecked += static_cast<long long>(f.received);
        const bool isOrderly = r.eof;
        const bool isReset = !r.eof && r.error == ECONNRESET;
        (isOrderly ? orderly : isReset ? resets : other)++;
        const std::string who = legs.size() > 1 ? std::string(what) + ", session " + std::to_string(i) : what;
        if (f.received > l.left)
            c.v.fail("%s: the receiver got %llu bytes, more than the %llu that left the sender", who.c_str(),
                     (unsigned long long)f.received, (unsigned long long)l.left);
        if (f.firstBad != UINT64_MAX || r.unexpected || streamDigest(l.seed, f.received) != f.recvHash.Digest())
            c.v.fail("%s: the bytes received differ from those sent (SHA-256; first wrong byte %lld, %llu beyond)",
                     who.c_str(), f.firstBad == UINT64_MAX ? -1LL : (long long)f.firstBad,
                     (unsigned long long)r.unexpected);
        if (!judgeEnds) continue;
        if (isOrderly && f.received < l.left)
            c.v.fail("%s: an orderly end after %llu of the %llu bytes that left the sender", who.c_str(),
                     (unsigned long long)f.received, (unsigned long long)l.left);
        else if ((isOrderly && !allowed.orderly) || (isReset && !allowed.reset) || (!isOrderly && !isReset))
            c.v.fail("%s: the receiver's stream ended %s after %llu of %llu bytes", who.c_str(), endingName(r),
                     (unsigned long long)f.received, (unsigned long long)l.left);
        else if (isReset && allowed.allBeforeReset && f.received != l.left)
            c.v.fail("%s: a reset after %llu of the %llu bytes that left the sender", who.c_str(),
                     (unsigned long long)f.received, (unsigned long long)l.left);
    }
    std::string ends;
    if (legs.size() == 1) ends = endingName(*legs[0].receiver);
    else {
        ends = std::to_string(orderly) + " orderly, " + std::to_string(resets) + " reset";
        if (other) ends += ", " + std::to_string(other) + " neither";
    }
    note("%-68s %12llu %12llu  %s", what, (unsigned long long)left, (unsigned long long)got, ends.c_str());
    return resets;
}

// One side sends 1 MiB and resets once the relay has taken all of it; the
// other reads only then (unless the relay could not take it all without).
void endingByReset(CaseContext& c, const Destination& d, bool clientResets, const char* what) {
    Tunnel t;
    std::string why;
    if (!openTunnel(d, t, &why)) { c.v.fail("%s: %s", what, why.c_str()); return; }
    const uint64_t seed = g_cfg.seed + 7000 + (clientResets ? 0 : 1);
    Flow f(seed, 1 << 20);
    Fd& resetter = clientResets ? t.client : t.dest;
    Fd& other = clientResets ? t.dest : t.client;
    End2 snd{resetter.get(), &f, nullptr}, rcv{other.get(), nullptr, &f};
    rcv.reading = false;
    auto allTaken = [&] {
        int outq = 0;
        return f.sent == f.total && ::ioctl(resetter.get(), TIOCOUTQ, &outq) == 0 && outq == 0;
    };
    std::vector<End2*> both{&snd, &rcv};
    if (!pump(both, allTaken, 5)) {
        note("(%s: the relay took %llu bytes without the receiver reading; it reads from now on)", what,
             (unsigned long long)bytesLeft(resetter.get(), f.sent, aheadOf(d, clientResets)));
        rcv.reading = true;
        if (!pump(both, allTaken, 20)) {
            c.v.fail("%s: the relay took %llu of the %llu bytes within 25 s", what,
                     (unsigned long long)bytesLeft(resetter.get(), f.sent, aheadOf(d, clientResets)), (unsigned long long)f.total);
            return;
        }
    }
    const uint64_t before = f.received;
    resetter.resetHard();
    ++g_fig.faults;
    rcv.reading = true;
    std::vector<End2*> receiver{&rcv};
    pump(receiver, [&] { return rcv.eof || rcv.error; }, 20);
    char row[160];
    std::snprintf(row, sizeof row, "%s (%llu read before it)", what, (unsigned long long)before);
    judgeRow(c, row, kAllThenReset, {{seed, &f, f.sent, &rcv}});
    ++g_fig.sessions;
}

// One side sends 1 MiB and ends its half; the other answers with 256 KiB
// once it has seen that end, then ends its own half.
void endingByHalfClose(CaseContext& c, const Destination& d, bool clientCloses, const char* what,
                       const char* answerWhat) {
    Tunnel t;
    std::string why;
    if (!openTunnel(d, t, &why)) { c.v.fail("%s: %s", what, why.c_str()); return; }
    const uint64_t seed = g_cfg.seed + 7100 + (clientCloses ? 0 : 10);
    Flow first(seed, 1 << 20), answer(seed + 1, 256 << 10);
    const int closerFd = clientCloses ? t.client.get() : t.dest.get();
    const int answererFd = clientCloses ? t.dest.get() : t.client.get();
    End2 closer{closerFd, &first, &answer}, answerer{answererFd, &answer, &first};
    closer.after = End2::After::Shutdown;
    answerer.after = End2::After::Shutdown;
    answerer.sending = false;
    std::vector<End2*> both{&closer, &answerer};
    pump(both, [&] { return answerer.eof || answerer.error; }, 20);
    if (answerer.eof) {
        answerer.sending = true;
        pump(both, [&] { return closer.eof || closer.error; }, 20);
    }
    judgeRow(c, what, kOrderly, {{seed, &first, bytesLeft(closerFd, first.sent, aheadOf(d, clientCloses)), &answerer}});
    judgeRow(c, answerWhat, kOrderly, {{seed + 1, &answer, bytesLeft(answererFd, answer.sent, aheadOf(d, !clientCloses)), &closer}});
    ++g_fig.sessions;
}

// Where the program writes its log, when that is a file: the driver can
// read it there.
struct ProgramLog {
    Fd fd;
    off_t from = 0;
    ProgramLog() {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/fd/1", static_cast<int>(g_cfg.pid));
        fd = Fd(::open(path, O_RDONLY | O_CLOEXEC));
        struct stat st{};
        if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
        if (fd) from = st.st_size;
    }
    // The lines written since this was made.
    std::string since() const {
        std::string out;
        if (!fd) return out;
        char buf[65536];
        for (off_t at = from; out.size() < (4u << 20);) {
            ssize_t n = ::pread(fd.get(), buf, sizeof buf, at);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
            at += n;
        }
        return out;
    }
};

// The stop: sessions of three kinds, then SIGTERM. Clients push 4 MiB each
// to destinations that read slowly; destinations push 4 MiB each to
// clients that read slowly; clients push without end to destinations that
// read slowly. After SIGTERM the receivers of the first two kinds read all
// they are given, those of the third go on slowly, and the senders go on
// pushing. Once the program has ended, every receiver reads to its end.
void endingByStop(CaseContext& c, const Destination& d) {
    const int perKind = 20, endless = 4;
    const uint64_t pushed = 4ull << 20;
    struct Session {
        Tunnel t;
        uint64_t seed = 0;
        std::unique_ptr<Flow> flow;
        End2 sender, receiver;
        int kind = 0; // 0 client pushes, 1 destination pushes, 2 client pushes without end
    };
    std::vector<Session> sessions(2 * perKind + endless);
    for (size_t i = 0; i < sessions.size(); ++i) {
        Session& s = sessions[i];
        std::string why;
        if (!openTunnel(d, s.t, &why)) { c.v.fail("stop, session %zu: %s", i, why.c_str()); return; }
        s.kind = i < perKind ? 0 : i < 2 * perKind ? 1 : 2;
        s.seed = g_cfg.seed + 7200 + i;
        s.flow = std::make_unique<Flow>(s.seed, s.kind == 2 ? 1ull << 40 : pushed);
        const bool clientSends = s.kind != 1;
        const int sendFd = clientSends ? s.t.client.get() : s.t.dest.get();
        const int recvFd = clientSends ? s.t.dest.get() : s.t.client.get();
        int small = 64 * 1024;
        ::setsockopt(sendFd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(recvFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        s.sender = End2{sendFd, s.flow.get(), nullptr};
        s.receiver = End2{recvFd, nullptr, s.flow.get()};
    }
    // A slow receiver takes 8 KiB a round; a fast one is pumped.
    auto sip = [](End2& e) {
        if (e.eof || e.error) return;
        uint8_t tmp[8192];
        ssize_t m = ::recv(e.fd, tmp, sizeof tmp, MSG_DONTWAIT);
        if (m > 0) feed(e, tmp, static_cast<size_t>(m));
        else if (m == 0) e.eof = true;
        else if (errno != EAGAIN && errno != EINTR) e.error = errno;
    };
    bool stopped = false, gone = false;
    auto receiverEnded = [](const End2& e) { return e.eof || e.error; };
    auto round = [&] {
        std::vector<End2*> pumped;
        for (Session& s : sessions) {
            pumped.push_back(&s.sender);
            if (gone || (stopped && s.kind != 2)) pumped.push_back(&s.receiver);
        }
        pump(pumped, [] { return false; }, 0.1 / g_cfg.slow);
        for (Session& s : sessions)
            if (!(gone || (stopped && s.kind != 2))) sip(s.receiver);
    };
    const auto t0 = Clock::now();
    while (secondsSince(t0) < 1.0) round();
    // What the stop finds on its way: bytes that have left their senders
    // and not reached their receivers.
    uint64_t inFlight[3] = {0, 0, 0};
    for (const Session& s : sessions)
        inFlight[s.kind] += bytesLeft(s.sender.fd, s.flow->sent, aheadOf(d, s.kind != 1)) - s.flow->received;
    note("at SIGTERM, bytes on their way: %llu to the first %d destinations, %llu to the %d clients, %llu to the "
         "endless pushers' destinations",
         (unsigned long long)inFlight[0], perKind, (unsigned long long)inFlight[1], perKind,
         (unsigned long long)inFlight[2]);
    ProgramLog log;
    const auto s0 = Clock::now();
    ::kill(g_cfg.pid, SIGTERM);
    stopped = true;
    double endedAfter = -1;
    const Deadline dl = within(30);
    while (!dl.passed()) {
        round();
        if (!gone && !programAlive()) { gone = true; endedAfter = secondsSince(s0); }
        bool all = true;
        for (const Session& s : sessions) all = all && receiverEnded(s.receiver);
        if (all && gone) break;
    }
    if (endedAfter >= 0) note("the program had ended %.1f s after SIGTERM (looked at every 0.1 s)", endedAfter);
    else c.v.fail("the program still ran 30 s after SIGTERM");
    std::vector<Leg> kinds[3];
    for (const Session& s : sessions)
        kinds[s.kind].push_back({s.seed, s.flow.get(), bytesLeft(s.sender.fd, s.flow->sent, aheadOf(d, s.kind != 1)), &s.receiver});
    char row[3][160];
    std::snprintf(row[0], sizeof row[0], "stop: %d clients push 4 MiB to slow readers", perKind);
    std::snprintf(row[1], sizeof row[1], "stop: %d destinations push 4 MiB to slow readers", perKind);
    std::snprintf(row[2], sizeof row[2], "stop: %d clients push without end to slow readers", endless);
    int resets = judgeRow(c, row[0], kOrderlyOrReset, kinds[0]);
    resets += judgeRow(c, row[1], kOrderlyOrReset, kinds[1]);
    // An endless pusher is cut when the bound runs out with its bytes on
    // their way. One that falls behind the relay (a slow machine, a
    // sanitizer build) may have nothing on its way when the relay looks:
    // then its side is shut, what it sends after is refused, and its
    // destination's orderly end comes after every byte that left it.
    const int endlessResets = judgeRow(c, row[2], kOrderlyOrReset, kinds[2]);
    resets += endlessResets;
    // The program says how many sessions it cut.
    if (!log.fd) note("(the program's log is no file the driver can read: its line on cut sessions is not looked at)");
    else if (resets > 0) {
        const std::string text = log.since();
        const size_t at = text.find(" cut with bytes undelivered.");
        if (at == std::string::npos) c.v.fail("the program logged no line on sessions cut with bytes undelivered");
        else {
            const size_t start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
            const std::string line = text.substr(start, text.find('\n', at) - start);
            note("the program logged: \"%s\" (receivers reset in this stop: %d)", printable(line, 200).c_str(), resets);
            const size_t words = line.find(" session");
            const size_t digits = line.find_last_of(' ', words == std::string::npos ? 0 : words - 1);
            const int cut = words == std::string::npos ? -1
                                                       : std::atoi(line.c_str() + (digits == std::string::npos ? 0 : digits + 1));
            if (cut < endlessResets)
                c.v.fail("the program logged %d sessions cut, fewer than the %d endless pushers cut", cut, endlessResets);
        }
    }
    g_fig.sessions += static_cast<long>(sessions.size());
    g_fig.faults += static_cast<long>(sessions.size());
}

// How streams end: resets and half-closes passed on on a running program,
// then a stop. The table shows, per row, the bytes that left the sender,
// the bytes the receiver got and how the receiver's stream ended. The
// program ends with this case.
void caseEndings(CaseContext& c) {
    Destination d;
    note("%-68s %12s %12s  %s", "row", "left sender", "receiver got", "receiver's end");
    endingByReset(c, d, true, "client resets after 1 MiB: to the destination");
    endingByReset(c, d, false, "destination resets after 1 MiB: to the client");
    endingByHalfClose(c, d, true, "client half-closes after 1 MiB: to the destination",
                      "  then the destination's answer of 256 KiB: to the client");
    endingByHalfClose(c, d, false, "destination half-closes after 1 MiB: to the client",
                      "  then the client's answer of 256 KiB: to the destination");
    if (!programAlive()) { c.v.fail("the program ended before the stop"); return; }
    endingByStop(c, d);
}

enum class Group { Suite, Floods };

struct CaseEntry {
    const char* name;
    void (*run)(CaseContext&);
    Group group = Group::Suite;
    bool endsProgram = false; // its verdict is all; nothing is left to probe
};

const CaseEntry kCases[] = {
    {"open-close", caseOpenClose},   {"hundred", caseHundred},     {"thousand", caseThousand},
    {"early-bytes", caseEarlyBytes},
    {"resets", caseResets},          {"half-close", caseHalfClose}, {"stalled", caseStalled},
    {"memory", caseMemory},          {"exhaustion", caseExhaustion}, {"hostile", caseHostile},
    {"endings", caseEndings, Group::Suite, true},
    {"flood-bad-requests", caseFloodBadRequests, Group::Floods},
    {"flood-ident", caseFloodIdent, Group::Floods},
    {"flood-turned-away", caseFloodTurnedAway, Group::Floods},
    {"flood-dead-addresses", caseFloodDeadAddresses, Group::Floods},
    {"burst", caseBurst, Group::Floods},
    {"sigterm-slow-readers", caseSigterm, Group::Floods, true},
};

bool waitForProgram(double seconds) {
    const Deadline dl = within(seconds);
    std::string why;
    while (!dl.passed()) {
        if (!programAlive()) return false;
        if (probeRelay(&why) && probeIdent(&why)) return true;
        ::poll(nullptr, 0, 100);
    }
    std::printf("    program not answering: %s\n", why.c_str());
    return false;
}

// The toolkit opens a few descriptors of its own during the first
// sessions (worker threads for painting); a few whole sessions first keep
// them out of the cases' counts.
bool warmUp() {
    Destination d;
    for (int i = 0; i < 20; ++i) {
        Tunnel t;
        std::string why;
        if (!openTunnel(d, t, &why)) {
            std::printf("    warm-up session %d: %s\n", i, why.c_str());
            return false;
        }
        t.client.reset();
        std::string rest;
        ReadToClose(t.dest.get(), rest, within(10));
    }
    return true;
}

// Waits until the program's descriptor count stops changing.
int steadyFds(double seconds) {
    const Deadline dl = within(seconds);
    int last = countFds();
    auto since = Clock::now();
    while (!dl.passed()) {
        ::poll(nullptr, 0, 50);
        int n = countFds();
        if (n != last) { last = n; since = Clock::now(); }
        else if (secondsSince(since) > 0.5) break;
    }
    return last;
}

std::string firstHostAddress() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "127.0.0.1";
    hostent* h = ::gethostbyname(name);
    if (!h || h->h_addrtype != AF_INET || !h->h_addr_list[0]) return "127.0.0.1";
    in_addr a{};
    std::memcpy(&a, h->h_addr_list[0], sizeof a);
    return inet_ntoa(a);
}

void usage() {
    std::fprintf(stderr, "usage: load_suite --pid PID [--address A] [--case NAME]... [--probe] | --list [floods]\n");
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> only;
    bool probeOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--list") {
            const Group group = i + 1 < argc && std::string(argv[i + 1]) == "floods" ? Group::Floods : Group::Suite;
            for (const auto& c : kCases)
                if (c.group == group) std::printf("%s\n", c.name);
            return 0;
        }
        if (a == "--pid" && i + 1 < argc) g_cfg.pid = static_cast<pid_t>(std::atoi(argv[++i]));
        else if (a == "--address" && i + 1 < argc) g_cfg.relayAddress = argv[++i];
        else if (a == "--case" && i + 1 < argc) only.emplace_back(argv[++i]);
        else if (a == "--probe") probeOnly = true;
        else { usage(); return 2; }
    }
    if (g_cfg.pid <= 0) { usage(); return 2; }
    if (g_cfg.relayAddress.empty()) g_cfg.relayAddress = firstHostAddress();
    g_cfg.slow = std::max(1.0, envDouble("QUORVANE_LOAD_SLOW", 1.0));
    g_cfg.sessions = static_cast<long>(envDouble("QUORVANE_LOAD_SESSIONS", 10000));
    g_cfg.sessionBudget = envDouble("QUORVANE_LOAD_BUDGET", 90);
    g_cfg.flowBytes = static_cast<long>(envDouble("QUORVANE_LOAD_FLOW_BYTES", 256 * 1024));
    g_cfg.rssLimitMb = static_cast<long>(envDouble("QUORVANE_LOAD_RSS_LIMIT_MB", 64));
    g_cfg.memorySessions = static_cast<long>(envDouble("QUORVANE_LOAD_MEMORY_SESSIONS", 50000));
    g_cfg.memoryBudget = envDouble("QUORVANE_LOAD_MEMORY_BUDGET", 240);
    g_cfg.memorySlackKb = static_cast<long>(envDouble("QUORVANE_LOAD_MEMORY_SLACK_MB", 6) * 1024);
    g_cfg.cpuIdleLimit = envDouble("QUORVANE_LOAD_CPU_LIMIT", 0.25);
    g_cfg.seed = static_cast<uint64_t>(envDouble("QUORVANE_LOAD_SEED", 20261222));
    g_cfg.answerSeconds = envDouble("QUORVANE_LOAD_ANSWER_S", 2);
    g_cfg.floodClients = static_cast<int>(envDouble("QUORVANE_LOAD_FLOOD_CLIENTS", 1000));
    if (const char* dead = std::getenv("QUORVANE_LOAD_DEAD_NAME"); dead && *dead) g_cfg.deadName = dead;

    // The driver itself holds a few thousand sockets at the peak.
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 65536);
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }

    std::printf("load suite: program %d, relay %s:%u, ident port %u, slowness %.1f, seed %llu\n",
                static_cast<int>(g_cfg.pid), g_cfg.relayAddress.c_str(), g_cfg.relayPort, g_cfg.identPort, g_cfg.slow,
                (unsigned long long)g_cfg.seed);
    int passed = 0, failed = 0;
    if (probeOnly) return waitForProgram(20) ? 0 : 1;
    if (!waitForProgram(20) || !warmUp()) {
        std::printf("the program does not answer on both ports\n");
        failed = 1;
    } else {
        for (const auto& entry : kCases) {
            if (only.empty() ? entry.group != Group::Suite
                             : std::find(only.begin(), only.end(), entry.name) == only.end())
                continue;
            if (!programAlive()) {
                std::printf("case %s: FAILED (the program is not running)\n", entry.name);
                ++failed;
                continue;
            }
            CaseContext ctx;
            ctx.fdBefore = steadyFds(5);
            ctx.fdOwnBefore = countFds(true);
            std::printf("case %s:\n", entry.name);
            std::fflush(stdout);
            auto t0 = Clock::now();
            entry.run(ctx);
            if (!entry.endsProgram) finishCase(ctx);
            std::printf("case %s: %s (%.1f s)\n", entry.name, ctx.v.ok() ? "ok" : "FAILED", secondsSince(t0));
            std::fflush(stdout);
            (ctx.v.ok() ? passed : failed)++;
        }
    }
    sampleRss();
    std::printf("figures: sessions %ld, bytes moved and checked %lld, faults injected %ld, peak RSS sampled %ld kB, "
                "VmHWM %ld kB\n",
                g_fig.sessions.load(), g_fig.bytesChecked.load(), g_fig.faults.load(), g_fig.peakRssKb, g_fig.hwmKb);
    std::printf("totals: sessions=%ld bytes=%lld faults=%ld peak_kb=%ld hwm_kb=%ld\n", g_fig.sessions.load(),
                g_fig.bytesChecked.load(), g_fig.faults.load(), g_fig.peakRssKb, g_fig.hwmKb);
    std::printf("driver: %d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
