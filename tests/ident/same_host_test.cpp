// Whether a querier is the host at a connection's far end: addresses of
// either family compared by what they name, ports ignored.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "relay/ListenSocket.h"

namespace {

// A socket address from text: IPv6 when it has a colon, with an optional
// "%scope" number.
struct Address {
    // Zeroed, so fields the constructor does not set, such as the IPv6 flow label, are 0.
    sockaddr_storage storage{};
    int length = 0;

    Address(const std::string& text, uint16_t port, uint32_t scope = 0)
    {
        if (text.find(':') == std::string::npos) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            // EXPECT rather than ASSERT, since the fatal form returns from the function and cannot
            // be used in a constructor.
            EXPECT_EQ(1, inet_pton(AF_INET, text.c_str(), &v4->sin_addr)) << text;
            length = sizeof(sockaddr_in);
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            v6->sin6_scope_id = scope;
            EXPECT_EQ(1, inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr)) << text;
            length = sizeof(sockaddr_in6);
        }
    }
    const SOCKADDR* get() const { return reinterpret_cast<const SOCKADDR*>(&storage); }
};

TEST(SameHost, Table)
{
    const struct {
        Address first;
        Address second;
        bool same;
    } cases[] = {
        {{"10.1.2.3", 23}, {"10.1.2.3", 40000}, true},
        {{"10.1.2.3", 23}, {"10.1.2.4", 23}, false},
        {{"3.2.1.10", 23}, {"10.1.2.3", 23}, false},
        {{"::ffff:10.1.2.3", 23}, {"10.1.2.3", 113}, true},
        {{"10.1.2.3", 23}, {"::ffff:10.1.2.3", 113}, true},
        {{"::ffff:10.1.2.3", 23}, {"::ffff:10.1.2.4", 23}, false},
        // The same 32 bits in an IPv6 address that is not IPv4-mapped.
        {{"::10.1.2.3", 23}, {"10.1.2.3", 23}, false},
        {{"64:ff9b::a01:203", 23}, {"10.1.2.3", 23}, false},
        {{"2001:db8::1", 23}, {"2001:db8::1", 5}, true},
        {{"2001:db8::1", 23}, {"2001:db8::2", 23}, false},
        {{"::1", 23}, {"127.0.0.1", 23}, false},
        {{"fe80::1", 23, 2}, {"fe80::1", 23, 2}, true},
        {{"fe80::1", 23, 2}, {"fe80::1", 23, 3}, false},
        {{"0.0.0.0", 23}, {"::", 23}, false},
    };
    for (const auto& c : cases) {
        // The row number comes from pointer arithmetic, which works only while the loop takes c by
        // reference; a copy would lie outside the array.
        EXPECT_EQ(c.same, bool(IsSameHost(c.first.get(), c.first.length, c.second.get(), c.second.length)))
            << c.first.length << " / " << c.second.length << " case " << (&c - cases);
    }
}

// From the third check on, both arguments are the same address, so only the length or the family
// can make the answer false.
TEST(SameHost, NoAddressOrAShortOneMatchesNothing)
{
    const Address v4("10.1.2.3", 23);
    const Address v6("2001:db8::1", 23);
    EXPECT_FALSE(IsSameHost(nullptr, 0, v4.get(), v4.length));
    EXPECT_FALSE(IsSameHost(v4.get(), v4.length, nullptr, 0));
    EXPECT_FALSE(IsSameHost(v4.get(), v4.length, v4.get(), 0));
    EXPECT_FALSE(IsSameHost(v4.get(), sizeof(sockaddr_in) - 1, v4.get(), v4.length));
    EXPECT_FALSE(IsSameHost(v6.get(), v6.length, v6.get(), sizeof(sockaddr_in6) - 1));
    // A family that is neither.
    sockaddr_storage other{};
    // Full lengths and identical bytes on both sides: a plain memory comparison would call these
    // the same host.
    other.ss_family = AF_UNIX;
    EXPECT_FALSE(IsSameHost(reinterpret_cast<const SOCKADDR*>(&other), sizeof other,
                            reinterpret_cast<const SOCKADDR*>(&other), sizeof other));
}

} // namespace
