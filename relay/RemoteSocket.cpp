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

CString PeerTextOfAddress(const platform::SocketAddress& address)
{
    CString strPort;
    strPort.Format(":%d", address.empty() ? 0 : static_cast<int>(address.port()));
    if (address.empty()) return strPort;
    const CString strAddress(platform::AddressText(address).c_str());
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

CRemoteSocket::CRemoteSocket()
    : m_pOwner(nullptr), m_bConnected(FALSE), m_bHostEnded(FALSE), m_bSendsShut(FALSE), m_bGone(FALSE)
{
}

CRemoteSocket::~CRemoteSocket() = default;

void CRemoteSocket::SetOwner(CClientSocket* pOwner)
{
    m_pOwner = pOwner;
}

CString CRemoteSocket::GetPeerText()
{
    // The host is known once connected; until then it is asked each time.
    if (!m_bConnected) return PeerTextOf(*this);
    if (m_strPeerText.IsEmpty()) m_strPeerText = PeerTextOf(*this);
    return m_strPeerText;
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
    // Tested before a chunk is added, not after: at 4095 held bytes this is still TRUE, so a
    // 1024-byte chunk can bring the queue to 5119.
    if (!m_bConnected) return m_queue.GetLength() < kHoldLimit;
    return m_queue.IsEmpty();
}

void CRemoteSocket::ShutSends()
{
    ShutDown(CAsyncSocket::sends);
    m_bSendsShut = TRUE;
}

void CRemoteSocket::Freeze()
{
    ShutDown(CAsyncSocket::both);
    m_bSendsShut = TRUE;
    m_bFrozen = TRUE;
}

void CRemoteSocket::TakeAsGone()
{
    // Skipped when OnClose has already set m_bHostEnded and logged the close, so a reset seen
    // there gives one line, not two.
    if (!m_bHostEnded) m_pOwner->Report().AddLog("Remote (" + GetPeerText() + ") closed connection.");
    m_bHostEnded = TRUE;
    m_bGone = TRUE;
    m_queue.Empty();
}

void CRemoteSocket::ReadChunk(BOOL bEvent)
{
    // The client has not taken the last chunk yet: read on once it has.
    if (!m_bHostEnded && m_pOwner->CanTakeMore()) {
        char buffer[1024];
        const int n = ReceiveChunk(*this, buffer, bEvent, m_pOwner->Report());
        // A read that fails for good is the host's reset.
        if (n == SOCKET_ERROR && CAsyncSocket::GetLastError() != WSAEWOULDBLOCK) TakeAsGone();
        if (n > 0) {
            m_pOwner->NoteMovement();
            m_pOwner->SendToClient(buffer, n);
            m_pOwner->Report().AddTransferred(n);
        }
    }
    // Kept last: the session may end in this call, so no member is touched after it.
    m_pOwner->SettleEnds();
}

void CRemoteSocket::OnReceive(int nErrorCode)
{
    // A frozen connection's end is the relay's own doing; what it still
    // holds is read by the session.
    if (m_bFrozen) {
        m_pOwner->SettleEnds();
        return;
    }
    if (nErrorCode != 0) return;
    ReadChunk(TRUE);
}

void CRemoteSocket::OnSend(int nErrorCode)
{
    const BOOL bDrained = m_queue.Flush(*this);
    m_pOwner->NoteMovement();
    // Flush also returns TRUE when the send failed for good and the queue was dropped, so the
    // owner tells the two apart through HasBrokenSends.
    if (bDrained) m_pOwner->OnRemoteDrained();
}

void CRemoteSocket::OnConnect(int nErrorCode)
{
    if (nErrorCode != 0) {
        m_pOwner->OnRemoteFailed(nErrorCode);
        return;
    }
    // Set before the owner is told, so bytes relayed from that call go through Write, which puts
    // them behind those already held.
    m_bConnected = TRUE;
    m_pOwner->OnRemoteConnected();
    // What the client sent with and after its request goes out now.
    if (m_queue.Flush(*this)) m_pOwner->OnRemoteDrained();
}

void CRemoteSocket::OnClose(int nErrorCode)
{
    if (m_bFrozen) {
        m_pOwner->SettleEnds();
        return;
    }
    m_pOwner->Report().AddLog("Remote (" + GetPeerText() + ") closed connection.");
    m_bHostEnded = TRUE;
    // A reset: nothing reaches the host any more.
    if (nErrorCode != 0) TakeAsGone();
    m_pOwner->OnRemoteEnded();
}

void CRemoteSocket::Close()
{
    // The owner hears while the handle is still open, so it can withdraw its published tunnel
    // before the system may reuse that handle.
    if (m_pOwner && HasSocket()) m_pOwner->OnRemoteClosing();
    CAsyncSocket::Close();
}
