// Addresses of either family and the one place that turns names into
// them. Names are looked up with getaddrinfo (so /etc/hosts, nsswitch and
// the system's name servers count as everywhere else) on worker threads,
// as many as the bounds below allow; each answer comes back to the loop as
// a posted task, and a lookup that hangs soon stops counting against those
// that may start, so a slow or silent name server stalls nothing but its
// own requests; and each asker (a client's address) has its share of the
// workers, so one whose lookups all hang cannot take every place. The
// workers touch no application object.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace platform {

// One IPv4 or IPv6 address with its port.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
    bool empty() const { return length == 0; }
    uint16_t port() const;
    void setPort(uint16_t port);
};

using SocketAddressList = std::vector<SocketAddress>;

// Dotted IPv4 text (in inet_addr's forms) or IPv6 text, the latter also in
// brackets, as an address with `port`; false for anything else.
bool ParseNumericAddress(const char* text, uint16_t port, SocketAddress& out);

// The address without its port: dotted IPv4, IPv6 in its short form; an
// IPv4-mapped IPv6 address reads as the IPv4 address it carries.
std::string AddressText(const SocketAddress& address);

// Whether two socket addresses name the same host: the same IPv4 address
// (an IPv4-mapped IPv6 address counting as the IPv4 one), or the same IPv6
// address and scope. Ports do not count; an address of another family or
// too short for its family matches nothing.
bool IsSameHostAddress(const sockaddr* first, int firstLength, const sockaddr* second, int secondLength);

// 127.0.0.0/8, ::1, 0.0.0.0 and ::, also in their IPv4-mapped forms.
bool IsLoopbackOrUnspecified(const SocketAddress& address);

// Loopback, or an address on one of this host's interfaces.
bool IsThisHostsAddress(const SocketAddress& address);

// Reorders addresses so the families alternate, each family keeping the
// resolver's order and the first address staying first.
SocketAddressList InterleaveFamilies(const SocketAddressList& addresses);

// The answer to one lookup: 0 and the addresses in the resolver's order,
// or an error number (WSAHOST_NOT_FOUND, ...) and none.
using LookupDone = std::function<void(int error, SocketAddressList addresses)>;

// Who a lookup is for, so that the workers are shared out fairly: the
// lookups of one asker whose name server is silent cannot keep another
// asker's from starting. Empty: nobody in particular (the window, a
// socket's own connect), never held back.
struct LookupAsker {
    std::string key;
    bool empty() const { return key.empty(); }
};
// The asker for a client at `client`: its IPv4 address (an IPv4-mapped
// IPv6 one counting as that), or for IPv6 its /64, the least one site is
// given, so that a client cannot claim a fresh share per address it takes
// from its own network. Ports do not count; no address is no asker.
LookupAsker AskerOfClient(const SocketAddress& client);

// Looks `host` up off the loop; `onDone` runs later from the loop of the
// thread that asked (the window's or a relay loop), never from inside this
// call, unless the lookup was cancelled first (on that same thread). Numeric
// text is answered without a worker. Returns an id (never 0).
uint64_t LookUpHost(const std::string& host, uint16_t port, LookupDone onDone);
// The same for `asker`: past its share (kLookupsPerAsker) its lookups wait
// their turn while others' start.
uint64_t LookUpHost(const std::string& host, uint16_t port, const LookupAsker& asker, LookupDone onDone);
// The lookup's answer is forgotten: `onDone` never runs. A lookup not yet
// started is dropped from the queue. Unknown ids do nothing.
void CancelLookup(uint64_t id);

// The addresses of numeric text or of this host's own name, which need no
// lookup; false for any other name (which only LookUpHost may answer, so
// that nothing waits for a name server).
bool AddressWithoutLookup(const std::string& host, uint16_t port, SocketAddressList& addresses);

// Lookups that may start at once; more wait their turn, which comes as
// these end or turn slow.
constexpr int kMaxConcurrentLookups = 16;
// A lookup under way this long is slow (its name server is late or
// silent): it stops counting against the ones that may start, so a
// lookup that answers at once (a name from the hosts file) never waits
// behind lookups that hang.
constexpr int kSlowLookupMs = 10;
// Slow lookups that someone still waits for: more than all the relay's
// sessions can ask for at once (one name each) and the window's own, so
// however many of them hang, those that may start keep their places.
// Past this many, a slow lookup keeps its place until it ends.
constexpr int kMaxSlowLookups = 128;
// Cancelled lookups whose thread is still blocked in the resolver (a
// silent name server holds it for seconds) and that no longer count
// against the running ones. Past this many, a cancelled lookup takes a
// free slow place, and only with none free keeps its starting place
// until it ends: a flood of abandoned lookups costs a bounded number of
// threads and can slow lookups, not stop them.
constexpr int kMaxAbandonedLookups = 48;
// Lookups one asker may always have under way at once, whatever their
// place (each holds a thread until the resolver gives up). One client
// address is one user or a small site, which rarely asks more names at
// the same moment; sixteen addresses whose every lookup hangs are needed
// to fill the slow places with shares alone. Its further lookups wait in
// the queue (not failing, holding no thread) unless the workers have room
// to spare, below.
constexpr int kLookupsPerAsker = 8;
// An asker past its share starts another lookup only while this many slow
// places would stay free were it and every starting one to hang: three
// more addresses' whole shares. Few enough that one address's sessions
// (the relay has at most 100) may all wait on a silent name server at
// once, as the slow places are there for.
constexpr int kSlowPlacesKeptForOthers = 3 * kLookupsPerAsker;
// ... and only while this many threads would stay for others: lookups
// whose clients reset while their names hang are bounded by no session
// count, and one address that keeps doing so holds at most the other
// 128, leaving the starting places and 48 slow ones.
constexpr int kThreadsKeptForOthers = 64;
// The most lookup threads there can be at once: starting, slow and
// abandoned.
constexpr int kMaxLookupThreads = kMaxConcurrentLookups + kMaxSlowLookups + kMaxAbandonedLookups;
// Descriptors one lookup thread may hold (its socket to the name server
// and a file it reads); kept free by the socket layer's reserve, which
// counts kMaxLookupThreads of them.
constexpr int kDescriptorsPerLookup = 2;

struct LookupCounts {
    int running = 0;  // in a starting or a slow place (cancelled ones there too)
    int starting = 0; // in a starting place
    int slow = 0;     // in a slow place
    int waiting = 0;  // queued, held back ones included
    int heldBack = 0; // queued behind their asker's share
    int mostAtOnce = 0; // running, since the last reset
    int abandoned = 0; // in an abandoned place
    int threads = 0;   // idle ones included
};
// For tests and benchmarks: what the workers are doing.
LookupCounts GetLookupCounts();
void ResetMostLookupsAtOnce();

// For tests: the blocking lookup the workers run in place of the system's
// (null restores it). It may block and may throw.
using BlockingLookup = int (*)(const std::string& host, uint16_t port, SocketAddressList& addresses);
void SetBlockingLookupForTests(BlockingLookup lookUp);

} // namespace platform
