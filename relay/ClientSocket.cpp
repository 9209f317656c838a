#include "relay/ClientSocket.h"

#include <algorithm>
#include <cstdlib>


CClientSocket::CClientSocket()
    : m_nState(kReadingRequest),
      m_nIndex(0),
      m_bClientEnded(FALSE),
      m_bClientGone(FALSE),
      m_bClientShut(FALSE),
      m_bResetClient(FALSE),
      m_bFinishing(FALSE),
      m_dwBoundFrom(0),
      m_nUncounted(0),
      m_nUnsentSeen(0),
      m_nLookup(0),
      m_pListener(nullptr),
      m_pLoop(nullptr)
{
}

// Deletes the session: nothing of it may be used after this.
void CClientSocket::RemoveFromTable()
{
    if (m_pListener) m_pListener->RemoveSession(this);
}

namespace {
// The socket's Close resets its connection instead of ending it in order.
void MakeCloseAbortive(CAsyncSocket& socket)
{
    linger hard{1, 0};
    socket.SetSockOpt(SO_LINGER, &hard, sizeof hard);
}
} // namespace

CClientSocket::~CClientSocket()
{
    // A lookup that answers after the session is gone is forgotten.
    platform::CancelLookup(m_nLookup);
}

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
    // While the relay stops nothing more is taken from the client.
    if (m_nState == kClosing) {
        SettleEnds();
        return;
    }
    // The remote leg still holds the last chunk: read on once it is out.
    const BOOL bPassingOn = IsPassingOn();
    // After its end the client has nothing more to read.
    if (!m_bClientEnded && (!bPassingOn || m_remote.CanTakeMore())) {
        char buffer[1024];
        const int n = ReceiveChunk(*this, buffer, bEvent, Report());
        // A read that fails for good is the client's reset, as if it had
        // been told (the socket tells of a reset only once).
        if (n == SOCKET_ERROR && CAsyncSocket::GetLastError() != WSAEWOULDBLOCK && !m_bClientGone) {
            if (!m_bClientEnded) Report().AddLog(GetPeerText() + " disconnected.");
            m_bClientEnded = TRUE;
            m_bClientGone = TRUE;
            if (IsPassingOn()) StartBound();
        }
        if (n > 0 && m_nState == kReadingRequest) {
            TakeRequestBytes(buffer, n);
            return;
        }
        // While the session ends its input has nowhere to go.
        if (n > 0 && bPassingOn) {
            NoteMovement();
            m_remote.Relay(buffer, n);
            Report().AddTransferred(n);
        }
    }
    SettleEnds();
}

// Collects the request text up to the first line feed. Telnet commands are
// kept for the destination and what follows the line feed is relayed once
// connected.
void CClientSocket::TakeRequestBytes(const char* bytes, int nLength)
{
    const CRequestReader::Result result = m_reader.Take(bytes, nLength);
    m_remote.Relay(result.passOn.data(), static_cast<int>(result.passOn.size()));
    if (!result.bComplete) {
        Report().AddTransferred(nLength);
        if (result.bOverflowed) Refuse("\n\rBad address name!\n\r", "Bad address name: " + m_reader.GetHost());
        return;
    }
    m_nUncounted = static_cast<int>(result.passOn.size());
    HandleRequestLine();
}

void CClientSocket::HandleRequestLine()
{
    // 1. The request line: host text before the first blank, port text
    //    from the last blank on; logged as it stands.
    m_nState = kResolving;
    m_strHost = m_reader.GetHost();
    m_strPort = m_reader.GetPort();
    Report().AddLog(GetPeerText() + " requests connection to: " + m_strHost + ":" + m_strPort);
    // 2. No host: refused.
    if (m_strHost.IsEmpty()) {
        Refuse("\n\rBad address name!\n\r", "Bad address name: " + m_strHost);
        return;
    }
    // 3. The port; one out of range reaches nothing, as port 0 does not.
    const int nPort = std::atoi(m_strPort);
    const uint16_t port = nPort > 0 && nPort <= 65535 ? static_cast<uint16_t>(nPort) : 0;
    // 4. A numeric host is connected to at once; a name is looked up off
    //    the loop, and the client hears nothing until it is answered.
    platform::SocketAddress numeric;
    if (platform::ParseNumericAddress(m_strHost, port, numeric)) {
        OnHostResolved(0, {numeric});
        return;
    }
    m_nLookup = platform::LookUpHost(std::string(m_strHost.GetString()), port,
                                     [this](int nErrorCode, platform::SocketAddressList addresses) {
                                         m_nLookup = 0;
                                         OnHostResolved(nErrorCode, std::move(addresses));
                                     });
}

void CClientSocket::OnHostResolved(int nErrorCode, platform::SocketAddressList addresses)
{
    // 1. No address: refused.
    //    A name server that did not answer in time is told apart in the
    //    log, after the host so the line still begins as every other
    //    refusal of a name does: the name may well exist.
    if (nErrorCode != 0 || addresses.empty()) {
        Refuse("\n\rUnable to resolve that address!\n\r",
               "Unable to resolve: " + m_strHost + (nErrorCode == WSATRY_AGAIN ? " (name server did not answer)" : ""));
        return;
    }
    // 2. This host's loopback, and the relay itself, are kept for clients
    //    on this host.
    if (!LeaveOutThisHost(addresses)) {
        Refuse("\n\rThat address is not allowed!\n\r",
               GetPeerText() + " is not allowed to connect to: " + m_strHost + ":" + m_strPort);
        return;
    }
    // 3. Every address is tried, the families taking turns.
    SendToClient(CString("\n\rTrying to patch you through... "));
    m_nState = kConnecting;
    ConnectRemote(platform::InterleaveFamilies(addresses));
}

void CClientSocket::ConnectRemote(const platform::SocketAddressList& addresses)
{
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
    m_remote.ConnectToAny(addresses);
}

BOOL CClientSocket::IsLocalClient()
{
    platform::SocketAddress peer;
    int nLength = sizeof(peer.storage);
    if (!GetPeerName(peer.get(), &nLength)) return FALSE;
    peer.length = static_cast<socklen_t>(nLength);
    return platform::IsThisHostsAddress(peer);
}

// Leaves out loopback and unspecified addresses, and the relay's own
// listener by any of this host's addresses, for a client that is not on
// this host; FALSE when nothing is left to try. A session to the relay
// itself would have the relay for its client, which is on this host: the
// loopback would be one hop away.
BOOL CClientSocket::LeaveOutThisHost(platform::SocketAddressList& addresses)
{
    const auto isKept = [this](const platform::SocketAddress& a) {
        return platform::IsLoopbackOrUnspecified(a) || (m_pListener && m_pListener->IsReachedAt(a));
    };
    if (std::none_of(addresses.begin(), addresses.end(), isKept) || IsLocalClient()) return TRUE;
    std::erase_if(addresses, isKept);
    return !addresses.empty();
}

void CClientSocket::Refuse(const char* message, const CString& strLogLine)
{
    SendToClient(CString(message));
    Report().AddLog(strLogLine);
    EndAfterFlush();
}

void CClientSocket::OnRemoteConnected()
{
    m_nState = kRelaying;
    // From now on ident answers for this connection, asked by its peer.
    if (m_pListener) {
        sockaddr_storage peer{};
        int nPeerLength = sizeof peer;
        if (!m_remote.GetPeerName(reinterpret_cast<SOCKADDR*>(&peer), &nPeerLength)) nPeerLength = 0;
        m_pListener->PublishTunnel(this, m_remote.m_hSocket, reinterpret_cast<const SOCKADDR*>(&peer), nPeerLength);
    }
    SendToClient(CString("OK!\n\r"));
    Report().AddLog(GetPeerText() + " successfully tunneled to " + m_remote.GetPeerText());
    // What the client sent with and after its request is relayed now, and
    // counted now.
    if (m_nUncounted > 0) Report().AddTransferred(m_nUncounted);
    m_nUncounted = 0;
}

void CClientSocket::OnRemoteFailed(int nErrorCode)
{
    SendToClient(CString("Unable to connect!\n\r"));
    CString strError;
    strError.Format("%d", nErrorCode);
    Report().AddLog(GetPeerText() + " failed to connect! (Error: " + strError + " )");
    EndAfterFlush();
}

void CClientSocket::OnSend(int nErrorCode)
{
    const BOOL bDrained = m_queue.Flush(*this);
    NoteMovement();
    if (!bDrained) return;
    // The client caught up: take the remote host's next chunk (not while
    // the relay stops: then the session is judged instead).
    if (m_nState == kRelaying && !m_remote.HasHostEnded()) {
        m_remote.ReadChunk(FALSE);
        return;
    }
    SettleEnds();
}

void CClientSocket::OnRemoteClosing()
{
    if (m_pListener) m_pListener->ClearTunnel(this);
}

void CClientSocket::OnRemoteDrained()
{
    // A client that has gone is read no more: only what it sent was waited
    // for.
    if (m_bClientGone) {
        SettleEnds();
        return;
    }
    ReadChunk(FALSE);
}

// ---------------------------------------------------------------------------
// How a session ends. Each leg notes what happened to it (its peer's end,
// a reset, a send that failed for good); the two handlers below add the
// session's part. Whatever moved bytes or saw an end calls SettleEnds as
// its last act, and the rules that read those notes are all in it; the
// time bounds follow it.

void CClientSocket::OnClose(int nErrorCode)
{
    Report().AddLog(GetPeerText() + " disconnected.");
    m_bClientEnded = TRUE;
    // A reset: nothing reaches the client any more. Either end starts the
    // idle bound of a session that passes bytes on, counted from now: what
    // the client sent may still be on its way to the remote host.
    if (nErrorCode != 0) m_bClientGone = TRUE;
    if (IsPassingOn()) StartBound();
    SettleEnds();
}

void CClientSocket::OnRemoteEnded()
{
    // An orderly end says the host sends no more, not that it reads no
    // more: what the client sent still reaches it, even once the client
    // has gone (rule 3 below).
    if (!m_remote.HasGone()) StartBound();
    SettleEnds();
}

// The first rule that applies decides. A reset of the remote host is
// weighed before the client's failed sends, the client's going before the
// remote host's failed sends.
void CClientSocket::SettleEnds()
{
    switch (m_nState) {
    case kReadingRequest:
        // An end before the request line is complete ends the session.
        if (m_bClientEnded) RemoveFromTable();
        return;
    case kEnding:
        SettleEnding();
        return;
    case kClosing:
        SettleClosing();
        return;
    case kResolving:
    case kConnecting:
    case kRelaying:
        break;
    }
    // 1. The remote host reset: the client gets what waits for it, then
    //    the reset.
    if (m_remote.HasGone()) {
        m_bResetClient = TRUE;
        EndAfterFlush();
        return;
    }
    // 2. A client whose sends fail for good has gone, as if it had reset.
    if (m_queue.IsBroken() && !m_bClientGone) {
        if (!m_bClientEnded) Report().AddLog(GetPeerText() + " disconnected.");
        m_bClientEnded = TRUE;
        m_bClientGone = TRUE;
        StartBound();
    }
    // 3. The client has gone: what it sent still reaches the remote host
    //    (once its name is answered and its connection made), then the
    //    session ends.
    if (m_bClientGone) {
        m_queue.Empty();
        const BOOL bOnItsWay = m_nState == kResolving ? m_nLookup != 0 : m_remote.HasSocket();
        if (bOnItsWay && m_remote.HasWaitingBytes()) return;
        m_remote.Close();
        RemoveFromTable();
        return;
    }
    // 4. A remote host whose sends fail for good has gone likewise: the
    //    client gets what waits for it and then the reset.
    if (m_remote.HasBrokenSends()) {
        m_remote.TakeAsGone();
        m_bResetClient = TRUE;
        EndAfterFlush();
        return;
    }
    // 5. The client's end goes to the remote host after everything the
    //    client sent before it.
    if (m_bClientEnded && !m_remote.HasShutSends() && m_remote.IsConnected() && !m_remote.HasWaitingBytes())
        m_remote.ShutSends();
    // 6. The remote host's end goes to the client likewise.
    if (m_remote.HasHostEnded() && !m_bClientShut && m_queue.IsEmpty()) {
        ShutDown(CAsyncSocket::sends);
        m_bClientShut = TRUE;
    }
    // 7. Both have ended and everything has been delivered.
    if (m_bClientShut && m_remote.HasShutSends()) RemoveFromTable();
}

// The last words have been sent, or can never reach the client. After the
// remote host's reset the client is reset too, once it has acknowledged
// everything: a reset destroys what its system has not taken yet.
void CClientSocket::SettleEnding()
{
    if (m_bClientGone) {
        RemoveFromTable();
        return;
    }
    if (!m_queue.IsEmpty()) return;
    if (m_bResetClient) {
        const int nUnsent = GetUnsentLength(TRUE);
        if (nUnsent > 0) {
            // The client taking what the system holds for it is movement
            // too, though no notification tells of it.
            if (nUnsent < m_nUnsentSeen) NoteMovement();
            m_nUnsentSeen = nUnsent;
            if (m_pLoop) m_pLoop->WatchDeliveries();
            return;
        }
        MakeCloseAbortive(*this);
    }
    RemoveFromTable();
}

BOOL CClientSocket::HoldsBytesForClient()
{
    return !m_queue.IsEmpty() || GetUnsentLength() > 0 || m_remote.GetReceivedLength() > 0;
}

BOOL CClientSocket::HoldsBytesForRemote()
{
    return m_remote.HasWaitingBytes() || m_remote.GetUnsentLength() > 0 || GetReceivedLength() > 0;
}

void CClientSocket::PassOnReceived()
{
    char buffer[1024];
    BOOL bMoved = TRUE;
    // Each round takes from what was read already, so the rounds end.
    while (bMoved) {
        bMoved = FALSE;
        const int nForRemote = std::min(GetReceivedLength(), static_cast<int>(sizeof buffer));
        if (nForRemote > 0 && m_remote.IsConnected() && !m_remote.HasGone() && !m_remote.HasWaitingBytes()) {
            const int n = Receive(buffer, nForRemote);
            if (n > 0) {
                m_remote.Relay(buffer, n);
                Report().AddTransferred(n);
                bMoved = TRUE;
            }
        }
        const int nForClient = std::min(m_remote.GetReceivedLength(), static_cast<int>(sizeof buffer));
        if (nForClient > 0 && !m_bClientGone && m_queue.IsEmpty()) {
            const int n = m_remote.Receive(buffer, nForClient);
            if (n > 0) {
                SendToClient(buffer, n);
                Report().AddTransferred(n);
                bMoved = TRUE;
            }
        }
    }
}

void CClientSocket::Finish()
{
    m_bFinishing = TRUE;
    // A session already ending goes on its own way, within the same bound.
    if (m_nState == kEnding) {
        SettleEnds();
        return;
    }
    platform::CancelLookup(m_nLookup);
    m_nLookup = 0;
    // Before the request line there is no destination to hold bytes for.
    if (m_nState == kReadingRequest) m_remote.DropWaiting();
    m_nState = kClosing;
    // Nothing more is read from either side: only write notifications
    // come from here on.
    AsyncSelect(FD_WRITE);
    if (m_remote.IsConnected()) m_remote.AsyncSelect(FD_WRITE);
    // What waits for a destination not connected yet can never reach it.
    if (!m_remote.IsConnected()) {
        if (m_remote.HasWaitingBytes()) {
            Cut();
            return;
        }
        m_remote.Close();
    }
    SettleEnds();
}

// Everything held has left: the session ends in order. Bytes that can no
// longer leave (their peer reset, or its sends failed) cut it at once;
// the rest wait, watched by the listener until its bound runs out.
void CClientSocket::SettleClosing()
{
    PassOnReceived();
    const BOOL bForClient = HoldsBytesForClient();
    const BOOL bForRemote = HoldsBytesForRemote();
    if (!bForClient && !bForRemote) {
        RemoveFromTable();
        return;
    }
    const BOOL bClientLost = m_bClientGone || m_queue.IsBroken();
    const BOOL bRemoteLost = m_remote.HasGone() || m_remote.HasBrokenSends();
    if ((bForClient && bClientLost) || (bForRemote && bRemoteLost)) {
        Cut();
        return;
    }
    if (m_pLoop) m_pLoop->WatchDeliveries();
}

void CClientSocket::Cut()
{
    if (m_pListener) m_pListener->NoteCut();
    MakeCloseAbortive(*this);
    MakeCloseAbortive(m_remote);
    RemoveFromTable();
}

void CClientSocket::EndAfterFlush()
{
    m_remote.Close();
    m_remote.DropWaiting();
    platform::CancelLookup(m_nLookup);
    m_nLookup = 0;
    m_nState = kEnding;
    // The idle bound counts from now while something is still to reach
    // the client: bytes in the queue, or in the system ahead of a reset.
    if ((!m_queue.IsEmpty() || m_bResetClient) && !m_bClientGone) StartBound();
    SettleEnds();
}

void CClientSocket::StartBound()
{
    m_dwBoundFrom = CListenSocket::Now();
    if (m_pLoop) m_pLoop->WatchBounds();
}

BOOL CClientSocket::HasRunOut(DWORD dwNow) const
{
    const DWORD dwElapsed = dwNow - m_dwBoundFrom;
    if (m_nState == kReadingRequest) return dwElapsed >= kRequestTimeoutMs;
    return IsWindingDown() && dwElapsed >= kEndedIdleMs;
}

void CClientSocket::OnBoundRunOut()
{
    if (m_nState == kReadingRequest) {
        Refuse("\n\rNo destination given, closing.\n\r", GetPeerText() + " gave no destination, closing.");
        return;
    }
    Report().AddLog(GetPeerText() + " idle after a close, closing.");
    // A side that has not taken what was held for it hears of the loss.
    if (m_bResetClient || HoldsBytesForClient()) MakeCloseAbortive(*this);
    if (HoldsBytesForRemote()) MakeCloseAbortive(m_remote);
    m_bClientGone = TRUE;
    m_remote.Close();
    RemoveFromTable();
}
