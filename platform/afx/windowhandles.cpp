// Window handles name the framework's window objects; sending a message
// to a handle runs its object's window procedure.
#include <map>
#include <string>

#include "afx/cwnd.h"
#include "qt/eventloop.h"
#include "win32/handletable.h"

namespace {
struct WindowEntry {
    CWnd* window;
    // The object that held the handle before a control was bound to a
    // member; it takes the handle back when the member goes first.
    CWnd* fallback;
};

using WindowTable = platform::HandleTable<HWND, WindowEntry>;

WindowTable& windowTable()
{
    // Never destroyed: windows that are static objects go at exit.
    static auto* table = new WindowTable(0x10000);
    return *table;
}
} // namespace

namespace platform {

HWND AllocateWindowHandle(CWnd* window)
{
    return windowTable().Add({window, nullptr});
}

void RebindWindowHandle(HWND hWnd, CWnd* window)
{
    WindowEntry* entry = windowTable().Find(hWnd);
    if (!entry || entry->window == window) return;
    if (!entry->fallback) entry->fallback = entry->window;
    entry->window = window;
}

void DetachWindowHandle(HWND hWnd, CWnd* window)
{
    WindowEntry* entry = windowTable().Find(hWnd);
    if (!entry) return;
    if (entry->fallback == window) {
        entry->fallback = nullptr;
    } else if (entry->window == window) {
        if (entry->fallback) {
            entry->window = entry->fallback;
            entry->fallback = nullptr;
        } else {
            windowTable().Remove(hWnd);
        }
    }
}

void ReleaseWindowHandle(HWND hWnd)
{
    windowTable().Remove(hWnd);
}

CWnd* WindowFromHandle(HWND hWnd)
{
    WindowEntry* entry = windowTable().Find(hWnd);
    return entry ? entry->window : nullptr;
}

} // namespace platform

LRESULT SendMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    CWnd* window = platform::WindowFromHandle(hWnd);
    if (!window) return 0;
    return CWnd::DispatchToWindow(window, message, wParam, lParam);
}

BOOL PostMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (!platform::WindowFromHandle(hWnd)) return FALSE;
    platform::PostTask([hWnd, message, wParam, lParam] {
        SendMessage(hWnd, message, wParam, lParam);
    });
    return TRUE;
}

UINT RegisterWindowMessage(LPCSTR name)
{
    static std::map<std::string, UINT> registered;
    if (!name || !*name) return 0;
    auto [it, inserted] = registered.emplace(name, 0xC000 + static_cast<UINT>(registered.size()));
    return it->second;
}

BOOL IsWindow(HWND hWnd)
{
    return platform::WindowFromHandle(hWnd) != nullptr;
}
