// The descriptor budget, one for every loop: each socket the layer holds
// (listeners, connections, connect attempts, held closes) takes a place
// from the moment it is made until its descriptor closes, also while it
// moves between loops. The budget is made from the process's descriptor
// limit less what the toolkit and the name lookups may need. Internal to
// platform/afx.
//
// No loop waits for another. Short of room, a loop lets go of its own
// oldest held closes; when that is not enough and other loops hold some,
// it asks them with a posted request and goes on without the place. They
// let go of theirs on their next turn and tell it room was made. A loop
// that takes the last place asks the same at once, so the next socket,
// on whichever loop, finds room.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "afx/loop.h"

namespace platform {

// One loop's part in the budget: what the other loops may ask of it.
// Made and ended on the loop's thread, with its sockets.
class BudgetShare {
public:
    explicit BudgetShare(LoopPoster poster);
    ~BudgetShare();
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;

    // One of the loop's closes began (+1) or stopped (-1) being held.
    void heldChanged(int delta);
    int held() const { return m_held.load(std::memory_order_relaxed); }

private:
    friend void askOthersToLetGo(BudgetShare& self, int limit);
    friend void serveLetGo();
    LoopPoster m_poster;
    std::atomic<int> m_held{0};
    // What other loops asked (under the shares' lock): let go of held
    // closes until fewer than this many sockets are open (0: nothing
    // asked), then tell them.
    int m_letGoBelow = 0;
    std::vector<std::pair<const BudgetShare*, LoopPoster>> m_askers;
};

enum class Room {
    Taken, // the place is the caller's
    None,  // none, and no loop holds a close that could make some
    Asked, // none now; loops holding closes were asked to let go
};

// Takes a place for one more socket of the calling loop. `turnAway`: for a
// client that is answered and closed at once, which may take the small
// reserve kept for that. A place taken is the socket's until its record's
// descriptor closes; givePlaceBack returns one no socket came of, and
// closeUncounted closes such a descriptor and returns its place.
Room roomForSocket(bool turnAway);
void givePlaceBack();
void closeUncounted(int fd);

// What the budget stands at: sockets open (held closes included), held
// closes, and the budget as last computed.
int socketsOpen();
int socketsHeld();
int socketBudget();
// Computes the budget again (the test seam's, or from the limit).
int currentBudget();

// The budget asks these of the calling thread's loop (socketreactor.cpp).
BudgetShare& thisLoopShare();
// Lets go of the loop's oldest held close; false when it holds none.
bool letGoOldestHeldClose();
// Other loops let go of held closes this loop asked for: what waits for
// room tries again.
void roomMadeElsewhere();

// Milliseconds of the steady clock.
uint64_t steadyClockMs();

} // namespace platform
