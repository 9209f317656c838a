/*
 * Moves values between dialog controls and members, in the direction m_bSaveAndValidate gives.
 * Each exchange function checks m_bFailed and then prepares its control, which also makes that
 * control the focus target for Fail(). Numbers are parsed into a local and stored only on success,
 * so bad input leaves the member as it was.
 */
#include "afx/ddx.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "afx/winapp.h"

CDataExchange::CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate)
    : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd)
{
}

HWND CDataExchange::PrepareCtrl(int nIDC)
{
    m_hWndLastControl = ::GetDlgItem(m_pDlgWnd->GetSafeHwnd(), nIDC);
    return m_hWndLastControl;
}

HWND CDataExchange::PrepareEditCtrl(int nIDC)
{
    return PrepareCtrl(nIDC);
}

void CDataExchange::Fail()
{
    m_bFailed = TRUE;
    // Focus moves only when reading, where the user has something to correct, and only if the
    // control was found.
    if (m_bSaveAndValidate && m_hWndLastControl) ::SetFocus(m_hWndLastControl);
}

namespace {
CString controlText(HWND hControl)
{
    int length = ::GetWindowTextLength(hControl);
    std::string buffer(static_cast<size_t>(length) + 1, '\0');
    int copied = ::GetWindowText(hControl, buffer.data(), length + 1);
    return CString(buffer.data(), copied);
}

bool isBlank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Unsigned decimal with optional blanks around it; nothing else.
bool readUnsigned(const CString& text, UINT& out)
{
    const char* p = text.GetString();
    const char* end = p + text.GetLength();
    while (p < end && isBlank(*p)) ++p;
    while (end > p && isBlank(end[-1])) --end;
    // Empty or all-blank text is a failure, not zero.
    if (p == end) return false;
    unsigned long long value = 0;
    for (; p < end; ++p) {
        // Signs are refused as well, so "-1" fails instead of wrapping to a large value.
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
        // Tested after each digit, so the 64-bit value can't overflow however long the text is: it
        // is at most 4294967295 before the next multiplication.
        if (value > 0xFFFFFFFFull) return false;
    }
    out = static_cast<UINT>(value);
    return true;
}

bool readSigned(const CString& text, int& out)
{
    std::string s(text.view());
    size_t first = 0;
    while (first < s.size() && isBlank(s[first])) ++first;
    if (first == s.size()) return false;
    char* end = nullptr;
    errno = 0;
    // Accepts a leading sign and stops at the first character that doesn't fit. After the trailing
    // blanks are skipped, end must be at the terminator: "-12 " reads as -12, while "12a" and "-"
    // fail.
    long value = std::strtol(s.c_str() + first, &end, 10);
    while (*end && isBlank(*end)) ++end;
    // A long may be wider than int, so the int range is checked apart from ERANGE.
    if (*end || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
    out = static_cast<int>(value);
    return true;
}
} // namespace

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl)
{
    if (pDX->m_bFailed || rControl.m_hWnd) return;
    HWND hControl = pDX->PrepareCtrl(nIDC);
    if (!hControl) return;
    rControl.m_hWnd = hControl;
    // Redirects the handle from its previous object, so messages sent to the control now run
    // rControl's window procedure.
    platform::RebindWindowHandle(hControl, &rControl);
}

void DDX_Text(CDataExchange* pDX, int nIDC, CString& value)
{
    if (pDX->m_bFailed) return;
    HWND hControl = pDX->PrepareEditCtrl(nIDC);
    if (pDX->m_bSaveAndValidate)
        value = controlText(hControl);
    else
        ::SetWindowText(hControl, value);
}

void DDX_Text(CDataExchange* pDX, int nIDC, UINT& value)
{
    if (pDX->m_bFailed) return;
    HWND hControl = pDX->PrepareEditCtrl(nIDC);
    if (!pDX->m_bSaveAndValidate) {
        // Room for the longest value, 4294967295, and its terminating zero.
        char text[16];
        std::snprintf(text, sizeof text, "%u", value);
        ::SetWindowText(hControl, text);
        return;
    }
    UINT read = 0;
    if (!readUnsigned(controlText(hControl), read)) {
        AfxMessageBox("Please enter an unsigned integer.", MB_OK | MB_ICONEXCLAMATION);
        // Called after the message box, so the focus is set once the box has closed.
        pDX->Fail();
        return;
    }
    value = read;
}

void DDX_Text(CDataExchange* pDX, int nIDC, int& value)
{
    if (pDX->m_bFailed) return;
    HWND hControl = pDX->PrepareEditCtrl(nIDC);
    if (!pDX->m_bSaveAndValidate) {
        char text[16];
        std::snprintf(text, sizeof text, "%d", value);
        ::SetWindowText(hControl, text);
        return;
    }
    int read = 0;
    if (!readSigned(controlText(hControl), read)) {
        AfxMessageBox("Please enter an integer.", MB_OK | MB_ICONEXCLAMATION);
        pDX->Fail();
        return;
    }
    value = read;
}
