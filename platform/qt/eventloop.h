// The window's loop, seen without the toolkit (platform/qt implements it
// on the toolkit, platform/headless on an epoll set of its own): queued
// tasks, descriptor watches, timers and nested loops. It runs on the
// window's thread, the one that starts it, and serves the console, the
// tray and message boxes; sessions run on relay loops (afx/relayloop.h).
// To the socket layer it is a Loop like any other (afx/loop.h, where the
// threading model is written down): on the window's thread StartTimer,
// StopTimer and PostToLoop act on it. Everything here is for the window's
// thread only, but PostTask, which any thread may call.
#pragma once

#include <functional>
#include <memory>

#include "afx/loop.h"

namespace platform {

// Hands the process's arguments to the toolkit; call before anything else
// when there are any. Without it the toolkit starts with the program name.
void SetCommandLine(int argc, char** argv);

// Creates the toolkit's application object on first use (the calling
// thread becomes the window's thread, its loop the window's loop); false once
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

// Queues a task for the window's loop; queued tasks run in the order they
// were queued, one at a time (also from inside nested loops). Safe to call
// from any thread once the application object exists; the task runs on
// the window's thread, and a loop waiting for events wakes for it.
void PostTask(std::function<void()> task);

// Calls `onReady` from the loop whenever `fd` is readable. One watch per
// descriptor; the watch must be removed before the descriptor is closed.
int WatchReadable(int fd, std::function<void()> onReady);
void Unwatch(int watchId);

// StartTimer and StopTimer: afx/loop.h.

// Runs the window's loop until `done()` holds or `timeoutMs` passed;
// returns done(). For tests and for waiting inside the layer, never for
// fixed sleeps.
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
