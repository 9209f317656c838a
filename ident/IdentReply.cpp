#include "ident/IdentReply.h"

#include <cctype>

namespace {

// One number of the query: its value as plain decimal text (no plus sign,
// no leading zeros, no sign on zero), and the port it names when it lies
// in 1 to 65535 (else 0).
struct CQueryNumber {
    CString strValue = "0";
    int nPort = 0;
};

bool IsSpace(char ch)
{
    return std::isspace(static_cast<unsigned char>(ch)) != 0;
}

bool IsDigit(char ch)
{
    return ch >= '0' && ch <= '9';
}

// Reads one number at `p` and moves `p` past it; FALSE (and `p` where it
// was) when no digit follows the white space and sign.
BOOL ReadNumber(const char*& p, CQueryNumber& number)
{
    const char* q = p;
    while (IsSpace(*q)) ++q;
    const BOOL bNegative = *q == '-';
    if (*q == '+' || *q == '-') ++q;
    if (!IsDigit(*q)) return FALSE;
    while (*q == '0') ++q;
    const char* pDigits = q;
    while (IsDigit(*q)) ++q;
    const int nDigits = static_cast<int>(q - pDigits);
    p = q;
    if (nDigits == 0) {
        number = CQueryNumber();
        return TRUE;
    }
    number.strValue = CString(bNegative ? "-" : "") + CString(pDigits, nDigits);
    // Five digits at most, so the value is read without any chance to wrap.
    int nValue = 0;
    if (nDigits <= 5) {
        for (const char* d = pDigits; d < q; ++d) nValue = nValue * 10 + (*d - '0');
    }
    number.nPort = !bNegative && nValue >= 1 && nValue <= kMaxPortNumber ? nValue : 0;
    return TRUE;
}

// "%d , %d": how many of the two numbers read.
int ReadPortPair(const char* szQuery, CQueryNumber& first, CQueryNumber& second)
{
    const char* p = szQuery;
    if (!ReadNumber(p, first)) return 0;
    while (IsSpace(*p)) ++p;
    if (*p != ',') return 1;
    ++p;
    return ReadNumber(p, second) ? 2 : 1;
}

} // namespace

CString MakeIdentReply(const char* szQuery, const std::function<bool(int nLocalPort, int nRemotePort)>& isOurs)
{
    CQueryNumber local;
    CQueryNumber remote;
    const int nRead = ReadPortPair(szQuery, local, remote);
    CString strReply = local.strValue + " , " + remote.strValue;
    if (nRead != 2)
        strReply += " : ERROR : INVALID-PORT\n\r";
    else if (local.nPort && remote.nPort && isOurs(local.nPort, remote.nPort))
        strReply += " : USERID : WIN32 : guest\n\r";
    else
        strReply += " : ERROR : HIDDEN-USER\n\r";
    return strReply;
}
