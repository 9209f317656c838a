// Relay loops: threads of their own, each serving its sockets, timers and
// posted tasks from one epoll set, without the toolkit. Each is a Loop
// (afx/loop.h, where the threading model is written down): on its thread,
// StartTimer, StopTimer and PostToLoop act on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "afx/loop.h"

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
    std::shared_ptr<Impl> m_impl;
    std::thread m_thread;
};

// The relay loop the calling thread runs, or null (the window's thread,
// a worker).
RelayLoop* CurrentRelayLoop();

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
