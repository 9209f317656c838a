/*
 * Wraps menu handles in CMenu objects and supplies the menu calls that need a window. Ownership
 * hangs on the wrapper map: a handle found there is left alone by the CMenu destructor, any other
 * non-null handle is destroyed with its object. GetSubMenu goes through FromHandle, so its results
 * are map-owned and callers must not delete them.
 */
#include "afx/menu.h"

#include <map>
#include <memory>
#include <string>

#include "afx/winapp.h"
#include "win32/windowimpl.h"

namespace {
// Wrappers that FromHandle gives out, one per menu handle.
std::map<HMENU, std::unique_ptr<CMenu>>& wrappers()
{
    // Allocated once and never freed, so a CMenu destroyed during program exit can still consult
    // the map.
    static auto* map = new std::map<HMENU, std::unique_ptr<CMenu>>;
    return *map;
}
} // namespace

CMenu::~CMenu()
{
    // A menu object owns what it loaded or created, as its destructor
    // in the framework does; handed-out wrappers only name their menu.
    if (m_hMenu && wrappers().count(m_hMenu) == 0) ::DestroyMenu(m_hMenu);
}

CMenu* CMenu::FromHandle(HMENU hMenu)
{
    if (!hMenu || !::IsMenu(hMenu)) return nullptr;
    auto& map = wrappers();
    // Drop wrappers of menus destroyed meanwhile.
    for (auto it = map.begin(); it != map.end();) {
        if (!::IsMenu(it->first)) {
            // The menu is already gone; with a null handle the wrapper's destructor, run by the
            // erase, does nothing.
            it->second->m_hMenu = nullptr;
            it = map.erase(it);
        } else {
            ++it;
        }
    }
    // Creates an empty slot the first time; later calls for the same live menu return the same
    // pointer.
    auto& slot = map[hMenu];
    if (!slot) {
        slot = std::make_unique<CMenu>();
        slot->m_hMenu = hMenu;
    }
    return slot.get();
}

BOOL CMenu::CreateMenu() { return Attach(::CreateMenu()); }
BOOL CMenu::CreatePopupMenu() { return Attach(::CreatePopupMenu()); }

BOOL CMenu::LoadMenu(UINT nIDResource)
{
    return LoadMenu(MAKEINTRESOURCE(nIDResource));
}

BOOL CMenu::LoadMenu(LPCSTR lpszResourceName)
{
    return Attach(::LoadMenu(AfxFindResourceHandle(lpszResourceName, RT_MENU), lpszResourceName));
}

BOOL CMenu::Attach(HMENU hMenu)
{
    // A null handle fails here, which is how a failed create or load comes back as FALSE.
    if (m_hMenu || !hMenu) return FALSE;
    m_hMenu = hMenu;
    return TRUE;
}

BOOL CMenu::DestroyMenu()
{
    if (!m_hMenu) return FALSE;
    BOOL result = ::DestroyMenu(m_hMenu);
    m_hMenu = nullptr;
    return result;
}

CMenu* CMenu::GetSubMenu(int nPos) const { return FromHandle(::GetSubMenu(m_hMenu, nPos)); }
int CMenu::GetMenuItemCount() const { return ::GetMenuItemCount(m_hMenu); }
UINT CMenu::GetMenuItemID(int nPos) const { return ::GetMenuItemID(m_hMenu, nPos); }
UINT CMenu::GetMenuState(UINT nID, UINT nFlags) const { return ::GetMenuState(m_hMenu, nID, nFlags); }

int CMenu::GetMenuString(UINT nIDItem, CString& rString, UINT nFlags) const
{
    // The first call only measures: for "Save" it gives 4, so the buffer takes 5 bytes with the
    // terminator and the second call copies 4.
    int length = ::GetMenuString(m_hMenu, nIDItem, nullptr, 0, nFlags);
    std::string buffer(static_cast<size_t>(length) + 1, '\0');
    int copied = ::GetMenuString(m_hMenu, nIDItem, buffer.data(), length + 1, nFlags);
    rString = CString(buffer.data(), copied);
    return copied;
}

BOOL CMenu::AppendMenu(UINT nFlags, UINT_PTR nIDNewItem, LPCSTR lpszNewItem)
{
    return ::AppendMenu(m_hMenu, nFlags, nIDNewItem, lpszNewItem);
}


BOOL CMenu::TrackPopupMenu(UINT nFlags, int x, int y, CWnd* pWnd, const RECT* lpRect)
{
    return ::TrackPopupMenu(m_hMenu, nFlags, x, y, 0, pWnd ? pWnd->GetSafeHwnd() : nullptr, lpRect);
}

// The menu functions that need window handles; the menus themselves are
// data in win32/menus.cpp.

BOOL TrackPopupMenu(HMENU hMenu, UINT uFlags, int x, int y, int, HWND hWnd, const RECT*)
{
    if (!IsMenu(hMenu)) return FALSE;
    UINT chosen = platform::RunPopupMenu(hMenu, x, y, hWnd);
    // If item 105 is chosen, this flag makes the result 105; without it the id travels in
    // WM_COMMAND and the result is TRUE.
    if (uFlags & TPM_RETURNCMD) return static_cast<BOOL>(chosen);
    // Posted rather than sent, so the command is handled after this call has returned.
    if (chosen && !(uFlags & TPM_NONOTIFY)) PostMessage(hWnd, WM_COMMAND, MAKEWPARAM(chosen, 0), 0);
    return TRUE;
}

HMENU GetSystemMenu(HWND hWnd, BOOL bRevert)
{
    if (!IsWindow(hWnd) || !platform::HasWidget(hWnd)) return nullptr;
    return platform::SystemMenuOf(hWnd, bRevert);
}
