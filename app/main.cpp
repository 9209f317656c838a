#include "afx/appmain.h"
#include "app/RelayApp.h"

// The application object is the first static object of the program; the
// console object follows it and goes first at exit.
CRelayApp theApp;

int main(int argc, char** argv)
{
    return platform::RunApplication(argc, argv);
}
