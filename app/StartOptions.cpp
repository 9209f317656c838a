#include "app/StartOptions.h"

#include <cstdio>
#include <cstring>

#include "afx/relayloop.h"
#include "afx/resolver.h"
#include "app/ConfigFile.h"

#ifndef QUORVANE_VERSION
#define QUORVANE_VERSION "unknown"
#endif

namespace {
// Negative, so it can't be taken for an exit status: main runs the application only when Parse
// returns less than 0.
constexpr int kRun = -1;
constexpr int kUsageError = 2;

constexpr char kHelp[] =
    "Usage: quorvane [OPTION]...\n"
    "A telnet relay with an ident responder, run from a small console window.\n"
    "\n"
    "  --address ADDRESS  listen on ADDRESS (an address of this host, or its\n"
    "                     name) instead of the host's first IPv4 address\n"
    "  --port PORT        listen on PORT (1 to 65535) instead of 23\n"
    "  --relay-loops N    relay sessions on N threads (1 to 8) instead of one\n"
    "                     per core\n"
    "  --max-sessions N   hold at most N sessions at once (1 to 100000)\n"
    "                     instead of 100\n"
    "  --no-window        run without a window or a display: each line of the\n"
    "                     activity log goes to standard output with its time,\n"
    "                     errors to standard error; SIGTERM or SIGINT ends it\n"
    "  --config FILE      read options from FILE instead of the first of\n"
    "                     ~/.config/quorvane/quorvane.conf and\n"
    "                     /etc/quorvane/quorvane.conf that exists\n"
    "  -h, --help         show this help and exit\n"
    "  -V, -v, --version  show the name and version and exit\n"
    "\n"
    "Access rules, each as often as needed, checked in the order given; the\n"
    "first that matches decides, and when none does, access is allowed:\n"
    "  --allow-client NET       clients from NET may use the relay\n"
    "  --deny-client NET        clients from NET may not\n"
    "  --allow-destination DEST the relay may connect to DEST\n"
    "  --deny-destination DEST  it may not\n"
    "  --proxy-from NET         connections from NET (a load balancer) begin\n"
    "                           with a PROXY header (v1 or v2) naming the client\n"
    "NET is an address, a network such as 10.0.0.0/8 or 2001:db8::/32, or all.\n"
    "DEST is a NET or a host name (*.example.org: every name below it), with\n"
    "an optional :PORTS (22, 1-1023 or 22,23); an IPv6 network with ports goes\n"
    "in brackets: [2001:db8::/32]:22. A destination is allowed when each of\n"
    "its addresses is.\n"
    "\n"
    "The configuration file holds one 'option = value' a line (allow-client =\n"
    "10.0.0.0/8), '#' comments and blank lines; the command line's options\n"
    "come after the file's. SIGHUP reads the file's rules again.\n"
    "The ident responder answers on port 113 in every case.\n";

// Digits only, 1 to `nMost`.
BOOL ParseNumber(const char* pszText, UINT nMost, UINT& nNumber)
{
    if (!*pszText || std::strlen(pszText) > 6) return FALSE;
    UINT nValue = 0;
    for (const char* p = pszText; *p; ++p) {
        if (*p < '0' || *p > '9') return FALSE;
        nValue = nValue * 10 + static_cast<UINT>(*p - '0');
    }
    if (nValue < 1 || nValue > nMost) return FALSE;
    nNumber = nValue;
    return TRUE;
}

// Digits only, 1 to 65535.
BOOL ParsePort(const char* pszText, UINT& nPort)
{
    return std::strlen(pszText) <= 5 && ParseNumber(pszText, 65535, nPort);
}

// Long options (without their dashes) that take a value, on the command
// line and in the file.
BOOL TakesValue(const CString& strName)
{
    return strName == "port" || strName == "address" || strName == "relay-loops" || strName == "max-sessions" ||
           strName == "config" || CAccessRules::IsRuleOption(strName);
}

// A numeric IPv4 or IPv6 address, or what a host name may be made of;
// whether it is one of this host's is for the listener to find out.
BOOL IsAddressText(const char* pszText)
{
    platform::SocketAddress address;
    // Tried first, because the colons of an IPv6 address would fail the character test below.
    if (platform::ParseNumericAddress(pszText, 0, address)) return TRUE;
    const size_t nLength = std::strlen(pszText);
    // Refusing a leading '-' also catches a forgotten value: in "--address --no-window" the second
    // option is taken as the address and reported here.
    if (nLength == 0 || nLength > 253 || pszText[0] == '-' || pszText[0] == '.') return FALSE;
    for (const char* p = pszText; *p; ++p) {
        const char c = *p;
        const bool bLetterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!bLetterOrDigit && c != '-' && c != '.') return FALSE;
    }
    return TRUE;
}
} // namespace

CStartOptions g_startOptions;

// pszFormat must hold exactly one %s, which pszText fills. The status is returned so that Parse
// can report and leave in one statement.
int CStartOptions::Usage(const char* pszFormat, const char* pszText)
{
    std::fputs("quorvane: ", stderr);
    std::fprintf(stderr, pszFormat, pszText);
    std::fputs("; try 'quorvane --help'\n", stderr);
    return kUsageError;
}

BOOL CStartOptions::TakeOption(const CString& strName, const CString& strValue, CString& strError)
{
    const char* pszValue = strValue.GetString();
    const auto fail = [&](const char* pszWhat) {
        strError = "'" + strValue + "' " + pszWhat;
        return FALSE;
    };
    if (strName == "port") {
        if (!ParsePort(pszValue, m_nPort)) return fail("is not a port (1 to 65535)");
    } else if (strName == "relay-loops") {
        UINT nLoops = 0;
        if (!ParsePort(pszValue, nLoops) || nLoops > static_cast<UINT>(platform::kMaxRelayLoops))
            return fail("is not a number of relay loops (1 to 8)");
        m_nRelayLoops = static_cast<int>(nLoops);
    } else if (strName == "max-sessions") {
        UINT nSessions = 0;
        if (!ParseNumber(pszValue, kMostSessions, nSessions)) return fail("is not a number of sessions (1 to 100000)");
        m_nMaxSessions = static_cast<int>(nSessions);
    } else if (strName == "address") {
        if (!IsAddressText(pszValue)) return fail("is not an address or a host name");
        m_strAddress = strValue;
    } else if (CAccessRules::IsRuleOption(strName)) {
        return m_rules.AddRule(strName, strValue, strError);
    } else {
        strError = "unknown option '" + strName + "'";
        return FALSE;
    }
    return TRUE;
}

BOOL CStartOptions::ReadConfig(const CString& strPath, CString& strError)
{
    CConfigFile file;
    if (!file.Read(strPath, strError)) return FALSE;
    for (const CConfigFile::CEntry& entry : file.m_entries) {
        CString strWhat;
        const CString& strName = entry.m_strName;
        const BOOL bCommandLineOnly = strName == "config" || strName == "no-window" || strName == "help" || strName == "version";
        if (!bCommandLineOnly && TakeOption(strName, entry.m_strValue, strWhat)) continue;
        if (bCommandLineOnly) strWhat = "'" + strName + "' is for the command line only";
        strError.Format("%s:%d: %s", strPath.GetString(), entry.m_nLine, strWhat.GetString());
        return FALSE;
    }
    for (const COption& option : m_commandLine) {
        CString strIgnored;
        TakeOption(option.first, option.second, strIgnored);
    }
    m_strConfigFile = strPath;
    return TRUE;
}

int CStartOptions::Parse(int argc, char** argv)
{
    // The values are checked as they come, so the first wrong one is the
    // one told; they are taken for good after the file's.
    CStartOptions checked;
    CString strConfig;
    for (int i = 1; i < argc; ++i) {
        const char* pszArg = argv[i];
        // "--name=value" and "--name value" alike.
        CString strName = pszArg;
        const char* pszValue = nullptr;
        if (std::strncmp(pszArg, "--", 2) == 0) {
            if (const char* pszEquals = std::strchr(pszArg, '=')) {
                strName = CString(pszArg, static_cast<int>(pszEquals - pszArg));
                pszValue = pszEquals + 1;
            }
        }
        const CString strLong = std::strncmp(strName, "--", 2) == 0 ? strName.Mid(2) : CString();
        const BOOL bTakesValue = !strLong.IsEmpty() && TakesValue(strLong);
        if (!bTakesValue && pszValue) return Usage("option '%s' takes no value", strName.GetString());
        if (bTakesValue && !pszValue) {
            if (i + 1 >= argc) return Usage("option '%s' needs a value", strName.GetString());
            pszValue = argv[++i];
        }

        if (strName == "-h" || strName == "--help") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (strName == "-V" || strName == "-v" || strName == "--version") {
            std::fputs("Quorvane " QUORVANE_VERSION "\n", stdout);
            return 0;
        }
        if (strName == "--no-window") {
            m_bNoWindow = TRUE;
        } else if (strName == "--config") {
            strConfig = pszValue;
            m_bConfigNamed = TRUE;
        } else if (bTakesValue) {
            CString strError;
            if (!checked.TakeOption(strLong, pszValue, strError)) return Usage("%s", strError.GetString());
            m_commandLine.emplace_back(strLong, CString(pszValue));
        } else if (pszArg[0] == '-') {
            return Usage("unknown option '%s'", pszArg);
        } else {
            return Usage("unexpected argument '%s'", pszArg);
        }
    }

    if (!m_bConfigNamed) strConfig = CConfigFile::FindDefault();
    CString strError;
    if (strConfig.IsEmpty()) {
        for (const COption& option : m_commandLine) TakeOption(option.first, option.second, strError);
    } else if (!ReadConfig(strConfig, strError)) {
        // A line's error begins with its file's name, as compilers say it.
        std::fprintf(stderr, "%s%s\n", strError.Find("cannot read '") == 0 ? "quorvane: " : "", strError.GetString());
        return kUsageError;
    }
    return kRun;
}

BOOL CStartOptions::ReloadRules(std::shared_ptr<const CAccessRules>& pRules, CString& strText) const
{
    CStartOptions fresh;
    fresh.m_commandLine = m_commandLine;
    const CString strConfig = m_bConfigNamed ? m_strConfigFile : CConfigFile::FindDefault();
    if (strConfig.IsEmpty()) {
        CString strIgnored;
        for (const COption& option : m_commandLine) fresh.TakeOption(option.first, option.second, strIgnored);
    } else if (!fresh.ReadConfig(strConfig, strText)) {
        return FALSE;
    }
    pRules = std::make_shared<const CAccessRules>(fresh.m_rules);
    strText = fresh.m_rules.GetSummary();
    return TRUE;
}
