// The program's entry point on the toolkit.
#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include <string>

#include "afx/appmain.h"
#include "afx/winapp.h"
#include "qt/displaycheck.h"
#include "qt/eventloop.h"
#include "qt/quitsignals.h"
#include "win32/windowimpl.h"

namespace platform {
namespace {

// Without a display, standard error is the program's own: the toolkit's
// remarks on a machine with no desktop (no runtime folder, no fonts of
// its liking) are no news there. Only a fatal one is told.
void keepToolkitQuiet(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtFatalMsg) std::fprintf(stderr, "quorvane: %s\n", qPrintable(message));
}

// Should the toolkit still fail to open the display (it went away since
// it was checked), the program ends with its own one line and status 1,
// not with the toolkit's abort. Everything else it says is told as ever.
QtMessageHandler g_previousHandler = nullptr;

void endOnStartFailure(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtFatalMsg) {
        g_previousHandler(type, context, message);
        return;
    }
    std::fprintf(stderr, "quorvane: %s\n", UnopenedDisplay().c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

void startToolkit()
{
    g_previousHandler = qInstallMessageHandler(endOnStartFailure);
    EnsureApplication();
    qInstallMessageHandler(g_previousHandler);
}

int runInstance()
{
    CWinApp* app = AfxGetApp();
    if (!app) return 0;
    if (!app->InitInstance()) return app->ExitInstance();
    int code = QApplication::exec();
    app->ExitInstance();
    return code;
}

} // namespace

int RunApplication(int argc, char** argv, const RunOptions& options)
{
    if (options.withoutDisplay) {
        // Nothing may reach for a display: not the platform, not its GL.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("QT_QPA_OFFSCREEN_NO_GLX", "1", 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        qInstallMessageHandler(keepToolkitQuiet);
    } else if (std::string problem = PrepareDisplay(); !problem.empty()) {
        std::fprintf(stderr, "quorvane: %s\n", problem.c_str());
        return 1;
    }
    SetCommandLine(argc, argv);
    startToolkit();
    InstallQuitSignals();
    int code = runInstance();
    // As the original platform's own end: the toolkit goes before the
    // program's static objects do.
    EndApplication();
    return code;
}

} // namespace platform
