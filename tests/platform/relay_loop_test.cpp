// A relay loop runs what is posted to it on its own thread, in order,
// whoever posts it: another thread, or the loop itself from one of its
// tasks, with nothing else to wake it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "afx/relayloop.h"

namespace {

class Recorder {
public:
    void add(char step)
    {
        std::lock_guard lock(m_lock);
        m_steps += step;
        m_changed.notify_all();
    }
    // What was recorded once it holds `count` steps, or by the deadline.
    std::string waitFor(size_t count)
    {
        std::unique_lock lock(m_lock);
        m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_steps.size() >= count; });
        return m_steps;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_steps;
};

TEST(RelayLoop, RunsWhatIsPostedInOrderOnItsOwnThread)
{
    Recorder recorder;
    std::thread::id ranOn;
    // A loop of its own: no timer or socket of another test wakes it. It
    // goes first, running what is left.
    platform::RelayLoop loop;
    // The loop is held until both of the test's posts are queued: 'b' is
    // posted before 'c' is, whatever the threads' timing.
    std::promise<void> bothPosted;
    std::shared_future<void> held = bothPosted.get_future().share();
    loop.Post([held] { held.wait(); });
    loop.Post([&] {
        ranOn = std::this_thread::get_id();
        recorder.add(loop.IsCurrentThread() && platform::CurrentRelayLoop() == &loop ? 'a' : '?');
        // Posted from a task, to the loop's own thread: nothing else wakes it.
        platform::PostToLoop([&] {
            recorder.add('c');
            platform::PostToLoop([&] { recorder.add('d'); });
        });
    });
    loop.Post([&] { recorder.add('b'); });
    bothPosted.set_value();
    ASSERT_EQ("abcd", recorder.waitFor(4));
    EXPECT_NE(std::this_thread::get_id(), ranOn);
    EXPECT_FALSE(loop.IsCurrentThread());
    // A loop that slept with tasks left would not even wake for the next
    // post from another thread.
    loop.Post([&] { recorder.add('e'); });
    ASSERT_EQ("abcde", recorder.waitFor(5));

    bool ran = false;
    loop.RunAndWait([&] { ran = loop.IsCurrentThread(); });
    EXPECT_TRUE(ran) << "waited for, on the loop's thread";
}

} // namespace
