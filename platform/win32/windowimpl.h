// What the window functions need of the toolkit side (platform/qt):
// building a dialog's widgets, default processing, popups. Internal to
// the layer.
#pragma once

#include <string>
#include <vector>

#include "win32/resources.h"
#include "win32/windef.h"

namespace platform {

// Builds the widgets of a dialog template for hDlg and its controls
// (controls[i] is the handle of template item i). The window stays
// hidden. FALSE when nothing could be built.
BOOL CreateDialogWidgets(HWND hDlg, const DialogResource& dialog, HWND hOwner, const std::vector<HWND>& controls);
// Puts the focus on the first enabled control with a tab stop.
void FocusFirstTabStop(HWND hDlg);
// Makes the dialog modal over its owner while it runs modally.
void SetDialogModal(HWND hDlg, BOOL modal);
// Takes down the window's widget and those of its children.
void DestroyWidgets(HWND hWnd);
BOOL HasWidget(HWND hWnd);

// Default processing of a message by the window's kind.
LRESULT DefaultWindowProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

// Closes every open message box as if Cancel (or the only button) was pressed.
void DismissAllMessageBoxes();
// Closes every dialog in a modal run but hExcept, innermost first, as
// their close boxes would.
void CloseModalDialogs(HWND hExcept);

// Closes the popup menu that is open, if any, as Escape would.
void ClosePopupMenu();
// Ends the application's own loop (the one run after InitInstance) with
// `code`; nothing when it is not running.
void QuitApplicationLoop(int code);

// Enables a system menu's entries as the window's state allows: Restore
// only while minimised, Minimize only with a minimise box and not while
// minimised.
void UpdateSystemMenuState(HMENU hMenu, bool minimized, bool hasMinimizeBox);

// Shows the popup at (x, y) (or hands it to the tests' hook) and returns
// the chosen command id, 0 when dismissed.
UINT RunPopupMenu(HMENU hMenu, int x, int y, HWND hOwner);

// What a menu handle holds.
struct MenuItem {
    UINT flags;
    UINT id;
    std::string text;
    HMENU popup;
};
struct MenuData {
    std::vector<MenuItem> items;
    int defaultPos = -1;
};
const MenuData* MenuDataFor(HMENU hMenu);

// A window's system menu goes with the window.
void ReleaseSystemMenu(HWND hWnd);
// The system menu of a window that has a widget, made on first use; with
// `revert` it gets its first items back and null is returned.
HMENU SystemMenuOf(HWND hWnd, bool revert);

} // namespace platform
