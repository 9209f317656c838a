// The ident reply made from a query's text alone, with the "is it ours"
// answer given by the test.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ident/IdentReply.h"

namespace {

TEST(IdentReplyText, Table)
{
    const struct {
        const char* query;
        bool ours;
        const char* reply;
        std::vector<std::pair<int, int>> asked;
    } cases[] = {
        {"1 , 2\r\n", true, "1 , 2 : USERID : WIN32 : guest\n\r", {{1, 2}}},
        {"1 , 2\r\n", false, "1 , 2 : ERROR : HIDDEN-USER\n\r", {{1, 2}}},
        {"1,2", true, "1 , 2 : USERID : WIN32 : guest\n\r", {{1, 2}}},
        {"  07 ,  +9 trailing", true, "7 , 9 : USERID : WIN32 : guest\n\r", {{7, 9}}},
        {"-5 , 70000\r\n", false, "-5 , 70000 : ERROR : HIDDEN-USER\n\r", {{-5, 70000}}},
        {"1 2\r\n", true, "1 , 0 : ERROR : INVALID-PORT\n\r", {}},
        {"7 ,", true, "7 , 0 : ERROR : INVALID-PORT\n\r", {}},
        {"abc , def", true, "0 , 0 : ERROR : INVALID-PORT\n\r", {}},
        {"", true, "0 , 0 : ERROR : INVALID-PORT\n\r", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<int, int>> asked;
        const CString reply = MakeIdentReply(c.query, [&](int nLocal, int nRemote) {
            asked.emplace_back(nLocal, nRemote);
            return c.ours;
        });
        EXPECT_EQ(std::string(c.reply), std::string(reply)) << c.query;
        EXPECT_EQ(c.asked, asked) << c.query;
    }
}

} // namespace
