// The loops of the program, as the socket layer sees them, and which
// thread runs what.
//
// Threads and loops:
// - A loop is one thread's: it runs the thread's sockets, timers and posted
//   tasks, one at a time. There are two kinds. The window's loop runs on
//   the thread that starts it (the main thread), behind this interface: in
//   the window's build it is the toolkit's (platform/qt), in the build
//   without a window an epoll set of its own (platform/headless). Relay
//   loops (afx/relayloop.h) are threads of their own, each an epoll set
//   without the toolkit. Other threads (the name lookups' workers, the
//   toolkit's own) have no loop.
// - A loop registers itself on its thread when it starts
//   (SetThisThreadLoop); CurrentLoop() is that registration. A thread
//   without one that asks for its loop starts the window's loop and is the
//   window's thread from then on; any other thread asking is a fault.
// - A socket belongs to the loop of the thread that created, accepted or
//   attached it, a timer to the loop that started it, a task posted with
//   PostToLoop to the loop that posted it. Each is served by that loop only
//   and only that thread calls its members: records and reactors know
//   their loop, timer ids carry their loop's tag, and debug builds assert
//   both on every call.
// - Work crosses threads only as a posted task: Loop::Post,
//   RelayLoop::Post, PostTask (to the window's loop), a LoopPoster held by
//   a worker. A connection moves as a bare descriptor: Detach on the loop
//   that owns it, Attach on a new object on the other. A listening socket
//   is shared as copies (DuplicateSocket): each relay loop attaches one and
//   accepts its own clients from it, and the kernel wakes one waiting loop
//   per client; the thread that made the listener keeps the original, only
//   to close it.
// - No thread of the socket layer waits for another. A loop short of
//   descriptors lets go of its own held closes, asks the other loops with
//   a posted request for theirs, and goes on (socketbudget.h). A thread
//   waits only to start or stop a relay loop (RelayLoop's constructor and
//   destructor) and in RelayLoop::RunAndWait, which the window's thread
//   uses to take down its listener's sessions as the program ends, and
//   tests use to look into a session on its own loop.
// - What is shared between threads is behind a lock or atomics where it
//   is kept: the descriptor budget (socketbudget.cpp), the lookups
//   (resolver.cpp), the session table (relay/ListenSocket.h).
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

struct epoll_event;

namespace platform {

struct Reactor;

// A loop's socket events: one batch per turn of the loop.
using SocketEventHandler = void (*)(const epoll_event* events, int count);
// Tags (epoll_event.data.u64) from kFirstLoopTag up are the loop's own;
// the socket layer's ids are below.
constexpr uint64_t kFirstLoopTag = uint64_t(1) << 63;
// A way back to a loop, usable from any thread: workers hand their answers
// back through it. A task posted after that loop has ended is dropped.
using LoopPoster = std::function<void(std::function<void()>)>;

class Loop {
public:
    virtual ~Loop() = default;
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // From any thread: queued for the loop's thread; tasks run in the
    // order they were posted.
    virtual void Post(std::function<void()> task) = 0;
    virtual LoopPoster Poster() = 0;
    // On the loop's own thread only. A single-shot timer is gone after it
    // fired; stopping an id that is gone does nothing.
    virtual int StartTimer(int milliseconds, bool repeat, std::function<void()> onTimeout) = 0;
    virtual void StopTimer(int timerId) = 0;
    // The epoll set the socket layer adds its descriptors to; their events
    // come back to `handler`.
    virtual int SocketEpollFd(SocketEventHandler handler) = 0;

    bool IsOwnThread() const { return m_thread == std::this_thread::get_id(); }
    // Whether `timerId` was started by this loop (ids carry a tag of their
    // loop; tags are reused only after 127 loops).
    bool OwnsTimer(int timerId) const { return (timerId >> kTimerTagShift) == m_tag; }

    // The socket layer's state on this loop: made there on first use,
    // ended with the loop (socketreactor.cpp).
    Reactor* reactor = nullptr;

protected:
    Loop();
    // The calling thread runs this loop from now on: it becomes the
    // thread's loop. Before anyone else can look at the loop.
    void BindToThisThread();
    // A fresh timer id of this loop, not one `inUse` answers true for.
    template <typename InUse> int NewTimerId(InUse inUse)
    {
        for (;;) {
            const int local = m_nextTimer++ & kTimerLocalMask;
            if (local == 0) continue;
            const int id = (m_tag << kTimerTagShift) | local;
            if (!inUse(id)) return id;
        }
    }

private:
    static constexpr int kTimerTagShift = 24;
    static constexpr int kTimerLocalMask = (1 << kTimerTagShift) - 1;
    std::thread::id m_thread;
    int m_tag;
    int m_nextTimer = 1;
};

// The calling thread's loop, or null.
Loop* ThisThreadLoop();
// The calling thread's loop; a thread without one is taken as the window's
// thread and starts the window's loop (asserted: only one thread can be).
Loop& CurrentLoop();
// Registers the calling thread's loop (null: it has none any more).
void SetThisThreadLoop(Loop* loop);
// The window's loop (the main thread's), made by the backend on first use
// on the calling thread.
Loop& WindowLoop();

// On the calling thread's loop.
void PostToLoop(std::function<void()> task);
int StartTimer(int milliseconds, bool repeat, std::function<void()> onTimeout);
void StopTimer(int timerId);
LoopPoster PosterForThisThread();

} // namespace platform
