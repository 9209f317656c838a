// CSessionHost: all a session (CClientSocket and its remote leg) asks of
// the world around it: where to report, the loop's watches over its time
// bounds and deliveries, and the table's few shared facts. The loop the
// session lives on implements it; every call comes from that loop's own
// thread.
#pragma once

#include "afx/asyncsocket.h"
#include "afx/resolver.h"
#include "relay/ServiceReport.h"

class CClientSocket;

class CSessionHost {
public:
    virtual ~CSessionHost() = default;

    virtual CServiceReport& Report() = 0;
    // Takes the session out of the table and deletes it: the last act of
    // the handler that calls it.
    virtual void RemoveSession(CClientSocket* pSession) = 0;
    // The outgoing connection a session has made (its socket and peer), or
    // none any more: what ident answers from. Cleared before that socket
    // closes.
    virtual void PublishTunnel(CClientSocket* pSession, SOCKET hSocket, const SOCKADDR* pPeer, int nPeerLength) = 0;
    virtual void ClearTunnel(CClientSocket* pSession) = 0;
    // The relay's own listener answers at `address`.
    virtual BOOL IsReachedAt(const platform::SocketAddress& address) = 0;
    // The client is known (by its connection, or as a trusted balancer
    // named it): allowed by the rules, logged and greeted; FALSE when it
    // was turned away instead, and the session is gone.
    virtual BOOL Welcome(CClientSocket* pSession) = 0;
    // A balancer's health check (a PROXY header naming no client): greeted
    // and closed, and not logged as a client. Ends the session.
    virtual void AnswerHealthCheck(CClientSocket* pSession) = 0;
    // The session was cut while the relay stopped.
    virtual void NoteCut() = 0;
    // The session has a time bound running, or waits for its bytes to
    // leave: the loop looks at it from time to time.
    virtual void WatchBounds() = 0;
    virtual void WatchDeliveries() = 0;

    // The millisecond clock the sessions' bounds are measured by (every
    // loop reads it), and its test seam (null restores the real clock).
    static DWORD Now();
    static void SetClockForTests(DWORD (*pfnNow)());
};
