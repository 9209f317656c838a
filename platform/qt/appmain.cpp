// The program's entry point on the toolkit.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "afx/appmain.h"
#include "afx/winapp.h"
#include "qt/eventloop.h"
#include "qt/quitsignals.h"
#include "win32/windowimpl.h"

namespace {

bool socketAccepts(const char* path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// An X display ":N" is reachable when its local socket accepts; other
// forms (host:N) are left for the toolkit to judge.
bool xDisplayReachable(const char* display)
{
    if (!display || !*display) return false;
    if (display[0] != ':') return true;
    char path[64];
    std::snprintf(path, sizeof path, "/tmp/.X11-unix/X%d", std::atoi(display + 1));
    return socketAccepts(path);
}

bool waylandReachable(const char* name)
{
    if (!name || !*name) return false;
    if (name[0] == '/') return socketAccepts(name);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime) return false;
    std::string path = std::string(runtime) + "/" + name;
    return socketAccepts(path.c_str());
}

// Empty when a display the toolkit wants can be reached; otherwise the
// one line that says what is wrong: a display that is named but cannot
// be opened is told apart from none being named at all.
std::string displayProblem()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    std::string name = platform ? platform : "";
    bool wantsX = name.empty() || name.rfind("xcb", 0) == 0;
    bool wantsWayland = name.empty() || name.rfind("wayland", 0) == 0;
    if (!wantsX && !wantsWayland) return {}; // offscreen, vnc and the like
    const char* x = wantsX ? std::getenv("DISPLAY") : nullptr;
    const char* wayland = wantsWayland ? std::getenv("WAYLAND_DISPLAY") : nullptr;
    if (x && *x && xDisplayReachable(x)) return {};
    if (wayland && *wayland && waylandReachable(wayland)) return {};
    if (x && *x) return std::string("cannot open display ") + x;
    if (wayland && *wayland) return std::string("cannot open Wayland display ") + wayland;
    return "no display found (set DISPLAY, or QT_QPA_PLATFORM=offscreen)";
}

} // namespace

namespace platform {

int RunApplication(int argc, char** argv)
{
    if (std::string problem = displayProblem(); !problem.empty()) {
        std::fprintf(stderr, "quorvane: %s\n", problem.c_str());
        return 1;
    }
    SetCommandLine(argc, argv);
    EnsureApplication();
    InstallQuitSignals();
    CWinApp* app = AfxGetApp();
    if (!app) return 0;
    if (!app->InitInstance()) return app->ExitInstance();
    int code = QApplication::exec();
    app->ExitInstance();
    return code;
}

} // namespace platform
