// Connecting to one of several addresses (ConnectToAny): a new attempt
// every kNextAttemptDelayMs while earlier ones are pending, or at once
// when one fails; the first to connect becomes the socket's connection and
// the others close. The socket's own descriptor makes the first attempt
// when the first address is of its family; the others have descriptors of
// their own, and the socket takes over the one that wins.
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
// The socket's own attempt came back with `error` (errno, 0 when it
// connected): true when the race goes on (it failed), false when the
// socket is connected and the race over.
bool ownAttemptEnded(SocketRecord& owner, int error);

} // namespace platform
