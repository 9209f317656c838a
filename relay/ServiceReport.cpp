/*
 * Supplies one shared, stateless report that discards what it is told and answers every message
 * box with IDOK.
 */
#include "relay/ServiceReport.h"

namespace {
class CSilentReport : public CServiceReport {
public:
    void AddLog(CString) override {}
    void AddTransferred(int) override {}
    void ResetTransferred() override {}
    void SetStopped() override {}
    int MessageBox(LPCSTR, LPCSTR, UINT) override { return IDOK; }
};
} // namespace

CServiceReport& CServiceReport::Silent()
{
    static CSilentReport s_report;
    return s_report;
}
