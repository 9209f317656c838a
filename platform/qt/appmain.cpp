// The program's entry point on the toolkit.
#include <QApplication>
#include <QWidget>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "afx/appmain.h"
#include "afx/winapp.h"
#include "qt/eventloop.h"
#include "win32/windowimpl.h"

namespace {

int g_signalPipe[2] = {-1, -1};

void onSignal(int signo)
{
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signo);
    if (write(g_signalPipe[1], &byte, 1) < 0) {
        // Nothing to do: a byte already waiting closes the window as well.
    }
    errno = saved;
}

// The main window closes as its close box would, so the program's own
// Quit runs; boxes and menus open over it are dismissed first.
void closeMainWindow()
{
    unsigned char bytes[16];
    while (read(g_signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    platform::DismissAllMessageBoxes();
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    CWinApp* app = AfxGetApp();
    CWnd* main = app ? app->GetMainWnd() : nullptr;
    if (main && main->GetSafeHwnd())
        PostMessage(main->GetSafeHwnd(), WM_SYSCOMMAND, SC_CLOSE, 0);
    else
        QCoreApplication::exit(0);
}

void installSignalHandlers()
{
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    platform::WatchReadable(g_signalPipe[0], closeMainWindow);
}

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

bool haveDisplay()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    std::string name = platform ? platform : "";
    bool wantsX = name.empty() || name.rfind("xcb", 0) == 0;
    bool wantsWayland = name.empty() || name.rfind("wayland", 0) == 0;
    if (!wantsX && !wantsWayland) return true; // offscreen, vnc and the like
    if (wantsX && xDisplayReachable(std::getenv("DISPLAY"))) return true;
    if (wantsWayland && waylandReachable(std::getenv("WAYLAND_DISPLAY"))) return true;
    return false;
}

} // namespace

namespace platform {

int RunApplication(int argc, char** argv)
{
    if (!haveDisplay()) {
        std::fprintf(stderr, "quorvane: no display found (set DISPLAY, or QT_QPA_PLATFORM=offscreen)\n");
        return 1;
    }
    SetCommandLine(argc, argv);
    EnsureApplication();
    installSignalHandlers();
    CWinApp* app = AfxGetApp();
    if (!app) return 0;
    if (!app->InitInstance()) return app->ExitInstance();
    int code = QApplication::exec();
    app->ExitInstance();
    return code;
}

} // namespace platform
