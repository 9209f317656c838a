// Seams for tests of the user interface where they must sit on the
// program's own paths (message boxes, popup menus, the tray host, dialog
// state only the layer holds); none of it may wait for a human. Keys,
// clicks and pictures are driven from the tests' own library.
#pragma once

#include <functional>
#include <vector>

#include "afx/cstring.h"
#include "win32/windef.h"

namespace platform {

// Message boxes. The hook sees every box (text, caption, type) before it
// is shown; a non-zero result is taken as the button pressed and no box
// is shown, zero shows the real box. An empty function removes the hook.
using MessageBoxHook = std::function<int(const CString& text, const CString& caption, UINT type)>;
void SetMessageBoxHookForTests(MessageBoxHook hook);
// TRUE while a real message box is open (for tests dismissing it by timer).
BOOL IsMessageBoxOpenForTests();
// Closes the innermost real message box as if `result` was pressed.
BOOL DismissMessageBoxForTests(int result);

// Popup menus. The hook replaces the real popup: it gets the menu and the
// point, and returns the chosen item's id, or 0 to dismiss.
using PopupMenuHook = std::function<UINT(HMENU menu, int x, int y)>;
void SetPopupMenuHookForTests(PopupMenuHook hook);

// The notification area.
enum class TrayHost { Detect, None, StatusNotifier, XEmbed };
// Detect asks the desktop at each add; the others pretend that kind of
// host (None: there is no notification area).
void SetTrayHostForTests(TrayHost host);
struct TrayIconInfo {
    HWND hWnd;
    UINT uID;
    UINT uCallbackMessage;
    HICON hIcon;
    CString tip;
    BOOL visible;
};
std::vector<TrayIconInfo> TrayIconsForTests();
// What the toolkit reports for an icon: a context request, a double
// click, a trigger (single click or a host's activate request), a middle click.
enum class TrayActivation { Context, DoubleClick, Trigger, MiddleClick };
// The menu the icon gives a host that draws it itself (a StatusNotifierItem
// host), in order; empty when it gives none.
struct TrayMenuItemInfo {
    UINT id;
    CString text;
    BOOL separator;
    BOOL isDefault;
    BOOL bold;
};
std::vector<TrayMenuItemInfo> TrayMenuForTests(HWND hWnd, UINT uID);
// Chooses the item with command id `id` in that menu as the host would;
// FALSE when the icon gives no menu or it has no such item.
BOOL ChooseTrayMenuItemForTests(HWND hWnd, UINT uID, UINT id);
// Delivers an activation to the icon (hWnd, uID) through the same path
// the toolkit's signal takes; FALSE when no such icon is shown.
BOOL ActivateTrayIconForTests(HWND hWnd, UINT uID, TrayActivation what);

// Dialogs: the base units of the dialog's font, as used to convert
// dialog units, and the innermost dialog in a modal run (DoModal), or null.
BOOL GetDialogBaseUnitsForTests(HWND hDialog, int* cx, int* cy);
HWND ModalDialogForTests();

} // namespace platform
