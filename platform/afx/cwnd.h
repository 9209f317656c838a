// CWnd: a window object with a handle and a window procedure. Messages go
// through the virtual WindowProc, which looks the message up in the
// class's message map (most derived class first, entries in order) and
// falls back to DefWindowProc.
#pragma once

#include <type_traits>

#include "afx/cstring.h"
#include "win32/windef.h"
#include "win32/winuser.h"

class CWnd;
class CMenu;
class CDataExchange;

// One message-map entry. For WM_COMMAND, `code` and `id` must match the
// notification code (high word of wParam) and the id (low word).
struct AFX_MSGMAP_ENTRY {
    UINT message;
    UINT code;
    UINT id;
    LRESULT (*call)(CWnd* self, WPARAM wParam, LPARAM lParam);
};

struct AFX_MSGMAP {
    const AFX_MSGMAP* base;
    const AFX_MSGMAP_ENTRY* entries;
    size_t count;
};

namespace afx_detail {
template <class T> struct MemberClass;
template <class C, class R, class... A> struct MemberClass<R (C::*)(A...)> { using type = C; };

// Adapts a handler of one of the usual shapes to the entry's calling form.
template <auto Handler>
LRESULT Thunk(CWnd* self, WPARAM wParam, LPARAM lParam)
{
    using T = typename MemberClass<decltype(Handler)>::type;
    T* object = static_cast<T*>(self);
    if constexpr (std::is_invocable_v<decltype(Handler), T*>) {
        using R = std::invoke_result_t<decltype(Handler), T*>;
        if constexpr (std::is_void_v<R>) {
            (object->*Handler)();
            return 0;
        } else {
            return (LRESULT)(object->*Handler)();
        }
    } else if constexpr (std::is_invocable_r_v<LRESULT, decltype(Handler), T*, WPARAM, LPARAM> &&
                         !std::is_void_v<std::invoke_result_t<decltype(Handler), T*, WPARAM, LPARAM>>) {
        return (object->*Handler)(wParam, lParam);
    } else {
        // void (UINT nID, LPARAM lParam), as WM_SYSCOMMAND handlers are.
        (object->*Handler)(static_cast<UINT>(wParam), lParam);
        return 0;
    }
}
} // namespace afx_detail

// A message handler: void(), LRESULT(WPARAM, LPARAM), void(UINT, LPARAM)
// or a handle returned as the result.
template <auto Handler>
constexpr AFX_MSGMAP_ENTRY OnMessage(UINT message)
{
    return {message, 0, 0, &afx_detail::Thunk<Handler>};
}

// A WM_COMMAND handler for one id and notification code.
template <auto Handler>
constexpr AFX_MSGMAP_ENTRY OnCommand(UINT id, UINT code = 0)
{
    return {WM_COMMAND, code, id, &afx_detail::Thunk<Handler>};
}

// Declares and defines a class's message map in the usual two halves.
#define DECLARE_MESSAGE_MAP() \
public: \
    const AFX_MSGMAP* GetMessageMap() const override; \
    static const AFX_MSGMAP messageMap; \
    static const AFX_MSGMAP_ENTRY messageEntries[];

// The entries are defined in the class's scope, so handlers may be
// protected or private; a closing empty entry allows an empty map.
#define DEFINE_MESSAGE_MAP(theClass, baseClass, ...) \
    const AFX_MSGMAP_ENTRY theClass::messageEntries[] = {__VA_ARGS__ __VA_OPT__(,) AFX_MSGMAP_ENTRY{0, 0, 0, nullptr}}; \
    const AFX_MSGMAP theClass::messageMap = { \
        &baseClass::messageMap, theClass::messageEntries, \
        sizeof(theClass::messageEntries) / sizeof(theClass::messageEntries[0]) - 1}; \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return &theClass::messageMap; }

class CWnd {
public:
    CWnd();
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND m_hWnd = nullptr;
    HWND GetSafeHwnd() const { return m_hWnd; }
    static CWnd* FromHandle(HWND hWnd);

    // A window with a handle and no picture of its own (hidden windows
    // that only receive messages). Returns FALSE if this object already
    // has a window.
    virtual BOOL CreateEx(DWORD dwExStyle, LPCSTR lpszClassName, LPCSTR lpszWindowName, DWORD dwStyle,
                          int x, int y, int nWidth, int nHeight, HWND hWndParent, HMENU nIDorHMenu,
                          void* lpParam = nullptr);
    virtual BOOL DestroyWindow();

    // Child controls and the window itself.
    CWnd* GetDlgItem(int nID) const;
    BOOL EnableWindow(BOOL bEnable = TRUE);
    BOOL IsWindowEnabled() const;
    void SetWindowText(LPCSTR lpszString);
    void GetWindowText(CString& rString) const;
    BOOL ShowWindow(int nCmdShow);
    BOOL IsWindowVisible() const;
    BOOL IsIconic() const;
    void GetClientRect(LPRECT lpRect) const;
    BOOL SetForegroundWindow();

    // A modal message box over this window; the button pressed.
    int MessageBox(LPCSTR lpszText, LPCSTR lpszCaption = nullptr, UINT nType = MB_OK);
    // The window's own menu (see ::GetSystemMenu); the object lives as long
    // as the menu.
    CMenu* GetSystemMenu(BOOL bRevert) const;
    // WM_SETICON; returns the icon that was set before.
    HICON SetIcon(HICON hIcon, BOOL bBigIcon);

    // Runs DoDataExchange: FALSE writes the members into the controls,
    // TRUE reads them back; FALSE when a field did not read.
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);
    virtual void DoDataExchange(CDataExchange* pDX);

    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // Default processing of the message being handled now.
    LRESULT Default();

    virtual const AFX_MSGMAP* GetMessageMap() const;
    static const AFX_MSGMAP messageMap;

    // Runs the window procedure with the message recorded as the current
    // one, so Default() can find it. Safe when the handler deletes the
    // window: nothing of it is touched afterwards.
    static LRESULT DispatchToWindow(CWnd* window, UINT message, WPARAM wParam, LPARAM lParam);

protected:
    // Finds and runs the handler of the message map; FALSE when none.
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);
    // Called by DestroyWindow before the handle is released, so derived
    // platform windows can take down what they show.
    virtual void OnDestroyHandle() {}
};

// The window objects behind the handles (afx/windowhandles.cpp); messages
// sent to a handle run its object's window procedure.
namespace platform {
// Handles are numbers that are never reused, so a stale handle can never
// reach a newer window.
HWND AllocateWindowHandle(CWnd* window);
void ReleaseWindowHandle(HWND hWnd);
CWnd* WindowFromHandle(HWND hWnd);
// Hands the handle to another object (a control bound to a member).
void RebindWindowHandle(HWND hWnd, CWnd* window);
// The object lets go of the handle; the handle goes with the last holder.
void DetachWindowHandle(HWND hWnd, CWnd* window);
} // namespace platform
