// What one more line costs the activity log as it fills up: the program
// adds a few lines for every session and never removes one, so a relay
// that has served many sessions must log the next as quickly as the first.
// Lines go to the console template's list box the way the console adds
// them (add, make current), with the loop turning after every three as it
// does between sessions; the window is shown so repaints are paid for.
//
//   QT_QPA_PLATFORM=offscreen log_lines [lines, default 60000]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "afx/afxwin.h"
#include "qt/eventloop.h"
#include "res/resource.h"

namespace {

using Clock = std::chrono::steady_clock;

class LogWindow : public CDialog {
public:
    LogWindow() : CDialog(IDD_CONSOLE) {}
};

} // namespace

int main(int argc, char** argv)
{
    const int lines = argc > 1 ? std::max(3000, std::atoi(argv[1])) : 60000;
    const int window = 1000;
    platform::EnsureApplication();
    LogWindow dialog;
    if (!dialog.Create(IDD_CONSOLE)) {
        std::fprintf(stderr, "log_lines: the console template did not load\n");
        return 1;
    }
    dialog.ShowWindow(SW_SHOW);
    CWnd* log = dialog.GetDlgItem(IDC_LOG);
    std::printf("%10s %16s\n", "lines held", "us per line");
    auto started = Clock::now();
    for (int i = 0; i < lines; ++i) {
        CString line;
        line.Format("127.0.0.1:%d successfully tunneled to 127.0.0.1:7000", 20000 + i % 40000);
        LRESULT index = log->SendMessage(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.GetString()));
        log->SendMessage(LB_SETCURSEL, static_cast<WPARAM>(index), 0);
        if (i % 3 == 2) platform::ProcessPendingEvents();
        if ((i + 1) % window == 0) {
            auto now = Clock::now();
            double us = std::chrono::duration<double, std::micro>(now - started).count() / window;
            if ((i + 1) == window || (i + 1) % (lines / 6 / window * window) == 0)
                std::printf("%10d %16.2f\n", i + 1, us);
            started = Clock::now();
        }
    }
    // The last lines must be on screen once the refresh is due.
    platform::RunUntil([] { return false; }, 100);
    LRESULT top = log->SendMessage(LB_GETTOPINDEX, 0, 0);
    std::printf("top line shown: %ld of %d\n", static_cast<long>(top), lines);
    dialog.DestroyWindow();
    return 0;
}
