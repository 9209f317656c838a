// The request reader over bytes alone. The first byte picks a chunk size;
// the rest is the client's input, read once whole and once in chunks of
// that size. Both readings must agree, and what they agree on must hold
// together: a complete line had its line feed, a long input without one
// overflowed, and no byte is passed on twice or made up.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "relay/RequestReader.h"

using namespace fuzzsupport;

namespace {

struct Reading {
    bool complete = false;
    bool overflowed = false;
    std::string text, host, port, passOn;
    bool operator==(const Reading&) const = default;
};

Reading Read(const char* bytes, size_t size, size_t chunk)
{
    CRequestReader reader;
    Reading r;
    for (size_t at = 0; at < size; at += chunk) {
        const size_t n = std::min(chunk, size - at);
        // After the line the session relays its client's chunks whole.
        if (r.complete) {
            r.passOn.append(bytes + at, n);
            continue;
        }
        const CRequestReader::Result result = reader.Take(bytes + at, static_cast<int>(n));
        if (result.bComplete && result.bOverflowed) Fail("a line both complete and overflowed");
        r.passOn += result.passOn;
        r.complete = result.bComplete;
        r.overflowed = result.bOverflowed;
        if (r.overflowed) break;
    }
    r.text = reader.GetText().GetString();
    r.host = reader.GetHost().GetString();
    r.port = reader.GetPort().GetString();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const size_t chunk = 1 + data[0] % 64;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t n = size - 1;

    const Reading whole = Read(bytes, n, n ? n : 1);
    const Reading chunked = Read(bytes, n, chunk);
    if (!(whole == chunked)) Fail("whole and in chunks of " + std::to_string(chunk) + " read differently");

    const bool bHasLineFeed = std::memchr(bytes, '\n', n) != nullptr;
    if (whole.complete && !bHasLineFeed) Fail("complete without a line feed");
    if (!whole.complete && !whole.overflowed && n > static_cast<size_t>(CRequestReader::kMaxRequestBytes))
        Fail("more than the bound read without a line end or an overflow");
    if (whole.text.size() + whole.passOn.size() > n) Fail("more bytes came out than went in");
    if (whole.text.find('\0') != std::string::npos) Fail("a zero byte in the request text");
    if (whole.host.find(' ') != std::string::npos) Fail("a blank in the host text");
    if (whole.text.size() > static_cast<size_t>(CRequestReader::kMaxRequestBytes) + 1) Fail("the request text outgrew its bound");
    return 0;
}
