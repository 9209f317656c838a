#include "afx/heaptuning.h"

#include <malloc.h>

namespace platform {

namespace {
// The smallest block whose free makes an arena look at its top.
constexpr int kTrimThreshold = 64 * 1024;
} // namespace

void TuneHeapForRelayLoops()
{
#ifdef M_TOP_PAD
    // Each relay loop allocates from an arena of its own, and a thread's
    // arena gives memory back only from its top, when a block of 64 KiB
    // or more is freed into it (malloc_trim returns free pages inside the
    // arenas but shrinks only the main one). By default the top is kept
    // until it reaches 128 KiB and then cut back to 128 KiB, not below:
    // pages a loop once touched there stay resident, and as sessions come
    // and go they add up over hundreds of thousands of sessions (50 to
    // 100 KiB a loop). Cut back to nothing once it passes 64 KiB, a loop's
    // top holds at most that. Setting the threshold also keeps the size
    // from which a block gets a mapping of its own at its first value,
    // 128 KiB, where it would otherwise follow the largest such block
    // freed; the relay's own blocks are at most 64 KiB.
    mallopt(M_TOP_PAD, 0);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
#endif
}

} // namespace platform
