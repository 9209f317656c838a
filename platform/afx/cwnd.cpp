#include "afx/cwnd.h"

#include <vector>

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
    static auto* stack = new std::vector<CurrentMessage>;
    return *stack;
}
} // namespace

const AFX_MSGMAP CWnd::messageMap = {nullptr, nullptr, 0};

CWnd::CWnd() = default;

CWnd::~CWnd()
{
    if (m_hWnd) {
        platform::ReleaseWindowHandle(m_hWnd);
        m_hWnd = nullptr;
    }
}

CWnd* CWnd::FromHandle(HWND hWnd)
{
    return platform::WindowFromHandle(hWnd);
}

BOOL CWnd::CreateEx(DWORD, LPCSTR, LPCSTR, DWORD, int, int, int, int, HWND, HMENU, void*)
{
    if (m_hWnd) return FALSE;
    m_hWnd = platform::AllocateWindowHandle(this);
    return TRUE;
}

BOOL CWnd::DestroyWindow()
{
    if (!m_hWnd) return FALSE;
    OnDestroyHandle();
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
    for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->base) {
        for (size_t i = 0; i < map->count; ++i) {
            const AFX_MSGMAP_ENTRY& entry = map->entries[i];
            if (entry.message != message) continue;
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

LRESULT CWnd::DefWindowProc(UINT, WPARAM, LPARAM)
{
    return 0;
}

LRESULT CWnd::Default()
{
    auto& stack = currentMessages();
    if (stack.empty() || stack.back().hWnd != m_hWnd) return 0;
    CurrentMessage current = stack.back();
    return DefWindowProc(current.message, current.wParam, current.lParam);
}

LRESULT CWnd::DispatchToWindow(CWnd* window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto& stack = currentMessages();
    stack.push_back({window->m_hWnd, message, wParam, lParam});
    LRESULT result = window->WindowProc(message, wParam, lParam);
    currentMessages().pop_back();
    return result;
}
