#include "win32/resources.h"

#include <cstdlib>
#include <iterator>

#include "res/templates.h"

namespace platform {

namespace {
template <class Table>
auto findById(const Table& table, UINT id) -> decltype(&table[0])
{
    for (const auto& entry : table)
        if (entry.id == id) return &entry;
    return nullptr;
}
} // namespace

const DialogResource* FindDialogResource(UINT id) { return findById(res_data::kDialogs, id); }
const MenuResource* FindMenuResource(UINT id) { return findById(res_data::kMenus, id); }
const IconResource* FindIconResource(UINT id) { return findById(res_data::kIcons, id); }

const char* FindStringResource(UINT id)
{
    const StringResource* entry = findById(res_data::kStrings, id);
    return entry ? entry->text : nullptr;
}

UINT ResourceIdFromName(LPCSTR name)
{
    uintptr_t value = reinterpret_cast<uintptr_t>(name);
    if (value == 0) return 0;
    if (value <= 0xFFFF) return static_cast<UINT>(value);
    if (name[0] != '#') return 0;
    char* end = nullptr;
    unsigned long id = std::strtoul(name + 1, &end, 10);
    return (*end == '\0' && id <= 0xFFFF) ? static_cast<UINT>(id) : 0;
}

} // namespace platform
