#include "afx/appmain.h"
#include "app/RelayApp.h"
#include "app/StartOptions.h"

// The application object is the first static object of the program; the
// console object follows it and goes first at exit.
CRelayApp theApp;

int main(int argc, char** argv)
{
    // The command line is ours alone: the toolkit is given only the
    // program's name.
    if (int nStatus = g_startOptions.Parse(argc, argv); nStatus >= 0) return nStatus;
    platform::RunOptions options;
    options.withoutDisplay = g_startOptions.m_bNoWindow;
    return platform::RunApplication(1, argv, options);
}
