// A relay loop's thread: one epoll wait per turn, for the socket layer's
// descriptors, the loop's wake-up and the nearest timer's deadline.
#include "afx/relayloop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "afx/heaptuning.h"
#include "afx/socketreactor.h"

namespace platform {

namespace {
constexpr int kEventsPerTurn = 256;
// The wake-up's tag in the epoll set; the socket layer's ids are below it.
constexpr uint64_t kWakeTag = kFirstLoopTag;

// Without its epoll set or wake-up the loop could only hang.
int loopResource(int result, const char* call)
{
    if (result < 0) {
        std::fprintf(stderr, "quorvane: a relay loop could not start: %s failed (%s)\n", call, std::strerror(errno));
        std::exit(1);
    }
    return result;
}

uint64_t nowMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
} // namespace

struct RelayLoop::Impl final : Loop, std::enable_shared_from_this<RelayLoop::Impl> {
    // Shared with every thread that posts here: tasks and the stop flag.
    std::mutex lock;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    bool ended = false;
    // Tasks were posted while the last batch ran (the loop's thread only).
    bool tasksLeft = false;

    // The loop's own thread only.
    int epollFd = -1;
    int wakeFd = -1;
    SocketEventHandler handler = nullptr;
    struct Timer {
        uint64_t dueMs;
        int intervalMs;
        bool repeat;
        std::function<void()> onTimeout;
    };
    std::map<int, Timer> timers;
    RelayLoop* owner = nullptr;

    void Post(std::function<void()> task) override;
    LoopPoster Poster() override;
    int StartTimer(int milliseconds, bool repeat, std::function<void()> onTimeout) override;
    void StopTimer(int timerId) override;
    int SocketEpollFd(SocketEventHandler socketHandler) override;

    // On the new thread, before the constructor goes on: from then on the
    // thread is this loop's.
    void bind(RelayLoop* relay)
    {
        owner = relay;
        BindToThisThread();
    }

    void wake()
    {
        const uint64_t one = 1;
        // A full counter still wakes the wait: nothing to retry.
        [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
    }

    // Milliseconds until the nearest timer, or -1 without one.
    int timeoutMs() const
    {
        if (timers.empty()) return -1;
        const uint64_t now = nowMs();
        uint64_t due = UINT64_MAX;
        for (const auto& [id, timer] : timers) due = std::min(due, timer.dueMs);
        return due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, 60000));
    }

    void runDueTimers()
    {
        const uint64_t now = nowMs();
        std::vector<int> due;
        for (const auto& [id, timer] : timers)
            if (timer.dueMs <= now) due.push_back(id);
        for (int id : due) {
            auto it = timers.find(id);
            if (it == timers.end()) continue; // stopped by an earlier one
            std::function<void()> callback = it->second.onTimeout;
            if (it->second.repeat)
                it->second.dueMs = now + static_cast<uint64_t>(it->second.intervalMs);
            else
                timers.erase(it);
            callback();
        }
    }

    // Runs what was queued when it began; later posts wait for the next
    // turn, so sockets are served between bursts of tasks.
    bool runTasks()
    {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard guard(lock);
            batch.swap(tasks);
        }
        for (auto& task : batch) task();
        // Once stopping, nothing more can be posted. Tasks the batch posted
        // here woke nothing (see postTo): the next wait must not sleep.
        std::lock_guard guard(lock);
        tasksLeft = !tasks.empty();
        return stopping && tasks.empty();
    }

    void run()
    {
        epoll_event events[kEventsPerTurn];
        epoll_event sockets[kEventsPerTurn];
        for (;;) {
            int count = epoll_wait(epollFd, events, kEventsPerTurn, tasksLeft ? 0 : timeoutMs());
            if (count < 0 && errno != EINTR) loopResource(count, "epoll_wait");
            int socketCount = 0;
            for (int i = 0; i < count; ++i) {
                if (events[i].data.u64 == kWakeTag) {
                    // Only a wake-up: the tasks are looked at below.
                } else {
                    sockets[socketCount++] = events[i];
                }
            }
            if (socketCount > 0 && handler) handler(sockets, socketCount);
            runDueTimers();
            if (runTasks()) break;
        }
        CloseThreadSockets();
        timers.clear();
        SetThisThreadLoop(nullptr);
    }
};

RelayLoop::RelayLoop() : m_impl(std::make_shared<Impl>())
{
    Impl& impl = *m_impl;
    impl.epollFd = loopResource(epoll_create1(EPOLL_CLOEXEC), "epoll_create1");
    impl.wakeFd = loopResource(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd");
    // Edge-triggered: every write to the counter wakes the wait once, so
    // the counter is never read back (a system call per wake-up saved; it
    // would take 2^64 wake-ups to fill).
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = kWakeTag;
    loopResource(epoll_ctl(impl.epollFd, EPOLL_CTL_ADD, impl.wakeFd, &ev), "epoll_ctl");
    std::mutex started;
    std::condition_variable ready;
    bool running = false;
    try {
        std::thread thread([this, &started, &ready, &running, impl = m_impl] {
            {
                // Told under the lock: the constructor's signal and flag
                // go as soon as it sees the flag.
                std::lock_guard guard(started);
                impl->bind(this);
                running = true;
                ready.notify_one();
            }
            impl->run();
        });
        std::unique_lock wait(started);
        ready.wait(wait, [&] { return running; });
        m_thread = std::move(thread);
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "quorvane: a relay loop could not start: %s\n", error.what());
        std::exit(1);
    }
}

RelayLoop::~RelayLoop()
{
    {
        std::lock_guard guard(m_impl->lock);
        m_impl->stopping = true;
    }
    m_impl->wake();
    if (m_thread.joinable()) m_thread.join();
    {
        std::lock_guard guard(m_impl->lock);
        m_impl->ended = true;
        m_impl->tasks.clear();
    }
    ::close(m_impl->epollFd);
    ::close(m_impl->wakeFd);
}

namespace {
// Queues on a loop that may have ended (then the task is dropped and
// false returned).
bool postTo(RelayLoop::Impl& impl, std::function<void()> task)
{
    bool wasEmpty;
    {
        std::lock_guard guard(impl.lock);
        if (impl.ended || impl.stopping) return false;
        wasEmpty = impl.tasks.empty();
        impl.tasks.push_back(std::move(task));
    }
    // One wake-up per burst; none from the loop's own thread, which looks
    // at its tasks before it waits again (those a task posts included:
    // runTasks notes them).
    if (wasEmpty && ThisThreadLoop() != &impl) impl.wake();
    return true;
}
} // namespace

void RelayLoop::Post(std::function<void()> task)
{
    (void)postTo(*m_impl, std::move(task));
}

void RelayLoop::RunAndWait(const std::function<void()>& task)
{
    if (IsCurrentThread()) {
        task();
        return;
    }
    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool done = false;
    const bool posted = postTo(*m_impl, [&] {
        task();
        std::lock_guard guard(doneLock);
        done = true;
        doneSignal.notify_one();
    });
    // A loop that has stopped runs nothing more.
    if (!posted) return;
    std::unique_lock wait(doneLock);
    doneSignal.wait(wait, [&] { return done; });
}

bool RelayLoop::IsCurrentThread() const
{
    return ThisThreadLoop() == m_impl.get();
}

RelayLoop* CurrentRelayLoop()
{
    auto* impl = dynamic_cast<RelayLoop::Impl*>(ThisThreadLoop());
    return impl ? impl->owner : nullptr;
}

void RelayLoop::Impl::Post(std::function<void()> task)
{
    (void)postTo(*this, std::move(task));
}

LoopPoster RelayLoop::Impl::Poster()
{
    // The loop's state is shared, so a late answer finds it ended rather
    // than gone.
    std::weak_ptr<Impl> weak = weak_from_this();
    return [weak](std::function<void()> task) {
        if (std::shared_ptr<Impl> impl = weak.lock()) (void)postTo(*impl, std::move(task));
    };
}

int RelayLoop::Impl::SocketEpollFd(SocketEventHandler socketHandler)
{
    assert(IsOwnThread());
    handler = socketHandler;
    return epollFd;
}

int RelayLoop::Impl::StartTimer(int milliseconds, bool repeat, std::function<void()> onTimeout)
{
    assert(IsOwnThread());
    const int id = NewTimerId([this](int candidate) { return timers.count(candidate) != 0; });
    const int interval = std::max(milliseconds, 0);
    timers.emplace(id, Timer{nowMs() + static_cast<uint64_t>(interval), interval, repeat, std::move(onTimeout)});
    return id;
}

void RelayLoop::Impl::StopTimer(int timerId)
{
    assert(IsOwnThread());
    timers.erase(timerId);
}

int DefaultRelayLoopCount()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(static_cast<int>(cores), 1, kMaxRelayLoops);
}

namespace {
std::mutex g_poolLock;
std::vector<std::unique_ptr<RelayLoop>>& pool()
{
    // Never destroyed: StopRelayLoops ends the threads.
    static auto* loops = new std::vector<std::unique_ptr<RelayLoop>>;
    return *loops;
}
} // namespace

RelayLoop& RelayLoopAt(int index)
{
    std::lock_guard guard(g_poolLock);
    auto& loops = pool();
    if (loops.empty()) TuneHeapForRelayLoops();
    while (static_cast<int>(loops.size()) <= index) loops.push_back(std::make_unique<RelayLoop>());
    return *loops[static_cast<size_t>(index)];
}

void StopRelayLoops()
{
    std::vector<std::unique_ptr<RelayLoop>> stopping;
    {
        std::lock_guard guard(g_poolLock);
        stopping.swap(pool());
    }
    stopping.clear();
}

} // namespace platform
