// Seams for tests of the user interface: nothing here is needed by the
// program, and none of it may wait for a human.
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
// Opens the system menu as the layer does on a right-click; with the
// popup hook set the choice goes through it.
void OpenSystemMenuForTests(HWND hWnd);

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
// Delivers an activation to the icon (hWnd, uID) through the same path
// the toolkit's signal takes; FALSE when no such icon is shown.
BOOL ActivateTrayIconForTests(HWND hWnd, UINT uID, TrayActivation what);

// Dialogs: where a control is, in pixels of the dialog's client area, and
// the keyboard focus order of the dialog's controls.
BOOL GetControlRectForTests(HWND hControl, RECT* rect);
std::vector<HWND> TabOrderForTests(HWND hDialog);
// The base units of the dialog's font, as used to convert dialog units.
BOOL GetDialogBaseUnitsForTests(HWND hDialog, int* cx, int* cy);
// Delivers a key to the dialog's focused control as the keyboard would:
// "Escape", "Return", "Menu", "Shift+F10", "Tab".
BOOL SendKeyForTests(HWND hDialog, const char* key);
// Presses the button as a mouse click would.
BOOL ClickButtonForTests(HWND hButton);
// Types text into an edit control as the keyboard would (ES_NUMBER rules apply).
BOOL TypeTextForTests(HWND hEdit, const char* text);
// The innermost dialog in a modal run (DoModal), or null.
HWND ModalDialogForTests();
// Saves a picture of the window as a PNG file.
BOOL GrabWindowForTests(HWND hWnd, const char* path);

} // namespace platform
