// The ident reply made from a query's text alone. The input, up to its
// first zero byte, is the query; the pair is ours when the two numbers'
// sum is odd. The reply must be one line of the three kinds, with the
// numbers it was asked about, and "is it ours" asked only about a pair.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "ident/IdentReply.h"

using namespace fuzzsupport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The responder reads at most 1023 bytes as text.
    const std::string query(reinterpret_cast<const char*>(data), std::min<size_t>(size, 1023));
    int nAsked = 0;
    int nLocal = 0;
    int nRemote = 0;
    bool bOurs = false;
    const CString reply = MakeIdentReply(query.c_str(), [&](int nL, int nR) {
        ++nAsked;
        nLocal = nL;
        nRemote = nR;
        bOurs = ((static_cast<long long>(nL) + nR) & 1) != 0;
        return bOurs;
    });
    const std::string text(reply.GetString());
    const std::string pair = std::to_string(nLocal) + " , " + std::to_string(nRemote);
    if (nAsked > 1) Fail("asked more than once");
    if (text.find('\n') != text.size() - 2 || text.compare(text.size() - 2, 2, "\n\r") != 0)
        Fail("not one line ending in LF CR: " + text);
    if (nAsked == 1) {
        const std::string due = pair + (bOurs ? " : USERID : WIN32 : guest\n\r" : " : ERROR : HIDDEN-USER\n\r");
        if (text != due) Fail("reply \"" + text + "\" where \"" + due + "\" was due");
    } else {
        const size_t at = text.find(" : ERROR : INVALID-PORT\n\r");
        if (at == std::string::npos || at + 25 != text.size()) Fail("no pair, yet not INVALID-PORT: " + text);
        int nFirst = 0, nSecond = 0;
        if (sscanf(text.c_str(), "%d , %d", &nFirst, &nSecond) != 2) Fail("the numbers do not read back: " + text);
    }
    return 0;
}
