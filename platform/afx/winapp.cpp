/*
 * Holds one pointer to the application object and answers the framework's free functions from it.
 * The CWinApp constructor sets the pointer and its destructor clears it, so AfxGetApp and
 * AfxGetThread give null outside that span. The application's name and the module handle need no
 * such object, and a message box raised without one simply has no owner window.
 */
#include "afx/winapp.h"

#include <cstdio>
#include <set>
#include <string>

#include "qt/eventloop.h"
#include "win32/resources.h"

namespace {
CWinApp*& theApp()
{
    static CWinApp* app = nullptr;
    return app;
}

// Without a name of its own the application is known by the program's.
constexpr const char* kDefaultAppName = "Quorvane";

// The address of a private static serves as the handle: it is non-null and the same on each call,
// and the int itself is never read.
HINSTANCE moduleHandle()
{
    static int module;
    return reinterpret_cast<HINSTANCE>(&module);
}
} // namespace

CWinApp::CWinApp(LPCSTR pszAppName) : m_pszAppName(pszAppName ? pszAppName : kDefaultAppName)
{
    m_hInstance = moduleHandle();
    theApp() = this;
}

CWinApp::~CWinApp()
{
    // If a later CWinApp has taken the pointer over, it stays registered when an earlier one goes.
    if (theApp() == this) theApp() = nullptr;
}

BOOL CWinApp::InitInstance()
{
    return TRUE;
}

int CWinApp::ExitInstance()
{
    return 0;
}

HICON CWinApp::LoadIcon(UINT nIDResource) const
{
    return ::LoadIcon(m_hInstance, MAKEINTRESOURCE(nIDResource));
}

HICON CWinApp::LoadIcon(LPCSTR lpszResourceName) const
{
    return ::LoadIcon(m_hInstance, lpszResourceName);
}

CWinApp* AfxGetApp() { return theApp(); }
CWinThread* AfxGetThread() { return theApp(); }
LPCSTR AfxGetAppName() { return theApp() ? theApp()->m_pszAppName : kDefaultAppName; }
HINSTANCE AfxGetInstanceHandle() { return moduleHandle(); }
HINSTANCE AfxGetResourceHandle() { return moduleHandle(); }
HINSTANCE AfxFindResourceHandle(LPCSTR, LPCSTR) { return moduleHandle(); }

LPCSTR AfxRegisterWndClass(UINT nClassStyle, HCURSOR hCursor, void* hbrBackground, HICON hIcon)
{
    // Set nodes do not move when others are added, so each returned c_str stays valid; equal
    // arguments find the existing entry.
    static auto* names = new std::set<std::string>;
    char name[96];
    std::snprintf(name, sizeof name, "Afx:%x:%p:%p:%p", nClassStyle, static_cast<void*>(hCursor), hbrBackground,
                  static_cast<void*>(hIcon));
    return names->insert(name).first->c_str();
}

BOOL AfxLoadString(UINT nID, CString& out)
{
    const char* text = platform::FindStringResource(nID);
    out = text ? text : "";
    return text != nullptr;
}

int AfxMessageBox(LPCSTR lpszText, UINT nType, UINT)
{
    CWinApp* app = AfxGetApp();
    CWnd* main = app ? app->GetMainWnd() : nullptr;
    HWND owner = main ? main->GetSafeHwnd() : nullptr;
    return ::MessageBox(owner, lpszText, AfxGetAppName(), nType);
}

int AfxMessageBox(UINT nIDPrompt, UINT nType, UINT nIDHelp)
{
    CString text;
    AfxLoadString(nIDPrompt, text);
    return AfxMessageBox(text, nType, nIDHelp);
}
