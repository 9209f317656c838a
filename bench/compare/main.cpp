// Measures relays side by side against servers of its own.
//
//   quorvane_bench_peers --server 127.0.0.1:7000 [--json FILE] [--quick]
//       [--phases bulk,rtt,setup,concurrent,parallel,loaded,clients]
//       --peer NAME HOST:PORT PID DIALOGUE DESCRIPTION ...
//
// HOST "own" is the host's first address as the relay itself finds it;
// PID 0 means there is no relay process to watch; DIALOGUE is how a
// session is opened: none (a plain forwarder), own (greeting, request line,
// "OK!"), socks5 or http-connect.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <string>
#include <vector>

#include "Measure.h"
#include "Report.h"

using namespace bench;

namespace {

void Usage() {
    std::fprintf(stderr,
                 "usage: quorvane_bench_peers --server HOST:PORT [--json FILE] [--quick]\n"
                 "       [--phases bulk,rtt,setup,concurrent,parallel,loaded,clients]\n"
                 "       [--subject NAME] --peer NAME HOST:PORT PID DIALOGUE DESCRIPTION ...\n");
    std::exit(2);
}

// Splits at the last colon: "own:7000" gives the host "own", replaced by the machine's address,
// and port 7000.
sockaddr_in ParseAddress(const std::string& text) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) Usage();
    std::string host = text.substr(0, colon);
    if (host == "own") host = OwnHostAddress();
    return MakeAddress(host, static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Settings settings;
    std::vector<Peer> peers;
    std::string json, subject = "quorvane";
    bool haveServer = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) Usage();
            return argv[++i];
        };
        if (arg == "--server") {
            settings.server = ParseAddress(next());
            haveServer = true;
        } else if (arg == "--json") {
            json = next();
        } else if (arg == "--phases") {
            settings.phases = next();
        } else if (arg == "--subject") {
            subject = next();
        } else if (arg == "--quick") {
            settings.repetitions = 3;
            settings.bulkBytes = 16u << 20;
            settings.concurrentBytes = 256u << 10;
            settings.roundTrips = 300;
            settings.setupSessions = 50;
            settings.parallelBytes = 8u << 20;
            settings.loadBytes = 1u << 20;
            settings.loadedRoundTrips = 200;
            settings.clientSessions = 50;
        } else if (arg == "--peer") {
            Peer peer;
            peer.name = next();
            peer.address = ParseAddress(next());
            peer.pid = static_cast<pid_t>(std::atoi(next().c_str()));
            if (!ParseDialogue(next(), peer.dialogue)) Usage();
            peer.description = next();
            peers.push_back(peer);
        } else {
            Usage();
        }
    }
    if (!haveServer || peers.empty()) Usage();

    std::fprintf(stderr, "preparing %zu MiB of payload\n", settings.bulkBytes >> 20);
    Payload payload(settings.bulkBytes);
    BufferPool pool;
    pool.Reserve(2, settings.bulkBytes);
    pool.Reserve(static_cast<size_t>(settings.concurrentSessions), settings.concurrentBytes);
    pool.Reserve(static_cast<size_t>(settings.parallelSessions), settings.parallelBytes);
    Servers servers(payload, pool);
    std::string error;
    if (!servers.Start(settings.server, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }

    std::vector<PeerResult> results;
    bool corrupted = false;
    for (const Peer& peer : peers) {
        std::fprintf(stderr, "measuring %s at %s\n", peer.name.c_str(), AddressText(peer.address).c_str());
        PeerBench bench(peer, settings, payload, pool, servers);
        results.push_back(bench.Run());
        if (!results.back().available)
            std::fprintf(stderr, "  %s: n/a (%s)\n", peer.name.c_str(), results.back().error.c_str());
        corrupted = corrupted || results.back().corrupted;
    }

    Machine machine = DescribeMachine();
    PrintTable(results, settings, machine);
    PrintRatios(results, subject);
    if (!json.empty() && !WriteJson(json, results, settings, machine, subject)) {
        std::fprintf(stderr, "cannot write %s\n", json.c_str());
        return 2;
    }
    bool failed = false;
    for (const PeerResult& r : results)
        for (const Figure& f : r.figures) failed = failed || !f.error.empty();
    if (corrupted) std::fprintf(stderr, "\nSHA-256 mismatch: a relay altered the bytes it carried\n");
    else if (failed) std::fprintf(stderr, "\nsome figures failed (see below the table)\n");
    return corrupted || failed ? 1 : 0;
}
