#include "app/RelayApp.h"

#include "afx/asyncsocket.h"
#include "console/ConsoleDlg.h"
#include "res/resource.h"

// No name of its own: the framework's default name is used in captions.
CRelayApp::CRelayApp() : CWinApp(nullptr) {}

BOOL CRelayApp::InitInstance()
{
    // 1. Sockets first: without them there is nothing to run.
    if (!AfxSocketInit()) {
        AfxMessageBox(IDP_SOCKETS_INIT_FAILED, MB_OK);
        return FALSE;
    }
    // 2-3. Framework set-up steps.
    AfxEnableControlContainer();
    Enable3dControls();
    // 4. The window icon, and the same icon once more for the tray.
    g_console.m_hIcon = LoadIcon(IDR_MAINFRAME);
    g_console.m_hTrayIcon = LoadIcon(IDR_MAINFRAME);
    // 5-6. The console is the main window and runs until it is closed;
    // how it ended does not matter.
    m_pMainWnd = &g_console;
    g_console.DoModal();
    // 7. No message loop of the framework's own: the program ends.
    return FALSE;
}
