// Replies, byte for byte, answered from the relay's own session table: real
// relay sessions to destinations of the test's own, which read their end of
// the connection to learn the port pair; and who is told of a pair.
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "ident/IdentSocket.h"
#include "ident_helpers.h"

using namespace identtest;

namespace {

// A relay session of the test's own: a telnet client asks the relay for a
// destination of the test's; the destination's end of the connection
// names the remote leg's ports.
struct Tunnel {
    int destination = -1;
    int destinationEnd = -1;
    int telnet = -1;
    int nLocal = 0;
    int nRemote = 0;
};

class IdentReplyTest : public IdentFixture {
protected:
    void SetUp() override
    {
        IdentFixture::SetUp();
        m_nRelayPort = FreePort();
        m_relay.Start(m_nRelayPort, "127.0.0.1");
        ASSERT_NE(INVALID_SOCKET, m_relay.m_hSocket);
        Tunnel& t = m_tunnels.emplace_back();
        ASSERT_NO_FATAL_FAILURE(OpenTunnel("127.0.0.1", t));
        m_nLocal = t.nLocal;
        m_nRemote = t.nRemote;
        m_telnet = t.telnet;
    }

    void TearDown() override
    {
        CloseTunnels();
        IdentFixture::TearDown();
    }

    // A tunnel to a destination listening on `address`.
    void OpenTunnel(const std::string& address, Tunnel& t)
    {
        uint16_t destinationPort = 0;
        t.destination = testsupport::ListenOn(address, destinationPort, {.backlog = 5, .nonBlocking = true});
        ASSERT_GE(t.destination, 0) << address;
        t.telnet = ConnectToLoopback(m_nRelayPort);
        ASSERT_GE(t.telnet, 0);
        std::string screen;
        ASSERT_TRUE(testsupport::RunUntilReceived(t.telnet, screen, "Enter <hostname> <port> :")) << screen;
        ASSERT_TRUE(SendAll(t.telnet, address + " " + std::to_string(destinationPort) + "\r\n"));
        ASSERT_TRUE(platform::RunUntil([&] {
            t.destinationEnd = accept4(t.destination, nullptr, nullptr, SOCK_CLOEXEC);
            return t.destinationEnd >= 0;
        }, kWaitMs));
        ASSERT_TRUE(testsupport::RunUntilReceived(t.telnet, screen, "OK!\n\r")) << screen;
        t.nLocal = static_cast<int>(PeerPort(t.destinationEnd));
        t.nRemote = static_cast<int>(LocalPort(t.destinationEnd));
    }

    void CloseTunnels()
    {
        // A session ends once both of its sides have ended.
        for (Tunnel& t : m_tunnels) {
            if (t.telnet >= 0) close(t.telnet);
            if (t.destinationEnd >= 0) close(t.destinationEnd);
        }
        EXPECT_TRUE(platform::RunUntil([this] { return m_relay.GetSessionCount() == 0; }, kWaitMs));
        m_relay.CloseAllSessions();
        m_relay.Close();
        for (Tunnel& t : m_tunnels) {
            if (t.destination >= 0) close(t.destination);
        }
        m_tunnels.clear();
    }

    std::string Pair(long long first, long long second) const
    {
        return std::to_string(first) + " , " + std::to_string(second);
    }

    UINT m_nRelayPort = 0;
    // Each closed when the test ends.
    std::deque<Tunnel> m_tunnels;
    int m_telnet = -1;
    int m_nLocal = 0;
    int m_nRemote = 0;
};

const std::string kGuest = " : USERID : WIN32 : guest\n\r";
const std::string kHidden = " : ERROR : HIDDEN-USER\n\r";
const std::string kInvalid = " : ERROR : INVALID-PORT\n\r";
constexpr long long k2To32 = 1LL << 32;

TEST_F(IdentReplyTest, ReplyTable)
{
    const std::string L = std::to_string(m_nLocal);
    const std::string R = std::to_string(m_nRemote);
    const std::string guest = Pair(m_nLocal, m_nRemote) + kGuest;
    // The 1024th byte of a receive is never part of the query.
    const std::string pair = L + "," + R;
    const std::string padToLimit(1023 - pair.size(), ' ');
    const std::string huge = "1" + std::string(29 - L.size(), '0') + L;
    // A client the relay greeted that has asked for nothing: its leg has no
    // ports yet.
    Tunnel& waiting = m_tunnels.emplace_back();
    waiting.telnet = ConnectToLoopback(m_nRelayPort);
    ASSERT_GE(waiting.telnet, 0);
    std::string screen;
    ASSERT_TRUE(testsupport::RunUntilReceived(waiting.telnet, screen, "Enter <hostname> <port> :")) << screen;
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
        {"the numbers that stand for no port", "-1 , -1\r\n", Pair(-1, -1) + kHidden},
        {"above 65535, same low bits", std::to_string(m_nLocal + 65536) + " , " + R + "\r\n",
         Pair(m_nLocal + 65536, m_nRemote) + kHidden},
        {"second above 65535", L + " , " + std::to_string(m_nRemote + 65536) + "\r\n",
         Pair(m_nLocal, m_nRemote + 65536) + kHidden},
        {"first wraps to the pair past 2^32", std::to_string(m_nLocal + k2To32) + " , " + R + "\r\n",
         Pair(m_nLocal + k2To32, m_nRemote) + kHidden},
        {"second wraps to the pair past 2^32", L + " , " + std::to_string(m_nRemote + k2To32) + "\r\n",
         Pair(m_nLocal, m_nRemote + k2To32) + kHidden},
        {"both wrap past 2^32", std::to_string(m_nLocal + k2To32) + "," + std::to_string(m_nRemote + k2To32),
         Pair(m_nLocal + k2To32, m_nRemote + k2To32) + kHidden},
        {"first wraps from below", std::to_string(m_nLocal - k2To32) + " , " + R + "\r\n",
         Pair(m_nLocal - k2To32, m_nRemote) + kHidden},
        {"thirty digits ending in the port", huge + " , " + R + "\r\n", huge + " , " + R + kHidden},
        {"leading zeros keep the value", std::string(40, '0') + L + " , " + std::string(40, '0') + R + "\r\n", guest},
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

// An address routed to this host without being on any of its interfaces:
// a host elsewhere, as far as the relay can tell.
bool RouteOtherAddressesHere()
{
    static const bool routed = std::system("ip route replace local 10.8.8.0/24 dev lo 2>/dev/null") == 0;
    return routed;
}

// A pair is told only to the host at its far end; any other host gets the
// reply it would get for a pair that is not ours.
TEST_F(IdentReplyTest, OnlyTheDestinationsHostIsToldOfItsPair)
{
    ASSERT_TRUE(RouteOtherAddressesHere());
    const struct {
        const char* destination;
        const char* responder; // the responder's address the query goes to
        const char* from;      // the querier's own address; null: the kernel's choice
        bool told;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", nullptr, true},
        {"127.0.0.1", "127.0.0.1", "127.0.0.2", false},
        {"127.0.0.1", "127.0.0.1", "10.8.8.8", false},
        {"127.0.0.1", "::1", nullptr, false},
        {"127.0.0.2", "127.0.0.1", "127.0.0.2", true},
        {"127.0.0.2", "127.0.0.1", "127.0.0.1", false},
        {"10.8.8.8", "10.8.8.8", "10.8.8.8", true},
        {"10.8.8.8", "127.0.0.1", "10.8.8.9", false},
        {"::1", "::1", nullptr, true},
        {"::1", "127.0.0.1", nullptr, false},
    };
    for (const auto& c : cases) {
        const std::string what = std::string("tunnel to ") + c.destination + ", asked at " + c.responder +
                                 " from " + (c.from ? c.from : "the kernel's choice");
        Tunnel& t = m_tunnels.emplace_back();
        ASSERT_NO_FATAL_FAILURE(OpenTunnel(c.destination, t)) << what;
        const std::string pair = Pair(t.nLocal, t.nRemote);
        const size_t nLogBefore = LogCount();
        EXPECT_EQ(pair + (c.told ? kGuest : kHidden), Ask(pair + "\r\n", c.responder, c.from)) << what;
        std::vector<std::string> lines = LogLines();
        ASSERT_LT(nLogBefore, lines.size()) << what;
        if (c.from) {
            EXPECT_EQ(std::string("Identd lookup from ") + c.from, lines[nLogBefore]) << what;
        }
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
