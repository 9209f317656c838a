// Menus as data: handles name item lists; popups are shown by the
// toolkit side. System menus belong to their window. What needs windows
// themselves (showing a popup over one, a window's own menu) is in
// afx/menu.cpp, beside the window handles.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "win32/handletable.h"
#include "win32/resources.h"
#include "win32/windowimpl.h"
#include "win32/winuser.h"

namespace {
using platform::MenuData;
using platform::MenuItem;

struct MenuTable {
    platform::HandleTable<HMENU, MenuData> menus{0x20000};
    // A system menu's items live in `menus` like those of other menus; this map only records which
    // handle belongs to which window.
    std::map<HWND, HMENU> systemMenus;
};

MenuTable& table()
{
    // Never deleted, so menu calls made while static objects are destroyed at exit still find a
    // live table.
    static auto* t = new MenuTable;
    return *t;
}

// The pointer stays good while other menus are added, since map nodes do not move, but not once
// this menu is removed.
MenuData* find(HMENU hMenu)
{
    return table().menus.Find(hMenu);
}

HMENU newMenu()
{
    return table().menus.Add();
}

// Builds depth first: the parent takes its handle before its popups. In a fresh table the parent
// is 0x20000 and its first popup 0x20004.
HMENU buildFrom(const platform::MenuItemResource* items, size_t count)
{
    HMENU menu = newMenu();
    for (size_t i = 0; i < count; ++i) {
        const auto& item = items[i];
        HMENU popup = (item.flags & MF_POPUP) ? buildFrom(item.items, item.itemCount) : nullptr;
        find(menu)->items.push_back({item.flags, item.id, item.text ? item.text : "", popup});
    }
    return menu;
}

// Position of the item by position or by command id (searching popups
// is not needed by any caller); -1 when absent.
int positionOf(const MenuData& data, UINT item, bool byPosition)
{
    // `item` is unsigned, so a position of -1 arrives as a huge number and fails the range check.
    if (byPosition) return item < data.items.size() ? static_cast<int>(item) : -1;
    // The first match wins when ids repeat. Separators are skipped because their stored id could
    // otherwise match a lookup for 0.
    for (size_t i = 0; i < data.items.size(); ++i)
        if (!(data.items[i].flags & (MF_POPUP | MF_SEPARATOR)) && data.items[i].id == item) return static_cast<int>(i);
    return -1;
}

void fillSystemMenu(HMENU menu)
{
    MenuData* data = find(menu);
    data->items = {{MF_STRING, SC_RESTORE, "&Restore", nullptr},
                   {MF_STRING, SC_MINIMIZE, "Mi&nimize", nullptr},
                   {MF_SEPARATOR, 0, "", nullptr},
                   {MF_STRING, SC_CLOSE, "&Close", nullptr}};
    // The items were replaced, so an old default position could now point at a different command.
    data->defaultPos = -1;
}
} // namespace

namespace platform {

const MenuData* MenuDataFor(HMENU hMenu)
{
    return find(hMenu);
}

// Only Restore and Minimize follow the window's state; Close and items with other ids keep their
// flags. For a minimized window Restore is enabled and Minimize grayed, whatever `hasMinimizeBox`
// says.
void UpdateSystemMenuState(HMENU hMenu, bool minimized, bool hasMinimizeBox)
{
    MenuData* data = find(hMenu);
    if (!data) return;
    for (MenuItem& item : data->items) {
        if (item.popup || (item.flags & MF_SEPARATOR)) continue;
        bool enabled = true;
        if (item.id == SC_RESTORE) enabled = minimized;
        else if (item.id == SC_MINIMIZE) enabled = hasMinimizeBox && !minimized;
        else continue;
        // Enabling clears both bits, since either may have been set; disabling adds only
        // MF_GRAYED.
        item.flags = enabled ? item.flags & ~(MF_GRAYED | MF_DISABLED) : item.flags | MF_GRAYED;
    }
}

void ReleaseSystemMenu(HWND hWnd)
{
    auto& systemMenus = table().systemMenus;
    auto it = systemMenus.find(hWnd);
    if (it == systemMenus.end()) return;
    table().menus.Remove(it->second);
    systemMenus.erase(it);
}

// The menu is made on the first request and kept until ReleaseSystemMenu. A revert refills it
// under the same handle, dropping the program's changes, and returns null.
HMENU SystemMenuOf(HWND hWnd, bool revert)
{
    MenuTable& t = table();
    auto it = t.systemMenus.find(hWnd);
    if (it == t.systemMenus.end()) {
        HMENU menu = newMenu();
        fillSystemMenu(menu);
        it = t.systemMenus.emplace(hWnd, menu).first;
    }
    if (revert) {
        fillSystemMenu(it->second);
        return nullptr;
    }
    return it->second;
}

} // namespace platform

HMENU CreateMenu() { return newMenu(); }
HMENU CreatePopupMenu() { return newMenu(); }

// Each call builds a separate copy, so changes to one loaded menu reach neither the resource nor
// another copy.
HMENU LoadMenu(HINSTANCE, LPCSTR lpMenuName)
{
    const platform::MenuResource* resource = platform::FindMenuResource(platform::ResourceIdFromName(lpMenuName));
    if (!resource) return nullptr;
    return buildFrom(resource->items, resource->itemCount);
}

BOOL DestroyMenu(HMENU hMenu)
{
    MenuData* data = find(hMenu);
    if (!data) return FALSE;
    // The popup handles are copied out first because removing the menu frees its items. With the
    // parent gone before the recursion, a menu that contains itself ends there: the second lookup
    // finds nothing.
    std::vector<HMENU> popups;
    for (const MenuItem& item : data->items)
        if (item.popup) popups.push_back(item.popup);
    table().menus.Remove(hMenu);
    for (HMENU popup : popups) DestroyMenu(popup);
    return TRUE;
}

BOOL IsMenu(HMENU hMenu) { return find(hMenu) != nullptr; }

HMENU GetSubMenu(HMENU hMenu, int nPos)
{
    MenuData* data = find(hMenu);
    // The negative test must come before the cast, which would turn -1 into a huge size.
    if (!data || nPos < 0 || static_cast<size_t>(nPos) >= data->items.size()) return nullptr;
    return data->items[nPos].popup;
}

int GetMenuItemCount(HMENU hMenu)
{
    MenuData* data = find(hMenu);
    return data ? static_cast<int>(data->items.size()) : -1;
}

UINT GetMenuItemID(HMENU hMenu, int nPos)
{
    MenuData* data = find(hMenu);
    if (!data || nPos < 0 || static_cast<size_t>(nPos) >= data->items.size()) return static_cast<UINT>(-1);
    const MenuItem& item = data->items[nPos];
    if (item.flags & MF_POPUP) return static_cast<UINT>(-1);
    return item.flags & MF_SEPARATOR ? 0 : item.id;
}

UINT GetMenuState(HMENU hMenu, UINT uId, UINT uFlags)
{
    MenuData* data = find(hMenu);
    int pos = data ? positionOf(*data, uId, uFlags & MF_BYPOSITION) : -1;
    if (pos < 0) return static_cast<UINT>(-1);
    // A popup can be reached here by position only, as positionOf skips popups when it searches by
    // id.
    UINT state = data->items[pos].flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_SEPARATOR | MF_POPUP);
    // The default is held as a position in the menu, not as an item flag, so its bit is added
    // here.
    if (pos == data->defaultPos) state |= MF_DEFAULT;
    return state;
}

int GetMenuString(HMENU hMenu, UINT uIDItem, LPSTR lpString, int cchMax, UINT flags)
{
    MenuData* data = find(hMenu);
    int pos = data ? positionOf(*data, uIDItem, flags & MF_BYPOSITION) : -1;
    if (pos < 0) return 0;
    const std::string& text = data->items[pos].text;
    // Without a usable buffer the result is the full text length, so a caller can measure before
    // copying.
    if (!lpString || cchMax <= 0) return static_cast<int>(text.size());
    // `cchMax` counts the terminating zero: "&Close" with a `cchMax` of 4 copies "&Cl" and returns
    // 3.
    int n = std::min<int>(static_cast<int>(text.size()), cchMax - 1);
    std::memcpy(lpString, text.data(), n);
    lpString[n] = '\0';
    return n;
}

BOOL AppendMenu(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, LPCSTR lpNewItem)
{
    MenuData* data = find(hMenu);
    if (!data) return FALSE;
    // With MF_POPUP the id argument carries a menu handle. It must name an existing menu, and the
    // item is stored with id 0.
    HMENU popup = (uFlags & MF_POPUP) ? reinterpret_cast<HMENU>(uIDNewItem) : nullptr;
    if (popup && !find(popup)) return FALSE;
    UINT id = popup ? 0 : static_cast<UINT>(uIDNewItem);
    std::string text = (uFlags & MF_SEPARATOR) || !lpNewItem ? "" : lpNewItem;
    data->items.push_back({static_cast<UINT>(uFlags), id, std::move(text), popup});
    return TRUE;
}

BOOL SetMenuDefaultItem(HMENU hMenu, UINT uItem, UINT fByPos)
{
    MenuData* data = find(hMenu);
    if (!data) return FALSE;
    // An item of -1 clears the default, whether lookup is by position or by id.
    if (uItem == static_cast<UINT>(-1)) {
        data->defaultPos = -1;
        return TRUE;
    }
    int pos = positionOf(*data, uItem, fByPos != 0);
    if (pos < 0 || (data->items[pos].flags & MF_SEPARATOR)) return FALSE;
    data->defaultPos = pos;
    return TRUE;
}

UINT GetMenuDefaultItem(HMENU hMenu, UINT fByPos, UINT)
{
    MenuData* data = find(hMenu);
    // A stored default stays in range: items are only appended, and refilling a system menu resets
    // it to -1.
    if (!data || data->defaultPos < 0) return static_cast<UINT>(-1);
    return fByPos ? static_cast<UINT>(data->defaultPos) : data->items[data->defaultPos].id;
}
