#include "qt/eventloop.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <cassert>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "qt/dispatcher.h"
#include "win32/windowimpl.h"

namespace platform {
namespace {

void drainTasks();

// Receives the drain requests: bare events of the toolkit's, posted from
// any thread. Nothing of ours travels with them through the toolkit's
// queue, whose lock ThreadSanitizer cannot see (a queued call would carry
// an object made on the posting thread and read on the loop's).
class DrainReceiver : public QObject {
protected:
    void customEvent(QEvent*) override { drainTasks(); }
};

// The window's loop as the socket layer sees it: its timers are the
// toolkit's, its posts PostTask's, its epoll set the dispatcher's.
class WindowLoopAdapter final : public Loop {
public:
    void Post(std::function<void()> task) override { PostTask(std::move(task)); }
    LoopPoster Poster() override
    {
        return [](std::function<void()> task) { PostTask(std::move(task)); };
    }
    int StartTimer(int milliseconds, bool repeat, std::function<void()> onTimeout) override;
    void StopTimer(int timerId) override;
    int SocketEpollFd(SocketEventHandler handler) override
    {
        assert(IsOwnThread());
        return platform::SocketEpollFd(handler);
    }
    void bind() { BindToThisThread(); }
};

struct LoopState {
    int argc = 1;
    std::vector<char*> argv;
    char programName[16] = "quorvane";
    std::unique_ptr<QApplication> app;
    std::unique_ptr<DrainReceiver> drainReceiver;
    // Set once the application object is gone: nothing makes it again.
    bool ended = false;
    std::vector<std::function<void()>> endSteps;

    // Tasks may be queued from any thread (workers hand results back this
    // way); everything else here belongs to the loop's thread.
    std::mutex tasksLock;
    std::deque<std::function<void()>> tasks;
    bool drainScheduled = false;

    int nextId = 1;
    std::map<int, std::unique_ptr<QSocketNotifier>> watches;
    std::map<int, std::unique_ptr<QTimer>> timers;
    WindowLoopAdapter loop;
};

// Never destroyed: static objects of the application (sockets, windows)
// may still call in while the process exits, after EndApplication.
LoopState& state()
{
    static LoopState* s = new LoopState;
    return *s;
}

void scheduleDrainLocked(LoopState& s);

// Runs the tasks that were queued when the drain began. A task may open a
// nested loop; the next drain is scheduled before each task runs so the
// nested loop goes on with the rest of the queue, in order.
void drainTasks()
{
    LoopState& s = state();
    std::unique_lock lock(s.tasksLock);
    s.drainScheduled = false;
    size_t budget = s.tasks.size();
    while (budget-- > 0 && !s.tasks.empty()) {
        std::function<void()> task = std::move(s.tasks.front());
        s.tasks.pop_front();
        if (!s.tasks.empty()) scheduleDrainLocked(s);
        lock.unlock();
        task();
        lock.lock();
    }
}

void scheduleDrainLocked(LoopState& s)
{
    if (s.drainScheduled) return;
    s.drainScheduled = true;
    QCoreApplication::postEvent(s.drainReceiver.get(), new QEvent(QEvent::User));
}

} // namespace

void SetCommandLine(int argc, char** argv)
{
    LoopState& s = state();
    s.argv.assign(argv, argv + argc);
    s.argv.push_back(nullptr);
    s.argc = argc;
}

// Where a session offers both a Wayland and an X display, the window runs
// on X: there it is told it was minimised, can be hidden to the tray and
// shown again at its place, none of which a Wayland client can do. A
// platform the user names is taken as named.
void ChoosePlatformForSession()
{
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    if (set("QT_QPA_PLATFORM") || !set("DISPLAY")) return;
    if (set("WAYLAND_DISPLAY") || set("WAYLAND_SOCKET")) setenv("QT_QPA_PLATFORM", "xcb", 1);
}

bool EnsureApplication()
{
    LoopState& s = state();
    if (s.app) return true;
    if (s.ended) return false;
    ChoosePlatformForSession();
    if (s.argv.empty()) {
        s.argv = {s.programName, nullptr};
        s.argc = 1;
    }
    // Our dispatcher must be in place before the application object would
    // make the toolkit's own.
    InstallEventDispatcher();
    s.app = std::make_unique<QApplication>(s.argc, s.argv.data());
    s.drainReceiver = std::make_unique<DrainReceiver>();
    s.loop.bind();
    // The desktop matches the window to its installed entry by this id.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.quorvane.Quorvane"));
    QApplication::setQuitOnLastWindowClosed(false);
    return true;
}

void BeforeApplicationEnds(std::function<void()> step)
{
    state().endSteps.push_back(std::move(step));
}

// The toolkit ends in the order it supports: the deletions windows asked
// for, and the windows nobody closed, go while it is whole; then the
// application object. Left to the process's exit, the toolkit's own exit
// handlers would delete them after its display side is gone.
void EndApplication()
{
    LoopState& s = state();
    if (!s.app) return;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(s.tasksLock);
        s.ended = true;
        dropped.swap(s.tasks);
    }
    dropped.clear();
    for (auto& step : std::exchange(s.endSteps, {})) step();
    s.watches.clear();
    s.timers.clear();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QList<QPointer<QWidget>> windows;
    for (QWidget* window : QApplication::topLevelWidgets()) windows.append(window);
    for (const QPointer<QWidget>& window : windows) delete window.data();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    s.drainReceiver.reset();
    s.app.reset();
}

void PostTask(std::function<void()> task)
{
    LoopState& s = state();
    // Only the loop's thread can be first: workers start after the loop.
    std::unique_lock lock(s.tasksLock);
    if (s.ended) return;
    if (!s.app) {
        lock.unlock();
        EnsureApplication();
        lock.lock();
    }
    s.tasks.push_back(std::move(task));
    scheduleDrainLocked(s);
}

int WatchReadable(int fd, std::function<void()> onReady)
{
    if (!EnsureApplication()) return 0;
    LoopState& s = state();
    int id = s.nextId++;
    auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                     [onReady = std::move(onReady)] { onReady(); });
    s.watches.emplace(id, std::move(notifier));
    return id;
}

void Unwatch(int watchId)
{
    LoopState& s = state();
    auto it = s.watches.find(watchId);
    if (it == s.watches.end()) return;
    it->second->setEnabled(false);
    it->second.release()->deleteLater();
    s.watches.erase(it);
}

Loop& WindowLoop()
{
    EnsureApplication();
    return state().loop;
}

int WindowLoopAdapter::StartTimer(int milliseconds, bool repeat, std::function<void()> onTimeout)
{
    assert(IsOwnThread());
    if (!EnsureApplication()) return 0;
    LoopState& s = state();
    const int id = NewTimerId([&s](int candidate) { return s.timers.count(candidate) != 0; });
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(!repeat);
    timer->setInterval(milliseconds);
    QObject::connect(timer.get(), &QTimer::timeout, timer.get(),
                     [this, id, repeat, onTimeout = std::move(onTimeout)] {
                         // Copy first: a single-shot timer is released
                         // before its callback runs.
                         auto callback = onTimeout;
                         if (!repeat) StopTimer(id);
                         callback();
                     });
    timer->start();
    s.timers.emplace(id, std::move(timer));
    return id;
}

void WindowLoopAdapter::StopTimer(int timerId)
{
    assert(IsOwnThread());
    LoopState& s = state();
    auto it = s.timers.find(timerId);
    if (it == s.timers.end()) return;
    it->second->stop();
    it->second.release()->deleteLater();
    s.timers.erase(it);
}

void QuitApplicationLoop(int code)
{
    QCoreApplication::exit(code);
}

bool RunUntil(const std::function<bool()>& done, int timeoutMs)
{
    if (!EnsureApplication()) return done();
    QElapsedTimer clock;
    clock.start();
    QTimer wake;
    wake.setInterval(10);
    wake.start();
    while (!done()) {
        if (clock.elapsed() >= timeoutMs) return done();
        // The wake timer bounds each wait, so the deadline is checked often.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void ProcessPendingEvents()
{
    if (!EnsureApplication()) return;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

struct NestedLoop::Impl {
    QEventLoop loop;
    bool running = false;
};

NestedLoop::NestedLoop() : m_impl(std::make_unique<Impl>()) { EnsureApplication(); }
NestedLoop::~NestedLoop() = default;

int NestedLoop::Run()
{
    m_impl->running = true;
    int code = m_impl->loop.exec(QEventLoop::AllEvents);
    m_impl->running = false;
    return code;
}

void NestedLoop::Quit(int code)
{
    m_impl->loop.exit(code);
}

bool NestedLoop::IsRunning() const
{
    return m_impl->running;
}

} // namespace platform
