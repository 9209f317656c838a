// Addresses and networks as access rules read them: strict numeric text,
// CIDR networks, what lies in them, and IPv4-mapped addresses matched by
// their IPv4 form.
#include <gtest/gtest.h>

#include <string>

#include "afx/netmatch.h"

namespace {

using platform::IpAddress;
using platform::IpNetwork;

// For a rejected text only `good` is compared, so the `v6` value in those rows is a filler.
struct AddressCase {
    const char* text;
    bool good;
    bool v6;
};

// Each text is parsed into a fresh address. A mismatch is reported with that text and the
// remaining rows still run, because the checks are EXPECT and not ASSERT.
TEST(NetMatch, ReadsOnlyPlainNumericAddresses)
{
    // The two mapped rows name one address: in "::ffff:a00:5" the groups 0x0a00 and 0x0005 are the
    // bytes 10, 0, 0 and 5. Both expect `v6` to be false, since the mapped form has to come out as
    // IPv4.
    const AddressCase cases[] = {
        {"10.0.0.5", true, false},
        {"0.0.0.0", true, false},
        {"255.255.255.255", true, false},
        {"::1", true, true},
        {"2001:db8::7", true, true},
        {"::ffff:10.0.0.5", true, false}, // mapped: the IPv4 address
        {"::ffff:a00:5", true, false},
        {"10.1", false, false},           // inet_aton's shorthand
        {"010.0.0.1", false, false},      // octal to inet_aton
        {"10.0.0.256", false, false},
        {"10.0.0.", false, false},
        {"10.0.0.1.2", false, false},
        {"1.2.3.4 ", false, false},
        {"", false, false},
        {"[::1]", false, false},          // brackets are a network's affair
        {"fe80::1%lo", false, false},
        {"2001:db8:::1", false, false},
        {"example.org", false, false},
    };
    for (const AddressCase& c : cases) {
        IpAddress address;
        EXPECT_EQ(c.good, platform::ParseIpAddress(c.text, address)) << c.text;
        // The family means something only after a successful parse, so rejected rows skip it.
        if (c.good) {
            EXPECT_EQ(c.v6, address.v6) << c.text;
        }
    }
}

// `read` is matched against one of two outputs, chosen by whether the parse succeeded, so a row
// pins down either the normalized text or the exact wording of the error.
struct NetworkCase {
    const char* text;
    const char* read; // as NetworkText gives it, or the error
    bool good;
};

TEST(NetMatch, ReadsNetworks)
{
    const NetworkCase cases[] = {
        {"all", "all", true},
        {"10.0.0.0/8", "10.0.0.0/8", true},
        {"10.0.0.5", "10.0.0.5/32", true},
        {"0.0.0.0/0", "0.0.0.0/0", true},
        {"192.168.1.128/25", "192.168.1.128/25", true},
        {"2001:db8::/32", "2001:db8::/32", true},
        {"[2001:db8::/32]", "2001:db8::/32", true},
        {"[::1]", "::1/128", true},
        {"::/0", "::/0", true},
        {"::ffff:10.0.0.0/104", "10.0.0.0/8", true},
        {"::ffff:0:0/96", "0.0.0.0/0", true},
        {"::ffff:10.0.0.5", "10.0.0.5/32", true},
        {"10.0.0.1/8", "bits are set past the prefix (10.0.0.0/8 is that network)", false},
        {"2001:db8::1/32", "bits are set past the prefix (2001:db8::/32 is that network)", false},
        {"10.0.0.0/33", "the prefix of an IPv4 network is 0 to 32", false},
        {"2001:db8::/129", "the prefix of an IPv6 network is 0 to 128", false},
        {"::ffff:10.0.0.0/95", "the prefix of a mapped IPv4 network is 96 to 128", false},
        {"10.0.0.0/", "the prefix of an IPv4 network is 0 to 32", false},
        {"10.0.0.0/08", "the prefix of an IPv4 network is 0 to 32", false},
        {"10.0.0.0/-8", "the prefix of an IPv4 network is 0 to 32", false},
        {"10.0.0.0/8/8", "the prefix of an IPv4 network is 0 to 32", false},
        {"ALL", "not an address", false},
        {"", "not an address", false},
        {"[10.0.0.0/8", "not an address", false},
        {"host.example.org", "not an address", false},
    };
    for (const NetworkCase& c : cases) {
        IpNetwork network;
        std::string error;
        const bool good = platform::ParseIpNetwork(c.text, network, error);
        EXPECT_EQ(c.good, good) << c.text;
        // The error text is looked at only on failure and the network only on success. The
        // expected C string is compared with a std::string, so contents are compared and not
        // pointers.
        EXPECT_EQ(c.read, good ? platform::NetworkText(network) : error) << c.text;
    }
}

// Both texts have to parse; a typing mistake in a row ends the test instead of passing as "not
// contained".
struct ContainsCase {
    const char* network;
    const char* address;
    bool contained;
};

TEST(NetMatch, TellsWhatLiesInANetwork)
{
    const ContainsCase cases[] = {
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.0", false},
        {"10.0.0.0/8", "::ffff:10.1.2.3", true},
        {"192.168.1.128/25", "192.168.1.127", false},
        {"192.168.1.128/25", "192.168.1.255", true},
        {"10.0.0.5", "10.0.0.5", true},
        {"10.0.0.5", "10.0.0.6", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"::/0", "2001:db8::1", true},
        {"::/0", "10.0.0.1", false}, // IPv6 rules do not reach IPv4 clients
        {"::ffff:10.0.0.0/104", "10.9.9.9", true},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"::1", "::1", true},
        {"all", "10.0.0.1", true},
        {"all", "2001:db8::1", true},
    };
    for (const ContainsCase& c : cases) {
        IpNetwork network;
        IpAddress address;
        std::string error;
        // ASSERT, since a containment answer on an unparsed network or address would say nothing.
        ASSERT_TRUE(platform::ParseIpNetwork(c.network, network, error)) << c.network;
        ASSERT_TRUE(platform::ParseIpAddress(c.address, address)) << c.address;
        EXPECT_EQ(c.contained, platform::NetworkContains(network, address)) << c.network << " " << c.address;
    }
}

TEST(NetMatch, ReadsSocketAddressesMappedOrNot)
{
    // The three carry port 23, while `expected` is read from text without a port, so the
    // equalities below hold only if the port plays no part.
    platform::SocketAddress mapped, plain, v6;
    ASSERT_TRUE(platform::ParseNumericAddress("::ffff:10.0.0.5", 23, mapped));
    ASSERT_TRUE(platform::ParseNumericAddress("10.0.0.5", 23, plain));
    ASSERT_TRUE(platform::ParseNumericAddress("2001:db8::5", 23, v6));
    IpAddress a, b, c, expected;
    ASSERT_TRUE(platform::ParseIpAddress("10.0.0.5", expected));
    ASSERT_TRUE(platform::IpAddressOf(mapped, a));
    ASSERT_TRUE(platform::IpAddressOf(plain, b));
    ASSERT_TRUE(platform::IpAddressOf(v6, c));
    EXPECT_EQ(expected, a);
    EXPECT_EQ(expected, b);
    EXPECT_TRUE(c.v6);
    // A socket address that was never filled in has no IP address to give. `a` can be reused as
    // the output because it was checked above.
    EXPECT_FALSE(platform::IpAddressOf(platform::SocketAddress{}, a));

    // The way back takes its port from the argument: `v6` was made with 23, yet 2323 has to come
    // out.
    const platform::SocketAddress back = platform::ToSocketAddress(c, 2323);
    EXPECT_EQ("2001:db8::5", platform::AddressText(back));
    EXPECT_EQ(2323, back.port());
}

} // namespace
