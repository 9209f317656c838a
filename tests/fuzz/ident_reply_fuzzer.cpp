// The ident reply made from a query's text alone. The input, up to its
// first zero byte, is the query; the pair is ours when the two numbers'
// sum is odd. The reply must be one line of the three kinds, with the
// numbers as read (none wrapped), and "is it ours" asked only about a pair
// of ports, with those ports.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "ident/IdentReply.h"
#include "ident_reply_model.h"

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
    const IdentPairModel m = ModelIdentQuery(query);
    const bool bPorts = m.numbersRead == 2 && m.firstPort && m.secondPort;
    if (nAsked > 1) Fail("asked more than once");
    if (nAsked != (bPorts ? 1 : 0)) Fail("asked " + std::to_string(nAsked) + " times about: " + query);
    if (nAsked == 1 && (nLocal != m.firstPort || nRemote != m.secondPort))
        Fail("asked about " + std::to_string(nLocal) + " , " + std::to_string(nRemote) + " for: " + query);
    if (text.find('\n') != text.size() - 2 || text.compare(text.size() - 2, 2, "\n\r") != 0)
        Fail("not one line ending in LF CR: " + text);
    const std::string ending = m.numbersRead != 2 ? " : ERROR : INVALID-PORT\n\r"
                               : bOurs            ? " : USERID : WIN32 : guest\n\r"
                                                  : " : ERROR : HIDDEN-USER\n\r";
    const std::string due = m.first + " , " + m.second + ending;
    if (text != due) Fail("reply \"" + text + "\" where \"" + due + "\" was due");
    return 0;
}
