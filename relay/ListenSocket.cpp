#include "relay/ListenSocket.h"

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "afx/listenfailure.h"
#include "afx/relayloop.h"
#include "qt/eventloop.h"
#include "relay/ClientSocket.h"
#include "relay/HostDescription.h"

namespace {
DWORD RealClock()
{
    using namespace std::chrono;
    return static_cast<DWORD>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

DWORD (*g_pfnNow)() = &RealClock;

// A host's address in one form for comparing: IPv4 as its 4 bytes,
// IPv6 as its 16 and its scope, an IPv4-mapped IPv6 address as IPv4.
struct CHostKey {
    int nFamily = AF_UNSPEC;
    unsigned char bytes[16] = {};
    uint32_t nScope = 0;
};

BOOL HostKeyOf(const SOCKADDR* pAddress, int nLength, CHostKey& key)
{
    if (!pAddress || nLength < static_cast<int>(sizeof(sa_family_t))) return FALSE;
    if (pAddress->sa_family == AF_INET && nLength >= static_cast<int>(sizeof(sockaddr_in))) {
        const auto* pV4 = reinterpret_cast<const sockaddr_in*>(pAddress);
        key.nFamily = AF_INET;
        std::memcpy(key.bytes, &pV4->sin_addr, 4);
        return TRUE;
    }
    if (pAddress->sa_family == AF_INET6 && nLength >= static_cast<int>(sizeof(sockaddr_in6))) {
        const auto* pV6 = reinterpret_cast<const sockaddr_in6*>(pAddress);
        if (IN6_IS_ADDR_V4MAPPED(&pV6->sin6_addr)) {
            key.nFamily = AF_INET;
            std::memcpy(key.bytes, pV6->sin6_addr.s6_addr + 12, 4);
            return TRUE;
        }
        key.nFamily = AF_INET6;
        std::memcpy(key.bytes, &pV6->sin6_addr, 16);
        key.nScope = pV6->sin6_scope_id;
        return TRUE;
    }
    return FALSE;
}
} // namespace

BOOL IsSameHost(const SOCKADDR* pFirst, int nFirstLength, const SOCKADDR* pSecond, int nSecondLength)
{
    CHostKey first;
    CHostKey second;
    if (!HostKeyOf(pFirst, nFirstLength, first) || !HostKeyOf(pSecond, nSecondLength, second)) return FALSE;
    return first.nFamily == second.nFamily && first.nScope == second.nScope &&
           std::memcmp(first.bytes, second.bytes, sizeof first.bytes) == 0;
}

CListenSocket::CListenSocket()
    : m_nCount(0),
      m_sessions{},
      m_sessionLoops{},
      m_nArriving(0),
      m_nLoopsWanted(0),
      m_nNextLoop(0),
      m_pAlive(std::make_shared<CListenSocket*>(this)),
      m_nRefusalTimer(0),
      m_nRefusedInBurst(0),
      m_bRefusedSinceTick(FALSE),
      m_bFinishing(FALSE),
      m_dwFinishFrom(0),
      m_dwFinishBound(0),
      m_nCut(0),
      m_pReport(&CServiceReport::Silent())
{
}

CListenSocket::~CListenSocket()
{
    if (m_nRefusalTimer) platform::StopTimer(m_nRefusalTimer);
    // Sessions still open at exit end with the program, each on its loop.
    for (auto& pLoop : m_loops) pLoop->RunAndWait([&] { pLoop->Discard(); });
    m_loops.clear();
    m_nCount = 0;
    // Tasks still on their way to the listener find it gone.
    *m_pAlive = nullptr;
}

void CListenSocket::SetReport(CServiceReport* pReport)
{
    m_pReport = pReport ? pReport : &CServiceReport::Silent();
}

// The loops are made once, with the listener's first start; a restart
// keeps them, and the sessions still on them.
void CListenSocket::StartLoops()
{
    if (!m_loops.empty()) return;
    if (m_nLoopsWanted <= 0) {
        m_loops.push_back(std::make_unique<CSessionLoop>(this, nullptr));
        return;
    }
    for (int i = 0; i < m_nLoopsWanted; ++i)
        m_loops.push_back(std::make_unique<CSessionLoop>(this, &platform::RelayLoopAt(i)));
}

void CListenSocket::Start(UINT nPort, CString strAddress)
{
    StartLoops();
    if (Create(nPort, SOCK_STREAM, 63, strAddress)) {
        if (listen(m_hSocket, 5) == 0) {
            {
                std::lock_guard guard(m_tableLock);
                m_ownAddress = {};
                m_ownAddress.length = sizeof(m_ownAddress.storage);
                if (getsockname(static_cast<int>(m_hSocket), m_ownAddress.get(), &m_ownAddress.length) != 0)
                    m_ownAddress = {};
            }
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

void CListenSocket::Close()
{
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

// The loop with the fewest sessions; among equals the next in turn, so a
// burst of clients is spread over idle loops.
CSessionLoop& CListenSocket::LeastLoadedLoop()
{
    const size_t nLoops = m_loops.size();
    size_t nBest = m_nNextLoop % nLoops;
    for (size_t i = 1; i < nLoops; ++i) {
        const size_t nCandidate = (m_nNextLoop + i) % nLoops;
        if (m_loops[nCandidate]->GetLoad() < m_loops[nBest]->GetLoad()) nBest = nCandidate;
    }
    m_nNextLoop = nBest + 1;
    return *m_loops[nBest];
}

void CListenSocket::OnAccept(int nErrorCode)
{
    if (nErrorCode != 0) return;
    if (GetSessionCount() >= kMaxSessions) {
        TurnAway();
        return;
    }
    StartLoops();
    CSessionLoop& loop = LeastLoadedLoop();
    if (!loop.IsListenersThread()) {
        HandOver(loop);
        return;
    }
    CClientSocket* pSession = new CClientSocket;
    if (!Accept(*pSession)) {
        // Nothing was accepted: a session without a connection would never
        // hear of anything and would hold its slot for good.
        const int nError = WSAGetLastError();
        delete pSession;
        if (nError == WSAEMFILE) OnNoRoom();
        return;
    }
    int on = 1;
    pSession->SetSockOpt(TCP_NODELAY, &on, sizeof on, IPPROTO_TCP);
    {
        std::lock_guard guard(m_tableLock);
        ++m_nArriving;
    }
    loop.AddLoad(1);
    Welcome(pSession, loop);
}

// The connection is taken here and handed to the loop as a descriptor; its
// place in the table is kept for it meanwhile, so the limit holds.
void CListenSocket::HandOver(CSessionLoop& loop)
{
    CAsyncSocket accepted;
    sockaddr_storage peer{};
    int nPeerLength = sizeof peer;
    if (!Accept(accepted, reinterpret_cast<SOCKADDR*>(&peer), &nPeerLength)) {
        if (WSAGetLastError() == WSAEMFILE) OnNoRoom();
        return;
    }
    int on = 1;
    accepted.SetSockOpt(TCP_NODELAY, &on, sizeof on, IPPROTO_TCP);
    const CString strPeer = PeerTextOf(accepted);
    const SOCKET hSocket = accepted.Detach();
    if (hSocket == INVALID_SOCKET) return;
    {
        std::lock_guard guard(m_tableLock);
        ++m_nArriving;
    }
    loop.AddLoad(1);
    // Logged here, in the window's order: a client accepted before the
    // user stops the relay stands before the line that says so, and its
    // session's own lines, posted from its loop, come after this one.
    m_pReport->AddLog("Client " + strPeer + " connected.");
    loop.Run([&loop, hSocket, peer, nPeerLength] { loop.AdoptClient(hSocket, peer, nPeerLength); });
}

// On the session's loop: into the table, then greeted.
void CListenSocket::Welcome(CClientSocket* pSession, CSessionLoop& loop)
{
    pSession->SetListener(this);
    pSession->SetLoop(&loop);
    {
        std::lock_guard guard(m_tableLock);
        --m_nArriving;
        m_sessions[m_nCount] = pSession;
        m_sessionLoops[m_nCount] = &loop;
        m_tunnels[m_nCount] = CTunnel{};
        pSession->SetIndex(m_nCount);
        ++m_nCount;
    }
    // A session handed over was logged by the listener as it was accepted.
    if (loop.IsListenersThread()) loop.Report().AddLog("Client " + pSession->GetPeerText() + " connected.");
    pSession->SendToClient(MakeGreeting());
    // The request line is due within its bound from the greeting on.
    pSession->StartBound();
}

CString CListenSocket::MakeGreeting()
{
    return "\n\r\n\rWelcome to Quorvane " + DescribeHost() + "\n\r\n\rEnter <hostname> <port> :";
}

// No descriptor is left for a session. Closes held on relay loops make
// room only on their own threads, which were just asked to let go of
// theirs: while any is held, or room has come meanwhile, the client waits
// in the backlog for the listener's next try (it comes shortly) instead of
// being turned away for want of room that is on its way. Otherwise it
// still hears why.
void CListenSocket::OnNoRoom()
{
    const platform::SocketCounts counts = platform::GetSocketCounts();
    if (counts.held > 0 || counts.open < counts.budget) return;
    TurnAway();
}

// The table is full (or no descriptor is left for a session): the client
// hears so at once instead of waiting in the backlog, and its connection
// is closed, not held, so a flood of such clients holds nothing. The
// listener stays ready for the next one.
void CListenSocket::TurnAway()
{
    CClientSocket refused;
    // No descriptor left either (the table is full and the budget spent):
    // the next Accept may take the few kept for this.
    if (!Accept(refused) && (WSAGetLastError() != WSAEMFILE || !Accept(refused))) return;
    const CString strMessage("\n\rToo many connections, try again later.\n\r");
    refused.Send(strMessage.GetString(), strMessage.GetLength());
    refused.ShutDown(CAsyncSocket::both);
    NoteRefusal(refused.GetPeerText());
}

// The first client of a burst is logged by name; the others are counted,
// and their number logged once no client was refused for a whole tick.
void CListenSocket::NoteRefusal(const CString& strPeer)
{
    m_bRefusedSinceTick = TRUE;
    if (m_nRefusalTimer) {
        ++m_nRefusedInBurst;
        return;
    }
    m_pReport->AddLog("Client " + strPeer + " refused: too many connections.");
    m_nRefusedInBurst = 0;
    m_nRefusalTimer = platform::StartTimer(kRefusalBurstMs, true, [this] { EndRefusalBurst(); });
}

void CListenSocket::EndRefusalBurst()
{
    if (m_bRefusedSinceTick) {
        m_bRefusedSinceTick = FALSE;
        return;
    }
    platform::StopTimer(m_nRefusalTimer);
    m_nRefusalTimer = 0;
    if (m_nRefusedInBurst == 0) return;
    CString strLine;
    strLine.Format("%d more clients refused: too many connections.", m_nRefusedInBurst);
    m_pReport->AddLog(strLine);
    m_nRefusedInBurst = 0;
}

void CListenSocket::RemoveSession(int nIndex)
{
    CClientSocket* pSession = nullptr;
    {
        std::lock_guard guard(m_tableLock);
        if (nIndex < 0 || nIndex >= m_nCount) return;
        pSession = m_sessions[nIndex];
    }
    RemoveSession(pSession);
}

void CListenSocket::RemoveSession(CClientSocket* pSession)
{
    {
        std::lock_guard guard(m_tableLock);
        const int nIndex = pSession->GetIndex();
        if (nIndex < 0 || nIndex >= m_nCount || m_sessions[nIndex] != pSession) return;
        for (int j = nIndex; j <= m_nCount - 2; ++j) {
            m_sessions[j] = m_sessions[j + 1];
            m_sessionLoops[j] = m_sessionLoops[j + 1];
            m_tunnels[j] = m_tunnels[j + 1];
            m_sessions[j]->SetIndex(j);
        }
        --m_nCount;
    }
    if (CSessionLoop* pLoop = pSession->GetLoop()) pLoop->AddLoad(-1);
    delete pSession;
}

std::vector<CClientSocket*> CListenSocket::SessionsOf(const CSessionLoop* pLoop)
{
    std::vector<CClientSocket*> sessions;
    std::lock_guard guard(m_tableLock);
    for (int i = 0; i < m_nCount; ++i)
        if (m_sessionLoops[i] == pLoop) sessions.push_back(m_sessions[i]);
    return sessions;
}

void CListenSocket::PublishTunnel(CClientSocket* pSession, int nLocalPort, int nRemotePort, const SOCKADDR* pPeer,
                                  int nPeerLength)
{
    std::lock_guard guard(m_tableLock);
    const int nIndex = pSession->GetIndex();
    if (nIndex < 0 || nIndex >= m_nCount || m_sessions[nIndex] != pSession) return;
    CTunnel& tunnel = m_tunnels[nIndex];
    tunnel.nLocalPort = nLocalPort;
    tunnel.nRemotePort = nRemotePort;
    tunnel.nPeerLength = std::clamp(nPeerLength, 0, static_cast<int>(sizeof tunnel.peer));
    if (pPeer) std::memcpy(&tunnel.peer, pPeer, static_cast<size_t>(tunnel.nPeerLength));
}

void CListenSocket::ClearTunnel(CClientSocket* pSession)
{
    PublishTunnel(pSession, -1, -1, nullptr, 0);
}

void CListenSocket::PostToListener(std::function<void(CListenSocket&)> task)
{
    std::weak_ptr<CListenSocket*> alive = m_pAlive;
    platform::PostTask([alive, task = std::move(task)] {
        if (std::shared_ptr<CListenSocket*> pAlive = alive.lock(); pAlive && *pAlive) task(**pAlive);
    });
}

// Every loop finishes its own sessions; the listener is finishing until
// all of them have said so.
void CListenSocket::CloseAllSessions(DWORD dwBoundMs)
{
    if (!m_bFinishing) {
        m_bFinishing = TRUE;
        m_dwFinishFrom = Now();
        m_dwFinishBound = dwBoundMs;
        m_nCut = 0;
    }
    const DWORD dwFrom = m_dwFinishFrom;
    const DWORD dwBound = m_dwFinishBound;
    for (auto& pLoop : m_loops) {
        CSessionLoop* pEach = pLoop.get();
        if (std::find(m_finishingLoops.begin(), m_finishingLoops.end(), pEach) == m_finishingLoops.end())
            m_finishingLoops.push_back(pEach);
    }
    const std::vector<CSessionLoop*> loops = m_finishingLoops;
    for (CSessionLoop* pEach : loops) pEach->Run([pEach, dwFrom, dwBound] { pEach->FinishSessions(dwFrom, dwBound); });
    if (m_finishingLoops.empty()) OnLoopFinished(nullptr);
}

void CListenSocket::OnLoopFinished(CSessionLoop* pLoop)
{
    std::erase(m_finishingLoops, pLoop);
    if (!m_bFinishing || !m_finishingLoops.empty()) return;
    m_bFinishing = FALSE;
    if (m_nCut > 0) m_pReport->AddLog(CutLine(m_nCut));
}

CString CListenSocket::CutLine(int nCut)
{
    CString strLine;
    strLine.Format(nCut == 1 ? "%d session cut with bytes undelivered." : "%d sessions cut with bytes undelivered.", nCut);
    return strLine;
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

DWORD CListenSocket::Now()
{
    return g_pfnNow();
}

void CListenSocket::SetClockForTests(DWORD (*pfnNow)())
{
    g_pfnNow = pfnNow ? pfnNow : &RealClock;
}

int CListenSocket::FindTunnel(int localPort, int remotePort, const SOCKADDR* pQuerier, int nQuerierLength)
{
    // A leg without a connection reports no port as -1: no number outside
    // the port range may match it.
    if (localPort < 1 || localPort > 65535 || remotePort < 1 || remotePort > 65535) return 0;
    std::lock_guard guard(m_tableLock);
    for (int i = 0; i < m_nCount; ++i) {
        const CTunnel& tunnel = m_tunnels[i];
        if (tunnel.nLocalPort != localPort || tunnel.nRemotePort != remotePort) continue;
        if (IsSameHost(reinterpret_cast<const SOCKADDR*>(&tunnel.peer), tunnel.nPeerLength, pQuerier, nQuerierLength))
            return 1;
    }
    return 0;
}
