// CListenSocket: the relay's listening socket and its table of sessions.
// It runs on the window's thread; the sessions run on its loops (see
// SessionLoop.h for who owns what and how calls cross threads).
// It greets each client with a description of the host (HostDescription.h)
// and keeps the sessions in the order they were accepted; the ident
// responder asks it whether a port pair is one of the relay's outgoing
// connections with the host that asks. It and its sessions tell the user what happens through a
// CServiceReport.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "afx/asyncsocket.h"
#include "afx/resolver.h"
#include "relay/ServiceReport.h"
#include "relay/SessionLoop.h"

class CClientSocket;

// Whether two socket addresses name the same host: the same IPv4 address
// (in either family's form, an IPv4-mapped IPv6 address counting as the
// IPv4 one), or the same IPv6 address and scope. Ports do not count; an
// address of another family or too short for its family matches nothing.
BOOL IsSameHost(const SOCKADDR* pFirst, int nFirstLength, const SOCKADDR* pSecond, int nSecondLength);

class CListenSocket : public CAsyncSocket {
public:
    CListenSocket();
    ~CListenSocket() override;

    // Where the listener and its sessions report; the silent report until
    // set. It must outlive the listener.
    void SetReport(CServiceReport* pReport);
    CServiceReport& Report() { return *m_pReport; }

    // How many relay loops the sessions are spread over; 0 (the default)
    // keeps them on the listener's own thread. Taken at the first Start.
    void SetRelayLoopCount(int nLoops) { m_nLoopsWanted = nLoops; }
    int GetRelayLoopCount() const { return static_cast<int>(m_loops.size()); }
    // Sessions on loop `nLoop` (0 to GetRelayLoopCount() - 1), those on
    // their way to it included; on the listener's thread.
    int GetLoopLoad(int nLoop) const { return m_loops[static_cast<size_t>(nLoop)]->GetLoad(); }

    void Start(UINT nPort, CString strAddress);
    void Close() override;
    void OnAccept(int nErrorCode) override;
    // Removes a session from the table and deletes it; on the session's
    // own loop.
    void RemoveSession(CClientSocket* pSession);
    void RemoveSession(int nIndex);
    // Sessions in the table and on their way to a loop (any thread).
    int GetSessionCount();
    // The outgoing connection a session has made (its socket and peer), or
    // none any more; what FindTunnel answers from. The session clears it
    // before that socket closes, so a handle in the table is always the
    // session's own connection.
    void PublishTunnel(CClientSocket* pSession, SOCKET hSocket, const SOCKADDR* pPeer, int nPeerLength);
    void ClearTunnel(CClientSocket* pSession);
    // A loop's sessions have all finished (on the window's thread).
    void OnLoopFinished(CSessionLoop* pLoop);
    // Runs `inspect` with the session in slot `nIndex` on that session's
    // own loop, and waits for it (null when the slot is empty by then):
    // for looking into a session from another thread, as tests do.
    void InspectSession(int nIndex, const std::function<void(CClientSocket*)>& inspect);
    // Runs `task` on the listener's thread, unless the listener has gone by
    // then (from any thread).
    void PostToListener(std::function<void(CListenSocket&)> task);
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
    // A session was cut (any loop).
    void NoteCut() { m_nCut.fetch_add(1); }
    // The listener answers on `address`: its own port there, on its own
    // address or any other of this host's.
    BOOL IsReachedAt(const platform::SocketAddress& address);
    // 1 when a session's outgoing connection has local port `localPort`
    // and peer port `remotePort`, and its peer is the querier's host (the
    // address without its port), else 0: a pair is told only to the host
    // at its far end.
    int FindTunnel(int localPort, int remotePort, const SOCKADDR* pQuerier, int nQuerierLength);

    // The millisecond clock the sessions' bounds are measured by, and its
    // test seam (null restores the real clock).
    static DWORD Now();
    static void SetClockForTests(DWORD (*pfnNow)());

    static constexpr int kMaxSessions = 100;
    // How often sessions with a bound are looked at, while there are any.
    static constexpr int kSweepIntervalMs = 1000;
    // Clients turned away less than this apart belong to one burst, which
    // the log names once.
    static constexpr int kRefusalBurstMs = 1000;
    // What a stopping relay gives its sessions' held bytes to leave.
    static constexpr DWORD kFinishBoundMs = 2000;
    // How often sessions waiting for their bytes to leave are looked at.
    static constexpr int kDeliveryCheckMs = 20;

    // The table, in the order sessions were accepted; behind m_tableLock
    // whenever relay loops run (a loop's own thread may read its own
    // sessions' slots without it).
    int m_nCount;
    CClientSocket* m_sessions[kMaxSessions];

    // The greeting, and a session's first steps on its loop.
    CString MakeGreeting();
    // `bGreeted`: the listener sent the greeting already, before handing
    // the connection over.
    void Welcome(CClientSocket* pSession, CSessionLoop& loop, BOOL bGreeted);
    // The sessions of one loop, in table order.
    std::vector<CClientSocket*> SessionsOf(const CSessionLoop* pLoop);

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
    void StartLoops();
    CSessionLoop& LeastLoadedLoop();
    void HandOver(CSessionLoop& loop);
    void TurnAway();
    void NoteRefusal(const CString& strPeer);
    void EndRefusalBurst();

    std::mutex m_tableLock;
    // Beside each session: its loop (read without touching the session,
    // which only its own loop may), and its tunnel.
    CSessionLoop* m_sessionLoops[kMaxSessions];
    CTunnel m_tunnels[kMaxSessions];
    // Connections accepted and not yet in the table.
    int m_nArriving;
    // Where the listener itself answers (its port on this address), for
    // the sessions' loops to check destinations against.
    platform::SocketAddress m_ownAddress;
    int m_nLoopsWanted;
    std::vector<std::unique_ptr<CSessionLoop>> m_loops;
    // The loops still finishing their sessions (window's thread).
    std::vector<CSessionLoop*> m_finishingLoops;
    // Posted tasks find the listener through this, and nothing once it
    // has gone.
    std::shared_ptr<CListenSocket*> m_pAlive;
    // The burst of refused clients: its timer (0 while none), the clients
    // refused after the first, and whether one was since the last tick.
    int m_nRefusalTimer;
    int m_nRefusedInBurst;
    BOOL m_bRefusedSinceTick;
    // Sessions are finishing, since m_dwFinishFrom, within m_dwFinishBound.
    BOOL m_bFinishing;
    DWORD m_dwFinishFrom;
    DWORD m_dwFinishBound;
    std::atomic<int> m_nCut;
    CServiceReport* m_pReport;
};
