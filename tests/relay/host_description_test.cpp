// The host description in the greeting: the processor word and the
// operating-system text, read through the system-information seams.
#include <cstring>

#include "relay/HostDescription.h"
#include "relay_fixture.h"

namespace relaytest {
namespace {

// Checks the text the relay gives a client about its host, first straight from the functions that
// build it and then inside the greeting as sent. Fake processor counts and version records go in
// through the platform's test hooks, and the table-driven tests compare the whole resulting
// string. One test uses no fake and reads the real machine, so it needs the version hook to be
// empty when it starts. The last two tests connect a client and compare the greeting's bytes, line
// ends included.
TEST(ProcessorWord, EveryCountGivesOneOfTheFiveWords)
{
    // Zero and counts above four share one word. The largest UINT is there because it would turn
    // into -1 if the count were ever handled as a signed number.
    const struct {
        UINT count;
        const char* word;
    } cases[] = {
        {0, "multi-processor"}, {1, "single-processor"}, {2, "dual-processor"}, {3, "trio-processor"},
        {4, "quad-processor"},  {5, "multi-processor"},  {64, "multi-processor"}, {0xFFFFFFFFu, "multi-processor"},
    };
    for (const auto& c : cases) EXPECT_EQ(std::string(c.word), std::string(GetProcessorWord(c.count))) << c.count;
}

// What the version seam reports: the extended request's result and the
// plain one's, and the record both fill.
struct VersionCase {
    const char* name;
    BOOL extendedOk;
    BOOL plainOk;
    DWORD platformId, major, minor, build;
    WORD spMajor, spMinor;
    const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so a failing case is printed by its name
// instead of as raw bytes.
void PrintTo(const VersionCase& c, std::ostream* os)
{
    *os << c.name;
}

class OsDescription : public ::testing::TestWithParam<VersionCase> {
protected:
    // The source set in the test body captures that body's locals by reference. They are gone once
    // the body returns, so the source must be cleared before another test asks for the version.
    void TearDown() override { platform::SetVersionSourceForTests({}); }
};

TEST_P(OsDescription, FollowsTheRecordAndWhichRequestSucceeded)
{
    const VersionCase c = GetParam();
    std::vector<DWORD> sizesAsked;
    platform::SetVersionSourceForTests([&](OSVERSIONINFOA* record) -> BOOL {
        sizesAsked.push_back(record->dwOSVersionInfoSize);
        // The size the caller wrote into the record tells which request this is. It also makes the
        // cast below valid: the service pack fields exist only in the larger record.
        const bool extended = record->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXA);
        // A refused request leaves the record as the caller set it up.
        if (!(extended ? c.extendedOk : c.plainOk)) return FALSE;
        record->dwPlatformId = c.platformId;
        record->dwMajorVersion = c.major;
        record->dwMinorVersion = c.minor;
        record->dwBuildNumber = c.build;
        if (extended) {
            auto* ex = reinterpret_cast<OSVERSIONINFOEXA*>(record);
            ex->wServicePackMajor = c.spMajor;
            ex->wServicePackMinor = c.spMinor;
        }
        return TRUE;
    });
    EXPECT_EQ(std::string(c.expected), std::string(GetOsDescription()));
    ASSERT_FALSE(sizesAsked.empty());
    // 156 and 148 are the sizes of the extended and the plain ANSI record. As literals they also
    // pin the layout of the structures, which sizeof would not.
    EXPECT_EQ(156u, sizesAsked[0]);
    // The plain request is made only after the extended one has failed, and just once.
    if (!c.extendedOk) {
        ASSERT_EQ(2u, sizesAsked.size());
        EXPECT_EQ(148u, sizesAsked[1]);
    } else {
        EXPECT_EQ(1u, sizesAsked.size());
    }
}

// Build numbers are cut to their low 16 bits: 0x040A08AE gives 0x08AE, which is 2222, and
// 0x000100C3 gives 0x00C3, which is 195. On platform 1, 4.0 and 3.95 are named 95 while 4.10 and
// 5.0 are named 98, so a high minor number does not count when the major is below four. The
// service pack tail with its newline follows the extended request, not the platform, as platform 7
// shows.
INSTANTIATE_TEST_SUITE_P(
    Table, OsDescription,
    ::testing::Values(
        VersionCase{"Win32s", FALSE, TRUE, 0, 3, 11, 0, 0, 0, "Microsoft Win32s version 3.11 (Build 0) "},
        VersionCase{"Win95", FALSE, TRUE, 1, 4, 0, 950, 0, 0, "Microsoft Windows 95 version 4.0 (Build 950) "},
        VersionCase{"Win98Minor", FALSE, TRUE, 1, 4, 10, 1998, 0, 0, "Microsoft Windows 98 version 4.10 (Build 1998) "},
        VersionCase{"Win98Major", FALSE, TRUE, 1, 5, 0, 1, 0, 0, "Microsoft Windows 98 version 5.0 (Build 1) "},
        VersionCase{"Win95BelowFour", FALSE, TRUE, 1, 3, 95, 1, 0, 0, "Microsoft Windows 95 version 3.95 (Build 1) "},
        VersionCase{"BuildHighBits", FALSE, TRUE, 1, 4, 10, 0x040A08AE, 0, 0,
                    "Microsoft Windows 98 version 4.10 (Build 2222) "},
        VersionCase{"NtWithServicePack", TRUE, TRUE, 2, 5, 0, 0x000100C3, 4, 0,
                    "Microsoft Windows NT version 5.0 (Build 195) Service Pack 4.0\n"},
        VersionCase{"NtNewer", TRUE, TRUE, 2, 10, 0, 19045, 0, 0,
                    "Microsoft Windows NT version 10.0 (Build 19045) Service Pack 0.0\n"},
        VersionCase{"UnknownPlatform", FALSE, TRUE, 3, 6, 1, 0, 0, 0, "version 6.1 (Build 0) "},
        VersionCase{"UnknownPlatformExtended", TRUE, TRUE, 7, 1, 2, 3, 0, 1, "version 1.2 (Build 3) Service Pack 0.1\n"},
        VersionCase{"BothFail", FALSE, FALSE, 2, 5, 0, 0, 0, 0, ""}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

TEST(OsDescriptionOnThisMachine, NamesTheKernelReleaseWithoutAServicePack)
{
    CString text = GetOsDescription();
    int major = -1, minor = -1, build = -1;
    // The text must begin with "version", the form without a product name that the table expects
    // for an unknown platform.
    ASSERT_EQ(3, std::sscanf(text, "version %d.%d (Build %d) ", &major, &minor, &build)) << text.GetString();
    EXPECT_EQ(' ', text[text.GetLength() - 1]);
    EXPECT_EQ(-1, text.Find("Service Pack"));
}

class Greeting : public RelayTest {};

TEST_F(Greeting, IsSentByteForByteAfterTheConnectedLine)
{
    platform::SetSystemInfoForTests([](SYSTEM_INFO& info) {
        info.dwNumberOfProcessors = 1;
        info.dwProcessorType = 586;
    });
    platform::SetVersionSourceForTests([](OSVERSIONINFOA* record) -> BOOL {
        if (record->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) return FALSE;
        record->dwPlatformId = 1;
        record->dwMajorVersion = 4;
        record->dwMinorVersion = 0;
        record->dwBuildNumber = 950;
        return TRUE;
    });
    LoopbackClient client;
    ASSERT_TRUE(connectAndGreet(client));
    EXPECT_EQ("\n\r\n\rWelcome to Quorvane \n\rRunning on a single-processor 586 machine under\n\r"
              "Microsoft Windows 95 version 4.0 (Build 950) \n\r\n\rEnter <hostname> <port> :",
              client.received());
    ASSERT_TRUE(waitForLog("Client " + peerText(client) + " connected."));
    EXPECT_EQ((std::vector<std::string>{"-- Server initialized on port 0 --", "Client " + peerText(client) + " connected."}),
              log());
    EXPECT_EQ(0u, report().transferred);
    EXPECT_EQ(client.localPort(), clientPortAt(0));
    EXPECT_EQ(CClientSocket::kReadingRequest, stateAt(0));
}

// An empty description still gets its line end, so the prompt keeps its distance from the text
// above. The count of zero also takes the multi-processor word into the greeting.
TEST_F(Greeting, WithBothVersionRequestsFailingLeavesTheSystemLineEmpty)
{
    platform::SetSystemInfoForTests([](SYSTEM_INFO& info) {
        info.dwNumberOfProcessors = 0;
        info.dwProcessorType = 8664;
    });
    platform::SetVersionSourceForTests([](OSVERSIONINFOA*) -> BOOL { return FALSE; });
    LoopbackClient client;
    ASSERT_TRUE(connectAndGreet(client));
    EXPECT_EQ("\n\r\n\rWelcome to Quorvane \n\rRunning on a multi-processor 8664 machine under\n\r"
              "\n\r\n\rEnter <hostname> <port> :",
              client.received());
}

} // namespace
} // namespace relaytest
