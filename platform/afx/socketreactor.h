// The machinery behind CAsyncSocket: a record per socket, the interest
// kept in the loop's epoll set, the delivery of notifications, the input
// and output blocks and the closes still held. Internal to platform/afx:
// the socket's members (asyncsocket.cpp), connecting to several addresses
// (connectrace.h) and the descriptor budget (socketbudget.h) are its only
// users.
//
// Each socket has a record found by an id that is never reused, so a stale
// event can never reach a newer socket that got the same descriptor.
// Each loop that serves sockets (the window's, every relay loop) has a
// reactor of its own; records, their interest and their held closes
// belong to it and are touched by its thread only (checkOwner).
//
// Interest in the kernel is kept lazily: a notification only clears a
// flag, and the epoll set is changed when the kernel reports something
// nobody waits for (or when a wait begins that the kernel does not cover).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/types.h>

#include "afx/asyncsocket.h"
#include "afx/connectrace.h"
#include "afx/loop.h"
#include "afx/resolver.h"
#include "afx/socketbudget.h"

namespace platform {

enum class Phase { Fresh, Listening, Connecting, Connected, Failed };

struct SocketRecord {
    uint64_t id = 0;
    // The reactor of the loop the socket belongs to.
    Reactor* home = nullptr;
    // The socket the notifications go to; null once it closed while the
    // record lingers.
    CAsyncSocket* owner = nullptr;
    int fd = -1;
    // AF_INET or AF_INET6 as made; AF_UNSPEC when not known.
    int family = 0;
    long events = 0;
    Phase phase = Phase::Fresh;
    bool readWanted = false;
    bool writeWanted = false;
    bool closeDelivered = false;
    bool bufferedNotifyQueued = false;
    bool delivering = false;
    bool registered = false;
    // The epoll set refused a change of interest; its error is on its way
    // to the owner.
    bool interestFailed = false;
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
    // Where it stands among the held closes (0 while not held), when it
    // began to be held, and when the peer last sent or took bytes.
    uint64_t holdOrder = 0;
    uint64_t heldSinceMs = 0;
    uint64_t lastActivityMs = 0;
    // The owner shut its receiving side: it wants nothing more from the
    // peer, so its close is not held waiting for the peer's end.
    bool readShut = false;
    // A listener: its last Accept took a connection; the budget had no
    // room for the last one, so the next Accept of this delivery may take
    // the turn-away reserve; the retry after running out is on its way.
    bool accepted = false;
    bool turnAwayGranted = false;
    int retryTimer = 0;
    // A listener paused because the budget had no room while other loops
    // were asked to make some: it tries again as soon as they did.
    bool waitingForRoom = false;
    // Connecting: the lookup of the host's name, or the race between its
    // addresses, under way.
    uint64_t lookup = 0;
    std::unique_ptr<ConnectRace, ConnectRaceEnd> race;
    // Bytes have gone to the kernel for this connection: a reset could
    // still destroy them at the peer.
    bool sentAny = false;
    // The owner asked for an abortive close (SO_LINGER on, time 0): its
    // Close resets the connection at once.
    bool abortive = false;
    // SO_REUSEADDR is set (allowPortReuse).
    bool portReuse = false;
    // What the epoll set reports for the descriptor (0 while not in it).
    uint32_t kernelMask = 0;
    // The last read found the kernel's queue empty, and the epoll set has
    // watched for input and reported none since (inputKnownEmpty).
    bool inputDrained = false;
    std::unique_ptr<char[]> input;
    size_t inputStart = 0;
    size_t inputEnd = 0;

    size_t buffered() const { return inputEnd - inputStart; }
    size_t pendingOutput() const { return outputEnd - outputStart; }

    static SocketRecord* Of(CAsyncSocket* socket) { return socket->m_record; }
    static SocketAddress& PeerOf(CAsyncSocket* socket) { return socket->m_peerAddress; }
    static void Attach(CAsyncSocket* socket, SocketRecord* record)
    {
        assert(!record || record->owner == socket);
        socket->m_record = record;
        socket->m_hSocket = record ? static_cast<SOCKET>(record->fd) : INVALID_SOCKET;
    }
};

// The error of the last failed call, as WSAGetLastError reports it.
void setError(int error);

// The calling thread's loop's reactor, or null.
inline const Reactor* thisThreadReactor()
{
    const Loop* loop = ThisThreadLoop();
    return loop ? loop->reactor : nullptr;
}
// A socket is used only on the thread of the loop it belongs to.
inline void checkOwner([[maybe_unused]] const SocketRecord* r)
{
    assert((!r || r->home == thisThreadReactor()) && "a socket used off its own loop's thread");
}

// Records: made for a descriptor the socket layer owns from then on, found
// by id or by descriptor (null when gone).
SocketRecord* newRecord(CAsyncSocket* owner, int fd, long events);
SocketRecord* findRecord(uint64_t id);
SocketRecord* recordOfFd(int fd);

// Interest: a wait began (make sure the kernel reports it), or the wanted
// events changed in any direction (make the kernel report just those).
void arm(SocketRecord& r);
void trim(SocketRecord& r);
// The same once the delivery under way ends (at once outside one).
void armAfterDelivery(SocketRecord& r);

// The record's socket is listening now.
void startListening(SocketRecord& r);
// An accept came back with `error` (errno, 0 for a connection): the
// listener waits for the next one, or a while when descriptors ran out.
void acceptDone(SocketRecord& listener, int error);

// Data is still buffered after a Receive: it is announced again even
// though the kernel has nothing new to report.
void queueBufferedNotify(SocketRecord& r);
// Hands out buffered input; the block goes back once it is empty.
size_t takeBufferedInput(SocketRecord& r, void* to, size_t length);
// Nothing can have arrived since the last read emptied the kernel's
// queue: the loop's wait has been watching for it and told of nothing. (A
// byte that came after the wait is told of by the next one.) Spares a
// read that could only fail with EAGAIN.
bool inputKnownEmpty(const SocketRecord& r);
// A read of `asked` bytes returned `n` (errno set when negative).
void noteRead(SocketRecord& r, ssize_t n, size_t asked);

// True while notifications are being delivered: Send then gathers.
bool inDelivery();
// Send while output is gathered or waits: the bytes join it, and are
// written when the delivery ends (at once outside one). The bytes taken,
// or SOCKET_ERROR with WSAEWOULDBLOCK.
int gatherOutput(SocketRecord& r, const void* bytes, int length);

// The owner closed its socket: the record goes now, or lingers without an
// owner until its last output is written and the peer has ended.
void closeRecord(SocketRecord& r);

// A non-blocking stream socket of `family`, within the budget; -1 with
// errno set when none could be had. `ownPort`: it is to be bound to a
// port of its own.
int openStreamSocket(int family, bool ownPort);
// The same outside the budget, for a socket that replaces one already
// counted.
int makeStreamSocket(int family, bool ownPort);
// A listening port can be taken again while connections of an earlier
// listener linger in their closing states, as on the original platform; a
// port another socket listens on still fails. Set on every socket bound to
// a port of its own or listening, before it is: its accepted connections
// inherit it. A connecting socket's port is one the system lent it, so it
// goes without.
bool allowPortReuse(int fd);
// An Accept found no room (`why`: none anywhere, or asked of other loops):
// the listener stops for a moment; without room anywhere, the next Accept
// of this delivery may take the turn-away reserve.
void acceptWithoutRoom(SocketRecord& listener, Room why);

// Starts connecting on the record's own descriptor; 0 or the error of a
// connect that failed at once.
int startConnect(SocketRecord& r, const SocketAddress& to);
// The outcome of a connection that failed before it began, told from the
// loop.
void postConnectFailure(SocketRecord& r, int error);

// Replaces the socket behind the record's descriptor (not connected, bound
// to no port of its own) with a fresh one of `family`, keeping the
// descriptor's number and the no-delay option; a connection under way on
// the old one ends. False with errno set when no socket could be had.
bool renewSocket(SocketRecord& r, int family);
// `to` (a fresh socket) takes over the descriptor of `from`, whose record
// goes; the descriptor `to` had closes.
void takeOverDescriptor(SocketRecord& to, SocketRecord& from);

// Writes what was gathered for the record now, as far as the system takes
// it.
void writeGathered(SocketRecord& r);
// Takes the record out of this thread's reactor and gives its descriptor
// to the caller, open and still counted, for another loop to attach.
int detachRecord(SocketRecord& r);
// A relay loop ends: every socket its thread still holds is closed and
// its reactor goes.
void CloseThreadSockets();

} // namespace platform
