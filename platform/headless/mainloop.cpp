// The main thread's loop without the toolkit: one epoll set for the
// socket layer's descriptors, the watched descriptors (the signals'
// pipes) and the wake-up of posted tasks, the nearest timer bounding each
// wait. Relay loops are built the same way (afx/relayloop.cpp); this one
// also runs nested (a modal run, RunUntil) and ends with the program.
#include "qt/eventloop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>
#include <map>
#include <mutex>
#include <vector>

#include "win32/windowimpl.h"

namespace platform {
namespace {

constexpr int kEventsPerTurn = 256;
// Tags in the epoll set: the wake-up, then one for each watch; the socket
// layer's ids are below kFirstLoopTag.
constexpr uint64_t kWakeTag = kFirstLoopTag;
constexpr uint64_t kFirstWatchTag = kFirstLoopTag + 1;

// Without its epoll set or wake-up the program could only hang.
int loopResource(int result, const char* call)
{
    if (result < 0) {
        std::fprintf(stderr, "quorvane: the main loop could not start: %s failed (%s)\n", call, std::strerror(errno));
        std::exit(1);
    }
    return result;
}

uint64_t nowMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

class MainLoop final : public Loop {
public:
    void Post(std::function<void()> task) override { PostTask(std::move(task)); }
    LoopPoster Poster() override
    {
        return [](std::function<void()> task) { PostTask(std::move(task)); };
    }
    int StartTimer(int milliseconds, bool repeat, std::function<void()> onTimeout) override;
    void StopTimer(int timerId) override;
    int SocketEpollFd(SocketEventHandler socketHandler) override
    {
        assert(IsOwnThread());
        handler = socketHandler;
        return epollFd;
    }
    void bind() { BindToThisThread(); }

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
};

struct LoopState {
    bool made = false;
    // Set once EndApplication ran: nothing makes the loop again.
    bool ended = false;
    std::vector<std::function<void()>> endSteps;

    // Tasks may be queued from any thread (workers hand results back this
    // way); everything else here belongs to the loop's thread.
    std::mutex tasksLock;
    std::deque<std::function<void()>> tasks;

    int nextWatch = 1;
    struct Watch {
        int fd;
        std::function<void()> onReady;
    };
    std::map<int, Watch> watches;
    // The run after InitInstance, while it runs.
    NestedLoop* applicationLoop = nullptr;
    MainLoop loop;
};

// Never destroyed: static objects of the program (sockets, windows) may
// still call in while the process exits, after EndApplication.
LoopState& state()
{
    static LoopState* s = new LoopState;
    return *s;
}

int timeoutMs(const MainLoop& loop, int boundMs)
{
    int wait = boundMs;
    if (!loop.timers.empty()) {
        const uint64_t now = nowMs();
        uint64_t due = UINT64_MAX;
        for (const auto& [id, timer] : loop.timers) due = std::min(due, timer.dueMs);
        const int untilDue = due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, 60000));
        wait = wait < 0 ? untilDue : std::min(wait, untilDue);
    }
    return wait;
}

// Timers due in the same turn fire in the order of their deadlines (a
// late turn must not let a later timer overtake the one that stops it).
void runDueTimers(MainLoop& loop)
{
    const uint64_t now = nowMs();
    std::vector<std::pair<uint64_t, int>> due;
    for (const auto& [id, timer] : loop.timers)
        if (timer.dueMs <= now) due.emplace_back(timer.dueMs, id);
    std::sort(due.begin(), due.end());
    for (const auto& [dueMs, id] : due) {
        auto it = loop.timers.find(id);
        if (it == loop.timers.end()) continue; // stopped by an earlier one
        std::function<void()> callback = it->second.onTimeout;
        if (it->second.repeat)
            it->second.dueMs = now + static_cast<uint64_t>(it->second.intervalMs);
        else
            loop.timers.erase(it);
        callback();
    }
}

// Runs the tasks that were queued when it began, one at a time and taken
// from the queue one by one: a task that opens a nested loop leaves the
// rest to that loop, which runs them in order.
void runTasks(LoopState& s)
{
    size_t budget;
    {
        std::lock_guard guard(s.tasksLock);
        budget = s.tasks.size();
    }
    while (budget-- > 0) {
        std::function<void()> task;
        {
            std::lock_guard guard(s.tasksLock);
            if (s.tasks.empty()) return;
            task = std::move(s.tasks.front());
            s.tasks.pop_front();
        }
        task();
    }
}

bool tasksWaiting(LoopState& s)
{
    std::lock_guard guard(s.tasksLock);
    return !s.tasks.empty();
}

// One turn: waits at most `boundMs` (-1: until something happens), then
// serves the sockets, the watches, the due timers and the queued tasks.
void runTurn(int boundMs)
{
    LoopState& s = state();
    MainLoop& loop = s.loop;
    epoll_event events[kEventsPerTurn];
    epoll_event sockets[kEventsPerTurn];
    const int wait = tasksWaiting(s) ? 0 : timeoutMs(loop, boundMs);
    const int count = epoll_wait(loop.epollFd, events, kEventsPerTurn, wait);
    if (count < 0 && errno != EINTR) loopResource(count, "epoll_wait");
    int socketCount = 0;
    std::vector<int> readyWatches;
    for (int i = 0; i < count; ++i) {
        const uint64_t tag = events[i].data.u64;
        if (tag == kWakeTag) continue; // the tasks are looked at below
        if (tag >= kFirstWatchTag)
            readyWatches.push_back(static_cast<int>(tag - kFirstWatchTag));
        else
            sockets[socketCount++] = events[i];
    }
    if (socketCount > 0 && loop.handler) loop.handler(sockets, socketCount);
    for (int id : readyWatches) {
        // A watch may have gone with an earlier callback.
        auto it = s.watches.find(id);
        if (it == s.watches.end()) continue;
        std::function<void()> onReady = it->second.onReady;
        onReady();
    }
    runDueTimers(loop);
    runTasks(s);
}

} // namespace

void SetCommandLine(int, char**)
{
    // Nothing takes the command line here: it is the program's alone.
}

bool EnsureApplication()
{
    LoopState& s = state();
    if (s.made) return true;
    if (s.ended) return false;
    MainLoop& loop = s.loop;
    loop.epollFd = loopResource(epoll_create1(EPOLL_CLOEXEC), "epoll_create1");
    loop.wakeFd = loopResource(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd");
    // Edge-triggered: every write wakes the wait once; the counter is
    // never read back.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = kWakeTag;
    loopResource(epoll_ctl(loop.epollFd, EPOLL_CTL_ADD, loop.wakeFd, &ev), "epoll_ctl");
    loop.bind();
    s.made = true;
    return true;
}

void BeforeApplicationEnds(std::function<void()> step)
{
    state().endSteps.push_back(std::move(step));
}

void EndApplication()
{
    LoopState& s = state();
    if (!s.made) return;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(s.tasksLock);
        s.ended = true;
        dropped.swap(s.tasks);
    }
    dropped.clear();
    for (auto& step : std::exchange(s.endSteps, {})) step();
    for (const auto& [id, watch] : s.watches) epoll_ctl(s.loop.epollFd, EPOLL_CTL_DEL, watch.fd, nullptr);
    s.watches.clear();
    s.loop.timers.clear();
    s.made = false;
}

void PostTask(std::function<void()> task)
{
    LoopState& s = state();
    // Only the loop's thread can be first: workers start after the loop.
    if (!s.made && !s.ended) EnsureApplication();
    bool wasEmpty;
    {
        std::lock_guard lock(s.tasksLock);
        if (s.ended) return;
        wasEmpty = s.tasks.empty();
        s.tasks.push_back(std::move(task));
    }
    // One wake-up per burst; the loop's own thread looks at the queue
    // before it waits again.
    if (wasEmpty && !s.loop.IsOwnThread()) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(s.loop.wakeFd, &one, sizeof one);
    }
}

int WatchReadable(int fd, std::function<void()> onReady)
{
    if (!EnsureApplication()) return 0;
    LoopState& s = state();
    const int id = s.nextWatch++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kFirstWatchTag + static_cast<uint64_t>(id);
    if (epoll_ctl(s.loop.epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    s.watches.emplace(id, LoopState::Watch{fd, std::move(onReady)});
    return id;
}

void Unwatch(int watchId)
{
    LoopState& s = state();
    auto it = s.watches.find(watchId);
    if (it == s.watches.end()) return;
    epoll_ctl(s.loop.epollFd, EPOLL_CTL_DEL, it->second.fd, nullptr);
    s.watches.erase(it);
}

Loop& WindowLoop()
{
    EnsureApplication();
    return state().loop;
}

int MainLoop::StartTimer(int milliseconds, bool repeat, std::function<void()> onTimeout)
{
    assert(IsOwnThread());
    if (!EnsureApplication()) return 0;
    const int id = NewTimerId([this](int candidate) { return timers.count(candidate) != 0; });
    const int interval = std::max(milliseconds, 0);
    timers.emplace(id, Timer{nowMs() + static_cast<uint64_t>(interval), interval, repeat, std::move(onTimeout)});
    return id;
}

void MainLoop::StopTimer(int timerId)
{
    assert(IsOwnThread());
    timers.erase(timerId);
}

bool RunUntil(const std::function<bool()>& done, int timeoutMs)
{
    if (!EnsureApplication()) return done();
    const uint64_t deadline = nowMs() + static_cast<uint64_t>(std::max(timeoutMs, 0));
    while (!done()) {
        const uint64_t now = nowMs();
        if (now >= deadline) return done();
        // Bounded waits: the deadline and done() are looked at often.
        runTurn(static_cast<int>(std::min<uint64_t>(deadline - now, 10)));
    }
    return true;
}

void ProcessPendingEvents()
{
    if (!EnsureApplication()) return;
    runTurn(0);
}

void QuitApplicationLoop(int code)
{
    if (NestedLoop* loop = state().applicationLoop) loop->Quit(code);
}

struct NestedLoop::Impl {
    bool running = false;
    bool quit = false;
    int code = 0;
};

NestedLoop::NestedLoop() : m_impl(std::make_unique<Impl>()) { EnsureApplication(); }
NestedLoop::~NestedLoop() = default;

int NestedLoop::Run()
{
    Impl& impl = *m_impl;
    impl.running = true;
    impl.quit = false;
    // A run that has nothing left to serve (the loop ended) returns.
    while (!impl.quit && state().made) runTurn(-1);
    impl.running = false;
    return impl.code;
}

void NestedLoop::Quit(int code)
{
    m_impl->code = code;
    m_impl->quit = true;
}

bool NestedLoop::IsRunning() const
{
    return m_impl->running;
}

// The run after InitInstance, for the entry point (appmain.cpp).
int RunApplicationLoop()
{
    NestedLoop loop;
    state().applicationLoop = &loop;
    const int code = loop.Run();
    state().applicationLoop = nullptr;
    return code;
}

} // namespace platform
