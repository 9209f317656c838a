#include "afx/appmain.h"
#include "app/RelayApp.h"
#include "app/StartOptions.h"

// The application object is the first static object of the program; the
// console object follows it and goes first at exit.
CRelayApp theApp;

// The entry point of both builds: the window's and the one without the
// toolkit, which `--no-window` hands the run to with the same arguments.
int main(int argc, char** argv)
{
    if (int nStatus = g_startOptions.Parse(argc, argv); nStatus >= 0) return nStatus;
    // The build without the toolkit runs no other way, named or not.
    if (!platform::ShowsWindows()) g_startOptions.m_bNoWindow = TRUE;
    platform::RunOptions options;
    options.withoutDisplay = g_startOptions.m_bNoWindow;
    return platform::RunApplication(argc, argv, options);
}
