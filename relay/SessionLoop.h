// CSessionLoop: one relay loop's share of the relay. It accepts clients
// from its own copy of the listening socket, and greets, files, serves and
// ends them on its own thread: their time bounds, the deliveries they wait
// for while the relay stops, and their reports.
//
// Who owns what:
// - A session (CClientSocket, with its remote leg, its attempts, its held
//   bytes) lives wholly on the loop that accepted it, until it is deleted
//   there; only that loop's thread calls it. Sessions see their loop only
//   as a CSessionHost.
// - The listener (on the window's thread) only opens and closes the
//   listening socket; each loop accepts from a duplicate of it, and the
//   kernel wakes one waiting loop per client.
// - The table of sessions (count, limit, order, the tunnels ident asks
//   about) is the listener's, behind its lock (CSessionTable).
// - Lines join the program's one ordered stream the moment they are told;
//   relayed bytes are summed here and join it at most once per
//   kHandOverMs, and always before the loop's next line.
// - Stopping: the listener asks every loop to finish its sessions; each
//   loop tells the listener once its own have all ended.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "afx/asyncsocket.h"
#include "relay/SessionHost.h"
#include "relay/SessionTable.h"

namespace platform {
class RelayLoop;
}

class CSessionLoop : public CSessionHost {
public:
    CSessionLoop(CSessionTable& table, platform::RelayLoop& loop);
    ~CSessionLoop() override;
    CSessionLoop(const CSessionLoop&) = delete;
    CSessionLoop& operator=(const CSessionLoop&) = delete;

    // Runs `task` on the loop's thread (posted); RunAndWait waits until it
    // ran.
    void Run(std::function<void()> task);
    void RunAndWait(const std::function<void()>& task);
    BOOL IsOwnThread() const;

    // Sessions on this loop (any thread reads it).
    int GetLoad() const { return m_nLoad.load(std::memory_order_relaxed); }

    // On the loop's thread: accept clients from `hListener`, a duplicate of
    // the listening socket that is this loop's own from now on; or stop
    // (the listener closed).
    void StartAccepting(SOCKET hListener);
    void StopAccepting();
    // The loop's listening socket has a client waiting.
    void OnClientWaiting();
    // Accepts, or not, as the table says this loop's part is now (on the
    // loop's thread).
    void ApplyAccepting();

    // CSessionHost, for this loop's sessions.
    CServiceReport& Report() override;
    void RemoveSession(CClientSocket* pSession) override;
    void PublishTunnel(CClientSocket* pSession, SOCKET hSocket, const SOCKADDR* pPeer, int nPeerLength) override;
    void ClearTunnel(CClientSocket* pSession) override;
    BOOL IsReachedAt(const platform::SocketAddress& address) override;
    BOOL Welcome(CClientSocket* pSession) override;
    void AnswerHealthCheck(CClientSocket* pSession) override;
    void NoteCut() override;
    void WatchBounds() override;
    void WatchDeliveries() override;

    // Every session of this loop finishes within the bound that began at
    // `dwFrom`; the listener hears once they all have.
    void FinishSessions(DWORD dwFrom, DWORD dwBound);
    // Deletes what is left (the listener goes): its sessions, its timers;
    // bytes not yet handed over are handed over now.
    void Discard();

    // Relayed bytes join the log's stream this often at most.
    static constexpr int kHandOverMs = 16;
    // How often sessions with a bound are looked at, while there are any.
    static constexpr int kSweepIntervalMs = 1000;
    // Clients turned away less than this apart belong to one burst, which
    // the log names once.
    static constexpr int kRefusalBurstMs = 1000;
    // How often sessions waiting for their bytes to leave are looked at.
    static constexpr int kDeliveryCheckMs = 20;

private:
    class CLoopListener;
    class CLoopReport;
    void TurnAway();
    // A client turned away before its greeting: the first of a burst is
    // logged by name, the rest counted.
    void NoteRefused(CSessionTable::RefusalKind nKind, const CString& strPeer);
    void EndRefusalBurst(CSessionTable::RefusalKind nKind);
    std::vector<CClientSocket*> OwnSessions();
    void EndOverdueSessions();
    void CheckDeliveries();
    void AssertOwnThread() const;

    CSessionTable& m_table;
    platform::RelayLoop& m_loop;
    std::unique_ptr<CLoopReport> m_pReport;
    std::unique_ptr<CLoopListener> m_pListener;
    // The loop's copy of the listener has its notifications on.
    BOOL m_bAccepting;
    std::atomic<int> m_nLoad;
    // The loop's thread only.
    int m_nSweepTimer;
    int m_nDeliveryTimer;
    int m_refusalTimers[CSessionTable::kRefusalKinds];
    BOOL m_bFinishing;
    DWORD m_dwFinishFrom;
    DWORD m_dwFinishBound;
};
