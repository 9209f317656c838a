// The relay's tests run against g_console's real window (offscreen) and a
// listener on a free loopback port; destinations are test servers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "afx/uitesting.h"
#include "console/ConsoleDlg.h"
#include "support/loopback_client.h"
#include "support/loopback_server.h"
#include "qt/eventloop.h"
#include "relay/ClientSocket.h"
#include "res/resource.h"
#include "win32/sysinfo.h"

namespace relaytest {

using testsupport::kDefaultWaitMs;
using testsupport::LoopbackClient;
using testsupport::LoopbackServer;

inline const std::string kPrompt = "Enter <hostname> <port> :";

class RelayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!g_console.GetSafeHwnd()) {
            // The window starts both services on their own ports; the tests
            // use a listener of their own on a free port instead.
            platform::SetMessageBoxHookForTests([](const CString&, const CString&, UINT) { return IDOK; });
            ASSERT_TRUE(g_console.Create(IDD_CONSOLE));
            platform::SetMessageBoxHookForTests({});
            g_console.m_listenSocket.Close();
            g_console.m_identSocket.Close();
        }
    }

    void SetUp() override
    {
        platform::SetMessageBoxHookForTests([this](const CString& text, const CString& caption, UINT) {
            boxes.push_back(std::string(text) + "|" + std::string(caption));
            return IDOK;
        });
        m_firstLine = g_console.m_listLog.GetCount();
        g_console.ResetTransferred();
        g_console.m_listenSocket.Start(0, "127.0.0.1");
        CString address;
        UINT port = 0;
        ASSERT_TRUE(g_console.m_listenSocket.GetSockName(address, port));
        relayPort = static_cast<uint16_t>(port);
    }

    void TearDown() override
    {
        listener().CloseAllSessions();
        listener().Close();
        platform::ProcessPendingEvents();
        platform::SetMessageBoxHookForTests({});
        platform::SetSystemInfoForTests({});
        platform::SetVersionSourceForTests({});
        g_console.m_bStopped = 0;
    }

    static CListenSocket& listener() { return g_console.m_listenSocket; }

    // Log lines written since the test began.
    std::vector<std::string> log() const
    {
        std::vector<std::string> lines;
        for (int i = m_firstLine; i < g_console.m_listLog.GetCount(); ++i) {
            CString line;
            g_console.m_listLog.GetText(i, line);
            lines.push_back(std::string(line));
        }
        return lines;
    }
    bool logHas(const std::string& line) const
    {
        for (const auto& l : log())
            if (l == line) return true;
        return false;
    }
    bool waitForLog(const std::string& line, int timeoutMs = kDefaultWaitMs)
    {
        return platform::RunUntil([&] { return logHas(line); }, timeoutMs);
    }
    bool waitForCount(int count, int timeoutMs = kDefaultWaitMs)
    {
        return platform::RunUntil([&] { return listener().m_nCount == count; }, timeoutMs);
    }

    // Connects a client and reads the greeting up to the prompt.
    bool connectAndGreet(LoopbackClient& client)
    {
        int before = listener().m_nCount;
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
    // The session of the client whose local port is `clientPort`.
    CClientSocket* sessionOf(const LoopbackClient& client)
    {
        for (int i = 0; i < listener().m_nCount; ++i) {
            CString address;
            UINT port = 0;
            if (listener().m_sessions[i]->GetPeerName(address, port) && port == client.localPort())
                return listener().m_sessions[i];
        }
        return nullptr;
    }
    static std::string peerText(const LoopbackClient& client)
    {
        return "127.0.0.1:" + std::to_string(client.localPort());
    }

    uint16_t relayPort = 0;
    std::vector<std::string> boxes;

private:
    int m_firstLine = 0;
};

} // namespace relaytest
