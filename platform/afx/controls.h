// Window objects for the standard controls. Each one acts on the control
// whose handle it holds (bound with DDX_Control).
#pragma once

#include "afx/cwnd.h"

class CStatic : public CWnd {
public:
    HICON SetIcon(HICON hIcon);
};

class CButton : public CWnd {
};

class CEdit : public CWnd {
public:
};

class CListBox : public CWnd {
public:
    int GetCurSel() const;
    int GetCount() const;
    int GetText(int nIndex, CString& rString) const;
    int GetTextLen(int nIndex) const;
    int GetTopIndex() const;
};
