#include "ident/IdentReply.h"

#include <cstdio>

CString MakeIdentReply(const char* szQuery, const std::function<bool(int nLocalPort, int nRemotePort)>& isOurs)
{
    // Two numbers; one that did not read shows as 0.
    int nLocalPort = 0;
    int nRemotePort = 0;
    const int nRead = sscanf(szQuery, "%d , %d", &nLocalPort, &nRemotePort);
    CString strReply;
    strReply.Format("%d , %d", nLocalPort, nRemotePort);
    if (nRead != 2)
        strReply += " : ERROR : INVALID-PORT\n\r";
    else if (isOurs(nLocalPort, nRemotePort))
        strReply += " : USERID : WIN32 : guest\n\r";
    else
        strReply += " : ERROR : HIDDEN-USER\n\r";
    return strReply;
}
