#include "app/RelayApp.h"

#include <memory>

#include "afx/asyncsocket.h"
#include "app/StartOptions.h"
#include "console/ConsoleDlg.h"
#include "qt/quitsignals.h"
#include "relay/AccessRules.h"
#include "res/resource.h"

// No name of its own: the framework's default name is used in captions.
CRelayApp::CRelayApp() : CWinApp(nullptr), m_streamReport(&g_console) {}

BOOL CRelayApp::InitInstance()
{
    m_nExitCode = 0;
    // 1. Sockets first: without them there is nothing to run.
    if (!AfxSocketInit()) {
        ShowFailure(IDP_SOCKETS_INIT_FAILED);
        return FALSE;
    }
    // 2-3. Framework set-up steps.
    AfxEnableControlContainer();
    Enable3dControls();
    // 4. The window icon, and the same icon once more for the tray.
    g_console.m_hIcon = LoadIcon(IDR_MAINFRAME);
    g_console.m_hTrayIcon = LoadIcon(IDR_MAINFRAME);
    // Without a window, what the services say goes to the standard streams.
    if (g_startOptions.m_bNoWindow) g_console.m_log.SetSink(&m_streamReport);
    // The rules the command line and the file gave, until a reload.
    CAccessRules::SetCurrent(std::make_shared<const CAccessRules>(g_startOptions.m_rules));
    platform::SetReloadSignal([this] { OnReloadSignal(); });
    // 5-6. The console is the main window and runs until it is closed;
    // how it ended does not matter.
    m_pMainWnd = &g_console;
    g_console.DoModal();
    // The last lines told before the end are written too.
    g_console.m_log.Deliver();
    if (m_streamReport.m_bRelayFailed) m_nExitCode = 1;
    // 7. No message loop of the framework's own: the program ends.
    return FALSE;
}

int CRelayApp::ExitInstance()
{
    return m_nExitCode;
}

void CRelayApp::OnReloadSignal()
{
    CServiceReport& report = g_console.m_log;
    std::shared_ptr<const CAccessRules> pRules;
    CString strText;
    if (!g_startOptions.ReloadRules(pRules, strText)) {
        report.AddLog("-- Rules not reloaded: " + strText + " --");
        return;
    }
    CAccessRules::SetCurrent(pRules);
    report.AddLog("-- Rules reloaded: " + strText + " --");
}

void CRelayApp::ShowFailure(UINT nIDPrompt)
{
    if (!g_startOptions.m_bNoWindow) {
        AfxMessageBox(nIDPrompt, MB_OK);
        return;
    }
    CString strText;
    strText.LoadString(nIDPrompt);
    m_streamReport.MessageBox(strText);
    m_nExitCode = 1;
}
