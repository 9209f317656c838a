// CConfigFile: the options a configuration file holds, one
// "option = value" a line, named as the long options without their
// dashes. '#' begins a comment; blank lines do not count. What the options
// mean is for CStartOptions: here only the form of the lines is read.
#pragma once

#include <vector>

#include "afx/cstring.h"
#include "win32/windef.h"

class CConfigFile {
public:
    struct CEntry {
        CString m_strName;
        CString m_strValue;
        int m_nLine;
    };

    // Reads the file. FALSE when it cannot be read ("cannot read 'FILE':
    // why") or a line is not an option ("FILE:LINE: what is wrong").
    BOOL Read(const CString& strPath, CString& strError);
    // Lines as they would be read from a file of that name.
    BOOL ReadText(const CString& strPath, const CString& strText, CString& strError);

    // Where a file is looked for when none is named, in order:
    // $XDG_CONFIG_HOME (an absolute one; else ~/.config)/quorvane, then
    // /etc/quorvane.
    static std::vector<CString> DefaultPaths(const char* pszXdgConfigHome, const char* pszHome);
    // The first of them that exists, or empty.
    static CString FindDefault();

    CString m_strPath;
    std::vector<CEntry> m_entries;
};
