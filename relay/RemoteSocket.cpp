#include "relay/RemoteSocket.h"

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
    // An IPv6 address is bracketed so its port stands apart.
    if (strAddress.Find(':') >= 0) return "[" + strAddress + "]" + strPort;
    return strAddress + strPort;
}

int ReceiveChunk(CAsyncSocket& socket, char (&buffer)[1024], BOOL bEvent, CServiceReport& report)
{
    int n = socket.Receive(buffer, sizeof(buffer));
    if (n == 0) {
        if (bEvent) report.AddLog(PeerTextOf(socket) + " closed connection.");
    } else if (n == SOCKET_ERROR) {
        // Reading again outside a notification, finding nothing is no error.
        if (bEvent || CAsyncSocket::GetLastError() != WSAEWOULDBLOCK)
            report.AddLog(PeerTextOf(socket) + " ERROR reading data!");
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
    if (!m_bConnected) {
        m_queue.Hold(bytes, nLength);
        return FALSE;
    }
    return m_queue.Write(*this, bytes, nLength);
}

BOOL CRemoteSocket::CanTakeMore() const
{
    if (!m_bConnected) return m_queue.GetLength() < kHoldLimit;
    return m_queue.IsEmpty();
}

void CRemoteSocket::ReadChunk(BOOL bEvent)
{
    // The client has not taken the last chunk yet: read on once it has.
    if (!m_bHostClosed && m_pOwner->m_queue.IsEmpty()) {
        char buffer[1024];
        const int n = ReceiveChunk(*this, buffer, bEvent, m_pOwner->Report());
        if (n > 0) {
            m_pOwner->NoteMovement();
            m_pOwner->SendToClient(buffer, n);
            m_pOwner->Report().AddTransferred(n);
        }
    }
    m_pOwner->PassOnEnds();
}

void CRemoteSocket::OnReceive(int nErrorCode)
{
    if (nErrorCode != 0) return;
    ReadChunk(TRUE);
}

void CRemoteSocket::OnSend(int nErrorCode)
{
    const BOOL bDrained = m_queue.Flush(*this);
    m_pOwner->NoteMovement();
    if (bDrained) m_pOwner->OnRemoteDrained();
}

void CRemoteSocket::OnConnect(int nErrorCode)
{
    CClientSocket* pOwner = m_pOwner;
    if (nErrorCode != 0) {
        pOwner->SendToClient(CString("Unable to connect!\n\r"));
        CString strError;
        strError.Format("%d", nErrorCode);
        pOwner->Report().AddLog(pOwner->GetPeerText() + " failed to connect! (Error: " + strError + " )");
        m_queue.Empty();
        pOwner->EndAfterFlush();
        return;
    }
    m_bConnected = TRUE;
    pOwner->OnRemoteConnected();
    pOwner->SendToClient(CString("OK!\n\r"));
    pOwner->Report().AddLog(pOwner->GetPeerText() + " successfully tunneled to " + GetPeerText());
    // What the client sent with and after its request is relayed now, and
    // counted now.
    if (pOwner->m_nUncounted > 0) pOwner->Report().AddTransferred(pOwner->m_nUncounted);
    pOwner->m_nUncounted = 0;
    if (m_queue.Flush(*this)) pOwner->OnRemoteDrained();
}

void CRemoteSocket::OnClose(int nErrorCode)
{
    m_pOwner->Report().AddLog("Remote (" + GetPeerText() + ") closed connection.");
    m_bHostClosed = TRUE;
    m_pOwner->OnRemoteEnded(nErrorCode);
}
