// CPaintDC: BeginPaint in the constructor, EndPaint in the destructor.
#pragma once

#include "afx/cwnd.h"

// Carries a device context handle for drawing calls. CDC never releases it; CPaintDC keeps the
// window and m_ps for EndPaint, and forbids copies that would end one paint twice.
class CDC {
public:
    HDC m_hDC = nullptr;
    operator HDC() const { return m_hDC; }
    HDC GetSafeHdc() const { return m_hDC; }
    BOOL DrawIcon(int x, int y, HICON hIcon) { return ::DrawIcon(m_hDC, x, y, hIcon); }
};

class CPaintDC : public CDC {
public:
    explicit CPaintDC(CWnd* pWnd);
    ~CPaintDC();
    CPaintDC(const CPaintDC&) = delete;
    CPaintDC& operator=(const CPaintDC&) = delete;

    PAINTSTRUCT m_ps{};

private:
    HWND m_hWnd;
};
