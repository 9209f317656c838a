// The application object: prepares sockets and the icons, then runs the
// console window as a modal dialog for the whole life of the program.
// Without a window the console still runs, drawn nowhere, and its
// services report to the standard streams.
#pragma once

#include "afx/afxwin.h"
#include "app/StreamReport.h"

class CRelayApp : public CWinApp {
public:
    CRelayApp();

    BOOL InitInstance() override;
    // 0, or 1 for a run without a window that could not serve.
    int ExitInstance() override;

private:
    void ShowFailure(UINT nIDPrompt);
    // SIGHUP: the configuration file's rules again, or why not, in the log.
    void OnReloadSignal();

    CStreamReport m_streamReport;
    int m_nExitCode = 0;
};
