// CRemoteSocket: the outgoing half of a relay session, the connection to
// the host and port the client asked for. It belongs to its session and
// points back to it without owning it. It keeps its own state (connected,
// the host's end, its end passed on, gone, the bytes waiting for the host);
// the session reads it through the questions below and decides what it
// means in CClientSocket::SettleEnds.
#pragma once

#include "afx/asyncsocket.h"
#include "relay/SendQueue.h"
#include "relay/ServiceReport.h"

class CClientSocket;

// The peer's dotted address (an IPv6 one in brackets), ":" and its port;
// ":0" when it cannot be named.
CString PeerTextOf(CAsyncSocket& socket);
// The same for an address and port (empty address when there is none).
CString PeerTextOfAddress(const platform::SocketAddress& address);

// Reads one chunk of at most 1024 bytes for either leg of a session; a
// close or a read error seen by a notification is logged with the peer's
// text to `report`. The number of bytes read, or 0 / SOCKET_ERROR when
// there are none.
int ReceiveChunk(CAsyncSocket& socket, char (&buffer)[1024], BOOL bEvent, CServiceReport& report);

class CRemoteSocket : public CAsyncSocket {
public:
    CRemoteSocket();
    ~CRemoteSocket() override;

    void SetOwner(CClientSocket* pOwner);
    CString GetPeerText();
    // The ports of the outgoing connection, or -1 when there is none.
    int GetLocalPort();
    int GetRemotePort();

    // Client bytes for the remote host: held until connected, sent once
    // connected, queued when the host reads slowly. TRUE when nothing is
    // left waiting.
    BOOL Relay(const char* bytes, int nLength);
    // Client bytes are taken only while this holds, so a session keeps
    // about one chunk (a few KB while connecting) per direction.
    BOOL CanTakeMore() const;
    BOOL HasWaitingBytes() const { return !m_queue.IsEmpty(); }
    // How many bytes wait for the host (tests watch what is held).
    int GetWaitingLength() const { return m_queue.GetLength(); }
    // What waits for the host will never be sent.
    void DropWaiting() { m_queue.Empty(); }
    BOOL IsConnected() const { return m_bConnected; }
    // A socket has been made (the connection may still be under way).
    BOOL HasSocket() const { return m_hSocket != INVALID_SOCKET; }
    // Reads one chunk from the remote host when the client can take it;
    // `bEvent` is FALSE when resuming after the client caught up. May end
    // the session.
    void ReadChunk(BOOL bEvent);

    // The remote host ended its side (or reset): nothing more comes from it.
    BOOL HasHostEnded() const { return m_bHostEnded; }
    // The client's end, passed on: the host hears of it after everything
    // the client sent before.
    void ShutSends();
    BOOL HasShutSends() const { return m_bSendsShut; }
    // A send to the host failed for good: nothing reaches it any more.
    BOOL HasBrokenSends() const { return m_queue.IsBroken(); }
    // The host reset, or the session gave up on it: nothing is delivered
    // to it any more and what waited for it is dropped. Taking a host whose
    // end was not seen as gone logs its close.
    BOOL HasGone() const { return m_bGone; }
    // While the relay stops: the connection takes nothing more either way,
    // and what the host sends from now on is answered by a reset from the
    // system, so it never counts as delivered. What had arrived before
    // stays to be read.
    void Freeze();
    BOOL IsFrozen() const { return m_bFrozen; }
    void TakeAsGone();

    void OnReceive(int nErrorCode) override;
    void OnSend(int nErrorCode) override;
    void OnConnect(int nErrorCode) override;
    void OnClose(int nErrorCode) override;
    // Its session hears of it first.
    void Close() override;

    // While connecting, at most this much of the client's input is held.
    static constexpr int kHoldLimit = 4096;

private:
    CClientSocket* m_pOwner;
    BOOL m_bConnected;
    BOOL m_bHostEnded;
    BOOL m_bSendsShut;
    BOOL m_bGone;
    BOOL m_bFrozen = FALSE;
    // The host's peer text, once connected.
    CString m_strPeerText;
    CSendQueue m_queue;
};
