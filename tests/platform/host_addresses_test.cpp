// The host's own name gives the addresses of its interfaces, preferring
// those others can reach; other names go to the system's resolver.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "afx/hostaddresses.h"
#include "afx/resolver.h"
#include "qt/eventloop.h"

namespace {

using platform::InterfaceAddress;

// Plain std::string copies let the lists be compared by content and printed readably when a check
// fails.
std::vector<std::string> texts(const std::vector<CString>& list)
{
    std::vector<std::string> out;
    for (const CString& text : list) out.emplace_back(text.GetString());
    return out;
}

TEST(HostAddressesTest, OrderTable)
{
    const InterfaceAddress lo{1, true, true, AF_INET, "127.0.0.1"};
    const InterfaceAddress lo6{1, true, true, AF_INET6, "::1"};
    const InterfaceAddress loAlias{1, true, true, AF_INET, "10.9.9.9"};
    const InterfaceAddress eth0{2, true, false, AF_INET, "192.168.1.20"};
    const InterfaceAddress eth0Second{2, true, false, AF_INET, "192.168.1.21"};
    const InterfaceAddress eth0v6{2, true, false, AF_INET6, "2001:db8::20"};
    const InterfaceAddress wlan0Down{3, false, false, AF_INET, "172.16.0.5"};
    const InterfaceAddress wlan1{4, true, false, AF_INET, "172.16.1.5"};
    // An entry traced: {wlan1, lo, eth0} have indexes 4, 1 and 2. Loopback goes last although its
    // index is the lowest, and the other two follow their indexes, so the result is eth0, wlan1,
    // lo.
    struct Case {
        const char* what;
        std::vector<InterfaceAddress> entries;
        int family;
        std::vector<std::string> expected;
    } cases[] = {
        {"the typical desktop: the network before loopback", {lo, eth0}, AF_INET, {"192.168.1.20", "127.0.0.1"}},
        {"interface order, whatever order they are listed in", {wlan1, lo, eth0}, AF_INET,
         {"192.168.1.20", "172.16.1.5", "127.0.0.1"}},
        {"an interface's addresses keep their order", {eth0, eth0Second, lo}, AF_INET,
         {"192.168.1.20", "192.168.1.21", "127.0.0.1"}},
        {"an interface that is down gives nothing", {lo, wlan0Down}, AF_INET, {"127.0.0.1"}},
        {"a routable address on the loopback device before loopback addresses, after the network",
         {lo, loAlias, eth0}, AF_INET, {"192.168.1.20", "10.9.9.9", "127.0.0.1"}},
        {"only loopback", {lo, lo6}, AF_INET, {"127.0.0.1"}},
        {"the other family is left out", {lo, lo6, eth0, eth0v6}, AF_INET6, {"2001:db8::20", "::1"}},
        {"nothing up gives nothing", {wlan0Down}, AF_INET, {}},
        {"nothing listed gives nothing", {}, AF_INET, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, texts(platform::OrderHostAddresses(c.entries, c.family))) << c.what;
}

// The test runs in a namespace of its own with only loopback up.
TEST(HostAddressesTest, ThisHostsOwnNameGivesItsInterfaceAddresses)
{
    // The exact comparison holds just where loopback is the sole interface that is up; an extra
    // address on the machine would make it fail.
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, texts(platform::HostInterfaceAddresses()));
    char name[256] = "";
    // One byte is held back from gethostname: the array starts zeroed, so the name stays
    // terminated even if it is cut short.
    ASSERT_EQ(0, gethostname(name, sizeof name - 1));
    std::string shouted = name;
    // toupper is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    for (char& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The name is asked as given and in capitals, because host names are compared without regard
    // to case.
    for (const std::string& asked : {std::string(name), shouted}) {
        EXPECT_TRUE(platform::IsOwnHostName(asked.c_str())) << asked;
        platform::SocketAddressList found;
        // The answer must be there on return, without the loop running. Port 23 is passed in to
        // show below that it is carried into the address found.
        ASSERT_TRUE(platform::AddressWithoutLookup(asked, 23, found)) << asked;
        ASSERT_EQ(1u, found.size()) << asked;
        EXPECT_EQ("127.0.0.1", platform::AddressText(found[0]));
        EXPECT_EQ(23, found[0].port());
    }
}

TEST(HostAddressesTest, OtherNamesGoToTheResolver)
{
    for (const char* other : {"", "localhost", "no-such-host.invalid"}) EXPECT_FALSE(platform::IsOwnHostName(other)) << other;
    // The null pointer has a check of its own, since nullptr in the braced list above would keep
    // its element type from being deduced.
    EXPECT_FALSE(platform::IsOwnHostName(nullptr));
    // Other names are answered only from the loop, never without a lookup.
    platform::SocketAddressList found;
    EXPECT_FALSE(platform::AddressWithoutLookup("localhost", 0, found));
    EXPECT_FALSE(platform::AddressWithoutLookup("no-such-host.invalid", 0, found));
    const auto lookUp = [](const char* host, platform::SocketAddressList& addresses) {
        platform::EnsureApplication();
        // -1 stands for "no answer yet", so the wait below relies on real answers having another
        // code.
        int error = -1;
        platform::LookUpHost(host, 0, [&](int answer, platform::SocketAddressList given) {
            error = answer;
            // The error and the addresses are set in one callback, so once the wait sees the error
            // change the addresses are in place too.
            addresses = std::move(given);
        });
        EXPECT_TRUE(platform::RunUntil([&] { return error != -1; }, 10000)) << host;
        return error;
    };
    ASSERT_EQ(0, lookUp("localhost", found));
    ASSERT_FALSE(found.empty());
    bool loopback = false;
    // Systems differ in whether localhost gives IPv4, IPv6 or both, so one loopback address of
    // either family is enough.
    for (const platform::SocketAddress& address : found) loopback |= platform::AddressText(address) == "127.0.0.1" || platform::AddressText(address) == "::1";
    EXPECT_TRUE(loopback);
    EXPECT_NE(0, lookUp("no-such-host.invalid", found));
}

} // namespace
