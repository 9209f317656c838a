// Why a listening port could not be taken, in plain words: the message
// boxes keep their own texts, and this goes to the log and to standard
// error beside them.
#pragma once

#include "afx/cstring.h"
#include "win32/windef.h"

namespace platform {

// How the user can get round a failure: take another port, or not.
enum class PortChoice { Free, Fixed };

// The cause of a failed listener on `port` (and `address`, when one was
// asked for) from the error number the failed call left; a fixed port is
// not told to be changed.
CString ListenFailureText(UINT port, const char* address, int error, PortChoice choice = PortChoice::Free);

// ListenFailureText, written to standard error as one line; returns the
// text for the log.
CString ReportListenFailure(UINT port, const char* address, int error, PortChoice choice = PortChoice::Free);

} // namespace platform
