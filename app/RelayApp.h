// The application object: prepares sockets and the icons, then runs the
// console window as a modal dialog for the whole life of the program.
#pragma once

#include "afx/afxwin.h"

class CRelayApp : public CWinApp {
public:
    CRelayApp();

    BOOL InitInstance() override;
};
