// What one more line costs the activity log, before its bound and beyond
// it: the program adds a few lines for every session for as long as it
// runs, so a relay that has served many sessions must log the next as
// quickly as the first, and in no more memory once the log is full (the
// oldest line then makes way for each new one).
// Lines go to the console template's list box the way the console adds
// them (add, make current), four for each session with the loop turning
// between sessions; the window is shown and brought up to date as often
// as a busy relay's is, so repaints are paid for.
// Each row gives the cost per line over the last thousand and the
// process's resident memory then.
//
//   QT_QPA_PLATFORM=offscreen log_lines [lines, default 60000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "afx/afxwin.h"
#include "qt/eventloop.h"
#include "res/resource.h"

namespace {

using Clock = std::chrono::steady_clock;

// Lines logged between two refreshes of the view by a relay setting up a
// few thousand sessions a second, four lines each.
constexpr int kLinesPerRefresh = 400;

// The four lines of one short session, of the lengths the relay writes,
// so the memory of lines that go is reused by lines of other lengths.
CString SessionLine(int i)
{
    const int port = 20000 + i / 4 % 40000;
    CString line;
    switch (i % 4) {
    case 0: line.Format("Client 127.0.0.1:%d connected.", port); break;
    case 1: line.Format("127.0.0.1:%d requests connection to: 127.0.0.1: 7000", port); break;
    case 2: line.Format("127.0.0.1:%d successfully tunneled to 127.0.0.1:7000", port); break;
    default: line.Format("127.0.0.1:%d disconnected.", port); break;
    }
    return line;
}

long residentKb()
{
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::atol(line + 6);
    std::fclose(status);
    return kb;
}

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
    std::printf("%12s %11s %12s %9s\n", "lines added", "lines held", "us per line", "RSS kB");
    const int sixth = std::max(window, lines / 6 / window * window);
    auto started = Clock::now();
    long held = 0;
    bool full = false;
    char lastRow[80] = "";
    bool lastShown = false;
    for (int i = 0; i < lines; ++i) {
        CString line = SessionLine(i);
        LRESULT index = log->SendMessage(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.GetString()));
        log->SendMessage(LB_SETCURSEL, static_cast<WPARAM>(index), 0);
        // The view catches up on a timer, which a run this fast would
        // hardly ever meet: asking for the top line brings it up to date
        // as often as a busy relay's log is refreshed, and the next turn
        // of the loop paints it.
        if (i % kLinesPerRefresh == kLinesPerRefresh - 1) log->SendMessage(LB_GETTOPINDEX, 0, 0);
        if (i % 4 == 3) platform::ProcessPendingEvents();
        const int added = i + 1;
        if (added % window != 0) continue;
        double us = std::chrono::duration<double, std::micro>(Clock::now() - started).count() / window;
        const long count = static_cast<long>(log->SendMessage(LB_GETCOUNT, 0, 0));
        // Shown: the first thousand, the thousand that filled the log and
        // the first beyond it, and every sixth of the run.
        const bool firstBeyond = !full && count == held;
        if (firstBeyond) {
            full = true;
            if (!lastShown) std::fputs(lastRow, stdout);
        }
        std::snprintf(lastRow, sizeof lastRow, "%12d %11ld %12.2f %9ld\n", added, count, us, residentKb());
        lastShown = added == window || added % sixth == 0 || firstBeyond;
        if (lastShown) std::fputs(lastRow, stdout);
        held = count;
        started = Clock::now();
    }
    // The last lines must be on screen once the refresh is due.
    platform::RunUntil([] { return false; }, 100);
    LRESULT top = log->SendMessage(LB_GETTOPINDEX, 0, 0);
    LRESULT count = log->SendMessage(LB_GETCOUNT, 0, 0);
    LRESULT current = log->SendMessage(LB_GETCURSEL, 0, 0);
    std::printf("%d lines added, %ld held; top line shown %ld, current %ld\n", lines, static_cast<long>(count),
                static_cast<long>(top), static_cast<long>(current));
    dialog.DestroyWindow();
    platform::EndApplication();
    return 0;
}
