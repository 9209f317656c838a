// CAsyncSocket's members: each checks its arguments and the socket's
// state, makes the system call, and leaves the waiting and the delivery of
// notifications to the reactor (socketreactor.h).
#include "afx/asyncsocket.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>

#include "afx/loop.h"
#include "afx/resolver.h"
#include "afx/socketreactor.h"
#include "win32/wsaerrors.h"

namespace platform {

namespace {

bool g_socketsUnavailable = false;

// The local address a socket is bound to: all IPv4 interfaces without
// text, else the text's first address. Only numeric text and this host's
// own name are taken: any other name would block the loop on a name
// server, so callers look it up first (LookUpHost).
bool bindAddressOf(LPCSTR host, uint16_t port, SocketAddress& out)
{
    if (!host || !*host) {
        ParseNumericAddress("0.0.0.0", port, out);
        return true;
    }
    SocketAddressList addresses;
    if (!AddressWithoutLookup(host, port, addresses)) return false;
    out = addresses.front();
    return true;
}

bool isUnspecified(const SocketAddress& address)
{
    if (address.family() == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr.s_addr == htonl(INADDR_ANY);
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr);
}

// The socket's family, as made (asked of the system only for a record
// that does not know it).
int familyOf(SocketRecord& r)
{
    if (r.family != AF_UNSPEC) return r.family;
    const int fd = r.fd;
    int family = AF_UNSPEC;
    socklen_t length = sizeof(family);
    getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &length);
    return family;
}

// Bound to no port of its own: such a socket may be remade for another
// family before it connects.
bool isUnbound(int fd)
{
    SocketAddress local;
    local.length = sizeof(local.storage);
    if (getsockname(fd, local.get(), &local.length) != 0) return true;
    return local.port() == 0;
}

// The socket's own or its peer's address. A connection's peer never
// changes, so a connected socket answers with the peer it was accepted
// from or connected to, without asking the system: a session names its
// client in several log lines, and the system could no longer name a peer
// that reset the connection.
BOOL addressOf(int (*query)(int, sockaddr*, socklen_t*), SocketRecord* r, const SocketAddress& remembered,
               SocketAddress& out)
{
    if (!r) {
        setError(WSAENOTSOCK);
        return FALSE;
    }
    if (query == &getpeername && r->phase == Phase::Connected && !remembered.empty()) {
        out = remembered;
        return TRUE;
    }
    out = SocketAddress{};
    out.length = sizeof(out.storage);
    if (query(r->fd, out.get(), &out.length) == 0 && (out.family() == AF_INET || out.family() == AF_INET6))
        return TRUE;
    setError(ErrorFromErrno(errno));
    return FALSE;
}

BOOL addressText(int (*query)(int, sockaddr*, socklen_t*), SocketRecord* r, const SocketAddress& remembered,
                 CString& address, UINT& port)
{
    SocketAddress sa;
    if (!addressOf(query, r, remembered, sa)) return FALSE;
    address = AddressText(sa).c_str();
    port = sa.port();
    return TRUE;
}

} // namespace

SOCKET DuplicateSocket(SOCKET hSocket)
{
    if (roomForSocket(false) != Room::Taken) {
        setError(WSAEMFILE);
        return INVALID_SOCKET;
    }
    const int fd = fcntl(static_cast<int>(hSocket), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        setError(ErrorFromErrno(errno));
        givePlaceBack();
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(fd);
}

bool LocalAddressOf(SOCKET hSocket, SocketAddress& address)
{
    address = {};
    address.length = sizeof address.storage;
    if (getsockname(static_cast<int>(hSocket), address.get(), &address.length) == 0) return true;
    address = {};
    return false;
}

void SetSocketsUnavailableForTests(bool unavailable)
{
    g_socketsUnavailable = unavailable;
}

} // namespace platform

using platform::Phase;
using platform::SocketRecord;

BOOL AfxSocketInit(void*)
{
    if (platform::g_socketsUnavailable) return FALSE;
    std::signal(SIGPIPE, SIG_IGN);
    // The calling thread's loop, started here on the window's thread.
    platform::CurrentLoop();
    return TRUE;
}

int listen(SOCKET s, int backlog)
{
    SocketRecord* r = platform::recordOfFd(static_cast<int>(s));
    platform::checkOwner(r);
    // A listener on a port the system chooses gets the flag now.
    if (r && !r->portReuse) {
        if (!platform::allowPortReuse(r->fd)) {
            platform::setError(platform::ErrorFromErrno(errno));
            return SOCKET_ERROR;
        }
        r->portReuse = true;
    }
    int result = ::listen(static_cast<int>(s), backlog >= 5 ? SOMAXCONN : backlog);
    if (result != 0) {
        platform::setError(platform::ErrorFromErrno(errno));
        return SOCKET_ERROR;
    }
    if (r) platform::startListening(*r);
    return 0;
}

CAsyncSocket::CAsyncSocket() = default;

CAsyncSocket::~CAsyncSocket()
{
    Close();
}

BOOL CAsyncSocket::Create(UINT nSocketPort, int nSocketType, long lEvent, LPCSTR lpszSocketAddress)
{
    if (m_record) {
        platform::setError(WSAEINVAL);
        return FALSE;
    }
    if (nSocketPort > 65535 || nSocketType != SOCK_STREAM) {
        platform::setError(nSocketPort > 65535 ? WSAEINVAL : WSAESOCKTNOSUPPORT);
        return FALSE;
    }
    m_peerAddress = {};
    platform::SocketAddress local;
    if (!platform::bindAddressOf(lpszSocketAddress, static_cast<uint16_t>(nSocketPort), local)) {
        platform::setError(WSAEINVAL);
        return FALSE;
    }
    const bool wantsBind = nSocketPort != 0 || !platform::isUnspecified(local);
    int fd = platform::openStreamSocket(local.family(), wantsBind);
    if (fd < 0) {
        platform::setError(platform::ErrorFromErrno(errno));
        return FALSE;
    }
    if (wantsBind && bind(fd, local.get(), local.length) != 0) {
        platform::setError(platform::ErrorFromErrno(errno));
        platform::closeUncounted(fd);
        return FALSE;
    }
    SocketRecord* r = platform::newRecord(this, fd, lEvent);
    r->family = local.family();
    r->portReuse = wantsBind;
    return TRUE;
}

BOOL CAsyncSocket::AsyncSelect(long lEvent)
{
    platform::checkOwner(m_record);
    SocketRecord* r = m_record;
    if (!r) {
        platform::setError(WSAENOTSOCK);
        return FALSE;
    }
    r->events = lEvent;
    if (r->phase == Phase::Listening) {
        r->readWanted = (lEvent & FD_ACCEPT) != 0;
    } else if (r->phase == Phase::Connected) {
        r->readWanted = (lEvent & (FD_READ | FD_CLOSE)) && !r->closeDelivered;
        if (r->readWanted && r->buffered() > 0) platform::queueBufferedNotify(*r);
    }
    platform::trim(*r);
    return TRUE;
}

BOOL CAsyncSocket::Listen(int nConnectionBacklog)
{
    platform::checkOwner(m_record);
    if (!m_record) {
        platform::setError(WSAENOTSOCK);
        return FALSE;
    }
    return ::listen(m_hSocket, nConnectionBacklog) == 0;
}

BOOL CAsyncSocket::Accept(CAsyncSocket& rConnectedSocket, SOCKADDR* lpSockAddr, int* lpSockAddrLen)
{
    platform::checkOwner(m_record);
    SocketRecord* listener = m_record;
    if (!listener || listener->phase != Phase::Listening) {
        platform::setError(listener ? WSAEINVAL : WSAENOTSOCK);
        return FALSE;
    }
    if (rConnectedSocket.m_record) {
        platform::setError(WSAEINVAL);
        return FALSE;
    }
    // Without room the client stays queued, and the owner hears WSAEMFILE:
    // it may turn the client away with its next Accept.
    // While other loops are asked to make room, the client waits queued
    // as if it had not come yet: it is not turned away for closes they
    // could let go.
    const bool turnAway = listener->turnAwayGranted;
    listener->turnAwayGranted = false;
    if (const platform::Room room = platform::roomForSocket(turnAway); room != platform::Room::Taken) {
        platform::acceptWithoutRoom(*listener, room);
        platform::setError(room == platform::Room::Asked ? WSAEWOULDBLOCK : WSAEMFILE);
        return FALSE;
    }
    platform::SocketAddress peer;
    peer.length = sizeof(peer.storage);
    int fd = accept4(listener->fd, peer.get(), &peer.length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    int error = fd < 0 ? errno : 0;
    platform::acceptDone(*listener, error);
    if (fd < 0) {
        platform::givePlaceBack();
        platform::setError(platform::ErrorFromErrno(error));
        return FALSE;
    }
    if (lpSockAddr && lpSockAddrLen) {
        std::memcpy(lpSockAddr, peer.get(), std::min(static_cast<size_t>(std::max(*lpSockAddrLen, 0)), size_t(peer.length)));
        *lpSockAddrLen = static_cast<int>(peer.length);
    }
    rConnectedSocket.m_peerAddress = peer;
    SocketRecord* r = platform::newRecord(&rConnectedSocket, fd, listener->events);
    r->family = peer.family();
    r->phase = Phase::Connected;
    r->readWanted = (r->events & (FD_READ | FD_CLOSE)) != 0;
    platform::armAfterDelivery(*r);
    return TRUE;
}

SOCKET CAsyncSocket::Detach()
{
    platform::checkOwner(m_record);
    SocketRecord* r = m_record;
    if (!r) {
        platform::setError(WSAENOTSOCK);
        return INVALID_SOCKET;
    }
    // What Send took is written first; a connection whose bytes the
    // system does not all take now, or with input already read, stays:
    // what this loop holds for it would be left behind.
    if (r->pendingOutput() > 0) platform::writeGathered(*r);
    if (r->phase != Phase::Connected || r->buffered() > 0 || r->pendingOutput() > 0 || r->shutdownPending) {
        platform::setError(r->pendingOutput() > 0 ? WSAEWOULDBLOCK : WSAEINVAL);
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(platform::detachRecord(*r));
}

BOOL CAsyncSocket::Attach(SOCKET hSocket, long lEvent, const SOCKADDR* lpPeerAddr, int nPeerAddrLen)
{
    if (m_record || hSocket == INVALID_SOCKET) {
        platform::setError(WSAEINVAL);
        return FALSE;
    }
    const int fd = static_cast<int>(hSocket);
    m_peerAddress = {};
    // A listening socket (a copy handed to another loop) accepts there.
    int listening = 0;
    socklen_t length = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening) {
        SocketRecord* r = platform::newRecord(this, fd, lEvent);
        sockaddr_storage own{};
        socklen_t ownLength = sizeof own;
        r->family = getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) == 0 ? own.ss_family : AF_UNSPEC;
        platform::startListening(*r);
        return TRUE;
    }
    if (lpPeerAddr && nPeerAddrLen > 0 && nPeerAddrLen <= static_cast<int>(sizeof(m_peerAddress.storage))) {
        std::memcpy(&m_peerAddress.storage, lpPeerAddr, static_cast<size_t>(nPeerAddrLen));
        m_peerAddress.length = static_cast<socklen_t>(nPeerAddrLen);
    } else {
        m_peerAddress.length = sizeof(m_peerAddress.storage);
        // A peer that reset meanwhile has no name any more: the first read
        // tells of the reset.
        if (getpeername(fd, m_peerAddress.get(), &m_peerAddress.length) != 0) m_peerAddress = {};
    }
    SocketRecord* r = platform::newRecord(this, fd, lEvent);
    r->family = m_peerAddress.family();
    r->phase = Phase::Connected;
    r->readWanted = (r->events & (FD_READ | FD_CLOSE)) != 0;
    platform::arm(*r);
    return TRUE;
}

BOOL CAsyncSocket::Connect(LPCSTR lpszHostAddress, UINT nHostPort)
{
    platform::checkOwner(m_record);
    SocketRecord* r = m_record;
    if (!r) {
        platform::setError(WSAENOTSOCK);
        return FALSE;
    }
    if (r->phase != Phase::Fresh || r->lookup || platform::racePending(*r)) {
        platform::setError(r->phase == Phase::Connected ? WSAEISCONN : WSAEINVAL);
        return FALSE;
    }
    // A port out of range is reported after the host, as a bad address.
    const uint16_t port = nHostPort > 65535 ? 0 : static_cast<uint16_t>(nHostPort);
    platform::SocketAddress numeric;
    if (lpszHostAddress && platform::ParseNumericAddress(lpszHostAddress, port, numeric)) return ConnectToAny({numeric});
    if (!lpszHostAddress || !*lpszHostAddress) {
        platform::setError(WSAHOST_NOT_FOUND);
        platform::postConnectFailure(*r, WSAHOST_NOT_FOUND);
        return FALSE;
    }
    const uint64_t id = r->id;
    r->lookup = platform::LookUpHost(
        lpszHostAddress, port, [this, id](int error, platform::SocketAddressList addresses) {
            SocketRecord* r = platform::findRecord(id);
            if (!r) return;
            r->lookup = 0;
            if (error != 0) {
                platform::postConnectFailure(*r, WSAHOST_NOT_FOUND);
                return;
            }
            ConnectToAny(platform::InterleaveFamilies(addresses));
        });
    platform::setError(WSAEWOULDBLOCK);
    return FALSE;
}

BOOL CAsyncSocket::ConnectToAny(const platform::SocketAddressList& addresses)
{
    platform::checkOwner(m_record);
    SocketRecord* r = m_record;
    if (!r) {
        platform::setError(WSAENOTSOCK);
        return FALSE;
    }
    if (r->phase != Phase::Fresh || platform::racePending(*r)) {
        platform::setError(r->phase == Phase::Connected ? WSAEISCONN : WSAEINVAL);
        return FALSE;
    }
    int error = 0;
    if (addresses.empty()) error = WSAHOST_NOT_FOUND;
    else if (addresses.front().port() == 0) error = WSAEADDRNOTAVAIL;
    if (error) {
        platform::setError(error);
        platform::postConnectFailure(*r, error);
        return FALSE;
    }
    const int family = platform::familyOf(*r);
    // (A numeric request of the socket's own family needs no more checks.)
    const bool unbound = (addresses.size() == 1 && addresses.front().family() == family) || platform::isUnbound(r->fd);
    if (addresses.size() == 1 || !unbound) {
        // One address (a numeric request): straight on this socket.
        const platform::SocketAddress* to = &addresses.front();
        if (!unbound) {
            auto same = std::find_if(addresses.begin(), addresses.end(),
                                     [family](const platform::SocketAddress& a) { return a.family() == family; });
            if (same == addresses.end()) error = WSAEAFNOSUPPORT;
            else to = &*same;
        } else if (to->family() != family) {
            if (!platform::renewSocket(*r, to->family())) error = platform::ErrorFromErrno(errno);
        }
        if (!error) error = platform::startConnect(*r, *to);
        if (error) {
            platform::setError(error);
            platform::postConnectFailure(*r, error);
            return FALSE;
        }
        // Even a connection made at once is reported from the loop.
        platform::setError(WSAEWOULDBLOCK);
        return FALSE;
    }
    int noDelay = 0;
    socklen_t length = sizeof(noDelay);
    platform::startRace(*r, addresses, getsockopt(r->fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length) == 0 && noDelay);
    platform::setError(WSAEWOULDBLOCK);
    return FALSE;
}

int CAsyncSocket::Receive(void* lpBuf, int nBufLen, int nFlags)
{
    platform::checkOwner(m_record);
    SocketRecord* r = m_record;
    if (!r) {
        platform::setError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    if (r->phase != Phase::Connected) {
        platform::setError(WSAENOTCONN);
        return SOCKET_ERROR;
    }
    if (nBufLen < 0) {
        platform::setError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (!r->closeDelivered && (r->events & (FD_READ | FD_CLOSE))) {
        r->readWanted = true;
        platform::arm(*r);
    }
    if (r->buffered() > 0) return static_cast<int>(platform::takeBufferedInput(*r, lpBuf, static_cast<size_t>(nBufLen)));
    if (nFlags == 0 && nBufLen > 0 && platform::inputKnownEmpty(*r)) {
        platform::setError(WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    ssize_t n = recv(r->fd, lpBuf, static_cast<size_t>(nBufLen), nFlags);
    if (nFlags == 0) platform::noteRead(*r, n, static_cast<size_t>(nBufLen));
    if (n >= 0) return static_cast<int>(n);
    platform::setError(platform::ErrorFromErrno(errno));
    return SOCKET_ERROR;
}

int CAsyncSocket::Send(const void* lpBuf, int nBufLen, int nFlags)
{
    platform::checkOwner(m_record);
    SocketRecord* r = m_record;
    if (!r) {
        platform::setError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    if (r->phase != Phase::Connected) {
        platform::setError(WSAENOTCONN);
        return SOCKET_ERROR;
    }
    if (nBufLen <= 0) return 0;
    if (r->outputError) {
        platform::setError(r->outputError);
        return SOCKET_ERROR;
    }
    if (platform::inDelivery() || r->pendingOutput() > 0) return platform::gatherOutput(*r, lpBuf, nBufLen);
    ssize_t n = send(r->fd, lpBuf, static_cast<size_t>(nBufLen), nFlags | MSG_NOSIGNAL);
    if (n >= 0) {
        if (n > 0) r->sentAny = true;
        if (n < nBufLen) {
            r->writeWanted = true;
            platform::arm(*r);
        }
        return static_cast<int>(n);
    }
    int error = platform::ErrorFromErrno(errno);
    if (error == WSAEWOULDBLOCK) {
        r->writeWanted = true;
        platform::arm(*r);
    }
    platform::setError(error);
    return SOCKET_ERROR;
}

void CAsyncSocket::Close()
{
    SocketRecord* r = m_record;
    platform::checkOwner(r);
    if (!r) return;
    platform::closeRecord(*r);
}

BOOL CAsyncSocket::ShutDown(int nHow)
{
    platform::checkOwner(m_record);
    if (!m_record) {
        platform::setError(WSAENOTSOCK);
        return FALSE;
    }
    int how = nHow == receives ? SHUT_RD : nHow == sends ? SHUT_WR : SHUT_RDWR;
    if (how != SHUT_WR) m_record->readShut = true;
    if (how != SHUT_RD && m_record->pendingOutput() > 0) {
        // The end of the stream goes after what Send already accepted.
        m_record->shutdownPending = true;
        if (how == SHUT_RDWR) shutdown(m_record->fd, SHUT_RD);
        return TRUE;
    }
    if (shutdown(m_record->fd, how) != 0) {
        platform::setError(platform::ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL CAsyncSocket::GetPeerName(CString& rPeerAddress, UINT& rPeerPort)
{
    platform::checkOwner(m_record);
    return platform::addressText(&getpeername, m_record, m_peerAddress, rPeerAddress, rPeerPort);
}

BOOL CAsyncSocket::GetPeerName(SOCKADDR* lpSockAddr, int* lpSockAddrLen)
{
    platform::checkOwner(m_record);
    platform::SocketAddress peer;
    if (!lpSockAddr || !lpSockAddrLen) {
        platform::setError(WSAEFAULT);
        return FALSE;
    }
    if (!platform::addressOf(&getpeername, m_record, m_peerAddress, peer)) return FALSE;
    if (*lpSockAddrLen < static_cast<int>(peer.length)) {
        platform::setError(WSAEFAULT);
        return FALSE;
    }
    std::memcpy(lpSockAddr, peer.get(), peer.length);
    *lpSockAddrLen = static_cast<int>(peer.length);
    return TRUE;
}

BOOL CAsyncSocket::GetSockName(CString& rSocketAddress, UINT& rSocketPort)
{
    platform::checkOwner(m_record);
    return platform::addressText(&getsockname, m_record, {}, rSocketAddress, rSocketPort);
}

BOOL CAsyncSocket::SetSockOpt(int nOptionName, const void* lpOptionValue, int nOptionLen, int nLevel)
{
    platform::checkOwner(m_record);
    if (!m_record) {
        platform::setError(WSAENOTSOCK);
        return FALSE;
    }
    if (setsockopt(m_record->fd, nLevel, nOptionName, lpOptionValue, static_cast<socklen_t>(nOptionLen)) != 0) {
        platform::setError(platform::ErrorFromErrno(errno));
        return FALSE;
    }
    // Lingering on with no time to linger asks for a reset at Close.
    if (nLevel == SOL_SOCKET && nOptionName == SO_LINGER && nOptionLen >= static_cast<int>(sizeof(linger))) {
        const auto* value = static_cast<const linger*>(lpOptionValue);
        m_record->abortive = value->l_onoff != 0 && value->l_linger == 0;
    }
    return TRUE;
}

int CAsyncSocket::GetReceivedLength(BOOL bIncludeSystem)
{
    platform::checkOwner(m_record);
    if (!m_record) return 0;
    int queued = 0;
    if (bIncludeSystem && m_record->phase == Phase::Connected && ioctl(m_record->fd, FIONREAD, &queued) != 0) queued = 0;
    return static_cast<int>(m_record->buffered()) + std::max(queued, 0);
}

int CAsyncSocket::GetUnsentLength(BOOL bIncludeSystem)
{
    platform::checkOwner(m_record);
    SocketRecord* r = m_record;
    if (!r) return 0;
    long long n = static_cast<long long>(r->pendingOutput());
    int queued = 0;
    if (bIncludeSystem && r->phase == Phase::Connected && ioctl(r->fd, SIOCOUTQ, &queued) == 0 && queued > 0) n += queued;
    return static_cast<int>(std::min<long long>(n, INT_MAX));
}

int CAsyncSocket::GetLastError()
{
    return WSAGetLastError();
}

void CAsyncSocket::OnReceive(int) {}
void CAsyncSocket::OnSend(int) {}
void CAsyncSocket::OnAccept(int) {}
void CAsyncSocket::OnConnect(int) {}
void CAsyncSocket::OnClose(int) {}
