#include "afx/resolver.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <arpa/inet.h>
#include <netdb.h>

#include "afx/hostaddresses.h"
#include "afx/loop.h"
#include "win32/winsock.h"

namespace platform {

uint16_t SocketAddress::port() const
{
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return 0;
}

void SocketAddress::setPort(uint16_t port)
{
    if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
    if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
}

namespace {

SocketAddress FromIPv4(in_addr address, uint16_t port)
{
    SocketAddress out;
    auto* sa = reinterpret_cast<sockaddr_in*>(&out.storage);
    sa->sin_family = AF_INET;
    sa->sin_addr = address;
    sa->sin_port = htons(port);
    out.length = sizeof(sockaddr_in);
    return out;
}

const in6_addr& IPv6Of(const SocketAddress& address)
{
    return reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr;
}

// The IPv4 address an IPv4 address or an IPv4-mapped IPv6 address carries.
bool IPv4Of(const SocketAddress& address, in_addr& out)
{
    if (address.family() == AF_INET) {
        out = reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr;
        return true;
    }
    if (address.family() == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&IPv6Of(address))) {
        std::memcpy(&out, IPv6Of(address).s6_addr + 12, sizeof(out));
        return true;
    }
    return false;
}

// An IPv4-mapped IPv6 address becomes the IPv4 address it carries, so
// it is reached (and shown) as IPv4.
void Unmap(SocketAddress& address)
{
    in_addr v4{};
    if (address.family() == AF_INET6 && IPv4Of(address, v4)) address = FromIPv4(v4, address.port());
}

int ErrorFromLookup(int code)
{
    switch (code) {
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
    case EAI_MEMORY: return WSAENOBUFS;
    default: return WSAHOST_NOT_FOUND;
    }
}

// The blocking lookup itself, run by the workers.
int Resolve(const std::string& host, uint16_t port, SocketAddressList& addresses)
{
    addresses.clear();
    if (host.empty()) return WSAHOST_NOT_FOUND;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int code = getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (code != 0) return ErrorFromLookup(code);
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        SocketAddress address;
        std::memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
        address.length = ai->ai_addrlen;
        address.setPort(port);
        Unmap(address);
        addresses.push_back(address);
    }
    freeaddrinfo(result);
    return addresses.empty() ? WSANO_DATA : 0;
}

struct Job {
    uint64_t id;
    std::string host;
    uint16_t port;
    std::string asker; // LookupAsker::key
};

using Clock = std::chrono::steady_clock;

// Whose answer a lookup under way still owes.
enum class Owed {
    Wanted,    // someone waits for it
    Cancelled, // nobody does
};

// What a lookup under way counts against. Each thread is idle or runs one
// lookup in one lane.
enum class Lane {
    Starting,  // under kSlowLookupMs, or slow with no place free to move to
    Slow,      // Wanted (or cancelled since) and running longer, or
               // cancelled with the abandoned places full
    Abandoned, // Cancelled, and counted apart from the running
};

struct UnderWay {
    Owed owed = Owed::Wanted;
    Lane lane = Lane::Starting;
    Clock::time_point started;
    std::string asker;
};

// Shared by the loop and the workers; never destroyed, since workers may
// still be waiting on a name server when the program ends.
struct Pool {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> queue;
    int threads = 0;
    int idle = 0;
    int starting = 0;  // in Lane::Starting
    int slow = 0;      // in Lane::Slow
    int abandoned = 0; // in Lane::Abandoned
    int mostAtOnce = 0;
    std::unordered_map<uint64_t, UnderWay> underWay;
    // Lookups under way for each asker that has any, nobody in particular
    // (the empty key) counting as one.
    std::unordered_map<std::string, int> underWayByAsker;
    BlockingLookup lookUp = nullptr; // the tests' stand-in for Resolve
    // Set when the program ends: from then on answers are dropped, since
    // the loop they would be posted to is going.
    bool exiting = false;
    // The answers still wanted, each with the way back to the loop that
    // asked (several loops look names up).
    uint64_t nextId = 1;
    struct Asker {
        LookupDone onDone;
        LoopPoster poster;
    };
    std::unordered_map<uint64_t, Asker> wanted;
};

Pool& pool()
{
    static Pool* p = [] {
        auto* created = new Pool;
        std::atexit([] {
            std::lock_guard lock(pool().mutex);
            pool().exiting = true;
        });
        return created;
    }();
    return *p;
}

// A worker that has had nothing to do for this long ends.
constexpr auto kIdleWorkerLife = std::chrono::seconds(30);
constexpr auto kSlowAfter = std::chrono::milliseconds(kSlowLookupMs);

// On the loop that asked.
void Deliver(uint64_t id, int error, SocketAddressList addresses)
{
    Pool& p = pool();
    LookupDone onDone;
    {
        std::lock_guard lock(p.mutex);
        auto it = p.wanted.find(id);
        if (it == p.wanted.end()) return; // cancelled meanwhile
        onDone = std::move(it->second.onDone);
        p.wanted.erase(it);
    }
    onDone(error, std::move(addresses));
}

// Hands the answer to the loop that asked; the pool's lock is held.
void PostAnswerLocked(Pool& p, uint64_t id, int error, SocketAddressList addresses)
{
    auto it = p.wanted.find(id);
    if (it == p.wanted.end()) return;
    it->second.poster([id, error, addresses = std::move(addresses)]() mutable { Deliver(id, error, std::move(addresses)); });
}

int& LaneCount(Pool& p, Lane lane)
{
    return lane == Lane::Starting ? p.starting : lane == Lane::Slow ? p.slow : p.abandoned;
}

void MoveTo(Pool& p, UnderWay& lookup, Lane lane)
{
    --LaneCount(p, lookup.lane);
    lookup.lane = lane;
    ++LaneCount(p, lane);
}

int UnderWayFor(const Pool& p, const std::string& asker)
{
    const auto it = p.underWayByAsker.find(asker);
    return it == p.underWayByAsker.end() ? 0 : it->second;
}

// Whether an asker past its share may have one more under way: enough slow
// places and threads would stay for others even if it and every lookup now
// in a starting place hung.
bool HasRoomToSpare(const Pool& p)
{
    return p.starting + p.slow + kSlowPlacesKeptForOthers < kMaxSlowLookups &&
           p.starting + p.slow + p.abandoned + kThreadsKeptForOthers < kMaxLookupThreads;
}

// Whether a queued job's asker lets it start (places aside).
bool AskerMayStart(const Pool& p, const Job& job, bool roomToSpare)
{
    return job.asker.empty() || roomToSpare || UnderWayFor(p, job.asker) < kLookupsPerAsker;
}

// The queued job to start next: of those their askers let start, the
// first asked of the asker with the fewest under way (nobody in particular
// counting as one asker), so that a burst queued just before another
// asker's lookup does not make it wait for them all to start; end when
// none may start.
std::deque<Job>::iterator NextStartable(Pool& p)
{
    const bool roomToSpare = HasRoomToSpare(p);
    auto next = p.queue.end();
    int fewest = 0;
    for (auto job = p.queue.begin(); job != p.queue.end(); ++job) {
        if (!AskerMayStart(p, *job, roomToSpare)) continue;
        const int underWay = UnderWayFor(p, job->asker);
        if (next == p.queue.end() || underWay < fewest) {
            next = job;
            fewest = underWay;
            if (fewest == 0) break;
        }
    }
    return next;
}

// Queued jobs that their askers would let start now, each taken alone.
int StartableCount(const Pool& p)
{
    const bool roomToSpare = HasRoomToSpare(p);
    return static_cast<int>(
        std::count_if(p.queue.begin(), p.queue.end(), [&](const Job& job) { return AskerMayStart(p, job, roomToSpare); }));
}

bool CanStart(Pool& p) { return p.starting < kMaxConcurrentLookups && NextStartable(p) != p.queue.end(); }

// A cancelled lookup leaves its place for one among the abandoned, or
// from a starting place for a free slow one: nobody waits for it, and a
// starting place it keeps is one fewer for lookups that may answer at
// once. True when it has moved.
bool Abandon(Pool& p, UnderWay& lookup)
{
    lookup.owed = Owed::Cancelled;
    if (p.abandoned < kMaxAbandonedLookups) {
        MoveTo(p, lookup, Lane::Abandoned);
        return true;
    }
    if (lookup.lane == Lane::Starting && p.slow < kMaxSlowLookups) {
        MoveTo(p, lookup, Lane::Slow);
        return true;
    }
    return false;
}

// Lookups in starting places leave them to the queue where they can:
// wanted ones that have run past kSlowAfter for free slow places,
// cancelled ones for any free place; true when any did.
bool MarkSlowOnes(Pool& p, Clock::time_point now)
{
    bool marked = false;
    for (auto& [id, lookup] : p.underWay) {
        if (p.slow >= kMaxSlowLookups && p.abandoned >= kMaxAbandonedLookups) break;
        if (lookup.lane != Lane::Starting) continue;
        if (lookup.owed == Owed::Cancelled) {
            marked = Abandon(p, lookup) || marked;
        } else if (p.slow < kMaxSlowLookups && now - lookup.started >= kSlowAfter) {
            MoveTo(p, lookup, Lane::Slow);
            marked = true;
        }
    }
    return marked;
}

// When the next starting place frees by a lookup turning slow; none while
// no slow place is free or no starting lookup is wanted.
Clock::time_point NextSlowOne(const Pool& p)
{
    Clock::time_point next = Clock::time_point::max();
    if (p.slow >= kMaxSlowLookups) return next;
    for (const auto& [id, lookup] : p.underWay)
        if (lookup.lane == Lane::Starting && lookup.owed == Owed::Wanted) next = std::min(next, lookup.started + kSlowAfter);
    return next;
}

void Work();

// Starts idle workers for the jobs that may start now, and one more that
// waits for a place to free when jobs are left over; never throws, never
// past kMaxLookupThreads.
void AddWorkersIfNeeded(Pool& p)
{
    const int queued = StartableCount(p);
    const int mayStart = std::min(queued, std::max(0, kMaxConcurrentLookups - p.starting));
    const int needed = mayStart + (queued > mayStart && NextSlowOne(p) != Clock::time_point::max() ? 1 : 0);
    while (p.idle < needed && p.threads < kMaxLookupThreads) {
        try {
            std::thread(Work).detach();
        } catch (...) {
            // The workers there are take the queue in turn.
            return;
        }
        ++p.threads;
        ++p.idle;
    }
}

// Something that lets a job start may have changed: the idle workers look.
void Stir(Pool& p)
{
    AddWorkersIfNeeded(p);
    p.wake.notify_all();
}

// A place among the abandoned has freed: it goes to a cancelled lookup
// that still holds a starting place, else to one that holds a slow one.
void FillAbandonedPlace(Pool& p)
{
    for (const Lane lane : {Lane::Starting, Lane::Slow})
        for (auto& [id, lookup] : p.underWay)
            if (lookup.lane == lane && lookup.owed == Owed::Cancelled) {
                Abandon(p, lookup);
                return;
            }
}

// The blocking lookup, never letting an exception out of the worker: a
// lookup that throws is answered as failed.
int ResolveGuarded(BlockingLookup lookUp, const Job& job, SocketAddressList& addresses)
{
    try {
        return lookUp ? lookUp(job.host, job.port, addresses) : Resolve(job.host, job.port, addresses);
    } catch (...) {
        addresses.clear();
        return WSANO_RECOVERY;
    }
}

// Runs one job: counted as starting, looked up without the lock, then
// answered. The lock is held on entry and on return.
void RunJob(Pool& p, std::unique_lock<std::mutex>& lock)
{
    const auto next = NextStartable(p);
    Job job = std::move(*next);
    p.queue.erase(next);
    p.underWay[job.id] = UnderWay{Owed::Wanted, Lane::Starting, Clock::now(), job.asker};
    ++p.underWayByAsker[job.asker];
    ++p.starting;
    p.mostAtOnce = std::max(p.mostAtOnce, p.starting + p.slow);
    // The jobs left may now have to wait for this one to turn slow: a
    // worker must be there to see it.
    if (!p.queue.empty()) AddWorkersIfNeeded(p);
    const BlockingLookup lookUp = p.lookUp;
    lock.unlock();
    SocketAddressList addresses;
    const int error = ResolveGuarded(lookUp, job, addresses);
    lock.lock();
    const UnderWay done = p.underWay[job.id];
    p.underWay.erase(job.id);
    --LaneCount(p, done.lane);
    const auto asker = p.underWayByAsker.find(done.asker);
    if (--asker->second == 0) p.underWayByAsker.erase(asker);
    if (done.lane == Lane::Abandoned) FillAbandonedPlace(p);
    if (done.owed == Owed::Wanted && !p.exiting) {
        try {
            PostAnswerLocked(p, job.id, error, std::move(addresses));
        } catch (...) {
            // Out of memory: the answer is lost, the worker goes on.
        }
    }
}

void Work()
{
    Pool& p = pool();
    std::unique_lock lock(p.mutex);
    // Counted idle by the one who started it.
    auto idleSince = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        if (MarkSlowOnes(p, now)) Stir(p);
        if (CanStart(p)) {
            --p.idle;
            RunJob(p, lock);
            // Back from a lookup with enough workers idle: ends. Either way
            // a place has freed, which the others may take.
            const bool ends = p.idle >= kMaxConcurrentLookups;
            if (ends) --p.threads;
            else ++p.idle;
            Stir(p);
            if (ends) return;
            idleSince = Clock::now();
            continue;
        }
        if (now - idleSince >= kIdleWorkerLife) {
            --p.idle;
            --p.threads;
            return;
        }
        Clock::time_point until = idleSince + kIdleWorkerLife;
        if (!p.queue.empty()) until = std::min(until, NextSlowOne(p));
        p.wake.wait_until(lock, until);
    }
}

// Queues a job and makes sure a worker will take it; false when no worker
// exists and none can be started.
bool Enqueue(Job job)
{
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    p.queue.push_back(std::move(job));
    MarkSlowOnes(p, Clock::now());
    AddWorkersIfNeeded(p);
    if (p.threads == 0) {
        p.queue.pop_back();
        return false;
    }
    p.wake.notify_all();
    return true;
}

} // namespace

bool ParseNumericAddress(const char* text, uint16_t port, SocketAddress& out)
{
    if (!text || !*text) return false;
    in_addr v4{};
    if (inet_aton(text, &v4)) {
        out = FromIPv4(v4, port);
        return true;
    }
    std::string v6(text);
    if (v6.size() > 2 && v6.front() == '[' && v6.back() == ']') v6 = v6.substr(1, v6.size() - 2);
    SocketAddress address;
    auto* sa = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (inet_pton(AF_INET6, v6.c_str(), &sa->sin6_addr) != 1) return false;
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    address.length = sizeof(sockaddr_in6);
    Unmap(address);
    out = address;
    return true;
}

std::string AddressText(const SocketAddress& address)
{
    char text[INET6_ADDRSTRLEN] = "";
    in_addr v4{};
    if (IPv4Of(address, v4))
        inet_ntop(AF_INET, &v4, text, sizeof text);
    else if (address.family() == AF_INET6)
        inet_ntop(AF_INET6, &IPv6Of(address), text, sizeof text);
    return text;
}

namespace {
// A host's address in one form for comparing: IPv4 as its 4 bytes, IPv6
// as its 16 and its scope, an IPv4-mapped IPv6 address as IPv4.
struct HostKey {
    int family = AF_UNSPEC;
    unsigned char bytes[16] = {};
    uint32_t scope = 0;
};

bool hostKeyOf(const sockaddr* address, int length, HostKey& key)
{
    if (!address || length < static_cast<int>(sizeof(sa_family_t))) return false;
    if (address->sa_family == AF_INET && length >= static_cast<int>(sizeof(sockaddr_in))) {
        key.family = AF_INET;
        std::memcpy(key.bytes, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
        return true;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<int>(sizeof(sockaddr_in6))) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            key.family = AF_INET;
            std::memcpy(key.bytes, v6->sin6_addr.s6_addr + 12, 4);
            return true;
        }
        key.family = AF_INET6;
        std::memcpy(key.bytes, &v6->sin6_addr, 16);
        key.scope = v6->sin6_scope_id;
        return true;
    }
    return false;
}
} // namespace

bool IsSameHostAddress(const sockaddr* first, int firstLength, const sockaddr* second, int secondLength)
{
    HostKey a;
    HostKey b;
    if (!hostKeyOf(first, firstLength, a) || !hostKeyOf(second, secondLength, b)) return false;
    return a.family == b.family && a.scope == b.scope && std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

bool IsLoopbackOrUnspecified(const SocketAddress& address)
{
    in_addr v4{};
    if (IPv4Of(address, v4)) {
        const uint32_t host = ntohl(v4.s_addr);
        return (host >> 24) == 127 || host == INADDR_ANY;
    }
    if (address.family() != AF_INET6) return false;
    return IN6_IS_ADDR_LOOPBACK(&IPv6Of(address)) || IN6_IS_ADDR_UNSPECIFIED(&IPv6Of(address));
}

bool IsThisHostsAddress(const SocketAddress& address)
{
    in_addr v4{};
    const bool isV4 = IPv4Of(address, v4);
    if (isV4 ? (ntohl(v4.s_addr) >> 24) == 127 : IN6_IS_ADDR_LOOPBACK(&IPv6Of(address))) return true;
    // Interfaces list their addresses as numeric text in the same form.
    const std::string text = AddressText(address);
    const int family = isV4 ? AF_INET : AF_INET6;
    for (const InterfaceAddress& entry : SystemInterfaceAddresses())
        if (entry.family == family && entry.address == text) return true;
    return false;
}

SocketAddressList InterleaveFamilies(const SocketAddressList& addresses)
{
    if (addresses.empty()) return {};
    const int first = addresses.front().family();
    SocketAddressList same, other, result;
    for (const SocketAddress& a : addresses) (a.family() == first ? same : other).push_back(a);
    for (size_t i = 0; i < std::max(same.size(), other.size()); ++i) {
        if (i < same.size()) result.push_back(same[i]);
        if (i < other.size()) result.push_back(other[i]);
    }
    return result;
}

namespace {
// The host's own name is answered as the original platform answers it:
// with the addresses of its interfaces, not an /etc/hosts alias such as
// 127.0.1.1 that nobody else can reach.
bool OwnHostAddresses(const std::string& host, uint16_t port, SocketAddressList& addresses)
{
    if (!IsOwnHostName(host.c_str())) return false;
    addresses.clear();
    for (const CString& text : HostInterfaceAddresses()) {
        SocketAddress address;
        if (ParseNumericAddress(text, port, address)) addresses.push_back(address);
    }
    return true;
}
} // namespace

LookupAsker AskerOfClient(const SocketAddress& client)
{
    in_addr v4{};
    if (IPv4Of(client, v4)) return {std::string("4") + std::string(reinterpret_cast<const char*>(&v4), sizeof v4)};
    if (client.family() != AF_INET6 || client.length < sizeof(sockaddr_in6)) return {};
    return {std::string("6") + std::string(reinterpret_cast<const char*>(IPv6Of(client).s6_addr), 8)};
}

uint64_t LookUpHost(const std::string& host, uint16_t port, LookupDone onDone)
{
    return LookUpHost(host, port, LookupAsker{}, std::move(onDone));
}

uint64_t LookUpHost(const std::string& host, uint16_t port, const LookupAsker& asker, LookupDone onDone)
{
    Pool& p = pool();
    uint64_t id;
    {
        std::lock_guard lock(p.mutex);
        id = p.nextId++;
        p.wanted.emplace(id, Pool::Asker{std::move(onDone), PosterForThisThread()});
    }
    SocketAddress numeric;
    if (ParseNumericAddress(host.c_str(), port, numeric)) {
        PostToLoop([id, numeric] { Deliver(id, 0, {numeric}); });
    } else if (SocketAddressList own; OwnHostAddresses(host, port, own)) {
        PostToLoop([id, own = std::move(own)]() mutable { Deliver(id, 0, std::move(own)); });
    } else if (!Enqueue(Job{id, host, port, asker.key})) {
        // No thread to look it up on: as if the name were unknown.
        PostToLoop([id] { Deliver(id, WSAHOST_NOT_FOUND, {}); });
    }
    return id;
}

void CancelLookup(uint64_t id)
{
    if (id == 0) return;
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    if (!p.wanted.erase(id)) return;
    auto it = std::find_if(p.queue.begin(), p.queue.end(), [id](const Job& job) { return job.id == id; });
    if (it != p.queue.end()) {
        p.queue.erase(it);
        return;
    }
    auto running = p.underWay.find(id);
    if (running != p.underWay.end() && running->second.owed == Owed::Wanted && Abandon(p, running->second)) Stir(p);
}

bool AddressWithoutLookup(const std::string& host, uint16_t port, SocketAddressList& addresses)
{
    SocketAddress numeric;
    if (ParseNumericAddress(host.c_str(), port, numeric)) {
        addresses = {numeric};
        return true;
    }
    return OwnHostAddresses(host, port, addresses) && !addresses.empty();
}

LookupCounts GetLookupCounts()
{
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    LookupCounts counts;
    counts.running = p.starting + p.slow;
    counts.starting = p.starting;
    counts.slow = p.slow;
    counts.waiting = static_cast<int>(p.queue.size());
    counts.heldBack = counts.waiting - StartableCount(p);
    counts.mostAtOnce = p.mostAtOnce;
    counts.abandoned = p.abandoned;
    counts.threads = p.threads;
    return counts;
}

void SetBlockingLookupForTests(BlockingLookup lookUp)
{
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    p.lookUp = lookUp;
}

void ResetMostLookupsAtOnce()
{
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    p.mostAtOnce = p.starting + p.slow;
}

} // namespace platform
