// SIGINT and SIGTERM end the program by its own Quit, whatever is open;
// SIGHUP, once the program asks for it, reads its settings again.
#pragma once

#include <functional>

namespace platform {

// The first signal closes the open menus, message boxes and modal
// dialogs over the main window, innermost first, then closes the main
// window as its close box would; a second signal ends the process at once.
void InstallQuitSignals();

// True from the first signal on: a box or modal run begun after it ends
// at once, as if it had been closed.
bool QuitRequested();

// From now on SIGHUP runs `onReload` on the window's loop (signals that
// come while it is queued are one); until then SIGHUP keeps its default.
void SetReloadSignal(std::function<void()> onReload);

} // namespace platform
