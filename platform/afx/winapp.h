// The application object and the framework's free functions around it.
#pragma once

#include "afx/cwnd.h"

class CWinThread {
public:
    virtual ~CWinThread() = default;
    CWnd* m_pMainWnd = nullptr;
    virtual CWnd* GetMainWnd() { return m_pMainWnd; }
};

// The one application object of the program (a static object). A null
// name gives the framework's default name, "Quorvane".
class CWinApp : public CWinThread {
public:
    explicit CWinApp(LPCSTR pszAppName = nullptr);
    ~CWinApp() override;
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    virtual BOOL InitInstance();
    virtual int ExitInstance();

    HICON LoadIcon(UINT nIDResource) const;
    HICON LoadIcon(LPCSTR lpszResourceName) const;
    // Nothing to do on this platform; kept so start-up reads as designed.
    void Enable3dControls() {}
    // The program has no help content: nothing is shown.
    void OnHelp() {}

    LPCSTR m_pszAppName;
    HINSTANCE m_hInstance = nullptr;
};

CWinApp* AfxGetApp();
CWinThread* AfxGetThread();
LPCSTR AfxGetAppName();
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();
// The module that holds the resource: this program's only module.
HINSTANCE AfxFindResourceHandle(LPCSTR lpszName, LPCSTR lpszType);
// Nothing to do on this platform.
inline void AfxEnableControlContainer() {}
// A class name for CWnd::CreateEx; the same arguments give the same name.
LPCSTR AfxRegisterWndClass(UINT nClassStyle, HCURSOR hCursor = nullptr, void* hbrBackground = nullptr,
                           HICON hIcon = nullptr);

// Loads string resource nID; FALSE (and out empty) when there is none.
BOOL AfxLoadString(UINT nID, CString& out);

// Modal message boxes over the main window; the caption is the
// application's name. The button pressed.
int AfxMessageBox(LPCSTR lpszText, UINT nType = MB_OK, UINT nIDHelp = 0);
int AfxMessageBox(UINT nIDPrompt, UINT nType = MB_OK, UINT nIDHelp = (UINT)-1);
