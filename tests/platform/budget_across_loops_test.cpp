// The descriptor budget across loops: a loop short of room whose closes
// are held by another loop gets room once that loop lets go, and never
// waits for it meanwhile. The other loop is kept busy with a task while
// the first asks: whatever the first does in that time, it does without
// the other's answer.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "afx/asyncsocket.h"
#include "afx/relayloop.h"
#include "qt/eventloop.h"
#include "support/loopback_io.h"

using namespace testsupport;

namespace {

constexpr int kWaitMs = 5000;
constexpr int kHeld = 3;

class Connection : public CAsyncSocket {
public:
    void OnReceive(int) override
    {
        char buffer[256];
        Receive(buffer, sizeof buffer);
    }
};

class Acceptor : public CAsyncSocket {
public:
    std::vector<std::unique_ptr<Connection>> accepted;
    std::vector<int> refusals;

    void OnAccept(int) override
    {
        auto next = std::make_unique<Connection>();
        if (Accept(*next))
            accepted.push_back(std::move(next));
        else
            refusals.push_back(GetLastError());
    }
};

// What the other loop holds: a listener whose connections said goodbye
// and were closed while their clients stay, so their closes are held.
// Made, used and destroyed on that loop's thread only.
struct Holder {
    Acceptor listener;
    uint16_t port = 0;
};

class BudgetAcrossLoops : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(AfxSocketInit());
        ASSERT_TRUE(platform::RunUntil([] { return held() == 0; }, kWaitMs)) << "closes of an earlier test";
        start = platform::GetSocketCounts().open;
        loop.RunAndWait([this] {
            holder = std::make_unique<Holder>();
            ASSERT_TRUE(holder->listener.Create(0, SOCK_STREAM, FD_ACCEPT | FD_READ | FD_CLOSE, "127.0.0.1"));
            ASSERT_EQ(0, listen(holder->listener.m_hSocket, 5));
            CString address;
            UINT port = 0;
            ASSERT_TRUE(holder->listener.GetSockName(address, port));
            holder->port = static_cast<uint16_t>(port);
        });
        ASSERT_TRUE(holder && holder->port != 0);
        for (int i = 0; i < kHeld; ++i) {
            const int fd = ConnectToLoopback(holder->port);
            ASSERT_GE(fd, 0);
            clients.push_back(fd);
        }
        ASSERT_TRUE(platform::RunUntil([this] { return acceptedOnHolder() == kHeld; }, kWaitMs));
        loop.RunAndWait([this] {
            for (auto& connection : holder->listener.accepted) connection->Send("bye\r\n", 5);
            holder->listener.accepted.clear();
        });
        ASSERT_EQ(kHeld, held());
    }
    void TearDown() override
    {
        Release();
        loop.RunAndWait([this] { holder.reset(); });
        for (int fd : clients) close(fd);
        platform::SetSocketBudgetForTests(0);
        platform::RunUntil([] { return held() == 0; }, kWaitMs);
    }

    static int held() { return platform::GetSocketCounts().held; }
    static int open() { return platform::GetSocketCounts().open; }
    int acceptedOnHolder()
    {
        int count = 0;
        loop.RunAndWait([&] { count = static_cast<int>(holder->listener.accepted.size()); });
        return count;
    }
    // The other loop runs nothing else until Release.
    void HoldBusy()
    {
        busy.emplace();
        loop.Post([until = busy->get_future().share()] { until.wait(); });
    }
    void Release()
    {
        if (busy) busy->set_value();
        busy.reset();
    }

    platform::RelayLoop loop;
    std::unique_ptr<Holder> holder;
    std::vector<int> clients;
    std::optional<std::promise<void>> busy;
    int start = 0;
};

// Create: refused at once while the other loop is busy, its closes all
// still held; once it ran, it has let go of its oldest and there is room.
TEST_F(BudgetAcrossLoops, CreateGetsRoomOnceTheOtherLoopLetGo)
{
    platform::SetSocketBudgetForTests(open());
    HoldBusy();
    CAsyncSocket refused;
    EXPECT_FALSE(refused.Create(0, SOCK_STREAM, FD_CONNECT, "127.0.0.1"));
    EXPECT_EQ(WSAEMFILE, CAsyncSocket::GetLastError());
    EXPECT_EQ(kHeld, held()) << "nothing was let go while the loop that holds them was busy";
    Release();
    ASSERT_TRUE(platform::RunUntil([] { return held() == kHeld - 1; }, kWaitMs));
    CAsyncSocket fresh;
    EXPECT_TRUE(fresh.Create(0, SOCK_STREAM, FD_CONNECT, "127.0.0.1"));
}

// A listener short of room does not turn its client away while another
// loop holds closes: it stops for a moment, the client queued, and takes
// it once that loop has let go of one.
TEST_F(BudgetAcrossLoops, ListenerTakesItsClientOnceTheOtherLoopLetGo)
{
    Acceptor listener;
    ASSERT_TRUE(listener.Create(0, SOCK_STREAM, FD_ACCEPT | FD_READ | FD_CLOSE, "127.0.0.1"));
    ASSERT_EQ(0, listen(listener.m_hSocket, 5));
    CString address;
    UINT port = 0;
    ASSERT_TRUE(listener.GetSockName(address, port));
    platform::SetSocketBudgetForTests(open());
    HoldBusy();

    const int client = ConnectToLoopback(static_cast<uint16_t>(port));
    ASSERT_GE(client, 0);
    clients.push_back(client);
    ASSERT_TRUE(platform::RunUntil([&] { return !listener.refusals.empty(); }, kWaitMs));
    EXPECT_EQ(WSAEWOULDBLOCK, listener.refusals.front()) << "the client waits; it is not told there is no room";
    EXPECT_TRUE(listener.accepted.empty());
    EXPECT_EQ(kHeld, held());

    Release();
    ASSERT_TRUE(platform::RunUntil([&] { return listener.accepted.size() == 1; }, kWaitMs));
    EXPECT_LT(held(), kHeld);
    EXPECT_EQ(5, send(client, "ping\n", 5, MSG_NOSIGNAL)) << "the client's connection is the accepted one";
}

// Taking the last place asks the other loops at once: the next socket, on
// whichever loop, finds room without having to ask.
TEST_F(BudgetAcrossLoops, TakingTheLastPlaceMakesRoomAhead)
{
    platform::SetSocketBudgetForTests(open() + 1);
    CAsyncSocket last;
    ASSERT_TRUE(last.Create(0, SOCK_STREAM, FD_CONNECT, "127.0.0.1"));
    ASSERT_TRUE(platform::RunUntil([] { return held() == kHeld - 1; }, kWaitMs));
    CAsyncSocket next;
    EXPECT_TRUE(next.Create(0, SOCK_STREAM, FD_CONNECT, "127.0.0.1"));
}

} // namespace
