// CStreamReport: what the services tell the user when there is no window
// to show it. Each log line goes to standard output with its local time,
// at once (journald and pipes see it as it happens); a message box's text
// goes to standard error and is answered at once. The counter and the
// stopped state still go to the console behind it.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "relay/ServiceReport.h"

class CStreamReport : public CServiceReport {
public:
    explicit CStreamReport(CServiceReport* pNext);

    void AddLog(CString line) override;
    void AddLogLines(std::vector<CString>& lines) override;
    void AddTransferred(int count) override;
    void ResetTransferred() override;
    void SetStopped() override;
    int MessageBox(LPCSTR lpszText, LPCSTR lpszCaption = nullptr, UINT nType = MB_OK) override;

    // The relay could not start: with nobody to pick another port, the
    // run is a failure.
    BOOL m_bRelayFailed = FALSE;

private:
    CServiceReport* m_pNext;
    // The second the last stamp was made for, and that stamp.
    std::time_t m_tStamped = -1;
    std::string m_strStamp;
};
