#include "ProcWatch.h"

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

// utime + stime (+ cutime + cstime) in clock ticks, from /proc/PID/stat.
uint64_t Ticks(pid_t pid, bool withReaped) {
    std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    uint64_t total = 0;
    // Fields after the command name start at field 3 (state); 14..17 are the times.
    for (int index = 3; index <= 17 && fields >> field; ++index) {
        if (index == 14 || index == 15 || (withReaped && (index == 16 || index == 17)))
            total += std::strtoull(field.c_str(), nullptr, 10);
    }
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

}  // namespace

ProcWatch::ProcWatch(pid_t pid) : m_pid(pid) {
    if (m_pid <= 0) return;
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
    return tree;
}

double ProcWatch::CpuMs() const {
    if (m_pid <= 0) return 0;
    uint64_t ticks = Ticks(m_pid, true);
    std::vector<pid_t> tree = Tree();
    for (size_t i = 1; i < tree.size(); ++i) ticks += Ticks(tree[i], false);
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
}

}  // namespace bench
