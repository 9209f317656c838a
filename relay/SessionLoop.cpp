#include "relay/SessionLoop.h"

#include <algorithm>
#include <cassert>
#include <climits>

#include "afx/relayloop.h"
#include "relay/ClientSocket.h"

namespace {
// What the loop's copy of the listener is told of, and what the sessions
// it accepts take from it.
constexpr long kListenerEvents = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;
} // namespace

// The loop's own duplicate of the listening socket.
class CSessionLoop::CLoopListener : public CAsyncSocket {
public:
    explicit CLoopListener(CSessionLoop& loop) : m_loop(loop) {}
    void OnAccept(int nErrorCode) override
    {
        if (nErrorCode == 0) m_loop.OnClientWaiting();
    }

private:
    CSessionLoop& m_loop;
};

// What the loop's sessions tell the user, on its way to the log's stream:
// lines join it at once; relayed bytes are summed and join it once per
// kHandOverMs while there are any, and before the next line, so a busy
// transfer takes the stream's lock a few dozen times a second, not once
// per chunk.
class CSessionLoop::CLoopReport : public CServiceReport {
public:
    explicit CLoopReport(CSessionTable& table) : m_table(table) {}
    ~CLoopReport() override { StopHandOver(); }

    void AddLog(CString line) override
    {
        HandOver();
        m_table.Report().AddLog(std::move(line));
    }
    void AddTransferred(int count) override
    {
        m_nPending += count;
        if (!m_nHandOverTimer)
            m_nHandOverTimer = platform::StartTimer(kHandOverMs, false, [this] {
                m_nHandOverTimer = 0;
                HandOver();
            });
    }
    void ResetTransferred() override
    {
        HandOver();
        m_table.Report().ResetTransferred();
    }
    void SetStopped() override
    {
        HandOver();
        m_table.Report().SetStopped();
    }
    // No box is shown from a relay loop: the line goes to the log instead.
    int MessageBox(LPCSTR lpszText, LPCSTR, UINT) override
    {
        AddLog(CString(lpszText));
        return IDOK;
    }

    // The bytes summed since the last time join the stream.
    void HandOver()
    {
        StopHandOver();
        for (; m_nPending > 0;) {
            const int nChunk = static_cast<int>(std::min<long long>(m_nPending, INT_MAX));
            m_table.Report().AddTransferred(nChunk);
            m_nPending -= nChunk;
        }
    }
    void StopHandOver()
    {
        if (m_nHandOverTimer) platform::StopTimer(m_nHandOverTimer);
        m_nHandOverTimer = 0;
    }

private:
    CSessionTable& m_table;
    long long m_nPending = 0;
    int m_nHandOverTimer = 0;
};

CSessionLoop::CSessionLoop(CSessionTable& table, platform::RelayLoop& loop)
    : m_table(table),
      m_loop(loop),
      m_pReport(std::make_unique<CLoopReport>(table)),
      m_bAccepting(FALSE),
      m_nLoad(0),
      m_nSweepTimer(0),
      m_nDeliveryTimer(0),
      m_refusalTimers{},
      m_bFinishing(FALSE),
      m_dwFinishFrom(0),
      m_dwFinishBound(0)
{
}

CSessionLoop::~CSessionLoop() = default;

void CSessionLoop::Run(std::function<void()> task)
{
    m_loop.Post(std::move(task));
}

void CSessionLoop::RunAndWait(const std::function<void()>& task)
{
    m_loop.RunAndWait(task);
}

BOOL CSessionLoop::IsOwnThread() const
{
    return m_loop.IsCurrentThread();
}

void CSessionLoop::AssertOwnThread() const
{
    assert(IsOwnThread() && "a session's loop is called from another thread");
}

CServiceReport& CSessionLoop::Report()
{
    return *m_pReport;
}

// ---------------------------------------------------------------------------
// Accepting.

void CSessionLoop::StartAccepting(SOCKET hListener)
{
    AssertOwnThread();
    StopAccepting();
    m_pListener = std::make_unique<CLoopListener>(*this);
    // Accepted connections take the listener's notifications: all of them.
    if (!m_pListener->Attach(hListener, kListenerEvents)) {
        CString strLine;
        strLine.Format("A relay loop cannot take the listening socket (error %d).", WSAGetLastError());
        Report().AddLog(strLine);
        m_pListener.reset();
        return;
    }
    m_bAccepting = TRUE;
    ApplyAccepting();
}

// A loop with more sessions than another leaves the clients to that one:
// its copy of the listener is out of its epoll set until the table says
// its turn has come again.
void CSessionLoop::ApplyAccepting()
{
    AssertOwnThread();
    if (!m_pListener) return;
    const BOOL bAccepting = m_table.IsAccepting(this);
    if (bAccepting == m_bAccepting) return;
    m_bAccepting = bAccepting;
    m_pListener->AsyncSelect(bAccepting ? kListenerEvents : 0);
}

void CSessionLoop::StopAccepting()
{
    AssertOwnThread();
    m_pListener.reset();
}

// A client waits: it gets a place in the table, a session, its line in the
// log and the greeting, in that order, all on this loop.
void CSessionLoop::OnClientWaiting()
{
    // 1. A place first, so that loops accepting at the same moment never
    // pass the limit together: a client beyond it hears so at once.
    if (!m_table.TakePlace()) {
        TurnAway();
        return;
    }
    // 2. The connection, into a new session.
    CClientSocket* pSession = new CClientSocket;
    if (!m_pListener->Accept(*pSession)) {
        // Another loop took the client, or nothing could be accepted: a
        // session without a connection would hold its place for good.
        const int nError = WSAGetLastError();
        delete pSession;
        m_table.GivePlaceBack();
        // No descriptor left for a session: the client still hears why.
        if (nError == WSAEMFILE) TurnAway();
        return;
    }
    int on = 1;
    pSession->SetSockOpt(TCP_NODELAY, &on, sizeof on, IPPROTO_TCP);
    pSession->SetHost(this);
    m_nLoad.fetch_add(1, std::memory_order_relaxed);
    m_table.AddSession(pSession, this);
    ApplyAccepting();
    // 3. A trusted balancer names the client first; anyone else is known
    // by the connection.
    if (CAccessRules::GetCurrent()->IsTrustedProxy(pSession->GetClientAddress())) {
        pSession->AwaitProxyHeader();
        return;
    }
    Welcome(pSession);
}

// 4. Allowed by the rules, logged as it is accepted, greeted; the request
// line is due from now on. A client the rules keep out learns nothing
// about the host: it is closed without a word.
BOOL CSessionLoop::Welcome(CClientSocket* pSession)
{
    const CString strPeer = pSession->GetPeerText();
    if (!CAccessRules::GetCurrent()->ClientAllowed(pSession->GetClientAddress())) {
        RemoveSession(pSession);
        NoteRefused(CSessionTable::kNotAllowed, strPeer);
        return FALSE;
    }
    Report().AddLog("Client " + strPeer + " connected.");
    pSession->SendToClient(m_table.MakeGreeting());
    pSession->StartBound();
    return TRUE;
}

// A balancer asking whether the relay answers: it does, and the log keeps
// to clients.
void CSessionLoop::AnswerHealthCheck(CClientSocket* pSession)
{
    const CString strGreeting = m_table.MakeGreeting();
    pSession->Send(strGreeting.GetString(), strGreeting.GetLength());
    pSession->ShutDown(CAsyncSocket::both);
    RemoveSession(pSession);
}

// The table is full (or no descriptor is left for a session): the client
// hears so at once instead of waiting in the backlog, and its connection
// is closed, not held, so a flood of such clients holds nothing.
void CSessionLoop::TurnAway()
{
    CAsyncSocket refused;
    // No descriptor left either (the table is full and the budget spent):
    // the next Accept may take the few kept for this.
    if (!m_pListener->Accept(refused) && (WSAGetLastError() != WSAEMFILE || !m_pListener->Accept(refused))) return;
    const CString strMessage("\n\rToo many connections, try again later.\n\r");
    refused.Send(strMessage.GetString(), strMessage.GetLength());
    refused.ShutDown(CAsyncSocket::both);
    NoteRefused(CSessionTable::kTableFull, PeerTextOf(refused));
}

void CSessionLoop::NoteRefused(CSessionTable::RefusalKind nKind, const CString& strPeer)
{
    if (!m_table.NoteRefusal(nKind)) return;
    Report().AddLog("Client " + strPeer +
                    (nKind == CSessionTable::kTableFull ? " refused: too many connections." : " refused: not allowed."));
    int& nTimer = m_refusalTimers[nKind];
    if (!nTimer) nTimer = platform::StartTimer(kRefusalBurstMs, true, [this, nKind] { EndRefusalBurst(nKind); });
}

void CSessionLoop::EndRefusalBurst(CSessionTable::RefusalKind nKind)
{
    int nMore = 0;
    if (!m_table.EndRefusalBurst(nKind, nMore)) return;
    platform::StopTimer(m_refusalTimers[nKind]);
    m_refusalTimers[nKind] = 0;
    if (nMore == 0) return;
    CString strLine;
    strLine.Format(nKind == CSessionTable::kTableFull ? "%d more clients refused: too many connections."
                                                      : "%d more clients refused: not allowed.",
                   nMore);
    Report().AddLog(strLine);
}

// ---------------------------------------------------------------------------
// What the sessions ask of their loop and table.

void CSessionLoop::RemoveSession(CClientSocket* pSession)
{
    AssertOwnThread();
    m_table.DropSession(pSession);
    m_nLoad.fetch_sub(1, std::memory_order_relaxed);
    delete pSession;
    ApplyAccepting();
}

void CSessionLoop::PublishTunnel(CClientSocket* pSession, SOCKET hSocket, const SOCKADDR* pPeer, int nPeerLength)
{
    m_table.PublishTunnel(pSession, hSocket, pPeer, nPeerLength);
}

void CSessionLoop::ClearTunnel(CClientSocket* pSession)
{
    m_table.PublishTunnel(pSession, INVALID_SOCKET, nullptr, 0);
}

BOOL CSessionLoop::IsReachedAt(const platform::SocketAddress& address)
{
    return m_table.IsReachedAt(address);
}

void CSessionLoop::NoteCut()
{
    m_table.NoteCut();
}

std::vector<CClientSocket*> CSessionLoop::OwnSessions()
{
    return m_table.SessionsOf(this);
}

// One timer for the loop's sessions, ticking only while one of them has a
// bound running: a session costs a clock reading when it is greeted, and
// no timer of its own to start, move or stop.
void CSessionLoop::WatchBounds()
{
    AssertOwnThread();
    if (!m_nSweepTimer)
        m_nSweepTimer = platform::StartTimer(kSweepIntervalMs, true, [this] { EndOverdueSessions(); });
}

void CSessionLoop::EndOverdueSessions()
{
    const DWORD dwNow = Now();
    std::vector<CClientSocket*> overdue;
    BOOL bWatching = FALSE;
    for (CClientSocket* pSession : OwnSessions()) {
        if (!pSession->HasBound()) continue;
        bWatching = TRUE;
        if (pSession->HasRunOut(dwNow)) overdue.push_back(pSession);
    }
    if (!bWatching) {
        platform::StopTimer(m_nSweepTimer);
        m_nSweepTimer = 0;
        return;
    }
    // Each ends only itself; the others stay where they are in memory.
    for (CClientSocket* pSession : overdue) pSession->OnBoundRunOut();
}

void CSessionLoop::WatchDeliveries()
{
    AssertOwnThread();
    if (!m_nDeliveryTimer)
        m_nDeliveryTimer = platform::StartTimer(kDeliveryCheckMs, true, [this] { CheckDeliveries(); });
}

// ---------------------------------------------------------------------------
// Stopping.

void CSessionLoop::FinishSessions(DWORD dwFrom, DWORD dwBound)
{
    AssertOwnThread();
    m_bFinishing = TRUE;
    m_dwFinishFrom = dwFrom;
    m_dwFinishBound = dwBound;
    std::vector<CClientSocket*> sessions = OwnSessions();
    // From the end, as sessions leave the table; each ends only itself.
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it)
        if (!(*it)->IsFinishing()) (*it)->Finish();
    CheckDeliveries();
}

// Finishing sessions whose bytes have left end, and those still holding
// some when the bound has run out are cut; a session waiting to pass on
// a reset is judged again.
void CSessionLoop::CheckDeliveries()
{
    const BOOL bOverdue = m_bFinishing && Now() - m_dwFinishFrom >= m_dwFinishBound;
    std::vector<CClientSocket*> waiting;
    for (CClientSocket* pSession : OwnSessions())
        if (pSession->IsFinishing() || pSession->IsAwaitingDelivery()) waiting.push_back(pSession);
    // Each ends only itself; the others stay where they are in memory.
    for (CClientSocket* pSession : waiting) {
        if (bOverdue && pSession->IsFinishing())
            pSession->Cut();
        else
            pSession->SettleEnds();
    }
    BOOL bFinishing = FALSE, bWaiting = FALSE;
    for (CClientSocket* pSession : OwnSessions()) {
        bFinishing = bFinishing || pSession->IsFinishing();
        bWaiting = bWaiting || pSession->IsFinishing() || pSession->IsAwaitingDelivery();
    }
    if (!bWaiting && m_nDeliveryTimer) {
        platform::StopTimer(m_nDeliveryTimer);
        m_nDeliveryTimer = 0;
    }
    if (m_bFinishing && !bFinishing) {
        m_bFinishing = FALSE;
        // Bytes relayed on the way out reach the counter before the
        // listener says it has stopped.
        m_pReport->HandOver();
        m_table.OnLoopFinished(this);
    }
}

void CSessionLoop::Discard()
{
    AssertOwnThread();
    StopAccepting();
    for (CClientSocket* pSession : OwnSessions()) RemoveSession(pSession);
    for (int* pTimer : {&m_nSweepTimer, &m_nDeliveryTimer, &m_refusalTimers[0], &m_refusalTimers[1]}) {
        if (*pTimer) platform::StopTimer(*pTimer);
        *pTimer = 0;
    }
    m_pReport->HandOver();
}
