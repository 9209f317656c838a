/*
 * Turns member calls into messages for the control whose handle is in m_hWnd. List box answers are
 * narrowed to int, and failures come back as the negative LB_ERR.
 */
#include "afx/controls.h"

#include <string>

HICON CStatic::SetIcon(HICON hIcon)
{
    return CWnd::SetIcon(hIcon, TRUE);
}

int CListBox::GetCurSel() const
{
    return static_cast<int>(::SendMessage(m_hWnd, LB_GETCURSEL, 0, 0));
}

int CListBox::GetCount() const
{
    return static_cast<int>(::SendMessage(m_hWnd, LB_GETCOUNT, 0, 0));
}

int CListBox::GetTextLen(int nIndex) const
{
    return static_cast<int>(::SendMessage(m_hWnd, LB_GETTEXTLEN, static_cast<WPARAM>(nIndex), 0));
}

int CListBox::GetText(int nIndex, CString& rString) const
{
    // Asked first, so that a bad index is caught before a buffer is sized from it.
    int length = GetTextLen(nIndex);
    if (length < 0) {
        rString.Empty();
        return LB_ERR;
    }
    // One extra byte for the terminating zero: 5 characters need 6.
    std::string buffer(static_cast<size_t>(length) + 1, '\0');
    int copied = static_cast<int>(
        ::SendMessage(m_hWnd, LB_GETTEXT, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(buffer.data())));
    rString = CString(buffer.data(), copied < 0 ? 0 : copied);
    return copied;
}

int CListBox::GetTopIndex() const
{
    return static_cast<int>(::SendMessage(m_hWnd, LB_GETTOPINDEX, 0, 0));
}
