#include "afx/connectrace.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <memory>
#include <vector>

#include "afx/loop.h"
#include "afx/socketbudget.h"
#include "afx/socketreactor.h"
#include "win32/wsaerrors.h"

namespace platform {

namespace {
// While earlier connection attempts are pending, the next address is
// tried after this long.
constexpr int kNextAttemptDelayMs = 250;

class AttemptSocket : public CAsyncSocket {
public:
    explicit AttemptSocket(uint64_t ownerId) : m_ownerId(ownerId) {}
    void OnConnect(int nErrorCode) override;

private:
    uint64_t m_ownerId;
};
} // namespace

struct ConnectRace {
    uint64_t ownerId = 0;
    SocketAddressList addresses;
    size_t next = 0;
    std::vector<std::unique_ptr<AttemptSocket>> pending;
    int timer = 0;
    int lastError = WSAECONNREFUSED;
    bool noDelay = false;
    // The socket's own descriptor is connecting to the first address.
    bool ownPending = false;

    ~ConnectRace()
    {
        if (timer) StopTimer(timer);
    }
};

void ConnectRaceEnd::operator()(ConnectRace* race) const
{
    delete race;
}

namespace {

ConnectRace* raceOf(uint64_t ownerId)
{
    SocketRecord* owner = findRecord(ownerId);
    return owner ? owner->race.get() : nullptr;
}

void startNextAttempt(ConnectRace& race);

void failConnect(SocketRecord& owner, int error)
{
    dropRace(owner);
    postConnectFailure(owner, error);
}

void paceNextAttempt(ConnectRace& race)
{
    if (race.timer) StopTimer(race.timer);
    race.timer = StartTimer(kNextAttemptDelayMs, false, [ownerId = race.ownerId] {
        ConnectRace* race = raceOf(ownerId);
        if (!race) return;
        race->timer = 0;
        startNextAttempt(*race);
    });
}

void startNextAttempt(ConnectRace& race)
{
    const uint64_t ownerId = race.ownerId;
    SocketRecord& owner = *findRecord(ownerId);
    while (race.next < race.addresses.size()) {
        // The oldest attempt makes way: the newest and the one before it
        // race, and a dead address costs one socket for a while, not many.
        // The socket's own attempt, the first, is the oldest while it lasts.
        while (race.pending.size() + race.ownPending >= size_t(kAttemptsInFlight)) {
            if (!race.ownPending) {
                race.pending.erase(race.pending.begin());
            } else if (renewSocket(owner, owner.family)) {
                race.ownPending = false;
            } else {
                // Without a fresh socket its own keeps trying.
                race.lastError = ErrorFromErrno(errno);
                race.pending.erase(race.pending.begin());
                if (race.pending.empty()) break;
            }
        }
        const bool first = race.next == 0;
        const SocketAddress& to = race.addresses[race.next++];
        if (first && to.family() == owner.family) {
            if (int error = startConnect(owner, to)) {
                race.lastError = error;
                continue;
            }
            race.ownPending = true;
            paceNextAttempt(race);
            return;
        }
        auto attempt = std::make_unique<AttemptSocket>(ownerId);
        int fd = openStreamSocket(to.family(), false);
        // Without room the oldest attempt makes way too: the addresses
        // left are not all given up for want of one descriptor.
        while (fd < 0 && errno == EMFILE && !race.pending.empty()) {
            race.pending.erase(race.pending.begin());
            fd = openStreamSocket(to.family(), false);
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
        paceNextAttempt(race);
        return;
    }
    if (race.pending.empty() && !race.ownPending) failConnect(owner, race.lastError);
}

void AttemptSocket::OnConnect(int nErrorCode)
{
    ConnectRace* race = raceOf(m_ownerId);
    if (!race) return;
    auto self = std::find_if(race->pending.begin(), race->pending.end(),
                             [this](const std::unique_ptr<AttemptSocket>& a) { return a.get() == this; });
    if (self == race->pending.end()) return;
    if (nErrorCode != 0) {
        race->lastError = nErrorCode;
        race->pending.erase(self); // deletes this object: nothing of it is touched below
        startNextAttempt(*race);
        return;
    }
    // The waiting socket takes over the winner's descriptor and finishes
    // connecting as a socket connecting by itself would.
    SocketRecord& owner = *findRecord(m_ownerId);
    SocketRecord* winner = SocketRecord::Of(this);
    assert(winner && (owner.phase == Phase::Fresh || owner.phase == Phase::Connecting));
    takeOverDescriptor(owner, *winner);
    owner.phase = Phase::Connecting;
    arm(owner);
    dropRace(owner); // the other attempts, and this object, go
}

} // namespace

void startRace(SocketRecord& r, const SocketAddressList& addresses, bool noDelay)
{
    assert(!r.race);
    r.race.reset(new ConnectRace);
    r.race->ownerId = r.id;
    r.race->addresses = addresses;
    r.race->noDelay = noDelay;
    startNextAttempt(*r.race);
}

bool ownAttemptEnded(SocketRecord& owner, int error)
{
    ConnectRace& race = *owner.race;
    assert(race.ownPending);
    race.ownPending = false;
    if (error == 0) {
        dropRace(owner);
        return false;
    }
    race.lastError = ErrorFromErrno(error);
    owner.phase = Phase::Fresh;
    owner.writeWanted = false;
    trim(owner);
    startNextAttempt(race);
    return true;
}

bool racePending(const SocketRecord& r)
{
    return r.race != nullptr;
}

// The race is taken off the record before it ends, since closing its
// attempts looks for it.
void dropRace(SocketRecord& r)
{
    std::unique_ptr<ConnectRace, ConnectRaceEnd> race = std::move(r.race);
}

} // namespace platform
