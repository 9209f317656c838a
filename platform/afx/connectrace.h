// Connecting to one of several addresses (ConnectToAny): a new attempt
// every kNextAttemptDelayMs while earlier ones are pending, or at once
// when one fails; the first to connect becomes the socket's connection and
// the others close. The socket itself waits, unconnected, meanwhile.
// Internal to platform/afx; a race belongs to its socket's record and runs
// on that socket's loop.
#pragma once

#include "afx/resolver.h"

namespace platform {

struct SocketRecord;
struct ConnectRace;
struct ConnectRaceEnd {
    void operator()(ConnectRace* race) const;
};

void startRace(SocketRecord& r, const SocketAddressList& addresses, bool noDelay);
bool racePending(const SocketRecord& r);
// Ends the socket's race, if it has one; its attempts close.
void dropRace(SocketRecord& r);

} // namespace platform
