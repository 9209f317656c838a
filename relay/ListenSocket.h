// CListenSocket: the relay's listening socket and its table of sessions.
// The listener itself runs on the window's thread and only opens and
// closes the listening socket; every relay loop accepts, greets and serves
// its own clients from a copy of it (SessionLoop.h says who owns what and
// how calls cross threads). The table is one truth for all loops, behind
// one lock: the session limit, the order of acceptance, and the tunnels
// the ident responder asks about (whether a port pair is one of the
// relay's outgoing connections with the host that asks). It and its
// sessions tell the user what happens through a CServiceReport that takes
// lines from any thread in order (COrderedReport).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "afx/asyncsocket.h"
#include "afx/resolver.h"
#include "relay/ServiceReport.h"
#include "relay/SessionLoop.h"
#include "relay/SessionTable.h"

class CClientSocket;

// Whether two socket addresses name the same host: the same IPv4 address
// (in either family's form, an IPv4-mapped IPv6 address counting as the
// IPv4 one), or the same IPv6 address and scope. Ports do not count; an
// address of another family or too short for its family matches nothing.
BOOL IsSameHost(const SOCKADDR* pFirst, int nFirstLength, const SOCKADDR* pSecond, int nSecondLength);

class CListenSocket : public CAsyncSocket, public CSessionTable {
public:
    CListenSocket();
    ~CListenSocket() override;

    // Where the listener and its sessions report; the silent report until
    // set. It takes lines from any thread, and must outlive the listener.
    void SetReport(CServiceReport* pReport);
    CServiceReport& Report() override { return *m_pReport; }

    // How many relay loops the sessions are spread over (at least one).
    // Taken at the first Start.
    void SetRelayLoopCount(int nLoops) { m_nLoopsWanted = nLoops; }
    int GetRelayLoopCount() const { return static_cast<int>(m_loops.size()); }
    // Sessions on loop `nLoop` (0 to GetRelayLoopCount() - 1).
    int GetLoopLoad(int nLoop) const { return m_loops[static_cast<size_t>(nLoop)]->GetLoad(); }

    // How many sessions the table holds (kMaxSessions unless set); taken
    // before the first Start.
    void SetMaxSessions(int nMaxSessions);
    int GetMaxSessions() const { return static_cast<int>(m_slots.size()); }

    void Start(UINT nPort, CString strAddress);
    void Close() override;
    // Sessions in the table and being accepted (any thread).
    int GetSessionCount();
    // Runs `inspect` with the session in slot `nIndex` on that session's
    // own loop, and waits for it (null when the slot is empty by then):
    // for looking into a session from another thread, as tests do.
    void InspectSession(int nIndex, const std::function<void(CClientSocket*)>& inspect);
    // Ends the session in slot `nIndex` on its own loop as the session
    // itself would (out of the table, deleted), and waits for it.
    void RemoveSession(int nIndex);
    // Ends every session. One that holds nothing ends at once, in order;
    // the others once what they hold for their peers has left, or, when
    // `dwBoundMs` has run out first, by a reset of both connections (cut).
    // The log then says how many were cut. A bound already running is
    // kept.
    void CloseAllSessions(DWORD dwBoundMs = kFinishBoundMs);
    // Sessions ended by CloseAllSessions are still leaving.
    BOOL IsFinishing() const { return m_bFinishing; }
    // How many sessions the last CloseAllSessions cut, and the log line
    // that says so.
    int GetCutCount() const { return m_nCut; }
    static CString CutLine(int nCut);
    // The listener answers on `address`: its own port there, on its own
    // address or any other of this host's.
    BOOL IsReachedAt(const platform::SocketAddress& address) override;
    // 1 when a session's outgoing connection has local port `localPort`
    // and peer port `remotePort`, and its peer is the querier's host (the
    // address without its port), else 0: a pair is told only to the host
    // at its far end.
    int FindTunnel(int localPort, int remotePort, const SOCKADDR* pQuerier, int nQuerierLength);

    // The sessions' clock (CSessionHost's), for the tests that set it.
    static DWORD Now() { return CSessionHost::Now(); }
    static void SetClockForTests(DWORD (*pfnNow)()) { CSessionHost::SetClockForTests(pfnNow); }

    static constexpr int kMaxSessions = 100;
    static constexpr int kRefusalBurstMs = CSessionLoop::kRefusalBurstMs;
    // What a stopping relay gives its sessions' held bytes to leave.
    static constexpr DWORD kFinishBoundMs = 2000;

    // The greeting.
    CString MakeGreeting() override;

private:
    // The local port is asked of the system only when ident asks, under
    // the lock (the socket cannot close meanwhile): a session pays nothing
    // for it.
    struct CTunnel {
        SOCKET hSocket = INVALID_SOCKET;
        int nRemotePort = -1;
        sockaddr_storage peer{};
        int nPeerLength = 0;
    };
    struct CSlot {
        CClientSocket* pSession = nullptr;
        // Read without touching the session, which only its own loop may.
        CSessionLoop* pLoop = nullptr;
        CTunnel tunnel;
    };

    // CSessionTable, for the loops.
    BOOL TakePlace() override;
    void GivePlaceBack() override;
    void AddSession(CClientSocket* pSession, CSessionLoop* pLoop) override;
    void DropSession(CClientSocket* pSession) override;
    BOOL IsAccepting(const CSessionLoop* pLoop) override;
    std::vector<CClientSocket*> SessionsOf(const CSessionLoop* pLoop) override;
    void PublishTunnel(CClientSocket* pSession, SOCKET hSocket, const SOCKADDR* pPeer, int nPeerLength) override;
    void NoteCut() override { m_nCut.fetch_add(1); }
    BOOL NoteRefusal(RefusalKind nKind) override;
    BOOL EndRefusalBurst(RefusalKind nKind, int& nMore) override;
    void OnLoopFinished(CSessionLoop* pLoop) override;

    void StartLoops();
    // Gives every loop its own copy of the listening socket.
    void HandListenerToLoops();
    int SlotOf(const CClientSocket* pSession) const;
    // A loop's sessions and whether it accepts (under the lock), and the
    // loops to ask to look again once the lock is let go.
    struct CLoopShare {
        CSessionLoop* pLoop = nullptr;
        int nSessions = 0;
        BOOL bAccepting = TRUE;
    };
    CLoopShare* ShareOf(const CSessionLoop* pLoop);
    BOOL DropSessionLocked(CClientSocket* pSession);
    void BalanceAccepting(std::vector<CSessionLoop*>& toWake);
    static void WakeToAccept(const std::vector<CSessionLoop*>& loops);
    // On the listener's thread: a loop has finished its sessions.
    void LoopFinished(CSessionLoop* pLoop);

    std::mutex m_tableLock;
    // The table, in the order sessions were accepted.
    int m_nCount;
    std::vector<CSlot> m_slots;
    // Places taken by clients being accepted, not yet in the table.
    int m_nArriving;
    // Where the listener itself answers (its port on this address), for
    // the sessions' loops to check destinations against.
    platform::SocketAddress m_ownAddress;
    // Each kind's burst of refused clients: whether one is under way, the
    // clients refused after its first, and whether one was since the last
    // tick.
    struct CRefusalBurst {
        BOOL bUnderWay = FALSE;
        int nRefused = 0;
        BOOL bSinceTick = FALSE;
    };
    CRefusalBurst m_bursts[kRefusalKinds];

    int m_nLoopsWanted;
    std::vector<std::unique_ptr<CSessionLoop>> m_loops;
    // Beside each loop (under the lock).
    std::vector<CLoopShare> m_shares;
    // The listener's own thread only: the loops still finishing their
    // sessions, and since when, within what bound.
    std::vector<CSessionLoop*> m_finishingLoops;
    BOOL m_bFinishing;
    DWORD m_dwFinishFrom;
    DWORD m_dwFinishBound;
    std::atomic<int> m_nCut;
    // Tasks posted back to the listener find it through this, and nothing
    // once it has gone.
    std::shared_ptr<CListenSocket*> m_pAlive;
    CServiceReport* m_pReport;
};
