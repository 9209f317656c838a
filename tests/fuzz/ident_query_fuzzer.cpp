// Sends each input as one query to a real ident responder over loopback
// (an empty input ends the client's side without asking) and checks the
// answer: exactly one reply line of the three kinds, numbers as the query
// gave them, then the connection closed and every descriptor released.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "ident/IdentSocket.h"
#include "ident_reply_model.h"

using namespace fuzzsupport;

namespace {

struct Harness {
    CIdentSocket listener;
    unsigned port = 0;
    int baselineDescriptors = 0;
};

Harness& GetHarness()
{
    static Harness* pHarness = [] {
        EnsureSockets();
        auto* h = new Harness; // never freed: the responder serves the whole run
        h->port = testsupport::FreeLoopbackPort();
        h->listener.SetReport(&Recorded());
        h->listener.Start(h->port);
        if (h->listener.m_hSocket == INVALID_SOCKET) Fail("the ident responder did not start");
        platform::ProcessPendingEvents();
        h->baselineDescriptors = CountOpenDescriptors();
        return h;
    }();
    return *pHarness;
}

// The reply a query of these bytes must get when it arrives in one piece:
// the responder reads at most 1023 bytes of it as text. No relay session
// is open here, so a well-formed pair is never one of ours.
std::string ExpectedReply(const uint8_t* data, size_t size)
{
    const IdentPairModel m =
        ModelIdentQuery(std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 1023)));
    return m.first + " , " + m.second +
           (m.numbersRead == 2 ? " : ERROR : HIDDEN-USER\n\r" : " : ERROR : INVALID-PORT\n\r");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Harness& h = GetHarness();
    Recorded().lines.clear();
    const int nQueriesBefore = CIdentSocket::GetQueryCountForTests();
    const int fd = ConnectPatiently(h.port);
    if (fd < 0) Fail(std::string("the responder refused a connection: ") + strerror(errno));
    if (!platform::RunUntil([&] { return CIdentSocket::GetQueryCountForTests() > nQueriesBefore; }, kStepWaitMs))
        Fail("the responder did not accept the query connection");

    // One send, so the query lands whole in the responder's one receive.
    if (size == 0) {
        shutdown(fd, SHUT_WR);
    } else if (send(fd, data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
        Fail("the query did not go out in one piece");
    }

    std::string reply;
    int error = 0;
    bool bOpen = true;
    ReadWatch watch(fd, [&] {
        if (bOpen) bOpen = ReadAvailable(fd, reply, error);
        if (!bOpen) watch.Stop();
    });
    if (!platform::RunUntil([&] { return !bOpen; }, kEndWaitMs))
        Fail("the responder did not close the connection; received so far: " + reply);
    watch.Stop();
    close(fd);

    // A query longer than one receive leaves bytes unread, so the close may
    // come as a reset, but only after the whole reply.
    const std::string expected = ExpectedReply(data, size);
    if (reply != expected)
        Fail("reply \"" + reply + "\" where \"" + expected + "\" was due (read error " + std::to_string(error) + ")");
    if (error != 0 && size <= 1024) Fail("the connection was reset: " + std::string(strerror(error)));

    if (!platform::RunUntil([&] {
            return CIdentSocket::GetQueryCountForTests() == 0 && CountOpenDescriptors() == h.baselineDescriptors;
        }, kStepWaitMs))
        Fail("query connections left open: " + std::to_string(CIdentSocket::GetQueryCountForTests()) +
             ", descriptors " + std::to_string(CountOpenDescriptors()) + " (" +
             std::to_string(h.baselineDescriptors) + " before)");
    return 0;
}
