// The PROXY protocol header over bytes alone: versions 1 and 2, what they
// carry, where they end, and every way they can be wrong, told as soon as
// the bytes so far cannot begin a good header.
#include <gtest/gtest.h>

#include <string>

#include "afx/proxyheader.h"

namespace {

using platform::ProxyHeader;
using Status = ProxyHeader::Status;

// The length is given because the fifth byte is a zero: built from the literal alone, the string
// would end after the first four bytes.
const std::string kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A v2 header: version/command, family/protocol, the block after the
// length (its length is counted here).
std::string V2(unsigned char versionCommand, unsigned char family, const std::string& block)
{
    // The fixed part comes to 16 bytes: 12 of signature, one each for the two codes, and two for
    // the length. The length counts the block alone, high byte first, so a 12-byte block gives 0,
    // 12 and a whole header of 28 bytes.
    std::string header = kV2Signature;
    header += static_cast<char>(versionCommand);
    header += static_cast<char>(family);
    header += static_cast<char>(block.size() >> 8);
    header += static_cast<char>(block.size() & 0xff);
    return header + block;
}

// Takes ints so that values above 127 can be written in braces without a narrowing error. Zeros
// are kept, as each byte is appended singly.
std::string Bytes(std::initializer_list<int> values)
{
    std::string bytes;
    for (int v : values) bytes += static_cast<char>(v);
    return bytes;
}

const std::string kV4Block = Bytes({192, 0, 2, 7, 10, 0, 0, 1, 0x1f, 0x90, 0, 23}); // 192.0.2.7:8080 -> 10.0.0.1:23
// Two 16-byte addresses and two ports make 36 bytes, so a header with this block is 52 long. The
// source port 0x04d2 is 1234: 4 * 256 + 210.
const std::string kV6Block = Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5,
                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x04, 0xd2, 0, 23});
// The same layout and length as kV6Block, but with ::ffff: in front of both addresses, which
// therefore have to be told as IPv4 although the header says IPv6.
const std::string kMappedBlock = Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 4,
                                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0, 80, 0, 23});

// The fields with defaults count only for some statuses: an Incomplete row needs the first three
// alone, a Bad row adds its reason in `source`, and a local one leaves both addresses empty.
// `bytes` is a std::string because v2 headers contain zeros.
struct Case {
    const char* what;
    std::string bytes;
    Status status;
    int version = 0;
    size_t consumed = 0;
    bool isLocal = false;
    const char* source = ""; // address:port, or the reason when bad
    const char* destination = "";
};

// Puts no brackets around IPv6, so the port is simply what follows the last colon, as in
// "2001:db8::5:1234".
std::string Text(const platform::SocketAddress& address)
{
    return platform::AddressText(address) + ":" + std::to_string(address.port());
}

TEST(ProxyHeader, ReadsEachForm)
{
    const std::string v1 = "PROXY TCP4 192.0.2.7 10.0.0.1 8080 23\r\n";
    const std::string ffff = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    const std::string v1Tcp6 = "PROXY TCP6 " + ffff + " " + ffff + " 65535 65535\r\n";
    // This reaches the limit exactly: 14 bytes up to the first address, two addresses of 39, two
    // ports of 5, three blanks and CR LF make 107. The TCP6 line above is three shorter, its
    // protocol word having four letters instead of seven.
    const std::string v1Longest = "PROXY UNKNOWN " + ffff + " " + ffff + " 65535 65535\r\n";
    const std::string v1Mapped = "PROXY TCP6 ::ffff:198.51.100.4 ::ffff:10.0.0.1 80 23\r\n";
    const std::string v1Unknown = "PROXY UNKNOWN 1.2.3.4 5.6.7.8 1 2\r\n";
    // Bytes after a header are not counted in `consumed`, but a v2 block is counted whole, even
    // what follows its addresses: 16 + 12 + 5 of TLV is 33, and LOCAL with 216 unread bytes is
    // 232. Among the bad rows, "v1 never ending" is 6 + 101 = 107 bytes without a line end, so no
    // later byte could bring it within the limit. The v2 row cut to 13 bytes is refused on its
    // version alone, before its length has arrived.
    const Case cases[] = {
        {"v1 TCP4, then the client's bytes", v1 + "host 23\r\n", Status::Done, 1, v1.size(), false, "192.0.2.7:8080", "10.0.0.1:23"},
        {"v1 TCP6", "PROXY TCP6 2001:db8::5 ::1 1234 23\r\n", Status::Done, 1, 36, false, "2001:db8::5:1234", "::1:23"},
        {"v1 TCP6 with mapped addresses", v1Mapped, Status::Done, 1, v1Mapped.size(), false, "198.51.100.4:80", "10.0.0.1:23"},
        {"v1 TCP6 at its longest", v1Tcp6, Status::Done, 1, v1Tcp6.size(), false, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff:65535",
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff:65535"},
        {"v1 at its longest, 107 bytes", v1Longest, Status::Done, 1, 107, true},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", Status::Done, 1, 15, true},
        {"v1 UNKNOWN with addresses", v1Unknown + "x", Status::Done, 1, v1Unknown.size(), true},
        {"v2 PROXY TCP4 and more", V2(0x21, 0x11, kV4Block) + "host 23\r\n", Status::Done, 2, 28, false, "192.0.2.7:8080", "10.0.0.1:23"},
        {"v2 PROXY TCP6", V2(0x21, 0x21, kV6Block), Status::Done, 2, 52, false, "2001:db8::5:1234", "::1:23"},
        {"v2 PROXY TCP6, mapped", V2(0x21, 0x21, kMappedBlock), Status::Done, 2, 52, false, "198.51.100.4:80", "10.0.0.1:23"},
        {"v2 with TLVs after the addresses", V2(0x21, 0x11, kV4Block + Bytes({0x05, 0, 2, 'i', 'd'})), Status::Done, 2, 33, false,
         "192.0.2.7:8080", "10.0.0.1:23"},
        {"v2 LOCAL, no addresses", V2(0x20, 0x00, ""), Status::Done, 2, 16, true},
        {"v2 LOCAL with a UNIX block", V2(0x20, 0x31, std::string(216, 'x')), Status::Done, 2, 232, true},

        {"nothing yet", "", Status::Incomplete},
        {"part of v1's signature", "PROX", Status::Incomplete},
        {"v1 without its line end", "PROXY TCP4 192.0.2.7 10.0.0.1 8080 23\r", Status::Incomplete},
        {"part of v2's signature", kV2Signature.substr(0, 7), Status::Incomplete},
        {"v2's fixed part, not its addresses", V2(0x21, 0x11, kV4Block).substr(0, 20), Status::Incomplete},
        {"v2 signature alone", kV2Signature, Status::Incomplete},

        {"a telnet client's line", "host 23\r\n", Status::Bad, 0, 0, false, "not a PROXY protocol header"},
        {"lower case", "proxy TCP4", Status::Bad, 0, 0, false, "not a PROXY protocol header"},
        {"v1 without its blank", "PROXY\r\n", Status::Bad, 0, 0, false, "not a PROXY protocol header"},
        {"v1 longer than 107 bytes", "PROXY UNKNOWN " + std::string(93, 'x') + "\r\n", Status::Bad, 0, 0, false,
         "a v1 header longer than 107 bytes"},
        {"v1 never ending", "PROXY " + std::string(101, 'x'), Status::Bad, 0, 0, false, "a v1 header longer than 107 bytes"},
        {"v1 ended by LF alone", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", Status::Bad, 0, 0, false, "a v1 header that does not end in CR LF"},
        {"v1 UDP", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", Status::Bad, 0, 0, false,
         "a v1 header for another protocol than TCP4, TCP6 or UNKNOWN"},
        {"v1 TCP4 with IPv6", "PROXY TCP4 ::1 ::1 1 2\r\n", Status::Bad, 0, 0, false, "a v1 header whose addresses are not of its family"},
        {"v1 TCP6 with IPv4", "PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n", Status::Bad, 0, 0, false,
         "a v1 header whose addresses are not of its family"},
        {"v1 shorthand address", "PROXY TCP4 10.1 5.6.7.8 1 2\r\n", Status::Bad, 0, 0, false, "a v1 header with a bad address"},
        {"v1 two blanks", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", Status::Bad, 0, 0, false, "a v1 header with a bad address"},
        {"v1 port too large", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", Status::Bad, 0, 0, false, "a v1 header with a bad port"},
        {"v1 port missing", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", Status::Bad, 0, 0, false, "a v1 header with a bad port"},
        {"v1 a field too many", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", Status::Bad, 0, 0, false, "a v1 header with a bad port"},
        {"v2 version 1", V2(0x11, 0x11, kV4Block), Status::Bad, 0, 0, false, "a v2 header of another version"},
        {"v2 version told at byte 13", V2(0x31, 0x11, kV4Block).substr(0, 13), Status::Bad, 0, 0, false,
         "a v2 header of another version"},
        {"v2 command 2", V2(0x22, 0x11, kV4Block), Status::Bad, 0, 0, false, "a v2 header with a command other than LOCAL or PROXY"},
        {"v2 UDP over IPv4", V2(0x21, 0x12, kV4Block), Status::Bad, 0, 0, false,
         "a v2 header for another protocol than TCP over IPv4 or IPv6"},
        {"v2 UNIX stream", V2(0x21, 0x31, std::string(216, 'x')), Status::Bad, 0, 0, false,
         "a v2 header for another protocol than TCP over IPv4 or IPv6"},
        {"v2 PROXY unspecified", V2(0x21, 0x00, ""), Status::Bad, 0, 0, false,
         "a v2 header for another protocol than TCP over IPv4 or IPv6"},
        {"v2 TCP4 block too short", V2(0x21, 0x11, kV4Block.substr(0, 11)), Status::Bad, 0, 0, false,
         "a v2 header too short for its addresses"},
        {"v2 TCP6 with a TCP4 block", V2(0x21, 0x21, kV4Block), Status::Bad, 0, 0, false, "a v2 header too short for its addresses"},
        {"v2 signature wrong in its last byte", kV2Signature.substr(0, 11) + "X", Status::Bad, 0, 0, false,
         "not a PROXY protocol header"},
    };
    for (const Case& c : cases) {
        // Pointer and size go in together, since a zero byte inside a v2 header must not end it.
        const ProxyHeader h = platform::ParseProxyHeader(c.bytes.data(), c.bytes.size());
        // A wrong status stops the test, as the fields checked below depend on it; the parser's
        // reason is printed to show why.
        ASSERT_EQ(c.status, h.status) << c.what << ": " << h.reason;
        if (c.status == Status::Bad) {
            EXPECT_EQ(c.source, h.reason) << c.what;
        }
        // Incomplete and Bad rows are finished here: version, length and addresses are compared
        // only for a complete header.
        if (c.status != Status::Done) continue;
        EXPECT_EQ(c.version, h.version) << c.what;
        EXPECT_EQ(c.consumed, h.consumed) << c.what;
        EXPECT_EQ(c.isLocal, h.isLocal) << c.what;
        // A local header has to leave the source empty even when it carried addresses, as the v1
        // UNKNOWN rows do, so there is no address text to compare.
        if (c.isLocal) {
            EXPECT_TRUE(h.source.empty()) << c.what;
            continue;
        }
        EXPECT_EQ(c.source, Text(h.source)) << c.what;
        EXPECT_EQ(c.destination, Text(h.destination)) << c.what;
    }
}

// Fed a byte at a time, a good header is incomplete up to its last byte
// and done from there on, whatever follows.
TEST(ProxyHeader, IsIncompleteUntilItsLastByte)
{
    // Both versions are covered, with v2 in three lengths: 28, 52 and, with an empty block, 16,
    // where the fixed part alone completes the header.
    for (const std::string& header : {std::string("PROXY TCP4 192.0.2.7 10.0.0.1 8080 23\r\n"), V2(0x21, 0x11, kV4Block),
                                      V2(0x21, 0x21, kV6Block), V2(0x20, 0x00, "")}) {
        // The added bytes let the loop go past the end of the header, to show that they change
        // neither the status nor the length.
        const std::string bytes = header + "after";
        // Runs from no bytes at all to all of them. For the 28-byte header, 0 to 27 have to be
        // Incomplete and 28 to 33 Done.
        for (size_t n = 0; n <= bytes.size(); ++n) {
            // Each call starts again from the first byte with a longer prefix; nothing is carried
            // over from the previous call.
            const ProxyHeader h = platform::ParseProxyHeader(bytes.data(), n);
            ASSERT_EQ(n < header.size() ? Status::Incomplete : Status::Done, h.status) << n << " bytes: " << h.reason;
            if (h.status == Status::Done) {
                // `consumed` stays at the header's own length while `n` grows, which is how a
                // caller finds where the client's data begins.
                EXPECT_EQ(header.size(), h.consumed);
            }
        }
    }
}

} // namespace
