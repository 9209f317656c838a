/*
 * Reads addresses and networks from text, takes addresses out of socket structures, and compares
 * the two. Text and socket addresses both have the IPv4-mapped IPv6 form folded to plain IPv4 on
 * the way in, so a client compares the same whichever socket family it came through.
 * ParseIpNetwork builds on ParseIpAddress and stores a base whose host bits are zero;
 * NetworkContains then compares just the leading prefix bits.
 */
#include "afx/netmatch.h"

#include <arpa/inet.h>

#include <cstring>

namespace platform {
namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(const uint8_t* bytes)
{
    return std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

// The twelve bytes after the address stay zero; the defaulted equality compares all sixteen, so
// leftovers there would make equal addresses differ.
IpAddress FromIPv4Bytes(const uint8_t* bytes)
{
    IpAddress address;
    std::memcpy(address.bytes.data(), bytes, 4);
    return address;
}

// 1 to 3 decimal digits, no leading zero (which inet_aton reads as octal).
bool ParseSmallNumber(std::string_view text, int most, int& value)
{
    // The limit of three digits also bounds the value at 999, so the sum below cannot overflow
    // before it is compared with most.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value <= most;
}

bool ParseIPv4(std::string_view text, IpAddress& out)
{
    IpAddress address;
    for (int part = 0; part < 4; ++part) {
        // The fourth part takes the whole remainder, so in 1.2.3.4.5 it is "4.5" and fails on the
        // dot, which is not a digit.
        const size_t dot = part < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return false;
        int value = 0;
        if (!ParseSmallNumber(text.substr(0, dot), 255, value)) return false;
        address.bytes[part] = static_cast<uint8_t>(value);
        text.remove_prefix(part < 3 ? dot + 1 : dot);
    }
    // Stored after the fourth part has passed, so a failed parse leaves the caller's address
    // untouched.
    out = address;
    return true;
}

void ClearHostBits(IpAddress& address, int prefix)
{
    const int width = address.v6 ? 128 : 32;
    // Bit 0 is the top bit of the first byte. With prefix 12 the loop starts at byte 1 with 0x08
    // and clears the low four bits there, then the bytes that follow.
    for (int bit = prefix; bit < width; ++bit) address.bytes[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
}

bool SamePrefix(const IpAddress& a, const IpAddress& b, int prefix)
{
    const int whole = prefix / 8;
    if (std::memcmp(a.bytes.data(), b.bytes.data(), static_cast<size_t>(whole)) != 0) return false;
    // Besides saving work, this return keeps an IPv6 prefix of 128 from reading bytes[16], one
    // past the array.
    if (prefix % 8 == 0) return true;
    // The low byte of the shifted value is the mask: for prefix 12, 0xff00 >> 4 is 0x0ff0, which
    // is cut to 0xf0.
    const uint8_t mask = static_cast<uint8_t>(0xff00u >> (prefix % 8));
    return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

} // namespace

bool ParseIpAddress(std::string_view text, IpAddress& out)
{
    if (text.find(':') == std::string_view::npos) return ParseIPv4(text, out);
    // inet_pton needs a terminated string and a string_view has no terminator, hence the copy.
    // INET6_ADDRSTRLEN counts the terminator, so text of exactly that size is refused too.
    if (text.size() >= INET6_ADDRSTRLEN) return false;
    char copy[INET6_ADDRSTRLEN];
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    in6_addr v6{};
    if (inet_pton(AF_INET6, copy, &v6) != 1) return false;
    if (IsMapped(v6.s6_addr)) {
        out = FromIPv4Bytes(v6.s6_addr + 12);
        return true;
    }
    out.v6 = true;
    std::memcpy(out.bytes.data(), v6.s6_addr, 16);
    return true;
}

bool ParseIpNetwork(std::string_view text, IpNetwork& out, std::string& error)
{
    if (text == "all") {
        out = IpNetwork{true, {}, 0};
        return true;
    }
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    const size_t slash = text.find('/');
    // Without a slash the count is npos and the whole text is the address.
    const std::string_view addressText = text.substr(0, slash);
    IpAddress address;
    if (!ParseIpAddress(addressText, address)) {
        error = "not an address";
        return false;
    }
    // A mapped IPv4 address is read as IPv4 above; its prefix counts from
    // the 96 bits of the mapping.
    const bool mapped = !address.v6 && addressText.find(':') != std::string_view::npos;
    const int width = address.v6 ? 128 : 32;
    // An address without a prefix keeps the full width and so matches itself alone.
    int prefix = width;
    if (slash != std::string_view::npos) {
        const int most = mapped ? 128 : width;
        if (!ParseSmallNumber(text.substr(slash + 1), most, prefix) || (mapped && prefix < 96)) {
            error = mapped ? "the prefix of a mapped IPv4 network is 96 to 128"
                           : (address.v6 ? "the prefix of an IPv6 network is 0 to 128" : "the prefix of an IPv4 network is 0 to 32");
            return false;
        }
        // A mapped /104 becomes /8, which fits the four IPv4 bytes that ParseIpAddress kept.
        if (mapped) prefix -= 96;
    }
    IpAddress base = address;
    ClearHostBits(base, prefix);
    if (!(base == address)) {
        IpNetwork meant{false, base, prefix};
        error = "bits are set past the prefix (" + NetworkText(meant) + " is that network)";
        return false;
    }
    out = IpNetwork{false, base, prefix};
    return true;
}

bool NetworkContains(const IpNetwork& network, const IpAddress& address)
{
    // Has to come before the family test: the base of "all" is a default address with v6 false,
    // which would turn IPv6 clients away.
    if (network.all) return true;
    return network.base.v6 == address.v6 && SamePrefix(network.base, address, network.prefix);
}

bool IpAddressOf(const SocketAddress& address, IpAddress& out)
{
    // The length is checked along with the family, so a structure cut short is not read as a full
    // address; out is then left as it was.
    if (address.family() == AF_INET && address.length >= sizeof(sockaddr_in)) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(&address.storage);
        out = FromIPv4Bytes(reinterpret_cast<const uint8_t*>(&sa->sin_addr));
        return true;
    }
    if (address.family() == AF_INET6 && address.length >= sizeof(sockaddr_in6)) {
        const uint8_t* bytes = reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr.s6_addr;
        if (IsMapped(bytes)) {
            out = FromIPv4Bytes(bytes + 12);
        } else {
            out = IpAddress{};
            out.v6 = true;
            std::memcpy(out.bytes.data(), bytes, 16);
        }
        return true;
    }
    return false;
}

// Takes the port in host byte order and sets the length to match the family, which is what
// IpAddressOf checks on the way back.
SocketAddress ToSocketAddress(const IpAddress& address, uint16_t port)
{
    SocketAddress result;
    if (address.v6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&result.storage);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(port);
        std::memcpy(sa->sin6_addr.s6_addr, address.bytes.data(), 16);
        result.length = sizeof(sockaddr_in6);
    } else {
        auto* sa = reinterpret_cast<sockaddr_in*>(&result.storage);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(port);
        std::memcpy(&sa->sin_addr, address.bytes.data(), 4);
        result.length = sizeof(sockaddr_in);
    }
    return result;
}

// A single address is written with its full prefix, /32 or /128.
std::string NetworkText(const IpNetwork& network)
{
    if (network.all) return "all";
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(network.base.v6 ? AF_INET6 : AF_INET, network.base.bytes.data(), text, sizeof text);
    return std::string(text) + "/" + std::to_string(network.prefix);
}

} // namespace platform
