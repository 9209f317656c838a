#include "relay/SessionLoop.h"

#include <algorithm>
#include <climits>

#include "afx/relayloop.h"
#include "relay/ClientSocket.h"
#include "relay/ListenSocket.h"

// What a relay loop's sessions tell the user, carried to the window's
// thread: lines in order and relayed bytes summed, handed over together
// once per kHandOverMs while there is anything to tell. A burst of
// sessions then wakes the window a few dozen times a second, not once per
// line, and no line waits long enough for anyone to see it wait.
class CSessionLoop::CPostedReport : public CServiceReport {
public:
    explicit CPostedReport(CListenSocket* pListener) : m_pListener(pListener) {}
    ~CPostedReport() override { StopHandOver(); }

    void AddLog(CString line) override
    {
        m_lines.push_back(std::move(line));
        ScheduleHandOver();
    }
    void AddTransferred(int count) override
    {
        m_nPending += count;
        ScheduleHandOver();
    }
    void ResetTransferred() override
    {
        HandOver();
        m_pListener->PostToListener([](CListenSocket& listener) { listener.Report().ResetTransferred(); });
    }
    void SetStopped() override
    {
        HandOver();
        m_pListener->PostToListener([](CListenSocket& listener) { listener.Report().SetStopped(); });
    }
    // No box is shown from a relay loop: the line goes to the log instead.
    int MessageBox(LPCSTR lpszText, LPCSTR, UINT) override
    {
        AddLog(CString(lpszText));
        return IDOK;
    }

    // Hands over what was told since the last time.
    void HandOver()
    {
        StopHandOver();
        if (m_lines.empty() && m_nPending == 0) return;
        std::vector<CString> lines;
        lines.swap(m_lines);
        long long nBytes = m_nPending;
        m_nPending = 0;
        m_pListener->PostToListener([lines = std::move(lines), nBytes](CListenSocket& listener) mutable {
            for (CString& line : lines) listener.Report().AddLog(std::move(line));
            for (long long nLeft = nBytes; nLeft > 0;) {
                const int nChunk = static_cast<int>(std::min<long long>(nLeft, INT_MAX));
                listener.Report().AddTransferred(nChunk);
                nLeft -= nChunk;
            }
        });
    }
    void StopHandOver()
    {
        if (m_nHandOverTimer) platform::StopTimer(m_nHandOverTimer);
        m_nHandOverTimer = 0;
    }

private:
    void ScheduleHandOver()
    {
        if (!m_nHandOverTimer)
            m_nHandOverTimer = platform::StartTimer(kHandOverMs, false, [this] {
                m_nHandOverTimer = 0;
                HandOver();
            });
    }

    CListenSocket* m_pListener;
    std::vector<CString> m_lines;
    long long m_nPending = 0;
    int m_nHandOverTimer = 0;
};

CSessionLoop::CSessionLoop(CListenSocket* pListener, platform::RelayLoop* pLoop)
    : m_pListener(pListener),
      m_pLoop(pLoop),
      m_pReport(pLoop ? std::make_unique<CPostedReport>(pListener) : nullptr),
      m_nLoad(0),
      m_nSweepTimer(0),
      m_nDeliveryTimer(0),
      m_bFinishing(FALSE),
      m_dwFinishFrom(0),
      m_dwFinishBound(0)
{
}

CSessionLoop::~CSessionLoop() = default;

void CSessionLoop::Run(std::function<void()> task)
{
    if (m_pLoop)
        m_pLoop->Post(std::move(task));
    else
        task();
}

void CSessionLoop::RunAndWait(const std::function<void()>& task)
{
    if (m_pLoop)
        m_pLoop->RunAndWait(task);
    else
        task();
}

CServiceReport& CSessionLoop::Report()
{
    return m_pReport ? static_cast<CServiceReport&>(*m_pReport) : m_pListener->Report();
}

void CSessionLoop::AdoptClient(SOCKET hSocket, const sockaddr_storage& peer, int nPeerLength)
{
    CClientSocket* pSession = new CClientSocket;
    pSession->Attach(hSocket, FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE,
                     reinterpret_cast<const SOCKADDR*>(&peer), nPeerLength);
    m_pListener->Welcome(pSession, *this, TRUE);
}

std::vector<CClientSocket*> CSessionLoop::OwnSessions()
{
    return m_pListener->SessionsOf(this);
}

// One timer for the loop's sessions, ticking only while one of them has a
// bound running: a session costs a clock reading when it is greeted, and
// no timer of its own to start, move or stop.
void CSessionLoop::WatchBounds()
{
    if (!m_nSweepTimer)
        m_nSweepTimer = platform::StartTimer(CListenSocket::kSweepIntervalMs, true, [this] { EndOverdueSessions(); });
}

void CSessionLoop::EndOverdueSessions()
{
    const DWORD dwNow = CListenSocket::Now();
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
    if (!m_nDeliveryTimer)
        m_nDeliveryTimer = platform::StartTimer(CListenSocket::kDeliveryCheckMs, true, [this] { CheckDeliveries(); });
}

void CSessionLoop::FinishSessions(DWORD dwFrom, DWORD dwBound)
{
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
    const BOOL bOverdue = m_bFinishing && CListenSocket::Now() - m_dwFinishFrom >= m_dwFinishBound;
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
        if (m_pReport) m_pReport->HandOver();
        if (m_pLoop)
            m_pListener->PostToListener([this](CListenSocket& listener) { listener.OnLoopFinished(this); });
        else
            m_pListener->OnLoopFinished(this);
    }
}

void CSessionLoop::Discard()
{
    for (CClientSocket* pSession : OwnSessions()) m_pListener->RemoveSession(pSession);
    if (m_nSweepTimer) platform::StopTimer(m_nSweepTimer);
    if (m_nDeliveryTimer) platform::StopTimer(m_nDeliveryTimer);
    m_nSweepTimer = m_nDeliveryTimer = 0;
    if (m_pReport) {
        m_pReport->HandOver();
        m_pReport->StopHandOver();
    }
}
