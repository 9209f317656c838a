// The ident responder. The listener keeps no record of the connections it
// accepts; a table private to this file remembers when each open query
// connection was accepted, only so that silent ones can be found and
// closed. A query connection deletes itself once it is closed.
#include "ident/IdentSocket.h"

#include <chrono>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "console/ConsoleDlg.h"
#include "qt/eventloop.h"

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

// Open query connections and the time each was accepted. Never destroyed,
// so connections still open when the program ends stay reachable.
std::unordered_map<CIdentSocket*, DWORD>& OpenQueries()
{
    static auto* pQueries = new std::unordered_map<CIdentSocket*, DWORD>;
    return *pQueries;
}

// The sweep runs only while query connections are open.
int g_nSweepTimer = 0;

} // namespace

CIdentSocket::CIdentSocket() = default;

CIdentSocket::~CIdentSocket()
{
    auto& queries = OpenQueries();
    if (queries.erase(this) && queries.empty() && g_nSweepTimer) {
        platform::StopTimer(g_nSweepTimer);
        g_nSweepTimer = 0;
    }
}

void CIdentSocket::Start(UINT port)
{
    if (!Create(port, SOCK_STREAM, FD_READ | FD_ACCEPT)) {
        g_console.MessageBox("Identd server failed. Port already in use.", "Error!!", MB_OK);
        return;
    }
    listen(m_hSocket, 5);
    CString strLine;
    strLine.Format("-- Identd started successfully on port %d.", static_cast<int>(port));
    g_console.AddLog(strLine);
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
    CIdentSocket* pQuery = new CIdentSocket;
    if (!Accept(*pQuery)) {
        // Nothing to answer on. A connection still waiting (the process
        // was out of descriptors) is offered again shortly, so logging
        // each try would fill the log with one lookup many times over.
        delete pQuery;
        return;
    }
    g_console.AddLog("Identd lookup from " + pQuery->GetPeerAddress());
    // Be told of the peer's close as well, so a peer that goes away
    // without asking does not hold a descriptor.
    pQuery->AsyncSelect(FD_READ | FD_CLOSE);
    OpenQueries()[pQuery] = g_pfnNow();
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
    // 3. Two numbers; one that did not read shows as 0.
    int nLocalPort = 0;
    int nRemotePort = 0;
    int nRead = sscanf(szQuery, "%d , %d", &nLocalPort, &nRemotePort);
    // 4. The reply, sent in one call, then the connection ends.
    CString strReply;
    strReply.Format("%d , %d", nLocalPort, nRemotePort);
    if (nRead != 2)
        strReply += " : ERROR : INVALID-PORT\n\r";
    else if (g_console.m_listenSocket.FindTunnel(nLocalPort, nRemotePort) == 1)
        strReply += " : USERID : WIN32 : guest\n\r";
    else
        strReply += " : ERROR : HIDDEN-USER\n\r";
    Send(strReply, strReply.GetLength());
    CloseQuery();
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
    for (const auto& [pQuery, dwAccepted] : OpenQueries()) {
        if (static_cast<DWORD>(dwNow - dwAccepted) >= kIdleTimeoutMs) idle.push_back(pQuery);
    }
    for (CIdentSocket* pQuery : idle) pQuery->CloseQuery();
}

void CIdentSocket::SetClockForTests(DWORD (*pfnNow)())
{
    g_pfnNow = pfnNow ? pfnNow : &RealClock;
}

int CIdentSocket::GetQueryCountForTests()
{
    return static_cast<int>(OpenQueries().size());
}
