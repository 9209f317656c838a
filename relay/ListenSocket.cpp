#include "relay/ListenSocket.h"

#include <cstring>

#include "console/ConsoleDlg.h"
#include "relay/ClientSocket.h"
#include "win32/sysinfo.h"

CString GetProcessorWord(UINT nCount)
{
    switch (nCount - 1u) {
    case 0: return "single-processor";
    case 1: return "dual-processor";
    case 2: return "trio-processor";
    case 3: return "quad-processor";
    default: return "multi-processor";
    }
}

CListenSocket::CListenSocket() : m_nCount(0), m_sessions{} {}

CListenSocket::~CListenSocket()
{
    // Sessions still open at exit end with the program.
    for (int i = 0; i < m_nCount; ++i) delete m_sessions[i];
    m_nCount = 0;
}

void CListenSocket::Start(UINT nPort, CString strAddress)
{
    if (Create(nPort, SOCK_STREAM, 63, strAddress)) {
        listen(m_hSocket, 5);
        CString strLine;
        strLine.Format("-- Server initialized on port %d --", static_cast<int>(nPort));
        g_console.AddLog(strLine);
        return;
    }
    g_console.MessageBox("Error creating server socket! Pick anoter port.", "Error", MB_OK);
    g_console.SetStopped();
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
    pSession->m_nIndex = m_nCount;
    pSession->m_bTunnel = 0;
    g_console.AddLog("Client " + pSession->GetPeerText() + " connected.");
    pSession->SendToClient(MakeGreeting());
    ++m_nCount;
}

CString CListenSocket::MakeGreeting()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    CString strHost;
    strHost.Format("\n\rRunning on a %s %u machine under\n\r%s", GetProcessorWord(info.dwNumberOfProcessors).GetString(),
                   static_cast<unsigned>(info.dwProcessorType), GetOsDescription().GetString());
    return "\n\r\n\rWelcome to Quorvane " + strHost + "\n\r\n\rEnter <hostname> <port> :";
}

// The table is full: the client hears so at once instead of waiting in the
// backlog, and the listener stays ready for the next one.
void CListenSocket::TurnAway()
{
    CClientSocket refused;
    if (!Accept(refused)) return;
    const CString strMessage("\n\rToo many connections, try again later.\n\r");
    refused.Send(strMessage.GetString(), strMessage.GetLength());
    g_console.AddLog("Client " + refused.GetPeerText() + " refused: too many connections.");
}

void CListenSocket::RemoveSession(int nIndex)
{
    if (nIndex < 0 || nIndex >= m_nCount) return;
    delete m_sessions[nIndex];
    for (int j = nIndex; j <= m_nCount - 2; ++j) {
        m_sessions[j] = m_sessions[j + 1];
        m_sessions[j]->m_nIndex = j;
    }
    --m_nCount;
}

void CListenSocket::CloseAllSessions()
{
    while (m_nCount > 0) RemoveSession(m_nCount - 1);
}

int CListenSocket::FindTunnel(int localPort, int remotePort)
{
    for (int i = 0; i < m_nCount; ++i) {
        CRemoteSocket& remote = m_sessions[i]->m_remote;
        if (remote.GetLocalPort() != localPort) continue;
        if (remote.GetRemotePort() == remotePort) return 1;
    }
    return 0;
}

CString CListenSocket::GetOsDescription()
{
    CString strResult;
    OSVERSIONINFOEX osvi;
    std::memset(&osvi, 0, sizeof(osvi));
    osvi.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEX);
    const BOOL bExtended = GetVersionEx(reinterpret_cast<OSVERSIONINFO*>(&osvi));
    if (!bExtended) {
        osvi.dwOSVersionInfoSize = sizeof(OSVERSIONINFO);
        if (!GetVersionEx(reinterpret_cast<OSVERSIONINFO*>(&osvi))) return strResult;
    }
    switch (osvi.dwPlatformId) {
    case VER_PLATFORM_WIN32s:
        strResult += "Microsoft Win32s ";
        break;
    case VER_PLATFORM_WIN32_WINDOWS:
        if (osvi.dwMajorVersion > 4 || (osvi.dwMajorVersion == 4 && osvi.dwMinorVersion != 0))
            strResult += "Microsoft Windows 98 ";
        else
            strResult += "Microsoft Windows 95 ";
        break;
    case VER_PLATFORM_WIN32_NT:
        strResult += "Microsoft Windows NT ";
        break;
    default:
        break;
    }
    CString strVersion;
    strVersion.Format("version %d.%d (Build %d) ", static_cast<int>(osvi.dwMajorVersion),
                      static_cast<int>(osvi.dwMinorVersion), static_cast<int>(osvi.dwBuildNumber & 0xFFFF));
    strResult += strVersion;
    if (bExtended) {
        CString strServicePack;
        strServicePack.Format("Service Pack %d.%d\n", osvi.wServicePackMajor, osvi.wServicePackMinor);
        strResult += strServicePack;
    }
    return strResult;
}
