// The shell's notification area: one icon per (window, id) record.
#pragma once

#include "win32/windef.h"

// The record in its first, smallest form.
struct NOTIFYICONDATAA {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    char szTip[64];
};
typedef NOTIFYICONDATAA NOTIFYICONDATA;
typedef NOTIFYICONDATAA* PNOTIFYICONDATAA;

// The size the record had on 32-bit machines, which callers put in cbSize.
#define NOTIFYICONDATAA_V1_SIZE 88

#define NIM_ADD 0x00000000
#define NIM_MODIFY 0x00000001
#define NIM_DELETE 0x00000002

#define NIF_MESSAGE 0x00000001
#define NIF_ICON 0x00000002
#define NIF_TIP 0x00000004

// NIM_ADD fails when there is no notification area right now (checked at
// every add) or when the record is already shown; NIM_MODIFY and
// NIM_DELETE fail for a record that is not shown. Activations reach
// hWnd as uCallbackMessage with wParam = uID and lParam = the mouse message.
BOOL Shell_NotifyIconA(DWORD dwMessage, PNOTIFYICONDATAA lpData);
inline BOOL Shell_NotifyIcon(DWORD dwMessage, PNOTIFYICONDATAA lpData) { return Shell_NotifyIconA(dwMessage, lpData); }
