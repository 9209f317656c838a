// The application's error numbers for what the C library reports as
// errno, and the last error of the calling thread's socket calls. Internal
// to the layer; the application sees WSAGetLastError (win32/winsock.h).
#pragma once

#include "win32/winsock.h"

namespace platform {
// Maps a C library errno to the application's error number: the WSAE...
// of the same meaning, else WSABASEERR + the errno.
int ErrorFromErrno(int error);
} // namespace platform
