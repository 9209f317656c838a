// CStartOptions: what the command line and the configuration file ask of
// this run. They are read before anything of the toolkit or the network is
// made, so help, the version and a wrong option need neither a display
// nor a port. The file's options come first and the command line's after
// them: a value given in both is the command line's, and rules from both
// are kept, the file's first.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "afx/cstring.h"
#include "relay/AccessRules.h"
#include "win32/windef.h"

class CStartOptions {
public:
    // Reads the arguments after the program's name, then the configuration
    // file. Returns -1 when the program is to run; otherwise the exit
    // status, after the help or version on standard output, or one line on
    // standard error.
    int Parse(int argc, char** argv);

    // Reads the configuration file again (the one named, or the first of
    // the default places that exists now) with the command line's rules
    // after it. TRUE: pRules is the new set and strText says what it holds
    // ("2 client rules, 1 destination rule"); FALSE: strText is what is
    // wrong ("FILE:LINE: ...") and the rules in use stay. Only the rules
    // are taken from the file again, not the address or port.
    BOOL ReloadRules(std::shared_ptr<const CAccessRules>& pRules, CString& strText) const;

    // 0: the console's own default port.
    UINT m_nPort = 0;
    // Empty: the host's first address, as the console finds it.
    CString m_strAddress;
    // The relay and ident run without a window or display; the log goes
    // to standard output.
    BOOL m_bNoWindow = FALSE;
    // Relay loops (threads) the sessions are spread over; 0: one per core,
    // up to the most there may be.
    int m_nRelayLoops = 0;
    // Sessions the relay holds at once.
    int m_nMaxSessions = kDefaultMaxSessions;
    // Client and destination rules and the trusted balancers, the file's
    // then the command line's.
    CAccessRules m_rules;
    // The configuration file read, or empty when there was none.
    CString m_strConfigFile;

    static constexpr int kDefaultMaxSessions = 100;
    static constexpr int kMostSessions = 100000;

private:
    using COption = std::pair<CString, CString>;

    int Usage(const char* pszFormat, const char* pszText);
    // Takes one option (its long name without the dashes) with its value;
    // FALSE and what is wrong in strError when the value is not one.
    BOOL TakeOption(const CString& strName, const CString& strValue, CString& strError);
    // The file's options, then the command line's; FALSE with the error.
    BOOL ReadConfig(const CString& strPath, CString& strError);

    // The command line's options with values, in order, kept for a reload.
    std::vector<COption> m_commandLine;
    // --config was given: the file must be there.
    BOOL m_bConfigNamed = FALSE;
};

extern CStartOptions g_startOptions;
