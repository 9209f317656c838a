// The ident responder. The listener keeps no record of the connections it
// accepts; a table private to this file remembers when each open query
// connection was accepted, only so that silent ones can be found and
// closed, after the idle time or when a new one needs the room. A query
// connection deletes itself once it is closed.
#include "ident/IdentSocket.h"

#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "afx/listenfailure.h"
#include "afx/loop.h"
#include "ident/IdentReply.h"

namespace {

// How often open query connections are checked for idleness.
const int kIdleSweepIntervalMs = 1000;
// One receive of a query; the text is at most one byte shorter.
const int kQueryBufferSize = 1024;

DWORD RealClock()
{
    using namespace std::chrono;
    return static_cast<DWORD>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

DWORD (*g_pfnNow)() = &RealClock;

// When an open query connection was accepted, and its place in the order
// of accepts (which decides between two accepted in the same millisecond).
struct CQueryEntry {
    DWORD dwAccepted;
    uint64_t nOrder;
};

// Open query connections. Never destroyed, so connections still open when
// the program ends stay reachable.
std::unordered_map<CIdentSocket*, CQueryEntry>& OpenQueries()
{
    static auto* pQueries = new std::unordered_map<CIdentSocket*, CQueryEntry>;
    return *pQueries;
}

uint64_t g_nAccepts = 0;

// The sweep runs only while query connections are open.
int g_nSweepTimer = 0;

} // namespace

CIdentSocket::CIdentSocket() = default;

CIdentSocket::~CIdentSocket()
{
    delete m_pIPv6Listener;
    auto& queries = OpenQueries();
    if (queries.erase(this) && queries.empty() && g_nSweepTimer) {
        platform::StopTimer(g_nSweepTimer);
        g_nSweepTimer = 0;
    }
}

void CIdentSocket::SetReport(CServiceReport* pReport)
{
    m_pReport = pReport ? pReport : &CServiceReport::Silent();
}

void CIdentSocket::ShareWiring(CIdentSocket& other) const
{
    other.m_pReport = m_pReport;
    other.m_pListener = m_pListener;
}

void CIdentSocket::Start(UINT port)
{
    const BOOL bCreated = Create(port, SOCK_STREAM, FD_READ | FD_ACCEPT);
    if (!bCreated || listen(m_hSocket, 5) != 0) {
        const int nError = WSAGetLastError();
        // A socket that could not listen is given up: it holds no port.
        if (bCreated) CAsyncSocket::Close();
        // The box says "in use" whatever the cause; the log says which.
        // The ident port is not the user's to change.
        m_pReport->AddLog(platform::ReportListenFailure(port, nullptr, nError, platform::PortChoice::Fixed));
        m_pReport->MessageBox("Identd server failed. Port already in use.", "Error!!", MB_OK);
        return;
    }
    // Hosts reached over IPv6 ask over IPv6. A host without IPv6 has only
    // the IPv4 listener, and that is no failure.
    m_pIPv6Listener = new CIdentSocket;
    ShareWiring(*m_pIPv6Listener);
    if (!m_pIPv6Listener->Create(port, SOCK_STREAM, FD_READ | FD_ACCEPT, "::") ||
        listen(m_pIPv6Listener->m_hSocket, 5) != 0) {
        delete m_pIPv6Listener;
        m_pIPv6Listener = nullptr;
    }
    CString strLine;
    strLine.Format("-- Identd started successfully on port %d.", static_cast<int>(port));
    m_pReport->AddLog(strLine);
}

void CIdentSocket::Close()
{
    delete m_pIPv6Listener;
    m_pIPv6Listener = nullptr;
    CAsyncSocket::Close();
}

CString CIdentSocket::GetPeerAddress()
{
    CString strAddress;
    UINT nPort = 0;
    GetPeerName(strAddress, nPort);
    return strAddress;
}

void CIdentSocket::OnAccept(int nErrorCode)
{
    if (nErrorCode != 0) return;
    // A query takes one line, so a peer that has sent nothing all this
    // time is the one to give way: a new query is always served.
    if (OpenQueries().size() >= static_cast<size_t>(kMaxQueries)) CloseLongestIdleQuery();
    CIdentSocket* pQuery = new CIdentSocket;
    ShareWiring(*pQuery);
    if (!Accept(*pQuery)) {
        // Nothing to answer on. A connection still waiting (the process
        // was out of descriptors) is offered again shortly, so logging
        // each try would fill the log with one lookup many times over.
        delete pQuery;
        return;
    }
    m_pReport->AddLog("Identd lookup from " + pQuery->GetPeerAddress());
    // Be told of the peer's close as well, so a peer that goes away
    // without asking does not hold a descriptor.
    pQuery->AsyncSelect(FD_READ | FD_CLOSE);
    OpenQueries()[pQuery] = CQueryEntry{g_pfnNow(), ++g_nAccepts};
    if (!g_nSweepTimer) g_nSweepTimer = platform::StartTimer(kIdleSweepIntervalMs, true, &CIdentSocket::CloseIdleQueries);
}

void CIdentSocket::OnReceive(int nErrorCode)
{
    // Left open: the idle sweep ends it.
    if (nErrorCode != 0) return;
    ReceiveAndAnswer();
}

void CIdentSocket::OnClose(int nErrorCode)
{
    // A peer that ended its side without asking has sent an empty query;
    // one that vanished with an error gets nothing.
    if (nErrorCode != 0) {
        CloseQuery();
        return;
    }
    ReceiveAndAnswer();
}

void CIdentSocket::ReceiveAndAnswer()
{
    // 1. One receive; a failed one is closed without a reply.
    char szQuery[kQueryBufferSize];
    int nReceived = Receive(szQuery, kQueryBufferSize);
    if (nReceived < 0) {
        CloseQuery();
        return;
    }
    // 2. The text ends at the count, and never after the buffer's last byte.
    szQuery[nReceived < kQueryBufferSize ? nReceived : kQueryBufferSize - 1] = '\0';
    // 3. A pair is ours only when its far end is the host that asks.
    sockaddr_storage querier{};
    int nQuerierLength = sizeof querier;
    if (!GetPeerName(reinterpret_cast<SOCKADDR*>(&querier), &nQuerierLength)) nQuerierLength = 0;
    const CString strReply = MakeIdentReply(szQuery, [&](int nLocalPort, int nRemotePort) {
        return m_pListener && nQuerierLength > 0 &&
               m_pListener->FindTunnel(nLocalPort, nRemotePort, reinterpret_cast<const SOCKADDR*>(&querier),
                                       nQuerierLength) == 1;
    });
    // 4. The reply, sent in one call, then the connection ends; what Send
    //    took still goes out after the close.
    const int nSent = Send(strReply, strReply.GetLength());
    if (nSent != strReply.GetLength()) ReportUnsentReply(nSent, strReply.GetLength());
    CloseQuery();
}

void CIdentSocket::ReportUnsentReply(int nSent, int nLength)
{
    const int nError = WSAGetLastError();
    const CString strPeer = GetPeerAddress();
    CString strLine;
    if (nSent < 0)
        strLine.Format("Identd reply to %s not sent (Error: %d )", strPeer.GetString(), nError);
    else
        strLine.Format("Identd reply to %s cut short: %d of %d bytes sent", strPeer.GetString(), nSent, nLength);
    m_pReport->AddLog(strLine);
}

void CIdentSocket::CloseQuery()
{
    Close();
    // Only accepted query connections live on the heap.
    if (OpenQueries().count(this)) delete this;
}

void CIdentSocket::CloseIdleQueries()
{
    DWORD dwNow = g_pfnNow();
    std::vector<CIdentSocket*> idle;
    for (const auto& [pQuery, entry] : OpenQueries()) {
        if (static_cast<DWORD>(dwNow - entry.dwAccepted) >= kIdleTimeoutMs) idle.push_back(pQuery);
    }
    for (CIdentSocket* pQuery : idle) pQuery->CloseQuery();
}

void CIdentSocket::CloseLongestIdleQuery()
{
    const DWORD dwNow = g_pfnNow();
    CIdentSocket* pLongest = nullptr;
    DWORD dwLongestIdle = 0;
    uint64_t nLongestOrder = 0;
    for (const auto& [pQuery, entry] : OpenQueries()) {
        const DWORD dwIdle = dwNow - entry.dwAccepted;
        if (!pLongest || dwIdle > dwLongestIdle || (dwIdle == dwLongestIdle && entry.nOrder < nLongestOrder)) {
            pLongest = pQuery;
            dwLongestIdle = dwIdle;
            nLongestOrder = entry.nOrder;
        }
    }
    if (pLongest) pLongest->CloseQuery();
}

void CIdentSocket::SetClockForTests(DWORD (*pfnNow)())
{
    g_pfnNow = pfnNow ? pfnNow : &RealClock;
}

int CIdentSocket::GetQueryCountForTests()
{
    return static_cast<int>(OpenQueries().size());
}
