/*
 * Turns the error number of a failed listen into one sentence for the user, with a remedy where
 * the code has one. ReportListenFailure gets its wording from ListenFailureText, prints it to
 * standard error and returns the same string, so both outputs agree.
 */
#include "afx/listenfailure.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "win32/winsock.h"

namespace platform {
namespace {

CString programPath()
{
    char path[PATH_MAX];
    // Without a resolvable link the bare name stands in, so the suggested command still reads as a
    // sentence.
    if (!realpath("/proc/self/exe", path)) return "quorvane";
    return path;
}

} // namespace

CString ListenFailureText(UINT port, const char* address, int error, PortChoice choice)
{
    CString text;
    // Null and empty both count as no address given.
    const bool named = address && *address;
    switch (error) {
    case WSAEACCES:
        text.Format("port %u needs privileges: run `sudo setcap cap_net_bind_service=+ep %s`%s", port,
                    programPath().GetString(), choice == PortChoice::Free ? " or pick a port above 1023" : "");
        break;
    case WSAEADDRINUSE: text.Format("port %u is in use", port); break;
    case WSAEADDRNOTAVAIL:
        text.Format("port %u cannot be taken: %s is not an address of this host", port, named ? address : "the address");
        break;
    case WSAEINVAL:
        // This error has two readings here; the port range is tested first, so that an oversized
        // number is not blamed on the address.
        if (port > 65535)
            text.Format("port %u cannot be taken: port numbers go up to 65535", port);
        else
            text.Format("port %u cannot be taken: \"%s\" is neither an IP address nor a name that resolves", port,
                        named ? address : "");
        break;
    case WSAEMFILE:
    case WSAENOBUFS: text.Format("port %u cannot be taken: the program has no sockets to spare", port); break;
    default: text.Format("port %u cannot be taken (error %d)", port, error); break;
    }
    return text;
}

CString ReportListenFailure(UINT port, const char* address, int error, PortChoice choice)
{
    CString text = ListenFailureText(port, address, error, choice);
    std::fprintf(stderr, "quorvane: %s\n", text.GetString());
    return text;
}

} // namespace platform
