// The loop's own event dispatcher as the toolkit sees it: timers, socket
// notifiers, posted events and wake-ups from other threads, interrupts,
// nested loops; the toolkit's threads keep a dispatcher of their own.
#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qt/eventloop.h"

namespace {

constexpr int kWaitMs = 5000;

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override { platform::EnsureApplication(); }
    QAbstractEventDispatcher* dispatcher() const { return QAbstractEventDispatcher::instance(); }
};

// Runs a toolkit loop until `quit` is called or the guard ends it with -1.
int execWithGuard(QEventLoop& loop)
{
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, [&] { loop.exit(-1); });
    guard.start(kWaitMs);
    return loop.exec();
}

// A toolkit thread that reports the dispatcher it runs with. Nothing of
// ours is handed to it through the toolkit's queues, whose locks
// ThreadSanitizer cannot see in the uninstrumented library: the thread
// starts through pthread_create, which it sees, and answers in atomics.
class DispatcherReporter : public QThread {
public:
    std::atomic<QAbstractEventDispatcher*> found{nullptr};
    std::atomic<const char*> kind{nullptr};

protected:
    void run() override
    {
        QEventLoop loop; // a loop of its own makes the thread's dispatcher
        QAbstractEventDispatcher* theirs = QAbstractEventDispatcher::instance();
        if (theirs) kind = theirs->metaObject()->className();
        found = theirs;
    }
};

TEST_F(DispatcherTest, TheToolkitsThreadsKeepTheirOwnDispatcher)
{
    DispatcherReporter worker;
    worker.start();
    ASSERT_TRUE(worker.wait(kWaitMs));
    ASSERT_NE(nullptr, worker.found.load());
    EXPECT_NE(dispatcher(), worker.found.load());
    EXPECT_STRNE(dispatcher()->metaObject()->className(), worker.kind.load());
}

TEST_F(DispatcherTest, TimersFireInTheOrderOfTheirDeadlinesAndNeverEarly)
{
    std::vector<int> order;
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> firedAt(3, -1);
    const int intervals[] = {60, 20, 40};
    std::vector<std::unique_ptr<QTimer>> timers;
    for (int i = 0; i < 3; ++i) {
        auto timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        timer->setTimerType(i == 0 ? Qt::PreciseTimer : Qt::CoarseTimer);
        QObject::connect(timer.get(), &QTimer::timeout, [&, i] {
            order.push_back(intervals[i]);
            firedAt[i] = clock.elapsed();
        });
        timer->start(intervals[i]);
        timers.push_back(std::move(timer));
    }
    ASSERT_TRUE(platform::RunUntil([&] { return order.size() == 3; }, kWaitMs));
    EXPECT_EQ((std::vector<int>{20, 40, 60}), order);
    for (int i = 0; i < 3; ++i) EXPECT_GE(firedAt[i], intervals[i]) << "timer of " << intervals[i] << " ms";
}

TEST_F(DispatcherTest, TimerBookkeepingAnswersAsTheToolkitExpects)
{
    QTimer repeating;
    repeating.setTimerType(Qt::PreciseTimer);
    repeating.start(500);
    QTimer coarse;
    coarse.setTimerType(Qt::VeryCoarseTimer);
    coarse.start(1400);

    const int left = repeating.remainingTime();
    EXPECT_GT(left, 400);
    EXPECT_LE(left, 500);
    // Whole seconds for the very coarse one: 1.4 s is taken as one second,
    // ending on a second's boundary within half a second of it.
    EXPECT_GE(coarse.remainingTime(), 500);
    EXPECT_LE(coarse.remainingTime(), 1500);

    auto listed = dispatcher()->registeredTimers(&repeating);
    ASSERT_EQ(1, listed.size());
    EXPECT_EQ(repeating.timerId(), listed[0].timerId);
    EXPECT_EQ(500, listed[0].interval);
    EXPECT_EQ(Qt::PreciseTimer, listed[0].timerType);
    ASSERT_EQ(1, dispatcher()->registeredTimers(&coarse).size());
    EXPECT_EQ(1400, dispatcher()->registeredTimers(&coarse)[0].interval);

    const int id = repeating.timerId();
    repeating.stop();
    EXPECT_EQ(-1, dispatcher()->remainingTime(id));
    EXPECT_TRUE(dispatcher()->registeredTimers(&repeating).isEmpty());
}

TEST_F(DispatcherTest, RepeatingTimerGoesOnAndAZeroTimerDoesNotStarveOthers)
{
    int ticks = 0;
    int zeroRuns = 0;
    QTimer repeating;
    QObject::connect(&repeating, &QTimer::timeout, [&] { ++ticks; });
    repeating.start(5);
    QTimer zero;
    QObject::connect(&zero, &QTimer::timeout, [&] { ++zeroRuns; });
    zero.start(0);
    EXPECT_TRUE(platform::RunUntil([&] { return ticks >= 3; }, kWaitMs));
    EXPECT_GT(zeroRuns, 0);
}

TEST_F(DispatcherTest, ATimerInsideItsOwnNestedLoopDoesNotFireAgainButOthersDo)
{
    int outerRuns = 0;
    int innerTicks = 0;
    QTimer outer;
    QTimer inner;
    QObject::connect(&inner, &QTimer::timeout, [&] { ++innerTicks; });
    QObject::connect(&outer, &QTimer::timeout, [&] {
        ++outerRuns;
        if (outerRuns > 1) return;
        inner.start(1);
        platform::RunUntil([&] { return innerTicks >= 3; }, kWaitMs);
        outer.stop();
    });
    outer.start(1);
    ASSERT_TRUE(platform::RunUntil([&] { return !outer.isActive(); }, kWaitMs));
    inner.stop();
    EXPECT_EQ(1, outerRuns);
    EXPECT_GE(innerTicks, 3);
}

TEST_F(DispatcherTest, PostingFromOtherThreadsWakesAWaitingLoopAndKeepsEachThreadsOrder)
{
    constexpr int kThreads = 4;
    constexpr int kTasks = 500;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> done{0};
    QEventLoop loop;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kTasks; ++i) platform::PostTask([&, t, i] { seen[t].push_back(i); });
            platform::PostTask([&] {
                if (++done == kThreads) loop.exit(0);
            });
        });
    }
    // Nothing else is due: only the workers' tasks can wake the wait.
    EXPECT_EQ(0, execWithGuard(loop));
    for (auto& worker : workers) worker.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(static_cast<size_t>(kTasks), seen[t].size());
        for (int i = 0; i < kTasks; ++i) ASSERT_EQ(i, seen[t][i]) << "thread " << t;
    }
}

TEST_F(DispatcherTest, AnotherThreadEndsALoopBlockedWithNothingToDo)
{
    QEventLoop loop;
    std::thread quitter;
    // Started from inside the loop, so the wait is under way when it ends it.
    platform::PostTask([&] {
        quitter = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            loop.exit(7);
        });
    });
    EXPECT_EQ(7, execWithGuard(loop));
    quitter.join();
}

// A wake-up from the loop's own thread once the wait was decided (from an
// aboutToBlock handler) must end that wait, and must not leave later
// wake-ups from other threads unheard.
TEST_F(DispatcherTest, AWakeUpAskedForJustBeforeTheWaitIsNotLost)
{
    const struct {
        const char* what;
        bool postTask; // a posted task (as a lookup's answer is) or a bare wake-up
    } cases[] = {{"posted task", true}, {"bare wake-up", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QEventLoop loop;
        std::thread poster;
        bool ranHere = false;
        bool asked = false;
        auto connection = QObject::connect(dispatcher(), &QAbstractEventDispatcher::aboutToBlock, [&] {
            if (asked) return;
            asked = true;
            if (c.postTask)
                platform::PostTask([&] { ranHere = true; });
            else
                dispatcher()->wakeUp();
            // Then one from elsewhere, which must be heard as well.
            poster = std::thread([&] { platform::PostTask([&] { loop.exit(ranHere || !c.postTask ? 0 : 1); }); });
        });
        EXPECT_EQ(0, execWithGuard(loop));
        QObject::disconnect(connection);
        if (poster.joinable()) poster.join();
        // Tasks a lost wake-up left queued run while what they use lives.
        platform::ProcessPendingEvents();
        EXPECT_TRUE(asked);
    }
}

TEST_F(DispatcherTest, QuitFromAHandlerEndsTheLoopBeforeItWaitsAgain)
{
    QEventLoop loop;
    platform::PostTask([&] { loop.exit(3); });
    EXPECT_EQ(3, execWithGuard(loop));
}

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(0, pipe2(fds, O_NONBLOCK | O_CLOEXEC)); }
    ~Pipe()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void put() { EXPECT_EQ(1, ::write(fds[1], "x", 1)); }
    void take()
    {
        char c;
        EXPECT_EQ(1, ::read(fds[0], &c, 1));
    }
};

TEST_F(DispatcherTest, SocketNotifiersActivateWhileReadyAndNotWhenExcludedOrDisabled)
{
    Pipe pipe;
    int reads = 0;
    QSocketNotifier readable(pipe.fds[0], QSocketNotifier::Read);
    QObject::connect(&readable, &QSocketNotifier::activated, [&] {
        ++reads;
        pipe.take();
    });
    QSocketNotifier writable(pipe.fds[1], QSocketNotifier::Write);
    int writes = 0;
    QObject::connect(&writable, &QSocketNotifier::activated, [&] {
        ++writes;
        writable.setEnabled(false);
    });

    pipe.put();
    bool posted = false;
    platform::PostTask([&] { posted = true; });
    QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers);
    EXPECT_TRUE(posted);
    EXPECT_EQ(0, reads);
    EXPECT_EQ(0, writes);

    ASSERT_TRUE(platform::RunUntil([&] { return reads == 1 && writes == 1; }, kWaitMs));
    readable.setEnabled(false);
    pipe.put();
    platform::ProcessPendingEvents();
    EXPECT_EQ(1, reads);
    readable.setEnabled(true);
    EXPECT_TRUE(platform::RunUntil([&] { return reads == 2; }, kWaitMs));
    EXPECT_EQ(1, writes);
}

TEST_F(DispatcherTest, ANotifierOnAFileIsAlwaysReadyAsPollWouldSay)
{
    // epoll refuses regular files; a read notifier on one still fires.
    char path[] = "/tmp/quorvane-notifier-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    int reads = 0;
    {
        QSocketNotifier notifier(fd, QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, [&] { ++reads; });
        EXPECT_TRUE(platform::RunUntil([&] { return reads >= 2; }, kWaitMs));
    }
    const int seen = reads;
    platform::ProcessPendingEvents();
    EXPECT_EQ(seen, reads);
    ::close(fd);
}

TEST_F(DispatcherTest, ANotifierDeletedByAnotherOnesHandlerIsNotActivated)
{
    // Both are ready in the same wait; whichever runs first deletes the
    // other, which must then stay silent.
    Pipe pipes[2];
    QSocketNotifier* notifiers[2] = {};
    int ran[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        notifiers[i] = new QSocketNotifier(pipes[i].fds[0], QSocketNotifier::Read);
        QObject::connect(notifiers[i], &QSocketNotifier::activated, [&, i] {
            ++ran[i];
            pipes[i].take();
            delete notifiers[1 - i];
            notifiers[1 - i] = nullptr;
        });
    }
    pipes[0].put();
    pipes[1].put();
    ASSERT_TRUE(platform::RunUntil([&] { return ran[0] + ran[1] > 0; }, kWaitMs));
    platform::ProcessPendingEvents();
    EXPECT_EQ(1, ran[0] + ran[1]);
    for (QSocketNotifier* left : notifiers) delete left;
}

} // namespace
