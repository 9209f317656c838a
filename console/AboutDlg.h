// The About box: the program's icon, name and version and what it does.
#pragma once

#include "afx/afxwin.h"

class CAboutDlg : public CDialog {
public:
    CAboutDlg();
};
