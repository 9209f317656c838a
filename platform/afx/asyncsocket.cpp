// Notifications come from the loop's own epoll set, in the same wait as
// everything else the loop serves. Each socket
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

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "afx/resolver.h"
#include "qt/dispatcher.h"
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
// Buffers given back are kept for the next socket that needs one, up to
// this many: taking fresh memory from the system for every block would cost
// more than the copying it saves. Each socket's output is written at the
// end of its own notification, so the blocks in use at once are few and a
// small pool serves every busy connection in turn.
constexpr size_t kSpareBuffers = 8;
// Read notifications delivered back to back while buffered data remains
// and the handler keeps reading; then the socket waits its turn again.
constexpr int kDeliveriesPerTurn = 64;
// A closed connection keeps its descriptor at most this long while the
// kernel cannot take its last output yet, or while the peer has not ended
// its side after ours.
constexpr int kLingerMs = 30000;
// Descriptors kept free for the toolkit and for name lookups: the
// toolkit's threads need one each when they start, and it ends the process
// when it cannot get one; each running lookup holds a few of its own.
// Sockets are refused instead while fewer than this many would remain.
constexpr int kReservedDescriptors = 32 + kMaxConcurrentLookups * kDescriptorsPerLookup;
// While earlier connection attempts are pending, the next address is
// tried after this long.
constexpr int kNextAttemptDelayMs = 250;
// Input thrown away per notification while a closed connection waits for
// the peer's end.
constexpr int kDrainPerEvent = 64 * 1024;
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
    static SocketAddress& PeerOf(CAsyncSocket* socket) { return socket->m_peerAddress; }
    static void Attach(CAsyncSocket* socket, SocketRecord* record)
    {
        socket->m_record = record;
        socket->m_hSocket = record ? static_cast<SOCKET>(record->fd) : INVALID_SOCKET;
    }
};

namespace {

struct Reactor {
    int epollFd = -1;
    uint64_t nextId = 1;
    // Deliveries under way (they nest through modal loops), and the
    // sockets with output to write when the outermost one ends.
    int dispatchDepth = 0;
    std::vector<uint64_t> dirty;
    std::unordered_map<uint64_t, std::unique_ptr<SocketRecord>> records;
    std::unordered_map<int, uint64_t> idByFd;
    std::vector<std::unique_ptr<char[]>> spareBuffers;
};

void onSocketEvents(const epoll_event* events, int count);
void discardPendingInput(int fd);

Reactor& reactor()
{
    // Never destroyed: sockets that are static objects close at exit.
    static Reactor* r = new Reactor;
    if (r->epollFd < 0) {
        EnsureApplication();
        r->epollFd = SocketEpollFd(&onSocketEvents);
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
    // After the peer's end nothing more can arrive to be thrown away.
    if (r.phase == Phase::Connected && !r.closeDelivered) discardPendingInput(r.fd);
    // Closing the descriptor takes it out of the epoll set (nothing else
    // holds it: all are close-on-exec and never duplicated), and an event
    // already taken for it names an id that is gone.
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
        r.closeDelivered = true; // the peer's end, or an error: nothing more to read
        finalClose(r);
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

// What the loop's wait reported for our sockets in this turn. Each
// event's output goes out when its delivery ends, before the next socket's
// turn, so its blocks are free again for that one.
void onSocketEvents(const epoll_event* events, int count)
{
    for (int i = 0; i < count; ++i) {
        DispatchScope scope;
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

// The local address a socket is bound to: all IPv4 interfaces without
// text, else the text's first address.
bool bindAddressOf(LPCSTR host, uint16_t port, SocketAddress& out)
{
    if (!host || !*host) {
        ParseNumericAddress("0.0.0.0", port, out);
        return true;
    }
    SocketAddressList addresses;
    if (LookUpHostNow(host, port, addresses) != 0) return false;
    out = addresses.front();
    return true;
}

bool isUnspecified(const SocketAddress& address)
{
    if (address.family() == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr.s_addr == htonl(INADDR_ANY);
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr);
}

// A non-blocking stream socket of `family`, outside the reserve. IPv6
// sockets carry IPv6 only, as on the original platform.
int openStreamSocket(int family)
{
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0 && intoReserve(fd)) fd = -1;
    if (fd < 0) return -1;
    // A listening port can be taken again while connections of an earlier
    // listener linger in their closing states, as on the original platform;
    // a port another socket listens on still fails. (The lingering sockets
    // must carry the flag too, so every socket gets it.)
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    return fd;
}

int familyOf(int fd)
{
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

// Replaces the socket behind `fd` with a fresh one of `family`, keeping
// the descriptor's number and the no-delay option.
bool remakeForFamily(int fd, int family)
{
    int fresh = openStreamSocket(family);
    if (fresh < 0) return false;
    int noDelay = 0;
    socklen_t length = sizeof(noDelay);
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length) == 0 && noDelay)
        setsockopt(fresh, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
    const bool ok = dup3(fresh, fd, O_CLOEXEC) >= 0;
    ::close(fresh);
    return ok;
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

// The socket's own or its peer's address. A connected socket whose peer
// the system can no longer name (it reset the connection) still has the
// peer it was accepted from or connected to.
BOOL addressOf(int (*query)(int, sockaddr*, socklen_t*), SocketRecord* r, const SocketAddress& remembered,
               SocketAddress& out)
{
    if (!r) {
        setError(WSAENOTSOCK);
        return FALSE;
    }
    out = SocketAddress{};
    out.length = sizeof(out.storage);
    if (query(r->fd, out.get(), &out.length) == 0 && (out.family() == AF_INET || out.family() == AF_INET6))
        return TRUE;
    const int error = ErrorFromErrno(errno);
    if (query == &getpeername && r->phase == Phase::Connected && !remembered.empty()) {
        out = remembered;
        return TRUE;
    }
    setError(error);
    return FALSE;
}

BOOL addressText(int (*query)(int, sockaddr*, socklen_t*), SocketRecord* r, const SocketAddress& remembered,
                 CString& address, UINT& port)
{
    SocketAddress sa;
    if (!addressOf(query, r, remembered, sa)) return FALSE;
    if (sa.family() == AF_INET)
        address = inet_ntoa(reinterpret_cast<const sockaddr_in*>(&sa.storage)->sin_addr);
    else
        address = AddressText(sa).c_str();
    port = sa.port();
    return TRUE;
}

// ---------------------------------------------------------------------------
// Connecting to one of several addresses: a new attempt every
// kNextAttemptDelayMs while earlier ones are pending, or at once when one
// fails; the first to connect becomes the socket's connection and the
// others are closed. The socket itself waits, unconnected, meanwhile.

class AttemptSocket : public CAsyncSocket {
public:
    explicit AttemptSocket(uint64_t ownerId) : m_ownerId(ownerId) {}
    void OnConnect(int nErrorCode) override;

private:
    uint64_t m_ownerId;
};

struct ConnectRace {
    uint64_t ownerId = 0;
    SocketAddressList addresses;
    size_t next = 0;
    std::vector<std::unique_ptr<AttemptSocket>> pending;
    int timer = 0;
    int lastError = WSAECONNREFUSED;
    bool noDelay = false;

    ~ConnectRace()
    {
        if (timer) StopTimer(timer);
    }
};

// By the id of the socket that waits; lookups of Connect with a name too.
std::unordered_map<uint64_t, std::unique_ptr<ConnectRace>>& races()
{
    static auto* r = new std::unordered_map<uint64_t, std::unique_ptr<ConnectRace>>;
    return *r;
}

std::unordered_map<uint64_t, uint64_t>& connectLookups()
{
    static auto* l = new std::unordered_map<uint64_t, uint64_t>;
    return *l;
}

// Ends a race: its attempts close. They are destroyed once the race is
// out of the table, since closing them looks into it.
void dropRace(uint64_t id)
{
    auto it = races().find(id);
    if (it == races().end()) return;
    std::unique_ptr<ConnectRace> race = std::move(it->second);
    races().erase(it);
}

// The socket's Close or destruction ends whatever it was waiting for.
void forgetConnectWork(uint64_t id)
{
    dropRace(id);
    auto it = connectLookups().find(id);
    if (it == connectLookups().end()) return;
    CancelLookup(it->second);
    connectLookups().erase(it);
}

void failConnect(uint64_t ownerId, int error)
{
    dropRace(ownerId);
    if (SocketRecord* r = findRecord(ownerId)) postConnectFailure(*r, error);
}

// Starts connecting on `r`'s own descriptor; 0 or the error of a connect
// that failed at once.
int startConnect(SocketRecord& r, const SocketAddress& to)
{
    if (::connect(r.fd, to.get(), to.length) != 0 && errno != EINPROGRESS) return ErrorFromErrno(errno);
    r.phase = Phase::Connecting;
    SocketRecord::PeerOf(r.owner) = to;
    arm(r);
    return 0;
}

void startNextAttempt(ConnectRace& race)
{
    const uint64_t ownerId = race.ownerId;
    while (race.next < race.addresses.size()) {
        const SocketAddress& to = race.addresses[race.next++];
        auto attempt = std::make_unique<AttemptSocket>(ownerId);
        int fd = openStreamSocket(to.family());
        if (fd < 0) {
            race.lastError = ErrorFromErrno(errno);
            continue;
        }
        int on = 1;
        if (race.noDelay) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        SocketRecord* r = newRecord(attempt.get(), fd, FD_CONNECT);
        if (int error = startConnect(*r, to)) {
            race.lastError = error;
            continue; // the attempt's socket closes with it
        }
        race.pending.push_back(std::move(attempt));
        if (race.timer) StopTimer(race.timer);
        race.timer = StartTimer(kNextAttemptDelayMs, false, [ownerId] {
            auto it = races().find(ownerId);
            if (it == races().end()) return;
            it->second->timer = 0;
            startNextAttempt(*it->second);
        });
        return;
    }
    if (race.pending.empty()) failConnect(ownerId, race.lastError);
}

// The waiting socket takes over the winner's descriptor and finishes
// connecting as a socket connecting by itself would.
void adoptConnection(SocketRecord& to, AttemptSocket& winner)
{
    Reactor& re = reactor();
    SocketRecord* from = SocketRecord::Of(&winner);
    if (from->registered) epoll_ctl(re.epollFd, EPOLL_CTL_DEL, from->fd, nullptr);
    if (to.registered) epoll_ctl(re.epollFd, EPOLL_CTL_DEL, to.fd, nullptr);
    ::close(to.fd);
    re.idByFd.erase(to.fd);
    to.fd = from->fd;
    to.registered = false;
    to.kernelMask = 0;
    re.idByFd[to.fd] = to.id;
    SocketRecord::PeerOf(to.owner) = SocketRecord::PeerOf(&winner);
    SocketRecord::Attach(&winner, nullptr);
    re.records.erase(from->id);
    SocketRecord::Attach(to.owner, &to);
    to.phase = Phase::Connecting;
    arm(to);
}

void AttemptSocket::OnConnect(int nErrorCode)
{
    auto it = races().find(m_ownerId);
    if (it == races().end()) return;
    ConnectRace& race = *it->second;
    auto self = std::find_if(race.pending.begin(), race.pending.end(),
                             [this](const std::unique_ptr<AttemptSocket>& a) { return a.get() == this; });
    if (self == race.pending.end()) return;
    if (nErrorCode != 0) {
        race.lastError = nErrorCode;
        race.pending.erase(self); // deletes this object: nothing of it is touched below
        startNextAttempt(race);
        return;
    }
    SocketRecord* owner = findRecord(race.ownerId);
    if (owner) adoptConnection(*owner, *this);
    dropRace(race.ownerId); // the other attempts, and this object, go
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
    m_peerAddress = {};
    platform::SocketAddress local;
    if (!platform::bindAddressOf(lpszSocketAddress, static_cast<uint16_t>(nSocketPort), local)) {
        platform::setError(WSAEINVAL);
        return FALSE;
    }
    int fd = platform::openStreamSocket(local.family());
    if (fd < 0) {
        platform::setError(platform::ErrorFromErrno(errno));
        return FALSE;
    }
    bool wantsBind = nSocketPort != 0 || !platform::isUnspecified(local);
    if (wantsBind && bind(fd, local.get(), local.length) != 0) {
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
    platform::SocketAddress peer;
    peer.length = sizeof(peer.storage);
    int fd = accept4(listener->fd, peer.get(), &peer.length, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
    if (lpSockAddr && lpSockAddrLen) {
        std::memcpy(lpSockAddr, peer.get(), std::min(static_cast<size_t>(std::max(*lpSockAddrLen, 0)), size_t(peer.length)));
        *lpSockAddrLen = static_cast<int>(peer.length);
    }
    rConnectedSocket.m_peerAddress = peer;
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
    if (r->phase != Phase::Fresh || platform::connectLookups().count(r->id) || platform::races().count(r->id)) {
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
    platform::connectLookups()[id] = platform::LookUpHost(
        lpszHostAddress, port, [this, id](int error, platform::SocketAddressList addresses) {
            platform::connectLookups().erase(id);
            SocketRecord* r = platform::findRecord(id);
            if (!r) return;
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
    SocketRecord* r = m_record;
    if (!r) {
        platform::setError(WSAENOTSOCK);
        return FALSE;
    }
    if (r->phase != Phase::Fresh || platform::races().count(r->id)) {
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
    const int family = platform::familyOf(r->fd);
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
        } else if (to->family() != family && !platform::remakeForFamily(r->fd, to->family())) {
            error = platform::ErrorFromErrno(errno);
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
    auto race = std::make_unique<platform::ConnectRace>();
    race->ownerId = r->id;
    race->addresses = addresses;
    int noDelay = 0;
    socklen_t length = sizeof(noDelay);
    race->noDelay = getsockopt(r->fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length) == 0 && noDelay;
    platform::ConnectRace& started = *race;
    platform::races()[r->id] = std::move(race);
    platform::startNextAttempt(started);
    platform::setError(WSAEWOULDBLOCK);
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
    platform::forgetConnectWork(r->id);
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
    return platform::addressText(&getpeername, m_record, m_peerAddress, rPeerAddress, rPeerPort);
}

BOOL CAsyncSocket::GetPeerName(SOCKADDR* lpSockAddr, int* lpSockAddrLen)
{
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
    return platform::addressText(&getsockname, m_record, {}, rSocketAddress, rSocketPort);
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
