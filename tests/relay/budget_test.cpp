// The relay with few descriptors left: a client the budget has no room for
// still hears why, closes held for clients that keep their sockets make
// room for new clients, and a burst is answered to the last client.
#include <memory>
#include <vector>

#include "afx/asyncsocket.h"
#include "relay_fixture.h"

namespace relaytest {
namespace {

const std::string kTooMany = "\n\rToo many connections, try again later.\n\r";

class Budget : public RelayTest {
protected:
    // Closes an earlier test still holds would make room the budget does
    // not mean: they end first, once the loop sees their peers' ends.
    void SetUp() override
    {
        RelayTest::SetUp();
        ASSERT_TRUE(platform::RunUntil([] { return held() == 0; }, kDefaultWaitMs)) << held();
    }
    void TearDown() override
    {
        RelayTest::TearDown();
        // Closes held for clients that have gone end once the loop sees
        // their ends: the next test's budget counts none of them.
        platform::RunUntil([] { return held() == 0; }, kDefaultWaitMs);
        platform::SetSocketBudgetForTests(0);
    }
    // Room for `sessions` more client connections beside what is open now,
    // once every loop has taken its copy of the listener and let go of the
    // one an earlier listener gave it (both are posted to the loops).
    void leaveRoomFor(int sessions)
    {
        settleLoops();
        platform::SetSocketBudgetForTests(platform::GetSocketCounts().open + sessions);
    }
    static int held() { return platform::GetSocketCounts().held; }
};

TEST_F(Budget, ClientBeyondTheBudgetIsToldAndHeldClosesMakeRoom)
{
    leaveRoomFor(1);
    LoopbackClient first;
    ASSERT_TRUE(connectAndGreet(first));

    LoopbackClient beyond;
    ASSERT_TRUE(beyond.connectTo(relayPort));
    ASSERT_TRUE(beyond.waitClosed());
    EXPECT_EQ(kTooMany, beyond.received());
    EXPECT_TRUE(waitForLog("Client " + peerText(beyond) + " refused: too many connections."));
    EXPECT_EQ(0, held()) << "a client turned away is closed, not held";
    EXPECT_EQ(1, listener().GetSessionCount());

    // The first client asks for nothing and keeps its socket open: its
    // session ends, and the close held for it gives way to the next client.
    ASSERT_TRUE(first.sendAll("\r\n"));
    ASSERT_TRUE(first.readUntil("Bad address name!\n\r"));
    ASSERT_TRUE(waitForCount(0));
    // The session leaves the table, then closes on its loop.
    EXPECT_TRUE(platform::RunUntil([] { return held() == 1; }, kDefaultWaitMs)) << held();
    LoopbackClient next;
    EXPECT_TRUE(connectAndGreet(next));
    EXPECT_EQ(0, held());
}

// A full table with the budget spent too: the client still hears why.
TEST_F(Budget, ClientBeyondAFullTableAndTheBudgetIsTold)
{
    leaveRoomFor(CListenSocket::kMaxSessions);
    std::vector<std::unique_ptr<LoopbackClient>> sessions;
    for (int i = 0; i < CListenSocket::kMaxSessions; ++i) {
        sessions.push_back(std::make_unique<LoopbackClient>());
        ASSERT_TRUE(connectAndGreet(*sessions.back())) << i;
    }
    ASSERT_EQ(CListenSocket::kMaxSessions, listener().GetSessionCount());
    LoopbackClient beyond;
    ASSERT_TRUE(beyond.connectTo(relayPort));
    ASSERT_TRUE(beyond.waitClosed());
    EXPECT_EQ(kTooMany, beyond.received());
    EXPECT_EQ(0, held());
}

// Every client of a burst is greeted or told there is no room, and the log
// names the burst's refusals once.
TEST_F(Budget, BurstBeyondTheBudgetIsAnsweredToTheLastClient)
{
    constexpr int kRoom = 8;
    constexpr int kBurst = 40;
    leaveRoomFor(kRoom);
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < kBurst; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>());
        ASSERT_TRUE(clients.back()->connectTo(relayPort)) << i;
    }
    int greeted = 0;
    int refused = 0;
    for (auto& client : clients) {
        ASSERT_TRUE(platform::RunUntil([&] {
            client->poll();
            return client->received().find(kPrompt) != std::string::npos || client->received() == kTooMany;
        }, kDefaultWaitMs)) << client->received();
        (client->received() == kTooMany ? refused : greeted) += 1;
    }
    EXPECT_EQ(kRoom, greeted);
    EXPECT_EQ(kBurst - kRoom, refused);
    EXPECT_TRUE(waitForLog(std::to_string(kBurst - kRoom - 1) + " more clients refused: too many connections."));
    const auto named = std::count_if(log().begin(), log().end(), [](const std::string& line) {
        return line.find(" refused: too many connections.") != std::string::npos && line.rfind("Client ", 0) == 0;
    });
    EXPECT_EQ(1, named);
}

} // namespace
} // namespace relaytest
