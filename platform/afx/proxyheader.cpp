/*
 * Parses a PROXY protocol header at the start of a buffer, in the text form (v1) or the binary
 * form (v2). ParseProxyHeader picks the parser by signature, and both parsers fill the same
 * result. A default-made result means that the bytes fit so far but are too few; since nothing is
 * kept between calls, the caller tries again with a longer buffer that still begins at the first
 * byte. Once the status is Done, consumed is the offset at which the connection's own data starts.
 */
#include "afx/proxyheader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "afx/netmatch.h"

namespace platform {
namespace {

constexpr char kV1Signature[] = "PROXY ";
constexpr size_t kV1SignatureLength = sizeof kV1Signature - 1;
constexpr uint8_t kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr size_t kV2FixedBytes = 16;

ProxyHeader Bad(std::string reason)
{
    ProxyHeader header;
    header.status = ProxyHeader::Status::Bad;
    header.reason = std::move(reason);
    return header;
}

// Compares no more than the bytes at hand, so a partial signature such as "PRO" matches too; the
// caller has to check the length before it takes the signature as complete.
bool BeginsWith(const uint8_t* bytes, size_t length, const void* signature, size_t signatureLength)
{
    return std::memcmp(bytes, signature, std::min(length, signatureLength)) == 0;
}

// 1 to 5 decimal digits, 0 to 65535.
bool ParsePort(std::string_view text, uint16_t& port)
{
    // Five digits give at most 99999, so the sum cannot overflow. Leading zeros are accepted here,
    // unlike in addresses: 00080 is port 80.
    if (text.empty() || text.size() > 5) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// The next field up to a single blank, or to the end for the last one.
std::string_view NextField(std::string_view& rest, bool last)
{
    // Two blanks in a row give an empty field, and a missing field is empty as well; the address
    // and port parsers refuse both. The last field keeps any blank inside it, which ParsePort
    // refuses as a non-digit.
    const size_t blank = last ? std::string_view::npos : rest.find(' ');
    std::string_view field = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    return field;
}

ProxyHeader ParseV1(const uint8_t* bytes, size_t length)
{
    // The search stops at the v1 limit, so a line feed in data further on is not taken for the end
    // of the header.
    const size_t searched = std::min(length, kMaxProxyV1Bytes);
    const auto* text = reinterpret_cast<const char*>(bytes);
    const void* lineFeed = std::memchr(text, '\n', searched);
    if (!lineFeed) {
        if (length >= kMaxProxyV1Bytes) return Bad("a v1 header longer than 107 bytes");
        return {};
    }
    const size_t end = static_cast<size_t>(static_cast<const char*>(lineFeed) - text);
    if (end == 0 || text[end - 1] != '\r') return Bad("a v1 header that does not end in CR LF");
    // The length cannot wrap below zero: the signature ends in a blank, so a CR just before the
    // line feed lies at index 6 or later.
    std::string_view rest(text + kV1SignatureLength, end - 1 - kV1SignatureLength);

    ProxyHeader header;
    header.status = ProxyHeader::Status::Done;
    header.version = 1;
    // end is the index of the line feed, so one more is the byte count: "PROXY UNKNOWN" with CR LF
    // has its line feed at 14 and consumes 15.
    header.consumed = end + 1;
    const std::string_view protocol = NextField(rest, false);
    if (protocol == "UNKNOWN") {
        // Whatever follows is to be ignored.
        header.isLocal = true;
        return header;
    }
    if (protocol != "TCP4" && protocol != "TCP6") return Bad("a v1 header for another protocol than TCP4, TCP6 or UNKNOWN");
    const std::string_view sourceText = NextField(rest, false);
    const std::string_view destinationText = NextField(rest, false);
    const std::string_view sourcePortText = NextField(rest, false);
    const std::string_view destinationPortText = NextField(rest, true);
    IpAddress source, destination;
    uint16_t sourcePort = 0, destinationPort = 0;
    if (!ParseIpAddress(sourceText, source) || !ParseIpAddress(destinationText, destination))
        return Bad("a v1 header with a bad address");
    // TCP6 may carry an IPv4-mapped address, which reads as IPv4; TCP4
    // carries nothing but dotted IPv4.
    const bool wantV4 = protocol == "TCP4";
    // The family is judged from the text, because a mapped address has already lost its v6 mark in
    // the parsed form. A colon means IPv6 notation.
    const auto isOfFamily = [wantV4](std::string_view text) { return wantV4 == (text.find(':') == std::string_view::npos); };
    if (!isOfFamily(sourceText) || !isOfFamily(destinationText)) return Bad("a v1 header whose addresses are not of its family");
    if (!ParsePort(sourcePortText, sourcePort) || !ParsePort(destinationPortText, destinationPort))
        return Bad("a v1 header with a bad port");
    // Under TCP6 the two ends may come out in different families, when one address is mapped and
    // the other is not.
    header.source = ToSocketAddress(source, sourcePort);
    header.destination = ToSocketAddress(destination, destinationPort);
    return header;
}

IpAddress AddressFromBytes(const uint8_t* bytes, bool v6)
{
    IpAddress address;
    if (v6) {
        static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        // The nested call passes false for v6, so it copies the four IPv4 bytes and goes no
        // deeper.
        if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0) return AddressFromBytes(bytes + 12, false);
        address.v6 = true;
        std::memcpy(address.bytes.data(), bytes, 16);
    } else {
        std::memcpy(address.bytes.data(), bytes, 4);
    }
    return address;
}

uint16_t BigEndian16(const uint8_t* bytes)
{
    // The high byte comes first: 0x01 0xBB gives 256 + 187 = 443.
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

ProxyHeader ParseV2(const uint8_t* bytes, size_t length)
{
    if (length < kV2FixedBytes) {
        // What is there can already be wrong.
        if (length > 12 && (bytes[12] >> 4) != 2) return Bad("a v2 header of another version");
        if (length > 12 && (bytes[12] & 0x0f) > 1) return Bad("a v2 header with a command other than LOCAL or PROXY");
        return {};
    }
    const uint8_t versionAndCommand = bytes[12];
    const uint8_t familyAndProtocol = bytes[13];
    // Counts everything after the 16 fixed bytes, trailing TLVs included, so it may be larger than
    // the addresses need.
    const size_t addressLength = BigEndian16(bytes + 14);
    if ((versionAndCommand >> 4) != 2) return Bad("a v2 header of another version");
    const uint8_t command = versionAndCommand & 0x0f;
    if (command > 1) return Bad("a v2 header with a command other than LOCAL or PROXY");
    const bool local = command == 0;
    size_t needed = 0;
    // For LOCAL the family byte is not looked at, yet its block is still waited for and counted in
    // consumed, so that the data after it starts at the right place.
    if (!local) {
        // Two addresses and two 2-byte ports: 4 + 4 + 2 + 2 = 12 for IPv4, 16 + 16 + 2 + 2 = 36
        // for IPv6.
        if (familyAndProtocol == 0x11)
            needed = 12;
        else if (familyAndProtocol == 0x21)
            needed = 36;
        else
            return Bad("a v2 header for another protocol than TCP over IPv4 or IPv6");
        if (addressLength < needed) return Bad("a v2 header too short for its addresses");
    }
    // Comes after the checks above, so a header that is already wrong is refused at once and not
    // held open for its remaining bytes.
    if (length < kV2FixedBytes + addressLength) return {};

    ProxyHeader header;
    header.status = ProxyHeader::Status::Done;
    header.version = 2;
    header.consumed = kV2FixedBytes + addressLength;
    header.isLocal = local;
    if (local) return header;
    // Addresses, then ports; what follows them (TLVs) is not needed.
    const uint8_t* block = bytes + kV2FixedBytes;
    const bool v6 = familyAndProtocol == 0x21;
    const size_t size = v6 ? 16 : 4;
    // The ports follow both addresses: at offsets 8 and 10 for IPv4, 32 and 34 for IPv6. The check
    // against needed has made sure that the block reaches that far.
    header.source = ToSocketAddress(AddressFromBytes(block, v6), BigEndian16(block + 2 * size));
    header.destination = ToSocketAddress(AddressFromBytes(block + size, v6), BigEndian16(block + 2 * size + 2));
    return header;
}

} // namespace

ProxyHeader ParseProxyHeader(const void* data, size_t length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (length == 0) return {};
    // The two signatures differ in their first byte, so a single byte settles which form can still
    // follow, or that neither can.
    if (BeginsWith(bytes, length, kV1Signature, kV1SignatureLength)) {
        if (length < kV1SignatureLength) return {};
        return ParseV1(bytes, length);
    }
    if (BeginsWith(bytes, length, kV2Signature, sizeof kV2Signature)) {
        if (length < sizeof kV2Signature) return {};
        return ParseV2(bytes, length);
    }
    return Bad("not a PROXY protocol header");
}

} // namespace platform
