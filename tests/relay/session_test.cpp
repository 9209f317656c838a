// A session's request line, its answers and the relaying that follows.
#include "relay_fixture.h"

namespace relaytest {
namespace {

class Session : public RelayTest {};

// Every byte value, repeated past one chunk.
std::string AllByteValues(size_t length)
{
    std::string bytes(length, '\0');
    // 7 is odd, so each full run of 256 positions holds every byte value once; i / 256 shifts the
    // next run by one, so neighbouring runs differ and a lost or swapped one shows. Position 0
    // gives 0, position 1 gives 7 and position 256 gives 1.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return bytes;
}

TEST_F(Session, RequestLinesAreSplitAtTheFirstAndLastBlank)
{
    LoopbackServer echo(LoopbackServer::Mode::Echo);
    const std::string p = std::to_string(echo.port());
    const std::string trying = "\n\rTrying to patch you through... ";
    const struct {
        std::string line;
        std::string logged; // after "requests connection to: "
        std::string reply;
        std::string refusal; // the log line of a refusal (after the peer text when it begins with a blank)
    } cases[] = {
        {"127.0.0.1 " + p + "\r\n", "127.0.0.1: " + p, trying + "OK!\n\r", ""},
        {"localhost   " + p + "\r\n", "localhost: " + p, trying + "OK!\n\r", ""},
        {"localhost x " + p + "\r\n", "localhost: " + p, trying + "OK!\n\r", ""},
        {"localhost\r\n", ":localhost", "\n\rBad address name!\n\r", "Bad address name: "},
        {" localhost " + p + "\r\n", ": " + p, "\n\rBad address name!\n\r", "Bad address name: "},
        {"localhost\t" + p + "\r\n", ":localhost\t" + p, "\n\rBad address name!\n\r", "Bad address name: "},
        {"\r\n", ":", "\n\rBad address name!\n\r", "Bad address name: "},
        // Port 0 is no port: the connection fails with the platform's number.
        {"localhost abc\r\n", "localhost: abc", trying + "Unable to connect!\n\r", " failed to connect! (Error: 10049 )"},
        // No name server runs here: the lookup fails for now, not for good.
        {"no-such-host.invalid " + p + "\r\n", "no-such-host.invalid: " + p,
         "\n\rUnable to resolve that address!\n\r", "Unable to resolve: no-such-host.invalid (name server did not answer)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        LoopbackClient client;
        ASSERT_TRUE(connectAndGreet(client));
        client.take();
        ASSERT_TRUE(client.sendAll(c.line));
        ASSERT_TRUE(waitForLog(peerText(client) + " requests connection to: " + c.logged));
        EXPECT_TRUE(client.readUntil(c.reply));
        EXPECT_EQ(c.reply, client.received());
        if (!c.refusal.empty()) {
            EXPECT_TRUE(waitForLog(c.refusal[0] == ' ' ? peerText(client) + c.refusal : c.refusal));
            EXPECT_TRUE(client.waitClosed());
            EXPECT_TRUE(waitForCount(0));
        }
        ASSERT_TRUE(endAllSessions());
    }
}

TEST_F(Session, SplitRequestLineIsAssembledAndOnlyItsEarlierChunksCount)
{
    LoopbackServer sink(LoopbackServer::Mode::Sink);
    const std::string p = std::to_string(sink.port());
    LoopbackClient client;
    ASSERT_TRUE(connectAndGreet(client));
    ASSERT_TRUE(client.sendAll("localhost"));
    ASSERT_TRUE(platform::RunUntil([] { return report().transferred == 9; }, kDefaultWaitMs));
    ASSERT_TRUE(client.sendAll(" " + p.substr(0, 1)));
    ASSERT_TRUE(platform::RunUntil([] { return report().transferred == 11; }, kDefaultWaitMs));
    ASSERT_TRUE(client.sendAll(p.substr(1) + "\r\n"));
    ASSERT_TRUE(client.readUntil("OK!\n\r"));
    EXPECT_TRUE(waitForLog(peerText(client) + " requests connection to: localhost: " + p));
    EXPECT_EQ(11u, report().transferred);
    EXPECT_EQ("localhost " + p,
              sessionFact(client, [](CClientSocket& session) { return std::string(session.GetRequestText()); }));
    EXPECT_EQ("", sink.received()) << "the request text is not relayed";
}

TEST_F(Session, RefusedConnectionIsReportedAndLeavesTheTable)
{
    LoopbackClient other;
    ASSERT_TRUE(connectAndGreet(other));
    const uint16_t nobody = testsupport::FreeLoopbackPort();
    LoopbackClient client;
    ASSERT_TRUE(connectAndGreet(client));
    client.take();
    ASSERT_EQ(2, listener().GetSessionCount());
    ASSERT_TRUE(client.sendAll("127.0.0.1 " + std::to_string(nobody) + "\r\n"));
    ASSERT_TRUE(client.waitClosed());
    EXPECT_EQ("\n\rTrying to patch you through... Unable to connect!\n\r", client.received());
    ASSERT_TRUE(waitForCount(1));
    ASSERT_TRUE(waitForLog(peerText(client) + " failed to connect! (Error: 10061 )"));
    const std::vector<std::string> expected = {
        peerText(client) + " requests connection to: 127.0.0.1: " + std::to_string(nobody),
        peerText(client) + " failed to connect! (Error: 10061 )"};
    std::vector<std::string> lines = log();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(expected, std::vector<std::string>(lines.end() - 2, lines.end()));
    EXPECT_EQ(1, listener().GetSessionCount());
    EXPECT_EQ(other.localPort(), clientPortAt(0)) << "the other session moved up to the first slot";
}

TEST_F(Session, RelaysEveryByteValueBothWaysInChunksAndCountsThem)
{
    LoopbackServer echo(LoopbackServer::Mode::Echo);
    LoopbackClient client;
    ASSERT_TRUE(openTunnel(client, echo.port()));
    EXPECT_TRUE(waitForLog(peerText(client) + " successfully tunneled to 127.0.0.1:" + std::to_string(echo.port())));
    const std::string payload = AllByteValues(5000);
    ASSERT_TRUE(client.sendAll(payload));
    ASSERT_TRUE(client.readBytes(payload.size()));
    EXPECT_EQ(payload, client.received());
    EXPECT_EQ(payload, echo.received());
    EXPECT_TRUE(waitForTransferred(2 * payload.size()));
    EXPECT_EQ(2 * payload.size(), report().transferred);
}

TEST_F(Session, ClientClosingEndsBothConnections)
{
    LoopbackServer echo(LoopbackServer::Mode::Echo);
    LoopbackClient client;
    ASSERT_TRUE(openTunnel(client, echo.port()));
    const std::string peer = peerText(client);
    client.close();
    ASSERT_TRUE(waitForCount(0));
    EXPECT_TRUE(waitForLog(peer + " disconnected."));
    EXPECT_TRUE(platform::RunUntil([&] { return echo.openConnections() == 0; }, kDefaultWaitMs));
}

TEST_F(Session, ClientClosingBeforeItsRequestRemovesTheSession)
{
    LoopbackClient client;
    ASSERT_TRUE(connectAndGreet(client));
    const std::string peer = peerText(client);
    client.close();
    ASSERT_TRUE(waitForCount(0));
    EXPECT_TRUE(waitForLog(peer + " disconnected."));
}

TEST_F(Session, BytesRightAfterTheRequestLineReachTheDestination)
{
    LoopbackServer sink(LoopbackServer::Mode::Sink);
    LoopbackClient client;
    ASSERT_TRUE(connectAndGreet(client));
    const std::string after = "HELO relay\r\nsecond line\r\n";
    ASSERT_TRUE(client.sendAll("127.0.0.1 " + std::to_string(sink.port()) + "\r\n" + after));
    ASSERT_TRUE(client.readUntil("OK!\n\r"));
    ASSERT_TRUE(platform::RunUntil([&] { return sink.receivedSize() >= after.size(); }, kDefaultWaitMs));
    EXPECT_EQ(after, sink.received());
    EXPECT_TRUE(waitForTransferred(after.size()));
    EXPECT_EQ(after.size(), report().transferred) << "relayed bytes are counted once";
}

// Telnet commands before the request were the client's talk with the
// relay: taken out of the text and dropped, so the destination's first
// bytes are what the client sent after the line; IAC IAC is one data byte
// of the text.
TEST_F(Session, TelnetNegotiationBeforeTheRequestIsNotPassedOn)
{
    const std::string negotiation = "\xFF\xFD\x26\xFF\xFB\x18\xFF\xFB\x20\xFF\xFD\x05";
    using namespace std::string_literals;
    const std::string subnegotiation = "\xFF\xFA\x18\x00XTERM\xFF\xFF\x0A\xFF\xF0"s;
    LoopbackServer sink(LoopbackServer::Mode::Sink);
    const std::string p = std::to_string(sink.port());
    const struct {
        std::string sent;
        std::string atDestination;
    } cases[] = {
        {negotiation + "127.0.0.1 " + p + "\r\n" + "after", "after"},
        {negotiation + "127.0." + subnegotiation + "0.1 " + p + "\r\n" + "typed", "typed"},
        {"127.0.0.1 \xFF\xF1" + p + "\r\n" + "\xFF\xF1 and on", "\xFF\xF1 and on"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(index);
        LoopbackClient client;
        ASSERT_TRUE(connectAndGreet(client));
        // One byte at a time as well as whole: the reader keeps its place.
        if (index == 1) {
            for (char ch : c.sent) {
                ASSERT_TRUE(client.sendAll(std::string(1, ch)));
                platform::ProcessPendingEvents();
            }
        } else {
            ASSERT_TRUE(client.sendAll(c.sent));
        }
        ASSERT_TRUE(client.readUntil("OK!\n\r"));
        EXPECT_TRUE(waitForLog(peerText(client) + " requests connection to: 127.0.0.1: " + p));
        ASSERT_TRUE(platform::RunUntil([&] { return sink.receivedSize(index) >= c.atDestination.size(); },
                                       kDefaultWaitMs));
        EXPECT_EQ(c.atDestination, sink.received(index));
        ASSERT_TRUE(endAllSessions());
        ++index;
    }
}

TEST_F(Session, EscapedIacIsOneDataByteOfTheRequestText)
{
    LoopbackClient client;
    ASSERT_TRUE(connectAndGreet(client));
    ASSERT_TRUE(client.sendAll("\xFF\xFFhost 23\r\n"));
    ASSERT_TRUE(client.readUntil("Unable to resolve that address!\n\r"));
    EXPECT_TRUE(waitForLog(peerText(client) + " requests connection to: \xFFhost: 23"));
}

TEST_F(Session, NulBytesDoNotHideTheRestOfTheChunk)
{
    LoopbackServer sink(LoopbackServer::Mode::Sink);
    const std::string p = std::to_string(sink.port());
    const std::string lines[] = {
        "127.0.0.1 " + p + "\r" + std::string(1, '\0') + "\r\n",
        std::string(1, '\0') + "127.0.0.1 " + std::string(1, '\0') + p + "\r\n",
    };
    for (const auto& line : lines) {
        LoopbackClient client;
        ASSERT_TRUE(connectAndGreet(client));
        ASSERT_TRUE(client.sendAll(line));
        EXPECT_TRUE(client.readUntil("OK!\n\r"));
        EXPECT_TRUE(waitForLog(peerText(client) + " requests connection to: 127.0.0.1: " + p));
        ASSERT_TRUE(endAllSessions());
    }
}

TEST_F(Session, OnlyALineFeedEndsTheRequest)
{
    LoopbackClient client;
    ASSERT_TRUE(connectAndGreet(client));
    ASSERT_TRUE(client.sendAll("127.0.0.1 23\r"));
    ASSERT_TRUE(platform::RunUntil([] { return report().transferred == 13; }, kDefaultWaitMs));
    EXPECT_EQ(CClientSocket::kReadingRequest, stateAt(0));
    EXPECT_EQ(1, listener().GetSessionCount());
}

TEST_F(Session, RequestTextLongerThan1024BytesIsABadAddress)
{
    LoopbackClient longest;
    ASSERT_TRUE(connectAndGreet(longest));
    ASSERT_TRUE(longest.sendAll(std::string(1024, 'a') + "\n"));
    ASSERT_TRUE(longest.readUntil("\n\rBad address name!\n\r"));
    EXPECT_TRUE(waitForLog(peerText(longest) + " requests connection to: :" + std::string(1024, 'a')));

    LoopbackClient tooLong;
    ASSERT_TRUE(connectAndGreet(tooLong));
    tooLong.take();
    ASSERT_TRUE(tooLong.sendAll("host " + std::string(1100, 'b')));
    ASSERT_TRUE(tooLong.waitClosed());
    EXPECT_EQ("\n\rBad address name!\n\r", tooLong.received());
    EXPECT_TRUE(waitForLog("Bad address name: host"));
    EXPECT_TRUE(waitForCount(0));
}

TEST_F(Session, BothLegsAskForNoDelay)
{
    LoopbackServer echo(LoopbackServer::Mode::Echo);
    LoopbackClient client;
    ASSERT_TRUE(openTunnel(client, echo.port()));
    // The option of a leg's socket, asked on the session's loop: -1 when
    // the system does not say.
    const auto noDelay = [](SOCKET hSocket) {
        int value = 0;
        socklen_t length = sizeof value;
        return getsockopt(static_cast<int>(hSocket), IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 ? value : -1;
    };
    int clientLeg = -1;
    int remoteLeg = -1;
    ASSERT_TRUE(inspect(client, [&](CClientSocket& session) {
        clientLeg = noDelay(session.m_hSocket);
        remoteLeg = noDelay(session.Remote().m_hSocket);
    }));
    ASSERT_NE(-1, clientLeg);
    EXPECT_NE(0, clientLeg);
    ASSERT_NE(-1, remoteLeg);
    EXPECT_NE(0, remoteLeg);
}

TEST(PeerText, IsColonZeroWhenThePeerCannotBeNamed)
{
    // Neither leg was ever connected, so there is no address, and the port is given as 0 in the
    // text but as -1 by the two getters.
    CClientSocket session;
    EXPECT_EQ(":0", std::string(session.GetPeerText()));
    EXPECT_EQ(":0", std::string(session.Remote().GetPeerText()));
    EXPECT_EQ(-1, session.Remote().GetLocalPort());
    EXPECT_EQ(-1, session.Remote().GetRemotePort());
}

TEST_F(Session, ClientThatResetsIsLoggedWithItsPeer)
{
    LoopbackServer echo(LoopbackServer::Mode::Echo);
    LoopbackClient client;
    ASSERT_TRUE(openTunnel(client, echo.port()));
    const std::string peer = peerText(client);
    linger hard{1, 0};
    setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    client.close();
    ASSERT_TRUE(waitForCount(0));
    EXPECT_TRUE(waitForLog(peer + " disconnected."));
    for (const auto& line : log()) EXPECT_NE(0u, line.rfind(":0 ", 0)) << "a peer text without its peer: " << line;
}

} // namespace
} // namespace relaytest
