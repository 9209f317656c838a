// The main thread's loop as the program sees it, whichever backend runs
// it (the toolkit's in test_platform, the epoll loop of the build without
// a window in test_platform_headless): order of tasks across nested runs,
// watches and timers that go while others are being served, wake-ups
// from other threads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

#include "afx/loop.h"
#include "qt/eventloop.h"

namespace {

class MainLoopTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(platform::EnsureApplication()); }
};

// A task that opens a modal run leaves the tasks queued after it to that
// run, which serves them in the order they were queued.
TEST_F(MainLoopTest, TasksQueuedBehindAModalRunRunInsideItInOrder)
{
    std::vector<std::string> ran;
    platform::NestedLoop modal;
    platform::PostTask([&] {
        ran.push_back("opens");
        modal.Run();
        ran.push_back("closed");
    });
    for (int i = 1; i <= 3; ++i) platform::PostTask([&, i] { ran.push_back("task " + std::to_string(i)); });
    platform::PostTask([&] { modal.Quit(0); });
    ASSERT_TRUE(platform::RunUntil([&] { return ran.size() == 5; }, 2000));
    const std::vector<std::string> expected = {"opens", "task 1", "task 2", "task 3", "closed"};
    EXPECT_EQ(expected, ran);
}

// Two pipes ready in the same turn: the first's callback takes the second
// watch away, and the second is not called for the event already waiting.
TEST_F(MainLoopTest, AWatchRemovedByAnotherOnesCallbackIsNotCalled)
{
    int first[2], second[2];
    ASSERT_EQ(0, pipe2(first, O_NONBLOCK | O_CLOEXEC));
    ASSERT_EQ(0, pipe2(second, O_NONBLOCK | O_CLOEXEC));
    int calls = 0;
    int secondWatch = 0;
    int firstWatch = 0;
    bool secondCalled = false;
    firstWatch = platform::WatchReadable(first[0], [&] {
        ++calls;
        char byte;
        while (read(first[0], &byte, 1) > 0) {
        }
        platform::Unwatch(secondWatch);
    });
    secondWatch = platform::WatchReadable(second[0], [&] { secondCalled = true; });
    ASSERT_NE(0, firstWatch);
    ASSERT_NE(0, secondWatch);
    ASSERT_EQ(1, write(first[1], "x", 1));
    ASSERT_EQ(1, write(second[1], "x", 1));
    ASSERT_TRUE(platform::RunUntil([&] { return calls > 0; }, 2000));
    platform::RunUntil([] { return false; }, 50);
    EXPECT_FALSE(secondCalled);
    platform::Unwatch(firstWatch);
    for (int fd : {first[0], first[1], second[0], second[1]}) close(fd);
}

// Timers stop one another, stop themselves and repeat: each fires as
// often as it is still started, and never once it is stopped.
TEST_F(MainLoopTest, TimersStoppedWhileOthersFireDoNotFire)
{
    int repeats = 0, victimFired = 0, killerFired = 0;
    int repeating = 0;
    const int victim = platform::StartTimer(60, false, [&] { ++victimFired; });
    platform::StartTimer(10, false, [&] {
        ++killerFired;
        platform::StopTimer(victim);
    });
    repeating = platform::StartTimer(5, true, [&] {
        if (++repeats == 3) platform::StopTimer(repeating);
    });
    platform::RunUntil([] { return false; }, 150);
    EXPECT_EQ(1, killerFired);
    EXPECT_EQ(0, victimFired);
    EXPECT_EQ(3, repeats);
}

// A loop waiting with nothing to do wakes for a task another thread
// posts, and each thread's tasks keep their order.
TEST_F(MainLoopTest, TasksFromOtherThreadsWakeTheLoopInEachThreadsOrder)
{
    constexpr int kThreads = 4, kTasks = 200;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> done{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (int i = 0; i < kTasks; ++i)
                platform::PostTask([&, t, i] {
                    seen[t].push_back(i);
                    ++done;
                });
        });
    const bool all = platform::RunUntil([&] { return done == kThreads * kTasks; }, 5000);
    for (std::thread& poster : posters) poster.join();
    ASSERT_TRUE(all);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(static_cast<size_t>(kTasks), seen[t].size());
        for (int i = 0; i < kTasks; ++i) EXPECT_EQ(i, seen[t][i]);
    }
}

} // namespace
