// The ident reply made from a query's text alone, with the "is it ours"
// answer given by the test.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ident/IdentReply.h"

namespace {

// Each row feeds one query to MakeIdentReply with a callback that records the pairs it is asked
// about and returns a fixed answer, so the questions are checked as well as the reply text.
TEST(IdentReplyText, Table)
{
    const struct {
        const char* query;
        // True in every row with a number outside 1 to 65535 or an unreadable query, so an error
        // there cannot come from the callback's refusal.
        bool ours;
        // Numbers come back normalised, so "-0 , +0" gives "0 , 0". One that cannot be read also
        // shows as 0, and the ending tells the two apart: "1 , 0" is HIDDEN-USER, "1 2" is
        // INVALID-PORT.
        const char* reply;
        // Pairs the callback must receive, in order; an empty list means it must not be called at
        // all.
        std::vector<std::pair<int, int>> asked;
    } cases[] = {
        {"1 , 2\r\n", true, "1 , 2 : USERID : WIN32 : guest\n\r", {{1, 2}}},
        {"1 , 2\r\n", false, "1 , 2 : ERROR : HIDDEN-USER\n\r", {{1, 2}}},
        {"1,2", true, "1 , 2 : USERID : WIN32 : guest\n\r", {{1, 2}}},
        {"  07 ,  +9 trailing", true, "7 , 9 : USERID : WIN32 : guest\n\r", {{7, 9}}},
        // Outside the port range: never a pair of ours, and never asked
        // about; a number keeps its value however large, so none wraps.
        {"-5 , 70000\r\n", true, "-5 , 70000 : ERROR : HIDDEN-USER\n\r", {}},
        {"0 , 1", true, "0 , 1 : ERROR : HIDDEN-USER\n\r", {}},
        {"1 , 0", true, "1 , 0 : ERROR : HIDDEN-USER\n\r", {}},
        {"-1 , -1", true, "-1 , -1 : ERROR : HIDDEN-USER\n\r", {}},
        {"-0 , +0", true, "0 , 0 : ERROR : HIDDEN-USER\n\r", {}},
        {"65536 , 1", true, "65536 , 1 : ERROR : HIDDEN-USER\n\r", {}},
        {"1 , 65536", true, "1 , 65536 : ERROR : HIDDEN-USER\n\r", {}},
        {"4294967297 , 2", true, "4294967297 , 2 : ERROR : HIDDEN-USER\n\r", {}},
        {"1 , 4294967298", true, "1 , 4294967298 : ERROR : HIDDEN-USER\n\r", {}},
        {"-4294967295 , 2", true, "-4294967295 , 2 : ERROR : HIDDEN-USER\n\r", {}},
        {"2147483648 , 2147483647", true, "2147483648 , 2147483647 : ERROR : HIDDEN-USER\n\r", {}},
        {"18446744073709551617 , 1", true, "18446744073709551617 , 1 : ERROR : HIDDEN-USER\n\r", {}},
        {"123456789012345678901234567890,5", true, "123456789012345678901234567890 , 5 : ERROR : HIDDEN-USER\n\r",
         {}},
        {"-00000000000000000000000000000012 , 3", true, "-12 , 3 : ERROR : HIDDEN-USER\n\r", {}},
        {"100001 , 1", true, "100001 , 1 : ERROR : HIDDEN-USER\n\r", {}},
        // The edges of the range, and zeros that do not change a value.
        {"65535 , 1", true, "65535 , 1 : USERID : WIN32 : guest\n\r", {{65535, 1}}},
        {"1 , 65535", false, "1 , 65535 : ERROR : HIDDEN-USER\n\r", {{1, 65535}}},
        {"00000000000000000000065535 , +0001", true, "65535 , 1 : USERID : WIN32 : guest\n\r", {{65535, 1}}},
        {"\t\v\f 5\n,\r\n6", true, "5 , 6 : USERID : WIN32 : guest\n\r", {{5, 6}}},
        {"1 2\r\n", true, "1 , 0 : ERROR : INVALID-PORT\n\r", {}},
        {"7 ,", true, "7 , 0 : ERROR : INVALID-PORT\n\r", {}},
        {"abc , def", true, "0 , 0 : ERROR : INVALID-PORT\n\r", {}},
        {"4294967297 ,", true, "4294967297 , 0 : ERROR : INVALID-PORT\n\r", {}},
        {"- 5 , 6", true, "0 , 0 : ERROR : INVALID-PORT\n\r", {}},
        {"5 , + 6", true, "5 , 0 : ERROR : INVALID-PORT\n\r", {}},
        {"0x10 , 5", true, "0 , 0 : ERROR : INVALID-PORT\n\r", {}},
        {"", true, "0 , 0 : ERROR : INVALID-PORT\n\r", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<int, int>> asked;
        // The parameters are int: 4294967297 narrowed to 32 bits would arrive as 1, a pair the
        // callback would claim, which the empty list in that row catches.
        const CString reply = MakeIdentReply(c.query, [&](int nLocal, int nRemote) {
            asked.emplace_back(nLocal, nRemote);
            return c.ours;
        });
        EXPECT_EQ(std::string(c.reply), std::string(reply)) << c.query;
        // Vector equality covers count and order too, so asking twice about one pair fails even
        // when the reply is right.
        EXPECT_EQ(c.asked, asked) << c.query;
    }
}

} // namespace
