// CSessionLoop: the sessions one loop serves, and what it does for them:
// their time bounds, the deliveries they wait for while the relay stops,
// and their reports to the window.
//
// Who owns what:
// - A session (CClientSocket, with its remote leg, its attempts, its held
//   bytes) lives wholly on one loop, from the moment its connection is
//   attached there until it is deleted there; only that loop's thread
//   calls it. The loop is a relay loop's thread, or the listener's own
//   thread when the listener has none (tests, a single-threaded run).
// - The listener (on the window's thread) accepts, and hands each
//   connection over as a bare descriptor (CAsyncSocket::Detach, then
//   Attach on the loop) to the loop with the fewest sessions.
// - The table of sessions (count, the 100-session limit, the published
//   tunnels ident asks about) is the listener's, behind its lock; each loop
//   adds and removes only its own sessions.
// - Reports cross to the window's thread as posted tasks, in each
//   session's order: lines and relayed bytes are gathered here and handed
//   over together at most once per kHandOverMs.
// - Stopping: the listener asks every loop to finish its sessions; each
//   loop tells the listener (posted) once its own have all ended.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "afx/asyncsocket.h"
#include "relay/ServiceReport.h"

namespace platform {
class RelayLoop;
}
class CClientSocket;
class CListenSocket;

class CSessionLoop {
public:
    // `pLoop` null: the sessions run on the listener's own thread.
    CSessionLoop(CListenSocket* pListener, platform::RelayLoop* pLoop);
    ~CSessionLoop();
    CSessionLoop(const CSessionLoop&) = delete;
    CSessionLoop& operator=(const CSessionLoop&) = delete;

    // Runs `task` on the loop's thread: at once on the listener's own, else
    // posted; RunAndWait waits until it ran.
    void Run(std::function<void()> task);
    void RunAndWait(const std::function<void()>& task);
    BOOL IsListenersThread() const { return m_pLoop == nullptr; }

    // Where this loop's sessions report.
    CServiceReport& Report();
    // Sessions on this loop, those on their way to it included (any
    // thread reads it).
    int GetLoad() const { return m_nLoad.load(std::memory_order_relaxed); }
    void AddLoad(int nDelta) { m_nLoad.fetch_add(nDelta, std::memory_order_relaxed); }

    // A connection detached from the listener: a session of this loop
    // from now on. On the loop's thread.
    // (The listener has greeted it.)
    void AdoptClient(SOCKET hSocket, const sockaddr_storage& peer, int nPeerLength);

    // On the loop's thread, as the listener's of the same name did for
    // the whole table.
    void WatchBounds();
    void WatchDeliveries();
    // Every session of this loop finishes within the bound that began at
    // `dwFrom`; the listener hears once they all have.
    void FinishSessions(DWORD dwFrom, DWORD dwBound);
    // Deletes what is left (the listener goes): its sessions, its timers,
    // and bytes not yet handed over are handed over now.
    void Discard();

    // Lines and relayed bytes are handed to the window this often at most.
    static constexpr int kHandOverMs = 16;

private:
    std::vector<CClientSocket*> OwnSessions();
    void EndOverdueSessions();
    void CheckDeliveries();

    class CPostedReport;
    CListenSocket* m_pListener;
    platform::RelayLoop* m_pLoop;
    std::unique_ptr<CPostedReport> m_pReport;
    std::atomic<int> m_nLoad;
    // The loop's thread only.
    int m_nSweepTimer;
    int m_nDeliveryTimer;
    BOOL m_bFinishing;
    DWORD m_dwFinishFrom;
    DWORD m_dwFinishBound;
};
