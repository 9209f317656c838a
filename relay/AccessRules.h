// CAccessRules: who may use the relay and where it may take them, as
// ordered allow and deny rules, and the load balancers whose PROXY
// headers are believed. A set is built once (from the configuration file,
// then the command line) and never changed: a reload makes a new set and
// puts it in place of the old with SetCurrent, while the relay loops go on
// reading whichever set they took.
//
// Client rules: the first whose network holds the client's address
// decides; when none does, the client is allowed.
//
// Destination rules, in the order given, name a network or a host name,
// each with ports or for every port. For each address a destination
// resolves to, the first rule that matches decides: a name rule matches
// when the name the client typed is its name (or lies below a *.name),
// an address rule when the address lies in its network, and either only
// for its ports. When none matches, the address is allowed. A destination
// is allowed only when every one of its addresses is. So when the first
// name rule that matches comes before every address rule for that port,
// the name alone decides, before any lookup (NameVerdict).
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "afx/cstring.h"
#include "afx/netmatch.h"
#include "afx/resolver.h"
#include "win32/windef.h"

class CAccessRules {
public:
    enum Verdict { kUndecided, kAllowed, kDenied };

    // The options that add a rule: allow-client, deny-client,
    // allow-destination, deny-destination, proxy-from.
    static BOOL IsRuleOption(const CString& strOption);
    // Adds the rule an option names, with the text given for it. FALSE,
    // and what is wrong in strError, when the text is not one.
    BOOL AddRule(const CString& strOption, const CString& strText, CString& strError);

    // At accept, with the client's address (the one a trusted balancer
    // names, when there is one).
    BOOL ClientAllowed(const platform::SocketAddress& address) const;
    // A connection from here must begin with a PROXY header.
    BOOL IsTrustedProxy(const platform::SocketAddress& address) const;

    // After the request line, with the host text as the client typed it:
    // kAllowed or kDenied when the name alone decides, kUndecided when
    // the addresses must be looked at.
    Verdict NameVerdict(const CString& strName, UINT nPort) const;
    // For each address the name resolved to (a numeric host text is its
    // own one address).
    BOOL AddressAllowed(const CString& strName, const platform::SocketAddress& address, UINT nPort) const;
    // Every address allowed.
    BOOL DestinationAllowed(const CString& strName, const platform::SocketAddressList& addresses, UINT nPort) const;

    int GetClientRuleCount() const { return static_cast<int>(m_clientRules.size()); }
    int GetDestinationRuleCount() const { return static_cast<int>(m_destinationRules.size()); }
    int GetProxyFromCount() const { return static_cast<int>(m_proxyFrom.size()); }
    // "2 client rules, 1 destination rule"
    CString GetSummary() const;

    // The set the relay goes by. Until one is set: a set without rules,
    // which allows everything and trusts no balancer. Safe from any thread.
    static std::shared_ptr<const CAccessRules> GetCurrent();
    static void SetCurrent(std::shared_ptr<const CAccessRules> pRules);

private:
    // Ports as inclusive ranges; none: every port.
    using CPortRanges = std::vector<std::pair<UINT, UINT>>;

    struct CClientRule {
        BOOL m_bAllow;
        platform::IpNetwork m_network;
    };
    struct CDestinationRule {
        BOOL m_bAllow;
        // A name rule when m_strName is set: lower case, without a
        // trailing dot; m_bBelow for *.name.
        CString m_strName;
        BOOL m_bBelow;
        platform::IpNetwork m_network;
        CPortRanges m_ports;
    };

    static BOOL ParseDestination(const CString& strText, CDestinationRule& rule, CString& strError);
    static BOOL HasPort(const CPortRanges& ports, UINT nPort);
    static BOOL NameMatches(const CDestinationRule& rule, const CString& strName);

    std::vector<CClientRule> m_clientRules;
    std::vector<CDestinationRule> m_destinationRules;
    std::vector<platform::IpNetwork> m_proxyFrom;
};
