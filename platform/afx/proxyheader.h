// The PROXY protocol header a load balancer puts before a client's bytes,
// versions 1 (text) and 2 (binary), read from the bytes received so far
// without a socket. Only TCP over IPv4 or IPv6 is taken; a LOCAL header
// (v2) or UNKNOWN (v1) says the balancer speaks for itself, so the
// connection's own addresses stand.
#pragma once

#include <cstddef>
#include <string>

#include "afx/resolver.h"

namespace platform {

// A v1 header, "PROXY" to CR LF, is never longer than this.
constexpr size_t kMaxProxyV1Bytes = 107;
// A v2 header: 16 bytes, then a length of up to 65535 bytes.
constexpr size_t kMaxProxyV2Bytes = 16 + 65535;

struct ProxyHeader {
    enum class Status { Incomplete, Bad, Done };
    Status status = Status::Incomplete;
    // Bad: what is wrong, for the log.
    std::string reason;
    // Done: 1 or 2, and the header's length; the client's own bytes begin
    // after it.
    int version = 0;
    size_t consumed = 0;
    // Done: a LOCAL or UNKNOWN header, which carries no client address.
    bool isLocal = false;
    // Done and not local: the client as the balancer saw it, and the
    // address it connected to. IPv4-mapped IPv6 reads as IPv4.
    SocketAddress source;
    SocketAddress destination;
};

// Reads a header from the start of `bytes`. Incomplete while the bytes
// could still begin a good header; Bad as soon as they cannot.
ProxyHeader ParseProxyHeader(const void* bytes, size_t length);

} // namespace platform
