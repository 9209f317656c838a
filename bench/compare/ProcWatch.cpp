#include "ProcWatch.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace bench {

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fields of /proc/PID/stat after the command name, from field 3
// (state) on; empty when the process is gone.
std::vector<std::string> StatFields(pid_t pid) {
    std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos) return fields;
    std::istringstream text(stat.substr(close + 2));
    for (std::string field; text >> field;) fields.push_back(field);
    return fields;
}

// Field N of /proc/PID/stat as a number (0 when missing).
uint64_t StatField(const std::vector<std::string>& fields, size_t n) {
    return n >= 3 && n - 3 < fields.size() ? std::strtoull(fields[n - 3].c_str(), nullptr, 10) : 0;
}

// utime + stime (+ cutime + cstime) in clock ticks: fields 14 to 17.
uint64_t Ticks(pid_t pid, bool withReaped) {
    std::vector<std::string> fields = StatFields(pid);
    uint64_t total = StatField(fields, 14) + StatField(fields, 15);
    if (withReaped) total += StatField(fields, 16) + StatField(fields, 17);
    return total;
}

uint64_t StatusKb(pid_t pid, const std::string& key) {
    std::istringstream status(ReadAll("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
    }
    return 0;
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::vector<pid_t> children;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return children;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::istringstream list(ReadAll(tasks + "/" + entry->d_name + "/children"));
        pid_t child;
        while (list >> child) children.push_back(child);
    }
    closedir(dir);
    return children;
}

std::string Comm(pid_t pid) {
    std::string comm = ReadAll("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

std::string NetNamespace(pid_t pid) {
    char target[64] = {};
    std::string link = "/proc/" + std::to_string(pid) + "/ns/net";
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

pid_t ParentOf(pid_t pid) {
    return static_cast<pid_t>(StatField(StatFields(pid), 4));
}

}  // namespace

ProcWatch::ProcWatch(pid_t pid) : m_pid(pid) {
    if (m_pid <= 0) return;
    m_comm = Comm(m_pid);
    m_netns = NetNamespace(m_pid);
    m_sampler = std::jthread([this] {
        while (!m_stop) {
            Sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
}

ProcWatch::~ProcWatch() {
    m_stop = true;
}

bool ProcWatch::Alive() const {
    return m_pid > 0 && ::kill(m_pid, 0) == 0 && StatusKb(m_pid, "VmHWM") > 0;
}

std::vector<pid_t> ProcWatch::Tree() const {
    std::vector<pid_t> tree{m_pid};
    // Bounded: a relay tree is a parent and its session children.
    for (size_t i = 0; i < tree.size() && tree.size() < 4096; ++i) {
        for (pid_t child : ChildrenOf(tree[i])) tree.push_back(child);
    }
    for (pid_t pid : Detached()) {
        if (std::find(tree.begin(), tree.end(), pid) == tree.end()) tree.push_back(pid);
    }
    return tree;
}

// A relay that forks twice leaves its sessions to init: they are found as
// processes of the same program in this network namespace (the benchmark's
// own, so nobody else's) outside the tree.
std::vector<pid_t> ProcWatch::Detached() const {
    std::vector<pid_t> found;
    if (m_comm.empty()) return found;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return found;
    while (dirent* entry = readdir(dir)) {
        pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        if (pid <= 0 || pid == m_pid) continue;
        if (NetNamespace(pid) != m_netns || Comm(pid) != m_comm) continue;
        if (ParentOf(pid) != 1) continue;
        found.push_back(pid);
    }
    closedir(dir);
    return found;
}

double ProcWatch::CpuMs() const {
    if (m_pid <= 0) return 0;
    uint64_t ticks = Ticks(m_pid, true);
    std::vector<pid_t> tree = Tree();
    for (size_t i = 1; i < tree.size(); ++i) ticks += Ticks(tree[i], false);
    // Detached sessions that have ended are reaped by init: what the
    // samples last saw of them is all that can be counted.
    ticks += m_goneTicks.load();
    return 1000.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

uint64_t ProcWatch::TreeRssKb() const {
    if (m_pid <= 0) return 0;
    uint64_t total = 0;
    for (pid_t pid : Tree()) total += StatusKb(pid, "VmRSS");
    return total;
}

uint64_t ProcWatch::PeakRssKb() const {
    if (m_pid <= 0) return 0;
    return std::max(m_peak.load(), StatusKb(m_pid, "VmHWM"));
}

int ProcWatch::Children() const {
    return m_pid > 0 ? static_cast<int>(Tree().size()) - 1 : 0;
}

void ProcWatch::Sample() {
    uint64_t now = TreeRssKb();
    if (now > m_peak) m_peak = now;
    if (now > m_windowPeak) m_windowPeak = now;
    std::map<pid_t, uint64_t> seen;
    for (pid_t pid : Detached()) seen[pid] = Ticks(pid, false);
    uint64_t gone = 0;
    for (const auto& [pid, ticks] : m_detachedTicks) {
        if (seen.find(pid) == seen.end()) gone += ticks;
    }
    m_goneTicks += gone;
    m_detachedTicks.swap(seen);
}

}  // namespace bench
