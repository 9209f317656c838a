// The program's resources as data: dialog templates, menus, strings and
// icons, looked up by id as the module's resources would be. The layer
// declares the lookups; the program (res/) defines them over its data.
#pragma once

#include <cstddef>

#include "win32/windef.h"

namespace platform {

// One control of a dialog template. `className` is one of "BUTTON",
// "EDIT", "LISTBOX", "STATIC"; an SS_ICON static names its icon as "#id".
struct DialogItemResource {
    const char* className;
    int id;
    const char* text;
    short x, y, cx, cy;
    DWORD style;
    DWORD exStyle;
};

// A dialog template; positions and sizes in dialog units.
struct DialogResource {
    UINT id;
    DWORD style;
    DWORD exStyle;
    short x, y, cx, cy;
    const char* caption;
    WORD pointSize;
    const char* typeface;
    const DialogItemResource* items;
    size_t itemCount;
};

// A menu item; a popup (MF_POPUP) has items of its own.
struct MenuItemResource {
    UINT flags;
    UINT id;
    const char* text;
    const MenuItemResource* items;
    size_t itemCount;
};

struct MenuResource {
    UINT id;
    const MenuItemResource* items;
    size_t itemCount;
};

struct StringResource {
    UINT id;
    const char* text;
};

// An icon as a PNG image.
struct IconResource {
    UINT id;
    const unsigned char* png;
    const size_t* pngSize;
};

// Null when the program has no such resource.
const DialogResource* FindDialogResource(UINT id);
const MenuResource* FindMenuResource(UINT id);
// Null when there is no such string.
const char* FindStringResource(UINT id);
const IconResource* FindIconResource(UINT id);

// The id a resource name stands for: MAKEINTRESOURCE(id) or "#id"; 0 otherwise.
UINT ResourceIdFromName(LPCSTR name);

} // namespace platform
