// CPU time and resident memory of a relay process and the processes it
// forks (a forking relay runs each session in a child of its own, or in a
// grandchild that it leaves to init).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace bench {

class ProcWatch {
public:
    explicit ProcWatch(pid_t pid);
    ~ProcWatch();

    bool Alive() const;
    // CPU milliseconds used so far by the process, its live descendants and
    // the children it has reaped.
    double CpuMs() const;
    // Resident kilobytes of the whole tree right now.
    uint64_t TreeRssKb() const;
    // Peak of the process's own high-water mark and of the sampled tree.
    uint64_t PeakRssKb() const;
    // Peak of the sampled tree since the last ResetWindow().
    uint64_t WindowPeakKb() const { return m_windowPeak.load(); }
    void ResetWindow() { m_windowPeak = TreeRssKb(); }
    int Children() const;

private:
    std::vector<pid_t> Tree() const;
    std::vector<pid_t> Detached() const;
    void Sample();

    pid_t m_pid;
    std::string m_comm;
    std::string m_netns;
    // Last seen CPU ticks of each detached session (sampler thread only),
    // and the sum of those that have ended.
    std::map<pid_t, uint64_t> m_detachedTicks;
    std::atomic<uint64_t> m_goneTicks{0};
    std::atomic<uint64_t> m_peak{0};
    std::atomic<uint64_t> m_windowPeak{0};
    std::atomic<bool> m_stop{false};
    std::jthread m_sampler;
};

}  // namespace bench
