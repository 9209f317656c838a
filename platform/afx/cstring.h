// CString: the framework's 8-bit text. Value semantics; every byte value,
// 0x80-0xFF included, is an ordinary character. A CString built with an
// explicit length may hold zero bytes; conversion to const char* gives the
// bytes with a terminating zero after them.
#pragma once

#include <string>
#include <string_view>

#include "win32/windef.h"

class CString {
public:
    CString() = default;
    CString(const char* text) : m_data(text ? text : "") {}
    CString(const char* bytes, int length) : m_data(bytes, length > 0 ? static_cast<size_t>(length) : 0) {}
    CString(char ch, int repeat = 1) : m_data(repeat > 0 ? static_cast<size_t>(repeat) : 0, ch) {}
    explicit CString(std::string text) : m_data(std::move(text)) {}

    int GetLength() const { return static_cast<int>(m_data.size()); }
    BOOL IsEmpty() const { return m_data.empty(); }
    void Empty() { m_data.clear(); }

    char GetAt(int index) const { return m_data.at(static_cast<size_t>(index)); }
    char operator[](int index) const { return GetAt(index); }

    operator const char*() const { return m_data.c_str(); }
    const char* GetString() const { return m_data.c_str(); }
    const std::string& str() const { return m_data; }
    std::string_view view() const { return m_data; }

    CString& operator=(const char* text) { m_data = text ? text : ""; return *this; }
    CString& operator+=(const CString& other) { m_data += other.m_data; return *this; }
    CString& operator+=(const char* text) { if (text) m_data += text; return *this; }
    CString& operator+=(char ch) { m_data += ch; return *this; }
    // Appends exactly `length` bytes, zero bytes included.
    void Append(const char* bytes, int length) { if (length > 0) m_data.append(bytes, static_cast<size_t>(length)); }

    friend CString operator+(const CString& a, const CString& b) { return CString(a.m_data + b.m_data); }
    friend CString operator+(const CString& a, const char* b) { return CString(a.m_data + (b ? b : "")); }
    friend CString operator+(const char* a, const CString& b) { return CString((a ? a : "") + b.m_data); }
    friend CString operator+(const CString& a, char b) { return CString(a.m_data + b); }
    friend CString operator+(char a, const CString& b) { return CString(a + b.m_data); }

    friend bool operator==(const CString& a, const CString& b) { return a.m_data == b.m_data; }
    friend bool operator==(const CString& a, const char* b) { return a.m_data == (b ? b : ""); }
    friend bool operator==(const char* a, const CString& b) { return b == a; }
    friend bool operator!=(const CString& a, const CString& b) { return !(a == b); }
    friend bool operator!=(const CString& a, const char* b) { return !(a == b); }
    friend bool operator!=(const char* a, const CString& b) { return !(b == a); }
    friend bool operator<(const CString& a, const CString& b) { return a.m_data < b.m_data; }

    // Index of the first `ch` at or after `start`, or -1.
    int Find(char ch, int start = 0) const;
    int Find(const char* sub, int start = 0) const;
    // Index of the last `ch`, or -1.
    int ReverseFind(char ch) const;

    CString Left(int count) const;
    CString Mid(int first) const;
    CString Mid(int first, int count) const;

    // Remove white space (blank and 0x09-0x0D) from the end / the start.
    CString& TrimRight();

    // Loads string resource nID; FALSE (and empty) when there is none.
    BOOL LoadString(UINT nID);

    // printf-style formatting; replaces the contents.
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    std::string m_data;
};
