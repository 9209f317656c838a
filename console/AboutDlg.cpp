#include "console/AboutDlg.h"

#include "res/resource.h"

// Everything it shows is in its template; OK closes it the framework's way.
CAboutDlg::CAboutDlg() : CDialog(IDD_ABOUTBOX, nullptr) {}
