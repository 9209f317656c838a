/*
 * Routes messages to window objects and passes window calls on to the handle-based functions.
 * DispatchToWindow records a message and calls WindowProc, which searches the map chain and hands
 * unmatched messages to DefWindowProc. The stack of records lets Default() repeat the default
 * processing from inside a handler. Object and handle are tied by m_hWnd, which CreateEx fills and
 * DestroyWindow clears once the teardown is done.
 */
#include "afx/cwnd.h"

#include <string>
#include <vector>

#include "afx/ddx.h"
#include "afx/menu.h"
#include "afx/winapp.h"
#include "win32/windowimpl.h"

namespace {
struct CurrentMessage {
    HWND hWnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// Messages being handled, innermost last (handlers nest through
// SendMessage and modal loops).
std::vector<CurrentMessage>& currentMessages()
{
    // Allocated once and not deleted, so windows destroyed during program exit can still use it.
    static auto* stack = new std::vector<CurrentMessage>;
    return *stack;
}
} // namespace

// The root of the map chains: its null base ends the walk in OnWndMsg.
const AFX_MSGMAP CWnd::messageMap = {nullptr, nullptr, 0};

CWnd::CWnd() = default;

CWnd::~CWnd()
{
    // Detached, not released, because another object may hold the same handle. A derived
    // OnDestroyHandle can't be reached from here, as the derived part is already gone.
    if (m_hWnd) {
        platform::DetachWindowHandle(m_hWnd, this);
        m_hWnd = nullptr;
    }
}

CWnd* CWnd::FromHandle(HWND hWnd)
{
    return platform::WindowFromHandle(hWnd);
}

// Only a handle is allocated; none of the window arguments has an effect.
BOOL CWnd::CreateEx(DWORD, LPCSTR, LPCSTR, DWORD, int, int, int, int, HWND, HMENU, void*)
{
    if (m_hWnd) return FALSE;
    m_hWnd = platform::AllocateWindowHandle(this);
    return TRUE;
}

BOOL CWnd::DestroyWindow()
{
    if (!m_hWnd) return FALSE;
    // The hook runs while the handle is still valid, since overrides need it to find what they
    // show. With m_hWnd cleared at the end, a second call returns FALSE.
    OnDestroyHandle();
    platform::ReleaseSystemMenu(m_hWnd);
    platform::ReleaseWindowHandle(m_hWnd);
    m_hWnd = nullptr;
    return TRUE;
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::SendMessage(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::PostMessage(m_hWnd, message, wParam, lParam);
}

const AFX_MSGMAP* CWnd::GetMessageMap() const
{
    return &CWnd::messageMap;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult)
{
    // The first match ends the search, so a derived class's entry hides a base entry for the same
    // message.
    for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->base) {
        for (size_t i = 0; i < map->count; ++i) {
            const AFX_MSGMAP_ENTRY& entry = map->entries[i];
            if (entry.message != message) continue;
            // WM_COMMAND is shared by many controls, so id and code must match too: wParam
            // 0x00010002 fits an entry with id 2 and code 1.
            if (message == WM_COMMAND && (entry.id != LOWORD(wParam) || entry.code != HIWORD(wParam)))
                continue;
            *pResult = entry.call(this, wParam, lParam);
            return TRUE;
        }
    }
    return FALSE;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT result = 0;
    if (OnWndMsg(message, wParam, lParam, &result)) return result;
    return DefWindowProc(message, wParam, lParam);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    return platform::DefaultWindowProc(m_hWnd, message, wParam, lParam);
}

CWnd* CWnd::GetDlgItem(int nID) const
{
    return FromHandle(::GetDlgItem(m_hWnd, nID));
}

BOOL CWnd::EnableWindow(BOOL bEnable)
{
    return ::EnableWindow(m_hWnd, bEnable);
}

BOOL CWnd::IsWindowEnabled() const
{
    return ::IsWindowEnabled(m_hWnd);
}

void CWnd::SetWindowText(LPCSTR lpszString)
{
    ::SetWindowText(m_hWnd, lpszString);
}

void CWnd::GetWindowText(CString& rString) const
{
    int length = ::GetWindowTextLength(m_hWnd);
    std::string buffer(static_cast<size_t>(length) + 1, '\0');
    int copied = ::GetWindowText(m_hWnd, buffer.data(), length + 1);
    rString = CString(buffer.data(), copied);
}

BOOL CWnd::ShowWindow(int nCmdShow)
{
    return ::ShowWindow(m_hWnd, nCmdShow);
}

BOOL CWnd::IsWindowVisible() const
{
    return ::IsWindowVisible(m_hWnd);
}

BOOL CWnd::IsIconic() const
{
    return ::IsIconic(m_hWnd);
}

void CWnd::GetClientRect(LPRECT lpRect) const
{
    ::GetClientRect(m_hWnd, lpRect);
}

BOOL CWnd::SetForegroundWindow()
{
    return ::SetForegroundWindow(m_hWnd);
}

int CWnd::MessageBox(LPCSTR lpszText, LPCSTR lpszCaption, UINT nType)
{
    return ::MessageBox(m_hWnd, lpszText, lpszCaption ? lpszCaption : AfxGetAppName(), nType);
}

CMenu* CWnd::GetSystemMenu(BOOL bRevert) const
{
    return CMenu::FromHandle(::GetSystemMenu(m_hWnd, bRevert));
}

HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon)
{
    return reinterpret_cast<HICON>(
        SendMessage(WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(hIcon)));
}

BOOL CWnd::UpdateData(BOOL bSaveAndValidate)
{
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    return !dx.m_bFailed;
}

void CWnd::DoDataExchange(CDataExchange*)
{
}

LRESULT CWnd::Default()
{
    auto& stack = currentMessages();
    // Gives 0 when nothing is being dispatched or the innermost message belongs to another window.
    if (stack.empty() || stack.back().hWnd != m_hWnd) return 0;
    // A copy, because default processing may dispatch more messages, and growth of the vector
    // would invalidate a reference.
    CurrentMessage current = stack.back();
    return DefWindowProc(current.message, current.wParam, current.lParam);
}

LRESULT CWnd::DispatchToWindow(CWnd* window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto& stack = currentMessages();
    stack.push_back({window->m_hWnd, message, wParam, lParam});
    LRESULT result = window->WindowProc(message, wParam, lParam);
    // Nested dispatches have popped their own records by now, so the last one is this call's.
    currentMessages().pop_back();
    return result;
}
