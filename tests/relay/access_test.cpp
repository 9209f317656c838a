// Who may use the relay and where to, as the rules say, and clients known
// by the address a trusted balancer's PROXY header names, on the real
// accept and session paths.
#include <string>

#include "relay/AccessRules.h"
#include "relay_fixture.h"

using namespace relaytest;

namespace {

class Access : public RelayTest {
protected:
    void TearDown() override
    {
        CAccessRules::SetCurrent(nullptr);
        RelayTest::TearDown();
    }

    // The rules in force from now on, each as "option text".
    static void useRules(const std::vector<std::pair<const char*, std::string>>& lines)
    {
        auto pRules = std::make_shared<CAccessRules>();
        for (const auto& [option, text] : lines) {
            CString strError;
            ASSERT_TRUE(pRules->AddRule(option, text.c_str(), strError)) << option << " " << text << ": " << strError;
        }
        CAccessRules::SetCurrent(pRules);
    }

    // A PROXY version 2 header naming `client` (IPv4) and port, or a LOCAL
    // one with no client.
    static std::string proxyV2(const char* client = nullptr, uint16_t port = 0)
    {
        std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
        if (!client) return header + std::string("\x20\x00\x00\x00", 4);
        header += std::string("\x21\x11\x00\x0c", 4);
        unsigned a, b, c, d;
        std::sscanf(client, "%u.%u.%u.%u", &a, &b, &c, &d);
        header += {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
        header += std::string("\x7f\x00\x00\x01", 4);
        header += {static_cast<char>(port >> 8), static_cast<char>(port & 0xff), 0, 23};
        return header;
    }
};

TEST_F(Access, AClientTheRulesKeepOutIsClosedWithoutAGreeting)
{
    useRules({{"allow-client", "10.0.0.0/8"}, {"deny-client", "all"}});
    LoopbackClient client;
    ASSERT_TRUE(client.connectTo(relayPort));
    ASSERT_TRUE(client.waitClosed());
    EXPECT_EQ("", client.received()) << "a stranger learns nothing about the host";
    EXPECT_TRUE(waitForLog("Client " + peerText(client) + " refused: not allowed."));
    EXPECT_TRUE(waitForCount(0));

    useRules({{"deny-client", "10.0.0.0/8"}});
    LoopbackClient allowed;
    EXPECT_TRUE(connectAndGreet(allowed));
}

TEST_F(Access, DestinationsOutsideTheRulesAreNotAllowed)
{
    LoopbackServer telnet(LoopbackServer::Mode::Echo);
    LoopbackServer other(LoopbackServer::Mode::Echo);
    useRules({{"allow-destination", "127.0.0.1:" + std::to_string(telnet.port())},
              {"deny-destination", "all"}});
    LoopbackClient client;
    EXPECT_TRUE(openTunnel(client, telnet.port()));

    LoopbackClient refused;
    ASSERT_TRUE(connectAndGreet(refused));
    refused.take();
    const std::string port = std::to_string(other.port());
    ASSERT_TRUE(refused.sendAll("127.0.0.1 " + port + "\r\n"));
    EXPECT_TRUE(refused.readUntil("\n\rThat address is not allowed!\n\r"));
    EXPECT_TRUE(refused.waitClosed());
    EXPECT_TRUE(waitForLog(peerText(refused) + " is not allowed to connect to: 127.0.0.1: " + port));
}

// From a trusted balancer the header names the client everywhere: the log,
// the rules and the loopback rule (a client elsewhere may not reach this
// host's loopback, however local its balancer is).
TEST_F(Access, ATrustedBalancersHeaderNamesTheClient)
{
    LoopbackServer echo(LoopbackServer::Mode::Echo);
    useRules({{"proxy-from", "127.0.0.1"}, {"deny-client", "10.9.9.9"}});
    const std::string request = "127.0.0.1 " + std::to_string(echo.port()) + "\r\n";
    const struct {
        const char* name;
        std::string header;
        std::string peer;
        bool bTunnelled;
    } cases[] = {
        {"version 1, a local client", "PROXY TCP4 127.0.0.1 127.0.0.1 4444 23\r\n", "127.0.0.1:4444", true},
        {"version 2, a local client", proxyV2("127.0.0.1", 4545), "127.0.0.1:4545", true},
        {"a client elsewhere keeps off the loopback", proxyV2("10.1.2.3", 4646), "10.1.2.3:4646", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackClient client;
        ASSERT_TRUE(client.connectTo(relayPort));
        ASSERT_TRUE(client.sendAll(c.header + request + "hello"));
        ASSERT_TRUE(client.readUntil(c.bTunnelled ? "OK!\n\rhello" : "That address is not allowed!\n\r"));
        EXPECT_EQ(0u, client.received().find("\n\r\n\rWelcome to Quorvane ")) << "greeted once the header is read";
        EXPECT_TRUE(waitForLog("Client " + c.peer + " connected."));
        EXPECT_TRUE(waitForLog(c.peer + " requests connection to: 127.0.0.1: " + std::to_string(echo.port())));
    }

    // The rules judge the client the header names.
    LoopbackClient denied;
    ASSERT_TRUE(denied.connectTo(relayPort));
    ASSERT_TRUE(denied.sendAll(proxyV2("10.9.9.9", 4747)));
    ASSERT_TRUE(denied.waitClosed());
    EXPECT_EQ("", denied.received());
    EXPECT_TRUE(waitForLog("Client 10.9.9.9:4747 refused: not allowed."));
}

TEST_F(Access, HealthChecksAreAnsweredAndNotLoggedAndBadHeadersAreClosed)
{
    useRules({{"proxy-from", "127.0.0.0/8"}});
    for (const std::string& check : {proxyV2(), std::string("PROXY UNKNOWN\r\n")}) {
        LoopbackClient balancer;
        ASSERT_TRUE(balancer.connectTo(relayPort));
        ASSERT_TRUE(balancer.sendAll(check));
        EXPECT_TRUE(balancer.readUntil(kPrompt));
        EXPECT_TRUE(balancer.waitClosed());
    }
    LoopbackClient bad;
    ASSERT_TRUE(bad.connectTo(relayPort));
    ASSERT_TRUE(bad.sendAll("127.0.0.1 23\r\n"));
    EXPECT_TRUE(bad.waitClosed());
    EXPECT_EQ("", bad.received());
    EXPECT_TRUE(waitForLog("Client " + peerText(bad) + " sent no valid PROXY header (not a PROXY protocol header), closing."));
    EXPECT_TRUE(waitForCount(0));
    for (const std::string& line : log()) EXPECT_EQ(std::string::npos, line.find(" connected.")) << line;
}

// Without a trusted balancer, a PROXY header is a request line like any
// other: no way to claim another address.
TEST_F(Access, AHeaderFromAnyoneElseIsARequestLine)
{
    LoopbackClient client;
    ASSERT_TRUE(connectAndGreet(client));
    ASSERT_TRUE(client.sendAll("PROXY TCP4 10.1.2.3 127.0.0.1 4444 23\r\n"));
    EXPECT_TRUE(waitForLog(peerText(client) + " requests connection to: PROXY: 23"));
    EXPECT_FALSE(logHas("Client 10.1.2.3:4444 connected."));
}

} // namespace
