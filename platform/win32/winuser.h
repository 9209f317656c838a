// Window handles and messages: sending, posting, registered messages.
#pragma once

#include "win32/windef.h"

class CWnd;

// Calls the window's procedure at once and returns its result; 0 for a
// handle that names no window.
LRESULT SendMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

// Queues the message; queued messages are dispatched in order from the
// loop. A message for a window destroyed meanwhile is dropped.
BOOL PostMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

// The same name always gives the same number, from 0xC000 up; 0 for an
// empty name.
UINT RegisterWindowMessage(LPCSTR name);

BOOL IsWindow(HWND hWnd);

namespace platform {
// Handles are numbers that are never reused, so a stale handle can never
// reach a newer window.
HWND AllocateWindowHandle(CWnd* window);
void ReleaseWindowHandle(HWND hWnd);
CWnd* WindowFromHandle(HWND hWnd);
} // namespace platform
