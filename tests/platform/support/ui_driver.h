// Drivers for tests of the user interface: keys, typing, clicks, where
// controls are and pictures of windows, done on the widgets behind the
// handles as a user would. Not part of the program.
#pragma once

#include <vector>

#include "win32/windef.h"

namespace ui_driver {

// Delivers a key to the dialog's focused control as the keyboard would:
// "Escape", "Return", "Menu", "Shift+F10", "Tab".
bool SendKey(HWND hDialog, const char* key);
// Types text into an edit control as the keyboard would (ES_NUMBER rules apply).
bool TypeText(HWND hEdit, const char* text);
// Presses the button as a mouse click would; false for a disabled one.
bool ClickButton(HWND hButton);
// Opens the system menu as a right-click in the window does; with the
// popup hook set the choice goes through it.
void OpenSystemMenu(HWND hWnd);

// Where a control is, in pixels of the dialog's client area.
bool ControlRect(HWND hControl, RECT* rect);
// The keyboard focus order of the dialog's controls.
std::vector<HWND> TabOrder(HWND hDialog);
// Saves a picture of the window as a PNG file.
bool GrabWindow(HWND hWnd, const char* path);

} // namespace ui_driver
