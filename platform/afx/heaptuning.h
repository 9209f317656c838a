// How the C library's allocator is set up for the relay loops, before
// they start.
#pragma once

namespace platform {

// Sets the allocator so that the memory a relay loop's arena no longer
// uses goes back to the system. Called before the first relay loop
// starts; calling it again changes nothing.
void TuneHeapForRelayLoops();

} // namespace platform
