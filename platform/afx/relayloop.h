// Relay loops: threads of their own, each serving its sockets, timers and
// posted tasks from one epoll set, without the toolkit. The window's loop
// (qt/eventloop.h) stays on the user-interface thread.
//
// Threading model of the socket layer:
// - Every socket belongs to the thread that created, accepted or attached
//   it; its notifications, its timers and its posted work run on that
//   thread's loop only, and only that thread calls its members.
// - A connection moves to another loop only as a bare descriptor:
//   CAsyncSocket::Detach on the thread that owns it, then Attach on a new
//   object on the loop that takes it over (the task that carries it is
//   posted with RelayLoop::Post).
// - StartTimer, StopTimer and PostToLoop act on the calling thread's loop:
//   a relay loop's own when the thread runs one, else the window's.
//   PostTask always posts to the window's loop, from any thread.
// - What is shared between loops is behind a lock or atomic where it is
//   kept: the descriptor budget (socketreactor.cpp), the lookups
//   (resolver.cpp), the session table (relay/ListenSocket.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

struct epoll_event;

namespace platform {

class RelayLoop {
public:
    // Starts the loop's thread. Ends the program with one line when the
    // system gives no epoll set, wake-up or thread.
    RelayLoop();
    // Runs what was posted before, then stops the thread and waits for it.
    // Sockets still open on it are closed.
    ~RelayLoop();
    RelayLoop(const RelayLoop&) = delete;
    RelayLoop& operator=(const RelayLoop&) = delete;

    // Queues a task for the loop's thread; tasks run in the order they were
    // posted. Safe from any thread.
    void Post(std::function<void()> task);
    // Runs `task` on the loop's thread and waits until it has run. Not
    // from the loop's own thread (it then runs at once).
    void RunAndWait(const std::function<void()>& task);
    bool IsCurrentThread() const;

    struct Impl;

private:
    friend std::function<void(std::function<void()>)> PosterForThisThread();
    std::shared_ptr<Impl> m_impl;
    std::thread m_thread;
};

// The relay loop the calling thread runs, or null (the window's thread,
// a worker).
RelayLoop* CurrentRelayLoop();

// Posts to the calling thread's own loop: its relay loop, or the window's.
void PostToLoop(std::function<void()> task);

// A way back to the loop of the thread that made it, usable from any
// thread: workers hand their answers back through it. A task posted after
// that loop has ended is dropped.
using LoopPoster = std::function<void(std::function<void()>)>;
LoopPoster PosterForThisThread();

// The epoll set of the calling thread's relay loop for the socket layer;
// its events come back to `handler` (see qt/dispatcher.h for the window's).
using SocketEventHandler = void (*)(const epoll_event* events, int count);
int RelayLoopEpollFd(SocketEventHandler handler);

// Timers of the calling thread's relay loop (StartTimer and StopTimer in
// qt/eventloop.h come here on such a thread).
int RelayLoopStartTimer(int milliseconds, bool repeat, std::function<void()> onTimeout);
void RelayLoopStopTimer(int timerId);

// How many relay loops the program runs by default: one per core, at
// least one, at most kMaxRelayLoops.
constexpr int kMaxRelayLoops = 8;
int DefaultRelayLoopCount();

// The program's relay loops, made on first use and kept until
// StopRelayLoops: a loop outlives the listener that used it, so closed
// connections it still holds finish their way.
RelayLoop& RelayLoopAt(int index);
void StopRelayLoops();

} // namespace platform
