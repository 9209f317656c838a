// Notifications come from one epoll set watched by the loop. Each socket
// has a record found by an id that is never reused, so a stale event can
// never reach a newer socket that got the same descriptor. Interest in
// the kernel is kept lazily: a notification only clears a flag, and the
// epoll set is changed when the kernel reports something nobody waits for
// (or when a wait begins that the kernel does not cover).
#include "afx/asyncsocket.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <unordered_map>
#include <vector>

#include "qt/eventloop.h"

namespace platform {

namespace {
// Data is read from the kernel in blocks of this size and handed out to
// Receive from the socket's own buffer. Large blocks mean few system calls
// per megabyte; the buffer exists only while it holds data, so an idle
// connection keeps none.
constexpr size_t kInputBufferSize = 64 * 1024;
// What handlers Send while notifications are being delivered is gathered
// here and written with one call when the delivery ends; this buffer too
// is given back once it has all been written.
constexpr size_t kOutputBufferSize = kInputBufferSize;
// Buffers given back are kept for the next connection that needs one, up
// to this many: taking fresh memory from the system for every block would
// cost more than the copying it saves.
constexpr size_t kSpareBuffers = 128;
// Read notifications delivered back to back while buffered data remains
// and the handler keeps reading; then the socket waits its turn again.
constexpr int kDeliveriesPerTurn = 64;
// A closed connection keeps its descriptor at most this long while the
// kernel cannot take its last output yet, or while the peer has not ended
// its side after ours.
constexpr int kLingerMs = 30000;
// Descriptors kept free for the toolkit: its threads need one each when
// they start, and it ends the process when it cannot get one. Sockets are
// refused instead while fewer than this many would remain.
constexpr int kReservedDescriptors = 32;
// Input thrown away per notification while a closed connection waits for
// the peer's end.
constexpr int kDrainPerEvent = 64 * 1024;
// Events taken per wake-up, so one busy socket cannot starve the window.
constexpr int kEventsPerWakeup = 64;
// While the process is out of descriptors, accepting is retried this often.
constexpr int kAcceptRetryMs = 100;
// At most this much unread input is thrown away on Close, so the peer gets
// an orderly end instead of a reset that could destroy what we sent last.
constexpr int kCloseDrainLimit = 256 * 1024;

int g_lastError = 0;
bool g_socketsUnavailable = false;
} // namespace

enum class Phase { Fresh, Listening, Connecting, Connected, Failed };

struct SocketRecord {
    uint64_t id = 0;
    CAsyncSocket* owner = nullptr;
    int fd = -1;
    long events = 0;
    Phase phase = Phase::Fresh;
    bool readWanted = false;
    bool writeWanted = false;
    bool closeDelivered = false;
    bool bufferedNotifyQueued = false;
    bool delivering = false;
    bool registered = false;
    // Output gathered during a delivery; flushed when it ends.
    std::unique_ptr<char[]> output;
    size_t outputStart = 0;
    size_t outputEnd = 0;
    bool outputDirty = false;
    int outputError = 0;
    bool shutdownPending = false;
    // Closed by its owner (owner is null): writing its last output, then
    // waiting for the peer's end while discarding what still arrives.
    bool lingering = false;
    bool draining = false;
    // The bound on that wait, stopped when the record goes first.
    int lingerTimer = 0;
    // Bytes have gone to the kernel for this connection: a reset could
    // still destroy them at the peer.
    bool sentAny = false;
    uint32_t kernelMask = 0;
    std::unique_ptr<char[]> input;
    size_t inputStart = 0;
    size_t inputEnd = 0;

    size_t buffered() const { return inputEnd - inputStart; }
    size_t pendingOutput() const { return outputEnd - outputStart; }

    static SocketRecord* Of(CAsyncSocket* socket) { return socket->m_record; }
    static void Attach(CAsyncSocket* socket, SocketRecord* record)
    {
        socket->m_record = record;
        socket->m_hSocket = record ? static_cast<SOCKET>(record->fd) : INVALID_SOCKET;
    }
};

namespace {

struct Reactor {
    int epollFd = -1;
    int watchId = 0;
    uint64_t nextId = 1;
    // Deliveries under way (they nest through modal loops), and the
    // sockets with output to write when the outermost one ends.
    int dispatchDepth = 0;
    std::vector<uint64_t> dirty;
    std::unordered_map<uint64_t, std::unique_ptr<SocketRecord>> records;
    std::unordered_map<int, uint64_t> idByFd;
    std::vector<std::unique_ptr<char[]>> spareBuffers;
};

void onEpollReady();
void discardPendingInput(int fd);

Reactor& reactor()
{
    // Never destroyed: sockets that are static objects close at exit.
    static Reactor* r = new Reactor;
    if (r->epollFd < 0) {
        r->epollFd = epoll_create1(EPOLL_CLOEXEC);
        r->watchId = WatchReadable(r->epollFd, &onEpollReady);
    }
    return *r;
}

SocketRecord* findRecord(uint64_t id)
{
    auto& records = reactor().records;
    auto it = records.find(id);
    return it == records.end() ? nullptr : it->second.get();
}

void setError(int error)
{
    g_lastError = error;
}

uint32_t desiredMask(const SocketRecord& r)
{
    switch (r.phase) {
    case Phase::Connecting:
        return uint32_t(EPOLLOUT);
    case Phase::Listening:
        return r.readWanted ? uint32_t(EPOLLIN) : 0u;
    case Phase::Connected:
        if (r.lingering) return r.pendingOutput() > 0 ? uint32_t(EPOLLOUT) : uint32_t(EPOLLIN);
        // Output gathered in this delivery is written when it ends; only
        // what the kernel did not take then waits for room.
        return (r.readWanted ? uint32_t(EPOLLIN) : 0u) |
               ((r.writeWanted || (r.pendingOutput() > 0 && !r.outputDirty)) ? uint32_t(EPOLLOUT) : 0u);
    default:
        return 0;
    }
}

void applyMask(SocketRecord& r, uint32_t mask)
{
    Reactor& re = reactor();
    if (mask == 0) {
        if (r.registered) epoll_ctl(re.epollFd, EPOLL_CTL_DEL, r.fd, nullptr);
        r.registered = false;
        r.kernelMask = 0;
        return;
    }
    epoll_event ev{};
    ev.events = mask;
    ev.data.u64 = r.id;
    epoll_ctl(re.epollFd, r.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, r.fd, &ev);
    r.registered = true;
    r.kernelMask = mask;
}

// A wait began: make sure the kernel reports it.
void arm(SocketRecord& r)
{
    uint32_t desired = desiredMask(r);
    if (desired & ~r.kernelMask) applyMask(r, desired);
}

// Input and output buffers (one size for both), lent while they hold data.
std::unique_ptr<char[]> takeBuffer()
{
    auto& spare = reactor().spareBuffers;
    if (spare.empty()) return std::make_unique_for_overwrite<char[]>(kInputBufferSize);
    std::unique_ptr<char[]> buffer = std::move(spare.back());
    spare.pop_back();
    return buffer;
}

void giveBack(std::unique_ptr<char[]>& buffer)
{
    if (!buffer) return;
    auto& spare = reactor().spareBuffers;
    if (spare.size() < kSpareBuffers) spare.push_back(std::move(buffer));
    buffer.reset();
}

// The kernel reported what nobody waits for: stop it reporting that.
void trim(SocketRecord& r)
{
    uint32_t desired = desiredMask(r);
    if (desired != r.kernelMask) applyMask(r, desired);
}

void finalClose(SocketRecord& r)
{
    Reactor& re = reactor();
    if (r.phase == Phase::Connected) discardPendingInput(r.fd);
    if (r.registered) epoll_ctl(re.epollFd, EPOLL_CTL_DEL, r.fd, nullptr);
    ::close(r.fd);
    re.idByFd.erase(r.fd);
    if (r.owner) SocketRecord::Attach(r.owner, nullptr);
    // A peer that ended soon leaves no timer waiting the full bound.
    if (r.lingerTimer) StopTimer(r.lingerTimer);
    giveBack(r.input);
    giveBack(r.output);
    re.records.erase(r.id);
}

// A closed connection whose output is all written ends its side and waits
// for the peer's end. Closing at once with the peer still sending would
// answer it with a reset, and a reset makes the peer's kernel throw away
// what it had received from us and not yet read. Returns false when the
// record is gone.
bool beginDrain(SocketRecord& r)
{
    if (r.closeDelivered || r.outputError) {
        finalClose(r);
        return false;
    }
    shutdown(r.fd, SHUT_WR);
    r.draining = true;
    uint32_t desired = desiredMask(r);
    if (desired != r.kernelMask) applyMask(r, desired);
    return true;
}

void drainInput(SocketRecord& r)
{
    char scrap[4096];
    for (int total = 0; total < kDrainPerEvent;) {
        ssize_t n = recv(r.fd, scrap, sizeof(scrap), MSG_DONTWAIT);
        if (n > 0) {
            total += static_cast<int>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        finalClose(r); // the peer's end, or an error
        return;
    }
}

// Writes what was gathered. Returns false when the record is gone (a
// lingering socket that finished).
bool flushOutput(SocketRecord& r)
{
    while (r.pendingOutput() > 0 && !r.outputError) {
        ssize_t n = send(r.fd, r.output.get() + r.outputStart, r.pendingOutput(), MSG_NOSIGNAL);
        if (n > 0) {
            r.sentAny = true;
            r.outputStart += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            r.outputError = ErrorFromErrno(n < 0 ? errno : EPIPE);
        }
    }
    if (r.outputError) r.outputStart = r.outputEnd;
    if (r.pendingOutput() == 0) {
        r.outputStart = r.outputEnd = 0;
        giveBack(r.output);
        if (r.lingering) return beginDrain(r);
        if (r.shutdownPending) {
            r.shutdownPending = false;
            shutdown(r.fd, SHUT_WR);
        }
    }
    uint32_t desired = desiredMask(r);
    if (desired != r.kernelMask) applyMask(r, desired);
    return true;
}

void flushDirty()
{
    Reactor& re = reactor();
    std::vector<uint64_t> dirty;
    dirty.swap(re.dirty);
    for (uint64_t id : dirty) {
        if (SocketRecord* r = findRecord(id)) {
            r->outputDirty = false;
            flushOutput(*r);
        }
    }
}

// Marks a delivery of notifications; output gathered during it is written
// when the outermost one ends.
struct DispatchScope {
    DispatchScope() { ++reactor().dispatchDepth; }
    ~DispatchScope()
    {
        Reactor& re = reactor();
        if (--re.dispatchDepth == 0 && !re.dirty.empty()) flushDirty();
    }
};

void queueBufferedNotify(SocketRecord& r);

// Tells the handler of data, and goes on telling it while it keeps
// reading and data remains, up to the turn's bound.
void deliverReceive(SocketRecord& r)
{
    const uint64_t id = r.id;
    for (int turn = 0; turn < kDeliveriesPerTurn; ++turn) {
        r.readWanted = false;
        if (!(r.events & FD_READ)) return;
        r.delivering = true;
        r.owner->OnReceive(0);
        SocketRecord* still = findRecord(id);
        if (!still || still != &r) return;
        r.delivering = false;
        if (!(r.readWanted && r.buffered() > 0)) return;
    }
    queueBufferedNotify(r);
}

void deliverClose(SocketRecord& r, int error)
{
    r.readWanted = false;
    if (r.closeDelivered) return;
    r.closeDelivered = true;
    if (r.events & FD_CLOSE) r.owner->OnClose(error);
}

void handleReadable(SocketRecord& r)
{
    if (r.buffered() > 0) {
        deliverReceive(r);
        return;
    }
    if (!r.input) r.input = takeBuffer();
    ssize_t n = recv(r.fd, r.input.get(), kInputBufferSize, 0);
    if (n > 0) {
        r.inputStart = 0;
        r.inputEnd = static_cast<size_t>(n);
        deliverReceive(r);
    } else if (n == 0) {
        deliverClose(r, 0);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        deliverClose(r, ErrorFromErrno(errno));
    }
}

void finishConnect(SocketRecord& r)
{
    int error = 0;
    socklen_t length = sizeof(error);
    getsockopt(r.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    r.phase = error ? Phase::Failed : Phase::Connected;
    r.writeWanted = false;
    r.readWanted = !error && (r.events & (FD_READ | FD_CLOSE));
    trim(r);
    if (r.events & FD_CONNECT) r.owner->OnConnect(error ? ErrorFromErrno(error) : 0);
}

void handleEvent(SocketRecord& r, uint32_t ev)
{
    const uint64_t id = r.id;
    if (r.lingering) {
        if (r.pendingOutput() > 0)
            flushOutput(r);
        else if (r.draining)
            drainInput(r);
        return;
    }
    if (r.phase == Phase::Connecting) {
        finishConnect(r);
        return;
    }
    if (r.phase == Phase::Listening) {
        if ((ev & EPOLLIN) && r.readWanted) {
            r.readWanted = false;
            if (r.events & FD_ACCEPT) r.owner->OnAccept(0);
        }
    } else if (r.phase == Phase::Connected) {
        if ((ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && r.pendingOutput() > 0) flushOutput(r);
        if ((ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && r.writeWanted && r.pendingOutput() == 0) {
            r.writeWanted = false;
            if (r.events & FD_WRITE) r.owner->OnSend(0);
            if (!findRecord(id)) return;
        }
        if ((ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) && r.readWanted) handleReadable(r);
    }
    SocketRecord* still = findRecord(id);
    if (!still) return;
    uint32_t desired = desiredMask(*still);
    if ((ev & (EPOLLIN | EPOLLOUT) & ~desired) || ((ev & (EPOLLERR | EPOLLHUP)) && desired == 0)) trim(*still);
}

void onEpollReady()
{
    DispatchScope scope;
    epoll_event events[kEventsPerWakeup];
    int count = epoll_wait(reactor().epollFd, events, kEventsPerWakeup, 0);
    for (int i = 0; i < count; ++i) {
        if (SocketRecord* r = findRecord(events[i].data.u64)) handleEvent(*r, events[i].events);
    }
}

// Data is still buffered after a Receive: it must be announced again even
// though the kernel has nothing new to report.
void queueBufferedNotify(SocketRecord& r)
{
    if (r.bufferedNotifyQueued) return;
    r.bufferedNotifyQueued = true;
    PostTask([id = r.id] {
        DispatchScope scope;
        SocketRecord* r = findRecord(id);
        if (!r) return;
        r->bufferedNotifyQueued = false;
        if (r->readWanted && r->buffered() > 0) deliverReceive(*r);
    });
}

// Send during a delivery: keep the bytes to write them together when the
// delivery ends. Outside one, what is still gathered goes out at once.
int gatherOutput(SocketRecord& r, const void* bytes, int length)
{
    if (!r.output) r.output = takeBuffer();
    if (r.outputStart > 0 && r.outputStart == r.outputEnd) r.outputStart = r.outputEnd = 0;
    if (r.outputStart > 0 && r.outputEnd == kOutputBufferSize) {
        std::memmove(r.output.get(), r.output.get() + r.outputStart, r.pendingOutput());
        r.outputEnd -= r.outputStart;
        r.outputStart = 0;
    }
    size_t room = kOutputBufferSize - r.outputEnd;
    size_t taken = std::min(room, static_cast<size_t>(length));
    std::memcpy(r.output.get() + r.outputEnd, bytes, taken);
    r.outputEnd += taken;
    if (taken < static_cast<size_t>(length)) {
        r.writeWanted = true;
        arm(r);
    }
    Reactor& re = reactor();
    if (re.dispatchDepth == 0) {
        if (!flushOutput(r)) return static_cast<int>(taken);
    } else if (!r.outputDirty && taken > 0) {
        r.outputDirty = true;
        re.dirty.push_back(r.id);
    }
    if (taken == 0) {
        setError(WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    return static_cast<int>(taken);
}

void postConnectFailure(SocketRecord& r, int error)
{
    r.phase = Phase::Failed;
    PostTask([id = r.id, error] {
        DispatchScope scope;
        SocketRecord* r = findRecord(id);
        if (r && (r->events & FD_CONNECT)) r->owner->OnConnect(error);
    });
}

// A new descriptor this close to the process's limit is given back, and
// the call fails as if the limit had been reached.
bool intoReserve(int fd)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    if (static_cast<rlim_t>(fd) + kReservedDescriptors < limit.rlim_cur) return false;
    ::close(fd);
    errno = EMFILE;
    return true;
}

SocketRecord* newRecord(CAsyncSocket* owner, int fd, long events)
{
    Reactor& re = reactor();
    auto record = std::make_unique<SocketRecord>();
    record->id = re.nextId++;
    record->owner = owner;
    record->fd = fd;
    record->events = events;
    SocketRecord* raw = record.get();
    re.records.emplace(raw->id, std::move(record));
    re.idByFd[fd] = raw->id;
    SocketRecord::Attach(owner, raw);
    return raw;
}

bool resolveIPv4(LPCSTR host, in_addr* out)
{
    if (!host || !*host) {
        out->s_addr = htonl(INADDR_ANY);
        return true;
    }
    in_addr_t numeric = inet_addr(host);
    if (numeric != INADDR_NONE) {
        out->s_addr = numeric;
        return true;
    }
    hostent* entry = gethostbyname(host);
    if (!entry || entry->h_addrtype != AF_INET || !entry->h_addr_list[0]) return false;
    std::memcpy(&out->s_addr, entry->h_addr_list[0], sizeof(out->s_addr));
    return true;
}

void discardPendingInput(int fd)
{
    char scrap[4096];
    for (int total = 0; total < kCloseDrainLimit;) {
        ssize_t n = recv(fd, scrap, sizeof(scrap), MSG_DONTWAIT);
        if (n <= 0) break;
        total += static_cast<int>(n);
    }
}

BOOL addressOf(int (*query)(int, sockaddr*, socklen_t*), SocketRecord* r, CString& address, UINT& port)
{
    if (!r) {
        setError(WSAENOTSOCK);
        return FALSE;
    }
    sockaddr_in sa{};
    socklen_t length = sizeof(sa);
    if (query(r->fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0 || sa.sin_family != AF_INET) {
        setError(ErrorFromErrno(errno));
        return FALSE;
    }
    address = inet_ntoa(sa.sin_addr);
    port = ntohs(sa.sin_port);
    return TRUE;
}

} // namespace

void SetSocketsUnavailableForTests(bool unavailable)
{
    g_socketsUnavailable = unavailable;
}

int ErrorFromErrno(int error)
{
    switch (error) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSABASEERR + error;
    }
}

} // namespace platform

using platform::Phase;
using platform::SocketRecord;

int WSAGetLastError()
{
    return platform::g_lastError;
}

void WSASetLastError(int error)
{
    platform::g_lastError = error;
}

BOOL AfxSocketInit(void*)
{
    if (platform::g_socketsUnavailable) return FALSE;
    std::signal(SIGPIPE, SIG_IGN);
    platform::EnsureApplication();
    return TRUE;
}

int listen(SOCKET s, int backlog)
{
    int result = ::listen(static_cast<int>(s), backlog);
    if (result != 0) {
        platform::setError(platform::ErrorFromErrno(errno));
        return SOCKET_ERROR;
    }
    auto& byFd = platform::reactor().idByFd;
    auto it = byFd.find(static_cast<int>(s));
    if (it != byFd.end()) {
        if (SocketRecord* r = platform::findRecord(it->second)) {
            r->phase = Phase::Listening;
            r->readWanted = (r->events & FD_ACCEPT) != 0;
            platform::arm(*r);
        }
    }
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
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(nSocketPort));
    if (!platform::resolveIPv4(lpszSocketAddress, &sa.sin_addr)) {
        platform::setError(WSAEINVAL);
        return FALSE;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0 && platform::intoReserve(fd)) fd = -1;
    if (fd < 0) {
        platform::setError(platform::ErrorFromErrno(errno));
        return FALSE;
    }
    // A listening port can be taken again while connections of an earlier
    // listener linger in their closing states, as on the original platform;
    // a port another socket listens on still fails. (The lingering sockets
    // must carry the flag too, so every socket gets it.)
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    bool wantsBind = nSocketPort != 0 || sa.sin_addr.s_addr != htonl(INADDR_ANY);
    if (wantsBind && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        platform::setError(platform::ErrorFromErrno(errno));
        ::close(fd);
        return FALSE;
    }
    platform::newRecord(this, fd, lEvent);
    return TRUE;
}

BOOL CAsyncSocket::AsyncSelect(long lEvent)
{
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
    if (!m_record) {
        platform::setError(WSAENOTSOCK);
        return FALSE;
    }
    return ::listen(m_hSocket, nConnectionBacklog) == 0;
}

BOOL CAsyncSocket::Accept(CAsyncSocket& rConnectedSocket, SOCKADDR* lpSockAddr, int* lpSockAddrLen)
{
    SocketRecord* listener = m_record;
    if (!listener || listener->phase != Phase::Listening) {
        platform::setError(listener ? WSAEINVAL : WSAENOTSOCK);
        return FALSE;
    }
    if (rConnectedSocket.m_record) {
        platform::setError(WSAEINVAL);
        return FALSE;
    }
    socklen_t length = lpSockAddrLen ? static_cast<socklen_t>(*lpSockAddrLen) : 0;
    int fd = accept4(listener->fd, lpSockAddr, lpSockAddr ? &length : nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // A connection that would take the toolkit's reserve is refused: it is
    // closed at once rather than left waiting.
    if (fd >= 0 && platform::intoReserve(fd)) fd = -1;
    int error = errno;
    if (fd < 0 && (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)) {
        // The connection stays queued; try again once descriptors may be
        // free, instead of being told of it over and over meanwhile.
        listener->readWanted = false;
        platform::trim(*listener);
        platform::StartTimer(platform::kAcceptRetryMs, false, [id = listener->id] {
            if (SocketRecord* r = platform::findRecord(id)) {
                r->readWanted = (r->events & FD_ACCEPT) != 0;
                platform::arm(*r);
            }
        });
    } else {
        listener->readWanted = (listener->events & FD_ACCEPT) != 0;
        platform::arm(*listener);
    }
    if (fd < 0) {
        platform::setError(platform::ErrorFromErrno(error));
        return FALSE;
    }
    if (lpSockAddrLen) *lpSockAddrLen = static_cast<int>(length);
    SocketRecord* r = platform::newRecord(&rConnectedSocket, fd, listener->events);
    r->phase = Phase::Connected;
    r->readWanted = (r->events & (FD_READ | FD_CLOSE)) != 0;
    platform::arm(*r);
    return TRUE;
}

BOOL CAsyncSocket::Connect(LPCSTR lpszHostAddress, UINT nHostPort)
{
    SocketRecord* r = m_record;
    if (!r) {
        platform::setError(WSAENOTSOCK);
        return FALSE;
    }
    if (r->phase != Phase::Fresh) {
        platform::setError(r->phase == Phase::Connected ? WSAEISCONN : WSAEINVAL);
        return FALSE;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (!lpszHostAddress || !*lpszHostAddress || !platform::resolveIPv4(lpszHostAddress, &sa.sin_addr)) {
        platform::setError(WSAHOST_NOT_FOUND);
        platform::postConnectFailure(*r, WSAHOST_NOT_FOUND);
        return FALSE;
    }
    if (nHostPort == 0 || nHostPort > 65535) {
        platform::setError(WSAEADDRNOTAVAIL);
        platform::postConnectFailure(*r, WSAEADDRNOTAVAIL);
        return FALSE;
    }
    sa.sin_port = htons(static_cast<uint16_t>(nHostPort));
    if (::connect(r->fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 || errno == EINPROGRESS) {
        // Even a connection made at once is reported from the loop.
        r->phase = Phase::Connecting;
        platform::arm(*r);
        platform::setError(WSAEWOULDBLOCK);
        return FALSE;
    }
    int error = platform::ErrorFromErrno(errno);
    platform::setError(error);
    platform::postConnectFailure(*r, error);
    return FALSE;
}

int CAsyncSocket::Receive(void* lpBuf, int nBufLen, int nFlags)
{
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
    if (r->buffered() > 0) {
        size_t n = std::min(r->buffered(), static_cast<size_t>(nBufLen));
        std::memcpy(lpBuf, r->input.get() + r->inputStart, n);
        r->inputStart += n;
        if (r->buffered() == 0) {
            platform::giveBack(r->input);
            r->inputStart = r->inputEnd = 0;
        }
        if (r->buffered() > 0 && r->readWanted && !r->delivering) platform::queueBufferedNotify(*r);
        return static_cast<int>(n);
    }
    ssize_t n = recv(r->fd, lpBuf, static_cast<size_t>(nBufLen), nFlags);
    if (n >= 0) return static_cast<int>(n);
    platform::setError(platform::ErrorFromErrno(errno));
    return SOCKET_ERROR;
}

int CAsyncSocket::Send(const void* lpBuf, int nBufLen, int nFlags)
{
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
    platform::Reactor& re = platform::reactor();
    if (re.dispatchDepth > 0 || r->pendingOutput() > 0) return platform::gatherOutput(*r, lpBuf, nBufLen);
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
    if (!r) return;
    if (r->pendingOutput() > 0 && !platform::flushOutput(*r)) return;
    const bool peerMayLoseOurBytes =
        r->phase == Phase::Connected && r->sentAny && !r->closeDelivered && !r->outputError;
    if (r->pendingOutput() == 0 && !peerMayLoseOurBytes) {
        platform::finalClose(*r);
        return;
    }
    // The owner sees the socket closed now. Bytes already accepted by Send
    // are still written, as the kernel would for its own buffer, and the
    // connection ends in order.
    SocketRecord::Attach(this, nullptr);
    r->owner = nullptr;
    r->lingering = true;
    r->events = 0;
    r->readWanted = r->writeWanted = false;
    r->inputStart = r->inputEnd = 0;
    const uint64_t id = r->id;
    if (r->pendingOutput() == 0 && !platform::beginDrain(*r)) return;
    platform::trim(*r);
    r->lingerTimer = platform::StartTimer(platform::kLingerMs, false, [id] {
        SocketRecord* r = platform::findRecord(id);
        if (!r) return;
        r->lingerTimer = 0;
        platform::finalClose(*r);
    });
}

BOOL CAsyncSocket::ShutDown(int nHow)
{
    if (!m_record) {
        platform::setError(WSAENOTSOCK);
        return FALSE;
    }
    int how = nHow == receives ? SHUT_RD : nHow == sends ? SHUT_WR : SHUT_RDWR;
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
    return platform::addressOf(&getpeername, m_record, rPeerAddress, rPeerPort);
}

BOOL CAsyncSocket::GetSockName(CString& rSocketAddress, UINT& rSocketPort)
{
    return platform::addressOf(&getsockname, m_record, rSocketAddress, rSocketPort);
}

BOOL CAsyncSocket::SetSockOpt(int nOptionName, const void* lpOptionValue, int nOptionLen, int nLevel)
{
    if (!m_record) {
        platform::setError(WSAENOTSOCK);
        return FALSE;
    }
    if (setsockopt(m_record->fd, nLevel, nOptionName, lpOptionValue, static_cast<socklen_t>(nOptionLen)) != 0) {
        platform::setError(platform::ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL CAsyncSocket::GetSockOpt(int nOptionName, void* lpOptionValue, int* lpOptionLen, int nLevel)
{
    if (!m_record || !lpOptionLen) {
        platform::setError(m_record ? WSAEFAULT : WSAENOTSOCK);
        return FALSE;
    }
    socklen_t length = static_cast<socklen_t>(*lpOptionLen);
    if (getsockopt(m_record->fd, nLevel, nOptionName, lpOptionValue, &length) != 0) {
        platform::setError(platform::ErrorFromErrno(errno));
        return FALSE;
    }
    *lpOptionLen = static_cast<int>(length);
    return TRUE;
}

int CAsyncSocket::GetLastError()
{
    return platform::g_lastError;
}

void CAsyncSocket::OnReceive(int) {}
void CAsyncSocket::OnSend(int) {}
void CAsyncSocket::OnOutOfBandData(int) {}
void CAsyncSocket::OnAccept(int) {}
void CAsyncSocket::OnConnect(int) {}
void CAsyncSocket::OnClose(int) {}
