// A report that remembers what the services told it, for tests that run
// the relay or the ident responder without the console window.
#pragma once

#include <string>
#include <vector>

#include "relay/ServiceReport.h"

namespace testsupport {

class RecordingReport : public CServiceReport {
public:
    void AddLog(CString line) override { lines.emplace_back(line.GetString()); }
    // Wraps at 32 bits, as the window's counter does.
    void AddTransferred(int count) override { transferred += static_cast<UINT>(count); }
    void ResetTransferred() override { transferred = 0; }
    void SetStopped() override { stopped = 1; }
    // Each box as "text|caption" and its type; answered with OK at once.
    int MessageBox(LPCSTR lpszText, LPCSTR lpszCaption, UINT nType) override
    {
        boxes.push_back(std::string(lpszText ? lpszText : "") + "|" + (lpszCaption ? lpszCaption : ""));
        boxTypes.push_back(nType);
        return IDOK;
    }

    bool hasLine(const std::string& line) const
    {
        for (const auto& l : lines)
            if (l == line) return true;
        return false;
    }

    std::vector<std::string> lines;
    std::vector<std::string> boxes;
    std::vector<UINT> boxTypes;
    UINT transferred = 0;
    int stopped = 0;
};

} // namespace testsupport
