#include "Report.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <sys/utsname.h>
#include <unistd.h>

namespace bench {

namespace {

std::string Number(double v) {
    char text[32];
    // Without this a tiny non-zero value would print as 0.000 and look like a true zero.
    if (v != 0 && std::fabs(v) < 0.001) return v > 0 ? "<0.001" : "-<0.001";
    double a = std::fabs(v);
    // Keeps about three significant digits: 123.4 gives 123, 12.34 gives 12.3, 1.234 gives 1.23
    // and 0.1234 gives 0.123.
    std::snprintf(text, sizeof text, a >= 100 ? "%.0f" : a >= 10 ? "%.1f" : a >= 1 ? "%.2f" : "%.3f", v);
    return text;
}

int SpreadPercent(const Figure& f) {
    double median = f.Median();
    if (median == 0) return 0;
    // The larger of the two distances from the median: samples 90, 100 and 120 give 20, printed as
    // 20%. A zero median has returned already, as it can't be divided by.
    double spread = std::max(f.Max() - median, median - f.Min());
    return static_cast<int>(std::lround(100.0 * spread / std::fabs(median)));
}

// The order of the tests matters: an unavailable peer hides everything else, and an error wins
// over samples taken before it. A single sample is shown without a spread, which would be 0% by
// construction.
std::string Cell(const PeerResult& r, const Figure& f) {
    if (!r.available) return "n/a";
    if (!f.error.empty()) return "FAIL";
    if (f.samples.empty()) return "-";
    std::string text = Number(f.Median());
    if (f.samples.size() > 1) text += " ±" + std::to_string(SpreadPercent(f)) + "%";
    return text;
}

std::string Pad(const std::string& text, size_t width) {
    // "±" is two bytes but one column.
    size_t columns = 0;
    // Counts the bytes that start a UTF-8 character: continuation bytes have 10 as their top two
    // bits and are skipped.
    for (unsigned char c : text) columns += (c & 0xC0) != 0x80;
    // Text that fills or exceeds the column still gets one space, so neighbouring cells never run
    // together.
    return columns >= width ? text + " " : text + std::string(width - columns, ' ');
}

const PeerResult* FindPeer(const std::vector<PeerResult>& results, const std::string& name) {
    for (const PeerResult& r : results)
        if (r.peer.name == name) return &r;
    return nullptr;
}

std::string Json(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\', out += c;
        else if (static_cast<unsigned char>(c) < 32) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else out += c;
    }
    return out + "\"";
}

std::string JsonNumber(double v) {
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(v)) return "null";
    char text[40];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

}  // namespace

Machine DescribeMachine() {
    Machine m;
    std::time_t now = std::time(nullptr);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    m.date = date;
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        // The file repeats this line for each logical processor; the first one is kept.
        if (line.rfind("model name", 0) == 0 && m.cpu.empty()) m.cpu = line.substr(line.find(':') + 2);
    }
    m.cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    utsname u{};
    if (uname(&u) == 0) m.kernel = std::string(u.sysname) + " " + u.release;
    return m;
}

void PrintTable(const std::vector<PeerResult>& results, const Settings& settings, const Machine& machine) {
    constexpr size_t kLabel = 32, kColumn = 15;
    std::printf("\n%s, %s x%d, %s\n", machine.date.c_str(), machine.cpu.c_str(), machine.cores,
                machine.kernel.c_str());
    std::printf("median of %d runs ±largest deviation; bulk %zu KiB, %d sessions x %zu KiB at once,\n"
                "%d x %zu KiB bulk at once; echo under %d bulk sessions each sending %zu KiB transfers;\n"
                "set-up with N clients at once, each up to %d sessions one after another or %d s\n\n",
                settings.repetitions, settings.bulkBytes >> 10, settings.concurrentSessions,
                settings.concurrentBytes >> 10, settings.parallelSessions, settings.parallelBytes >> 10,
                settings.parallelSessions, settings.loadBytes >> 10, settings.clientSessions,
                settings.clientSeconds);
    std::string head = Pad("", kLabel);
    for (const PeerResult& r : results) head += Pad(r.peer.name, kColumn);
    std::printf("%s\n", head.c_str());
    for (const Figure& t : FigureTemplates()) {
        std::string row = Pad(t.label + " (" + t.unit + ")", kLabel);
        for (const PeerResult& r : results) row += Pad(Cell(r, *r.Find(t.key)), kColumn);
        std::printf("%s\n", row.c_str());
    }
    for (const PeerResult& r : results) {
        if (!r.available) std::printf("  %s: n/a, %s\n", r.peer.name.c_str(), r.error.c_str());
        for (const Figure& f : r.figures)
            if (!f.error.empty())
                std::printf("  %s: %s FAILED: %s\n", r.peer.name.c_str(), f.label.c_str(), f.error.c_str());
    }
}

void PrintRatios(const std::vector<PeerResult>& results, const std::string& subject) {
    // Null when no result bears the subject's name; then no column is left out and every cell
    // reads n/a.
    const PeerResult* own = FindPeer(results, subject);
    constexpr size_t kLabel = 32, kColumn = 15;
    std::printf("\nratio %s / peer (rates: above 1 is better; times and memory: below 1 is better)\n\n",
                subject.c_str());
    std::string head = Pad("", kLabel);
    for (const PeerResult& r : results)
        if (&r != own) head += Pad(r.peer.name, kColumn);
    std::printf("%s\n", head.c_str());
    for (const Figure& t : FigureTemplates()) {
        std::string row = Pad(t.label, kLabel);
        const Figure* mine = own && own->available ? own->Find(t.key) : nullptr;
        for (const PeerResult& r : results) {
            // Compared by address, which works because FindPeer returns a pointer into this same
            // vector.
            if (&r == own) continue;
            const Figure* theirs = r.available ? r.Find(t.key) : nullptr;
            std::string cell = "n/a";
            // Both sides need samples and no error, and a zero divisor is left as n/a. A subject
            // median of 300 against 200 prints 1.50.
            if (mine && theirs && mine->Ok() && theirs->Ok() && theirs->Median() != 0)
                cell = Number(mine->Median() / theirs->Median());
            row += Pad(cell, kColumn);
        }
        std::printf("%s\n", row.c_str());
    }
}

bool WriteJson(const std::string& path, const std::vector<PeerResult>& results,
               const Settings& settings, const Machine& machine, const std::string& subject) {
    std::ostringstream out;
    out << "{\n  \"date\": " << Json(machine.date) << ",\n  \"machine\": {\"cpu\": " << Json(machine.cpu)
        << ", \"cores\": " << machine.cores << ", \"kernel\": " << Json(machine.kernel) << "},\n"
        << "  \"settings\": {\"repetitions\": " << settings.repetitions
        << ", \"bulk_bytes\": " << settings.bulkBytes
        << ", \"concurrent_sessions\": " << settings.concurrentSessions
        << ", \"concurrent_bytes\": " << settings.concurrentBytes
        << ", \"round_trips\": " << settings.roundTrips
        << ", \"setup_sessions\": " << settings.setupSessions
        << ", \"parallel_sessions\": " << settings.parallelSessions
        << ", \"parallel_bytes\": " << settings.parallelBytes
        << ", \"load_bytes\": " << settings.loadBytes
        << ", \"loaded_round_trips\": " << settings.loadedRoundTrips
        << ", \"client_sessions\": " << settings.clientSessions
        << ", \"client_seconds\": " << settings.clientSeconds << "},\n  \"peers\": [";
    const PeerResult* own = FindPeer(results, subject);
    for (size_t i = 0; i < results.size(); ++i) {
        const PeerResult& r = results[i];
        out << (i ? ",\n" : "\n") << "    {\"name\": " << Json(r.peer.name)
            << ", \"description\": " << Json(r.peer.description)
            << ", \"address\": " << Json(AddressText(r.peer.address))
            << ", \"available\": " << (r.available ? "true" : "false");
        if (!r.error.empty()) out << ", \"error\": " << Json(r.error);
        out << ", \"figures\": {";
        bool first = true;
        for (const Figure& f : r.figures) {
            if (!r.available) break;
            out << (first ? "\n" : ",\n") << "      " << Json(f.key) << ": {\"unit\": " << Json(f.unit);
            first = false;
            if (!f.error.empty()) out << ", \"error\": " << Json(f.error);
            if (f.Ok()) {
                out << ", \"median\": " << JsonNumber(f.Median()) << ", \"min\": " << JsonNumber(f.Min())
                    << ", \"max\": " << JsonNumber(f.Max());
                const Figure* mine = own && own != &r && own->available ? own->Find(f.key) : nullptr;
                if (mine && mine->Ok() && f.Median() != 0)
                    out << ", \"ratio_" << subject << "\": " << JsonNumber(mine->Median() / f.Median());
            }
            out << ", \"samples\": [";
            for (size_t s = 0; s < f.samples.size(); ++s) out << (s ? ", " : "") << JsonNumber(f.samples[s]);
            out << "]}";
        }
        out << (first ? "}}" : "\n    }}");
    }
    out << "\n  ]\n}\n";
    std::ofstream file(path);
    file << out.str();
    return static_cast<bool>(file);
}

}  // namespace bench
