// The request reader over bytes alone: where the line ends, the host and
// port texts, the telnet commands and bytes passed on, and the bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/RequestReader.h"

namespace {

// What the reader made of a whole input, fed in the given chunks.
struct Outcome {
    bool complete = false;
    bool overflowed = false;
    std::string text, host, port, passOn;
    bool operator==(const Outcome&) const = default;
};

// GoogleTest calls this overload when a comparison fails; PrintToString quotes the texts and
// escapes bytes such as 0xFF, so a wrong byte can be seen in the message.
void PrintTo(const Outcome& o, std::ostream* os)
{
    *os << "{complete " << o.complete << ", overflowed " << o.overflowed << ", text " << ::testing::PrintToString(o.text)
        << ", host " << ::testing::PrintToString(o.host) << ", port " << ::testing::PrintToString(o.port)
        << ", passOn " << ::testing::PrintToString(o.passOn) << "}";
}

// Feeds one reader all the chunks in turn, so a line or telnet command cut between two chunks has
// to be carried on from where the last Take stopped. The pieces of passOn are joined, which makes
// the result comparable however the input was cut.
Outcome Read(const std::vector<std::string>& chunks)
{
    CRequestReader reader;
    Outcome o;
    for (const std::string& chunk : chunks) {
        // Once the line is complete the session relays later chunks whole.
        if (o.complete) {
            o.passOn += chunk;
            continue;
        }
        const CRequestReader::Result r = reader.Take(chunk.data(), static_cast<int>(chunk.size()));
        o.passOn += r.passOn;
        o.complete = r.bComplete;
        o.overflowed = r.bOverflowed;
        // Bytes after the overflowing one are not fed, so the text ends with that byte in both
        // ways of feeding.
        if (r.bOverflowed) break;
    }
    o.text = reader.GetText().GetString();
    // An unfinished line has no host or port to compare; both stay empty, as in the "host 2" case.
    if (o.complete || o.overflowed) {
        o.host = reader.GetHost().GetString();
        o.port = reader.GetPort().GetString();
    }
    return o;
}

std::vector<std::string> ByteByByte(const std::string& bytes)
{
    std::vector<std::string> chunks;
    for (char ch : bytes) chunks.emplace_back(1, ch);
    return chunks;
}

const std::string kIac = "\xff";

struct Case {
    const char* what;
    std::string input;
    Outcome expected;
};

// Names the case in failure messages instead of letting GoogleTest print the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.what;
}

class RequestReaderTable : public ::testing::TestWithParam<Case> {};

// Each input gives the same outcome whole and a byte at a time.
TEST_P(RequestReaderTable, WholeAndByteByByte)
{
    const Case& c = GetParam();
    EXPECT_EQ(c.expected, Read({c.input})) << "whole";
    EXPECT_EQ(c.expected, Read(ByteByByte(c.input))) << "byte by byte";
}

const std::string k1024(1024, 'x');

INSTANTIATE_TEST_SUITE_P(
    Lines, RequestReaderTable,
    ::testing::Values(
        Case{"plain", "host 23\r\n", {true, false, "host 23", "host", " 23", ""}},
        Case{"bytes after the line are passed on", "host 23\nhello\n", {true, false, "host 23", "host", " 23", "hello\n"}},
        Case{"no line feed yet", "host 2", {false, false, "host 2", "", "", ""}},
        Case{"zero bytes are left out", std::string("lo\0cal 7\n", 9), {true, false, "local 7", "local", " 7", ""}},
        Case{"port from the last blank", "a b c  \r\n", {true, false, "a b c", "a", " c", ""}},
        Case{"no blank: no host, all port", "7000\n", {true, false, "7000", "", "7000", ""}},
        Case{"only a line feed", "\n", {true, false, "", "", "", ""}},
        Case{"option commands before the line are not passed on", kIac + "\xfb\x01" + kIac + "\xfd\x03h 1\n",
             {true, false, "h 1", "h", " 1", ""}},
        Case{"a subnegotiation with an escaped IAC", kIac + "\xfa\x18" + kIac + kIac + "x" + kIac + "\xf0h 1\n",
             {true, false, "h 1", "h", " 1", ""}},
        Case{"a two-byte command", kIac + "\xf1h 1\n", {true, false, "h 1", "h", " 1", ""}},
        Case{"a real client's negotiation, then the line and data",
             kIac + "\xfd\x03" + kIac + "\xfb\x18" + kIac + "\xfb\x1f" + kIac + "\xfb\x20" + kIac + "\xfb\x21" +
                 kIac + "\xfb\x22" + kIac + "\xfb\x27" + kIac + "\xfd\x05" + "mail 25\r\nHELO x\r\n",
             {true, false, "mail 25", "mail", " 25", "HELO x\r\n"}},
        Case{"an escaped 0xFF is text", "h" + kIac + kIac + " 1\n", {true, false, "h\xff 1", "h\xff", " 1", ""}},
        Case{"a line feed inside a subnegotiation is no line end", kIac + "\xfa\n" + kIac + "\xf0h 1\n",
             {true, false, "h 1", "h", " 1", ""}},
        Case{"1024 bytes then the line feed", k1024 + "\n", {true, false, k1024, "", k1024, ""}},
        Case{"1024 bytes without a line feed", k1024, {false, false, k1024, "", "", ""}},
        Case{"the 1025th byte overflows", "a b" + std::string(1022, 'x') + "\n",
             {false, true, "a b" + std::string(1022, 'x'), "a", " b" + std::string(1022, 'x'), ""}},
        Case{"telnet bytes count towards the bound", kIac + "\xf1" + std::string(1023, 'y') + "\n",
             {false, true, std::string(1023, 'y'), "", std::string(1023, 'y'), ""}}),
    [](const ::testing::TestParamInfo<Case>& info) {
        std::string name;
        for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(RequestReader, TheChunkWithTheLineEndPassesOnItsRestAtOnce)
{
    CRequestReader reader;
    // The line is cut inside the host, so GetHost below has to join "ho" and "st" from two calls.
    CRequestReader::Result first = reader.Take("ho", 2);
    EXPECT_FALSE(first.bComplete);
    EXPECT_EQ("", first.passOn);
    const std::string second = "st 9\r\n" + kIac + "\xfb\x01" + "more";
    CRequestReader::Result r = reader.Take(second.data(), static_cast<int>(second.size()));
    EXPECT_TRUE(r.bComplete);
    EXPECT_FALSE(r.bOverflowed);
    // After the line, telnet commands are bytes like any other.
    EXPECT_EQ(kIac + "\xfb\x01" + "more", r.passOn);
    EXPECT_EQ("host", std::string(reader.GetHost()));
    EXPECT_EQ(" 9", std::string(reader.GetPort()));
}

} // namespace
