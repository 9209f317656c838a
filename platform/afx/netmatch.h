// Addresses and networks as access rules compare them: strict numeric
// text (no inet_aton shorthands such as "10.1" or octal "010"), networks
// in CIDR form, and the test whether an address lies in one. An
// IPv4-mapped IPv6 address is the IPv4 address it carries, so a client
// that reaches a dual-stack socket is matched by its IPv4 rules.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "afx/resolver.h"

namespace platform {

// An address without a port. IPv4 keeps its four bytes first.
struct IpAddress {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};
    bool operator==(const IpAddress&) const = default;
};

// A network: the address with its host bits cleared and the prefix, or
// every address of both families.
struct IpNetwork {
    bool all = false;
    IpAddress base;
    int prefix = 0;
    bool operator==(const IpNetwork&) const = default;
};

// Four dotted decimal numbers, or IPv6 text (without brackets or a zone).
bool ParseIpAddress(std::string_view text, IpAddress& out);

// "all", an address (a network of one), or ADDRESS/PREFIX; an IPv6 form
// may stand in brackets. ::ffff:a.b.c.d/96+n is the IPv4 network
// a.b.c.d/n. On failure `error` says what is wrong.
bool ParseIpNetwork(std::string_view text, IpNetwork& out, std::string& error);

bool NetworkContains(const IpNetwork& network, const IpAddress& address);

// The address of a socket address; false when it holds none.
bool IpAddressOf(const SocketAddress& address, IpAddress& out);
SocketAddress ToSocketAddress(const IpAddress& address, uint16_t port);

// "10.0.0.0/8", "2001:db8::/32", "all".
std::string NetworkText(const IpNetwork& network);

} // namespace platform
