// Replies, byte for byte, answered from the relay's own session table: a
// real relay session to a destination of the test's own, which reads its
// end of the connection to learn the port pair.
#include <string>
#include <vector>

#include "ident/IdentSocket.h"
#include "ident_helpers.h"

using namespace identtest;

namespace {

class IdentReplyTest : public IdentFixture {
protected:
    void SetUp() override
    {
        IdentFixture::SetUp();
        OpenTunnel();
    }

    void TearDown() override
    {
        CloseTunnel();
        IdentFixture::TearDown();
    }

    // A telnet client asks the relay for the test's destination; the
    // destination's end of that connection names the remote leg's ports.
    void OpenTunnel()
    {
        uint16_t destinationPort = 0;
        m_destination = testsupport::ListenOnLoopback(destinationPort, {.backlog = 5, .nonBlocking = true});
        ASSERT_GE(m_destination, 0);

        m_nRelayPort = FreePort();
        m_relay.Start(m_nRelayPort, "127.0.0.1");
        ASSERT_NE(INVALID_SOCKET, m_relay.m_hSocket);
        m_telnet = ConnectToLoopback(m_nRelayPort);
        ASSERT_GE(m_telnet, 0);
        std::string screen;
        ASSERT_TRUE(testsupport::RunUntilReceived(m_telnet, screen, "Enter <hostname> <port> :")) << screen;
        ASSERT_TRUE(SendAll(m_telnet, "127.0.0.1 " + std::to_string(destinationPort) + "\r\n"));
        ASSERT_TRUE(platform::RunUntil([&] {
            m_destinationEnd = accept4(m_destination, nullptr, nullptr, SOCK_CLOEXEC);
            return m_destinationEnd >= 0;
        }, kWaitMs));
        ASSERT_TRUE(testsupport::RunUntilReceived(m_telnet, screen, "OK!\n\r")) << screen;
        m_nLocal = static_cast<int>(PeerPort(m_destinationEnd));
        m_nRemote = static_cast<int>(LocalPort(m_destinationEnd));
        ASSERT_EQ(1, m_relay.FindTunnel(m_nLocal, m_nRemote));
    }

    void CloseTunnel()
    {
        // The session ends once both of its sides have ended.
        if (m_telnet >= 0) close(m_telnet);
        if (m_destinationEnd >= 0) close(m_destinationEnd);
        EXPECT_TRUE(platform::RunUntil([this] { return m_relay.m_nCount == 0; }, kWaitMs));
        m_relay.CloseAllSessions();
        m_relay.Close();
        if (m_destination >= 0) close(m_destination);
    }

    std::string Pair(long long first, long long second) const
    {
        return std::to_string(first) + " , " + std::to_string(second);
    }

    int m_destination = -1;
    int m_destinationEnd = -1;
    int m_telnet = -1;
    UINT m_nRelayPort = 0;
    int m_nLocal = 0;
    int m_nRemote = 0;
};

const std::string kGuest = " : USERID : WIN32 : guest\n\r";
const std::string kHidden = " : ERROR : HIDDEN-USER\n\r";
const std::string kInvalid = " : ERROR : INVALID-PORT\n\r";

TEST_F(IdentReplyTest, ReplyTable)
{
    const std::string L = std::to_string(m_nLocal);
    const std::string R = std::to_string(m_nRemote);
    const std::string guest = Pair(m_nLocal, m_nRemote) + kGuest;
    // The 1024th byte of a receive is never part of the query.
    const std::string pair = L + "," + R;
    const std::string padToLimit(1023 - pair.size(), ' ');
    struct Case {
        const char* what;
        std::string query;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"the tunnel's pair", L + " , " + R + "\r\n", guest},
        {"no blanks", pair + "\r\n", guest},
        {"leading zero, plus sign, two blanks", "0" + L + " ,  +" + R + "\r\n", guest},
        {"no line end", L + " , " + R, guest},
        {"reversed", R + " , " + L + "\r\n", Pair(m_nRemote, m_nLocal) + kHidden},
        {"the telnet client's own connection", Pair(m_nRelayPort, LocalPort(m_telnet)) + "\r\n",
         Pair(m_nRelayPort, LocalPort(m_telnet)) + kHidden},
        {"negative", "-" + L + " , " + R + "\r\n", Pair(-m_nLocal, m_nRemote) + kHidden},
        {"above 65535, same low bits", std::to_string(m_nLocal + 65536) + " , " + R + "\r\n",
         Pair(m_nLocal + 65536, m_nRemote) + kHidden},
        {"second above 65535", L + " , " + std::to_string(m_nRemote + 65536) + "\r\n",
         Pair(m_nLocal, m_nRemote + 65536) + kHidden},
        {"no comma", L + " " + R + "\r\n", Pair(m_nLocal, 0) + kInvalid},
        {"letters", "abc , def\r\n", Pair(0, 0) + kInvalid},
        {"letters after the comma", L + " , x\r\n", Pair(m_nLocal, 0) + kInvalid},
        {"only a line end", "\r\n", Pair(0, 0) + kInvalid},
        {"empty: the peer ends its side", "", Pair(0, 0) + kInvalid},
        {"two queries in one send", L + " , " + R + "\r\n" + R + " , " + L + "\r\n", guest},
        {"query then 3000 more bytes", L + " , " + R + "\r\n" + std::string(3000, 'x'), guest},
        {"pair ends at byte 1023, byte 1024 dropped", padToLimit + pair + "9", guest},
        {"pair's last digit is byte 1024", padToLimit + " " + pair,
         Pair(m_nLocal, m_nRemote / 10) + kHidden},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.reply, Ask(c.query)) << c.what;
    }
}

TEST_F(IdentReplyTest, AnswersFromTheFirstPartAlone)
{
    // The second number would come in a later packet: it is never read.
    int fd = Open();
    ASSERT_TRUE(SendAll(fd, std::to_string(m_nLocal) + " ,"));
    Received r = ReadUntilClosed(fd);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(Pair(m_nLocal, 0) + kInvalid, r.bytes);
}

TEST_F(IdentReplyTest, StillAnswersWhileTheRelayIsStopped)
{
    // What the console's Disconnect does to the relay.
    m_relay.Close();
    m_relay.CloseAllSessions();
    ASSERT_EQ(INVALID_SOCKET, m_relay.m_hSocket);

    size_t nLogBefore = LogCount();
    EXPECT_EQ(Pair(1, 2) + kHidden, Ask("1 , 2\r\n"));
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(nLogBefore + 1, lines.size());
    EXPECT_EQ("Identd lookup from 127.0.0.1", lines.back());
}

} // namespace
