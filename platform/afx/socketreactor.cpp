// Notifications come from the loop's own epoll set, in the same wait as
// everything else the loop serves (see socketreactor.h).
#include "afx/socketreactor.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <condition_variable>
#include <map>
#include <unordered_map>
#include <vector>

#include "afx/relayloop.h"
#include "qt/dispatcher.h"
#include "qt/eventloop.h"
#include "win32/wsaerrors.h"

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
// Held closes are looked at this often against their bounds, while any
// are held.
constexpr int kHoldSweepMs = 250;
// Descriptors kept free for the toolkit: its threads need one each when
// they start, and it ends the process when it cannot get one.
constexpr int kToolkitReserve = 32;
// Descriptors the name lookups may hold at once, outside the socket layer.
constexpr int lookupReserve()
{
    return kMaxLookupThreads * kDescriptorsPerLookup;
}
// Kept beyond the budget for answering a client it has no room for: such
// a connection is answered and closed at once, so a few serve any burst.
constexpr int kTurnAwayReserve = 4;
// Connections taken from a listener's queue in one notification; what is
// left waits for the next turn of the loop.
constexpr int kAcceptsPerTurn = 256;
// While earlier connection attempts are pending, the next address is
// tried after this long.
constexpr int kNextAttemptDelayMs = 250;
// Input thrown away per notification while a closed connection waits for
// the peer's end.
constexpr int kDrainPerEvent = 64 * 1024;
// While the process is out of descriptors (or the epoll set takes no more),
// a listener tries again this often.
constexpr int kAcceptRetryMs = 100;
// At most this much unread input is thrown away on Close, so the peer gets
// an orderly end instead of a reset that could destroy what we sent last.
constexpr int kCloseDrainLimit = 256 * 1024;

// Each loop's thread has a reactor of its own (its sockets, their
// records, its held closes); what all of them share is the descriptor
// budget below, kept in atomics.
struct Reactor {
    int epollFd = -1;
    // Posts to this reactor's loop from any thread.
    LoopPoster poster;
    uint64_t nextId = 1;
    // Deliveries under way (they nest through modal loops), and the
    // sockets with output to write when the outermost one ends.
    int dispatchDepth = 0;
    std::vector<uint64_t> dirty;
    // Connections accepted during the delivery, whose interest goes to the
    // kernel when it ends: one handed to another loop meanwhile never
    // enters this loop's epoll set.
    std::vector<uint64_t> toArm;
    std::unordered_map<uint64_t, std::unique_ptr<SocketRecord>> records;
    // Each descriptor belongs to one record.
    std::unordered_map<int, uint64_t> idByFd;
    std::vector<std::unique_ptr<char[]>> spareBuffers;
    // Held closes by the order they began to be held, oldest first; how
    // many, for the other loops to see.
    std::map<uint64_t, uint64_t> held;
    std::atomic<int> heldCount{0};
    // Requests of other threads that this reactor let go of held closes
    // until the budget has room below `letGoLimit`: asked and served so
    // far (under g_letGoLock).
    uint64_t letGoAsked = 0;
    uint64_t letGoServed = 0;
    int letGoLimit = 0;
    // Its thread has ended: nothing more is served here.
    bool retired = false;
    uint64_t nextHoldOrder = 1;
    int holdSweepTimer = 0;
};

uint64_t realClockMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
std::atomic<uint64_t (*)()> g_clock{&realClockMs};
uint64_t clockMs()
{
    return g_clock.load(std::memory_order_relaxed)();
}
std::atomic<int> g_budgetForTests{0};

// The budget, shared by every loop: sockets held (each counted from the
// moment its place was taken until its descriptor closes, also while it
// moves between loops), closes among them still held, and the budget as
// last computed.
std::atomic<int> g_socketsOpen{0};
std::atomic<int> g_socketsHeld{0};
std::atomic<int> g_socketBudget{0};

// Every loop's reactor, so one short of descriptors can ask the others to
// let go of their oldest held closes.
std::mutex g_reactorsLock;
// The requests to let go, and their answers, for every reactor.
std::mutex g_letGoLock;
std::condition_variable g_letGoSignal;
// How long a thread short of descriptors waits for the others to let go.
constexpr auto kLetGoWait = std::chrono::milliseconds(200);
std::vector<Reactor*>& allReactors()
{
    static auto* reactors = new std::vector<Reactor*>;
    return *reactors;
}
// Those of loops that ended (under g_letGoLock).
std::vector<Reactor*>& retiredReactors()
{
    static auto* reactors = new std::vector<Reactor*>;
    return *reactors;
}

// The process's descriptor limit, its soft limit first raised to the hard
// one as servers do: the usual soft limit of a desktop session (1024) is
// far below what the system lets a program have.
int raisedDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(INT_MAX / 2)) return INT_MAX / 2;
    return static_cast<int>(limit.rlim_cur);
}

// Descriptors the process holds now (the toolkit's, the loop's, standard
// streams), not counting the one that lists them.
int openDescriptors()
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 64;
    int count = 0;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count - 1;
}

// The limit is raised once, when the layer starts, and read again at most
// this often: someone may lower it while the program runs (prlimit), and
// the toolkit's threads must still find their descriptors then, while a
// read per socket would cost a system call per session.
constexpr uint64_t kLimitRefreshMs = 1000;

// Sockets the layer may hold now: the limit less what the process held
// when the layer started (the toolkit's, the loop's, standard streams)
// and the reserves. Past half of it the limit is read for every socket,
// so a lowered one is seen before it is reached.
int budgetFromLimit(int socketsHeld)
{
    // Any loop may read the limit again; they agree on what they read.
    static std::atomic<int> limit{raisedDescriptorLimit()};
    static const int openAtStart = openDescriptors();
    static std::atomic<uint64_t> readAt{realClockMs()};
    const uint64_t now = realClockMs();
    const int budget = std::max(1, limit.load() - openAtStart - kToolkitReserve - lookupReserve() - kTurnAwayReserve);
    if (now - readAt.load() >= kLimitRefreshMs || socketsHeld > budget / 2) {
        readAt.store(now);
        rlimit current{};
        if (getrlimit(RLIMIT_NOFILE, &current) == 0)
            limit.store(current.rlim_cur == RLIM_INFINITY || current.rlim_cur > static_cast<rlim_t>(INT_MAX / 2)
                            ? INT_MAX / 2
                            : static_cast<int>(current.rlim_cur));
    }
    return std::max(1, limit.load() - openAtStart - kToolkitReserve - lookupReserve() - kTurnAwayReserve);
}

int currentBudget()
{
    const int forTests = g_budgetForTests.load();
    const int budget = forTests > 0 ? forTests : budgetFromLimit(g_socketsOpen.load());
    g_socketBudget.store(budget);
    return budget;
}

void onSocketEvents(const epoll_event* events, int count);

thread_local Reactor* t_reactor = nullptr;

// The calling thread's reactor, made on first use: on the window's thread
// it shares the toolkit's loop, on a relay loop that loop's epoll set.
// The window's is never destroyed (sockets that are static objects close
// at exit); a relay loop's goes with its thread (CloseThreadSockets).
Reactor& reactor()
{
    if (t_reactor) return *t_reactor;
    auto* r = new Reactor;
    if (CurrentRelayLoop()) {
        r->epollFd = RelayLoopEpollFd(&onSocketEvents);
    } else {
        EnsureApplication();
        r->epollFd = SocketEpollFd(&onSocketEvents);
    }
    r->poster = PosterForThisThread();
    currentBudget();
    t_reactor = r;
    std::lock_guard guard(g_reactorsLock);
    allReactors().push_back(r);
    return *r;
}

// Marks a delivery of notifications; output gathered during it is written
// when the outermost one ends.
void flushDirty();
void armAccepted();
struct DispatchScope {
    DispatchScope() { ++reactor().dispatchDepth; }
    ~DispatchScope()
    {
        Reactor& re = reactor();
        assert(re.dispatchDepth > 0);
        if (--re.dispatchDepth > 0) return;
        if (!re.toArm.empty()) armAccepted();
        if (!re.dirty.empty()) flushDirty();
    }
};

uint32_t desiredMask(const SocketRecord& r)
{
    switch (r.phase) {
    case Phase::Connecting:
        return uint32_t(EPOLLOUT);
    case Phase::Listening:
        // Several loops may wait on copies of one listening socket: a
        // client wakes one of them, not all. (The interest is only ever
        // added or removed, never changed, as the kernel requires for it.)
        return r.readWanted ? uint32_t(EPOLLIN | EPOLLEXCLUSIVE) : 0u;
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

void reportInterestFailure(SocketRecord& r, int error);

void applyMask(SocketRecord& r, uint32_t mask)
{
    Reactor& re = reactor();
    assert(r.registered == (r.kernelMask != 0));
    if (mask == 0) {
        // Removal fails only for a descriptor the set does not hold: it is
        // out of the set either way.
        if (r.registered) epoll_ctl(re.epollFd, EPOLL_CTL_DEL, r.fd, nullptr);
        r.registered = false;
        r.kernelMask = 0;
        return;
    }
    epoll_event ev{};
    ev.events = mask;
    ev.data.u64 = r.id;
    if (epoll_ctl(re.epollFd, r.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, r.fd, &ev) != 0) {
        // The kernel reports what it did before: the record says so.
        reportInterestFailure(r, ErrorFromErrno(errno));
        return;
    }
    r.registered = true;
    r.kernelMask = mask;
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

// Reads and throws away what has arrived, at most `limit` bytes, adding
// what was read to `*got`. False when the peer's end (or an error) came:
// nothing more will arrive.
bool discardInput(int fd, int limit, int* got = nullptr)
{
    char scrap[4096];
    for (int total = 0; total < limit;) {
        ssize_t n = recv(fd, scrap, sizeof(scrap), MSG_DONTWAIT);
        if (n > 0) {
            total += static_cast<int>(n);
            if (got) *got += static_cast<int>(n);
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    return true;
}

void finalClose(SocketRecord& r)
{
    Reactor& re = reactor();
    // After the peer's end nothing more can arrive to be thrown away; a
    // reset throws it away anyway.
    if (r.phase == Phase::Connected && !r.closeDelivered && !r.abortive) discardInput(r.fd, kCloseDrainLimit);
    // Closing the descriptor takes it out of the epoll set (nothing else
    // holds it: all are close-on-exec and never duplicated), and an event
    // already taken for it names an id that is gone.
    ::close(r.fd);
    assert(re.idByFd.count(r.fd) && re.idByFd[r.fd] == r.id);
    re.idByFd.erase(r.fd);
    g_socketsOpen.fetch_sub(1);
    if (r.owner) SocketRecord::Attach(r.owner, nullptr);
    if (r.holdOrder) {
        re.held.erase(r.holdOrder);
        re.heldCount.fetch_sub(1);
        g_socketsHeld.fetch_sub(1);
    }
    if (r.retryTimer) StopTimer(r.retryTimer);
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
    assert(r.lingering && !r.owner);
    if (r.closeDelivered || r.outputError) {
        finalClose(r);
        return false;
    }
    shutdown(r.fd, SHUT_WR);
    r.draining = true;
    trim(r);
    return true;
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
            // A held close whose peer takes its last bytes is still of use.
            if (r.lingering) r.lastActivityMs = clockMs();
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
            // The owner was told its ShutDown succeeded: a failure now
            // reaches it as the connection's error.
            if (shutdown(r.fd, SHUT_WR) != 0 && !r.outputError) r.outputError = ErrorFromErrno(errno);
        }
    }
    trim(r);
    return true;
}

void armAccepted()
{
    std::vector<uint64_t> accepted;
    accepted.swap(reactor().toArm);
    for (uint64_t id : accepted)
        if (SocketRecord* r = findRecord(id)) arm(*r);
}

void flushDirty()
{
    Reactor& re = reactor();
    assert(re.dispatchDepth == 0);
    std::vector<uint64_t> dirty;
    dirty.swap(re.dirty);
    for (uint64_t id : dirty) {
        if (SocketRecord* r = findRecord(id)) {
            r->outputDirty = false;
            flushOutput(*r);
        }
    }
}

// Tells the handler of data, and goes on telling it while it keeps
// reading and data remains, up to the turn's bound.
void deliverReceive(SocketRecord& r)
{
    const uint64_t id = r.id;
    for (int turn = 0; turn < kDeliveriesPerTurn; ++turn) {
        r.readWanted = false;
        if (!(r.events & FD_READ)) return;
        assert(r.owner);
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
    assert(r.owner);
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
    // Nothing came (another handler read it first, or the peer ended): an
    // idle socket keeps no block.
    if (n <= 0) giveBack(r.input);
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

// A listener has another client waiting to be accepted.
bool connectionQueued(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

void finishConnect(SocketRecord& r)
{
    int error = 0;
    socklen_t length = sizeof(error);
    // Without the outcome the connection cannot be taken as made.
    if (getsockopt(r.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    r.phase = error ? Phase::Failed : Phase::Connected;
    r.writeWanted = false;
    r.readWanted = !error && (r.events & (FD_READ | FD_CLOSE));
    trim(r);
    assert(r.owner);
    if (r.events & FD_CONNECT) r.owner->OnConnect(error ? ErrorFromErrno(error) : 0);
}

void handleEvent(SocketRecord& r, uint32_t ev)
{
    const uint64_t id = r.id;
    assert(r.lingering == !r.owner);
    if (r.lingering) {
        int got = 0;
        if (r.pendingOutput() > 0)
            flushOutput(r);
        else if (r.draining && !discardInput(r.fd, kDrainPerEvent, &got)) {
            r.closeDelivered = true; // the peer's end, or an error: nothing more to read
            finalClose(r);
        } else if (got > 0) {
            r.lastActivityMs = clockMs();
        }
        return;
    }
    if (r.phase == Phase::Connecting) {
        finishConnect(r);
        return;
    }
    if (r.phase == Phase::Listening) {
        // One readiness takes every queued client the owner accepts, so
        // none waits connected and unanswered behind the others.
        for (int n = 0; n < kAcceptsPerTurn && (ev & EPOLLIN) && r.readWanted; ++n) {
            r.readWanted = false;
            r.accepted = false;
            if (r.events & FD_ACCEPT) r.owner->OnAccept(0);
            if (!findRecord(id)) return;
            r.turnAwayGranted = false;
            if (!r.accepted || !connectionQueued(r.fd)) break;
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

void retryListeningLater(SocketRecord& listener)
{
    listener.readWanted = false;
    trim(listener);
    if (listener.retryTimer) return;
    listener.retryTimer = StartTimer(kAcceptRetryMs, false, [id = listener.id] {
        if (SocketRecord* r = findRecord(id)) {
            r->retryTimer = 0;
            r->readWanted = (r->events & FD_ACCEPT) != 0;
            arm(*r);
        }
    });
}

// Held closes past their bounds are let go; the sweep stops with the last.
void sweepHeldCloses()
{
    Reactor& re = reactor();
    const uint64_t now = clockMs();
    std::vector<uint64_t> overdue;
    for (const auto& [order, id] : re.held) {
        const SocketRecord* r = findRecord(id);
        if (r && (now - r->lastActivityMs >= uint64_t(kHeldCloseIdleMs) || now - r->heldSinceMs >= uint64_t(kHeldCloseMaxMs)))
            overdue.push_back(id);
    }
    for (uint64_t id : overdue)
        if (SocketRecord* r = findRecord(id)) finalClose(*r);
    if (re.held.empty() && re.holdSweepTimer) {
        StopTimer(re.holdSweepTimer);
        re.holdSweepTimer = 0;
    }
}

// The record, closed by its owner, is held from now on within the bounds.
void holdClose(SocketRecord& r)
{
    Reactor& re = reactor();
    r.holdOrder = re.nextHoldOrder++;
    r.heldSinceMs = r.lastActivityMs = clockMs();
    re.held.emplace(r.holdOrder, r.id);
    re.heldCount.fetch_add(1);
    g_socketsHeld.fetch_add(1);
    if (!re.holdSweepTimer) re.holdSweepTimer = StartTimer(kHoldSweepMs, true, &sweepHeldCloses);
}

// The epoll set refused a change of interest (it takes no more watches,
// or the descriptor is not the one it holds): the record keeps the
// interest the kernel has, and its owner is told from the loop as of a
// failed connection, instead of waiting for what will never be reported.
// A listener tries again a little later.
void reportInterestFailure(SocketRecord& r, int error)
{
    if (r.interestFailed) return;
    r.interestFailed = true;
    PostToLoop([id = r.id, error] {
        DispatchScope scope;
        SocketRecord* r = findRecord(id);
        if (!r) return;
        r->interestFailed = false;
        if (r->lingering) {
            finalClose(*r);
        } else if (r->phase == Phase::Listening) {
            retryListeningLater(*r);
        } else if (r->phase == Phase::Connecting) {
            r->phase = Phase::Failed;
            trim(*r);
            if (r->events & FD_CONNECT) r->owner->OnConnect(error);
        } else if (r->phase == Phase::Connected) {
            r->writeWanted = false;
            if (!r->outputError) r->outputError = error;
            deliverClose(*r, error);
        }
    });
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

// By the id of the socket that waits; each loop races its own sockets.
// The window's thread keeps its table to the end (sockets that are static
// objects close at exit); a relay loop's goes with its thread.
thread_local std::unordered_map<uint64_t, std::unique_ptr<ConnectRace>>* t_races = nullptr;
std::unordered_map<uint64_t, std::unique_ptr<ConnectRace>>& races()
{
    if (!t_races) t_races = new std::unordered_map<uint64_t, std::unique_ptr<ConnectRace>>;
    return *t_races;
}

void failConnect(uint64_t ownerId, int error)
{
    dropRace(ownerId);
    if (SocketRecord* r = findRecord(ownerId)) postConnectFailure(*r, error);
}

void startNextAttempt(ConnectRace& race)
{
    const uint64_t ownerId = race.ownerId;
    while (race.next < race.addresses.size()) {
        // The oldest attempt makes way: the newest and the one before it
        // race, and a dead address costs one socket for a while, not many.
        while (race.pending.size() >= size_t(kAttemptsInFlight)) race.pending.erase(race.pending.begin());
        const SocketAddress& to = race.addresses[race.next++];
        auto attempt = std::make_unique<AttemptSocket>(ownerId);
        int fd = openStreamSocket(to.family());
        // Without room the oldest attempt makes way too: the addresses
        // left are not all given up for want of one descriptor.
        while (fd < 0 && errno == EMFILE && !race.pending.empty()) {
            race.pending.erase(race.pending.begin());
            fd = openStreamSocket(to.family());
        }
        if (fd < 0) {
            race.lastError = ErrorFromErrno(errno);
            continue;
        }
        int on = 1;
        if (race.noDelay && setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
            race.lastError = ErrorFromErrno(errno);
            closeUncounted(fd);
            continue;
        }
        SocketRecord* r = newRecord(attempt.get(), fd, FD_CONNECT);
        r->family = to.family();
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
    assert(from && from != &to && to.phase == Phase::Fresh);
    if (from->registered) epoll_ctl(re.epollFd, EPOLL_CTL_DEL, from->fd, nullptr);
    if (to.registered) epoll_ctl(re.epollFd, EPOLL_CTL_DEL, to.fd, nullptr);
    ::close(to.fd);
    g_socketsOpen.fetch_sub(1);
    re.idByFd.erase(to.fd);
    to.fd = from->fd;
    to.family = from->family;
    to.registered = false;
    to.kernelMask = 0;
    assert(re.idByFd[to.fd] == from->id);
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

// ---------------------------------------------------------------------------

void setError(int error)
{
    WSASetLastError(error);
}

SocketRecord* newRecord(CAsyncSocket* owner, int fd, long events)
{
    Reactor& re = reactor();
    assert(owner && !SocketRecord::Of(owner));
    assert(!re.idByFd.count(fd));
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

SocketRecord* findRecord(uint64_t id)
{
    auto& records = reactor().records;
    auto it = records.find(id);
    return it == records.end() ? nullptr : it->second.get();
}

SocketRecord* recordOfFd(int fd)
{
    auto& byFd = reactor().idByFd;
    auto it = byFd.find(fd);
    return it == byFd.end() ? nullptr : findRecord(it->second);
}

void armAfterDelivery(SocketRecord& r)
{
    Reactor& re = reactor();
    if (re.dispatchDepth > 0)
        re.toArm.push_back(r.id);
    else
        arm(r);
}

void arm(SocketRecord& r)
{
    uint32_t desired = desiredMask(r);
    if (desired & ~r.kernelMask) applyMask(r, desired);
}

void trim(SocketRecord& r)
{
    uint32_t desired = desiredMask(r);
    if (desired != r.kernelMask) applyMask(r, desired);
}

void startListening(SocketRecord& r)
{
    r.phase = Phase::Listening;
    r.readWanted = (r.events & FD_ACCEPT) != 0;
    arm(r);
}

void acceptDone(SocketRecord& listener, int error)
{
    assert(listener.phase == Phase::Listening);
    listener.accepted = error == 0;
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // The connection stays queued; try again once descriptors may be
        // free, instead of being told of it over and over meanwhile.
        retryListeningLater(listener);
        return;
    }
    listener.readWanted = (listener.events & FD_ACCEPT) != 0;
    arm(listener);
}

void queueBufferedNotify(SocketRecord& r)
{
    if (r.bufferedNotifyQueued) return;
    r.bufferedNotifyQueued = true;
    PostToLoop([id = r.id] {
        DispatchScope scope;
        SocketRecord* r = findRecord(id);
        if (!r) return;
        r->bufferedNotifyQueued = false;
        if (r->readWanted && r->buffered() > 0) deliverReceive(*r);
    });
}

size_t takeBufferedInput(SocketRecord& r, void* to, size_t length)
{
    assert(r.input && r.inputStart <= r.inputEnd && r.inputEnd <= kInputBufferSize);
    size_t n = std::min(r.buffered(), length);
    std::memcpy(to, r.input.get() + r.inputStart, n);
    r.inputStart += n;
    if (r.buffered() == 0) {
        giveBack(r.input);
        r.inputStart = r.inputEnd = 0;
    }
    if (r.buffered() > 0 && r.readWanted && !r.delivering) queueBufferedNotify(r);
    return n;
}

bool inDelivery()
{
    return reactor().dispatchDepth > 0;
}

int gatherOutput(SocketRecord& r, const void* bytes, int length)
{
    if (!r.output) r.output = takeBuffer();
    if (r.outputStart > 0 && r.outputStart == r.outputEnd) r.outputStart = r.outputEnd = 0;
    if (r.outputStart > 0 && r.outputEnd == kOutputBufferSize) {
        std::memmove(r.output.get(), r.output.get() + r.outputStart, r.pendingOutput());
        r.outputEnd -= r.outputStart;
        r.outputStart = 0;
    }
    assert(r.outputStart <= r.outputEnd && r.outputEnd <= kOutputBufferSize);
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

void closeRecord(SocketRecord& r)
{
    assert(r.owner && SocketRecord::Of(r.owner) == &r);
    // An abortive close: what was gathered is dropped with the connection.
    if (r.abortive) r.outputStart = r.outputEnd = 0;
    if (r.pendingOutput() > 0 && !flushOutput(r)) return;
    const bool peerMayLoseOurBytes =
        r.phase == Phase::Connected && r.sentAny && !r.closeDelivered && !r.outputError && !r.readShut &&
        !r.abortive;
    if (r.pendingOutput() == 0 && !peerMayLoseOurBytes) {
        finalClose(r);
        return;
    }
    // The owner sees the socket closed now. Bytes already accepted by Send
    // are still written, as the kernel would for its own buffer, and the
    // connection ends in order.
    SocketRecord::Attach(r.owner, nullptr);
    r.owner = nullptr;
    r.lingering = true;
    r.events = 0;
    r.readWanted = r.writeWanted = false;
    r.inputStart = r.inputEnd = 0;
    if (r.pendingOutput() == 0 && !beginDrain(r)) return;
    trim(r);
    holdClose(r);
}

// Lets go of this loop's oldest held closes until `limit` sockets leave
// room for one more, or none is held here.
void letGoOfHeldFor(Reactor& re, int limit)
{
    while (g_socketsOpen.load() >= limit && !re.held.empty()) {
        SocketRecord* oldest = findRecord(re.held.begin()->second);
        assert(oldest);
        finalClose(*oldest);
    }
}

// On the reactor's own thread: what other threads asked of it.
void serveLetGo(Reactor& re)
{
    std::unique_lock lock(g_letGoLock);
    if (re.letGoServed >= re.letGoAsked) return;
    const uint64_t asked = re.letGoAsked;
    const int limit = re.letGoLimit;
    lock.unlock();
    letGoOfHeldFor(re, limit);
    lock.lock();
    re.letGoServed = asked;
    g_letGoSignal.notify_all();
}

// The budget is spent and this thread holds no close to let go: every
// other thread holding some is asked to let go of its oldest until there
// is room, and this one waits (bounded) for their answers. While it waits
// it serves what is asked of it, so two threads asking each other both go
// on; relay loops wait for nothing else, so no wait can close a circle.
void letGoElsewhere(Reactor& self, int limit)
{
    std::vector<std::pair<Reactor*, uint64_t>> asked;
    {
        std::lock_guard reactors(g_reactorsLock);
        std::lock_guard lock(g_letGoLock);
        for (Reactor* other : allReactors()) {
            if (other == &self || other->heldCount.load() == 0) continue;
            other->letGoLimit = other->letGoServed < other->letGoAsked ? std::min(other->letGoLimit, limit) : limit;
            asked.emplace_back(other, ++other->letGoAsked);
            other->poster([other] { serveLetGo(*other); });
        }
        g_letGoSignal.notify_all();
    }
    if (asked.empty()) return;
    const auto deadline = std::chrono::steady_clock::now() + kLetGoWait;
    std::unique_lock lock(g_letGoLock);
    for (;;) {
        const bool answered = std::all_of(asked.begin(), asked.end(), [](const auto& request) {
            return request.first->retired || request.first->letGoServed >= request.second;
        });
        if (answered || g_socketsOpen.load() < limit) return;
        if (self.letGoServed < self.letGoAsked) {
            lock.unlock();
            serveLetGo(self);
            lock.lock();
            continue;
        }
        if (g_letGoSignal.wait_until(lock, deadline) == std::cv_status::timeout) return;
    }
}

bool tryTakePlace(int limit)
{
    int open = g_socketsOpen.load();
    while (open < limit)
        if (g_socketsOpen.compare_exchange_weak(open, open + 1)) return true;
    return false;
}

bool roomForSocket(bool turnAway)
{
    Reactor& re = reactor();
    const int limit = currentBudget() + (turnAway ? kTurnAwayReserve : 0);
    if (tryTakePlace(limit)) return true;
    letGoOfHeldFor(re, limit);
    if (tryTakePlace(limit)) return true;
    if (g_socketsHeld.load() == 0) return false;
    letGoElsewhere(re, limit);
    return tryTakePlace(limit);
}

void givePlaceBack()
{
    g_socketsOpen.fetch_sub(1);
}

void closeUncounted(int fd)
{
    ::close(fd);
    givePlaceBack();
}

void acceptRefusedForBudget(SocketRecord& listener)
{
    retryListeningLater(listener);
    // Only the owner's handler of this very notification may use it.
    listener.turnAwayGranted = inDelivery();
}

// IPv6 sockets carry IPv6 only, as on the original platform.
int makeStreamSocket(int family)
{
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A listening port can be taken again while connections of an earlier
    // listener linger in their closing states, as on the original platform;
    // a port another socket listens on still fails. (The lingering sockets
    // must carry the flag too, so every socket gets it.) A socket without
    // its options is not made: an IPv6 listener would silently take IPv4
    // too.
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0)) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int openStreamSocket(int family)
{
    if (!roomForSocket(false)) {
        errno = EMFILE;
        return -1;
    }
    const int fd = makeStreamSocket(family);
    if (fd < 0) givePlaceBack();
    return fd;
}

int startConnect(SocketRecord& r, const SocketAddress& to)
{
    if (::connect(r.fd, to.get(), to.length) != 0 && errno != EINPROGRESS) return ErrorFromErrno(errno);
    r.phase = Phase::Connecting;
    SocketRecord::PeerOf(r.owner) = to;
    arm(r);
    return 0;
}

void postConnectFailure(SocketRecord& r, int error)
{
    r.phase = Phase::Failed;
    PostToLoop([id = r.id, error] {
        DispatchScope scope;
        SocketRecord* r = findRecord(id);
        if (r && (r->events & FD_CONNECT)) r->owner->OnConnect(error);
    });
}

void startRace(SocketRecord& r, const SocketAddressList& addresses, bool noDelay)
{
    assert(!racePending(r.id));
    auto race = std::make_unique<ConnectRace>();
    race->ownerId = r.id;
    race->addresses = addresses;
    race->noDelay = noDelay;
    ConnectRace& started = *race;
    races()[r.id] = std::move(race);
    startNextAttempt(started);
}

bool racePending(uint64_t id)
{
    return races().count(id) != 0;
}

// Its attempts are destroyed once the race is out of the table, since
// closing them looks into it.
void dropRace(uint64_t id)
{
    auto it = races().find(id);
    if (it == races().end()) return;
    std::unique_ptr<ConnectRace> race = std::move(it->second);
    races().erase(it);
}

SocketCounts GetSocketCounts()
{
    Reactor& re = reactor();
    SocketCounts counts{g_socketsOpen.load(), g_socketsHeld.load(), g_socketBudget.load()};
    for (const auto& [id, r] : re.records)
        if (r->input) ++counts.inputBlocks;
    return counts;
}

void SetSocketBudgetForTests(int sockets)
{
    reactor();
    g_budgetForTests.store(sockets);
    currentBudget();
}

void SetSocketClockForTests(uint64_t (*now)())
{
    g_clock.store(now ? now : &realClockMs);
}

void writeGathered(SocketRecord& r)
{
    if (r.outputDirty) {
        r.outputDirty = false;
        std::erase(reactor().dirty, r.id);
    }
    // Straight to the system, the interest left as it is (the socket is
    // about to leave this loop).
    while (r.pendingOutput() > 0 && !r.outputError) {
        ssize_t n = send(r.fd, r.output.get() + r.outputStart, r.pendingOutput(), MSG_NOSIGNAL);
        if (n > 0) {
            r.sentAny = true;
            r.outputStart += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            // The peer has gone: the loop that takes it over hears so on
            // its first read; what was for it is dropped.
            r.outputStart = r.outputEnd;
        }
    }
    r.outputStart = r.outputEnd = 0;
    giveBack(r.output);
}

int detachRecord(SocketRecord& r)
{
    Reactor& re = reactor();
    assert(r.owner && !r.lingering);
    const int fd = r.fd;
    if (r.registered) epoll_ctl(re.epollFd, EPOLL_CTL_DEL, fd, nullptr);
    re.idByFd.erase(fd);
    if (r.retryTimer) StopTimer(r.retryTimer);
    SocketRecord::Attach(r.owner, nullptr);
    giveBack(r.input);
    giveBack(r.output);
    // The descriptor keeps its place in the budget until it closes.
    re.records.erase(r.id);
    return fd;
}

void CloseThreadSockets()
{
    Reactor* re = t_reactor;
    if (!re) return;
    {
        std::lock_guard guard(g_reactorsLock);
        std::erase(allReactors(), re);
    }
    std::vector<uint64_t> ids;
    for (const auto& [id, record] : re->records) ids.push_back(id);
    for (uint64_t id : ids)
        if (SocketRecord* r = findRecord(id)) finalClose(*r);
    delete t_races;
    t_races = nullptr;
    ForgetConnectLookups();
    t_reactor = nullptr;
    // Kept, retired, since a thread waiting for its answer may still look
    // at it.
    std::lock_guard lock(g_letGoLock);
    re->retired = true;
    retiredReactors().push_back(re);
    g_letGoSignal.notify_all();
}

} // namespace platform
