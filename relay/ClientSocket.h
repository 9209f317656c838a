// CClientSocket: one relay session, the connection accepted from a telnet
// client together with the outgoing connection it opens on the client's
// behalf. Sessions live in the listener's table and leave it only through
// RemoveSession.
#pragma once

#include "afx/asyncsocket.h"
#include "relay/ListenSocket.h"
#include "relay/RemoteSocket.h"
#include "relay/RequestReader.h"
#include "relay/SendQueue.h"

class CClientSocket : public CAsyncSocket {
public:
    CClientSocket();
    ~CClientSocket() override;

    // The listener whose table holds the session; set once accepted.
    void SetListener(CListenSocket* pListener) { m_pListener = pListener; }
    CServiceReport& Report() { return m_pListener ? m_pListener->Report() : CServiceReport::Silent(); }

    // The client's address and port, as "a.b.c.d:port". A connection's
    // peer never changes, so it is asked of the socket once.
    CString GetPeerText();

    // Bytes for the client, in order; what the client cannot take yet waits
    // and stops reading the remote host until it has gone.
    void SendToClient(const char* bytes, int nLength);
    void SendToClient(const CString& strText) { SendToClient(strText.GetString(), strText.GetLength()); }
    // Reads one chunk from the client when it can be passed on; `bEvent` is
    // FALSE when resuming after the remote host caught up. May end the
    // session.
    void ReadChunk(BOOL bEvent);
    // Closes the outgoing connection and removes the session once the
    // bytes still waiting for the client have been sent.
    void EndAfterFlush();
    // The remote leg has sent everything it held.
    void OnRemoteDrained();
    // The remote host ended its side (0) or reset (an error code).
    void OnRemoteEnded(int nErrorCode);
    // Passes each side's end on once what it sent before has been
    // delivered, and ends the session when both sides have ended. Called
    // as the last act after bytes moved.
    void PassOnEnds();

    // The answer to the lookup of the requested host.
    void OnHostResolved(int nErrorCode, platform::SocketAddressList addresses);
    // The remote leg is connected: from now on bytes are relayed.
    void OnRemoteConnected() { m_nState = kRelaying; }

    // The session's time bound: the request line is due 60 s after the
    // greeting; once a side has ended (or the session is ending), 30 s in
    // which no byte moves end it. A relaying session has none.
    BOOL HasBound() const { return m_nState == kReadingRequest || IsWindingDown(); }
    BOOL HasRunOut(DWORD dwNow) const;
    void OnBoundRunOut();
    // A byte moved: a session with a side ended starts its idle time anew.
    void NoteMovement()
    {
        if (IsWindingDown()) m_dwBoundFrom = CListenSocket::Now();
    }

    void OnReceive(int nErrorCode) override;
    void OnSend(int nErrorCode) override;
    void OnClose(int nErrorCode) override;

    // Where the session stands. Client bytes are collected as the request
    // while it is read, held for the remote leg while its host is looked
    // up and while connecting, relayed once connected, and dropped while
    // the session ends (it ends as soon as m_queue is empty).
    enum SessionState { kReadingRequest, kResolving, kConnecting, kRelaying, kEnding };

    CRemoteSocket m_remote;
    // The request line while it is read.
    CRequestReader m_reader;
    int m_nState;
    int m_nIndex;

    CSendQueue m_queue;
    // The client ended its side: nothing more comes from it, but what the
    // remote host sends still reaches it.
    BOOL m_bClientEnded;
    // The client reset, or its connection broke: nothing reaches it any
    // more; the session ends once the remote leg has delivered what the
    // client sent.
    BOOL m_bClientGone;
    // Each side's end has been passed on to the other.
    BOOL m_bClientShut;
    BOOL m_bRemoteShut;
    // When the running bound began: the greeting, or the last byte moved
    // once a side has ended.
    DWORD m_dwBoundFrom;
    // Bytes of the request's chunk that are relayed once connected and
    // have not been counted yet.
    int m_nUncounted;

    // The request's host and port text, kept for the lookup's answer.
    CString m_strHost;
    CString m_strPort;
    // The lookup under way (0 for none); forgotten if the session ends.
    uint64_t m_nLookup;

    static constexpr DWORD kRequestTimeoutMs = 60000;
    static constexpr DWORD kEndedIdleMs = 30000;

private:
    void TakeRequestBytes(const char* bytes, int nLength);
    void HandleRequestLine();
    void Refuse(const char* message, const CString& strLogLine);
    BOOL IsLocalClient();
    BOOL LeaveOutLoopback(platform::SocketAddressList& addresses);
    void ConnectRemote(const platform::SocketAddressList& addresses);
    BOOL IsWindingDown() const { return m_nState == kEnding || m_bClientEnded || m_remote.m_bHostClosed; }
    void StartIdleBound();
    void ClientGone();
    void RemoteGone();
    void RemoveFromTable();

    CString m_strPeerText;
    CListenSocket* m_pListener;
};
