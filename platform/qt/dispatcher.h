// The main thread's event dispatcher: the toolkit's socket notifiers, its
// timers, its posted events and the socket layer's sockets are all served
// by one epoll set and one wait per turn of the loop. The toolkit's own
// threads keep the toolkit's default dispatcher.
#pragma once

#include <cstdint>

#include "afx/loop.h"

namespace platform {

// Installs the dispatcher on the calling (main) thread. Call before the
// toolkit's application object is made; later calls do nothing.
void InstallEventDispatcher();

// The epoll set the socket layer adds its descriptors to (the window's
// Loop gives it out, afx/loop.h). Its events come back to the handler, one
// batch per turn.
int SocketEpollFd(SocketEventHandler handler);

} // namespace platform
