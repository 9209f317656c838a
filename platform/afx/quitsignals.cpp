#include "qt/quitsignals.h"

#include <csignal>
#include <cerrno>
#include <utility>
#include <fcntl.h>
#include <unistd.h>

#include "afx/winapp.h"
#include "qt/eventloop.h"
#include "win32/windowimpl.h"

namespace platform {
namespace {

int g_signalPipe[2] = {-1, -1};
volatile sig_atomic_t g_signalsSeen = 0;
bool g_quitRequested = false;
int g_reloadPipe[2] = {-1, -1};
std::function<void()> g_onReload;

void onSignal(int signo)
{
    if (g_signalsSeen) {
        // The Quit path did not end the program: the second signal does.
        signal(signo, SIG_DFL);
        raise(signo);
        return;
    }
    g_signalsSeen = 1;
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signo);
    if (write(g_signalPipe[1], &byte, 1) < 0) {
        // Nothing to do: the pipe only wakes the loop.
    }
    errno = saved;
}

void quitFromLoop()
{
    unsigned char bytes[16];
    while (read(g_signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    if (g_quitRequested) return;
    g_quitRequested = true;
    ClosePopupMenu();
    DismissAllMessageBoxes();
    CWinApp* app = AfxGetApp();
    CWnd* main = app ? app->GetMainWnd() : nullptr;
    HWND hMain = main ? main->GetSafeHwnd() : nullptr;
    CloseModalDialogs(hMain);
    if (hMain)
        PostMessage(hMain, WM_SYSCOMMAND, SC_CLOSE, 0);
    else
        QuitApplicationLoop(0);
}

void onReloadSignal(int)
{
    int saved = errno;
    unsigned char byte = 1;
    if (write(g_reloadPipe[1], &byte, 1) < 0) {
        // Full: a reload is on its way already.
    }
    errno = saved;
}

void reloadFromLoop()
{
    unsigned char bytes[16];
    while (read(g_reloadPipe[0], bytes, sizeof bytes) > 0) {
    }
    if (g_onReload && !g_quitRequested) g_onReload();
}

} // namespace

void SetReloadSignal(std::function<void()> onReload)
{
    g_onReload = std::move(onReload);
    if (g_reloadPipe[0] >= 0) return;
    if (pipe2(g_reloadPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    WatchReadable(g_reloadPipe[0], reloadFromLoop);
    struct sigaction action {};
    action.sa_handler = onReloadSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &action, nullptr);
}

void InstallQuitSignals()
{
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    WatchReadable(g_signalPipe[0], quitFromLoop);
}

bool QuitRequested()
{
    return g_quitRequested;
}

} // namespace platform
