#include "relay/ClientSocket.h"

#include "afx/proxyheader.h"

#include <algorithm>
#include <cstdlib>


CClientSocket::CClientSocket()
    : m_nState(kReadingRequest),
      m_bClientEnded(FALSE),
      m_bClientGone(FALSE),
      m_bClientShut(FALSE),
      m_bResetClient(FALSE),
      m_bFinishing(FALSE),
      m_dwBoundFrom(0),
      m_nUncounted(0),
      m_nUnsentSeen(0),
      m_nLookup(0),
      m_nRequestPort(0),
      m_bNameAllowed(FALSE),
      m_pHost(nullptr)
{
}

// Deletes the session: nothing of it may be used after this.
void CClientSocket::RemoveFromTable()
{
    if (m_pHost) m_pHost->RemoveSession(this);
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

// Made once: every line of the session names its client, and the client
// does not change (a balancer's header names it before the first line).
CString CClientSocket::GetPeerText()
{
    if (m_strPeerText.IsEmpty()) m_strPeerText = m_namedClient.empty() ? PeerTextOf(*this) : PeerTextOfAddress(m_namedClient);
    return m_strPeerText;
}

platform::SocketAddress CClientSocket::GetClientAddress()
{
    if (!m_namedClient.empty()) return m_namedClient;
    platform::SocketAddress peer;
    int nLength = sizeof(peer.storage);
    if (!GetPeerName(peer.get(), &nLength)) return {};
    peer.length = static_cast<socklen_t>(nLength);
    return peer;
}

void CClientSocket::AwaitProxyHeader()
{
    m_nState = kAwaitingProxyHeader;
    StartBound();
}

// A trusted balancer's connection begins with the PROXY header that names
// the client; what follows it is the client's own, its request line first.
void CClientSocket::TakeProxyHeaderBytes(const char* bytes, int nLength)
{
    m_strProxyBytes.append(bytes, static_cast<size_t>(nLength));
    const platform::ProxyHeader header = platform::ParseProxyHeader(m_strProxyBytes.data(), m_strProxyBytes.size());
    if (header.status == platform::ProxyHeader::Status::Incomplete) return;
    if (header.status == platform::ProxyHeader::Status::Bad) {
        Report().AddLog("Client " + GetPeerText() + " sent no valid PROXY header (" + CString(header.reason.c_str()) +
                        "), closing.");
        RemoveFromTable();
        return;
    }
    const std::string strRest = m_strProxyBytes.substr(header.consumed);
    m_strProxyBytes.clear();
    m_strProxyBytes.shrink_to_fit();
    if (header.isLocal) {
        m_pHost->AnswerHealthCheck(this);
        return;
    }
    m_namedClient = header.source;
    m_strPeerText.Empty();
    m_nState = kReadingRequest;
    // The rules may turn the client away: then the session is gone.
    if (!m_pHost->Welcome(this)) return;
    if (!strRest.empty()) TakeRequestBytes(strRest.data(), static_cast<int>(strRest.size()));
}

void CClientSocket::SendToClient(const char* bytes, int nLength)
{
    m_bRemoteSentLast = TRUE;
    m_queue.Write(*this, bytes, nLength);
}

void CClientSocket::OnReceive(int nErrorCode)
{
    // A frozen connection's end is the relay's own doing; what it still
    // holds is read by SettleClosing.
    if (m_bClientFrozen) {
        SettleEnds();
        return;
    }
    if (nErrorCode != 0) return;
    ReadChunk(TRUE);
}

void CClientSocket::ReadChunk(BOOL bEvent)
{
    // The remote leg still holds the last chunk: read on once it is out.
    // While the relay stops, what the client sent still goes on to a
    // connected destination.
    const BOOL bPassingOn = IsPassingOn() || (m_nState == kClosing && m_remote.IsConnected() && !m_remote.HasGone() &&
                                              !m_remote.IsFrozen());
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
        if (n > 0 && m_nState == kAwaitingProxyHeader) {
            TakeProxyHeaderBytes(buffer, n);
            return;
        }
        // While the session ends its input has nowhere to go.
        if (n > 0 && bPassingOn) {
            NoteMovement();
            m_bRemoteSentLast = FALSE;
            m_remote.Relay(buffer, n);
            Report().AddTransferred(n);
        }
    }
    SettleEnds();
}

// Collects the request text up to the first line feed; what follows the
// line feed is relayed once connected.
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
    // 4. The rules may decide on the name alone, before any lookup.
    m_pRules = CAccessRules::GetCurrent();
    m_nRequestPort = port;
    const CAccessRules::Verdict verdict = m_pRules->NameVerdict(m_strHost, port);
    if (verdict == CAccessRules::kDenied) {
        RefuseDestination();
        return;
    }
    m_bNameAllowed = verdict == CAccessRules::kAllowed;
    // 5. A numeric host is connected to at once; a name is looked up off
    //    the loop, and the client hears nothing until it is answered.
    platform::SocketAddress numeric;
    if (platform::ParseNumericAddress(m_strHost, port, numeric)) {
        OnHostResolved(0, {numeric});
        return;
    }
    //    Its client's address (a balancer's client's, when named) is the
    //    asker, whose share of the lookup workers it takes.
    m_nLookup = platform::LookUpHost(std::string(m_strHost.GetString()), port,
                                     platform::AskerOfClient(GetClientAddress()),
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
        RefuseDestination();
        return;
    }
    // 3. The rules, on every address that would be tried: no spelling of
    //    a name gets round them.
    if (!m_bNameAllowed && m_pRules && !m_pRules->DestinationAllowed(m_strHost, addresses, m_nRequestPort)) {
        RefuseDestination();
        return;
    }
    // 4. Every address is tried, the families taking turns.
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

// A client behind a balancer is on this host only when its own address is.
BOOL CClientSocket::IsLocalClient()
{
    const platform::SocketAddress peer = GetClientAddress();
    return !peer.empty() && platform::IsThisHostsAddress(peer);
}

// Leaves out loopback and unspecified addresses, and the relay's own
// listener by any of this host's addresses, for a client that is not on
// this host; FALSE when nothing is left to try. A session to the relay
// itself would have the relay for its client, which is on this host: the
// loopback would be one hop away.
BOOL CClientSocket::LeaveOutThisHost(platform::SocketAddressList& addresses)
{
    const auto isKept = [this](const platform::SocketAddress& a) {
        return platform::IsLoopbackOrUnspecified(a) || (m_pHost && m_pHost->IsReachedAt(a));
    };
    if (std::none_of(addresses.begin(), addresses.end(), isKept) || IsLocalClient()) return TRUE;
    std::erase_if(addresses, isKept);
    return !addresses.empty();
}

void CClientSocket::RefuseDestination()
{
    Refuse("\n\rThat address is not allowed!\n\r",
           GetPeerText() + " is not allowed to connect to: " + m_strHost + ":" + m_strPort);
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
    if (m_pHost) {
        sockaddr_storage peer{};
        int nPeerLength = sizeof peer;
        if (!m_remote.GetPeerName(reinterpret_cast<SOCKADDR*>(&peer), &nPeerLength)) nPeerLength = 0;
        m_pHost->PublishTunnel(this, m_remote.m_hSocket, reinterpret_cast<const SOCKADDR*>(&peer), nPeerLength);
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
    if (m_pHost) m_pHost->ClearTunnel(this);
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
    if (m_bClientFrozen) {
        SettleEnds();
        return;
    }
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
    case kAwaitingProxyHeader:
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
        // The client's abort reaches the remote host as an abort, once the
        // host has taken everything sent before it: a reset destroys what
        // its system has not taken yet, and an orderly end would tell it
        // the stream was complete.
        if (m_remote.IsConnected() && !m_remote.HasGone()) {
            if (AwaitsAcknowledgement(m_remote)) return;
            MakeCloseAbortive(m_remote);
        }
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
        if (AwaitsAcknowledgement(*this)) return;
        MakeCloseAbortive(*this);
    }
    RemoveFromTable();
}

// A reset destroys what the peer's system has not taken yet, so it waits
// until the peer has acknowledged everything sent to it. No notification
// tells of that: the loop looks again, and the peer taking some is
// movement too.
BOOL CClientSocket::AwaitsAcknowledgement(CAsyncSocket& socket)
{
    const int nUnsent = socket.GetUnsentLength(TRUE);
    if (nUnsent == 0) return FALSE;
    if (nUnsent < m_nUnsentSeen) NoteMovement();
    m_nUnsentSeen = nUnsent;
    if (m_pHost) m_pHost->WatchDeliveries();
    return TRUE;
}

// What has left one peer for the other counts wherever it is: in the
// relay's queue, in a socket's output, read and not passed on, or still in
// the system's receive queue.
BOOL CClientSocket::HoldsBytesForClient()
{
    return !m_queue.IsEmpty() || GetUnsentLength() > 0 || m_remote.GetReceivedLength(TRUE) > 0;
}

BOOL CClientSocket::HoldsBytesForRemote()
{
    // Before a destination is connected, what the client types is its
    // request, not bytes for anyone.
    return m_remote.HasWaitingBytes() || m_remote.GetUnsentLength() > 0 ||
           GetReceivedLength(m_remote.IsConnected()) > 0;
}

void CClientSocket::PassOnReceived()
{
    char buffer[1024];
    BOOL bMoved = TRUE;
    // Each round takes from what was read already, so the rounds end.
    while (bMoved) {
        bMoved = FALSE;
        // What the system holds counts too: a frozen side tells of it no more.
        const int nForRemote = std::min(GetReceivedLength(TRUE), static_cast<int>(sizeof buffer));
        if (nForRemote > 0 && m_remote.IsConnected() && !m_remote.HasGone() && !m_remote.IsFrozen() &&
            !m_remote.HasWaitingBytes()) {
            const int n = Receive(buffer, nForRemote);
            if (n > 0) {
                m_bRemoteSentLast = FALSE;
                m_remote.Relay(buffer, n);
                Report().AddTransferred(n);
                bMoved = TRUE;
            }
        }
        const int nForClient = std::min(m_remote.GetReceivedLength(TRUE), static_cast<int>(sizeof buffer));
        if (nForClient > 0 && !m_bClientGone && !m_bClientFrozen && m_queue.IsEmpty()) {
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
    if (m_nState == kReadingRequest || m_nState == kAwaitingProxyHeader) m_remote.DropWaiting();
    // Both sides go on being relayed: what has left a peer reaches the
    // other if it can, within the bound.
    m_nState = kClosing;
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

// Everything that had left either peer has reached the other: the session
// ends in order. Bytes that can no longer leave (their peer reset, its
// sends failed, or it takes nothing more) cut it at once; the rest go on,
// watched by the loop until the bound runs out and cuts the session, so a
// side that does not get all of it hears of the loss by a reset, never by
// an orderly end.
//
// Looking at the system's receive queues and then closing leaves a gap in
// which a peer's next bytes arrive, are acknowledged, and would be thrown
// away by the close. So the end goes one side at a time: a side is frozen
// (it takes nothing more, and the system answers its further bytes with a
// reset), what it had sent before is passed on, and only then is the other
// side frozen and looked at once more.
void CClientSocket::SettleClosing()
{
    for (;;) {
        PassOnReceived();
        const BOOL bForClient = HoldsBytesForClient();
        const BOOL bForRemote = HoldsBytesForRemote();
        const BOOL bClientLost = m_bClientGone || m_queue.IsBroken() || m_bClientFrozen;
        const BOOL bRemoteLost = m_remote.HasGone() || m_remote.HasBrokenSends() || m_remote.IsFrozen();
        if ((bForClient && bClientLost) || (bForRemote && bRemoteLost)) {
            Cut();
            return;
        }
        if (bForClient || bForRemote) {
            if (m_pHost) m_pHost->WatchDeliveries();
            return;
        }
        if (m_bClientGone || m_remote.HasGone()) {
            PassOnResetWhileClosing();
            return;
        }
        if (!FreezeNextSide()) {
            RemoveFromTable();
            return;
        }
    }
}

BOOL CClientSocket::FreezeNextSide()
{
    const BOOL bClientOpen = !m_bClientFrozen;
    const BOOL bRemoteOpen = m_remote.IsConnected() && m_remote.HasSocket() && !m_remote.IsFrozen();
    if (!bClientOpen && !bRemoteOpen) return FALSE;
    // The one that sent last goes first: what it sends until then still
    // reaches the other side, which takes bytes yet.
    if (bRemoteOpen && (!bClientOpen || m_bRemoteSentLast))
        m_remote.Freeze();
    else
        FreezeClient();
    return TRUE;
}

void CClientSocket::FreezeClient()
{
    ShutDown(CAsyncSocket::both);
    m_bClientShut = TRUE;
    m_bClientFrozen = TRUE;
}

void CClientSocket::PassOnResetWhileClosing()
{
    if (m_bClientGone && m_remote.IsConnected() && !m_remote.HasGone()) {
        if (AwaitsAcknowledgement(m_remote)) return;
        MakeCloseAbortive(m_remote);
    } else if (m_remote.HasGone() && !m_bClientGone) {
        if (AwaitsAcknowledgement(*this)) return;
        MakeCloseAbortive(*this);
    }
    m_remote.Close();
    RemoveFromTable();
}

void CClientSocket::Cut()
{
    if (m_pHost) m_pHost->NoteCut();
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
    m_dwBoundFrom = CSessionHost::Now();
    if (m_pHost) m_pHost->WatchBounds();
}

BOOL CClientSocket::HasRunOut(DWORD dwNow) const
{
    const DWORD dwElapsed = dwNow - m_dwBoundFrom;
    if (m_nState == kReadingRequest) return dwElapsed >= kRequestTimeoutMs;
    if (m_nState == kAwaitingProxyHeader) return dwElapsed >= kProxyHeaderTimeoutMs;
    return IsWindingDown() && dwElapsed >= kEndedIdleMs;
}

void CClientSocket::OnBoundRunOut()
{
    if (m_nState == kAwaitingProxyHeader) {
        Report().AddLog("Client " + GetPeerText() + " sent no PROXY header in time, closing.");
        RemoveFromTable();
        return;
    }
    if (m_nState == kReadingRequest) {
        Refuse("\n\rNo destination given, closing.\n\r", GetPeerText() + " gave no destination, closing.");
        return;
    }
    Report().AddLog(GetPeerText() + " idle after a close, closing.");
    // A side that has not taken what was held for it hears of the loss.
    BOOL bResetClient = m_bResetClient || HoldsBytesForClient();
    BOOL bResetRemote = HoldsBytesForRemote();
    // The others take nothing more, so what a peer sends after this end is
    // answered by a reset rather than taken and thrown away; what arrived
    // since the look is a loss like any other.
    if (!bResetClient && !m_bClientGone) FreezeClient();
    if (!bResetRemote && m_remote.IsConnected() && m_remote.HasSocket() && !m_remote.HasGone()) m_remote.Freeze();
    if (GetReceivedLength(TRUE) > 0 || m_remote.GetReceivedLength(TRUE) > 0) bResetClient = bResetRemote = TRUE;
    if (bResetClient) MakeCloseAbortive(*this);
    if (bResetRemote) MakeCloseAbortive(m_remote);
    m_bClientGone = TRUE;
    m_remote.Close();
    RemoveFromTable();
}
