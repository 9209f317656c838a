/*
 * Turns rule text into networks, names and port ranges, then answers access questions by walking
 * those lists in the order they were added. Parsing happens through AddRule, before the set is
 * handed to SetCurrent; from then on it is reached only as const, so the lookups need no lock.
 * NameVerdict and AddressAllowed walk the same destination list with the same port and name tests,
 * and must stay in step, or the early verdict would contradict the later one. The mutex guards
 * only the pointer to the current set.
 */
#include "relay/AccessRules.h"

#include <algorithm>
#include <mutex>
#include <string>

namespace {

const char kPortsHelp[] = "a port 1 to 65535, a range such as 1-1023, or a list such as 22,23";

// The set every loop reads; swapped whole, never changed in place. A lock
// rather than an atomic shared_ptr: this library's keeps its own lock in
// the pointer's bits, which the race checkers of the tests cannot see.
std::mutex g_currentLock;
// Starts as an empty set rather than null, so a caller of GetCurrent can use the result without a
// check.
std::shared_ptr<const CAccessRules> g_current = std::make_shared<const CAccessRules>();

BOOL ParsePortNumber(const std::string& strText, UINT& nPort)
{
    // The length limit keeps the sum below from overflowing: five digits reach at most 99999.
    // Leading zeros pass, so "00022" gives 22.
    if (strText.empty() || strText.size() > 5) return FALSE;
    UINT nValue = 0;
    for (char c : strText) {
        if (c < '0' || c > '9') return FALSE;
        nValue = nValue * 10 + static_cast<UINT>(c - '0');
    }
    if (nValue < 1 || nValue > 65535) return FALSE;
    nPort = nValue;
    return TRUE;
}

// "22", "1-1023", "22,23,8000-8080".
BOOL ParsePorts(const std::string& strText, std::vector<std::pair<UINT, UINT>>& ports)
{
    // An empty item fails in ParsePortNumber, so "22,,23" and "22," are refused, as is an empty
    // text. Ranges read before a bad item stay in `ports`, so a caller must drop the vector on
    // FALSE.
    size_t nStart = 0;
    while (true) {
        const size_t nComma = strText.find(',', nStart);
        const std::string strItem = strText.substr(nStart, nComma == std::string::npos ? std::string::npos : nComma - nStart);
        // Splits at the first dash only: "1-2-3" leaves "2-3" as the upper end, which is refused
        // because a dash is no digit.
        const size_t nDash = strItem.find('-');
        UINT nFirst = 0, nLast = 0;
        if (nDash == std::string::npos) {
            if (!ParsePortNumber(strItem, nFirst)) return FALSE;
            nLast = nFirst;
        } else if (!ParsePortNumber(strItem.substr(0, nDash), nFirst) || !ParsePortNumber(strItem.substr(nDash + 1), nLast) ||
                   nLast < nFirst) {
            return FALSE;
        }
        ports.emplace_back(nFirst, nLast);
        if (nComma == std::string::npos) return TRUE;
        nStart = nComma + 1;
    }
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string strText)
{
    for (char& c : strText)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return strText;
}

// How a client's host text compares with a name rule: case does not
// matter, nor does a trailing dot.
std::string NameKey(const CString& strName)
{
    std::string strKey = Lower(strName.str());
    if (!strKey.empty() && strKey.back() == '.') strKey.pop_back();
    return strKey;
}

// Letters, digits and hyphens, in labels of 1 to 63, 253 in all; the last
// label is not all digits (that would be a mistyped address).
BOOL IsHostName(const std::string& strName)
{
    // Expects lower case, since capitals are refused below; ParseDestination lowers the text
    // first.
    if (strName.empty() || strName.size() > 253) return FALSE;
    size_t nStart = 0;
    BOOL bAllDigits = TRUE;
    // Runs one step past the last character so that the end of the text closes the last label just
    // as a dot does. The empty-label test comes first and keeps strName[i - 1] within the label.
    for (size_t i = 0; i <= strName.size(); ++i) {
        if (i == strName.size() || strName[i] == '.') {
            const size_t nLength = i - nStart;
            if (nLength == 0 || nLength > 63 || strName[nStart] == '-' || strName[i - 1] == '-') return FALSE;
            if (i == strName.size() && bAllDigits) return FALSE;
            nStart = i + 1;
            bAllDigits = TRUE;
            continue;
        }
        const char c = strName[i];
        const bool bDigit = c >= '0' && c <= '9';
        if (!bDigit && !(c >= 'a' && c <= 'z') && c != '-') return FALSE;
        if (!bDigit) bAllDigits = FALSE;
    }
    return TRUE;
}

BOOL IsDigitsAndDots(const std::string& strText)
{
    return !strText.empty() && strText.find_first_not_of("0123456789.") == std::string::npos;
}

} // namespace

BOOL CAccessRules::IsRuleOption(const CString& strOption)
{
    return strOption == "allow-client" || strOption == "deny-client" || strOption == "allow-destination" ||
           strOption == "deny-destination" || strOption == "proxy-from";
}

BOOL CAccessRules::AddRule(const CString& strOption, const CString& strText, CString& strError)
{
    // Parses into a local rule, so a failed text leaves the set unchanged. Client and destination
    // rules go to separate lists; order counts only within each.
    if (strOption == "allow-destination" || strOption == "deny-destination") {
        CDestinationRule rule{strOption == "allow-destination", CString(), FALSE, {}, {}};
        if (!ParseDestination(strText, rule, strError)) return FALSE;
        m_destinationRules.push_back(rule);
        return TRUE;
    }
    if (!IsRuleOption(strOption)) {
        strError = "unknown rule '" + strOption + "'";
        return FALSE;
    }
    platform::IpNetwork network;
    std::string strWhy;
    if (!platform::ParseIpNetwork(strText.view(), network, strWhy)) {
        strError = "'" + strText + "' is not a network (an address, ADDRESS/PREFIX or all): " + CString(strWhy);
        return FALSE;
    }
    if (strOption == "proxy-from")
        m_proxyFrom.push_back(network);
    else
        m_clientRules.push_back(CClientRule{strOption == "allow-client", network});
    return TRUE;
}

BOOL CAccessRules::ParseDestination(const CString& strText, CDestinationRule& rule, CString& strError)
{
    const std::string strAll = strText.str();
    const auto fail = [&](const std::string& strWhy) {
        strError = CString("'" + strAll + "' is not a destination: " + strWhy);
        return FALSE;
    };
    std::string strHost = strAll, strPorts;
    BOOL bHasPorts = FALSE, bNetwork = FALSE;
    // Brackets separate an IPv6 network from its ports: "[2001:db8::/32]:22" gives host
    // "2001:db8::/32" and ports "22". What stands in brackets is never tried as a host name.
    if (!strAll.empty() && strAll[0] == '[') {
        const size_t nClose = strAll.find(']');
        if (nClose == std::string::npos) return fail("a '[' without its ']'");
        strHost = strAll.substr(1, nClose - 1);
        const std::string strRest = strAll.substr(nClose + 1);
        if (!strRest.empty() && strRest[0] != ':') return fail("only ':PORTS' may follow the ']'");
        bHasPorts = !strRest.empty();
        if (bHasPorts) strPorts = strRest.substr(1);
        bNetwork = TRUE;
    } else if (std::count(strAll.begin(), strAll.end(), ':') >= 2) {
        // Two or more colons without brackets are read as one IPv6 network with no ports, because
        // the last colon could belong to the address.
        bNetwork = TRUE;
    } else if (const size_t nColon = strAll.find(':'); nColon != std::string::npos) {
        strHost = strAll.substr(0, nColon);
        strPorts = strAll.substr(nColon + 1);
        bHasPorts = TRUE;
    }
    // A colon with nothing after it fails here, instead of leaving the range list empty, which
    // would mean every port.
    if (bHasPorts && !ParsePorts(strPorts, rule.m_ports)) return fail("bad ports '" + strPorts + "' (" + kPortsHelp + ")");

    if (!bNetwork) {
        std::string strName = Lower(strHost);
        // The same normal form as NameKey gives a client's text; the two must agree, because
        // NameMatches compares them byte by byte.
        if (strName.size() > 1 && strName.back() == '.') strName.pop_back();
        const BOOL bBelow = strName.rfind("*.", 0) == 0;
        const std::string strBase = bBelow ? strName.substr(2) : strName;
        if (strName != "all" && !IsDigitsAndDots(strName) && strName.find('/') == std::string::npos) {
            if (!IsHostName(strBase)) return fail("not an address, a network or a host name");
            rule.m_strName = CString(strBase);
            rule.m_bBelow = bBelow;
            return TRUE;
        }
    }
    std::string strWhy;
    if (!platform::ParseIpNetwork(strHost, rule.m_network, strWhy)) {
        if (!bHasPorts && strHost.find(':') != std::string::npos)
            strWhy += "; an IPv6 network with ports goes in brackets, as [2001:db8::/32]:22";
        return fail(strWhy);
    }
    return TRUE;
}

BOOL CAccessRules::HasPort(const CPortRanges& ports, UINT nPort)
{
    if (ports.empty()) return TRUE;
    for (const auto& range : ports)
        if (nPort >= range.first && nPort <= range.second) return TRUE;
    return FALSE;
}

BOOL CAccessRules::NameMatches(const CDestinationRule& rule, const CString& strName)
{
    const std::string strKey = NameKey(strName);
    const std::string& strRule = rule.m_strName.str();
    if (!rule.m_bBelow) return strKey == strRule;
    // For the rule "example.com" with m_bBelow, "a.example.com" matches: 13 characters exceed 12,
    // the tail is equal and a dot precedes it. "example.com" itself is too short, and
    // "badexample.com" has a 'd' where the dot must be.
    return strKey.size() > strRule.size() + 1 && strKey.compare(strKey.size() - strRule.size(), strRule.size(), strRule) == 0 &&
           strKey[strKey.size() - strRule.size() - 1] == '.';
}

BOOL CAccessRules::ClientAllowed(const platform::SocketAddress& address) const
{
    platform::IpAddress ip;
    // An address that yields no IP can match only a rule for all.
    const bool bKnown = platform::IpAddressOf(address, ip);
    for (const CClientRule& rule : m_clientRules)
        if (rule.m_network.all || (bKnown && platform::NetworkContains(rule.m_network, ip))) return rule.m_bAllow;
    return TRUE;
}

BOOL CAccessRules::IsTrustedProxy(const platform::SocketAddress& address) const
{
    platform::IpAddress ip;
    if (!platform::IpAddressOf(address, ip)) return FALSE;
    for (const platform::IpNetwork& network : m_proxyFrom)
        if (platform::NetworkContains(network, ip)) return TRUE;
    return FALSE;
}

CAccessRules::Verdict CAccessRules::NameVerdict(const CString& strName, UINT nPort) const
{
    for (const CDestinationRule& rule : m_destinationRules) {
        if (!HasPort(rule.m_ports, nPort)) continue;
        // An address rule for this port may match some address first,
        // unless it holds them all.
        if (rule.m_strName.IsEmpty()) return rule.m_network.all ? (rule.m_bAllow ? kAllowed : kDenied) : kUndecided;
        if (NameMatches(rule, strName)) return rule.m_bAllow ? kAllowed : kDenied;
    }
    // No rule for this port: nothing the addresses could change.
    return kAllowed;
}

BOOL CAccessRules::AddressAllowed(const CString& strName, const platform::SocketAddress& address, UINT nPort) const
{
    platform::IpAddress ip;
    const bool bKnown = platform::IpAddressOf(address, ip);
    for (const CDestinationRule& rule : m_destinationRules) {
        if (!HasPort(rule.m_ports, nPort)) continue;
        const BOOL bMatches = rule.m_strName.IsEmpty()
                                  ? (rule.m_network.all || (bKnown && platform::NetworkContains(rule.m_network, ip)))
                                  : NameMatches(rule, strName);
        if (bMatches) return rule.m_bAllow;
    }
    return TRUE;
}

BOOL CAccessRules::DestinationAllowed(const CString& strName, const platform::SocketAddressList& addresses, UINT nPort) const
{
    // One refused address refuses the whole destination; an empty list gives TRUE.
    for (const platform::SocketAddress& address : addresses)
        if (!AddressAllowed(strName, address, nPort)) return FALSE;
    return TRUE;
}

CString CAccessRules::GetSummary() const
{
    const auto count = [](int n, const char* pszWhat) {
        CString str;
        str.Format("%d %s rule%s", n, pszWhat, n == 1 ? "" : "s");
        return str;
    };
    return count(GetClientRuleCount(), "client") + ", " + count(GetDestinationRuleCount(), "destination");
}

std::shared_ptr<const CAccessRules> CAccessRules::GetCurrent()
{
    // The copy is made under the lock and shares ownership, so the caller's set outlives a later
    // swap.
    std::lock_guard guard(g_currentLock);
    return g_current;
}

void CAccessRules::SetCurrent(std::shared_ptr<const CAccessRules> pRules)
{
    if (!pRules) pRules = std::make_shared<const CAccessRules>();
    std::lock_guard guard(g_currentLock);
    // The old set moves into pRules, which is destroyed after the guard, so freeing it does not
    // hold up readers.
    g_current.swap(pRules);
}
