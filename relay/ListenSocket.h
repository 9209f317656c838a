// CListenSocket: the relay's listening socket and its table of sessions.
// It greets each client with a description of the host (HostDescription.h)
// and keeps the sessions in the order they were accepted; the ident
// responder asks it whether a port pair is one of the relay's outgoing
// connections with the host that asks. It and its sessions tell the user what happens through a
// CServiceReport.
#pragma once

#include "afx/asyncsocket.h"
#include "afx/resolver.h"
#include "relay/ServiceReport.h"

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

    void Start(UINT nPort, CString strAddress);
    void OnAccept(int nErrorCode) override;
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
    // A session was cut.
    void NoteCut() { ++m_nCut; }
    // Some session waits for bytes to leave without a notification to
    // tell it: it is looked at again shortly, until none waits.
    void WatchDeliveries();
    // The listener answers on `address`: its own port there, on its own
    // address or any other of this host's.
    BOOL IsReachedAt(const platform::SocketAddress& address);
    // 1 when a session's outgoing connection has local port `localPort`
    // and peer port `remotePort`, and its peer is the querier's host (the
    // address without its port), else 0: a pair is told only to the host
    // at its far end.
    int FindTunnel(int localPort, int remotePort, const SOCKADDR* pQuerier, int nQuerierLength);
    // A session's time bound has begun (it was greeted, or one of its
    // sides ended): the sweep looks at it from now on.
    void WatchBounds();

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

    int m_nCount;
    CClientSocket* m_sessions[kMaxSessions];

private:
    CString MakeGreeting();
    void TurnAway();
    void NoteRefusal(const CString& strPeer);
    void EndRefusalBurst();
    void EndOverdueSessions();
    void CheckDeliveries();

    // The sweep's timer; 0 while no session has a bound running.
    int m_nSweepTimer;
    // The burst of refused clients: its timer (0 while none), the clients
    // refused after the first, and whether one was since the last tick.
    int m_nRefusalTimer;
    int m_nRefusedInBurst;
    BOOL m_bRefusedSinceTick;
    // The deliveries' timer; 0 while no session waits.
    int m_nDeliveryTimer;
    // Sessions are finishing, since m_dwFinishFrom, within m_dwFinishBound.
    BOOL m_bFinishing;
    DWORD m_dwFinishFrom;
    DWORD m_dwFinishBound;
    int m_nCut;
    CServiceReport* m_pReport;
};
