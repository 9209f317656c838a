// CServiceReport: what the relay and the ident responder tell the user.
// The console window implements it; the services know only this, so they
// run (and are tested) without a window.
#pragma once

#include <vector>

#include "afx/cstring.h"
#include "win32/winuser.h"

class CServiceReport {
public:
    virtual ~CServiceReport() = default;

    // One line for the activity log.
    virtual void AddLog(CString line) = 0;
    // Several lines that were told together, in order; a report that
    // writes somewhere may write them at once.
    virtual void AddLogLines(std::vector<CString>& lines)
    {
        for (CString& line : lines) AddLog(std::move(line));
    }
    // Relayed bytes, counted once each.
    virtual void AddTransferred(int count) = 0;
    virtual void ResetTransferred() = 0;
    // The relay could not start: the user may pick other settings.
    virtual void SetStopped() = 0;
    // What was told so far reaches its destination now (a report that
    // hands lines over later does it here; on the thread that reads them).
    virtual void Flush() {}
    // A failure the user must acknowledge.
    virtual int MessageBox(LPCSTR lpszText, LPCSTR lpszCaption = nullptr, UINT nType = MB_OK) = 0;

    // A report that goes nowhere, for a service nobody has wired up.
    static CServiceReport& Silent();
};
