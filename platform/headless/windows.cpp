// Windows and controls without a display: each holds what the program set
// (its text, whether it is enabled, shown or minimised, a list's lines)
// and gives it back, and none is ever drawn. Message boxes go to standard
// error, as the stream report sends them; there is no notification area
// and no popup menu to choose from.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "qt/eventloop.h"
#include "win32/handletable.h"
#include "win32/resources.h"
#include "win32/shellapi.h"
#include "win32/windowimpl.h"
#include "win32/winuser.h"

namespace {

// Only ListBox changes how messages are answered. Other takes in group boxes, statics and any
// class kindOf doesn't know.
enum class Kind { Dialog, Button, Edit, ListBox, Other };

// The whole state of one dialog or control: CreateDialogWidgets fills it, DestroyWidgets drops it,
// and the functions below read and change it in place.
struct Window {
    Kind kind = Kind::Other;
    int id = 0;
    DWORD style = 0;
    // Null for the dialog itself; IsIconic, IsWindowVisible and GetDlgCtrlID tell a dialog from a
    // control by it.
    HWND parent = nullptr;
    std::string text;
    bool enabled = true;
    // The window's own flag. A dialog starts hidden until ShowWindow, a control follows its
    // WS_VISIBLE style; IsWindowVisible also asks the parent.
    bool visible = false;
    bool minimized = false;
    RECT client{};
    HICON smallIcon = nullptr;
    HICON bigIcon = nullptr;
    // A list box's lines and its selection.
    std::deque<std::string> lines;
    // An index into `lines`, or -1 for no selection; it has to move along when the oldest line
    // goes.
    int current = -1;
};

// Never destroyed: windows that are static objects go at exit.
std::map<HWND, Window>& windows()
{
    static auto* table = new std::map<HWND, Window>;
    return *table;
}

// The pointer stays good while other windows are added, as a map's nodes don't move; it ends when
// DestroyWidgets erases the entry.
Window* find(HWND hWnd)
{
    auto it = windows().find(hWnd);
    return it == windows().end() ? nullptr : &it->second;
}

HWND g_focus = nullptr;

// As many lines as the window's list keeps: the oldest goes first.
constexpr size_t kMostLines = 10000;

// Class names compare without regard to case, so "ListBox" and "LISTBOX" are the same; a null name
// gives Other.
Kind kindOf(const platform::DialogItemResource& item)
{
    std::string cls = item.className ? item.className : "";
    std::transform(cls.begin(), cls.end(), cls.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // The low four bits hold the button's type. A group box has the BUTTON class but is only a
    // frame.
    if (cls == "BUTTON") return (item.style & 0xF) == BS_GROUPBOX ? Kind::Other : Kind::Button;
    if (cls == "EDIT") return Kind::Edit;
    if (cls == "LISTBOX") return Kind::ListBox;
    return Kind::Other;
}

// Cuts the text to fit and ends it with a null, which the result doesn't count: "hello" into 4
// bytes gives "hel" and 3. With no room at all nothing is written.
int copyOut(const std::string& text, char* buffer, int size)
{
    if (!buffer || size <= 0) return 0;
    const int n = std::min<int>(static_cast<int>(text.size()), size - 1);
    std::memcpy(buffer, text.data(), static_cast<size_t>(n));
    buffer[n] = '\0';
    return n;
}

LRESULT listBoxProc(Window& list, UINT message, WPARAM wParam, LPARAM lParam)
{
    const int count = static_cast<int>(list.lines.size());
    // Narrowed through a signed type, so that a -1 sent as WPARAM is -1 again here.
    const int index = static_cast<int>(static_cast<intptr_t>(wParam));
    switch (message) {
    case LB_ADDSTRING: {
        const char* text = reinterpret_cast<const char*>(lParam);
        list.lines.emplace_back(text ? text : "");
        // The 10001st line pushes out the first and every index drops by one: a selection at 5
        // becomes 4, one at 0 becomes -1 (none). The index returned is the one after this shift,
        // 9999.
        if (list.lines.size() > kMostLines) {
            list.lines.pop_front();
            if (list.current >= 0) --list.current;
        }
        return static_cast<LRESULT>(list.lines.size() - 1);
    }
    case LB_SETCURSEL:
        // Any index out of range clears the selection, but only -1, the request to clear it, isn't
        // answered as an error.
        if (index < 0 || index >= count) {
            list.current = -1;
            return index == -1 ? 0 : LB_ERR;
        }
        list.current = index;
        return index;
    case LB_GETCURSEL: return list.current < 0 ? LB_ERR : list.current;
    case LB_GETCOUNT: return count;
    case LB_GETTEXTLEN: return index < 0 || index >= count ? LB_ERR : static_cast<LRESULT>(list.lines[index].size());
    case LB_GETTEXT: {
        if (index < 0 || index >= count) return LB_ERR;
        const std::string& text = list.lines[static_cast<size_t>(index)];
        // The message carries no buffer size: the caller must have room for LB_GETTEXTLEN plus one
        // byte.
        std::memcpy(reinterpret_cast<char*>(lParam), text.c_str(), text.size() + 1);
        return static_cast<LRESULT>(text.size());
    }
    case LB_GETTOPINDEX: return 0;
    default: return 0;
    }
}

// What a box closed without a choice answers, as the window's boxes do:
// OK where OK is the only answer, else Cancel.
int closeResultFor(UINT type)
{
    // The low four bits hold the set of buttons; the icon and default button flags above them are
    // masked off. MB_YESNO gets Cancel too, so a caller that tests for IDYES takes it as a
    // refusal.
    switch (type & 0xF) {
    case MB_OKCANCEL:
    case MB_YESNOCANCEL:
    case MB_YESNO:
    case MB_RETRYCANCEL: return IDCANCEL;
    default: return IDOK;
    }
}

// Control characters are written as \xNN, as the stream report writes
// them: no line can pose as another or drive a terminal.
std::string printable(const char* text)
{
    std::string out;
    for (const char* p = text ? text : ""; *p; ++p) {
        // Unsigned, so that bytes from 0x80 up aren't taken for negative control characters: UTF-8
        // text passes unchanged, while a newline becomes \x0a.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

namespace platform {

// `controls[i]` is the handle for `dialog.items[i]`; the shorter of the two lists sets how many
// are made.
BOOL CreateDialogWidgets(HWND hDlg, const DialogResource& dialog, HWND, const std::vector<HWND>& controls)
{
    EnsureApplication();
    Window& self = windows()[hDlg];
    self = {};
    self.kind = Kind::Dialog;
    self.style = dialog.style;
    self.text = dialog.caption ? dialog.caption : "";
    // Dialog units as pixels, by the base units of the old desktop's font.
    self.client = {0, 0, dialog.cx * 6 / 4, dialog.cy * 13 / 8};
    for (size_t i = 0; i < dialog.itemCount && i < controls.size(); ++i) {
        const DialogItemResource& item = dialog.items[i];
        Window& control = windows()[controls[i]];
        control = {};
        control.kind = kindOf(item);
        control.id = item.id;
        control.style = item.style;
        control.parent = hDlg;
        // A list box has lines instead of text, and an icon static's text names its resource. The
        // test for Other is needed because the same low bits mean something else in a button's
        // style, where 3 is an automatic check box.
        if (control.kind != Kind::ListBox && item.text && !((item.style & 0x1F) == SS_ICON && control.kind == Kind::Other))
            control.text = item.text;
        control.enabled = !(item.style & WS_DISABLED);
        control.visible = (item.style & WS_VISIBLE) != 0;
        // The same units as the dialog's, rounded down: an item of 50 by 14 becomes 75 by 22
        // pixels.
        control.client = {0, 0, item.cx * 6 / 4, item.cy * 13 / 8};
    }
    return TRUE;
}

// Looks in the table's order, which is by handle. When no control qualifies the focus stays where
// it was.
void FocusFirstTabStop(HWND hDlg)
{
    for (const auto& [hWnd, w] : windows())
        if (w.parent == hDlg && (w.style & WS_TABSTOP) && w.enabled && w.visible) {
            g_focus = hWnd;
            return;
        }
}

void SetDialogModal(HWND, BOOL) {}

void DestroyWidgets(HWND hWnd)
{
    // Handles are collected first, since erasing during the walk would invalidate its iterator.
    // One level is enough: controls have the dialog as parent and none of their own.
    std::vector<HWND> gone{hWnd};
    for (const auto& [h, w] : windows())
        if (w.parent == hWnd) gone.push_back(h);
    for (HWND h : gone) {
        windows().erase(h);
        if (g_focus == h) g_focus = nullptr;
    }
}

BOOL HasWidget(HWND hWnd)
{
    return find(hWnd) != nullptr;
}

// Answers from the window's record, among others the text messages that SetWindowText and
// GetWindowText send. An unknown window gets 0.
LRESULT DefaultWindowProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    Window* w = find(hWnd);
    if (!w) return 0;
    switch (message) {
    case WM_SETTEXT: {
        const char* text = reinterpret_cast<const char*>(lParam);
        w->text = text ? text : "";
        return TRUE;
    }
    case WM_GETTEXTLENGTH: return static_cast<LRESULT>(w->text.size());
    case WM_GETTEXT: return copyOut(w->text, reinterpret_cast<char*>(lParam), static_cast<int>(wParam));
    case WM_SETICON: {
        // Anything but ICON_BIG means the small icon. The previous handle goes back to the caller;
        // no icon is destroyed here.
        HICON& slot = wParam == ICON_BIG ? w->bigIcon : w->smallIcon;
        HICON previous = slot;
        slot = reinterpret_cast<HICON>(lParam);
        return reinterpret_cast<LRESULT>(previous);
    }
    case WM_GETICON: return reinterpret_cast<LRESULT>(wParam == ICON_BIG ? w->bigIcon : w->smallIcon);
    case WM_SYSCOMMAND:
        // The system keeps the low four bits of the command for itself, so they are masked off
        // before comparing.
        switch (wParam & 0xFFF0) {
        case SC_MINIMIZE: ShowWindow(hWnd, SW_MINIMIZE); return 0;
        case SC_RESTORE: ShowWindow(hWnd, SW_RESTORE); return 0;
        // Sent as a message so that the window's object can decide about closing. It may destroy
        // the window, so `w` must not be used afterwards.
        case SC_CLOSE: SendMessage(hWnd, WM_CLOSE, 0, 0); return 0;
        default: return 0;
        }
    case WM_ICONERASEBKGND: return TRUE;
    default:
        // The range check relies on the list box messages being numbered in one run; for other
        // kinds they fall through to 0.
        if (w->kind == Kind::ListBox && message >= LB_ADDSTRING && message <= LB_GETTOPINDEX)
            return listBoxProc(*w, message, wParam, lParam);
        return 0;
    }
}

void DismissAllMessageBoxes()
{
    // None is ever open: each is answered as it is told.
}

void ClosePopupMenu()
{
    // None is ever open.
}

UINT RunPopupMenu(HMENU, int, int, HWND)
{
    // Nobody to choose: dismissed.
    return 0;
}

} // namespace platform

// Returns whether the window was visible before, not whether the call worked. Commands without a
// case of their own show the window and leave `minimized` as it is.
BOOL ShowWindow(HWND hWnd, int nCmdShow)
{
    Window* w = find(hWnd);
    if (!w) return FALSE;
    const BOOL wasVisible = w->visible;
    switch (nCmdShow) {
    case SW_HIDE: w->visible = false; break;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
    case SW_SHOWMINNOACTIVE:
        w->visible = true;
        w->minimized = true;
        break;
    case SW_SHOWNORMAL:
    case SW_RESTORE:
        w->visible = true;
        w->minimized = false;
        break;
    default: w->visible = true; break;
    }
    return wasVisible;
}

// A control counts as visible only if its dialog is too. A minimised window still counts.
BOOL IsWindowVisible(HWND hWnd)
{
    Window* w = find(hWnd);
    return w && w->visible && (!w->parent || IsWindowVisible(w->parent));
}

BOOL IsIconic(HWND hWnd)
{
    Window* w = find(hWnd);
    return w && !w->parent && w->minimized;
}

// Returns whether the window was disabled before, so FALSE means either that it was enabled or
// that there is no such window.
BOOL EnableWindow(HWND hWnd, BOOL bEnable)
{
    Window* w = find(hWnd);
    if (!w) return FALSE;
    const BOOL wasDisabled = !w->enabled;
    w->enabled = bEnable != FALSE;
    return wasDisabled;
}

BOOL IsWindowEnabled(HWND hWnd)
{
    Window* w = find(hWnd);
    return w && w->enabled;
}

BOOL SetForegroundWindow(HWND hWnd)
{
    return find(hWnd) != nullptr;
}

BOOL SetWindowText(HWND hWnd, LPCSTR lpString)
{
    return SendMessage(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)) != 0;
}

int GetWindowTextLength(HWND hWnd)
{
    return static_cast<int>(SendMessage(hWnd, WM_GETTEXTLENGTH, 0, 0));
}

int GetWindowText(HWND hWnd, LPSTR lpString, int nMaxCount)
{
    // Ended first, so the caller has an empty string even when the handle names no window and
    // nothing answers the message.
    if (lpString && nMaxCount > 0) lpString[0] = '\0';
    return static_cast<int>(SendMessage(hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount), reinterpret_cast<LPARAM>(lpString)));
}

BOOL GetClientRect(HWND hWnd, LPRECT lpRect)
{
    Window* w = find(hWnd);
    if (!w || !lpRect) return FALSE;
    *lpRect = w->client;
    return TRUE;
}

// Windows have no position or frame here, so this is the client area with its corner at 0, 0.
BOOL GetWindowRect(HWND hWnd, LPRECT lpRect)
{
    return GetClientRect(hWnd, lpRect);
}

HWND GetDlgItem(HWND hDlg, int nIDDlgItem)
{
    if (!hDlg) return nullptr;
    for (const auto& [hWnd, w] : windows())
        if (w.parent == hDlg && w.id == nIDDlgItem) return hWnd;
    return nullptr;
}

int GetDlgCtrlID(HWND hWnd)
{
    Window* w = find(hWnd);
    return w && w->parent ? w->id : 0;
}

HWND GetFocus()
{
    return find(g_focus) ? g_focus : nullptr;
}

// Null means that nothing had the focus or that `hWnd` is unknown; in the latter case the focus
// stays.
HWND SetFocus(HWND hWnd)
{
    HWND previous = GetFocus();
    if (!find(hWnd)) return nullptr;
    g_focus = hWnd;
    return previous;
}

int GetSystemMetrics(int nIndex)
{
    switch (nIndex) {
    case SM_CXICON:
    case SM_CYICON: return 32;
    case SM_CXSMICON:
    case SM_CYSMICON: return 16;
    default: return 0; // no screen
    }
}

BOOL GetCursorPos(POINT* lpPoint)
{
    if (!lpPoint) return FALSE;
    *lpPoint = {0, 0};
    return TRUE;
}

HICON LoadIcon(HINSTANCE, LPCSTR lpIconName)
{
    // The icon is never drawn: a handle that names the resource is enough.
    static auto* icons = new platform::HandleTable<HICON, int>(0x30000);
    const platform::IconResource* resource = platform::FindIconResource(platform::ResourceIdFromName(lpIconName));
    if (!resource) return nullptr;
    // Each call adds a new handle, even for a resource loaded before.
    return icons->Add(0);
}

BOOL DrawIcon(HDC, int, int, HICON)
{
    return FALSE;
}

HDC BeginPaint(HWND hWnd, PAINTSTRUCT* lpPaint)
{
    // Nothing is ever painted.
    if (lpPaint) {
        *lpPaint = {};
        // The whole client area is given as due for painting; for an unknown window the rectangle
        // stays zero.
        GetClientRect(hWnd, &lpPaint->rcPaint);
    }
    return nullptr;
}

BOOL EndPaint(HWND, const PAINTSTRUCT*)
{
    return TRUE;
}

// Returns at once without waiting for anyone. The text takes one line, as printable escapes its
// line breaks; the caption is left out.
int MessageBox(HWND, LPCSTR lpText, LPCSTR, UINT uType)
{
    std::fprintf(stderr, "quorvane: %s\n", printable(lpText).c_str());
    std::fflush(stderr);
    return closeResultFor(uType);
}

BOOL Shell_NotifyIconA(DWORD, PNOTIFYICONDATAA)
{
    // No notification area: the program keeps its window's place.
    return FALSE;
}
