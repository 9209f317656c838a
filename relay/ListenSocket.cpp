#include "relay/ListenSocket.h"

#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "afx/listenfailure.h"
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
      m_nSweepTimer(0),
      m_nRefusalTimer(0),
      m_nRefusedInBurst(0),
      m_bRefusedSinceTick(FALSE),
      m_nDeliveryTimer(0),
      m_bFinishing(FALSE),
      m_dwFinishFrom(0),
      m_dwFinishBound(0),
      m_nCut(0),
      m_pReport(&CServiceReport::Silent())
{
}

CListenSocket::~CListenSocket()
{
    if (m_nSweepTimer) platform::StopTimer(m_nSweepTimer);
    if (m_nRefusalTimer) platform::StopTimer(m_nRefusalTimer);
    if (m_nDeliveryTimer) platform::StopTimer(m_nDeliveryTimer);
    // Sessions still open at exit end with the program.
    for (int i = 0; i < m_nCount; ++i) delete m_sessions[i];
    m_nCount = 0;
}

void CListenSocket::SetReport(CServiceReport* pReport)
{
    m_pReport = pReport ? pReport : &CServiceReport::Silent();
}

void CListenSocket::Start(UINT nPort, CString strAddress)
{
    if (Create(nPort, SOCK_STREAM, 63, strAddress)) {
        if (listen(m_hSocket, 5) == 0) {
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

void CListenSocket::OnAccept(int nErrorCode)
{
    if (nErrorCode != 0) return;
    if (m_nCount >= kMaxSessions) {
        TurnAway();
        return;
    }
    CClientSocket* pSession = new CClientSocket;
    if (!Accept(*pSession)) {
        // Nothing was accepted: a session without a connection would never
        // hear of anything and would hold its slot for good.
        const int nError = WSAGetLastError();
        delete pSession;
        // No descriptor left for a session: the client still hears why.
        if (nError == WSAEMFILE) TurnAway();
        return;
    }
    m_sessions[m_nCount] = pSession;
    int on = 1;
    pSession->SetSockOpt(TCP_NODELAY, &on, sizeof on, IPPROTO_TCP);
    pSession->SetListener(this);
    pSession->SetIndex(m_nCount);
    m_pReport->AddLog("Client " + pSession->GetPeerText() + " connected.");
    pSession->SendToClient(MakeGreeting());
    // The request line is due within its bound from the greeting on.
    pSession->StartBound();
    ++m_nCount;
}

CString CListenSocket::MakeGreeting()
{
    return "\n\r\n\rWelcome to Quorvane " + DescribeHost() + "\n\r\n\rEnter <hostname> <port> :";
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
    if (nIndex < 0 || nIndex >= m_nCount) return;
    delete m_sessions[nIndex];
    for (int j = nIndex; j <= m_nCount - 2; ++j) {
        m_sessions[j] = m_sessions[j + 1];
        m_sessions[j]->SetIndex(j);
    }
    --m_nCount;
}

void CListenSocket::CloseAllSessions(DWORD dwBoundMs)
{
    if (!m_bFinishing) {
        m_bFinishing = TRUE;
        m_dwFinishFrom = Now();
        m_dwFinishBound = dwBoundMs;
        m_nCut = 0;
    }
    // From the end: a session that leaves moves only those behind it.
    for (int i = m_nCount - 1; i >= 0; --i)
        if (i < m_nCount && !m_sessions[i]->IsFinishing()) m_sessions[i]->Finish();
    CheckDeliveries();
}

CString CListenSocket::CutLine(int nCut)
{
    CString strLine;
    strLine.Format(nCut == 1 ? "%d session cut with bytes undelivered." : "%d sessions cut with bytes undelivered.", nCut);
    return strLine;
}

void CListenSocket::WatchDeliveries()
{
    if (!m_nDeliveryTimer)
        m_nDeliveryTimer = platform::StartTimer(kDeliveryCheckMs, true, [this] { CheckDeliveries(); });
}

// Finishing sessions whose bytes have left end, and those still holding
// some when the bound has run out are cut; a session waiting to pass on
// a reset is judged again.
void CListenSocket::CheckDeliveries()
{
    const BOOL bOverdue = m_bFinishing && Now() - m_dwFinishFrom >= m_dwFinishBound;
    std::vector<CClientSocket*> waiting;
    for (int i = 0; i < m_nCount; ++i)
        if (m_sessions[i]->IsFinishing() || m_sessions[i]->IsAwaitingDelivery()) waiting.push_back(m_sessions[i]);
    // Each ends only itself; the others stay where they are in memory.
    for (CClientSocket* pSession : waiting) {
        if (bOverdue && pSession->IsFinishing())
            pSession->Cut();
        else
            pSession->SettleEnds();
    }
    BOOL bFinishing = FALSE, bWaiting = FALSE;
    for (int i = 0; i < m_nCount; ++i) {
        bFinishing = bFinishing || m_sessions[i]->IsFinishing();
        bWaiting = bWaiting || m_sessions[i]->IsFinishing() || m_sessions[i]->IsAwaitingDelivery();
    }
    if (m_bFinishing && !bFinishing) {
        m_bFinishing = FALSE;
        if (m_nCut > 0) m_pReport->AddLog(CutLine(m_nCut));
    }
    if (!bWaiting && m_nDeliveryTimer) {
        platform::StopTimer(m_nDeliveryTimer);
        m_nDeliveryTimer = 0;
    }
}

BOOL CListenSocket::IsReachedAt(const platform::SocketAddress& address)
{
    CString strOwn;
    UINT nOwnPort = 0;
    if (m_hSocket == INVALID_SOCKET || !GetSockName(strOwn, nOwnPort) || address.port() != nOwnPort) return FALSE;
    return CString(platform::AddressText(address).c_str()) == strOwn || platform::IsThisHostsAddress(address);
}

// One timer for the whole table, ticking only while some session has a
// bound running: a session costs a clock reading when it is greeted, and
// no timer of its own to start, move or stop.
void CListenSocket::WatchBounds()
{
    if (!m_nSweepTimer) m_nSweepTimer = platform::StartTimer(kSweepIntervalMs, true, [this] { EndOverdueSessions(); });
}

void CListenSocket::EndOverdueSessions()
{
    const DWORD dwNow = Now();
    std::vector<CClientSocket*> overdue;
    BOOL bWatching = FALSE;
    for (int i = 0; i < m_nCount; ++i) {
        CClientSocket* pSession = m_sessions[i];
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
    for (int i = 0; i < m_nCount; ++i) {
        CRemoteSocket& remote = m_sessions[i]->Remote();
        if (remote.GetLocalPort() != localPort || remote.GetRemotePort() != remotePort) continue;
        sockaddr_storage peer{};
        int nPeerLength = sizeof peer;
        if (!remote.GetPeerName(reinterpret_cast<SOCKADDR*>(&peer), &nPeerLength)) continue;
        if (IsSameHost(reinterpret_cast<const SOCKADDR*>(&peer), nPeerLength, pQuerier, nQuerierLength)) return 1;
    }
    return 0;
}
