#include "relay/ListenSocket.h"

#include <algorithm>
#include <cstring>

#include "afx/listenfailure.h"
#include "afx/relayloop.h"
#include "qt/eventloop.h"
#include "relay/ClientSocket.h"
#include "relay/HostDescription.h"

BOOL IsSameHost(const SOCKADDR* pFirst, int nFirstLength, const SOCKADDR* pSecond, int nSecondLength)
{
    return platform::IsSameHostAddress(pFirst, nFirstLength, pSecond, nSecondLength);
}

CListenSocket::CListenSocket()
    : m_nCount(0),
      m_slots(kMaxSessions),
      m_nArriving(0),
      m_nLoopsWanted(1),
      m_bFinishing(FALSE),
      m_dwFinishFrom(0),
      m_dwFinishBound(0),
      m_nCut(0),
      m_pAlive(std::make_shared<CListenSocket*>(this)),
      m_pReport(&CServiceReport::Silent())
{
}

CListenSocket::~CListenSocket()
{
    Close();
    // Sessions still open at exit end with the program, each on its loop.
    for (auto& pLoop : m_loops) pLoop->RunAndWait([&] { pLoop->Discard(); });
    m_loops.clear();
    // Tasks still on their way to the listener find it gone.
    *m_pAlive = nullptr;
}

void CListenSocket::SetReport(CServiceReport* pReport)
{
    m_pReport = pReport ? pReport : &CServiceReport::Silent();
}

// The loops are taken once, with the listener's first start; a restart
// keeps them, and the sessions still on them.
void CListenSocket::StartLoops()
{
    if (!m_loops.empty()) return;
    const int nLoops = std::clamp(m_nLoopsWanted, 1, platform::kMaxRelayLoops);
    std::lock_guard guard(m_tableLock);
    for (int i = 0; i < nLoops; ++i) {
        m_loops.push_back(std::make_unique<CSessionLoop>(*this, platform::RelayLoopAt(i)));
        m_shares.push_back(CLoopShare{m_loops.back().get()});
    }
}

void CListenSocket::SetMaxSessions(int nMaxSessions)
{
    std::lock_guard guard(m_tableLock);
    if (m_nCount + m_nArriving == 0 && nMaxSessions > 0) m_slots.assign(static_cast<size_t>(nMaxSessions), CSlot{});
}

void CListenSocket::Start(UINT nPort, CString strAddress)
{
    StartLoops();
    // No notifications here: the loops accept.
    if (Create(nPort, SOCK_STREAM, 0, strAddress)) {
        if (listen(m_hSocket, 5) == 0) {
            {
                std::lock_guard guard(m_tableLock);
                if (!platform::LocalAddressOf(m_hSocket, m_ownAddress)) m_ownAddress = {};
            }
            HandListenerToLoops();
            CString strLine;
            strLine.Format("-- Server initialized on port %d --", static_cast<int>(nPort));
            m_pReport->AddLog(strLine);
            return;
        }
        // A socket that could not listen is given up: it holds no port.
        const int nError = WSAGetLastError();
        Close();
        WSASetLastError(nError);
    }
    // The box keeps its words; the log and standard error say why.
    m_pReport->AddLog(platform::ReportListenFailure(nPort, strAddress, WSAGetLastError()));
    m_pReport->MessageBox("Error creating server socket! Pick anoter port.", "Error", MB_OK);
    m_pReport->SetStopped();
}

// Each loop waits on a duplicate of the listening socket; the kernel wakes
// one waiting loop per client, so a burst spreads over the idle loops and
// clients that come one at a time find a loop awake.
void CListenSocket::HandListenerToLoops()
{
    for (auto& pLoop : m_loops) {
        const SOCKET hCopy = platform::DuplicateSocket(m_hSocket);
        if (hCopy == INVALID_SOCKET) {
            CString strLine;
            strLine.Format("A relay loop gets no copy of the listening socket (error %d); the others accept.",
                           WSAGetLastError());
            m_pReport->AddLog(strLine);
            continue;
        }
        CSessionLoop* pEach = pLoop.get();
        pEach->Run([pEach, hCopy] { pEach->StartAccepting(hCopy); });
    }
}

void CListenSocket::Close()
{
    if (m_hSocket != INVALID_SOCKET) {
        // The socket stops listening at once for every copy of it, so the
        // port can be taken again before each loop has closed its own.
        ShutDown(receives);
        for (auto& pLoop : m_loops) {
            CSessionLoop* pEach = pLoop.get();
            pEach->Run([pEach] { pEach->StopAccepting(); });
        }
    }
    {
        std::lock_guard guard(m_tableLock);
        m_ownAddress = {};
    }
    CAsyncSocket::Close();
}

int CListenSocket::GetSessionCount()
{
    std::lock_guard guard(m_tableLock);
    return m_nCount + m_nArriving;
}

CString CListenSocket::MakeGreeting()
{
    return "\n\r\n\rWelcome to Quorvane " + DescribeHost() + "\n\r\n\rEnter <hostname> <port> :";
}

// ---------------------------------------------------------------------------
// The table, for the loops (any of their threads).

BOOL CListenSocket::TakePlace()
{
    std::lock_guard guard(m_tableLock);
    if (m_nCount + m_nArriving >= static_cast<int>(m_slots.size())) return FALSE;
    ++m_nArriving;
    return TRUE;
}

void CListenSocket::GivePlaceBack()
{
    std::lock_guard guard(m_tableLock);
    --m_nArriving;
}

void CListenSocket::AddSession(CClientSocket* pSession, CSessionLoop* pLoop)
{
    std::vector<CSessionLoop*> toWake;
    {
        std::lock_guard guard(m_tableLock);
        --m_nArriving;
        m_slots[m_nCount] = CSlot{pSession, pLoop, CTunnel{}};
        ++m_nCount;
        if (CLoopShare* pShare = ShareOf(pLoop)) ++pShare->nSessions;
        BalanceAccepting(toWake);
    }
    WakeToAccept(toWake);
}

CListenSocket::CLoopShare* CListenSocket::ShareOf(const CSessionLoop* pLoop)
{
    for (CLoopShare& share : m_shares)
        if (share.pLoop == pLoop) return &share;
    return nullptr;
}

// The loops with the fewest sessions accept, the others not (under the
// lock). A loop that gave up accepting stops by itself when it next looks;
// one that is to take it up again is woken for it.
void CListenSocket::BalanceAccepting(std::vector<CSessionLoop*>& toWake)
{
    if (m_shares.empty()) return;
    int nFewest = m_shares.front().nSessions;
    for (const CLoopShare& share : m_shares) nFewest = std::min(nFewest, share.nSessions);
    for (CLoopShare& share : m_shares) {
        const BOOL bAccepting = share.nSessions <= nFewest;
        if (bAccepting && !share.bAccepting) toWake.push_back(share.pLoop);
        share.bAccepting = bAccepting;
    }
}

void CListenSocket::WakeToAccept(const std::vector<CSessionLoop*>& loops)
{
    for (CSessionLoop* pLoop : loops) {
        if (pLoop->IsOwnThread())
            pLoop->ApplyAccepting();
        else
            pLoop->Run([pLoop] { pLoop->ApplyAccepting(); });
    }
}

BOOL CListenSocket::IsAccepting(const CSessionLoop* pLoop)
{
    std::lock_guard guard(m_tableLock);
    const CLoopShare* pShare = ShareOf(pLoop);
    return !pShare || pShare->bAccepting;
}

// Where the session stands in the table now, or -1 (under the lock).
int CListenSocket::SlotOf(const CClientSocket* pSession) const
{
    for (int i = 0; i < m_nCount; ++i)
        if (m_slots[i].pSession == pSession) return i;
    return -1;
}

void CListenSocket::DropSession(CClientSocket* pSession)
{
    std::vector<CSessionLoop*> toWake;
    {
        std::lock_guard guard(m_tableLock);
        if (!DropSessionLocked(pSession)) return;
        BalanceAccepting(toWake);
    }
    WakeToAccept(toWake);
}

BOOL CListenSocket::DropSessionLocked(CClientSocket* pSession)
{
    const int nIndex = SlotOf(pSession);
    if (nIndex < 0) return FALSE;
    if (CLoopShare* pShare = ShareOf(m_slots[nIndex].pLoop)) --pShare->nSessions;
    // The sessions after it move up: the table keeps the order of
    // acceptance.
    std::move(m_slots.begin() + nIndex + 1, m_slots.begin() + m_nCount, m_slots.begin() + nIndex);
    --m_nCount;
    m_slots[m_nCount] = CSlot{};
    return TRUE;
}

std::vector<CClientSocket*> CListenSocket::SessionsOf(const CSessionLoop* pLoop)
{
    std::vector<CClientSocket*> sessions;
    std::lock_guard guard(m_tableLock);
    for (int i = 0; i < m_nCount; ++i)
        if (m_slots[i].pLoop == pLoop) sessions.push_back(m_slots[i].pSession);
    return sessions;
}

void CListenSocket::PublishTunnel(CClientSocket* pSession, SOCKET hSocket, const SOCKADDR* pPeer, int nPeerLength)
{
    platform::SocketAddress peer;
    if (pPeer && nPeerLength > 0 && nPeerLength <= static_cast<int>(sizeof peer.storage)) {
        std::memcpy(&peer.storage, pPeer, static_cast<size_t>(nPeerLength));
        peer.length = static_cast<socklen_t>(nPeerLength);
    }
    std::lock_guard guard(m_tableLock);
    const int nIndex = SlotOf(pSession);
    if (nIndex < 0) return;
    CTunnel& tunnel = m_slots[nIndex].tunnel;
    tunnel.hSocket = peer.empty() ? INVALID_SOCKET : hSocket;
    tunnel.nRemotePort = peer.empty() ? -1 : peer.port();
    tunnel.peer = peer.storage;
    tunnel.nPeerLength = static_cast<int>(peer.length);
}

BOOL CListenSocket::NoteRefusal(RefusalKind nKind)
{
    std::lock_guard guard(m_tableLock);
    CRefusalBurst& burst = m_bursts[nKind];
    burst.bSinceTick = TRUE;
    if (burst.bUnderWay) {
        ++burst.nRefused;
        return FALSE;
    }
    burst.bUnderWay = TRUE;
    burst.nRefused = 0;
    return TRUE;
}

BOOL CListenSocket::EndRefusalBurst(RefusalKind nKind, int& nMore)
{
    std::lock_guard guard(m_tableLock);
    CRefusalBurst& burst = m_bursts[nKind];
    if (burst.bSinceTick) {
        burst.bSinceTick = FALSE;
        return FALSE;
    }
    burst.bUnderWay = FALSE;
    nMore = burst.nRefused;
    burst.nRefused = 0;
    return TRUE;
}

BOOL CListenSocket::IsReachedAt(const platform::SocketAddress& address)
{
    platform::SocketAddress own;
    {
        std::lock_guard guard(m_tableLock);
        own = m_ownAddress;
    }
    if (own.empty() || address.port() != own.port()) return FALSE;
    return platform::AddressText(address) == platform::AddressText(own) || platform::IsThisHostsAddress(address);
}

int CListenSocket::FindTunnel(int localPort, int remotePort, const SOCKADDR* pQuerier, int nQuerierLength)
{
    // A leg without a connection reports no port as -1: no number outside
    // the port range may match it.
    if (localPort < 1 || localPort > 65535 || remotePort < 1 || remotePort > 65535) return 0;
    std::lock_guard guard(m_tableLock);
    for (int i = 0; i < m_nCount; ++i) {
        const CTunnel& tunnel = m_slots[i].tunnel;
        if (tunnel.hSocket == INVALID_SOCKET || tunnel.nRemotePort != remotePort) continue;
        if (!IsSameHost(reinterpret_cast<const SOCKADDR*>(&tunnel.peer), tunnel.nPeerLength, pQuerier, nQuerierLength))
            continue;
        platform::SocketAddress local;
        if (platform::LocalAddressOf(tunnel.hSocket, local) && local.port() == localPort) return 1;
    }
    return 0;
}

void CListenSocket::InspectSession(int nIndex, const std::function<void(CClientSocket*)>& inspect)
{
    CSessionLoop* pLoop = nullptr;
    {
        std::lock_guard guard(m_tableLock);
        if (nIndex >= 0 && nIndex < m_nCount) pLoop = m_slots[nIndex].pLoop;
    }
    if (!pLoop) {
        inspect(nullptr);
        return;
    }
    pLoop->RunAndWait([&] {
        CClientSocket* pSession = nullptr;
        {
            std::lock_guard guard(m_tableLock);
            if (nIndex < m_nCount && m_slots[nIndex].pLoop == pLoop) pSession = m_slots[nIndex].pSession;
        }
        inspect(pSession);
    });
}

void CListenSocket::RemoveSession(int nIndex)
{
    CSessionLoop* pLoop = nullptr;
    {
        std::lock_guard guard(m_tableLock);
        if (nIndex >= 0 && nIndex < m_nCount) pLoop = m_slots[nIndex].pLoop;
    }
    if (!pLoop) return;
    pLoop->RunAndWait([&] {
        CClientSocket* pSession = nullptr;
        {
            std::lock_guard guard(m_tableLock);
            if (nIndex < m_nCount && m_slots[nIndex].pLoop == pLoop) pSession = m_slots[nIndex].pSession;
        }
        if (pSession) pLoop->RemoveSession(pSession);
    });
}

// ---------------------------------------------------------------------------
// Stopping: every loop finishes its own sessions; the listener is
// finishing until all of them have said so.

void CListenSocket::CloseAllSessions(DWORD dwBoundMs)
{
    if (!m_bFinishing) {
        m_bFinishing = TRUE;
        m_dwFinishFrom = Now();
        m_dwFinishBound = dwBoundMs;
        m_nCut = 0;
    }
    StartLoops();
    const DWORD dwFrom = m_dwFinishFrom;
    const DWORD dwBound = m_dwFinishBound;
    for (auto& pLoop : m_loops) {
        CSessionLoop* pEach = pLoop.get();
        if (std::find(m_finishingLoops.begin(), m_finishingLoops.end(), pEach) == m_finishingLoops.end())
            m_finishingLoops.push_back(pEach);
    }
    for (CSessionLoop* pEach : m_finishingLoops) pEach->Run([pEach, dwFrom, dwBound] { pEach->FinishSessions(dwFrom, dwBound); });
}

// From the loop that finished: the listener hears of it on the window's
// thread.
void CListenSocket::OnLoopFinished(CSessionLoop* pLoop)
{
    platform::PostTask([alive = std::weak_ptr<CListenSocket*>(m_pAlive), pLoop] {
        if (std::shared_ptr<CListenSocket*> pAlive = alive.lock(); pAlive && *pAlive) (*pAlive)->LoopFinished(pLoop);
    });
}

void CListenSocket::LoopFinished(CSessionLoop* pLoop)
{
    std::erase(m_finishingLoops, pLoop);
    if (!m_bFinishing || !m_finishingLoops.empty()) return;
    // The bytes relayed on the way out reach the counter before the relay
    // says it has stopped.
    m_pReport->Flush();
    m_bFinishing = FALSE;
    if (m_nCut > 0) m_pReport->AddLog(CutLine(m_nCut));
}

CString CListenSocket::CutLine(int nCut)
{
    CString strLine;
    strLine.Format(nCut == 1 ? "%d session cut with bytes undelivered." : "%d sessions cut with bytes undelivered.", nCut);
    return strLine;
}
