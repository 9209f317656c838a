// Addresses as text, and what counts as this host's loopback.
#include <gtest/gtest.h>

#include "afx/resolver.h"

namespace {

using platform::SocketAddress;

SocketAddress numeric(const char* text, uint16_t port = 0)
{
    SocketAddress address;
    EXPECT_TRUE(platform::ParseNumericAddress(text, port, address)) << text;
    return address;
}

TEST(Resolver, NumericAddressesOfBothFamilies)
{
    const struct {
        const char* text;
        bool numeric;
        int family;
        const char* shown; // AddressText
        bool loopback;     // IsLoopbackOrUnspecified
    } cases[] = {
        {"10.1.2.3", true, AF_INET, "10.1.2.3", false},
        {"127.0.0.1", true, AF_INET, "127.0.0.1", true},
        {"127.1", true, AF_INET, "127.0.0.1", true}, // inet_addr's short form
        {"127.200.3.4", true, AF_INET, "127.200.3.4", true},
        {"0.0.0.0", true, AF_INET, "0.0.0.0", true},
        {"255.255.255.255", true, AF_INET, "255.255.255.255", false},
        {"::1", true, AF_INET6, "::1", true},
        {"[::1]", true, AF_INET6, "::1", true},
        {"::", true, AF_INET6, "::", true},
        {"2001:db8::7", true, AF_INET6, "2001:db8::7", false},
        {"2001:DB8:0:0:0:0:0:7", true, AF_INET6, "2001:db8::7", false},
        {"::ffff:127.0.0.1", true, AF_INET, "127.0.0.1", true}, // mapped: reached as IPv4
        {"::ffff:10.0.0.5", true, AF_INET, "10.0.0.5", false},
        {"gateway", false, 0, "", false},
        {"[::1", false, 0, "", false},
        {"1.2.3.4.5", false, 0, "", false},
        {"", false, 0, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SocketAddress address;
        ASSERT_EQ(c.numeric, platform::ParseNumericAddress(c.text, 23, address));
        if (!c.numeric) continue;
        EXPECT_EQ(c.family, address.family());
        EXPECT_EQ(23, address.port());
        EXPECT_EQ(c.shown, platform::AddressText(address));
        EXPECT_EQ(c.loopback, platform::IsLoopbackOrUnspecified(address));
    }
}

TEST(Resolver, LoopbackIsThisHostsAndOtherAddressesAreNot)
{
    EXPECT_TRUE(platform::IsThisHostsAddress(numeric("127.0.0.1")));
    EXPECT_TRUE(platform::IsThisHostsAddress(numeric("127.3.3.3")));
    EXPECT_TRUE(platform::IsThisHostsAddress(numeric("::1")));
    // The test's namespace has only its loopback interface.
    EXPECT_FALSE(platform::IsThisHostsAddress(numeric("10.8.8.8")));
    EXPECT_FALSE(platform::IsThisHostsAddress(numeric("2001:db8::7")));
}

TEST(Resolver, FamiliesTakeTurnsInTheResolversOrder)
{
    const platform::SocketAddressList given = {numeric("2001:db8::1"), numeric("2001:db8::2"), numeric("2001:db8::3"),
                                               numeric("10.0.0.1"), numeric("10.0.0.2")};
    std::vector<std::string> order;
    for (const SocketAddress& a : platform::InterleaveFamilies(given)) order.push_back(platform::AddressText(a));
    const std::vector<std::string> expected = {"2001:db8::1", "10.0.0.1", "2001:db8::2", "10.0.0.2", "2001:db8::3"};
    EXPECT_EQ(expected, order);
    EXPECT_TRUE(platform::InterleaveFamilies({}).empty());
}

} // namespace
