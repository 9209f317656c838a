// The one event loop of the program (the toolkit's), seen without the
// toolkit: queued tasks, descriptor watches, timers and nested loops.
// Everything runs on the one user-interface thread; only PostTask may be
// called from others. Relay loops (afx/relayloop.h) serve sessions on
// threads of their own.
#pragma once

#include <functional>
#include <memory>

namespace platform {

// Hands the process's arguments to the toolkit; call before anything else
// when there are any. Without it the toolkit starts with the program name.
void SetCommandLine(int argc, char** argv);

// Creates the toolkit's application object on first use; false once
// EndApplication has ended it (it is not made again).
bool EnsureApplication();

// Ends the toolkit before the process does: every window and widget is
// deleted, then the application object. Queued tasks are dropped and later
// ones ignored. Call after the last loop has returned (the program's entry
// point and the tests' do).
void EndApplication();

// A step EndApplication runs first, while the toolkit is whole (the
// notification icons leave before the windows).
void BeforeApplicationEnds(std::function<void()> step);

// Queues a task; queued tasks run in the order they were queued, one at a
// time, from the loop (also from inside nested loops). Safe to call from
// any thread once the application object exists; the task runs on the
// loop's thread, and a loop waiting for events wakes for it.
void PostTask(std::function<void()> task);

// Calls `onReady` from the loop whenever `fd` is readable. One watch per
// descriptor; the watch must be removed before the descriptor is closed.
int WatchReadable(int fd, std::function<void()> onReady);
void Unwatch(int watchId);

// Timers of the calling thread's loop (a relay loop's own on such a
// thread, see afx/relayloop.h). A single-shot timer is gone after it
// fired; StopTimer on an id that is gone does nothing.
int StartTimer(int milliseconds, bool repeat, std::function<void()> onTimeout);
void StopTimer(int timerId);

// Runs the loop until `done()` holds or `timeoutMs` passed; returns done().
// For tests and for waiting inside the layer, never for fixed sleeps.
bool RunUntil(const std::function<bool()>& done, int timeoutMs);

// Runs everything that is ready now, without waiting.
void ProcessPendingEvents();

// A modal run: Run() dispatches everything until Quit(code) is called,
// then returns that code. Runs may nest.
class NestedLoop {
public:
    NestedLoop();
    ~NestedLoop();
    NestedLoop(const NestedLoop&) = delete;
    NestedLoop& operator=(const NestedLoop&) = delete;

    int Run();
    void Quit(int code);
    bool IsRunning() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace platform
