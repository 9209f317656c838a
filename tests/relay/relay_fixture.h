// The relay's tests run a listener of their own on a free loopback port,
// reporting to a recording report instead of the window; destinations are
// test servers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_client.h"
#include "support/loopback_server.h"
#include "support/recording_report.h"
#include "afx/relayloop.h"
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

// Holds relay loops (each given, or the first `nLoops`) until it goes out
// of scope: a held loop runs nothing else, and accepts no client. The
// loops share its state, which they may still use after it has gone.
class LoopsHeld {
public:
    explicit LoopsHeld(int nLoops) : LoopsHeld(FirstLoops(nLoops)) {}
    explicit LoopsHeld(const std::vector<int>& loops) : m_state(std::make_shared<State>())
    {
        for (int i : loops)
            platform::RelayLoopAt(i).Post([state = m_state] {
                std::unique_lock lock(state->lock);
                ++state->nHeld;
                state->changed.notify_all();
                state->changed.wait(lock, [&] { return state->bReleased; });
            });
        std::unique_lock lock(m_state->lock);
        m_state->changed.wait(lock, [&] { return m_state->nHeld == static_cast<int>(loops.size()); });
    }
    ~LoopsHeld()
    {
        std::lock_guard lock(m_state->lock);
        m_state->bReleased = true;
        m_state->changed.notify_all();
    }
    LoopsHeld(const LoopsHeld&) = delete;
    LoopsHeld& operator=(const LoopsHeld&) = delete;

private:
    static std::vector<int> FirstLoops(int nLoops)
    {
        std::vector<int> loops;
        for (int i = 0; i < nLoops; ++i) loops.push_back(i);
        return loops;
    }
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        int nHeld = 0;
        bool bReleased = false;
    };
    std::shared_ptr<State> m_state;
};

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
    // Every relay loop has had a turn since: what it had been told to do,
    // and the socket events it was woken for, are done.
    static void settleLoops()
    {
        for (int i = 0; i < listener().GetRelayLoopCount(); ++i) platform::RelayLoopAt(i).RunAndWait([] {});
    }
    // Ends every session, as stopping the relay does, and waits until each
    // loop has finished its own.
    bool endAllSessions(int timeoutMs = kDefaultWaitMs)
    {
        listener().CloseAllSessions();
        return platform::RunUntil([] { return !listener().IsFinishing() && listener().GetSessionCount() == 0; },
                                  timeoutMs);
    }
    // Until the report has counted at least `bytes` relayed bytes: the
    // loops hand their sums over in batches.
    bool waitForTransferred(UINT bytes, int timeoutMs = kDefaultWaitMs)
    {
        return platform::RunUntil([&] { return report().transferred >= bytes; }, timeoutMs);
    }
    // Every byte the loops have counted so far reaches report().transferred,
    // which it returns: each loop hands its sum over once kHandOverMs after
    // it began, so a timer started on that loop after it, for longer, fires
    // after the hand-over.
    static UINT settledTransferred()
    {
        std::vector<std::shared_ptr<std::atomic<bool>>> fired;
        for (int i = 0; i < listener().GetRelayLoopCount(); ++i) {
            auto flag = std::make_shared<std::atomic<bool>>(false);
            fired.push_back(flag);
            platform::RelayLoopAt(i).Post([flag] {
                platform::StartTimer(CSessionLoop::kHandOverMs + 1, false, [flag] { flag->store(true); });
            });
        }
        EXPECT_TRUE(platform::RunUntil([&] {
            return std::all_of(fired.begin(), fired.end(), [](const auto& flag) { return flag->load(); });
        }, kDefaultWaitMs)) << "a relay loop did not run its timer";
        deliverLog();
        return report().transferred;
    }
    // What the loops have told so far reaches log() now, not with the next
    // batch: for checking that a line did not come, once the events that
    // could have told it are over.
    static void deliverLog() { s_log.Deliver(); }
    // The ordered stream the test's listener reports to, for another
    // listener a test starts beside it.
    static CServiceReport& orderedLog() { return s_log; }

    // Connects a client and reads the greeting up to the prompt.
    bool connectAndGreet(LoopbackClient& client)
    {
        int before = listener().GetSessionCount();
        if (!client.connectTo(relayPort)) return false;
        return client.readUntil(kPrompt) && waitForCount(before + 1);
    }
    // Connects and greets a client on relay loop `nLoop`: the others are
    // held meanwhile, so the kernel wakes that one for it.
    bool connectAndGreetOn(int nLoop, LoopbackClient& client)
    {
        std::vector<int> others;
        for (int i = 0; i < listener().GetRelayLoopCount(); ++i)
            if (i != nLoop) others.push_back(i);
        bool greeted = false;
        {
            LoopsHeld held(others);
            greeted = connectAndGreet(client);
        }
        // The held loops were woken for the client too: they find it taken.
        settleLoops();
        return greeted && loopOf(client) == nLoop;
    }
    // A client greeted on loop `nLoop` whatever the other loops hold: the
    // loops with the fewest sessions are the ones that accept, so each
    // other loop with fewer than `nLoop` first gets greeted clients of its
    // own (`fillers`) until it has as many.
    bool connectAndGreetBeside(int nLoop, LoopbackClient& client, std::vector<std::unique_ptr<LoopbackClient>>& fillers)
    {
        for (int i = 0; i < listener().GetRelayLoopCount(); ++i) {
            while (i != nLoop && listener().GetLoopLoad(i) < listener().GetLoopLoad(nLoop)) {
                fillers.push_back(std::make_unique<LoopbackClient>());
                if (!connectAndGreetOn(i, *fillers.back())) return false;
            }
        }
        return connectAndGreetOn(nLoop, client);
    }
    // A greeted client whose session is connected to 127.0.0.1:destPort;
    // what the client received is cleared.
    bool openTunnel(LoopbackClient& client, uint16_t destPort, const std::string& extra = {})
    {
        return connectAndGreet(client) && askForTunnel(client, destPort, extra);
    }
    // The same, with the session on relay loop `nLoop`.
    bool openTunnelOn(int nLoop, LoopbackClient& client, uint16_t destPort)
    {
        return connectAndGreetOn(nLoop, client) && askForTunnel(client, destPort, {});
    }
    // A greeted client asks for 127.0.0.1:destPort and is put through.
    static bool askForTunnel(LoopbackClient& client, uint16_t destPort, const std::string& extra)
    {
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
    // Whether the client has a session in the table.
    bool hasSession(const LoopbackClient& client)
    {
        return inspect(client, [](CClientSocket&) {});
    }
    // What tells the client's session from any other (null for none): for
    // comparing, never for reaching the session from the test's thread.
    const void* sessionIdentity(const LoopbackClient& client)
    {
        return sessionFact(client, [](CClientSocket& session) { return static_cast<const void*>(&session); });
    }
    // The index of the relay loop the client's session lives on, or -1.
    int loopOf(const LoopbackClient& client)
    {
        const platform::RelayLoop* loop = sessionFact(client, [](CClientSocket&) {
            return static_cast<const platform::RelayLoop*>(platform::CurrentRelayLoop());
        });
        for (int i = 0; loop && i < listener().GetRelayLoopCount(); ++i)
            if (loop == &platform::RelayLoopAt(i)) return i;
        return -1;
    }
    // What a client's session says of its outgoing leg, read on its loop.
    struct LegFacts {
        bool found = false; // the client has a session
        int localPort = 0;
        int remotePort = 0;
        bool connected = false;
        int waiting = 0; // bytes held for the remote host
    };
    LegFacts legOf(const LoopbackClient& client)
    {
        LegFacts facts;
        inspect(client, [&](CClientSocket& session) {
            CRemoteSocket& leg = session.Remote();
            facts = {true, leg.GetLocalPort(), leg.GetRemotePort(), leg.IsConnected() == TRUE, leg.GetWaitingLength()};
        });
        return facts;
    }
    // The client port of the session in table slot `nIndex` (0 when the
    // slot is empty), read on its loop.
    static uint16_t clientPortAt(int nIndex)
    {
        UINT port = 0;
        listener().InspectSession(nIndex, [&](CClientSocket* session) {
            CString address;
            if (!session || !session->GetPeerName(address, port)) port = 0;
        });
        return static_cast<uint16_t>(port);
    }
    // The client ports of the table's sessions, in table order.
    static std::vector<uint16_t> tablePorts()
    {
        std::vector<uint16_t> ports;
        for (int i = 0; i < listener().GetSessionCount(); ++i) ports.push_back(clientPortAt(i));
        return ports;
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
