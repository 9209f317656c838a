#include "relay/ClientSocket.h"

#include <cstdlib>

#include "console/ConsoleDlg.h"

namespace {
// Telnet commands (a client on the telnet port negotiates options before
// the user types anything).
constexpr unsigned char kIac = 0xFF;
constexpr unsigned char kSe = 0xF0;
constexpr unsigned char kSb = 0xFA;
constexpr unsigned char kWill = 0xFB;
constexpr unsigned char kDont = 0xFE;

enum TelnetState { kText, kAfterIac, kOptionByte, kSubnegotiation, kSubnegotiationIac };

void RemoveFromTable(int nIndex)
{
    g_console.m_listenSocket.RemoveSession(nIndex);
}
} // namespace

CClientSocket::CClientSocket()
    : m_bTunnel(0),
      m_nIndex(0),
      m_bEnding(FALSE),
      m_bClientClosed(FALSE),
      m_nTelnetState(kText),
      m_nRequestBytes(0),
      m_nUncounted(0)
{
}

CClientSocket::~CClientSocket() = default;

CString CClientSocket::GetPeerText()
{
    return PeerTextOf(*this);
}

void CClientSocket::SendToClient(const char* bytes, int nLength)
{
    m_queue.Write(*this, bytes, nLength);
}

void CClientSocket::OnReceive(int nErrorCode)
{
    if (nErrorCode != 0) return;
    ReadChunk(TRUE);
}

void CClientSocket::ReadChunk(BOOL bEvent)
{
    // The remote leg still holds the last chunk: read on once it is out.
    if (m_bTunnel && !m_bEnding && !m_remote.CanTakeMore()) return;
    char buffer[1024];
    int n = ReceiveChunk(*this, buffer, bEvent);
    if (n <= 0) return;
    if (m_bEnding) return; // the session is going; its input has nowhere to go
    if (m_bTunnel) {
        m_remote.Relay(buffer, n);
        g_console.AddTransferred(n);
        return;
    }
    TakeRequestBytes(buffer, n);
}

// Collects the request text up to the first line feed. Telnet commands are
// kept for the destination, zero bytes are left out, and what follows the
// line feed is relayed once connected.
void CClientSocket::TakeRequestBytes(const char* bytes, int nLength)
{
    const int nHeldBefore = m_remote.m_queue.GetLength();
    int nLineEnd = -1;
    for (int i = 0; i < nLength && nLineEnd < 0; ++i) {
        const unsigned char ch = static_cast<unsigned char>(bytes[i]);
        switch (m_nTelnetState) {
        case kText:
            if (ch == kIac) {
                m_nTelnetState = kAfterIac;
            } else if (ch != 0) {
                m_strRequest += static_cast<char>(ch);
                if (ch == '\n') nLineEnd = i;
            }
            break;
        case kAfterIac:
            if (ch == kIac) { // an escaped data byte 0xFF
                m_strRequest += static_cast<char>(ch);
                m_nTelnetState = kText;
                break;
            }
            m_remote.m_queue.Hold(reinterpret_cast<const char*>(&kIac), 1);
            m_remote.m_queue.Hold(bytes + i, 1);
            m_nTelnetState = ch == kSb ? kSubnegotiation : (ch >= kWill && ch <= kDont) ? kOptionByte : kText;
            break;
        case kOptionByte:
            m_remote.m_queue.Hold(bytes + i, 1);
            m_nTelnetState = kText;
            break;
        case kSubnegotiation:
            m_remote.m_queue.Hold(bytes + i, 1);
            if (ch == kIac) m_nTelnetState = kSubnegotiationIac;
            break;
        case kSubnegotiationIac:
            m_remote.m_queue.Hold(bytes + i, 1);
            m_nTelnetState = ch == kSe ? kText : kSubnegotiation;
            break;
        }
        if (nLineEnd < 0 && ++m_nRequestBytes > kMaxRequestBytes) break;
    }
    if (nLineEnd < 0) {
        g_console.AddTransferred(nLength);
        if (m_nRequestBytes > kMaxRequestBytes) {
            m_bTunnel = 1;
            m_strRequest.TrimRight();
            int nBlank = m_strRequest.Find(' ');
            CString strHost = nBlank < 0 ? CString() : m_strRequest.Left(nBlank);
            Refuse("\n\rBad address name!\n\r", "Bad address name: " + strHost);
        }
        return;
    }
    const int nAfter = nLength - nLineEnd - 1;
    m_remote.m_queue.Hold(bytes + nLineEnd + 1, nAfter);
    m_nUncounted = m_remote.m_queue.GetLength() - nHeldBefore;
    HandleRequestLine();
}

void CClientSocket::HandleRequestLine()
{
    m_strRequest.TrimRight();
    m_bTunnel = 1;
    const int nFirstBlank = m_strRequest.Find(' ');
    const CString strHost = nFirstBlank < 0 ? CString() : m_strRequest.Left(nFirstBlank);
    const int nLastBlank = m_strRequest.ReverseFind(' ');
    const CString strPort = nLastBlank < 0 ? m_strRequest : m_strRequest.Mid(nLastBlank);
    g_console.AddLog(GetPeerText() + " requests connection to: " + strHost + ":" + strPort);
    if (strHost.IsEmpty()) {
        Refuse("\n\rBad address name!\n\r", "Bad address name: " + strHost);
        return;
    }
    const int nPort = std::atoi(strPort);
    if (inet_addr(strHost) == INADDR_NONE && gethostbyname(strHost) == nullptr) {
        Refuse("\n\rUnable to resolve that address!\n\r", "Unable to resolve: " + strHost);
        return;
    }
    SendToClient(CString("\n\rTrying to patch you through... "));
    if (!m_remote.Create(0, SOCK_STREAM, 63, nullptr)) {
        // Without a socket (the process is out of descriptors) nothing would
        // ever report on this connection: it fails now, as a refused one
        // does, and the client is told.
        m_remote.SetOwner(this);
        m_remote.OnConnect(CAsyncSocket::GetLastError());
        return;
    }
    // Interactive traffic: never wait for delayed acknowledgements.
    int on = 1;
    m_remote.SetSockOpt(TCP_NODELAY, &on, sizeof on, IPPROTO_TCP);
    m_remote.SetOwner(this);
    m_remote.Connect(strHost, static_cast<UINT>(nPort));
}

void CClientSocket::Refuse(const char* message, const CString& strLogLine)
{
    SendToClient(CString(message));
    g_console.AddLog(strLogLine);
    EndAfterFlush();
}

void CClientSocket::EndAfterFlush()
{
    m_remote.Close();
    m_remote.m_queue.Empty();
    if (m_queue.IsEmpty() || m_bClientClosed) {
        RemoveFromTable(m_nIndex);
        return;
    }
    m_bEnding = TRUE;
}

void CClientSocket::OnSend(int nErrorCode)
{
    if (!m_queue.Flush(*this)) return;
    if (m_bEnding) {
        RemoveFromTable(m_nIndex);
        return;
    }
    // The client caught up: take the remote host's next chunk.
    if (m_remote.IsConnected() && !m_remote.m_bHostClosed) m_remote.ReadChunk(FALSE);
}

void CClientSocket::OnRemoteDrained()
{
    if (m_bClientClosed) {
        RemoveFromTable(m_nIndex);
        return;
    }
    ReadChunk(FALSE);
}

void CClientSocket::OnClose(int nErrorCode)
{
    // What the client sent before closing still reaches the remote host.
    const BOOL bDeliverFirst = m_bTunnel && !m_bEnding && !m_remote.m_bHostClosed &&
                               m_remote.m_hSocket != INVALID_SOCKET && m_remote.HasWaitingBytes();
    if (!bDeliverFirst) m_remote.Close();
    g_console.AddLog(GetPeerText() + " disconnected.");
    if (bDeliverFirst) {
        m_bClientClosed = TRUE;
        return;
    }
    RemoveFromTable(m_nIndex);
}
