// Notifications come from the loop's own epoll set, in the same wait as
// everything else the loop serves (see socketreactor.h).
#include "afx/socketreactor.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <unordered_map>
#include <vector>

#include "afx/loop.h"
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
// Input thrown away per notification while a closed connection waits for
// the peer's end.
constexpr int kDrainPerEvent = 64 * 1024;
// While the process is out of descriptors (or the epoll set takes no more),
// a listener tries again this often.
constexpr int kAcceptRetryMs = 100;
// At most this much unread input is thrown away on Close, so the peer gets
// an orderly end instead of a reset that could destroy what we sent last.
constexpr int kCloseDrainLimit = 256 * 1024;

} // namespace

// Each loop has a reactor of its own (its sockets, their records, its held
// closes); what all of them share is the descriptor budget
// (socketbudget.h), where each has its share.
struct Reactor {
    explicit Reactor(Loop& own) : loop(own), share(own.Poster()) {}
    Loop& loop;
    int epollFd = -1;
    BudgetShare share;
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
    // Held closes by the order they began to be held, oldest first.
    std::map<uint64_t, uint64_t> held;
    // Listeners paused for want of room that other loops were asked for.
    std::vector<uint64_t> waitingForRoom;
    uint64_t nextHoldOrder = 1;
    int holdSweepTimer = 0;
};

namespace {

std::atomic<uint64_t (*)()> g_clock{&steadyClockMs};
uint64_t clockMs()
{
    return g_clock.load(std::memory_order_relaxed)();
}
void onSocketEvents(const epoll_event* events, int count);
void resumeListening(SocketRecord& listener);

// The calling thread's loop's reactor, made on first use, in that loop's
// epoll set. The window's is never destroyed (sockets that are static
// objects close at exit); a relay loop's goes with its thread
// (CloseThreadSockets).
Reactor& reactor()
{
    Loop& loop = CurrentLoop();
    if (loop.reactor) return *loop.reactor;
    auto* r = new Reactor(loop);
    r->epollFd = loop.SocketEpollFd(&onSocketEvents);
    loop.reactor = r;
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
    // Unwatched, input could arrive untold.
    if (!(mask & EPOLLIN)) r.inputDrained = false;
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
    // What it was connecting through ends first: closing a race's attempts
    // looks for it.
    if (r.race) dropRace(r);
    if (r.lookup) {
        CancelLookup(r.lookup);
        r.lookup = 0;
    }
    // After the peer's end nothing more can arrive to be thrown away; a
    // reset throws it away anyway.
    if (r.phase == Phase::Connected && !r.closeDelivered && !r.abortive) discardInput(r.fd, kCloseDrainLimit);
    // Closing the descriptor takes it out of the epoll set (nothing else
    // holds it: all are close-on-exec and never duplicated), and an event
    // already taken for it names an id that is gone.
    ::close(r.fd);
    assert(re.idByFd.count(r.fd) && re.idByFd[r.fd] == r.id);
    re.idByFd.erase(r.fd);
    givePlaceBack();
    if (r.owner) SocketRecord::Attach(r.owner, nullptr);
    if (r.holdOrder) {
        re.held.erase(r.holdOrder);
        re.share.heldChanged(-1);
    }
    if (r.retryTimer) StopTimer(r.retryTimer);
    if (r.waitingForRoom) std::erase(re.waitingForRoom, r.id);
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
    noteRead(r, n, kInputBufferSize);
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

void finishConnect(SocketRecord& r)
{
    int error = 0;
    socklen_t length = sizeof(error);
    // Without the outcome the connection cannot be taken as made.
    if (getsockopt(r.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    // The socket's own attempt among several: a failure is the race's.
    if (r.race && ownAttemptEnded(r, error)) return;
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
    if (ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) r.inputDrained = false;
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
        // One client a readiness: the kernel reports the listener again
        // while others wait, after this turn's other events, and each
        // report may wake another loop waiting on a copy of the same
        // listener, so a burst spreads over the idle loops. No system call
        // asks whether another is waiting.
        if ((ev & EPOLLIN) && r.readWanted) {
            r.readWanted = false;
            r.accepted = false;
            if (r.events & FD_ACCEPT) r.owner->OnAccept(0);
            if (!findRecord(id)) return;
            r.turnAwayGranted = false;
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
            resumeListening(*r);
        }
    });
}

// The pause of a listener that ran out of room ends.
void resumeListening(SocketRecord& listener)
{
    if (listener.retryTimer) StopTimer(listener.retryTimer);
    listener.retryTimer = 0;
    if (listener.waitingForRoom) std::erase(reactor().waitingForRoom, listener.id);
    listener.waitingForRoom = false;
    listener.readWanted = (listener.events & FD_ACCEPT) != 0;
    arm(listener);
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
    re.share.heldChanged(1);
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
    record->home = &re;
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

bool inputKnownEmpty(const SocketRecord& r)
{
    return r.inputDrained && (r.kernelMask & EPOLLIN);
}

void noteRead(SocketRecord& r, ssize_t n, size_t asked)
{
    // A short read took all there was; the peer's end (0) is read again.
    if ((n > 0 && static_cast<size_t>(n) < asked) || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
        r.inputDrained = true;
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

BudgetShare& thisLoopShare()
{
    return reactor().share;
}

bool letGoOldestHeldClose()
{
    Reactor& re = reactor();
    if (re.held.empty()) return false;
    SocketRecord* oldest = findRecord(re.held.begin()->second);
    assert(oldest);
    finalClose(*oldest);
    return true;
}

void roomMadeElsewhere()
{
    Reactor& re = reactor();
    std::vector<uint64_t> waiting;
    waiting.swap(re.waitingForRoom);
    for (uint64_t id : waiting)
        if (SocketRecord* r = findRecord(id)) resumeListening(*r);
}

void acceptWithoutRoom(SocketRecord& listener, Room why)
{
    retryListeningLater(listener);
    if (why == Room::Asked) {
        if (!listener.waitingForRoom) reactor().waitingForRoom.push_back(listener.id);
        listener.waitingForRoom = true;
        return;
    }
    // Only the owner's handler of this very notification may use it.
    listener.turnAwayGranted = inDelivery();
}

bool allowPortReuse(int fd)
{
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0;
}

// IPv6 sockets carry IPv6 only, as on the original platform.
int makeStreamSocket(int family, bool ownPort)
{
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A socket without its options is not made: an IPv6 listener would
    // silently take IPv4 too.
    int on = 1;
    if ((ownPort && !allowPortReuse(fd)) ||
        (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0)) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int openStreamSocket(int family, bool ownPort)
{
    if (roomForSocket(false) != Room::Taken) {
        errno = EMFILE;
        return -1;
    }
    const int fd = makeStreamSocket(family, ownPort);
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

bool renewSocket(SocketRecord& r, int family)
{
    const int fresh = makeStreamSocket(family, false);
    if (fresh < 0) return false;
    int noDelay = 0;
    socklen_t length = sizeof(noDelay);
    if (getsockopt(r.fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length) == 0 && noDelay)
        setsockopt(fresh, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
    // The old socket goes with its last descriptor, and with it its place
    // in the epoll set.
    const bool renewed = dup3(fresh, r.fd, O_CLOEXEC) >= 0;
    const int error = errno;
    ::close(fresh);
    if (!renewed) {
        errno = error;
        return false;
    }
    r.family = family;
    r.registered = false;
    r.kernelMask = 0;
    r.inputDrained = false;
    r.phase = Phase::Fresh;
    SocketRecord::PeerOf(r.owner) = {};
    return true;
}

void takeOverDescriptor(SocketRecord& to, SocketRecord& from)
{
    Reactor& re = reactor();
    assert(&from != &to && from.owner && to.owner);
    if (from.registered) epoll_ctl(re.epollFd, EPOLL_CTL_DEL, from.fd, nullptr);
    // Closing takes `to`'s own descriptor out of the epoll set.
    closeUncounted(to.fd);
    re.idByFd.erase(to.fd);
    to.fd = from.fd;
    to.family = from.family;
    to.registered = false;
    to.kernelMask = 0;
    to.inputDrained = false;
    assert(re.idByFd[to.fd] == from.id);
    re.idByFd[to.fd] = to.id;
    SocketRecord::PeerOf(to.owner) = SocketRecord::PeerOf(from.owner);
    SocketRecord::Attach(from.owner, nullptr);
    re.records.erase(from.id);
    SocketRecord::Attach(to.owner, &to);
}

SocketCounts GetSocketCounts()
{
    Reactor& re = reactor();
    SocketCounts counts{socketsOpen(), socketsHeld(), socketBudget()};
    for (const auto& [id, r] : re.records)
        if (r->input) ++counts.inputBlocks;
    return counts;
}

void SetSocketClockForTests(uint64_t (*now)())
{
    g_clock.store(now ? now : &steadyClockMs);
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
    if (r.waitingForRoom) std::erase(re.waitingForRoom, r.id);
    SocketRecord::Attach(r.owner, nullptr);
    giveBack(r.input);
    giveBack(r.output);
    // The descriptor keeps its place in the budget until it closes.
    re.records.erase(r.id);
    return fd;
}

void CloseThreadSockets()
{
    Loop* loop = ThisThreadLoop();
    Reactor* re = loop ? loop->reactor : nullptr;
    if (!re) return;
    std::vector<uint64_t> ids;
    for (const auto& [id, record] : re->records) ids.push_back(id);
    for (uint64_t id : ids)
        if (SocketRecord* r = findRecord(id)) finalClose(*r);
    loop->reactor = nullptr;
    delete re;
}

} // namespace platform
