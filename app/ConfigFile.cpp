#include "app/ConfigFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kFileName[] = "/quorvane/quorvane.conf";
const char kSystemDirectory[] = "/etc";

std::string Trimmed(const std::string& strText)
{
    const char* pszBlank = " \t\r";
    const size_t nFirst = strText.find_first_not_of(pszBlank);
    if (nFirst == std::string::npos) return std::string();
    return strText.substr(nFirst, strText.find_last_not_of(pszBlank) - nFirst + 1);
}

BOOL IsOptionName(const std::string& strName)
{
    if (strName.empty() || strName[0] < 'a' || strName[0] > 'z') return FALSE;
    for (char c : strName)
        if (!(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9') && c != '-') return FALSE;
    return TRUE;
}

} // namespace

BOOL CConfigFile::Read(const CString& strPath, CString& strError)
{
    std::FILE* pFile = std::fopen(strPath, "rb");
    if (!pFile) {
        strError = "cannot read '" + strPath + "': " + std::strerror(errno);
        return FALSE;
    }
    std::string strText;
    char buffer[4096];
    size_t nRead;
    while ((nRead = std::fread(buffer, 1, sizeof buffer, pFile)) > 0) strText.append(buffer, nRead);
    const BOOL bFailed = std::ferror(pFile);
    const int nError = errno;
    std::fclose(pFile);
    if (bFailed) {
        strError = "cannot read '" + strPath + "': " + std::strerror(nError);
        return FALSE;
    }
    return ReadText(strPath, CString(strText), strError);
}

BOOL CConfigFile::ReadText(const CString& strPath, const CString& strText, CString& strError)
{
    m_strPath = strPath;
    m_entries.clear();
    const std::string& strAll = strText.str();
    int nLine = 0;
    for (size_t nStart = 0; nStart < strAll.size();) {
        size_t nEnd = strAll.find('\n', nStart);
        if (nEnd == std::string::npos) nEnd = strAll.size();
        std::string strLine = strAll.substr(nStart, nEnd - nStart);
        nStart = nEnd + 1;
        ++nLine;
        const auto fail = [&](const std::string& strWhat) {
            strError.Format("%s:%d: %s", strPath.GetString(), nLine, strWhat.c_str());
            return FALSE;
        };
        if (strLine.find('\0') != std::string::npos) return fail("a zero byte");
        if (const size_t nHash = strLine.find('#'); nHash != std::string::npos) strLine.erase(nHash);
        strLine = Trimmed(strLine);
        if (strLine.empty()) continue;
        const size_t nEquals = strLine.find('=');
        if (nEquals == std::string::npos) return fail("'" + strLine + "' is not 'option = value'");
        const std::string strName = Trimmed(strLine.substr(0, nEquals));
        if (!IsOptionName(strName)) return fail("'" + strName + "' is not an option name");
        m_entries.push_back(CEntry{CString(strName), CString(Trimmed(strLine.substr(nEquals + 1))), nLine});
    }
    return TRUE;
}

std::vector<CString> CConfigFile::DefaultPaths(const char* pszXdgConfigHome, const char* pszHome)
{
    std::vector<CString> paths;
    // A relative XDG_CONFIG_HOME is to be ignored.
    if (pszXdgConfigHome && pszXdgConfigHome[0] == '/')
        paths.push_back(CString(pszXdgConfigHome) + kFileName);
    else if (pszHome && pszHome[0])
        paths.push_back(CString(pszHome) + "/.config" + kFileName);
    paths.push_back(CString(kSystemDirectory) + kFileName);
    return paths;
}

CString CConfigFile::FindDefault()
{
    for (const CString& strPath : DefaultPaths(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"))) {
        // Present, even if unreadable: reading it then says why.
        if (std::FILE* pFile = std::fopen(strPath, "rb")) {
            std::fclose(pFile);
            return strPath;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            return strPath;
        }
    }
    return CString();
}
