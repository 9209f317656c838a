// A socket or timer used from a thread other than its loop's is caught
// where it happens (debug builds, where the checks are on).
#include <gtest/gtest.h>

#include "afx/asyncsocket.h"
#include "afx/relayloop.h"

namespace {

class LoopOwner : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef NDEBUG
        GTEST_SKIP() << "the checks are on in debug builds";
#endif
        // The dying process starts afresh: no other thread is forked.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(LoopOwner, ASocketUsedOffItsLoopIsCaught)
{
    EXPECT_DEATH(
        {
            AfxSocketInit();
            CAsyncSocket socket;
            socket.Create(0, SOCK_STREAM, FD_CONNECT, "127.0.0.1");
            platform::RelayLoop other;
            other.RunAndWait([&] {
                CString address;
                UINT port = 0;
                socket.GetSockName(address, port);
            });
        },
        "off its own loop");
}

TEST_F(LoopOwner, ATimerStoppedOffItsLoopIsCaught)
{
    EXPECT_DEATH(
        {
            AfxSocketInit();
            const int timer = platform::StartTimer(60000, false, [] {});
            platform::RelayLoop other;
            other.RunAndWait([&] { platform::StopTimer(timer); });
        },
        "did not start it");
}

} // namespace
