// The main thread's event dispatcher: the toolkit's socket notifiers, its
// timers, its posted events and the socket layer's sockets are all served
// by one epoll set and one wait per turn of the loop. The toolkit's own
// threads keep the toolkit's default dispatcher.
#pragma once

#include <cstdint>

struct epoll_event;

namespace platform {

// Installs the dispatcher on the calling (main) thread. Call before the
// toolkit's application object is made; later calls do nothing.
void InstallEventDispatcher();

// The epoll set the socket layer adds its descriptors to. Its events come
// back to the handler, one batch per turn. Tags (epoll_event.data.u64)
// from kFirstLoopTag up are the loop's own.
constexpr uint64_t kFirstLoopTag = uint64_t(1) << 63;
using SocketEventHandler = void (*)(const epoll_event* events, int count);
int SocketEpollFd(SocketEventHandler handler);

} // namespace platform
