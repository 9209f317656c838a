#include "relay/SessionHost.h"

#include <atomic>
#include <chrono>

namespace {
DWORD RealClock()
{
    using namespace std::chrono;
    return static_cast<DWORD>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::atomic<DWORD (*)()> g_pfnNow{&RealClock};
} // namespace

DWORD CSessionHost::Now()
{
    return g_pfnNow.load(std::memory_order_relaxed)();
}

void CSessionHost::SetClockForTests(DWORD (*pfnNow)())
{
    g_pfnNow.store(pfnNow ? pfnNow : &RealClock);
}
