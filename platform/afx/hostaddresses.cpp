/*
 * Lists the host's network addresses and ranks them for a listener. SystemInterfaceAddresses turns
 * the system's list into plain records, OrderHostAddresses filters and sorts such records without
 * asking the system, and HostInterfaceAddresses joins the two for IPv4. Nothing is cached, so each
 * call reads the interfaces afresh.
 */
#include "afx/hostaddresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

namespace platform {
namespace {

bool isLoopbackAddress(const InterfaceAddress& entry)
{
    if (entry.family == AF_INET6) return entry.address == "::1";
    return entry.address.rfind("127.", 0) == 0;
}

int preference(const InterfaceAddress& entry)
{
    if (isLoopbackAddress(entry)) return 2;
    return entry.loopbackDevice ? 1 : 0;
}

} // namespace

std::vector<InterfaceAddress> SystemInterfaceAddresses()
{
    std::vector<InterfaceAddress> entries;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return entries;
    for (ifaddrs* at = list; at; at = at->ifa_next) {
        // An interface may be listed without an address, so this test must come before the family
        // is read.
        if (!at->ifa_addr) continue;
        const int family = at->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        char text[INET6_ADDRSTRLEN] = "";
        const void* raw = family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(at->ifa_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(at->ifa_addr)->sin6_addr);
        if (!inet_ntop(family, raw, text, sizeof text)) continue;
        const unsigned flags = at->ifa_flags;
        entries.push_back({if_nametoindex(at->ifa_name), (flags & IFF_UP) && (flags & IFF_RUNNING),
                           (flags & IFF_LOOPBACK) != 0, family, text});
    }
    freeifaddrs(list);
    return entries;
}

std::vector<CString> OrderHostAddresses(const std::vector<InterfaceAddress>& entries, int family)
{
    std::vector<const InterfaceAddress*> chosen;
    for (const InterfaceAddress& entry : entries)
        if (entry.up && entry.family == family) chosen.push_back(&entry);
    // Stable, so several addresses of one interface, equal in rank and index, keep the system's
    // order.
    std::stable_sort(chosen.begin(), chosen.end(), [](const InterfaceAddress* a, const InterfaceAddress* b) {
        if (preference(*a) != preference(*b)) return preference(*a) < preference(*b);
        return a->index < b->index;
    });
    std::vector<CString> ordered;
    for (const InterfaceAddress* entry : chosen) ordered.emplace_back(entry->address.c_str());
    return ordered;
}

std::vector<CString> HostInterfaceAddresses()
{
    std::vector<CString> addresses = OrderHostAddresses(SystemInterfaceAddresses(), AF_INET);
    if (addresses.empty()) addresses.emplace_back("127.0.0.1");
    return addresses;
}

bool IsOwnHostName(const char* name)
{
    // Zeroed and offered one byte short, so the name stays terminated even when gethostname cuts
    // it off.
    char own[256] = "";
    if (!name || !*name || gethostname(own, sizeof own - 1) != 0) return false;
    return strcasecmp(name, own) == 0;
}

} // namespace platform
