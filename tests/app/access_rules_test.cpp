// Access rules: reading each kind of rule, and the first match deciding
// for clients and destinations, name rules and address rules in one
// order; a set read by several threads while another one replaces it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "relay/AccessRules.h"

namespace {

// One rule as AddRule takes it: the kind of rule, then its text. The order of the lines in a list
// is the order in which the set tries them.
struct RuleLine {
    const char* option;
    const char* text;
};

// Builds a set by adding the lines one after another. A line that is refused fails the test with
// its error text, but the set is still returned and the checks after it still run.
CAccessRules Rules(std::initializer_list<RuleLine> lines)
{
    CAccessRules rules;
    for (const RuleLine& line : lines) {
        CString strError;
        EXPECT_TRUE(rules.AddRule(line.option, line.text, strError)) << line.option << " " << line.text << ": " << strError;
    }
    return rules;
}

// Turns numeric text into an address. The port stays 0, because the checks below pass the port as
// an argument of its own.
platform::SocketAddress Address(const char* text)
{
    platform::SocketAddress address;
    EXPECT_TRUE(platform::ParseNumericAddress(text, 0, address)) << text;
    return address;
}

// One call of AddRule with the exact error it must give.
struct ParseCase {
    const char* option;
    const char* text;
    const char* error; // "" for a good rule
};

// Bad rules are compared by their whole message, so a change of wording in the parser needs the
// same change here. Some refusals depend on how the text is split: in "2001:db8::/32:22" the port
// cannot be told from the prefix without brackets, so the prefix is what gets reported. "23-22"
// fails as a range that runs backwards, and "22," because nothing follows the comma.
TEST(AccessRules, ReadsRulesOrSaysWhatIsWrong)
{
    const ParseCase cases[] = {
        {"allow-client", "10.0.0.0/8", ""},
        {"deny-client", "all", ""},
        {"allow-client", "::1", ""},
        {"allow-client", "[2001:db8::/32]", ""},
        {"proxy-from", "192.0.2.10", ""},
        {"allow-client", "10.0.0.1/8",
         "'10.0.0.1/8' is not a network (an address, ADDRESS/PREFIX or all): bits are set past the prefix (10.0.0.0/8 is that network)"},
        {"deny-client", "lan.example.org", "'lan.example.org' is not a network (an address, ADDRESS/PREFIX or all): not an address"},
        {"proxy-from", "10.0.0.0/40", "'10.0.0.0/40' is not a network (an address, ADDRESS/PREFIX or all): the prefix of an IPv4 network is 0 to 32"},
        {"allow-client", "", "'' is not a network (an address, ADDRESS/PREFIX or all): not an address"},

        {"allow-destination", "10.0.0.5:22,23", ""},
        {"allow-destination", "10.0.0.0/24:1-1023", ""},
        {"deny-destination", "all", ""},
        {"deny-destination", "all:25", ""},
        {"allow-destination", "2001:db8::/32", ""},
        {"allow-destination", "[2001:db8::/32]:22", ""},
        {"allow-destination", "[::1]:23,2000-2100", ""},
        {"allow-destination", "gateway", ""},
        {"allow-destination", "Mail.Example.ORG.:25", ""},
        {"deny-destination", "*.example.org", ""},
        {"deny-destination", "*.example.org:22", ""},
        {"allow-destination", "xn--bcher-kva.example", ""},
        {"allow-destination", "2001:db8::/32:22",
         "'2001:db8::/32:22' is not a destination: the prefix of an IPv6 network is 0 to 128; an IPv6 network with ports goes in "
         "brackets, as [2001:db8::/32]:22"},
        {"allow-destination", "[2001:db8::/32", "'[2001:db8::/32' is not a destination: a '[' without its ']'"},
        {"allow-destination", "[2001:db8::/32]22", "'[2001:db8::/32]22' is not a destination: only ':PORTS' may follow the ']'"},
        {"allow-destination", "[gateway]:22", "'[gateway]:22' is not a destination: not an address"},
        {"allow-destination", "10.0.0.5:0",
         "'10.0.0.5:0' is not a destination: bad ports '0' (a port 1 to 65535, a range such as 1-1023, or a list such as 22,23)"},
        {"allow-destination", "10.0.0.5:65536",
         "'10.0.0.5:65536' is not a destination: bad ports '65536' (a port 1 to 65535, a range such as 1-1023, or a list such as 22,23)"},
        {"allow-destination", "10.0.0.5:23-22",
         "'10.0.0.5:23-22' is not a destination: bad ports '23-22' (a port 1 to 65535, a range such as 1-1023, or a list such as 22,23)"},
        {"allow-destination", "10.0.0.5:22,",
         "'10.0.0.5:22,' is not a destination: bad ports '22,' (a port 1 to 65535, a range such as 1-1023, or a list such as 22,23)"},
        {"allow-destination", "gateway:",
         "'gateway:' is not a destination: bad ports '' (a port 1 to 65535, a range such as 1-1023, or a list such as 22,23)"},
        {"allow-destination", "10.1:22", "'10.1:22' is not a destination: not an address"},
        {"allow-destination", "10.0.0.0/33", "'10.0.0.0/33' is not a destination: the prefix of an IPv4 network is 0 to 32"},
        {"allow-destination", "a_b.example", "'a_b.example' is not a destination: not an address, a network or a host name"},
        {"allow-destination", "*", "'*' is not a destination: not an address, a network or a host name"},
        {"allow-destination", "*.", "'*.' is not a destination: not an address, a network or a host name"},
        {"allow-destination", "a.*.example", "'a.*.example' is not a destination: not an address, a network or a host name"},
        {"allow-destination", "-gw.example", "'-gw.example' is not a destination: not an address, a network or a host name"},
        {"allow-destination", "host..example", "'host..example' is not a destination: not an address, a network or a host name"},
        {"allow-destination", "", "'' is not a destination: not an address, a network or a host name"},
        {"allow-everything", "all", "unknown rule 'allow-everything'"},
    };
    for (const ParseCase& c : cases) {
        // A new set for each case, so that no rule left by an earlier one can affect it.
        CAccessRules rules;
        CString strError;
        const BOOL bGood = rules.AddRule(c.option, c.text, strError);
        // The left side is a bool and the right side a BOOL, so AddRule has to return exactly 1
        // for a good rule; another nonzero value would fail here.
        EXPECT_EQ(c.error[0] == '\0', bGood) << c.option << " " << c.text;
        // For a good rule this also requires that the error text stays empty.
        EXPECT_EQ(c.error, strError.str()) << c.option << " " << c.text;
    }
}

// Covers the plural as well: "rule" is used for one, "rules" for none and for two.
TEST(AccessRules, CountsWhatItHolds)
{
    EXPECT_EQ("0 client rules, 0 destination rules", CAccessRules().GetSummary().str());
    const CAccessRules rules = Rules({{"allow-client", "10.0.0.0/8"}, {"deny-client", "all"}, {"deny-destination", "all"},
                                      {"proxy-from", "192.0.2.10"}});
    // The proxy-from line is in neither number of the summary; only its own count shows it.
    EXPECT_EQ("2 client rules, 1 destination rule", rules.GetSummary().str());
    EXPECT_EQ(1, rules.GetProxyFromCount());
}

struct ClientCase {
    const char* address;
    BOOL allowed;
};

// Rules are tried from the top and the first that holds the address decides; an address that no
// rule holds is allowed. So an empty set allows everyone, and a set meant to admit only some
// networks has to end in "deny-client all".
TEST(AccessRules, FirstClientRuleThatMatchesDecides)
{
    const CAccessRules none;
    EXPECT_TRUE(none.ClientAllowed(Address("203.0.113.9")));
    EXPECT_TRUE(none.ClientAllowed(platform::SocketAddress{}));

    const CAccessRules rules = Rules({{"deny-client", "10.0.0.13"},
                                      {"allow-client", "10.0.0.0/8"},
                                      {"allow-client", "2001:db8::/32"},
                                      {"deny-client", "all"}});
    const ClientCase cases[] = {
        {"10.0.0.13", FALSE},       {"10.1.2.3", TRUE},       {"::ffff:10.1.2.3", TRUE}, {"::ffff:10.0.0.13", FALSE},
        {"2001:db8:1::5", TRUE},    {"2001:db9::5", FALSE},   {"192.0.2.1", FALSE},      {"127.0.0.1", FALSE},
    };
    for (const ClientCase& c : cases) EXPECT_EQ(c.allowed, rules.ClientAllowed(Address(c.address))) << c.address;
    // An address nobody could name is not in any network, but "all" holds it.
    EXPECT_FALSE(rules.ClientAllowed(platform::SocketAddress{}));

    const CAccessRules denyOne = Rules({{"deny-client", "192.0.2.0/24"}});
    EXPECT_FALSE(denyOne.ClientAllowed(Address("192.0.2.200")));
    EXPECT_TRUE(denyOne.ClientAllowed(Address("192.0.3.1")));
}

// The default is the opposite of the one for clients: an address that no proxy-from line holds is
// not a trusted proxy, and so an empty set has none.
TEST(AccessRules, TrustsOnlyTheBalancersNamed)
{
    const CAccessRules rules = Rules({{"proxy-from", "192.0.2.10"}, {"proxy-from", "2001:db8::/64"}});
    EXPECT_TRUE(rules.IsTrustedProxy(Address("192.0.2.10")));
    EXPECT_TRUE(rules.IsTrustedProxy(Address("::ffff:192.0.2.10")));
    EXPECT_TRUE(rules.IsTrustedProxy(Address("2001:db8::99")));
    EXPECT_FALSE(rules.IsTrustedProxy(Address("192.0.2.11")));
    EXPECT_FALSE(rules.IsTrustedProxy(platform::SocketAddress{}));
    EXPECT_FALSE(CAccessRules().IsTrustedProxy(Address("192.0.2.10")));
    // Client rules do not make a balancer, nor the other way round.
    const CAccessRules clients = Rules({{"allow-client", "192.0.2.10"}});
    EXPECT_FALSE(clients.IsTrustedProxy(Address("192.0.2.10")));
    // This set has proxy-from lines but no client rules, so any client is still allowed.
    EXPECT_TRUE(rules.ClientAllowed(Address("203.0.113.1")));
}

// A destination as a name and a port, before any address is known, and the verdict expected from
// that alone.
struct NameCase {
    const char* name;
    UINT port;
    CAccessRules::Verdict verdict;
};

TEST(AccessRules, NameRulesDecideBeforeAnyLookupWhenTheyComeFirst)
{
    using V = CAccessRules::Verdict;
    // The allow for the mail host has to stand before the deny for *.example.org. With the two
    // swapped, mail.example.org on port 25 would be denied like a.b.example.org.
    const CAccessRules rules = Rules({{"deny-destination", "*.example.org:22"},
                                      {"allow-destination", "Mail.Example.ORG.:25"},
                                      {"deny-destination", "*.example.org"},
                                      {"allow-destination", "10.0.0.0/8:23"},
                                      {"deny-destination", "gateway"},
                                      {"allow-destination", "all:80"}});
    const NameCase cases[] = {
        {"mail.example.org", 25, V::kAllowed},
        {"MAIL.example.org.", 25, V::kAllowed},   // case and a trailing dot do not count
        {"mail.example.org", 22, V::kDenied},     // the first rule
        {"mail.example.org", 110, V::kDenied},    // below example.org
        {"a.b.example.org", 25, V::kDenied},
        {"example.org", 25, V::kAllowed},         // *.name is only what lies below it; nothing else applies to 25
        {"notexample.org", 110, V::kAllowed},
        {"gateway", 23, V::kUndecided},           // the address rule for 23 comes first
        {"gateway", 24, V::kDenied},
        {"gateway", 80, V::kDenied},
        {"elsewhere", 80, V::kAllowed},           // all:80 holds every address
        {"elsewhere", 23, V::kUndecided},
        {"10.1.2.3", 23, V::kUndecided},          // numeric text is decided by its address
        {"elsewhere", 8080, V::kAllowed},         // no rule for that port at all
    };
    for (const NameCase& c : cases) EXPECT_EQ(c.verdict, rules.NameVerdict(c.name, c.port)) << c.name << " " << c.port;
    // Without rules nothing is left to wait for, so the verdict is kAllowed and not kUndecided.
    EXPECT_EQ(V::kAllowed, CAccessRules().NameVerdict("anything", 23));
}

// A name together with one address for it. Both are needed, because a rule of either kind may be
// the first to match.
struct AddressCase {
    const char* name;
    const char* address;
    UINT port;
    BOOL allowed;
};

TEST(AccessRules, EachAddressIsJudgedByTheFirstRuleForItOrItsName)
{
    // The LAN gateway of the manual: two hosts' telnet and ssh, nothing else.
    const CAccessRules lan = Rules({{"allow-destination", "192.168.1.10:22,23"},
                                    {"allow-destination", "[2001:db8::10]:22,23"},
                                    {"allow-destination", "printer.lan:23"},
                                    {"deny-destination", "all"}});
    // Address rules come first: an earlier deny beats a later name allow,
    // and an earlier allow beats a later name deny.
    const CAccessRules mixed = Rules({{"deny-destination", "10.0.0.0/8"},
                                      {"allow-destination", "192.0.2.0/24:23"},
                                      {"allow-destination", "*.example.org"},
                                      {"deny-destination", "*.evil.org"},
                                      {"deny-destination", "all:25"}});
    const AddressCase cases[] = {
        {"192.168.1.10", "192.168.1.10", 22, TRUE},
        {"192.168.1.10", "192.168.1.10", 23, TRUE},
        {"192.168.1.10", "192.168.1.10", 80, FALSE},
        {"gw", "::ffff:192.168.1.10", 23, TRUE},
        {"gw", "2001:db8::10", 22, TRUE},
        {"gw", "2001:db8::11", 22, FALSE},
        {"printer.lan", "192.168.1.99", 23, TRUE},
        {"printer.lan", "192.168.1.99", 22, FALSE},
        {"PRINTER.LAN.", "192.168.1.99", 23, TRUE},
        {"printer.lan.evil", "192.168.1.99", 23, FALSE},
        {"other.lan", "192.168.1.99", 23, FALSE},
    };
    for (const AddressCase& c : cases)
        EXPECT_EQ(c.allowed, lan.AddressAllowed(c.name, Address(c.address), c.port)) << "lan " << c.name << " " << c.address << ":" << c.port;

    const AddressCase mixedCases[] = {
        {"www.example.org", "10.1.1.1", 80, FALSE},  // the earlier address deny
        {"www.example.org", "198.51.100.1", 80, TRUE},
        {"www.example.org", "198.51.100.1", 25, TRUE}, // the name allow comes before all:25
        {"x.evil.org", "192.0.2.5", 23, TRUE},       // the earlier address allow
        {"x.evil.org", "192.0.2.5", 22, FALSE},
        {"x.evil.org", "198.51.100.1", 23, FALSE},
        {"plain", "198.51.100.1", 25, FALSE},
        {"plain", "198.51.100.1", 110, TRUE},        // no rule matches
        {"2001:db8::1", "2001:db8::1", 25, FALSE},
    };
    for (const AddressCase& c : mixedCases)
        EXPECT_EQ(c.allowed, mixed.AddressAllowed(c.name, Address(c.address), c.port))
            << "mixed " << c.name << " " << c.address << ":" << c.port;
}

// One refused address refuses the whole destination, even when others in the list are allowed.
TEST(AccessRules, ADestinationIsAllowedOnlyWhenEveryAddressIs)
{
    const CAccessRules rules = Rules({{"deny-destination", "10.0.0.0/8"}, {"allow-destination", "all"}});
    const platform::SocketAddressList good = {Address("192.0.2.1"), Address("2001:db8::1")};
    const platform::SocketAddressList mixed = {Address("192.0.2.1"), Address("10.0.0.1")};
    EXPECT_TRUE(rules.DestinationAllowed("www.example.org", good, 80));
    EXPECT_FALSE(rules.DestinationAllowed("www.example.org", mixed, 80));
    // With no address in the list there is none to refuse, so the answer is TRUE. It does not mean
    // that there is an address to connect to.
    EXPECT_TRUE(rules.DestinationAllowed("nothing", {}, 80));
}

// A name verdict agrees with judging every address: where the name
// decides, every address gets that verdict.
TEST(AccessRules, TheNameVerdictAgreesWithTheAddresses)
{
    const CAccessRules rules = Rules({{"deny-destination", "*.example.org:22"},
                                      {"allow-destination", "10.0.0.0/8:23"},
                                      {"allow-destination", "www.example.org"},
                                      {"deny-destination", "192.0.2.0/24"},
                                      {"deny-destination", "all:25"}});
    const char* names[] = {"www.example.org", "a.example.org", "other", "10.0.0.1"};
    const char* addresses[] = {"10.0.0.1", "192.0.2.1", "198.51.100.1", "2001:db8::1"};
    for (const char* name : names) {
        for (UINT port : {22u, 23u, 25u, 80u}) {
            const CAccessRules::Verdict verdict = rules.NameVerdict(name, port);
            // An undecided name promises nothing about its addresses, which may well differ, so
            // there is nothing to compare.
            if (verdict == CAccessRules::kUndecided) continue;
            for (const char* address : addresses)
                EXPECT_EQ(verdict == CAccessRules::kAllowed, rules.AddressAllowed(name, Address(address), port))
                    << name << " " << address << ":" << port;
        }
    }
}

// Relay loops read the set while a reload replaces it: each reader sees a
// whole set, the old or the new, and the old one lives while it is held.
TEST(AccessRules, IsReadWhileAnotherSetReplacesIt)
{
    // This set answers no to both questions the readers ask, and the empty one below answers yes
    // to both. Any mixture of the two would therefore show as two different answers.
    const auto denying = std::make_shared<const CAccessRules>(Rules({{"deny-client", "all"}, {"deny-destination", "all"}}));
    const auto allowing = std::make_shared<const CAccessRules>();
    // Installed before any reader starts, so that the first read already finds one of the two
    // sets.
    CAccessRules::SetCurrent(allowing);
    const platform::SocketAddress client = Address("192.0.2.1");

    constexpr int kReaders = 4;
    constexpr int kSwaps = 2000;
    // Counts the readers that are running. The swaps wait until it reaches kReaders; otherwise
    // they could all be over before a thread had begun.
    std::atomic<int> started{0};
    std::atomic<bool> done{false};
    // Counts the passes in which the two answers differed; it is checked once the readers have
    // ended.
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        // The lambda captures by reference, so the counters and the client address must outlive
        // the threads; the joins below see to that.
        readers.emplace_back([&] {
            started.fetch_add(1);
            while (!done.load()) {
                // Taken once per pass and held for both questions. Two separate calls could return
                // the old set and then the new one, and count a difference although each set was
                // whole. The pointer also keeps a replaced set alive until the pass ends.
                const std::shared_ptr<const CAccessRules> pRules = CAccessRules::GetCurrent();
                // One set answers both questions alike.
                const BOOL bClient = pRules->ClientAllowed(client);
                // "all" without ports matches any name, so the denying set gives kDenied here and
                // never kUndecided, and the comparison stays a plain yes or no.
                const BOOL bDestination = pRules->NameVerdict("anything", 23) == CAccessRules::kAllowed;
                if (bClient != bDestination) torn.fetch_add(1);
            }
        });
    }
    while (started.load() < kReaders) std::this_thread::yield();
    // Even turns install the denying set and odd ones the allowing set, so each call really
    // changes the set. The last turn, 1999, leaves the allowing one.
    for (int i = 0; i < kSwaps; ++i) CAccessRules::SetCurrent(i % 2 ? allowing : denying);
    // Has to come before the joins: the readers loop until they see it, and join would wait
    // forever.
    done.store(true);
    // Every thread must be joined before the vector goes, since destroying a std::thread that is
    // still joinable ends the program.
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(0, torn.load());

    // The current set belongs to the whole process, so it is cleared for the tests that follow.
    // After a null, GetCurrent still returns a set that can be used: it has no client rules and
    // allows the client.
    CAccessRules::SetCurrent(nullptr);
    EXPECT_EQ(0, CAccessRules::GetCurrent()->GetClientRuleCount());
    EXPECT_TRUE(CAccessRules::GetCurrent()->ClientAllowed(client));
}

} // namespace
