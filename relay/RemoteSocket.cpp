#include "relay/RemoteSocket.h"

#include "console/ConsoleDlg.h"
#include "relay/ClientSocket.h"

CString PeerTextOf(CAsyncSocket& socket)
{
    CString strAddress;
    UINT nPort = 0;
    if (!socket.GetPeerName(strAddress, nPort)) {
        strAddress.Empty();
        nPort = 0;
    }
    CString strPort;
    strPort.Format(":%d", static_cast<int>(nPort));
    return strAddress + strPort;
}

int ReceiveChunk(CAsyncSocket& socket, char (&buffer)[1024], BOOL bEvent)
{
    int n = socket.Receive(buffer, sizeof(buffer));
    if (n == 0) {
        if (bEvent) g_console.AddLog(PeerTextOf(socket) + " closed connection.");
    } else if (n == SOCKET_ERROR) {
        // Reading again outside a notification, finding nothing is no error.
        if (bEvent || CAsyncSocket::GetLastError() != WSAEWOULDBLOCK)
            g_console.AddLog(PeerTextOf(socket) + " ERROR reading data!");
    }
    return n;
}

CRemoteSocket::CRemoteSocket() : m_pOwner(nullptr), m_bConnected(FALSE), m_bHostClosed(FALSE) {}

CRemoteSocket::~CRemoteSocket() = default;

void CRemoteSocket::SetOwner(CClientSocket* pOwner)
{
    m_pOwner = pOwner;
}

CString CRemoteSocket::GetPeerText()
{
    return PeerTextOf(*this);
}

int CRemoteSocket::GetLocalPort()
{
    CString strAddress;
    UINT nPort = 0;
    if (!GetSockName(strAddress, nPort)) return -1;
    return static_cast<int>(nPort);
}

int CRemoteSocket::GetRemotePort()
{
    CString strAddress;
    UINT nPort = 0;
    if (!GetPeerName(strAddress, nPort)) return -1;
    return static_cast<int>(nPort);
}

BOOL CRemoteSocket::Relay(const char* bytes, int nLength)
{
    if (m_bHostClosed) return TRUE; // nobody left to deliver to
    if (!m_bConnected) {
        m_queue.Hold(bytes, nLength);
        return FALSE;
    }
    return m_queue.Write(*this, bytes, nLength);
}

BOOL CRemoteSocket::CanTakeMore() const
{
    if (m_bHostClosed) return TRUE;
    if (!m_bConnected) return m_queue.GetLength() < kHoldLimit;
    return m_queue.IsEmpty();
}

void CRemoteSocket::ReadChunk(BOOL bEvent)
{
    // The client has not taken the last chunk yet: read on once it has.
    if (!m_pOwner->m_queue.IsEmpty()) return;
    char buffer[1024];
    int n = ReceiveChunk(*this, buffer, bEvent);
    if (n <= 0) return;
    m_pOwner->SendToClient(buffer, n);
    g_console.AddTransferred(n);
}

void CRemoteSocket::OnReceive(int nErrorCode)
{
    if (nErrorCode != 0) return;
    ReadChunk(TRUE);
}

void CRemoteSocket::OnSend(int nErrorCode)
{
    if (m_queue.Flush(*this)) m_pOwner->OnRemoteDrained();
}

void CRemoteSocket::OnConnect(int nErrorCode)
{
    CClientSocket* pOwner = m_pOwner;
    if (nErrorCode != 0) {
        pOwner->SendToClient(CString("Unable to connect!\n\r"));
        CString strError;
        strError.Format("%d", nErrorCode);
        g_console.AddLog(pOwner->GetPeerText() + " failed to connect! (Error: " + strError + " )");
        m_queue.Empty();
        pOwner->EndAfterFlush();
        return;
    }
    m_bConnected = TRUE;
    pOwner->SendToClient(CString("OK!\n\r"));
    g_console.AddLog(pOwner->GetPeerText() + " successfully tunneled to " + GetPeerText());
    // What the client sent with and after its request is relayed now, and
    // counted now.
    if (pOwner->m_nUncounted > 0) g_console.AddTransferred(pOwner->m_nUncounted);
    pOwner->m_nUncounted = 0;
    if (m_queue.Flush(*this)) pOwner->OnRemoteDrained();
}

void CRemoteSocket::OnClose(int nErrorCode)
{
    g_console.AddLog("Remote (" + GetPeerText() + ") closed connection.");
    m_bHostClosed = TRUE;
    m_queue.Empty();
    m_pOwner->EndAfterFlush();
}
