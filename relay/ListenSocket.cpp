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

CListenSocket::CListenSocket() : m_nCount(0), m_sessions{}, m_nSweepTimer(0), m_pReport(&CServiceReport::Silent()) {}

CListenSocket::~CListenSocket()
{
    if (m_nSweepTimer) platform::StopTimer(m_nSweepTimer);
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
        delete pSession;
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

// The table is full: the client hears so at once instead of waiting in the
// backlog, and the listener stays ready for the next one.
void CListenSocket::TurnAway()
{
    CClientSocket refused;
    if (!Accept(refused)) return;
    const CString strMessage("\n\rToo many connections, try again later.\n\r");
    refused.Send(strMessage.GetString(), strMessage.GetLength());
    m_pReport->AddLog("Client " + refused.GetPeerText() + " refused: too many connections.");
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

void CListenSocket::CloseAllSessions()
{
    while (m_nCount > 0) RemoveSession(m_nCount - 1);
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
