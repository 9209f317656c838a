/*
 * Searches, slices, trims and formats the single std::string in m_data. Searches report a miss as
 * -1, and slices clamp their arguments, so out-of-range values give shorter or empty text. Slices
 * return new strings, while TrimRight, Format and LoadString change the object itself.
 */
#include "afx/cstring.h"
#include "afx/winapp.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {
bool isTrimSpace(char ch)
{
    return ch == ' ' || (ch >= 0x09 && ch <= 0x0D);
}

// Keeps the result within 0 to size, since substr throws when its start lies past the end.
size_t clampIndex(int index, size_t size)
{
    if (index < 0) return 0;
    return std::min(static_cast<size_t>(index), size);
}
} // namespace

int CString::Find(char ch, int start) const
{
    if (start < 0 || static_cast<size_t>(start) >= m_data.size()) return -1;
    size_t at = m_data.find(ch, static_cast<size_t>(start));
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CString::Find(const char* sub, int start) const
{
    // Unlike the character search, start may equal the length: an empty sub is found there, so
    // Find("", 3) on "abc" gives 3.
    if (!sub || start < 0 || static_cast<size_t>(start) > m_data.size()) return -1;
    size_t at = m_data.find(sub, static_cast<size_t>(start));
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CString::ReverseFind(char ch) const
{
    size_t at = m_data.rfind(ch);
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

CString CString::Left(int count) const
{
    return CString(m_data.substr(0, clampIndex(count, m_data.size())));
}

CString CString::Mid(int first) const
{
    return CString(m_data.substr(clampIndex(first, m_data.size())));
}

CString CString::Mid(int first, int count) const
{
    size_t from = clampIndex(first, m_data.size());
    // Clamped to what remains after from: Mid(3, 10) on "hello" takes 2 bytes, "lo".
    return CString(m_data.substr(from, clampIndex(count, m_data.size() - from)));
}

CString& CString::TrimRight()
{
    size_t end = m_data.size();
    while (end > 0 && isTrimSpace(m_data[end - 1])) --end;
    m_data.erase(end);
    return *this;
}

void CString::Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass uses up args, so the writing pass needs its own copy.
    va_copy(again, args);
    int needed = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (needed < 0) {
        va_end(again);
        m_data.clear();
        return;
    }
    std::vector<char> buffer(static_cast<size_t>(needed) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, again);
    va_end(again);
    m_data.assign(buffer.data(), static_cast<size_t>(needed));
}

BOOL CString::LoadString(UINT nID)
{
    return AfxLoadString(nID, *this);
}
