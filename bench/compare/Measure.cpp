#include "Measure.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>

#include "ProcWatch.h"

namespace bench {

namespace {

constexpr auto kIdle = std::chrono::seconds(5);
constexpr std::string_view kGreetingEnd = "Enter <hostname> <port> :";
// Line feed before carriage return, as the relay sends it. The match has to include the final \r,
// or that byte would be left to be read as the first byte of payload.
constexpr std::string_view kConnected = "OK!\n\r";
constexpr double kMiB = 1024.0 * 1024.0;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Control bytes in a relay's answer, shown so a failure can be read.
std::string Printable(const std::string& text) {
    // Only the last 120 bytes are kept, since the end of the answer shows where the dialogue
    // stopped.
    std::string out;
    for (char c : text.substr(text.size() > 120 ? text.size() - 120 : 0)) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c >= 32 && c < 127) out += c;
        else out += '.';
    }
    return out;
}

// Nine bytes: the role letter, then the size as eight raw bytes in this machine's byte order. The
// receiver has to read them in the same order.
std::string Header(char role, uint64_t size) {
    std::string header(1, role);
    header.append(reinterpret_cast<const char*>(&size), sizeof size);
    return header;
}

bool SendPayload(int fd, const uint8_t* data, size_t size, Clock::time_point deadline) {
    constexpr size_t kBlock = 256 * 1024;
    // The last block may be shorter: 600 KiB goes out as 256, 256 and 88 KiB. A size of 0 sends
    // nothing and succeeds.
    for (size_t sent = 0; sent < size; sent += kBlock) {
        if (!SendAll(fd, data + sent, std::min(kBlock, size - sent), deadline)) return false;
    }
    return true;
}

// One transfer to the sink through a session that is already answered:
// what went wrong, or nothing. `end` is when the sink said it had it all.
std::string UploadOnce(int fd, char role, const Payload& payload, size_t size,
                       const Digest& expected, Clock::time_point deadline, Clock::time_point& end) {
    std::string header = Header(role, size);
    char done = 0;
    Digest digest{};
    // Names the first step that failed; the steps after it are not tried. Null means that all is
    // well so far.
    const char* step = nullptr;
    if (!SendAll(fd, header.data(), header.size(), deadline) ||
        !SendPayload(fd, payload.Data(), size, deadline))
        step = "sending";
    else if (!RecvExact(fd, &done, 1, deadline) || done != 'K')
        step = "waiting for the sink";
    // Read before the digest is fetched, so that the digest's own trip is not counted. It is set
    // on failure too, which lets callers use it without a check.
    end = Clock::now();
    if (!step && !RecvExact(fd, digest.data(), digest.size(), deadline)) step = "waiting for the digest";
    if (step) return std::string("stalled ") + step + " (" + std::strerror(errno) + ")";
    // Callers search for "SHA-256" in the text to tell damaged data from a stall, so the wording
    // is part of the contract.
    if (digest != expected) return "SHA-256 mismatch";
    return {};
}

// Reads a text answer up to and including `end`: what went wrong, or
// nothing. Nothing may follow it before the client has sent a byte.
std::string ReadAnswer(int fd, std::string& got, std::string_view end, Clock::time_point deadline) {
    if (!ReadUntil(fd, got, end, 4096, deadline))
        return "no \"" + Printable(std::string(end)) + "\", got \"" + Printable(got) + "\"";
    if (got.size() != got.find(end) + end.size()) return "bytes after the relay's answer before any were asked for";
    return {};
}

// Greeting up to "Enter <hostname> <port> :", the request line, "OK!".
std::string OwnDialogue(int fd, const sockaddr_in& server, Clock::time_point deadline) {
    std::string got;
    if (!ReadUntil(fd, got, kGreetingEnd, 64 * 1024, deadline)) return "no greeting, got \"" + Printable(got) + "\"";
    std::string request = "127.0.0.1 " + std::to_string(ntohs(server.sin_port)) + "\r\n";
    got.erase(0, got.find(kGreetingEnd) + kGreetingEnd.size());
    if (!SendAll(fd, request.data(), request.size(), deadline)) return "request line not sent";
    return ReadAnswer(fd, got, kConnected, deadline);
}

// The greeting offering no authentication only, then CONNECT to the
// server's IPv4 address; the reply carries the relay's bound address.
std::string Socks5Dialogue(int fd, const sockaddr_in& server, Clock::time_point deadline) {
    const uint8_t greeting[] = {5, 1, 0};
    uint8_t method[2] = {};
    if (!SendAll(fd, greeting, sizeof greeting, deadline) || !RecvExact(fd, method, sizeof method, deadline))
        return "no SOCKS5 method choice";
    if (method[0] != 5 || method[1] != 0) return "SOCKS5: no-authentication not accepted";
    uint8_t request[10] = {5, 1, 0, 1};
    std::memcpy(request + 4, &server.sin_addr, 4);
    std::memcpy(request + 8, &server.sin_port, 2);
    // An IPv4 reply is 10 bytes; other address types are longer.
    uint8_t reply[4 + 16 + 2] = {};
    if (!SendAll(fd, request, sizeof request, deadline) || !RecvExact(fd, reply, 4, deadline))
        return "no SOCKS5 reply";
    if (reply[0] != 5 || reply[1] != 0) return "SOCKS5 reply " + std::to_string(reply[1]);
    size_t rest = reply[3] == 1 ? 4 + 2 : reply[3] == 4 ? 16 + 2 : 0;
    if (rest == 0) return "SOCKS5 reply with address type " + std::to_string(reply[3]);
    if (!RecvExact(fd, reply + 4, rest, deadline)) return "SOCKS5 reply cut short";
    return {};
}

// CONNECT to the server by address; any 2xx status line will do.
std::string HttpConnectDialogue(int fd, const sockaddr_in& server, Clock::time_point deadline) {
    std::string target = AddressText(server);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    if (!SendAll(fd, request.data(), request.size(), deadline)) return "CONNECT not sent";
    std::string got;
    std::string error = ReadAnswer(fd, got, "\r\n\r\n", deadline);
    if (!error.empty()) return error;
    size_t space = got.find(' ');
    if (got.rfind("HTTP/1.", 0) != 0 || space == std::string::npos || got.compare(space + 1, 1, "2") != 0)
        return "CONNECT answered \"" + Printable(got.substr(0, got.find('\r'))) + "\"";
    return {};
}

}  // namespace

double Figure::Median() const { return Percentile(samples, 0.5); }
// Min and Max dereference the iterator, so there must be at least one sample; Median gives 0 when
// there is none.
double Figure::Min() const { return *std::min_element(samples.begin(), samples.end()); }
double Figure::Max() const { return *std::max_element(samples.begin(), samples.end()); }

// The pointer leads into figures and lasts only until that vector is changed or destroyed. An
// unknown key gives null.
const Figure* PeerResult::Find(const std::string& key) const {
    for (const Figure& f : figures)
        if (f.key == key) return &f;
    return nullptr;
}

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    if (fraction == 0.5 && values.size() % 2 == 0)
        return (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
    size_t index = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size()))) - 1;
    return values[std::min(index, values.size() - 1)];
}

bool ParseDialogue(const std::string& text, Dialogue& dialogue) {
    if (text == "none" || text == "0") dialogue = Dialogue::None;
    else if (text == "own" || text == "1") dialogue = Dialogue::Own;
    else if (text == "socks5") dialogue = Dialogue::Socks5;
    else if (text == "http-connect") dialogue = Dialogue::HttpConnect;
    else return false;
    return true;
}

SetupKeys SetupKeysFor(int clients) {
    if (clients == 0) return {"setup_median", "setup_p99", "setup_rate", "cpu_per_setup"};
    std::string c = "_c" + std::to_string(clients);
    return {"setup" + c + "_median", "setup" + c + "_p99", "setup" + c + "_rate", "cpu_per_setup" + c};
}

std::vector<Figure> FigureTemplates() {
    std::vector<Figure> figures = {
        {"bulk_up", "bulk client->server", "MiB/s", true, {}, {}},
        {"bulk_down", "bulk server->client", "MiB/s", true, {}, {}},
        {"rtt1_median", "round trip 1 B median", "us", false, {}, {}},
        {"rtt1_p99", "round trip 1 B p99", "us", false, {}, {}},
        {"rtt64_median", "round trip 64 B median", "us", false, {}, {}},
        {"rtt64_p99", "round trip 64 B p99", "us", false, {}, {}},
        {"setup_median", "session set-up median", "ms", false, {}, {}},
        {"setup_p99", "session set-up p99", "ms", false, {}, {}},
        {"setup_rate", "sessions set up", "1/s", true, {}, {}},
        {"concurrent", "100 sessions aggregate", "MiB/s", true, {}, {}},
        {"parallel", "8 bulk aggregate", "MiB/s", true, {}, {}},
        {"loaded_echo_median", "echo under 8 bulk median", "ms", false, {}, {}},
        {"loaded_echo_p99", "echo under 8 bulk p99", "ms", false, {}, {}},
        {"loaded_ident_median", "ident under 8 bulk median", "ms", false, {}, {}},
        {"loaded_ident_p99", "ident under 8 bulk p99", "ms", false, {}, {}},
        {"cpu_per_mib", "relay CPU per MiB (bulk)", "ms", false, {}, {}},
        {"cpu_per_rtt", "relay CPU per round trip", "us", false, {}, {}},
        {"cpu_per_setup", "relay CPU per session", "us", false, {}, {}},
        {"peak_rss", "relay peak RSS", "KiB", false, {}, {}},
        {"rss_per_session", "RSS per open session", "KiB", false, {}, {}},
        {"rss_kept_per_session", "RSS kept per session served", "B", false, {}, {}},
    };
    for (int clients : kSetupClients) {
        SetupKeys keys = SetupKeysFor(clients);
        std::string n = std::to_string(clients) + (clients == 1 ? " client" : " clients");
        figures.push_back({keys.median, "set-up " + n + " median", "ms", false, {}, {}});
        figures.push_back({keys.p99, "set-up " + n + " p99", "ms", false, {}, {}});
        figures.push_back({keys.rate, "sessions/s " + n, "1/s", true, {}, {}});
        figures.push_back({keys.cpu, "CPU per session " + n, "us", false, {}, {}});
    }
    return figures;
}

PeerBench::PeerBench(const Peer& peer, const Settings& settings, const Payload& payload,
                     BufferPool& pool, const Servers& servers)
    : m_peer(peer), m_settings(settings), m_payload(payload), m_pool(pool), m_servers(servers) {
    // Worked out once, outside any timing. Each transfer uses the first bytes of the same payload,
    // so one digest per size is enough; the payload must be at least as long as the largest of the
    // four.
    m_bulkDigest = Sha256(payload.Data(), settings.bulkBytes);
    m_concurrentDigest = Sha256(payload.Data(), settings.concurrentBytes);
    m_parallelDigest = Sha256(payload.Data(), settings.parallelBytes);
    m_loadDigest = Sha256(payload.Data(), settings.loadBytes);
}

Fd PeerBench::OpenSession(Clock::time_point deadline, std::string* error) const {
    Fd fd = Connect(m_peer.address, deadline, error);
    if (!fd.Valid()) return fd;
    ++m_sessionsOpened;
    TuneSocket(fd.Get(), kIdle);
    std::string failure;
    switch (m_peer.dialogue) {
    case Dialogue::None: break;
    case Dialogue::Own: failure = OwnDialogue(fd.Get(), m_settings.server, deadline); break;
    case Dialogue::Socks5: failure = Socks5Dialogue(fd.Get(), m_settings.server, deadline); break;
    case Dialogue::HttpConnect: failure = HttpConnectDialogue(fd.Get(), m_settings.server, deadline); break;
    }
    if (failure.empty()) return fd;
    if (error) *error = failure;
    return {};
}

bool PeerBench::Probe(std::string* error) const {
    // A relay that was just started may need a moment before it listens.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    // Ends after 50 tries, 100 ms apart, or after five seconds, whichever comes first.
    for (int attempt = 0; attempt < 50 && Clock::now() < deadline; ++attempt) {
        Fd fd = OpenSession(deadline, error);
        char answer = 0;
        // A session that opens but gets no 'p' back is final: the relay is listening, so waiting
        // longer is not expected to help.
        if (fd.Valid()) {
            if (SendAll(fd.Get(), "P", 1, deadline) && RecvExact(fd.Get(), &answer, 1, deadline) &&
                answer == 'p')
                return true;
            *error = "no answer from the server through the relay";
            return false;
        }
        // Only a refused connection is tried again. This depends on the word "refused" in the text
        // Connect leaves, and error must not be null here.
        if (error->find("refused") == std::string::npos) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Both waits are bounded and report nothing when they run out, so the caller goes on to its
// readings either way.
void PeerBench::Settle(const ProcWatch& watch) const {
    m_servers.WaitIdle(std::chrono::seconds(5));
    // A forking relay's session children must be gone (and reaped) before
    // its CPU account is read.
    auto deadline = Clock::now() + std::chrono::seconds(2);
    while (watch.Children() > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::string PeerBench::BulkUp(double& mibs) const {
    auto deadline = Clock::now() + std::chrono::seconds(60);
    std::string error;
    Fd fd = OpenSession(deadline, &error);
    if (!fd.Valid()) return error;
    size_t size = m_settings.bulkBytes;
    std::string header = Header('U', size);
    // The clock starts after the session is open, so set-up time is left out of the speed.
    auto start = Clock::now();
    char done = 0;
    if (!SendAll(fd.Get(), header.data(), header.size(), deadline) ||
        !SendPayload(fd.Get(), m_payload.Data(), size, deadline) ||
        !RecvExact(fd.Get(), &done, 1, deadline) || done != 'K')
        return "transfer did not complete (bytes lost or stalled)";
    // Stopped at the sink's 'K', before the digest is read and compared.
    auto end = Clock::now();
    Digest digest{};
    if (!RecvExact(fd.Get(), digest.data(), digest.size(), deadline)) return "no digest from sink";
    if (digest != m_bulkDigest) return "SHA-256 mismatch";
    // For example, 64 MiB in half a second gives 128 MiB/s. mibs is written only on success.
    mibs = static_cast<double>(size) / kMiB / Seconds(end - start);
    return {};
}

std::string PeerBench::BulkDown(double& mibs) const {
    auto deadline = Clock::now() + std::chrono::seconds(60);
    std::string error;
    Fd fd = OpenSession(deadline, &error);
    if (!fd.Valid()) return error;
    size_t size = m_settings.bulkBytes;
    // Taken before the clock starts, so that getting the memory is not timed.
    BufferPool::Entry buffer = m_pool.Acquire(size);
    std::string header = Header('D', size);
    auto start = Clock::now();
    bool complete = SendAll(fd.Get(), header.data(), header.size(), deadline) &&
                    RecvExact(fd.Get(), buffer.bytes.get(), size, deadline);
    auto end = Clock::now();
    // Hashed after the end time was read, so the check does not slow the figure. The server has to
    // send the same leading payload bytes for the digests to agree.
    bool intact = complete && Sha256(buffer.bytes.get(), size) == m_bulkDigest;
    // Handed back before either error return, so a failed transfer does not keep the buffer from
    // the pool.
    m_pool.Release(std::move(buffer));
    if (!complete) return "transfer did not complete (bytes lost or stalled)";
    if (!intact) return "SHA-256 mismatch";
    mibs = static_cast<double>(size) / kMiB / Seconds(end - start);
    return {};
}

std::string PeerBench::RoundTrips(size_t size, double& median, double& p99, int& made) const {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    std::string error;
    Fd fd = OpenSession(deadline, &error);
    if (!fd.Valid()) return error;
    // The echo role has no size after its letter; what follows it is expected back unchanged.
    if (!SendAll(fd.Get(), "E", 1, deadline)) return "send failed";
    std::vector<uint8_t> message(m_payload.Data(), m_payload.Data() + size);
    std::vector<uint8_t> echo(size);
    std::vector<double> times;
    constexpr int kWarmUp = 50;
    auto measuring = Clock::now() + std::chrono::seconds(3);
    made = 0;
    // made counts the warm-up trips as well, because Run divides the CPU time of the whole run by
    // it. With 1000 trips asked for, it reaches 1050 unless the three seconds run out first.
    for (int i = 0; i < kWarmUp + m_settings.roundTrips && Clock::now() < measuring; ++i, ++made) {
        auto start = Clock::now();
        if (!SendAll(fd.Get(), message.data(), size, deadline) ||
            !RecvExact(fd.Get(), echo.data(), size, deadline))
            return "echo stalled";
        auto end = Clock::now();
        if (echo != message) return "echo differs from what was sent";
        // In microseconds; the first 50 trips are made and checked but not timed into the result.
        if (i >= kWarmUp) times.push_back(Seconds(end - start) * 1e6);
    }
    // Reached when the three seconds end during the warm-up, or when no timed trips were asked
    // for.
    if (times.empty()) return "no round trip completed";
    median = Percentile(times, 0.5);
    p99 = Percentile(times, 0.99);
    return {};
}

std::string PeerBench::Setups(int clients, int sessions, Clock::duration limit, double& median,
                              double& p99, double& perSecond, int& made) const {
    std::latch ready(clients + 1);
    std::mutex mutex;
    std::vector<double> times;
    std::string failure;
    Clock::time_point start{}, lastDone{};
    {
        std::vector<std::jthread> workers;
        for (int c = 0; c < clients; ++c) {
            workers.emplace_back([&, c] {
                std::vector<double> mine;
                std::string error;
                ready.arrive_and_wait();
                auto stop = Clock::now() + limit;
                for (int i = 0; i < sessions && Clock::now() < stop && error.empty(); ++i) {
                    auto deadline = Clock::now() + std::chrono::seconds(5);
                    auto begin = Clock::now();
                    Fd fd = OpenSession(deadline, &error);
                    char answer = 0;
                    if (fd.Valid() && (!SendAll(fd.Get(), "P", 1, deadline) ||
                                       !RecvExact(fd.Get(), &answer, 1, deadline) || answer != 'p'))
                        error = "no first byte";
                    if (!error.empty()) {
                        error = "client " + std::to_string(c + 1) + ", session " + std::to_string(i + 1) +
                                ": " + error;
                        break;
                    }
                    mine.push_back(Seconds(Clock::now() - begin) * 1e3);
                }
                auto end = Clock::now();
                std::lock_guard lock(mutex);
                times.insert(times.end(), mine.begin(), mine.end());
                if (failure.empty()) failure = error;
                lastDone = std::max(lastDone, end);
            });
        }
        start = Clock::now();
        ready.arrive_and_wait();
    }
    made = static_cast<int>(times.size());
    if (!failure.empty()) return failure;
    perSecond = static_cast<double>(times.size()) / Seconds(lastDone - start);
    median = Percentile(times, 0.5);
    p99 = Percentile(times, 0.99);
    return {};
}

std::string PeerBench::OpenAnswered(int count, Clock::time_point deadline,
                                    std::vector<Fd>& sessions) const {
    // One after another, each answered through the relay before the next,
    // so a short listen backlog costs no retransmitted SYNs and the timed
    // part starts with every leg up.
    for (int i = 0; i < count; ++i) {
        std::string error;
        // Each session gets at most five seconds, and never more than is left of the overall
        // deadline.
        auto openBy = std::min(deadline, Clock::now() + std::chrono::seconds(5));
        Fd fd = OpenSession(openBy, &error);
        char answer = 0;
        if (fd.Valid() && (!SendAll(fd.Get(), "P", 1, openBy) ||
                           !RecvExact(fd.Get(), &answer, 1, openBy) || answer != 'p')) {
            error = "no answer through the relay";
            // Makes an unanswered session look like one that did not open, so that a single check
            // below handles both.
            fd.Reset();
        }
        if (!fd.Valid()) return "only " + std::to_string(i) + " sessions opened: " + error;
        // Handed on after its 'P' was answered. The server must accept another role on the same
        // connection, as the callers go on with 'U', 'L' or 'E'.
        sessions.push_back(std::move(fd));
    }
    return {};
}

std::string PeerBench::UploadAtOnce(const std::vector<Fd>& sessions, size_t size, const Digest& digest,
                                    Clock::time_point deadline, double& mibs) const {
    const int count = static_cast<int>(sessions.size());
    // One place for each worker and one for this thread, so nobody sends until all are ready.
    std::latch ready(count + 1);
    std::mutex mutex;
    std::string failure;
    Clock::time_point lastDone{};
    Clock::time_point start{};
    {
        std::vector<std::jthread> workers;
        for (int i = 0; i < count; ++i) {
            workers.emplace_back([&, i] {
                int fd = sessions[static_cast<size_t>(i)].Get();
                ready.arrive_and_wait();
                Clock::time_point end{};
                std::string error = UploadOnce(fd, 'U', m_payload, size, digest, deadline, end);
                std::lock_guard lock(mutex);
                // The first failure is kept, except that a digest mismatch replaces an earlier
                // stall: damaged data must not be hidden behind a timeout.
                if (!error.empty() && (failure.empty() || error.find("SHA-256") != std::string::npos))
                    failure = error.find("SHA-256") != std::string::npos
                                  ? error
                                  : "session " + std::to_string(i + 1) + " " + error;
                lastDone = std::max(lastDone, end);
            });
        }
        // Read before this thread arrives at the latch. Until it does, no worker can pass, so no
        // byte is sent before the start time.
        start = Clock::now();
        ready.arrive_and_wait();
    }
    // The workers were joined at the end of the block above, so failure and lastDone can be read
    // without the lock.
    if (!failure.empty()) return failure;
    // Total bytes over the time to the slowest session's finish: eight sessions of 16 MiB, the
    // last done after half a second, give 256 MiB/s.
    mibs = static_cast<double>(size) * count / kMiB / Seconds(lastDone - start);
    return {};
}

std::string PeerBench::AtOnce(int count, size_t size, const Digest& digest, double& mibs) const {
    std::vector<Fd> sessions;
    // One deadline covers opening the sessions and the transfers, so slow openings leave less time
    // to send.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    std::string error = OpenAnswered(count, deadline, sessions);
    if (!error.empty()) return error;
    return UploadAtOnce(sessions, size, digest, deadline, mibs);
}

// One ident query to the relay's own responder (port 113 of the relay's
// address), from connect to the answer's line feed (the relay ends its
// lines LF CR). The pair asked about is no session's: any answer will do,
// what counts is how soon it comes.
std::string PeerBench::IdentQuery(Clock::time_point deadline, double& ms) const {
    // A copy of the relay's address in which only the port is changed.
    sockaddr_in responder = m_peer.address;
    responder.sin_port = htons(113);
    auto begin = Clock::now();
    std::string error;
    Fd fd = Connect(responder, deadline, &error);
    if (!fd.Valid()) return "ident: " + error;
    TuneSocket(fd.Get(), kIdle);
    constexpr std::string_view kQuery = "65535 , 65535\r\n";
    std::string got;
    if (!SendAll(fd.Get(), kQuery.data(), kQuery.size(), deadline) ||
        !ReadUntil(fd.Get(), got, "\n", 4096, deadline))
        return "ident: no answer, got \"" + Printable(got) + "\"";
    ms = Seconds(Clock::now() - begin) * 1e3;
    return {};
}

std::string PeerBench::EchoUnderLoad(double& median, double& p99, std::vector<double>* identTimes) const {
    const int load = m_settings.parallelSessions;
    std::vector<Fd> sessions;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    // One session more than the load: the last one carries the echo, the others the transfers.
    std::string error = OpenAnswered(load + 1, deadline, sessions);
    if (!error.empty()) return error;
    const int echo = sessions.back().Get();
    if (!SendAll(echo, "E", 1, deadline)) return "send failed";

    // The loading sessions send one checked transfer after another until
    // the round trips are done, so the load lasts as long as the
    // measurement whatever the relay's speed.
    std::atomic<bool> stop{false};
    // Counts the loading threads and this one. The ident thread is left out; it waits for echoing
    // instead.
    std::latch started(load + 1);
    std::mutex mutex;
    std::string failure;
    std::vector<double> times;
    {
        std::vector<std::jthread> workers;
        for (int i = 0; i < load; ++i) {
            workers.emplace_back([&, i] {
                int fd = sessions[static_cast<size_t>(i)].Get();
                started.arrive_and_wait();
                // stop is looked at between transfers only, so one under way is finished and
                // checked first. The next transfer then uses the same session.
                while (!stop.load()) {
                    Clock::time_point end{};
                    std::string e = UploadOnce(fd, 'L', m_payload, m_settings.loadBytes, m_loadDigest,
                                               deadline, end);
                    if (e.empty()) continue;
                    std::lock_guard lock(mutex);
                    if (failure.empty() || e.find("SHA-256") != std::string::npos)
                        failure = "loading session " + std::to_string(i + 1) + ": " + e;
                    // Ends the other loaders, the ident queries and the echo loop too, as the
                    // figures no longer count once the load has failed.
                    stop = true;
                }
            });
        }
        // The relay's ident responder shares a loop with its window: its
        // answers, one query every 10 ms beside the echo, show how that
        // loop keeps up with the load.
        std::atomic<bool> echoing{false};
        // Declared after echoing, so it is destroyed, and thereby joined, before the flag it reads
        // goes away. It stays empty when no ident times are wanted.
        std::jthread ident;
        if (identTimes) {
            ident = std::jthread([&] {
                while (!stop.load()) {
                    if (!echoing.load()) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        continue;
                    }
                    double ms = 0;
                    std::string e = IdentQuery(deadline, ms);
                    if (!e.empty()) {
                        std::lock_guard lock(mutex);
                        if (failure.empty()) failure = e;
                        stop = true;
                        break;
                    }
                    // An answer that arrives after the stop is dropped, since the load may already
                    // have been ending. Only this thread touches the vector until it is joined, so
                    // no lock is needed.
                    if (!stop.load()) identTimes->push_back(ms);
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            });
        }
        started.arrive_and_wait();
        // The warm-up lets every loading session get going first.
        constexpr int kWarmUp = 50;
        const uint8_t message = m_payload.Data()[0];
        auto measuring = Clock::now() + std::chrono::seconds(3);
        for (int i = 0; i < kWarmUp + m_settings.loadedRoundTrips && Clock::now() < measuring && !stop.load();
             ++i) {
            uint8_t answer = 0;
            auto begin = Clock::now();
            if (!SendAll(echo, &message, 1, deadline) || !RecvExact(echo, &answer, 1, deadline)) {
                std::lock_guard lock(mutex);
                if (failure.empty()) failure = "echo stalled under load";
                // Leaves the loop instead of returning: stop must be set below before the block
                // joins its threads, or the loaders would keep sending.
                break;
            }
            auto end = Clock::now();
            if (answer != message) {
                std::lock_guard lock(mutex);
                if (failure.empty()) failure = "echo differs from what was sent";
                break;
            }
            if (i >= kWarmUp) times.push_back(Seconds(end - begin) * 1e3);
            // Set after the 50th trip, so ident queries begin together with the timed echoes.
            if (i + 1 == kWarmUp) echoing = true;
        }
        stop = true;
    }
    if (identTimes && failure.empty() && identTimes->empty()) failure = "no ident answer under load";
    if (!failure.empty()) return failure;
    if (times.empty()) return "no round trip completed under load";
    median = Percentile(times, 0.5);
    p99 = Percentile(times, 0.99);
    return {};
}

PeerResult PeerBench::Run() {
    PeerResult result;
    result.peer = m_peer;
    result.figures = FigureTemplates();
    auto figure = [&](const std::string& key) -> Figure& {
        for (Figure& f : result.figures)
            if (f.key == key) return f;
        return result.figures.front();
    };
    if (!Probe(&result.error)) return result;
    result.available = true;
    ProcWatch watch(m_peer.pid);
    Settle(watch);
    // What the relay keeps of the sessions it has served (a log, caches)
    // is told apart from what open sessions hold: the first is the growth
    // at rest from here to the concurrent runs, over the sessions served
    // meanwhile; the second is measured against the relay at rest just
    // before each concurrent run.
    const double firstRest = static_cast<double>(watch.TreeRssKb());
    const long firstSessions = m_sessionsOpened.load();

    auto record = [&](Figure& f, const std::string& error, double value) {
        if (!f.error.empty()) return;
        if (error.empty()) f.samples.push_back(value);
        else f.error = error;
        if (error.find("SHA-256") != std::string::npos) result.corrupted = true;
    };
    for (int direction = 0; direction < 2 && m_settings.Takes("bulk"); ++direction) {
        Figure& f = figure(direction == 0 ? "bulk_up" : "bulk_down");
        for (int rep = 0; rep < m_settings.repetitions && f.error.empty(); ++rep) {
            double cpuBefore = watch.CpuMs();
            double mibs = 0;
            std::string error = direction == 0 ? BulkUp(mibs) : BulkDown(mibs);
            record(f, error, mibs);
            Settle(watch);
            if (error.empty() && m_peer.pid > 0)
                record(figure("cpu_per_mib"), {},
                       (watch.CpuMs() - cpuBefore) / (static_cast<double>(m_settings.bulkBytes) / kMiB));
        }
    }
    for (size_t size : {size_t{1}, size_t{64}}) {
        if (!m_settings.Takes("rtt")) break;
        Figure& fm = figure(size == 1 ? "rtt1_median" : "rtt64_median");
        Figure& fp = figure(size == 1 ? "rtt1_p99" : "rtt64_p99");
        for (int rep = 0; rep < m_settings.repetitions && fm.error.empty(); ++rep) {
            double median = 0, p99 = 0;
            int made = 0;
            // Settled on both sides, so a forking relay's session child has
            // been reaped into its account before each reading.
            Settle(watch);
            double cpuBefore = watch.CpuMs();
            std::string error = RoundTrips(size, median, p99, made);
            Settle(watch);
            double cpuMs = watch.CpuMs() - cpuBefore;
            record(fm, error, median);
            record(fp, error, p99);
            // The 1-byte runs only: one figure for the cost of an event.
            if (error.empty() && size == 1 && made > 0 && m_peer.pid > 0)
                record(figure("cpu_per_rtt"), {}, cpuMs * 1e3 / made);
        }
        Settle(watch);
    }
    // One group of set-up runs: the figures of `keys`, each repetition's
    // CPU shared out over its sessions (settled first: a session's close
    // is part of what it costs).
    auto setupRuns = [&](const SetupKeys& keys, int clients, int sessions, Clock::duration limit) {
        for (int rep = 0; rep < m_settings.repetitions && figure(keys.median).error.empty(); ++rep) {
            double median = 0, p99 = 0, rate = 0;
            int made = 0;
            double cpuBefore = watch.CpuMs();
            std::string error = Setups(clients, sessions, limit, median, p99, rate, made);
            record(figure(keys.median), error, median);
            record(figure(keys.p99), error, p99);
            record(figure(keys.rate), error, rate);
            Settle(watch);
            if (error.empty() && made > 0 && m_peer.pid > 0)
                record(figure(keys.cpu), {}, (watch.CpuMs() - cpuBefore) * 1e3 / made);
        }
    };
    if (m_settings.Takes("setup")) setupRuns(SetupKeysFor(0), 1, m_settings.setupSessions, std::chrono::seconds(2));
    // Taken once: what a run keeps is then counted against the later ones.
    const double rest = static_cast<double>(watch.TreeRssKb());
    if (m_settings.Takes("concurrent") && m_peer.pid > 0 && m_sessionsOpened.load() > firstSessions)
        record(figure("rss_kept_per_session"), {},
               (rest - firstRest) * 1024 / static_cast<double>(m_sessionsOpened.load() - firstSessions));
    for (int rep = 0; rep < m_settings.repetitions && m_settings.Takes("concurrent") &&
                      figure("concurrent").error.empty();
         ++rep) {
        watch.ResetWindow();
        double mibs = 0;
        std::string error = AtOnce(m_settings.concurrentSessions, m_settings.concurrentBytes,
                                   m_concurrentDigest, mibs);
        record(figure("concurrent"), error, mibs);
        if (error.empty() && m_peer.pid > 0)
            record(figure("rss_per_session"), {},
                   (static_cast<double>(watch.WindowPeakKb()) - rest) / m_settings.concurrentSessions);
        Settle(watch);
    }
    // Taken before the runs below, so it stays comparable with earlier tables.
    if (m_peer.pid > 0) record(figure("peak_rss"), {}, static_cast<double>(watch.PeakRssKb()));
    for (int rep = 0; rep < m_settings.repetitions && m_settings.Takes("parallel") &&
                      figure("parallel").error.empty();
         ++rep) {
        double mibs = 0;
        std::string error = AtOnce(m_settings.parallelSessions, m_settings.parallelBytes, m_parallelDigest, mibs);
        record(figure("parallel"), error, mibs);
        Settle(watch);
    }
    for (int rep = 0; rep < m_settings.repetitions && m_settings.Takes("loaded") &&
                      figure("loaded_echo_median").error.empty();
         ++rep) {
        double median = 0, p99 = 0;
        std::vector<double> identTimes;
        const bool ident = m_peer.dialogue == Dialogue::Own;
        std::string error = EchoUnderLoad(median, p99, ident ? &identTimes : nullptr);
        record(figure("loaded_echo_median"), error, median);
        record(figure("loaded_echo_p99"), error, p99);
        if (ident) {
            record(figure("loaded_ident_median"), error, Percentile(identTimes, 0.5));
            record(figure("loaded_ident_p99"), error, Percentile(identTimes, 0.99));
        }
        Settle(watch);
    }
    // Last, so that the figures above stay comparable with earlier tables.
    for (int clients : kSetupClients) {
        if (!m_settings.Takes("clients")) break;
        setupRuns(SetupKeysFor(clients), clients, m_settings.clientSessions,
                  std::chrono::seconds(m_settings.clientSeconds));
    }
    return result;
}

}  // namespace bench
