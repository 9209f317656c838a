#include "app/StreamReport.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "afx/winapp.h"

namespace {
// Log lines carry what clients typed: control characters are written as
// \xNN so that no line can pose as another or drive a terminal.
std::string PrintableLine(const CString& line)
{
    std::string text;
    text.reserve(static_cast<size_t>(line.GetLength()) + 1);
    for (int i = 0; i < line.GetLength(); ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}
} // namespace

CStreamReport::CStreamReport(CServiceReport* pNext) : m_pNext(pNext) {}

void CStreamReport::AddLog(CString line)
{
    std::vector<CString> lines;
    lines.push_back(std::move(line));
    AddLogLines(lines);
}

// Lines told together go out in one write, flushed: journald and pipes
// see them as they happen, and a burst costs one call, not one a line. A
// reader that went away costs the lines, never the run.
void CStreamReport::AddLogLines(std::vector<CString>& lines)
{
    // The time of the events, as the host's clock reads it here; made
    // again only when the second changes (the local time is worked out
    // from the zone file each time, and a busy relay logs many lines a
    // second).
    const std::time_t now = std::time(nullptr);
    if (now != m_tStamped) {
        m_tStamped = now;
        char szTime[32] = "";
        if (const std::tm* pLocal = std::localtime(&now))
            std::strftime(szTime, sizeof szTime, "%Y-%m-%d %H:%M:%S", pLocal);
        m_strStamp = szTime;
    }
    std::string text;
    for (const CString& line : lines) text += m_strStamp + " " + PrintableLine(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    // The hidden window's list is not fed: a long run would only grow it.
}

void CStreamReport::AddTransferred(int count)
{
    m_pNext->AddTransferred(count);
}

void CStreamReport::ResetTransferred()
{
    m_pNext->ResetTransferred();
}

void CStreamReport::SetStopped()
{
    m_pNext->SetStopped();
    m_bRelayFailed = TRUE;
    if (CWnd* pMain = AfxGetApp() ? AfxGetApp()->GetMainWnd() : nullptr) pMain->PostMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
}

int CStreamReport::MessageBox(LPCSTR lpszText, LPCSTR, UINT)
{
    std::fprintf(stderr, "quorvane: %s\n", PrintableLine(lpszText).c_str());
    std::fflush(stderr);
    return IDOK;
}
