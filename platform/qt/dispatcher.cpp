#include "qt/dispatcher.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QTimerEvent>
#include <QtGui/qguiapplication_platform.h>
#include <private/qguiapplication_p.h>
#include <qpa/qplatformintegration.h>
#include <qpa/qwindowsysteminterface.h>

#include <xcb/xcb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint64_t kWakeTag = kFirstLoopTag;
constexpr uint64_t kTimerTag = kFirstLoopTag + 1;
// Toolkit notifiers carry their descriptor in the low bits.
constexpr uint64_t kNotifierTag = kFirstLoopTag | (uint64_t(1) << 62);
// Events taken per turn, so one busy socket cannot starve the window.
constexpr int kEventsPerTurn = 64;

bool isLoopTag(uint64_t tag) { return tag >= kFirstLoopTag; }

struct TimerRecord {
    QObject* object = nullptr;
    qint64 interval = 0; // as asked, in ms
    Qt::TimerType type = Qt::CoarseTimer;
    Clock::time_point deadline;
    uint64_t serial = 0;
    bool inEvent = false;
};

// Very coarse timers keep whole seconds: the interval is rounded to the
// nearest second and they fire on a second's boundary.
seconds coarseSeconds(qint64 intervalMs) { return seconds((intervalMs + 500) / 1000); }

Clock::time_point wholeSecondAfter(Clock::time_point now, seconds span)
{
    auto sinceEpoch = now.time_since_epoch();
    auto whole = std::chrono::duration_cast<seconds>(sinceEpoch);
    // Past the half second, the next boundary is nearer than the last.
    if (sinceEpoch - whole > milliseconds(500)) whole += seconds(1);
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(whole + span));
}

struct NotifierSet {
    QSocketNotifier* read = nullptr;
    QSocketNotifier* write = nullptr;
    QSocketNotifier* exception = nullptr;

    uint32_t mask() const
    {
        return (read ? uint32_t(EPOLLIN) : 0u) | (write ? uint32_t(EPOLLOUT) : 0u) |
               (exception ? uint32_t(EPOLLPRI) : 0u);
    }
    QSocketNotifier*& slot(QSocketNotifier::Type type)
    {
        return type == QSocketNotifier::Read ? read : type == QSocketNotifier::Write ? write : exception;
    }
};

class EpollDispatcher final : public QAbstractEventDispatcher {
public:
    EpollDispatcher();
    ~EpollDispatcher() override;

    int epollFd() const { return m_epoll; }
    void setSocketHandler(SocketEventHandler handler) { m_socketHandler = handler; }

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;
    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;
    void wakeUp() override;
    void interrupt() override;

private:
    bool runWindowSystem(QEventLoop::ProcessEventsFlags flags, bool foreignWake);
    void flushDisplay();
    int waitTimeoutMs(bool mayWait);
    bool armTimerFd();
    void activateNotifiers(int fd, uint32_t revents);
    bool activateTimers();
    void schedule(int timerId, TimerRecord& timer, Clock::time_point now, bool first);
    void writeWake();

    int m_epoll = -1;
    // Holds only the wake-up: waited on when socket notifiers are excluded,
    // so their readiness cannot turn the wait into a busy loop.
    int m_quietEpoll = -1;
    int m_wakeFd = -1;
    // Set to the nearest timer's deadline, so a wait needs no timeout of
    // its own (which the kernel would arm and cancel on every turn).
    int m_timerFd = -1;
    Clock::time_point m_armed = Clock::time_point::max();
    bool m_timerFdFailed = false; // said once
    std::atomic<bool> m_wakePending{false};
    std::atomic<bool> m_foreignWake{false};
    std::atomic<bool> m_interrupted{false};
    // Compared without the toolkit, which would adopt a plain thread that
    // posts to us as one of its own.
    const std::thread::id m_loopThread = std::this_thread::get_id();
    SocketEventHandler m_socketHandler = nullptr;

    std::unordered_map<int, NotifierSet> m_notifiers;
    std::set<int> m_alwaysReady;

    std::unordered_map<int, TimerRecord> m_timers;
    std::set<std::pair<Clock::time_point, int>> m_byDeadline;
    uint64_t m_nextSerial = 1;

    // The X platform reads its connection on a thread of its own and hands
    // the events over only from its own dispatcher's processEvents; that
    // dispatcher is kept, never installed, to run exactly that step when
    // the reader has woken us.
    bool m_windowSystemChecked = false;
    std::unique_ptr<QAbstractEventDispatcher> m_displayDispatcher;
    xcb_connection_t* m_display = nullptr;
    bool m_displayInputHeld = false;
};

EpollDispatcher* g_installed = nullptr;

// Without its epoll sets, wake-up and timer the loop could only hang:
// the program ends at once, saying which call failed.
int loopResource(int result, const char* call)
{
    if (result >= 0) return result;
    const int error = errno;
    std::fprintf(stderr, "quorvane: the event loop cannot run: %s failed: %s\n", call, std::strerror(error));
    std::_Exit(EXIT_FAILURE);
}

EpollDispatcher::EpollDispatcher()
{
    m_epoll = loopResource(epoll_create1(EPOLL_CLOEXEC), "epoll_create1");
    m_quietEpoll = loopResource(epoll_create1(EPOLL_CLOEXEC), "epoll_create1");
    m_wakeFd = loopResource(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd");
    m_timerFd = loopResource(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC), "timerfd_create");
    for (auto [fd, tag] : {std::pair{m_wakeFd, kWakeTag}, std::pair{m_timerFd, kTimerTag}}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = tag;
        loopResource(epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev), "epoll_ctl");
        loopResource(epoll_ctl(m_quietEpoll, EPOLL_CTL_ADD, fd, &ev), "epoll_ctl");
    }
}

EpollDispatcher::~EpollDispatcher()
{
    if (g_installed == this) g_installed = nullptr;
    m_displayDispatcher.reset();
    ::close(m_timerFd);
    ::close(m_wakeFd);
    ::close(m_quietEpoll);
    ::close(m_epoll);
}

void EpollDispatcher::writeWake()
{
    uint64_t one = 1;
    while (::write(m_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// Called from any thread. The loop's own thread is never blocked while it
// calls in, and it looks at the flag before every wait, so only other
// threads need the descriptor written.
void EpollDispatcher::wakeUp()
{
    const bool foreign = std::this_thread::get_id() != m_loopThread;
    if (foreign) m_foreignWake.store(true, std::memory_order_release);
    if (m_wakePending.exchange(true, std::memory_order_acq_rel)) return;
    if (foreign) writeWake();
}

void EpollDispatcher::interrupt()
{
    m_interrupted.store(true, std::memory_order_release);
    if (std::this_thread::get_id() != m_loopThread) writeWake();
}

bool EpollDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    m_interrupted.store(false, std::memory_order_relaxed);
    emit awake();
    // Cleared before the posted events go out: whatever is posted while
    // they do sets it again and keeps the coming wait from blocking.
    const bool woken = m_wakePending.exchange(false, std::memory_order_acq_rel);
    const bool foreignWake = m_foreignWake.exchange(false, std::memory_order_acq_rel);
    QCoreApplication::sendPostedEvents();
    bool handled = woken;
    if (runWindowSystem(flags, foreignWake)) handled = true;

    const bool includeNotifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
    const bool mayWait = (flags & QEventLoop::WaitForMoreEvents) &&
                         !m_interrupted.load(std::memory_order_acquire) &&
                         !m_wakePending.load(std::memory_order_acquire) &&
                         !(includeNotifiers && !m_alwaysReady.empty());
    if (mayWait) emit aboutToBlock();
    if (m_interrupted.load(std::memory_order_acquire)) return false;
    // A wake-up asked for by an aboutToBlock handler wrote no descriptor
    // (it came from this thread): it ends the wait before it begins, and
    // the next turn clears it, so a later one from elsewhere is heard.
    const bool blocks = mayWait && !m_wakePending.load(std::memory_order_acquire);

    const bool includeTimers = !(flags & QEventLoop::X11ExcludeTimers);
    flushDisplay();
    epoll_event events[kEventsPerTurn];
    // A signal ends the wait early (EINTR): the turn then simply ends.
    int count = epoll_wait(includeNotifiers ? m_epoll : m_quietEpoll, events, kEventsPerTurn,
                           includeTimers ? waitTimeoutMs(blocks) : (blocks ? -1 : 0));
    if (count < 0 && errno != EINTR) loopResource(count, "epoll_wait");
    if (count < 0) count = 0;

    epoll_event sockets[kEventsPerTurn];
    int socketCount = 0;
    for (int i = 0; i < count; ++i) {
        const uint64_t tag = events[i].data.u64;
        if (tag == kWakeTag || tag == kTimerTag) {
            const int fd = tag == kWakeTag ? m_wakeFd : m_timerFd;
            uint64_t value;
            while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
            }
            if (tag == kTimerTag) m_armed = Clock::time_point::max();
        } else if (isLoopTag(tag)) {
            activateNotifiers(static_cast<int>(tag & 0xffffffffu), events[i].events);
        } else {
            sockets[socketCount++] = events[i];
        }
    }
    if (socketCount > 0 && m_socketHandler) m_socketHandler(sockets, socketCount);
    if (includeNotifiers && !m_alwaysReady.empty()) {
        const std::vector<int> ready(m_alwaysReady.begin(), m_alwaysReady.end());
        for (int fd : ready) activateNotifiers(fd, EPOLLIN | EPOLLOUT);
        handled = true;
    }
    if (count > 0) handled = true;
    if (includeTimers && activateTimers()) handled = true;
    return handled;
}

// The toolkit's window-system events (input, exposure, screen changes)
// queued for this thread, and on X the events its reader thread took.
bool EpollDispatcher::runWindowSystem(QEventLoop::ProcessEventsFlags flags, bool foreignWake)
{
    if (!m_windowSystemChecked) {
        QPlatformIntegration* integration = qGuiApp ? QGuiApplicationPrivate::platformIntegration() : nullptr;
        if (!integration) return false;
        m_windowSystemChecked = true;
        if (QGuiApplication::platformName() == QLatin1String("xcb")) {
            m_displayDispatcher.reset(integration->createEventDispatcher());
            if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
                m_display = x11->connection();
            foreignWake = true; // whatever arrived before now
        }
    }
    if (m_displayDispatcher && (foreignWake || (m_displayInputHeld && !(flags & QEventLoop::ExcludeUserInputEvents)))) {
        // Input held back by an earlier turn that excluded it is sent when
        // a turn allows it, without a new wake-up.
        m_displayInputHeld = (flags & QEventLoop::ExcludeUserInputEvents) != 0;
        // Its own wake-up makes it look at the queue in whichever form
        // (glib or plain) the platform chose.
        m_displayDispatcher->wakeUp();
        m_displayDispatcher->processEvents(flags & ~QEventLoop::WaitForMoreEvents);
    }
    return QWindowSystemInterface::sendWindowSystemEvents(flags);
}

// Requests for the display go out before we wait: nothing else would
// send them until its next event.
void EpollDispatcher::flushDisplay()
{
    if (m_display) xcb_flush(m_display);
}

// 0 when a timer is due already or the turn must not wait; otherwise the
// timer descriptor, set to the nearest deadline, ends the wait (-1), or,
// when it cannot be set, the wait's own timeout does.
int EpollDispatcher::waitTimeoutMs(bool mayWait)
{
    if (!mayWait) return 0;
    const Clock::time_point now = Clock::now();
    if (!m_byDeadline.empty() && m_byDeadline.begin()->first <= now) return 0;
    if (armTimerFd() || m_byDeadline.empty()) return -1;
    const Clock::time_point nearest = m_byDeadline.begin()->first;
    const auto left = std::chrono::ceil<milliseconds>(nearest - now).count();
    return static_cast<int>(std::min<decltype(left)>(left, std::numeric_limits<int>::max()));
}

bool EpollDispatcher::armTimerFd()
{
    const Clock::time_point wanted = m_byDeadline.empty() ? Clock::time_point::max() : m_byDeadline.begin()->first;
    if (wanted == m_armed) return true;
    itimerspec spec{}; // all zero: disarmed
    if (wanted != Clock::time_point::max()) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wanted.time_since_epoch()).count();
        spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        // The clock's very start would read as "disarm".
        if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    }
    if (timerfd_settime(m_timerFd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
        if (!m_timerFdFailed)
            std::fprintf(stderr, "quorvane: timerfd_settime failed (%s): timers are kept by the wait's timeout\n",
                         std::strerror(errno));
        m_timerFdFailed = true;
        // Whatever it holds now is unknown: set it afresh next time.
        m_armed = Clock::time_point::min();
        return false;
    }
    m_armed = wanted;
    return true;
}

void EpollDispatcher::activateNotifiers(int fd, uint32_t revents)
{
    // Each activation may remove or replace notifiers of this descriptor.
    auto send = [this, fd](QSocketNotifier::Type type) {
        auto it = m_notifiers.find(fd);
        if (it == m_notifiers.end()) return;
        QSocketNotifier* notifier = it->second.slot(type);
        if (!notifier) return;
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(notifier, &event);
    };
    if (revents & (EPOLLIN | EPOLLHUP | EPOLLERR)) send(QSocketNotifier::Read);
    if (revents & (EPOLLOUT | EPOLLERR)) send(QSocketNotifier::Write);
    if (revents & EPOLLPRI) send(QSocketNotifier::Exception);
}

// Returns false for a descriptor epoll cannot watch (a regular file).
bool applyNotifierMask(int epollFd, int fd, uint32_t before, uint32_t after)
{
    epoll_event ev{};
    ev.events = after;
    ev.data.u64 = kNotifierTag | static_cast<uint32_t>(fd);
    if (after == 0) {
        epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        return true;
    }
    int op = before == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (epoll_ctl(epollFd, op, fd, &ev) == 0) return true;
    // A descriptor closed and reused without its notifier going first
    // leaves the set out of step with us; take the set's word for it.
    if (errno == EEXIST) return epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev) == 0 || errno != EPERM;
    if (errno == ENOENT) return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) == 0 || errno != EPERM;
    return errno != EPERM;
}

void EpollDispatcher::registerSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = static_cast<int>(notifier->socket());
    NotifierSet& set = m_notifiers[fd];
    const uint32_t before = set.mask();
    QSocketNotifier*& slot = set.slot(notifier->type());
    if (slot && slot != notifier)
        qWarning("QSocketNotifier: Multiple socket notifiers for same socket %d and type %d", fd,
                 int(notifier->type()));
    slot = notifier;
    // A file is always ready, as poll would say: such notifiers are
    // activated every turn instead.
    if (!applyNotifierMask(m_epoll, fd, before, set.mask())) m_alwaysReady.insert(fd);
}

void EpollDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = static_cast<int>(notifier->socket());
    auto it = m_notifiers.find(fd);
    if (it == m_notifiers.end()) return;
    QSocketNotifier*& slot = it->second.slot(notifier->type());
    if (slot != notifier) return;
    const uint32_t before = it->second.mask();
    slot = nullptr;
    const uint32_t after = it->second.mask();
    applyNotifierMask(m_epoll, fd, before, after);
    if (after == 0) {
        m_notifiers.erase(it);
        m_alwaysReady.erase(fd);
    }
}

// Precise and coarse timers both fire on their millisecond (coarse ones
// may fire that late, never earlier); a repeating timer keeps its phase
// and skips what it missed instead of firing in a burst.
void EpollDispatcher::schedule(int timerId, TimerRecord& timer, Clock::time_point now, bool first)
{
    Clock::time_point next;
    if (timer.type == Qt::VeryCoarseTimer) {
        seconds span = coarseSeconds(timer.interval);
        next = first ? wholeSecondAfter(now, span) : timer.deadline + span;
        if (next <= now) next = wholeSecondAfter(now, std::max(span, seconds(1)));
    } else {
        milliseconds span(timer.interval);
        next = first ? now + span : timer.deadline + span;
        if (next < now) next = now + span;
    }
    if (!first) m_byDeadline.erase({timer.deadline, timerId});
    timer.deadline = next;
    m_byDeadline.emplace(next, timerId);
}

void EpollDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object)
{
    if (timerId < 1 || interval < 0 || !object) return;
    unregisterTimer(timerId);
    TimerRecord& timer = m_timers[timerId];
    timer.object = object;
    timer.interval = interval;
    timer.type = timerType;
    timer.serial = m_nextSerial++;
    schedule(timerId, timer, Clock::now(), true);
}

bool EpollDispatcher::unregisterTimer(int timerId)
{
    auto it = m_timers.find(timerId);
    if (it == m_timers.end()) return false;
    m_byDeadline.erase({it->second.deadline, timerId});
    m_timers.erase(it);
    return true;
}

bool EpollDispatcher::unregisterTimers(QObject* object)
{
    bool any = false;
    for (auto it = m_timers.begin(); it != m_timers.end();) {
        if (it->second.object == object) {
            m_byDeadline.erase({it->second.deadline, it->first});
            it = m_timers.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollDispatcher::registeredTimers(QObject* object) const
{
    QList<TimerInfo> list;
    for (const auto& [id, timer] : m_timers) {
        if (timer.object == object) list.append(TimerInfo(id, static_cast<int>(timer.interval), timer.type));
    }
    return list;
}

int EpollDispatcher::remainingTime(int timerId)
{
    auto it = m_timers.find(timerId);
    if (it == m_timers.end()) return -1;
    auto left = it->second.deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::duration_cast<milliseconds>(left).count());
}

// Each due timer fires once per turn; one registered or re-armed while
// others fire waits for the next turn, and one whose handler is still
// running (in a nested loop) does not fire again inside it.
bool EpollDispatcher::activateTimers()
{
    if (m_byDeadline.empty()) return false;
    const Clock::time_point now = Clock::now();
    std::vector<std::pair<int, uint64_t>> due;
    for (const auto& [deadline, id] : m_byDeadline) {
        if (deadline > now) break;
        due.emplace_back(id, m_timers[id].serial);
    }
    bool fired = false;
    for (const auto& [id, serial] : due) {
        auto it = m_timers.find(id);
        if (it == m_timers.end() || it->second.serial != serial || it->second.inEvent) continue;
        TimerRecord& timer = it->second;
        schedule(id, timer, now, false);
        timer.inEvent = true;
        QObject* object = timer.object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        fired = true;
        auto still = m_timers.find(id);
        if (still != m_timers.end() && still->second.serial == serial) still->second.inEvent = false;
    }
    return fired;
}

// Used when the dispatcher could not be installed (a toolkit application
// made elsewhere first): the socket layer's set is watched through a
// notifier and read without waiting when it is ready.
struct FallbackSet {
    int epollFd = -1;
    SocketEventHandler handler = nullptr;
    std::unique_ptr<QSocketNotifier> notifier;
};

} // namespace

void InstallEventDispatcher()
{
    if (g_installed || QAbstractEventDispatcher::instance(QThread::currentThread())) return;
    auto* dispatcher = new EpollDispatcher; // owned by the thread from here on
    QCoreApplication::setEventDispatcher(dispatcher);
    g_installed = dispatcher;
}

int SocketEpollFd(SocketEventHandler handler)
{
    if (g_installed) {
        g_installed->setSocketHandler(handler);
        return g_installed->epollFd();
    }
    static FallbackSet* fallback = new FallbackSet;
    fallback->handler = handler;
    if (fallback->epollFd < 0) {
        fallback->epollFd = loopResource(epoll_create1(EPOLL_CLOEXEC), "epoll_create1");
        fallback->notifier = std::make_unique<QSocketNotifier>(fallback->epollFd, QSocketNotifier::Read);
        QObject::connect(fallback->notifier.get(), &QSocketNotifier::activated, [] {
            epoll_event events[kEventsPerTurn];
            int count = epoll_wait(fallback->epollFd, events, kEventsPerTurn, 0);
            if (count > 0 && fallback->handler) fallback->handler(events, count);
        });
    }
    return fallback->epollFd;
}

} // namespace platform
