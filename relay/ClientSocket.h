// CClientSocket: one relay session, the connection accepted from a telnet
// client together with the outgoing connection it opens on the client's
// behalf. Sessions live in the listener's table and leave it only through
// RemoveSession. Each leg keeps its own state (the client's here, the
// remote host's in CRemoteSocket); how a session ends is decided in one
// place, SettleEnds.
#pragma once

#include <memory>
#include <string>

#include "afx/asyncsocket.h"
#include "relay/AccessRules.h"
#include "relay/SessionHost.h"
#include "relay/RemoteSocket.h"
#include "relay/RequestReader.h"
#include "relay/SendQueue.h"

class CClientSocket : public CAsyncSocket {
public:
    // Where the session stands. Client bytes are collected as the request
    // while it is read, held for the remote leg while its host is looked
    // up and while connecting, relayed once connected, and dropped while
    // the session ends (it ends as soon as what waits for the client has
    // been sent). While the relay stops (kClosing) both sides go on being
    // relayed, and the session ends once nothing is on its way to either.
    // A connection from a trusted load balancer first reads the PROXY
    // header that names its client (kAwaitingProxyHeader).
    enum SessionState { kReadingRequest, kResolving, kConnecting, kRelaying, kEnding, kClosing, kAwaitingProxyHeader };

    CClientSocket();
    ~CClientSocket() override;

    // The loop the session lives on, which files it in the listener's
    // table; set once accepted, before the session's first step.
    void SetHost(CSessionHost* pHost) { m_pHost = pHost; }
    CServiceReport& Report() { return m_pHost ? m_pHost->Report() : CServiceReport::Silent(); }

    SessionState GetState() const { return m_nState; }
    // The outgoing leg.
    CRemoteSocket& Remote() { return m_remote; }
    // The request text as read so far.
    const CString& GetRequestText() const { return m_reader.GetText(); }

    // The client's address and port, as "a.b.c.d:port": the address a
    // trusted balancer named for it, else the connection's peer.
    CString GetPeerText();
    platform::SocketAddress GetClientAddress();
    // The connection comes from a trusted balancer: nothing is said until
    // its PROXY header has named the client, within kProxyHeaderTimeoutMs.
    void AwaitProxyHeader();

    // Bytes for the client, in order; what the client cannot take yet waits
    // and stops reading the remote host until it has gone.
    void SendToClient(const char* bytes, int nLength);
    void SendToClient(const CString& strText) { SendToClient(strText.GetString(), strText.GetLength()); }
    // The remote host's bytes are read only while this holds: the client
    // has taken the last chunk.
    BOOL CanTakeMore() const { return m_queue.IsEmpty(); }
    // How many bytes wait for the client (tests watch what is held).
    int GetWaitingLength() const { return m_queue.GetLength(); }
    // The client ended its side: nothing more comes from it.
    BOOL HasClientEnded() const { return m_bClientEnded; }
    // Reads one chunk from the client when it can be passed on; `bEvent` is
    // FALSE when resuming after the remote host caught up. May end the
    // session.
    void ReadChunk(BOOL bEvent);

    // What the remote leg tells its session. Each may end the session.
    void OnRemoteConnected();
    void OnRemoteFailed(int nErrorCode);
    // The remote leg has sent everything it held.
    void OnRemoteDrained();
    // The remote leg's socket is about to close: ident no longer answers
    // for it.
    void OnRemoteClosing();
    // The remote host ended its side, or reset (the leg is then gone).
    void OnRemoteEnded();
    // Reads both legs' state and decides what their ends mean: each side's
    // end passed on, the session ended. The last act of every handler.
    void SettleEnds();

    // The relay stops: both sides go on being relayed, and the session
    // ends in order once nothing that left either peer is on its way to
    // the other; its loop cuts it when the bound runs out first.
    void Finish();
    BOOL IsFinishing() const { return m_bFinishing; }
    // Resets both connections and removes the session: what it still held
    // is lost, and both peers learn so.
    void Cut();
    // Waiting for the client to acknowledge what the remote host sent
    // before its reset, which then follows.
    // Or waiting for the remote host to acknowledge what the client sent
    // before its own reset, which then follows.
    BOOL IsAwaitingDelivery()
    {
        return (m_nState == kEnding && m_bResetClient && m_queue.IsEmpty()) || IsWaitingOnRemoteAcknowledgement();
    }

    // The answer to the lookup of the requested host.
    void OnHostResolved(int nErrorCode, platform::SocketAddressList addresses);

    // The session's time bound: the request line is due 60 s after the
    // greeting; once a side has ended (or the session is ending), 30 s in
    // which no byte moves end it. A relaying session has none.
    void StartBound();
    BOOL HasBound() const
    {
        return !m_bFinishing && (m_nState == kReadingRequest || m_nState == kAwaitingProxyHeader || IsWindingDown());
    }
    BOOL HasRunOut(DWORD dwNow) const;
    void OnBoundRunOut();
    // A byte moved: a session with a side ended starts its idle time anew.
    void NoteMovement()
    {
        if (IsWindingDown()) m_dwBoundFrom = CSessionHost::Now();
    }

    void OnReceive(int nErrorCode) override;
    void OnSend(int nErrorCode) override;
    void OnClose(int nErrorCode) override;

    static constexpr DWORD kRequestTimeoutMs = 60000;
    static constexpr DWORD kProxyHeaderTimeoutMs = 5000;
    static constexpr DWORD kEndedIdleMs = 30000;

private:
    void TakeRequestBytes(const char* bytes, int nLength);
    void TakeProxyHeaderBytes(const char* bytes, int nLength);
    void HandleRequestLine();
    void Refuse(const char* message, const CString& strLogLine);
    void RefuseDestination();
    BOOL IsLocalClient();
    BOOL LeaveOutThisHost(platform::SocketAddressList& addresses);
    void ConnectRemote(const platform::SocketAddressList& addresses);
    // Closes the outgoing connection and removes the session once the
    // bytes still waiting for the client have been sent.
    void EndAfterFlush();
    void SettleEnding();
    void SettleClosing();
    // Nothing that left either peer is on its way to the other: each side
    // in turn takes nothing more, so what arrives before that is still
    // seen. FALSE once both have (or there is no other side).
    BOOL FreezeNextSide();
    void FreezeClient();
    // A side that reset while the relay stops: the other side gets its
    // reset too, once it has acknowledged everything relayed to it.
    void PassOnResetWhileClosing();
    // TRUE while `socket`'s peer has still to acknowledge what was sent to
    // it, the loop looking again meanwhile.
    BOOL AwaitsAcknowledgement(CAsyncSocket& socket);
    // Bytes taken for a side that have not left yet: in the relay's queue
    // or in the socket's own output.
    BOOL HoldsBytesForClient();
    BOOL HoldsBytesForRemote();
    // While the relay stops: what either socket has already read from its
    // peer is passed on, as far as the other side takes it.
    void PassOnReceived();
    // Client bytes go to the remote leg (held until it is connected).
    BOOL IsPassingOn() const { return m_nState == kResolving || m_nState == kConnecting || m_nState == kRelaying; }
    BOOL IsWindingDown() const { return m_nState == kEnding || m_bClientEnded || m_remote.HasHostEnded(); }
    void RemoveFromTable();
    // Looked at by the loop until the remote host has acknowledged what a
    // client that has gone sent: no notification tells of that.
    BOOL IsWaitingOnRemoteAcknowledgement()
    {
        return m_bClientGone && IsPassingOn() && m_remote.IsConnected() && !m_remote.HasGone();
    }

    CRemoteSocket m_remote;
    // The request line while it is read.
    CRequestReader m_reader;
    SessionState m_nState;

    // The client's leg: bytes waiting for it, and its end.
    CSendQueue m_queue;
    // The client ended its side: nothing more comes from it, but what the
    // remote host sends still reaches it.
    BOOL m_bClientEnded;
    // The client reset, or its connection broke: nothing reaches it any
    // more; the session ends once the remote leg has delivered what the
    // client sent.
    BOOL m_bClientGone;
    // The remote host's end has been passed on to the client.
    BOOL m_bClientShut;
    // The remote host reset (or its sends failed for good): the client
    // gets what it sent before, then a reset rather than an orderly end.
    BOOL m_bResetClient;
    // Ending because the relay stops (Finish).
    BOOL m_bFinishing;
    // While the relay stops: the client's connection takes nothing more
    // either way (see CRemoteSocket::Freeze).
    BOOL m_bClientFrozen = FALSE;
    // The remote host sent the last bytes relayed: while the relay stops,
    // the side that sent last is the likelier to send again.
    BOOL m_bRemoteSentLast = FALSE;

    // When the running bound began: the greeting, or the last byte moved
    // once a side has ended.
    DWORD m_dwBoundFrom;
    // Bytes of the request's chunk that are relayed once connected and
    // have not been counted yet.
    int m_nUncounted;
    // What the client had not yet taken when last looked at, while its
    // reset waits for it.
    int m_nUnsentSeen;

    // The request's host and port text, kept for the lookup's answer.
    CString m_strHost;
    CString m_strPort;
    // The lookup under way (0 for none); forgotten if the session ends.
    uint64_t m_nLookup;

    // The PROXY header's bytes while it is read, and the client it named.
    std::string m_strProxyBytes;
    platform::SocketAddress m_namedClient;
    // The client's peer text, once made.
    CString m_strPeerText;
    // The rules the session goes by, taken once it has a request: a
    // reload meanwhile does not change them under its lookup.
    std::shared_ptr<const CAccessRules> m_pRules;
    // The port asked for, and whether the name alone was allowed.
    UINT m_nRequestPort;
    BOOL m_bNameAllowed;

    CSessionHost* m_pHost;
};
