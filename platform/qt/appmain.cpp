// The program's entry point on the toolkit.
#include <QApplication>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "afx/appmain.h"
#include "afx/winapp.h"
#include "qt/displaycheck.h"
#include "qt/eventloop.h"
#include "qt/quitsignals.h"
#include "win32/windowimpl.h"

namespace platform {
namespace {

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

// Without a window the program is the build without the toolkit, which
// this process becomes before anything of the toolkit has run: the same
// process (signals, a service manager's watch and its pid stay), none of
// the toolkit's libraries or threads. It is looked for beside this
// program (the build tree), then where an install beside this program
// puts it, then where this build installs it.
std::string ServiceProgramPath()
{
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        std::string folder(self, static_cast<size_t>(length));
        folder.erase(folder.rfind('/') + 1);
        for (const char* place : {QUORVANE_SERVICE_NAME, QUORVANE_SERVICE_FROM_BINDIR}) {
            const std::string candidate = folder + place;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    }
    return QUORVANE_SERVICE_INSTALLED;
}

int RunWithoutToolkit(char** argv)
{
    const std::string program = ServiceProgramPath();
    execv(program.c_str(), argv);
    std::fprintf(stderr, "quorvane: cannot run without a window: %s: %s\n", program.c_str(), std::strerror(errno));
    return 1;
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
    if (options.withoutDisplay) return RunWithoutToolkit(argv);
    if (std::string problem = PrepareDisplay(); !problem.empty()) {
        std::fprintf(stderr, "quorvane: %s\n", problem.c_str());
        return 1;
    }
    // The command line is the program's alone: the toolkit is given only
    // the program's name.
    SetCommandLine(argc > 0 ? 1 : 0, argv);
    startToolkit();
    InstallQuitSignals();
    int code = runInstance();
    // As the original platform's own end: the toolkit goes before the
    // program's static objects do.
    EndApplication();
    return code;
}

bool ShowsWindows()
{
    return true;
}

} // namespace platform
