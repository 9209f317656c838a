#include "app/StartOptions.h"

#include <cstdio>
#include <cstring>

#include "afx/relayloop.h"
#include "afx/resolver.h"

#ifndef QUORVANE_VERSION
#define QUORVANE_VERSION "unknown"
#endif

namespace {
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
    "  --no-window        run without a window or a display: each line of the\n"
    "                     activity log goes to standard output with its time,\n"
    "                     errors to standard error; SIGTERM or SIGINT ends it\n"
    "  -h, --help         show this help and exit\n"
    "  -V, -v, --version  show the name and version and exit\n"
    "\n"
    "The ident responder answers on port 113 in every case.\n";

// Digits only, 1 to 65535.
BOOL ParsePort(const char* pszText, UINT& nPort)
{
    if (!*pszText || std::strlen(pszText) > 5) return FALSE;
    UINT nValue = 0;
    for (const char* p = pszText; *p; ++p) {
        if (*p < '0' || *p > '9') return FALSE;
        nValue = nValue * 10 + static_cast<UINT>(*p - '0');
    }
    if (nValue < 1 || nValue > 65535) return FALSE;
    nPort = nValue;
    return TRUE;
}

// A numeric IPv4 or IPv6 address, or what a host name may be made of;
// whether it is one of this host's is for the listener to find out.
BOOL IsAddressText(const char* pszText)
{
    platform::SocketAddress address;
    if (platform::ParseNumericAddress(pszText, 0, address)) return TRUE;
    const size_t nLength = std::strlen(pszText);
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

int CStartOptions::Usage(const char* pszFormat, const char* pszText)
{
    std::fputs("quorvane: ", stderr);
    std::fprintf(stderr, pszFormat, pszText);
    std::fputs("; try 'quorvane --help'\n", stderr);
    return kUsageError;
}

int CStartOptions::Parse(int argc, char** argv)
{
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
        const BOOL bTakesValue = strName == "--port" || strName == "--address" || strName == "--relay-loops";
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
        } else if (strName == "--port") {
            if (!ParsePort(pszValue, m_nPort)) return Usage("'%s' is not a port (1 to 65535)", pszValue);
        } else if (strName == "--relay-loops") {
            UINT nLoops = 0;
            if (!ParsePort(pszValue, nLoops) || nLoops > static_cast<UINT>(platform::kMaxRelayLoops))
                return Usage("'%s' is not a number of relay loops (1 to 8)", pszValue);
            m_nRelayLoops = static_cast<int>(nLoops);
        } else if (strName == "--address") {
            if (!IsAddressText(pszValue)) return Usage("'%s' is not an address or a host name", pszValue);
            m_strAddress = pszValue;
        } else if (pszArg[0] == '-') {
            return Usage("unknown option '%s'", pszArg);
        } else {
            return Usage("unexpected argument '%s'", pszArg);
        }
    }
    return kRun;
}
