// The ident reply to one query, made from the query's text alone: two
// port numbers, and whether that pair is one of the relay's connections.
#pragma once

#include <functional>

#include "afx/cstring.h"

// `isOurs` is asked only when both numbers read. The reply is one line:
// the numbers as read (0 for one that did not), then USERID for a pair
// that is ours, HIDDEN-USER for another pair, INVALID-PORT without a pair.
CString MakeIdentReply(const char* szQuery, const std::function<bool(int nLocalPort, int nRemotePort)>& isOurs);
