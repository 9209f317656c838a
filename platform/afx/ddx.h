// Dialog data exchange: members to controls (UpdateData(FALSE)) and back
// (UpdateData(TRUE)). A field that does not read shows a message, keeps
// its member and ends the exchange; fields before it stay exchanged.
#pragma once

#include "afx/cwnd.h"

class CDataExchange {
public:
    CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate);

    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
    // Set by Fail(); the exchanges that follow do nothing.
    BOOL m_bFailed = FALSE;

    // The control's handle, remembered for Fail's focus.
    HWND PrepareCtrl(int nIDC);
    HWND PrepareEditCtrl(int nIDC);
    // Marks the exchange failed and gives the last prepared control the focus.
    void Fail();

private:
    HWND m_hWndLastControl = nullptr;
};

// Binds rControl to the dialog's control nIDC (once; later calls do nothing).
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);
// The text unchanged, without trimming.
void DDX_Text(CDataExchange* pDX, int nIDC, CString& value);
// Unsigned decimal; leading and trailing blanks allowed.
void DDX_Text(CDataExchange* pDX, int nIDC, UINT& value);
void DDX_Text(CDataExchange* pDX, int nIDC, int& value);
