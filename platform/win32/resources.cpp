/*
 * Turns a resource name, either a small integer cast to a pointer or "#" followed by decimal
 * digits, into its id.
 */
#include "win32/resources.h"

#include <cstdint>
#include <cstdlib>

namespace platform {

UINT ResourceIdFromName(LPCSTR name)
{
    uintptr_t value = reinterpret_cast<uintptr_t>(name);
    if (value == 0) return 0;
    if (value <= 0xFFFF) return static_cast<UINT>(value);
    if (name[0] != '#') return 0;
    char* end = nullptr;
    unsigned long id = std::strtoul(name + 1, &end, 10);
    // "#70000" gives 0, as does "#12x", where parsing stops at the x.
    return (*end == '\0' && id <= 0xFFFF) ? static_cast<UINT>(id) : 0;
}

} // namespace platform
