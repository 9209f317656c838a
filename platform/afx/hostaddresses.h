// The host's own name as the original platform answers it (the resolver
// asks here): the addresses of the interfaces that are up, not an
// /etc/hosts alias such as 127.0.1.1 that nobody else can reach.
#pragma once

#include <string>
#include <vector>

#include "afx/cstring.h"
#include "win32/winsock.h"

namespace platform {

// One address of one interface, as the system lists them.
struct InterfaceAddress {
    unsigned index;       // the interface's index: the order interfaces come in
    bool up;              // administratively up and running
    bool loopbackDevice;  // the interface is a loopback device
    int family;           // AF_INET or AF_INET6
    std::string address;  // numeric text
};

// Every address of every interface, up or not, in the system's order.
std::vector<InterfaceAddress> SystemInterfaceAddresses();

// The addresses of `family` on interfaces that are up, in the order a
// listener should prefer them: addresses others can reach first (those on
// ordinary interfaces, then those on a loopback device), loopback
// addresses (127.0.0.0/8, ::1) last; interface order within each group.
std::vector<CString> OrderHostAddresses(const std::vector<InterfaceAddress>& entries, int family);

// This host's IPv4 addresses in that order; "127.0.0.1" alone when the
// system lists none.
std::vector<CString> HostInterfaceAddresses();

// True when `name` is this host's own name (gethostname), in any case.
bool IsOwnHostName(const char* name);

} // namespace platform
