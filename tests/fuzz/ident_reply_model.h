// What the ident reply to a query text must be, worked out apart from the
// responder's own reading: the C library's scan says how many numbers
// read, a regular expression gives their digits, and each number is
// printed from its digits so that none wraps.
#pragma once

#include <cstdio>
#include <regex>
#include <string>

#include "fuzz_support.h"

namespace fuzzsupport {

struct IdentPairModel {
    int numbersRead = 0;       // 0, 1 or 2, as "%d , %d" counts them
    std::string first = "0";   // each number as plain decimal text
    std::string second = "0";
    int firstPort = 0;         // the port a number names, 0 outside 1..65535
    int secondPort = 0;
};

inline IdentPairModel ModelIdentQuery(const std::string& text)
{
    IdentPairModel m;
    // The text as the C library sees it: up to its first zero byte.
    const std::string query(text.c_str());
    static const std::regex pattern(R"(^\s*([+-]?)(\d+)(\s*,\s*([+-]?)(\d+))?)");
    std::smatch match;
    if (std::regex_search(query, match, pattern)) m.numbersRead = match[3].matched ? 2 : 1;
    long long a = 0, b = 0;
    const int scanned = sscanf(query.c_str(), "%lld , %lld", &a, &b);
    if (scanned != m.numbersRead && !(scanned == EOF && m.numbersRead == 0))
        Fail("the model and the C library disagree on how many numbers read in \"" + query + "\"");
    auto number = [](const std::string& sign, const std::string& digits, std::string& value, int& port) {
        const size_t nonZero = digits.find_first_not_of('0');
        if (nonZero == std::string::npos) return; // zero, whatever its sign
        const std::string plain = digits.substr(nonZero);
        value = (sign == "-" ? "-" : "") + plain;
        if (sign != "-" && plain.size() <= 5 && std::stoi(plain) <= 65535) port = std::stoi(plain);
    };
    if (m.numbersRead >= 1) number(match[1].str(), match[2].str(), m.first, m.firstPort);
    if (m.numbersRead == 2) number(match[4].str(), match[5].str(), m.second, m.secondPort);
    return m;
}

} // namespace fuzzsupport
