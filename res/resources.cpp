// The program's resources, looked up by id for the platform layer, which
// declares these functions and leaves their data to the program.
#include "res/templates.h"

namespace {
template <class Table>
auto findById(const Table& table, UINT id) -> decltype(&table[0])
{
    for (const auto& entry : table)
        if (entry.id == id) return &entry;
    return nullptr;
}
} // namespace

namespace platform {

const DialogResource* FindDialogResource(UINT id) { return findById(res_data::kDialogs, id); }
const MenuResource* FindMenuResource(UINT id) { return findById(res_data::kMenus, id); }
const IconResource* FindIconResource(UINT id) { return findById(res_data::kIcons, id); }

const char* FindStringResource(UINT id)
{
    const StringResource* entry = findById(res_data::kStrings, id);
    return entry ? entry->text : nullptr;
}

} // namespace platform
