// The figures for one relay: each measured a few times through fresh
// sessions, against the servers of this process.
#pragma once

#include <atomic>

#include <string>
#include <sys/types.h>
#include <vector>

#include "Payload.h"
#include "Servers.h"
#include "Wire.h"

namespace bench {

class ProcWatch;

// What a client says to a relay before any of its bytes are relayed.
enum class Dialogue {
    None,         // a plain forwarder: the connection is the session
    Own,          // the relay's own: greeting, request line, "OK!"
    Socks5,       // greeting without authentication, CONNECT to an IPv4 address, the reply
    HttpConnect,  // "CONNECT host:port HTTP/1.1", the 200 response's headers
};

// "none", "own", "socks5", "http-connect" (and "0" / "1" for the first two).
bool ParseDialogue(const std::string& text, Dialogue& dialogue);

struct Peer {
    std::string name;
    std::string description;
    sockaddr_in address{};
    pid_t pid = 0;
    Dialogue dialogue = Dialogue::None;
};

// The set-up runs with several clients at once: each opens sessions one
// after another.
inline constexpr int kSetupClients[] = {1, 2, 4, 8, 16};

struct Settings {
    int repetitions = 5;
    size_t bulkBytes = 128u << 20;
    int concurrentSessions = 100;
    size_t concurrentBytes = 2u << 20;
    int roundTrips = 2000;
    int setupSessions = 200;
    // A few bulk transfers at once, and an interactive session beside them.
    int parallelSessions = 8;
    size_t parallelBytes = 64u << 20;
    // What each loading session sends, over and over, while the
    // interactive one makes its round trips.
    size_t loadBytes = 16u << 20;
    int loadedRoundTrips = 500;
    // Each client of the set-up runs with several clients: at most this
    // many sessions, and at most `clientSeconds` per repetition.
    int clientSessions = 200;
    int clientSeconds = 1;
    // Which groups of figures to take: "bulk", "rtt", "setup", "concurrent",
    // "parallel", "loaded", "clients".
    std::string phases = "bulk,rtt,setup,concurrent,parallel,loaded,clients";
    sockaddr_in server{};

    bool Takes(const std::string& phase) const {
        return ("," + phases + ",").find("," + phase + ",") != std::string::npos;
    }
};

struct Figure {
    std::string key;
    std::string label;
    std::string unit;
    bool higherIsBetter = false;
    std::vector<double> samples;
    std::string error;

    bool Ok() const { return error.empty() && !samples.empty(); }
    double Median() const;
    double Min() const;
    double Max() const;
};

struct PeerResult {
    Peer peer;
    bool available = false;
    std::string error;
    bool corrupted = false;
    std::vector<Figure> figures;

    const Figure* Find(const std::string& key) const;
};

// The keys of one group of set-up figures: the single client's (0) or
// those of a run with several clients at once.
struct SetupKeys {
    std::string median, p99, rate, cpu;
};
SetupKeys SetupKeysFor(int clients);

// Every figure the benchmark reports, in table order, without values.
std::vector<Figure> FigureTemplates();

class PeerBench {
public:
    PeerBench(const Peer& peer, const Settings& settings, const Payload& payload,
              BufferPool& pool, const Servers& servers);
    PeerResult Run();

private:
    Fd OpenSession(Clock::time_point deadline, std::string* error) const;
    bool Probe(std::string* error) const;
    std::string BulkUp(double& mibs) const;
    std::string BulkDown(double& mibs) const;
    // Both also tell how many round trips (sessions) were made, warm-up
    // included, so the relay's CPU time can be shared out over them.
    std::string RoundTrips(size_t size, double& median, double& p99, int& made) const;
    // `clients` clients at once, each opening up to `sessions` sessions one
    // after another for at most `limit`; `perSecond` is all of them over the
    // time from the common start to the last one's end.
    std::string Setups(int clients, int sessions, Clock::duration limit, double& median, double& p99,
                       double& perSecond, int& made) const;
    // `count` fresh sessions each send `size` bytes to the sink at once.
    std::string AtOnce(int count, size_t size, const Digest& digest, double& mibs) const;
    // With `identTimes`, ident queries to the relay's own responder run
    // beside the echo, and their answer times are kept there.
    std::string EchoUnderLoad(double& median, double& p99, std::vector<double>* identTimes) const;
    std::string IdentQuery(Clock::time_point deadline, double& ms) const;
    // Opens `count` sessions one after another, each answered through the
    // relay before the next.
    std::string OpenAnswered(int count, Clock::time_point deadline, std::vector<Fd>& sessions) const;
    // Every session sends `size` bytes to the sink at once; the aggregate
    // rate from the common start to the last 'K'.
    std::string UploadAtOnce(const std::vector<Fd>& sessions, size_t size, const Digest& digest,
                             Clock::time_point deadline, double& mibs) const;
    void Settle(const ProcWatch& watch) const;

    const Peer& m_peer;
    const Settings& m_settings;
    const Payload& m_payload;
    BufferPool& m_pool;
    const Servers& m_servers;
    Digest m_bulkDigest{};
    Digest m_concurrentDigest{};
    Digest m_parallelDigest{};
    Digest m_loadDigest{};
    // Sessions opened so far (from any of the client's threads).
    mutable std::atomic<long> m_sessionsOpened{0};
};

double Percentile(std::vector<double> values, double fraction);

}  // namespace bench
