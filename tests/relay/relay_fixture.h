// The relay's tests run a listener of their own on a free loopback port,
// reporting to a recording report instead of the window; destinations are
// test servers.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_client.h"
#include "support/loopback_server.h"
#include "support/recording_report.h"
#include "qt/eventloop.h"
#include "relay/ClientSocket.h"
#include "relay/ListenSocket.h"
#include "relay/OrderedReport.h"
#include "win32/sysinfo.h"

namespace relaytest {

using testsupport::kDefaultWaitMs;
using testsupport::LoopbackClient;
using testsupport::LoopbackServer;

inline const std::string kPrompt = "Enter <hostname> <port> :";
inline const std::string kTunnelled = "\n\rTrying to patch you through... OK!\n\r";
// Bulk transfers through the relay get this long.
constexpr int kTransferWaitMs = 60000;

class RelayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(AfxSocketInit()); }

    void SetUp() override
    {
        s_report = testsupport::RecordingReport();
        s_pListener = new CListenSocket;
        s_pListener->SetReport(&s_log);
        s_pListener->SetRelayLoopCount(relayLoops());
        startListening();
    }

    // Starts the listener on a free loopback port (again, after a Close,
    // as Connect after Disconnect does).
    void startListening()
    {
        listener().Start(0, "127.0.0.1");
        CString address;
        UINT port = 0;
        ASSERT_TRUE(listener().GetSockName(address, port));
        relayPort = static_cast<uint16_t>(port);
    }

    void TearDown() override
    {
        listener().CloseAllSessions();
        listener().Close();
        platform::ProcessPendingEvents();
        delete s_pListener;
        s_log.Deliver();
        s_pListener = nullptr;
        platform::SetSystemInfoForTests({});
        platform::SetVersionSourceForTests({});
    }

    // Relay loops the sessions are spread over: always more than one, as
    // on the machines the program runs on, so that every case crosses
    // loops.
    virtual int relayLoops() const { return 2; }

    // The test's listener, and what it and its sessions reported.
    static CListenSocket& listener() { return *s_pListener; }
    static testsupport::RecordingReport& report() { return s_report; }

    // Log lines written since the test began.
    static const std::vector<std::string>& log() { return s_report.lines; }
    static bool logHas(const std::string& line) { return s_report.hasLine(line); }
    bool waitForLog(const std::string& line, int timeoutMs = kDefaultWaitMs)
    {
        return platform::RunUntil([&] { return logHas(line); }, timeoutMs);
    }
    bool waitForCount(int count, int timeoutMs = kDefaultWaitMs)
    {
        return platform::RunUntil([&] { return listener().GetSessionCount() == count; }, timeoutMs);
    }

    // Connects a client and reads the greeting up to the prompt.
    bool connectAndGreet(LoopbackClient& client)
    {
        int before = listener().GetSessionCount();
        if (!client.connectTo(relayPort)) return false;
        return client.readUntil(kPrompt) && waitForCount(before + 1);
    }
    // A greeted client whose session is connected to 127.0.0.1:destPort;
    // what the client received is cleared.
    bool openTunnel(LoopbackClient& client, uint16_t destPort, const std::string& extra = {})
    {
        if (!connectAndGreet(client)) return false;
        client.take();
        if (!client.sendAll("127.0.0.1 " + std::to_string(destPort) + "\r\n" + extra)) return false;
        if (!client.readUntil("OK!\n\r")) return false;
        client.take();
        return true;
    }
    // Runs `look` with the session of the client whose local port is
    // `clientPort` on that session's own loop, and waits for it; false
    // when the client has no session (then `look` does not run).
    bool inspect(const LoopbackClient& client, const std::function<void(CClientSocket&)>& look)
    {
        bool found = false;
        for (int i = 0; !found && i < listener().GetSessionCount(); ++i)
            listener().InspectSession(i, [&](CClientSocket* session) {
                CString address;
                UINT port = 0;
                if (!session || !session->GetPeerName(address, port) || port != client.localPort()) return;
                found = true;
                look(*session);
            });
        return found;
    }
    // One fact about a client's session, read on its loop.
    template <typename Fact>
    auto sessionFact(const LoopbackClient& client, Fact fact) -> decltype(fact(std::declval<CClientSocket&>()))
    {
        decltype(fact(std::declval<CClientSocket&>())) value{};
        inspect(client, [&](CClientSocket& session) { value = fact(session); });
        return value;
    }
    // The state of the session in table slot `nIndex`, read on its loop.
    static CClientSocket::SessionState stateAt(int nIndex)
    {
        CClientSocket::SessionState state = CClientSocket::kEnding;
        listener().InspectSession(nIndex, [&](CClientSocket* session) {
            if (session) state = session->GetState();
        });
        return state;
    }
    static std::string peerText(const LoopbackClient& client)
    {
        return "127.0.0.1:" + std::to_string(client.localPort());
    }

    uint16_t relayPort = 0;
    // The message boxes shown, as "text|caption".
    const std::vector<std::string>& boxes = s_report.boxes;

private:
    inline static testsupport::RecordingReport s_report;
    // What the listener and its loops tell, in order, delivered to
    // s_report on the test's thread.
    inline static COrderedReport s_log{&s_report};
    inline static CListenSocket* s_pListener = nullptr;
};

} // namespace relaytest
