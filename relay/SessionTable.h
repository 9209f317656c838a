// CSessionTable: what a relay loop asks of the listener's table of
// sessions. The table is one truth for every loop (its count, the
// session limit, the order of acceptance, the tunnels ident asks about),
// kept behind one lock; each loop adds and removes only its own sessions.
#pragma once

#include <vector>

#include "relay/SessionHost.h"

class CSessionLoop;

class CSessionTable {
public:
    virtual ~CSessionTable() = default;

    // The stream every line of the listener and its sessions joins.
    virtual CServiceReport& Report() = 0;
    // A place for one more session, taken before its connection is
    // accepted so that loops accepting at once never pass the limit;
    // FALSE when the table is full. A place taken is filled by AddSession
    // or given back.
    virtual BOOL TakePlace() = 0;
    virtual void GivePlaceBack() = 0;
    // Into the place it took, after every session accepted before it.
    virtual void AddSession(CClientSocket* pSession, CSessionLoop* pLoop) = 0;
    // Out of the table (not deleted).
    virtual void DropSession(CClientSocket* pSession) = 0;
    // Whether a loop accepts clients now: the loops with the fewest
    // sessions do, so that sessions that last spread over every loop while
    // clients one after another find the same loop awake. The table
    // decides as sessions come and go, and asks a loop to look again
    // (CSessionLoop::ApplyAccepting) when its part changes.
    virtual BOOL IsAccepting(const CSessionLoop* pLoop) = 0;
    // The sessions of one loop, in table order.
    virtual std::vector<CClientSocket*> SessionsOf(const CSessionLoop* pLoop) = 0;
    virtual void PublishTunnel(CClientSocket* pSession, SOCKET hSocket, const SOCKADDR* pPeer, int nPeerLength) = 0;
    virtual BOOL IsReachedAt(const platform::SocketAddress& address) = 0;
    virtual void NoteCut() = 0;
    // Why a client was turned away before its greeting.
    enum RefusalKind { kTableFull, kNotAllowed, kRefusalKinds };
    // A client was turned away: TRUE when it is the first of a burst of
    // its kind (the caller logs it, and ends the burst with
    // EndRefusalBurst once a tick has passed with no refusal of the kind).
    virtual BOOL NoteRefusal(RefusalKind nKind) = 0;
    // Whether the burst went on during the last tick; when not, the burst
    // ends and `nMore` says how many were refused after its first.
    virtual BOOL EndRefusalBurst(RefusalKind nKind, int& nMore) = 0;
    // The greeting every client gets.
    virtual CString MakeGreeting() = 0;
    // A loop's sessions have all finished (from that loop).
    virtual void OnLoopFinished(CSessionLoop* pLoop) = 0;
};
