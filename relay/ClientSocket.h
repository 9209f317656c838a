// CClientSocket: one relay session, the connection accepted from a telnet
// client together with the outgoing connection it opens on the client's
// behalf. Sessions live in the listener's table and leave it only through
// RemoveSession.
#pragma once

#include "afx/asyncsocket.h"
#include "relay/RemoteSocket.h"
#include "relay/SendQueue.h"

class CClientSocket : public CAsyncSocket {
public:
    CClientSocket();
    ~CClientSocket() override;

    CString GetPeerText();

    // Bytes for the client, in order; what the client cannot take yet waits
    // and stops reading the remote host until it has gone.
    void SendToClient(const char* bytes, int nLength);
    void SendToClient(const CString& strText) { SendToClient(strText.GetString(), strText.GetLength()); }
    // Reads one chunk from the client when it can be passed on; `bEvent` is
    // FALSE when resuming after the remote host caught up.
    void ReadChunk(BOOL bEvent);
    // Closes the outgoing connection and removes the session once the
    // bytes still waiting for the client have been sent.
    void EndAfterFlush();
    // The remote leg has sent everything it held.
    void OnRemoteDrained();

    void OnReceive(int nErrorCode) override;
    void OnSend(int nErrorCode) override;
    void OnClose(int nErrorCode) override;

    CRemoteSocket m_remote;
    CString m_strRequest;
    int m_bTunnel;
    int m_nIndex;

    CSendQueue m_queue;
    // The session ends as soon as m_queue is empty.
    BOOL m_bEnding;
    // The client has closed; the session ends once the remote leg has
    // delivered what the client sent.
    BOOL m_bClientClosed;
    // Where the telnet command reader stands between chunks.
    int m_nTelnetState;
    // Bytes received before the request line's end.
    int m_nRequestBytes;
    // Bytes of the request's chunk that are relayed once connected and
    // have not been counted yet.
    int m_nUncounted;

    // A client that sends more than this without a line feed is refused.
    static constexpr int kMaxRequestBytes = 1024;

private:
    void TakeRequestBytes(const char* bytes, int nLength);
    void HandleRequestLine();
    void Refuse(const char* message, const CString& strLogLine);
};
