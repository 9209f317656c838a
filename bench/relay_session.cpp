/*
 * Opens a client's socket on loopback, straight to the destination or through the relay's
 * greeting, request line and confirmation. OpenPath connects, then calls ReadDialogue on each side
 * of sending the request, and closes the socket itself when a step fails, so a caller owns a
 * descriptor only when the result is not -1.
 */
#include "relay_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback_io.h"

namespace benchsupport {

namespace {

// Each of the two waits gets this bound afresh.
constexpr double kDialogueSeconds = 10;

// Reads the relay's dialogue up to `text`; what came after it is the
// destination's and is kept in `early`.
bool ReadDialogue(int fd, const std::string& text, std::string& early)
{
    std::string seen;
    if (testsupport::ReadUntilText(fd, seen, text, testsupport::Deadline(kDialogueSeconds)) !=
        testsupport::ReadEnd::Matched)
        return false;
    // A read can run past the text: after "OK!\n\rhello", `early` holds "hello".
    early = seen.substr(seen.find(text) + text.size());
    return true;
}

} // namespace

int ConnectTo(uint16_t port)
{
    int fd = testsupport::ConnectToLoopback(port);
    int on = 1;
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

int OpenPath(bool viaRelay, uint16_t relayPort, uint16_t destinationPort, std::string& early)
{
    early.clear();
    if (!viaRelay) return ConnectTo(destinationPort);
    int fd = ConnectTo(relayPort);
    std::string ignored;
    if (fd < 0 || !ReadDialogue(fd, "Enter <hostname> <port> :", ignored)) {
        if (fd >= 0) close(fd);
        return -1;
    }
    std::string request = "127.0.0.1 " + std::to_string(destinationPort) + "\r\n";
    if (!testsupport::SendAll(fd, request) || !ReadDialogue(fd, "OK!\n\r", early)) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace benchsupport
