#include "tray/SystemTray.h"

#include <cstring>

#include "win32/sysinfo.h"

namespace {
// The popup menu of the icon, loaded for each notification that needs it,
// and its first submenu. False, with nothing left loaded, when either is
// missing; otherwise the caller destroys hMenu.
bool loadTrayMenu(UINT uID, HMENU& hMenu, HMENU& hSubMenu)
{
    LPCSTR name = MAKEINTRESOURCE(LOWORD(uID));
    hMenu = ::LoadMenu(AfxFindResourceHandle(name, RT_MENU), name);
    if (!hMenu) return false;
    hSubMenu = ::GetSubMenu(hMenu, 0);
    if (hSubMenu) return true;
    ::DestroyMenu(hMenu);
    return false;
}
} // namespace

CSystemTray::CSystemTray() : m_bIconAdded(FALSE), m_nDefaultItem(0), m_bDefaultByPos(TRUE)
{
    std::memset(&m_nid, 0, sizeof(m_nid));
}

CSystemTray::~CSystemTray()
{
    // The icon leaves the notification area before the window it names.
    RemoveIcon();
    DestroyWindow();
}

BOOL CSystemTray::Create(CWnd* pParent, UINT uCallbackMessage, LPCSTR szTip, HICON hIcon, UINT uID)
{
    // 1. Shells before major version 4 have no notification area.
    if (LOBYTE(LOWORD(GetVersion())) < 4) {
        m_bIconAdded = FALSE;
        return FALSE;
    }
    // 2. The hidden window that receives the icon's notifications.
    CreateEx(0, AfxRegisterWndClass(0), "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr);
    // 3. The icon's record; the tip is cut to fit its field with its zero.
    m_nid.cbSize = NOTIFYICONDATAA_V1_SIZE;
    m_nid.hWnd = (pParent && pParent->GetSafeHwnd()) ? pParent->GetSafeHwnd() : m_hWnd;
    m_nid.uID = uID;
    m_nid.hIcon = hIcon;
    m_nid.uCallbackMessage = uCallbackMessage;
    m_nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    std::strncpy(m_nid.szTip, szTip ? szTip : "", sizeof(m_nid.szTip) - 1);
    m_nid.szTip[sizeof(m_nid.szTip) - 1] = '\0';
    // 4. Add it; remember whether the shell took it.
    m_bIconAdded = Shell_NotifyIcon(NIM_ADD, &m_nid);
    return m_bIconAdded;
}

void CSystemTray::RemoveIcon()
{
    if (!m_bIconAdded) return;
    m_nid.uFlags = 0;
    Shell_NotifyIcon(NIM_DELETE, &m_nid);
    m_bIconAdded = FALSE;
}

LRESULT CSystemTray::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // The callback message goes to the notification handler before any
    // other handling; its result is passed on without touching this
    // object, which the command may have deleted.
    if (message == m_nid.uCallbackMessage) return OnTrayNotification(wParam, lParam);
    return CWnd::WindowProc(message, wParam, lParam);
}

LRESULT CSystemTray::OnTrayNotification(WPARAM wParam, LPARAM lParam)
{
    // 1. Only notifications for our own icon.
    if (wParam != m_nid.uID) return 0;

    // Everything needed from this object is read now: the command that is
    // delivered below may delete it.
    const UINT uID = m_nid.uID;
    const UINT nDefaultItem = m_nDefaultItem;
    const BOOL bDefaultByPos = m_bDefaultByPos;

    // 2-3. The main window and the mouse message.
    CWinThread* pThread = AfxGetThread();
    CWnd* pMainWnd = pThread ? pThread->GetMainWnd() : nullptr;
    HWND hMainWnd = pMainWnd ? pMainWnd->GetSafeHwnd() : nullptr;
    const UINT mouseMessage = LOWORD(lParam);

    if (mouseMessage == WM_RBUTTONUP) {
        // 4. The popup menu at the pointer, its default item in bold.
        HMENU hMenu = nullptr, hSubMenu = nullptr;
        if (!loadTrayMenu(uID, hMenu, hSubMenu)) return 0;
        ::SetMenuDefaultItem(hSubMenu, nDefaultItem, bDefaultByPos);
        POINT pos{};
        ::GetCursorPos(&pos);
        ::SetForegroundWindow(hMainWnd);
        ::TrackPopupMenu(hSubMenu, 0, pos.x, pos.y, 0, hMainWnd, nullptr);
        ::PostMessage(hMainWnd, WM_NULL, 0, 0);
        ::DestroyMenu(hMenu);
    } else if (mouseMessage == WM_LBUTTONDBLCLK) {
        // 5. The default command, carried out before SendMessage returns.
        ::SetForegroundWindow(hMainWnd);
        HMENU hMenu = nullptr, hSubMenu = nullptr;
        if (!loadTrayMenu(uID, hMenu, hSubMenu)) return 0;
        UINT uItem = ::GetMenuItemID(hSubMenu, static_cast<int>(nDefaultItem));
        ::SendMessage(hMainWnd, WM_COMMAND, uItem, 0);
        ::DestroyMenu(hMenu);
    }
    // 6-7. Every other mouse message: nothing.
    return 1;
}
