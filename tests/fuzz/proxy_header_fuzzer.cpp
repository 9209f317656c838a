// The PROXY header reader over bytes alone. The input is read whole and
// then from each of its beginnings: the answers must run Incomplete until
// one point and then stay the same answer (a Done with the same header, or
// a Bad with the same reason) however many bytes follow, and what a Done
// says must hold together with the bytes it read.
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "afx/proxyheader.h"
#include "fuzz_support.h"

using namespace fuzzsupport;
using platform::ProxyHeader;

namespace {

bool Same(const ProxyHeader& a, const ProxyHeader& b)
{
    return a.status == b.status && a.reason == b.reason && a.version == b.version && a.consumed == b.consumed &&
           a.isLocal == b.isLocal && a.source.length == b.source.length && a.destination.length == b.destination.length &&
           std::memcmp(&a.source.storage, &b.source.storage, sizeof a.source.storage) == 0 &&
           std::memcmp(&a.destination.storage, &b.destination.storage, sizeof a.destination.storage) == 0;
}

void CheckDone(const ProxyHeader& h, const uint8_t* data, size_t size)
{
    if (h.consumed == 0 || h.consumed > size) Fail("a header longer than its bytes");
    if (h.version == 1) {
        if (h.consumed > platform::kMaxProxyV1Bytes) Fail("a v1 header over 107 bytes");
        if (std::memcmp(data, "PROXY ", 6) != 0) Fail("a v1 header without its signature");
        if (data[h.consumed - 2] != '\r' || data[h.consumed - 1] != '\n') Fail("a v1 header not ended by CR LF");
        if (std::memchr(data, '\n', h.consumed - 1)) Fail("a v1 header read past its first line feed");
    } else if (h.version == 2) {
        if (h.consumed < 16 || h.consumed != 16 + ((size_t{data[14]} << 8) | data[15])) Fail("a v2 header of another length than it says");
        if ((data[12] >> 4) != 2) Fail("a v2 header of another version");
    } else {
        Fail("a header of no version");
    }
    if (h.isLocal) {
        if (!h.source.empty() || !h.destination.empty()) Fail("a local header with addresses");
        return;
    }
    for (const platform::SocketAddress* a : {&h.source, &h.destination}) {
        if (a->family() != AF_INET && a->family() != AF_INET6) Fail("an address of no family");
        if (platform::AddressText(*a).empty()) Fail("an address without text");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ProxyHeader whole = platform::ParseProxyHeader(data, size);
    if (whole.status == ProxyHeader::Status::Done) CheckDone(whole, data, size);
    if (whole.status == ProxyHeader::Status::Bad && whole.reason.empty()) Fail("bad without a reason");

    bool settled = false;
    ProxyHeader first;
    for (size_t n = 0; n <= size; ++n) {
        const ProxyHeader h = platform::ParseProxyHeader(data, n);
        if (!settled) {
            if (h.status == ProxyHeader::Status::Incomplete) continue;
            settled = true;
            first = h;
            if (h.status == ProxyHeader::Status::Done && h.consumed != n) Fail("done before its last byte, or after it");
            continue;
        }
        if (!Same(first, h)) Fail("the answer changed after " + std::to_string(n - 1) + " bytes");
    }
    if (settled != (whole.status != ProxyHeader::Status::Incomplete)) Fail("whole and by beginnings disagree");
    if (whole.status == ProxyHeader::Status::Incomplete && size >= platform::kMaxProxyV1Bytes && data[0] == 'P')
        Fail("a v1 header still incomplete at 107 bytes");
    return 0;
}
