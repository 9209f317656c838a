// Slow readers on either side: the relay holds back instead of dropping,
// keeps about one chunk per direction, and delivers everything in order,
// also what arrived just before a close.
#include <sys/socket.h>

#include <random>

#include "relay_fixture.h"
#include "support/sha256.h"

namespace relaytest {
namespace {

// The tests count on this being more than the sockets between client and destination can buffer
// while one end reads nothing; a payload that fitted there would never make the relay hold bytes.
constexpr size_t kPayloadSize = 4 * 1024 * 1024;

// The fixed seed gives the same bytes on every run, so a failure can be repeated. Each byte is the
// low eight bits of one generator output.
std::string RandomBytes(size_t size)
{
    std::mt19937 generator(20261222);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(generator());
    return bytes;
}

class Backpressure : public RelayTest {};

TEST_F(Backpressure, ManyMegabytesToASlowDestinationArriveWhole)
{
    const std::string payload = RandomBytes(kPayloadSize);
    LoopbackServer sink(LoopbackServer::Mode::Sink);
    sink.setPaused(true);
    LoopbackClient client;
    ASSERT_TRUE(openTunnel(client, sink.port()));
    ASSERT_TRUE(hasSession(client));
    const auto waitingForDestination = [&] {
        return sessionFact(client, [](CClientSocket& session) { return session.Remote().GetWaitingLength(); });
    };

    size_t sent = 0;
    int largestHeld = 0;
    auto push = [&] {
        while (sent < payload.size()) {
            // Once the socket is full this fails instead of blocking. A blocking send would hang
            // the test, as the sink is unpaused only further down this same thread. `sent` keeps
            // the position, so the next push resumes at the first byte not yet accepted.
            ssize_t n = send(client.fd(), payload.data() + sent, payload.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        // Sampled after each push, so this is the largest backlog seen, not a guaranteed peak.
        largestHeld = std::max(largestHeld, waitingForDestination());
    };
    // The destination reads nothing until the relay has had to hold bytes.
    EXPECT_TRUE(platform::RunUntil([&] {
        push();
        return sessionFact(client, [](CClientSocket& session) { return session.Remote().HasWaitingBytes() == TRUE; });
    }, kTransferWaitMs));
    sink.setPaused(false);
    // The rest of the payload can leave the client only as the relay drains, so pushing goes on
    // inside the wait.
    ASSERT_TRUE(platform::RunUntil([&] { push(); return sink.receivedSize() >= payload.size(); }, kTransferWaitMs))
        << sink.receivedSize();
    EXPECT_EQ(payload.size(), sink.receivedSize());
    EXPECT_EQ(testsupport::Sha256Hex(payload), testsupport::Sha256Hex(sink.received()));
    // A relay that kept reading the client while bytes waited would grow past this.
    EXPECT_LE(largestHeld, 1024);
    EXPECT_TRUE(waitForTransferred(payload.size()));
    EXPECT_EQ(payload.size(), report().transferred);
}

TEST_F(Backpressure, ManyMegabytesToASlowClientArriveWholeBeforeTheClose)
{
    const std::string payload = RandomBytes(kPayloadSize);
    LoopbackServer source(LoopbackServer::Mode::Source, payload);
    LoopbackClient client;
    ASSERT_TRUE(connectAndGreet(client));
    // Drops the greeting, so that what is received from here on starts with the prefix checked
    // below.
    client.take();
    ASSERT_TRUE(client.sendAll("127.0.0.1 " + std::to_string(source.port()) + "\r\n"));
    ASSERT_TRUE(hasSession(client));
    const auto waitingForClient = [&] {
        return sessionFact(client, [](CClientSocket& session) { return session.GetWaitingLength(); });
    };
    // The client reads nothing until the relay has had to hold bytes for it.
    EXPECT_TRUE(platform::RunUntil([&] { return waitingForClient() > 0; }, kTransferWaitMs));
    int largestHeld = 0;
    ASSERT_TRUE(platform::RunUntil(
        [&] {
            // Sampled before the poll, which makes room for the relay to send what it holds.
            largestHeld = std::max(largestHeld, waitingForClient());
            client.poll();
            return client.peerClosed();
        },
        kTransferWaitMs));
    const std::string prefix = "\n\rTrying to patch you through... OK!\n\r";
    // Must stop the test here: substr throws if fewer bytes than the prefix arrived.
    ASSERT_GE(client.received().size(), prefix.size());
    EXPECT_EQ(prefix, client.received().substr(0, prefix.size()));
    const std::string relayed = client.received().substr(prefix.size());
    EXPECT_EQ(payload.size(), relayed.size());
    EXPECT_EQ(testsupport::Sha256Hex(payload), testsupport::Sha256Hex(relayed));
    // The relay's own text can wait in front of the first chunk, so its 38 bytes are allowed on
    // top: 1062 in all.
    EXPECT_LE(largestHeld, 1024 + static_cast<int>(prefix.size()));
    // The end came after the last byte; the client's own close ends the session.
    client.close();
    EXPECT_TRUE(waitForCount(0));
    EXPECT_TRUE(waitForLog("Remote (127.0.0.1:" + std::to_string(source.port()) + ") closed connection."));
    EXPECT_TRUE(waitForTransferred(payload.size()));
    EXPECT_EQ(payload.size(), report().transferred);
}

TEST_F(Backpressure, WhatTheClientSentBeforeClosingStillReachesTheDestination)
{
    const std::string payload = RandomBytes(kPayloadSize);
    LoopbackServer sink(LoopbackServer::Mode::Sink);
    sink.setPaused(true);
    LoopbackClient client;
    ASSERT_TRUE(openTunnel(client, sink.port()));
    ASSERT_TRUE(hasSession(client));
    const std::string peer = peerText(client);
    size_t sent = 0;
    auto push = [&] {
        while (sent < payload.size()) {
            ssize_t n = send(client.fd(), payload.data() + sent, payload.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    };
    // Nothing is pushed after this wait, so the checks below compare with `sent`, which may be
    // less than the whole payload.
    ASSERT_TRUE(platform::RunUntil([&] {
        push();
        return sessionFact(client, [](CClientSocket& session) { return session.Remote().HasWaitingBytes() == TRUE; });
    }, kTransferWaitMs));
    // The client is done while the relay still holds some of its bytes.
    shutdown(client.fd(), SHUT_WR);
    sink.setPaused(false);
    // Waits for the end rather than a byte count: an end passed on too early shows up as a short
    // count below.
    ASSERT_TRUE(platform::RunUntil([&] { return sink.peerClosed(); }, kTransferWaitMs));
    EXPECT_EQ(sent, sink.receivedSize());
    EXPECT_EQ(testsupport::Sha256Hex(payload.substr(0, sent)), testsupport::Sha256Hex(sink.received()));
    EXPECT_TRUE(waitForCount(0));
    EXPECT_TRUE(waitForLog(peer + " disconnected."));
}

} // namespace
} // namespace relaytest
