// CAsyncSocket: an event-driven TCP socket. It belongs to the loop of the
// thread that created, accepted or attached it (afx/loop.h): only that
// thread calls its members, and its notifications come from that loop,
// with the meaning of asynchronous sockets on the original platform:
// - FD_READ once, then not again until Receive is called (it comes again
//   while unread data remains); FD_ACCEPT likewise, re-enabled by Accept;
// - FD_WRITE after a Send that would block (or took only part), once the
//   socket can take more;
// - FD_CONNECT once with the outcome, also for a Connect that failed at
//   once;
// - FD_CLOSE once, after all data before the peer's close has been read;
// - nothing for a socket after its Close or destruction; a handler may
//   delete its own object as its last act.
#pragma once

#include <cstdint>
#include <memory>

#include "afx/cstring.h"
#include "afx/resolver.h"
#include "win32/winsock.h"

// A waiting connection or data makes this call's socket report FD_ACCEPT.
// (An overload of the C library's listen taking the application's SOCKET;
// it tells the notification machinery that the socket now listens.) A
// backlog of 5 or more, the most the original platform allowed, asks for
// the system's usual (SOMAXCONN), so a burst of clients is not dropped by
// the kernel before the loop can take it.
int listen(SOCKET s, int backlog);

// Sockets can be used once this returned TRUE.
BOOL AfxSocketInit(void* lpwsaData = nullptr);

namespace platform {
struct SocketRecord;
// Test seam: makes AfxSocketInit fail, as on a machine without sockets.
void SetSocketsUnavailableForTests(bool unavailable);

// Every socket the layer holds (listeners, connections, connect attempts,
// closed connections still held) counts against one budget, made once from
// the process's descriptor limit less what the toolkit and the name
// lookups may need. When it is spent the calling loop's oldest held close
// is let go. When the loop holds none, Create and Connect fail with
// WSAEMFILE; other loops holding closes are asked to let go of theirs,
// and meanwhile Accept fails with WSAEWOULDBLOCK, leaving the client
// queued until they did. When no loop holds any, Accept fails with
// WSAEMFILE, the client still queued, and the Accept that follows in the
// same notification may take a small reserve kept for telling that
// client so.
struct SocketCounts {
    int open = 0;   // sockets held, held closes included
    int held = 0;   // closed by their owners, still held
    int budget = 0; // sockets that may be held, the reserve not included
    int inputBlocks = 0; // input blocks lent to sockets (each holds data)
};
SocketCounts GetSocketCounts();
// A closed connection is held (its last output still going out, or the
// peer still to end) at most this long without the peer sending or taking
// bytes, and at most kHeldCloseMaxMs in all.
constexpr int kHeldCloseIdleMs = 5000;
constexpr int kHeldCloseMaxMs = 30000;
// Connection attempts of one ConnectToAny in flight at once: the newest and
// the one before it.
constexpr int kAttemptsInFlight = 2;
// A second handle to the same socket (a listening socket shared by several
// loops, each accepting from its own), counted against the budget;
// INVALID_SOCKET with the error set when none could be had.
SOCKET DuplicateSocket(SOCKET hSocket);
// The address a socket is bound to, asked of the system (from any thread,
// while the socket's owner keeps it open).
bool LocalAddressOf(SOCKET hSocket, SocketAddress& address);
// Test seams: the budget in sockets (0: from the process's limit again),
// and the millisecond clock of the held closes' bounds (null: the real one).
void SetSocketBudgetForTests(int sockets);
void SetSocketClockForTests(uint64_t (*now)());
} // namespace platform

class CAsyncSocket {
public:
    enum { receives = 0, sends = 1, both = 2 };

    CAsyncSocket();
    virtual ~CAsyncSocket();
    CAsyncSocket(const CAsyncSocket&) = delete;
    CAsyncSocket& operator=(const CAsyncSocket&) = delete;

    SOCKET m_hSocket = INVALID_SOCKET;

    // Makes a socket, bound to `address` (IPv4 or IPv6, numeric or a name;
    // null or empty for all IPv4 interfaces) and `port` (0 for any). Ports
    // above 65535 fail. IPv6 sockets carry IPv6 only. On failure nothing
    // stays open.
    BOOL Create(UINT nSocketPort = 0, int nSocketType = SOCK_STREAM,
                long lEvent = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE,
                LPCSTR lpszSocketAddress = nullptr);
    // Chooses which notifications arrive, and re-enables them.
    BOOL AsyncSelect(long lEvent = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE);
    BOOL Listen(int nConnectionBacklog = 5);
    virtual BOOL Accept(CAsyncSocket& rConnectedSocket, SOCKADDR* lpSockAddr = nullptr,
                        int* lpSockAddrLen = nullptr);
    // Moving a connection to another thread's loop: Detach gives up the
    // socket on the thread that owns it (nothing may have been read or
    // sent on it yet) and returns its handle, still open; Attach, on the
    // thread that takes it over, makes it this object's, its notifications
    // from then on arriving on that thread's loop. The peer's address may
    // be passed along (else it is asked of the system).
    SOCKET Detach();
    BOOL Attach(SOCKET hSocket,
                long lEvent = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE,
                const SOCKADDR* lpPeerAddr = nullptr, int nPeerAddrLen = 0);
    // Starts connecting; the outcome arrives as OnConnect. A host name is
    // looked up off the loop first (WSAHOST_NOT_FOUND when it has no
    // address) and each of its addresses tried as ConnectToAny does.
    // Returns FALSE with WSAEWOULDBLOCK while the connection is under way.
    BOOL Connect(LPCSTR lpszHostAddress, UINT nHostPort);
    // Connects to the first of `addresses` (each with its port) that
    // answers: they are tried in order, the next one 250 ms after the last
    // while earlier attempts are pending, or at once when one fails.
    // OnConnect comes once: 0 for the first to connect, whose connection
    // this socket then is, or the last attempt's error when all failed.
    BOOL ConnectToAny(const platform::SocketAddressList& addresses);
    virtual int Receive(void* lpBuf, int nBufLen, int nFlags = 0);
    virtual int Send(const void* lpBuf, int nBufLen, int nFlags = 0);
    virtual void Close();
    // `receives` or `both`: nothing more is wanted from the peer, so a
    // later Close is not held for the peer's end.
    BOOL ShutDown(int nHow = sends);

    // The peer's address (dotted IPv4, or IPv6 without brackets) and port.
    // A connection keeps the peer it was accepted from or connected to
    // when the system can no longer name it (after a reset).
    BOOL GetPeerName(CString& rPeerAddress, UINT& rPeerPort);
    BOOL GetPeerName(SOCKADDR* lpSockAddr, int* lpSockAddrLen);
    BOOL GetSockName(CString& rSocketAddress, UINT& rSocketPort);
    // SO_LINGER on with a time of 0 makes Close abortive: the connection is
    // reset at once, and output not yet written is dropped with it.
    BOOL SetSockOpt(int nOptionName, const void* lpOptionValue, int nOptionLen, int nLevel = SOL_SOCKET);
    // Bytes Send accepted that have not gone to the system yet; with
    // `bIncludeSystem` also those in the system's send queue that the peer
    // has not acknowledged. A reset destroys all of them, an orderly close
    // only the first kind.
    int GetUnsentLength(BOOL bIncludeSystem = FALSE);
    // Bytes already read from the system that Receive hands out next,
    // without reading more; with `bIncludeSystem` also those that have
    // arrived in the system's receive queue and are not read yet.
    int GetReceivedLength(BOOL bIncludeSystem = FALSE);

    static int GetLastError();

    virtual void OnReceive(int nErrorCode);
    virtual void OnSend(int nErrorCode);
    virtual void OnAccept(int nErrorCode);
    virtual void OnConnect(int nErrorCode);
    virtual void OnClose(int nErrorCode);

private:
    friend struct platform::SocketRecord;
    // The record that routes this socket's notifications; null without a
    // socket. Records are found by an id that is never reused.
    platform::SocketRecord* m_record = nullptr;
    // The peer this connection was accepted from or connected to.
    platform::SocketAddress m_peerAddress;
};
