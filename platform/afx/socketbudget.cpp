// The descriptor budget shared by every loop (see socketbudget.h).
#include "afx/socketbudget.h"

#include <climits>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "afx/asyncsocket.h"
#include "afx/resolver.h"

namespace platform {

namespace {
// Descriptors kept free for the toolkit (its threads need one each when
// they start, and it ends the process when it cannot get one) and for the
// name lookups (they hold theirs outside the socket layer). Each reserve
// is its full size where the limit is generous, and a share of what the
// limit leaves where it is small, so that a small limit still leaves the
// sockets most of it: the relay, its sessions and the ident responder.
constexpr int kToolkitReserve = 32;
constexpr int kLookupReserve = kMaxLookupThreads * kDescriptorsPerLookup;
int reserves(int available)
{
    const int toolkit = std::min(kToolkitReserve, std::max(8, available / 8));
    const int lookups = std::min(kLookupReserve, std::max(8, available / 4));
    return toolkit + lookups;
}
// Kept beyond the budget for answering a client it has no room for: such
// a connection is answered and closed at once, so a few serve any burst.
constexpr int kTurnAwayReserve = 4;

std::atomic<int> g_budgetForTests{0};

// Sockets held (each counted from the moment its place was taken until
// its descriptor closes, also while it moves between loops), closes among
// them still held, and the budget as last computed.
std::atomic<int> g_socketsOpen{0};
std::atomic<int> g_socketsHeld{0};
std::atomic<int> g_socketBudget{0};

// Every loop's share, so one short of descriptors can ask the others to
// let go of their oldest held closes; the requests are kept under the
// same lock.
std::mutex g_sharesLock;
std::vector<BudgetShare*>& shares()
{
    static auto* all = new std::vector<BudgetShare*>;
    return *all;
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
    static std::atomic<uint64_t> readAt{steadyClockMs()};
    const uint64_t now = steadyClockMs();
    const auto budgetFor = [](int nLimit) {
        const int available = nLimit - openAtStart - kTurnAwayReserve;
        return std::max(1, available - reserves(available));
    };
    const int budget = budgetFor(limit.load());
    if (now - readAt.load() >= kLimitRefreshMs || socketsHeld > budget / 2) {
        readAt.store(now);
        rlimit current{};
        if (getrlimit(RLIMIT_NOFILE, &current) == 0)
            limit.store(current.rlim_cur == RLIM_INFINITY || current.rlim_cur > static_cast<rlim_t>(INT_MAX / 2)
                            ? INT_MAX / 2
                            : static_cast<int>(current.rlim_cur));
    }
    return budgetFor(limit.load());
}

} // namespace

int currentBudget()
{
    const int forTests = g_budgetForTests.load();
    const int budget = forTests > 0 ? forTests : budgetFromLimit(g_socketsOpen.load());
    g_socketBudget.store(budget);
    return budget;
}

namespace {
bool tryTakePlace(int limit)
{
    int open = g_socketsOpen.load();
    while (open < limit)
        if (g_socketsOpen.compare_exchange_weak(open, open + 1)) return true;
    return false;
}

} // namespace

uint64_t steadyClockMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

BudgetShare::BudgetShare(LoopPoster poster) : m_poster(std::move(poster))
{
    currentBudget();
    std::lock_guard lock(g_sharesLock);
    shares().push_back(this);
}

BudgetShare::~BudgetShare()
{
    std::lock_guard lock(g_sharesLock);
    std::erase(shares(), this);
}

void BudgetShare::heldChanged(int delta)
{
    m_held.fetch_add(delta, std::memory_order_relaxed);
    g_socketsHeld.fetch_add(delta);
}

void serveLetGo();

// Every other loop holding closes is asked to let go of its oldest until
// fewer than `limit` sockets are open, and to tell `self` then. One
// request per loop is on its way at a time; a later one only lowers its
// aim and adds who is told.
void askOthersToLetGo(BudgetShare& self, int limit)
{
    std::lock_guard lock(g_sharesLock);
    for (BudgetShare* other : shares()) {
        if (other == &self || other->held() == 0) continue;
        const bool onItsWay = other->m_letGoBelow != 0;
        other->m_letGoBelow = onItsWay ? std::min(other->m_letGoBelow, limit) : limit;
        auto& askers = other->m_askers;
        if (std::none_of(askers.begin(), askers.end(), [&](const auto& asker) { return asker.first == &self; }))
            askers.emplace_back(&self, self.m_poster);
        if (!onItsWay) other->m_poster([] { serveLetGo(); });
    }
}

// On the asked loop's own thread.
void serveLetGo()
{
    BudgetShare& self = thisLoopShare();
    int below = 0;
    std::vector<std::pair<const BudgetShare*, LoopPoster>> askers;
    {
        std::lock_guard lock(g_sharesLock);
        std::swap(below, self.m_letGoBelow);
        askers.swap(self.m_askers);
    }
    if (below == 0) return;
    while (g_socketsOpen.load() >= below && letGoOldestHeldClose()) {
    }
    for (auto& asker : askers) asker.second([] { roomMadeElsewhere(); });
}

Room roomForSocket(bool turnAway)
{
    const int budget = currentBudget();
    const int limit = budget + (turnAway ? kTurnAwayReserve : 0);
    for (;;) {
        if (tryTakePlace(limit)) break;
        if (!letGoOldestHeldClose()) {
            BudgetShare& self = thisLoopShare();
            if (g_socketsHeld.load() - self.held() <= 0) return Room::None;
            askOthersToLetGo(self, limit);
            return Room::Asked;
        }
    }
    // The last place went: closes other loops hold give way now, before
    // a socket on any loop needs the room.
    if (!turnAway && g_socketsOpen.load() >= budget) {
        BudgetShare& self = thisLoopShare();
        if (g_socketsHeld.load() - self.held() > 0) askOthersToLetGo(self, budget);
    }
    return Room::Taken;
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

int socketsOpen()
{
    return g_socketsOpen.load();
}

int socketsHeld()
{
    return g_socketsHeld.load();
}

int socketBudget()
{
    return g_socketBudget.load();
}

void SetSocketBudgetForTests(int sockets)
{
    g_budgetForTests.store(sockets);
    currentBudget();
}

} // namespace platform
