// The notification semantics of CAsyncSocket on real loopback sockets.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "afx/asyncsocket.h"
#include "qt/eventloop.h"
#include "support/loopback_client.h"
#include "support/descriptors.h"
#include "support/loopback_io.h"

using namespace testsupport;

namespace {

// Limit in milliseconds for a condition that is expected to come true. The short waits of 50 to
// 150 below pass a condition that stays false, so they use up their whole time and give an
// unwanted notification the chance to show itself.
constexpr int kWaitMs = 5000;

// A socket whose notifications are recorded and handed to optional hooks.
class ProbeSocket : public CAsyncSocket {
public:
    std::vector<std::string> events;
    // Each hook runs after its event has been recorded, so a hook or a wait that counts events
    // already sees the current one. An empty hook is skipped; for "read" that means the data stays
    // unread.
    std::function<void(ProbeSocket&)> onReceive, onAccept, onClose, onSend;
    std::function<void(ProbeSocket&, int)> onConnect;
    // -1 stands for "not reported yet". Zero cannot do that, because it is what a successful
    // connect or an orderly close reports.
    int connectError = -1;
    int closeError = -1;

    // The comparison yields 0 or 1, so n grows by one for each recorded event of that name.
    int count(const std::string& name) const
    {
        int n = 0;
        for (const auto& e : events) n += e == name;
        return n;
    }

    void OnReceive(int) override { events.push_back("read"); if (onReceive) onReceive(*this); }
    void OnAccept(int) override { events.push_back("accept"); if (onAccept) onAccept(*this); }
    void OnClose(int error) override { events.push_back("close"); closeError = error; if (onClose) onClose(*this); }
    void OnSend(int) override { events.push_back("write"); if (onSend) onSend(*this); }
    void OnConnect(int error) override
    {
        events.push_back("connect");
        connectError = error;
        if (onConnect) onConnect(*this, error);
    }
};

// The listeners are created on port 0, which lets the system choose a free port; the number to
// connect to has to be read back from the bound socket.
UINT portOf(CAsyncSocket& socket)
{
    CString address;
    UINT port = 0;
    socket.GetSockName(address, port);
    return port;
}

// A listening socket on a free loopback port.
void startListener(CAsyncSocket& listener)
{
    // The mask names the notifications the listener wants. The function returns void because
    // ASSERT macros leave it with a plain return.
    ASSERT_TRUE(listener.Create(0, SOCK_STREAM, FD_ACCEPT | FD_READ | FD_CLOSE | FD_WRITE | FD_CONNECT, "127.0.0.1"));
    ASSERT_EQ(0, listen(listener.m_hSocket, 5));
}

// Listener, one accepted connection in `server`, and the client's fd.
struct ConnectedPair {
    // Members are destroyed in reverse order, so `server` goes before the listener whose hook
    // refers to it. That hook captures `this`, so the pair has to stay where it was when open()
    // ran.
    ProbeSocket listener;
    ProbeSocket server;
    int client = -1;

    void open()
    {
        startListener(listener);
        // The hook is in place before the client connects and before the loop runs, so the first
        // accept notification already finds it.
        listener.onAccept = [this](ProbeSocket& l) { l.Accept(server); };
        client = ConnectToLoopback(portOf(listener));
        ASSERT_GE(client, 0);
        // The client's connect can succeed while the connection still waits in the backlog.
        // `server` gets its handle only when the loop delivers OnAccept, hence the wait.
        ASSERT_TRUE(platform::RunUntil([&] { return server.m_hSocket != INVALID_SOCKET; }, kWaitMs));
    }
    // A test that closes the client itself sets it to -1. Otherwise this would close the number a
    // second time, and by then it might belong to another descriptor.
    ~ConnectedPair()
    {
        if (client >= 0) close(client);
    }
};

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(AfxSocketInit()); }
};

TEST_F(SocketTest, AcceptGivesConnectedSocketWithPeerName)
{
    ConnectedPair pair;
    pair.open();
    EXPECT_EQ(1, pair.listener.count("accept"));
    CString address;
    UINT port = 0;
    ASSERT_TRUE(pair.server.GetPeerName(address, port));
    EXPECT_EQ(CString("127.0.0.1"), address);
    EXPECT_NE(0u, port);
}

// A read notification is armed again by Receive, not by the arrival of data. With no hook set, the
// first part of the test counts notifications without consuming anything.
TEST_F(SocketTest, ReadIsNotRepeatedUntilReceive)
{
    ConnectedPair pair;
    pair.open();
    ASSERT_TRUE(SendAll(pair.client, "first"));
    ASSERT_TRUE(platform::RunUntil([&] { return pair.server.count("read") == 1; }, kWaitMs));
    ASSERT_TRUE(SendAll(pair.client, "second"));
    // Without a Receive no second notification comes, whatever arrives.
    platform::RunUntil([] { return false; }, 100);
    EXPECT_EQ(1, pair.server.count("read"));

    std::string received;
    // The hook goes in before the direct Receive below, because that call is what allows
    // notifications again.
    pair.server.onReceive = [&](ProbeSocket& s) {
        char buffer[4];
        int n = s.Receive(buffer, sizeof(buffer));
        if (n > 0) received.append(buffer, static_cast<size_t>(n));
    };
    // The four-byte buffer leaves data behind on purpose. Once all 11 bytes of "firstsecond" have
    // arrived, the direct call takes "firs" and the hook gets "tsec" and then "ond", so it has to
    // be notified again for bytes that were already there.
    char buffer[4];
    int n = pair.server.Receive(buffer, sizeof(buffer));
    ASSERT_GT(n, 0);
    // These bytes were read first, so they go in front of whatever the hook may have collected.
    received.insert(0, buffer, static_cast<size_t>(n));
    ASSERT_TRUE(platform::RunUntil([&] { return received == "firstsecond"; }, kWaitMs)) << received;
}

// A Receive that found nothing (and so may answer the next one without
// asking the system) hides nothing that comes after: bytes or the peer's
// end are told of and read.
TEST_F(SocketTest, AReceiveThatFoundNothingHidesNothingThatComesAfter)
{
    for (const bool bEnd : {false, true}) {
        SCOPED_TRACE(bEnd ? "the peer's end" : "bytes");
        ConnectedPair pair;
        pair.open();
        char buffer[16];
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(SOCKET_ERROR, pair.server.Receive(buffer, sizeof buffer));
            EXPECT_EQ(WSAEWOULDBLOCK, CAsyncSocket::GetLastError());
        }
        if (bEnd) {
            ASSERT_EQ(0, shutdown(pair.client, SHUT_WR));
            ASSERT_TRUE(platform::RunUntil([&] { return pair.server.count("close") == 1; }, kWaitMs));
            EXPECT_EQ(0, pair.server.Receive(buffer, sizeof buffer));
        } else {
            ASSERT_TRUE(SendAll(pair.client, "late"));
            ASSERT_TRUE(platform::RunUntil([&] { return pair.server.count("read") == 1; }, kWaitMs));
            ASSERT_EQ(4, pair.server.Receive(buffer, sizeof buffer));
            EXPECT_EQ("late", std::string(buffer, 4));
        }
    }
}

TEST_F(SocketTest, CloseComesOnceAfterAllDataWasRead)
{
    ConnectedPair pair;
    pair.open();
    std::string received;
    pair.server.onReceive = [&](ProbeSocket& s) {
        // One call takes at most 1024 bytes, so the 100000 bytes need at least 98 notifications.
        // The peer's end arrives while many of them are still due, and the close must wait behind
        // them.
        char buffer[1024];
        int n = s.Receive(buffer, sizeof(buffer));
        if (n > 0) received.append(buffer, static_cast<size_t>(n));
    };
    std::string payload(100000, 'x');
    ASSERT_TRUE(SendAll(pair.client, payload));
    close(pair.client);
    pair.client = -1;
    ASSERT_TRUE(platform::RunUntil([&] { return pair.server.count("close") > 0; }, kWaitMs));
    EXPECT_EQ(payload.size(), received.size());
    // The size shows that no data was cut off by the close, and the last event shows that no read
    // came after it.
    EXPECT_EQ("close", pair.server.events.back());
    EXPECT_EQ(0, pair.server.closeError);
    platform::RunUntil([] { return false; }, 100);
    EXPECT_EQ(1, pair.server.count("close"));
}

TEST_F(SocketTest, ConnectOutcomesAlwaysArriveAsOnConnect)
{
    ProbeSocket refusedListener; // bound but not listening: connections are refused
    ASSERT_TRUE(refusedListener.Create(0, SOCK_STREAM, FD_ACCEPT, "127.0.0.1"));
    ASSERT_EQ(0, listen(refusedListener.m_hSocket, 1));
    UINT closedPort = portOf(refusedListener);
    // The port was free a moment ago and has no listener any more, so a connect to it is refused.
    refusedListener.Close();

    ProbeSocket live;
    startListener(live);
    // The successful cases need no Accept here: the kernel completes the handshake for a
    // connection that waits in the backlog.
    live.onAccept = [](ProbeSocket&) {};

    struct Case {
        const char* host;
        UINT port;
        int expected; // -2: any non-zero
    } cases[] = {
        {"127.0.0.1", closedPort, WSAECONNREFUSED},
        {"127.0.0.1", 0, -2},
        {"no-such-host.invalid", 80, -2},
        {"127.0.0.1", portOf(live), 0},
        {"localhost", portOf(live), 0},
    };
    // Connect returns false in every case, the successful ones included; success and failure are
    // told apart only by the error that OnConnect receives.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
        ProbeSocket client;
        ASSERT_TRUE(client.Create());
        EXPECT_FALSE(client.Connect(c.host, c.port));
        ASSERT_TRUE(platform::RunUntil([&] { return client.count("connect") > 0; }, kWaitMs));
        // connectError starts at -1, which would itself pass as non-zero. The wait for the
        // "connect" event above is what makes this check meaningful.
        if (c.expected == -2)
            EXPECT_NE(0, client.connectError);
        else
            EXPECT_EQ(c.expected, client.connectError);
        // Leaves time for a second report, so the count below proves there is exactly one.
        platform::RunUntil([] { return false; }, 50);
        EXPECT_EQ(1, client.count("connect"));
    }
}

// Deletes itself from its own close handler, as sessions do.
class SelfDeletingSocket : public CAsyncSocket {
public:
    explicit SelfDeletingSocket(bool* deleted) : m_deleted(deleted) {}
    // Takes the data out as it comes, since a close is reported only after the data before it has
    // been read.
    void OnReceive(int) override
    {
        char buffer[64];
        Receive(buffer, sizeof(buffer));
    }
    void OnClose(int) override
    {
        // The pointer is copied to a local first: after `delete this` the member no longer exists,
        // while the flag it points to belongs to the test.
        bool* deleted = m_deleted;
        delete this;
        *deleted = true;
    }

private:
    bool* m_deleted;
};

TEST_F(SocketTest, HandlerMayDeleteItsOwnObject)
{
    ProbeSocket listener;
    startListener(listener);
    bool deleted = false;
    // The object owns itself: OnClose frees it, so the test must neither delete it nor touch it
    // once `deleted` is true.
    auto* server = new SelfDeletingSocket(&deleted);
    listener.onAccept = [&](ProbeSocket& l) { l.Accept(*server); };
    int client = ConnectToLoopback(portOf(listener));
    ASSERT_TRUE(platform::RunUntil([&] { return listener.count("accept") > 0; }, kWaitMs));
    send(client, "bye", 3, MSG_NOSIGNAL); // unread data must not matter either
    close(client);
    ASSERT_TRUE(platform::RunUntil([&] { return deleted; }, kWaitMs));
    // Keeps the loop running after the deletion, so that any later use of the dead object by the
    // socket layer happens inside this test.
    platform::RunUntil([] { return false; }, 50);
}

TEST_F(SocketTest, NothingArrivesAfterClose)
{
    ConnectedPair pair;
    pair.open();
    ASSERT_TRUE(SendAll(pair.client, "data that nobody reads"));
    close(pair.client);
    pair.client = -1;
    // The loop has not run since the client sent and closed, so both the data and the end of the
    // stream are still unreported here. Close has to drop them both.
    pair.server.Close();
    platform::RunUntil([] { return false; }, 150);
    EXPECT_TRUE(pair.server.events.empty());

    // A failed connect's report is queued at once; closing first cancels it.
    ProbeSocket client;
    ASSERT_TRUE(client.Create());
    client.Connect("127.0.0.1", 0);
    client.Close();
    platform::RunUntil([] { return false; }, 100);
    EXPECT_EQ(0, client.count("connect"));
}

// Descriptor numbers are reused, so a queued report that is matched by number alone would reach
// the wrong object.
TEST_F(SocketTest, NewSocketOnReusedDescriptorGetsNoneOfTheOldEvents)
{
    ProbeSocket first;
    ASSERT_TRUE(first.Create());
    SOCKET firstFd = first.m_hSocket;
    first.Connect("127.0.0.1", 0); // queues a failure report for `first`
    first.Close();
    ProbeSocket second;
    ASSERT_TRUE(second.Create());
    // The kernel hands out the lowest free number, which is the one just closed. If the numbers
    // differ, the checks below say nothing about reuse.
    EXPECT_EQ(firstFd, second.m_hSocket) << "the kernel did not reuse the descriptor";
    platform::RunUntil([] { return false; }, 100);
    EXPECT_TRUE(first.events.empty());
    EXPECT_TRUE(second.events.empty());
}

TEST_F(SocketTest, SendToVanishedPeerFailsWithoutKillingTheProcess)
{
    // With the default action a SIGPIPE ends the process, so the test survives only if Send keeps
    // the signal from being raised. The old handler is put back at the end.
    auto previous = std::signal(SIGPIPE, SIG_DFL);
    {
        ConnectedPair pair;
        pair.open();
        ResetOnClose(pair.client);
        close(pair.client);
        pair.client = -1;
        // The result is not checked, because the sends below decide the test whether or not a
        // close was reported.
        platform::RunUntil([&] { return pair.server.count("close") > 0; }, kWaitMs);
        std::string chunk(4096, 'y');
        int result = 0;
        // A send can still be accepted before the failure shows, so up to 20 are tried and the
        // first error ends the loop.
        for (int i = 0; i < 20 && result != SOCKET_ERROR; ++i) result = pair.server.Send(chunk.data(), 4096);
        EXPECT_EQ(SOCKET_ERROR, result);
        EXPECT_NE(0, CAsyncSocket::GetLastError());
    }
    std::signal(SIGPIPE, previous);
}

TEST_F(SocketTest, WriteNotificationFollowsABlockedSend)
{
    ConnectedPair pair;
    pair.open();
    std::string chunk(65536, 'z');
    size_t queued = 0;
    // Nothing reads on the other side, so the buffers fill and Send ends with WSAEWOULDBLOCK. The
    // bound of 10000 rounds only keeps the test finite if that never happens.
    for (int i = 0; i < 10000; ++i) {
        int n = pair.server.Send(chunk.data(), static_cast<int>(chunk.size()));
        if (n == SOCKET_ERROR) {
            EXPECT_EQ(WSAEWOULDBLOCK, CAsyncSocket::GetLastError());
            break;
        }
        // Send may take just part of the chunk, so what it returned is counted and not the chunk's
        // size.
        queued += static_cast<size_t>(n);
    }
    ASSERT_GT(queued, 0u);
    EXPECT_EQ(0, pair.server.count("write"));
    std::vector<char> sink(1 << 20);
    size_t drained = 0;
    // Stops at exactly the number of bytes accepted; one more recv would have nothing to read.
    // Draining makes the room that the write notification announces.
    while (drained < queued) {
        ssize_t n = recv(pair.client, sink.data(), sink.size(), 0);
        ASSERT_GT(n, 0);
        drained += static_cast<size_t>(n);
    }
    ASSERT_TRUE(platform::RunUntil([&] { return pair.server.count("write") == 1; }, kWaitMs));
}

TEST_F(SocketTest, BindingRules)
{
    ProbeSocket taken;
    startListener(taken);
    ProbeSocket again;
    // The port is held by a live listener, so the bind must fail, and the failed Create must leave
    // no handle behind.
    EXPECT_FALSE(again.Create(portOf(taken), SOCK_STREAM, FD_ACCEPT, "127.0.0.1"));
    EXPECT_EQ(INVALID_SOCKET, again.m_hSocket);
    // 65559 is 65536 + 23. Cut to 16 bits it would become port 23, so the range has to be checked
    // before the conversion.
    EXPECT_FALSE(again.Create(65559, SOCK_STREAM, FD_ACCEPT, "127.0.0.1"));
    EXPECT_EQ(INVALID_SOCKET, again.m_hSocket);

    // A listener may be made again on its port while an accepted
    // connection of the old one lingers in its closing states.
    UINT port = 0;
    {
        ConnectedPair pair;
        pair.open();
        port = portOf(pair.listener);
        pair.server.Close(); // closing first leaves our side in TIME_WAIT
        pair.listener.Close();
    }
    ProbeSocket reborn;
    EXPECT_TRUE(reborn.Create(port, SOCK_STREAM, FD_ACCEPT, "127.0.0.1"));
}

TEST_F(SocketTest, BufferedReadsKeepNotifyingUntilDrained)
{
    ConnectedPair pair;
    pair.open();
    std::string received;
    pair.server.onReceive = [&](ProbeSocket& s) {
        // Each call takes at most 100 bytes, so the 50000 bytes need at least 500 notifications,
        // although most of the data may have arrived long before.
        char buffer[100];
        int n = s.Receive(buffer, sizeof(buffer));
        if (n > 0) received.append(buffer, static_cast<size_t>(n));
    };
    std::string payload;
    // Multiplying by 7 alone would repeat every 256 bytes; the shifted part moves each block on by
    // one. Position 0 holds 0 and position 256 holds 1793, which is 1 as a byte, so a lost or
    // swapped block shows in the comparison.
    for (int i = 0; i < 50000; ++i) payload += static_cast<char>(i * 7 + (i >> 8));
    ASSERT_TRUE(SendAll(pair.client, payload));
    ASSERT_TRUE(platform::RunUntil([&] { return received.size() == payload.size(); }, kWaitMs));
    EXPECT_EQ(payload, received);
}

TEST_F(SocketTest, NestedLoopDispatchesSockets)
{
    ConnectedPair pair;
    pair.open();
    platform::NestedLoop modal;
    pair.server.onReceive = [&](ProbeSocket& s) {
        char buffer[16];
        s.Receive(buffer, sizeof(buffer));
        modal.Quit(7);
    };
    // The task is only queued here. It runs once modal.Run() turns the loop, so both the sending
    // and the notification happen inside the nested loop.
    platform::PostTask([&] { EXPECT_TRUE(SendAll(pair.client, "inside")); });
    // If no notification arrives, the timer ends the nested loop with -1, and the test fails
    // instead of hanging.
    int guard = platform::StartTimer(kWaitMs, false, [&] { modal.Quit(-1); });
    // Run returns the value given to Quit, so 7 proves that the receive hook ended the loop and
    // not the timer.
    EXPECT_EQ(7, modal.Run());
    // The timer's callback refers to the local `modal`, so it must be stopped before the test
    // returns.
    platform::StopTimer(guard);
}

} // namespace

namespace {

// Everything Send accepted inside a handler reaches the peer, in order,
// also when the socket is closed or shut down right after.
TEST_F(SocketTest, BytesAcceptedBeforeCloseOrShutdownAllArrive)
{
    for (bool closeIt : {true, false}) {
        SCOPED_TRACE(closeIt ? "Close" : "ShutDown");
        ConnectedPair pair;
        pair.open();
        std::string accepted;
        pair.server.onReceive = [&](ProbeSocket& s) {
            char buffer[16];
            s.Receive(buffer, sizeof(buffer));
            for (int i = 0; i < 4000; ++i) {
                // Every chunk starts with its number and is filled with a letter that changes with
                // it: chunk 27 is "27:" and a thousand times 'b'. Missing or swapped chunks
                // therefore change the received text.
                std::string chunk = std::to_string(i) + ":" + std::string(1000, static_cast<char>('a' + i % 26));
                int n = s.Send(chunk.data(), static_cast<int>(chunk.size()));
                if (n == SOCKET_ERROR) break;
                // Only the part that Send took counts as promised to the peer. A partial send ends
                // the loop, because continuing with the next chunk would leave a gap.
                accepted.append(chunk, 0, static_cast<size_t>(n));
                if (n < static_cast<int>(chunk.size())) break;
            }
            if (closeIt)
                s.Close();
            else
                s.ShutDown(CAsyncSocket::sends);
        };
        // The kernel's buffers are full first, so the handler's bytes wait
        // in the socket's own buffer when it closes.
        std::string filler(65536, '#');
        for (int i = 0; i < 1000; ++i) {
            int n = pair.server.Send(filler.data(), static_cast<int>(filler.size()));
            if (n == SOCKET_ERROR) break;
            accepted.append(filler, 0, static_cast<size_t>(n));
        }
        const size_t prefilled = accepted.size();
        ASSERT_TRUE(SendAll(pair.client, "go"));
        // Only the hook adds to `accepted` at this point, so growth means that it has run,
        // including its Close or ShutDown.
        ASSERT_TRUE(platform::RunUntil([&] { return accepted.size() > prefilled; }, kWaitMs));
        std::string received;
        int error = 0;
        ASSERT_TRUE(RunUntilEnded(pair.client, received, error));
        ASSERT_EQ(0, error) << std::strerror(error);
        EXPECT_EQ(accepted.size(), received.size());
        // Comparing inside EXPECT_TRUE keeps the very long strings out of the failure message.
        EXPECT_TRUE(accepted == received);
    }
}

} // namespace

namespace {

// A peer that is still sending when we close must still get everything
// we sent: closing at once would answer its late bytes with a reset, and
// the reset makes its kernel throw away what it had not read yet.
TEST_F(SocketTest, ClosingWhileThePeerStillSendsLosesNothingWeSent)
{
    ConnectedPair pair;
    pair.open();
    std::string ours;
    // The running numbers make the text differ from place to place, so a missing stretch is
    // noticed and not just a wrong length.
    for (int i = 0; ours.size() < 150000; ++i) ours += std::to_string(i) + ",";
    size_t sent = 0;
    while (sent < ours.size()) {
        int n = pair.server.Send(ours.data() + sent, static_cast<int>(ours.size() - sent));
        // All 150000 bytes must be accepted while the peer reads nothing; a blocked send here
        // would fail the test.
        ASSERT_GT(n, 0);
        sent += static_cast<size_t>(n);
    }
    std::string theirs(100000, 'p');
    ASSERT_TRUE(SendAll(pair.client, theirs));
    // Gives the peer's bytes time to arrive, so that the socket is closed with unread input, a
    // state in which a plain close on Linux answers with a reset.
    platform::RunUntil([] { return false; }, 50);
    pair.server.Close();
    // Late bytes from the peer arrive after our close.
    ssize_t late = send(pair.client, theirs.data(), theirs.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // The peer's kernel must still take bytes at this point, otherwise the case of late data would
    // not be tested at all.
    EXPECT_GT(late, 0);
    platform::RunUntil([] { return false; }, 100);

    std::string received;
    int error = 0;
    EXPECT_TRUE(RunUntilEnded(pair.client, received, error));
    EXPECT_EQ(0, error) << "the peer got an error: " << std::strerror(error);
    EXPECT_EQ(ours.size(), received.size());
    EXPECT_TRUE(ours == received);
}

} // namespace

// Resets the connection from the plain side: the socket under test meets
// an error where the peer's end would have been.
void resetConnection(int fd)
{
    ResetOnClose(fd);
    close(fd);
}

TEST_F(SocketTest, PeerNameOutlivesAReset)
{
    // The accepted side and the connecting side each keep their peer.
    for (const bool accepted : {true, false}) {
        SCOPED_TRACE(accepted ? "accepted" : "connected");
        ProbeSocket listener, socket;
        int plain = -1;
        UINT expectedPort = 0;
        if (accepted) {
            startListener(listener);
            listener.onAccept = [&](ProbeSocket& l) { l.Accept(socket); };
            plain = ConnectToLoopback(portOf(listener));
            ASSERT_TRUE(platform::RunUntil([&] { return socket.m_hSocket != INVALID_SOCKET; }, kWaitMs));
            // Seen from the accepted socket, the peer's port is the local port of the plain
            // client.
            expectedPort = LocalPort(plain);
        } else {
            uint16_t at = 0;
            int server = ListenOnLoopback(at, {.backlog = 5});
            expectedPort = at;
            ASSERT_TRUE(socket.Create());
            socket.Connect("127.0.0.1", expectedPort);
            ASSERT_TRUE(platform::RunUntil([&] { return socket.count("connect") == 1; }, kWaitMs));
            ASSERT_EQ(0, socket.connectError);
            // The connect has been reported as successful, so the connection is already waiting in
            // the backlog.
            plain = accept(server, nullptr, nullptr);
            close(server);
        }
        ASSERT_GE(plain, 0);
        resetConnection(plain);
        char buffer[16];
        // Receive is polled, since it can fail with another error until the reset has arrived.
        // After the reset the kernel no longer names the peer, so GetPeerName has to answer from
        // what was kept earlier.
        ASSERT_TRUE(platform::RunUntil([&] { return socket.Receive(buffer, sizeof buffer) == SOCKET_ERROR &&
                                                    CAsyncSocket::GetLastError() == WSAECONNRESET; },
                                       kWaitMs));
        CString address;
        UINT port = 0;
        ASSERT_TRUE(socket.GetPeerName(address, port));
        EXPECT_EQ(CString("127.0.0.1"), address);
        EXPECT_EQ(expectedPort, port);
    }
}

TEST_F(SocketTest, ConnectWithANameAnswersFromTheLoop)
{
    uint16_t at = 0;
    int server = ListenOnLoopback(at, {.backlog = 5});
    const UINT port = at;
    // The .test domain is reserved and has no public names, so the second lookup is expected to
    // find no host.
    const struct {
        const char* host;
        int error;
    } cases[] = {{"localhost", 0}, {"nowhere.test", WSAHOST_NOT_FOUND}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        ProbeSocket socket;
        ASSERT_TRUE(socket.Create());
        EXPECT_FALSE(socket.Connect(c.host, port));
        // Connect gives the same answer for both names: false with WSAEWOULDBLOCK, meaning that
        // the outcome is still to come. An unknown host is not reported here either.
        EXPECT_EQ(WSAEWOULDBLOCK, CAsyncSocket::GetLastError());
        EXPECT_EQ(0, socket.count("connect")) << "the outcome comes from the loop";
        ASSERT_TRUE(platform::RunUntil([&] { return socket.count("connect") == 1; }, kWaitMs));
        EXPECT_EQ(c.error, socket.connectError);
        if (c.error == 0) {
            CString address;
            UINT peerPort = 0;
            ASSERT_TRUE(socket.GetPeerName(address, peerPort));
            EXPECT_EQ(CString("127.0.0.1"), address);
            EXPECT_EQ(port, peerPort);
            // Only the successful case leaves a connection in the backlog; it is taken out so that
            // it can be closed.
            int accepted = accept(server, nullptr, nullptr);
            EXPECT_GE(accepted, 0);
            close(accepted);
        }
    }
    close(server);
}

// SO_LINGER on with a time of 0 makes Close abortive: the peer reads what
// it had received and then a reset, at once, whatever the socket still
// held (unread input, output it had not written yet), and the descriptor
// goes with the Close instead of lingering.
TEST_F(SocketTest, AbortiveCloseResetsAtOnce)
{
    enum class Held { Nothing, UnreadInput, UnwrittenOutput };
    for (const Held held : {Held::Nothing, Held::UnreadInput, Held::UnwrittenOutput}) {
        SCOPED_TRACE(static_cast<int>(held));
        ConnectedPair pair;
        pair.open();
        // One byte that the peer has been sent before the reset; it shows that an abortive close
        // does not take back what was delivered.
        ASSERT_EQ(1, pair.server.Send("a", 1));
        if (held == Held::UnreadInput) {
            // No receive hook is set, so this input stays unread in the server until Close.
            ASSERT_TRUE(SendAll(pair.client, std::string(200000, 'u')));
        }
        if (held == Held::UnwrittenOutput) {
            // With the kernel's buffers small and full, what a handler sends
            // stays in the socket's own output.
            const int small = 4096;
            ASSERT_EQ(0, setsockopt(pair.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
            ASSERT_TRUE(pair.server.SetSockOpt(SO_SNDBUF, &small, sizeof small));
            std::string filler(65536, '#');
            // Send is repeated until it is refused, so that the handler below starts with no room
            // left in the kernel.
            while (pair.server.Send(filler.data(), static_cast<int>(filler.size())) != SOCKET_ERROR) {
            }
            pair.server.onReceive = [&filler](ProbeSocket& s) {
                char buffer[16];
                s.Receive(buffer, sizeof buffer);
                for (int i = 0; i < 4 && s.Send(filler.data(), static_cast<int>(filler.size())) > 0; ++i) {
                }
                // Marks the very end of the output. It lies behind everything still unwritten, so
                // it must not reach the peer after the abortive close.
                s.Send("tail", 4);
            };
            ASSERT_TRUE(SendAll(pair.client, "go"));
            ASSERT_TRUE(platform::RunUntil([&] { return pair.server.GetUnsentLength() > 0; }, kWaitMs));
            EXPECT_GT(pair.server.GetUnsentLength(TRUE), pair.server.GetUnsentLength()) << "the system's queue too";
        }
        // Counted directly before the Close, so that the difference below comes from that call
        // alone.
        const int descriptors = OpenDescriptorCount();
        linger hard{1, 0};
        ASSERT_TRUE(pair.server.SetSockOpt(SO_LINGER, &hard, sizeof hard));
        pair.server.Close();
        EXPECT_EQ(descriptors - 1, OpenDescriptorCount()) << "nothing lingers";
        std::string received;
        int error = 0;
        ASSERT_TRUE(RunUntilEnded(pair.client, received, error));
        EXPECT_EQ(ECONNRESET, error);
        // In the third case an unknown amount of filler follows the "a", so only the absence of
        // the tail can be checked there.
        if (held != Held::UnwrittenOutput) {
            EXPECT_EQ("a", received);
        }
        EXPECT_EQ(std::string::npos, received.find("tail")) << "what was left unwritten is dropped";
    }
}

// An orderly linger time, or lingering off, leaves Close as it was.
TEST_F(SocketTest, OtherLingerSettingsCloseInOrder)
{
    // Only lingering on with a time of 0 is abortive. The first setting has the zero but is off,
    // the second is on but has five seconds, so neither may cause a reset.
    for (const linger setting : {linger{0, 0}, linger{1, 5}}) {
        ConnectedPair pair;
        pair.open();
        ASSERT_EQ(1, pair.server.Send("a", 1));
        ASSERT_TRUE(pair.server.SetSockOpt(SO_LINGER, &setting, sizeof setting));
        pair.server.Close();
        std::string received;
        int error = 0;
        ASSERT_TRUE(RunUntilEnded(pair.client, received, error));
        EXPECT_EQ(0, error);
        EXPECT_EQ("a", received);
    }
}
