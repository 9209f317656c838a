// CStartOptions: what the command line asks of this run. It is read
// before anything of the toolkit or the network is made, so help, the
// version and a wrong option need neither a display nor a port.
#pragma once

#include "afx/cstring.h"
#include "win32/windef.h"

class CStartOptions {
public:
    // Reads the arguments after the program's name. Returns -1 when the
    // program is to run; otherwise the exit status, after the help or
    // version on standard output, or one line on standard error.
    int Parse(int argc, char** argv);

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

private:
    int Usage(const char* pszFormat, const char* pszText);
};

extern CStartOptions g_startOptions;
