#include "qt/displaycheck.h"

#include <xcb/xcb.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace platform {
namespace {

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The form every X display name has, [protocol/][host]:display[.screen].
// libxcb's own parse error cannot tell: from 1.17 on it also reports one
// for a well-formed "unix:N" when no server listens there.
bool hasDisplayNameForm(const std::string& name)
{
    const size_t colon = name.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string_view rest = std::string_view(name).substr(colon + 1);
    const size_t dot = rest.find('.');
    auto digits = [](std::string_view part) {
        return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return digits(rest.substr(0, dot)) && (dot == std::string_view::npos || digits(rest.substr(dot + 1)));
}

// "unix:N[.S]" names display N on this host's local socket, as ":N[.S]"
// does. libxcb 1.17 reads what follows "unix:" as a socket's path, so
// neither it nor the toolkit opens such a name any more: both are given
// the form every libxcb opens.
std::string localSocketForm(const std::string& name)
{
    if (name.rfind("unix:", 0) != 0 || name.find(':', 5) != std::string::npos || !hasDisplayNameForm(name))
        return name;
    return name.substr(4);
}

// The X display as the user named it, for what the program says.
std::string& namedDisplay()
{
    static std::string name;
    return name;
}

// Empty when the X display `name` (any form libxcb takes: ":N", ":N.S",
// "host:N.S", "unix:N", ...) accepts a connection and has the screen it
// names; otherwise why not, or "-" when no reason is worth a word.
std::string xDisplayFault(const std::string& name)
{
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(name.c_str(), &screen);
    const int error = xcb_connection_has_error(connection);
    std::string fault;
    if (error == XCB_CONN_CLOSED_PARSE_ERR) {
        fault = hasDisplayNameForm(name) ? "-" : "not an X display name";
    } else if (error == XCB_CONN_CLOSED_INVALID_SCREEN) {
        fault = "it has no screen " + std::to_string(screen);
    } else if (error != 0) {
        fault = "-";
    } else if (screen >= xcb_setup_roots_length(xcb_get_setup(connection))) {
        fault = "it has no screen " + std::to_string(screen);
    }
    xcb_disconnect(connection);
    return fault;
}

// A compositor answers a round trip: the display's registry is asked
// for, then a sync, whose callback's done event must come back (the wire
// protocol: object id, then size << 16 | opcode, in host byte order).
bool compositorAnswers(int fd)
{
    const uint32_t requests[] = {1, (12u << 16) | 1, 2, 1, (12u << 16) | 0, 3};
    if (send(fd, requests, sizeof requests, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof requests)) return false;
    std::vector<unsigned char> events;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (events.size() < (1u << 20)) {
        size_t at = 0;
        while (events.size() - at >= 8) {
            uint32_t header[2];
            std::memcpy(header, events.data() + at, sizeof header);
            const uint32_t size = header[1] >> 16;
            if (size < 8) return false;
            if (header[0] == 3 && (header[1] & 0xffff) == 0) return true;
            if (events.size() - at < size) break;
            at += size;
        }
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(at));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) return false;
        unsigned char chunk[4096];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        events.insert(events.end(), chunk, chunk + n);
    }
    return false;
}

bool compositorAt(const std::string& path)
{
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && compositorAnswers(fd);
    close(fd);
    return ok;
}

// A Wayland display is a socket: a path, or a name in the runtime folder.
bool waylandReachable(const std::string& name)
{
    if (name.empty()) return false;
    if (name[0] == '/') return compositorAt(name);
    std::string runtime = environment("XDG_RUNTIME_DIR");
    return !runtime.empty() && compositorAt(runtime + "/" + name);
}

std::vector<std::string> platformList(const std::string& text)
{
    std::vector<std::string> names;
    for (size_t begin = 0; begin <= text.size();) {
        size_t end = text.find(';', begin);
        if (end == std::string::npos) end = text.size();
        if (end > begin) names.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return names;
}

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

} // namespace

std::string PrepareDisplay()
{
    // The toolkit takes the first platform of the list that loads; without
    // a list it uses X or Wayland, whichever the session offers.
    const std::string named = environment("QT_QPA_PLATFORM");
    std::vector<std::string> platforms = platformList(named);
    if (platforms.empty()) platforms = {"xcb", "wayland"};
    const std::string x = environment("DISPLAY");
    namedDisplay() = x;
    const std::string xOpened = localSocketForm(x);
    if (xOpened != x) setenv("DISPLAY", xOpened.c_str(), 1);
    std::string wayland = environment("WAYLAND_DISPLAY");
    // The Wayland client library's own default, when Wayland was asked for.
    if (wayland.empty() && !named.empty()) wayland = "wayland-0";

    std::string xFault = "-";
    bool waylandOpens = false;
    bool wantsX = false, wantsWayland = false;
    for (const std::string& platform : platforms) {
        if (startsWith(platform, "xcb")) {
            wantsX = true;
        } else if (startsWith(platform, "wayland")) {
            wantsWayland = true;
        } else {
            return {}; // offscreen, vnc and the like need no display
        }
    }
    if (wantsX && !x.empty()) xFault = xDisplayFault(xOpened);
    if (wantsWayland && !wayland.empty()) waylandOpens = waylandReachable(wayland);
    const bool xOpens = xFault.empty();
    if (xOpens || waylandOpens) {
        if (named.empty() && xOpens != waylandOpens) setenv("QT_QPA_PLATFORM", xOpens ? "xcb" : "wayland", 1);
        return {};
    }
    if (wantsX && !x.empty()) return "cannot open display " + x + (xFault == "-" ? "" : " (" + xFault + ")");
    if (wantsWayland && !wayland.empty()) return "cannot open Wayland display " + wayland;
    return "no display found (set DISPLAY, or run with --no-window)";
}

std::string UnopenedDisplay()
{
    const std::string platform = environment("QT_QPA_PLATFORM");
    std::string wayland = environment("WAYLAND_DISPLAY");
    if (startsWith(platform, "wayland")) return "cannot open Wayland display " + (wayland.empty() ? "wayland-0" : wayland);
    const std::string x = namedDisplay().empty() ? environment("DISPLAY") : namedDisplay();
    if (!x.empty()) return "cannot open display " + x;
    if (!wayland.empty()) return "cannot open Wayland display " + wayland;
    return "no display found (set DISPLAY, or run with --no-window)";
}

} // namespace platform
