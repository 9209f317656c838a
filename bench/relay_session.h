// A client's side of a relay session in the in-process benchmarks: a
// connection through the relay's dialogue to a destination on loopback,
// or straight to it.
#pragma once

#include <cstdint>
#include <string>

namespace benchsupport {

// A loopback connection with TCP_NODELAY (interactive traffic must not
// wait for delayed acknowledgements); -1 when refused.
int ConnectTo(uint16_t port);

// A connection to the destination, through the relay or straight; what
// the destination sent before the relay's dialogue was read to its end is
// in `early`. -1 when the relay did not answer as it should.
int OpenPath(bool viaRelay, uint16_t relayPort, uint16_t destinationPort, std::string& early);

} // namespace benchsupport
