/*
 * Keeps one process-wide table from window handles to the CWnd objects that answer for them, and
 * delivers messages through it. A handle is a table key, not an address, so a stale one is simply
 * not found. SendMessage looks the object up and dispatches at once, while PostMessage queues a
 * task that ends in SendMessage.
 */
#include "win32/winuser.h"

#include <map>
#include <string>
#include <unordered_map>

#include "afx/cwnd.h"
#include "qt/eventloop.h"

namespace {
struct WindowEntry {
    CWnd* window;
    // The object that held the handle before a control was bound to a
    // member; it takes the handle back when the member goes first.
    CWnd* fallback;
};

struct WindowTable {
    // The counter only rises, giving 0x10000, 0x10004, 0x10008, so a released handle does not soon
    // name another window.
    uintptr_t nextHandle = 0x10000;
    std::unordered_map<uintptr_t, WindowEntry> windows;
};

WindowTable& windowTable()
{
    // Never destroyed: windows that are static objects go at exit.
    static WindowTable* table = new WindowTable;
    return *table;
}
} // namespace

namespace platform {

HWND AllocateWindowHandle(CWnd* window)
{
    WindowTable& table = windowTable();
    uintptr_t value = table.nextHandle;
    table.nextHandle += 4;
    table.windows[value] = {window, nullptr};
    return reinterpret_cast<HWND>(value);
}

void RebindWindowHandle(HWND hWnd, CWnd* window)
{
    auto& windows = windowTable().windows;
    auto it = windows.find(reinterpret_cast<uintptr_t>(hWnd));
    if (it == windows.end() || it->second.window == window) return;
    // Only the first holder is saved: rebinding from A to B and then to C leaves A as the
    // fallback.
    if (!it->second.fallback) it->second.fallback = it->second.window;
    it->second.window = window;
}

void DetachWindowHandle(HWND hWnd, CWnd* window)
{
    auto& windows = windowTable().windows;
    auto it = windows.find(reinterpret_cast<uintptr_t>(hWnd));
    if (it == windows.end()) return;
    WindowEntry& entry = it->second;
    // A fallback that goes first just gives up its claim, and the bound object keeps the handle.
    // An object that is neither holder changes nothing.
    if (entry.fallback == window) {
        entry.fallback = nullptr;
    } else if (entry.window == window) {
        if (entry.fallback) {
            entry.window = entry.fallback;
            entry.fallback = nullptr;
        } else {
            windows.erase(it);
        }
    }
}

void ReleaseWindowHandle(HWND hWnd)
{
    windowTable().windows.erase(reinterpret_cast<uintptr_t>(hWnd));
}

CWnd* WindowFromHandle(HWND hWnd)
{
    auto& windows = windowTable().windows;
    auto it = windows.find(reinterpret_cast<uintptr_t>(hWnd));
    return it == windows.end() ? nullptr : it->second.window;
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
    // The task carries the handle, not the object, so the lookup is repeated at delivery.
    platform::PostTask([hWnd, message, wParam, lParam] {
        SendMessage(hWnd, message, wParam, lParam);
    });
    return TRUE;
}

UINT RegisterWindowMessage(LPCSTR name)
{
    static std::map<std::string, UINT> registered;
    if (!name || !*name) return 0;
    // The size is read before the insertion: the first name gets 0xC000, the second 0xC001. For a
    // known name emplace changes nothing and yields the existing entry.
    auto [it, inserted] = registered.emplace(name, 0xC000 + static_cast<UINT>(registered.size()));
    return it->second;
}

BOOL IsWindow(HWND hWnd)
{
    return platform::WindowFromHandle(hWnd) != nullptr;
}
