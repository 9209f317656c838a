#include "afx/loop.h"

#include <atomic>
#include <cassert>

namespace platform {

namespace {
// The one record of which loop a thread runs.
thread_local Loop* t_loop = nullptr;
std::atomic<int> g_loopsMade{0};
// Tags 1 to 127: ids stay positive, and 0 is never an id.
constexpr int kTimerTags = 127;
} // namespace

Loop::Loop() : m_tag(g_loopsMade.fetch_add(1) % kTimerTags + 1) {}

void Loop::BindToThisThread()
{
    m_thread = std::this_thread::get_id();
    SetThisThreadLoop(this);
}

Loop* ThisThreadLoop()
{
    return t_loop;
}

Loop& CurrentLoop()
{
    if (t_loop) return *t_loop;
    Loop& window = WindowLoop();
    // A worker, or a thread whose relay loop has ended, has no loop to
    // serve what it would start.
    assert(window.IsOwnThread() && "a thread without a loop of its own");
    return window;
}

void SetThisThreadLoop(Loop* loop)
{
    t_loop = loop;
}

void PostToLoop(std::function<void()> task)
{
    CurrentLoop().Post(std::move(task));
}

int StartTimer(int milliseconds, bool repeat, std::function<void()> onTimeout)
{
    return CurrentLoop().StartTimer(milliseconds, repeat, std::move(onTimeout));
}

void StopTimer(int timerId)
{
    if (timerId == 0) return;
    Loop& loop = CurrentLoop();
    assert(loop.OwnsTimer(timerId) && "a timer stopped from a loop that did not start it");
    loop.StopTimer(timerId);
}

LoopPoster PosterForThisThread()
{
    return CurrentLoop().Poster();
}

} // namespace platform
