// The ident reply to one query, made from the query's text alone: two
// port numbers, and whether that pair is one of the relay's connections.
#pragma once

#include <functional>

#include "afx/cstring.h"

// The query is read as "%d , %d" reads it (white space, an optional sign,
// digits; white space around the comma), but a number keeps its value
// whatever its size: none wraps into the port range. The reply is one
// line: the numbers as read (0 for one that did not), then USERID for a
// pair that is ours, HIDDEN-USER for another pair (a number outside 1 to
// 65535 included), INVALID-PORT without a pair. `isOurs` is asked only
// when both numbers read and both are ports.
CString MakeIdentReply(const char* szQuery, const std::function<bool(int nLocalPort, int nRemotePort)>& isOurs);

// The largest TCP port number; ports start at 1.
constexpr int kMaxPortNumber = 65535;
