// CString operations and system information.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include "afx/cstring.h"
#include "win32/sysinfo.h"

namespace {

TEST(CStringTest, OperationsTheApplicationUses)
{
    CString request("gateway   110\r\n");
    // Seven letters, three spaces, three digits and the two line-end characters make 15. The line
    // feed is therefore at 14, and the last space at 9.
    EXPECT_EQ(15, request.GetLength());
    EXPECT_EQ(14, request.Find('\n'));
    EXPECT_EQ(-1, request.Find('#'));
    EXPECT_EQ(9, request.ReverseFind(' '));
    EXPECT_EQ(CString("gateway"), request.Left(request.Find(' ')));
    EXPECT_EQ(CString(" 110\r\n"), request.Mid(9));
    request.TrimRight();
    EXPECT_EQ(CString("gateway   110"), request);
    CString spaces(" \t\v\f\r\n");
    EXPECT_TRUE(spaces.TrimRight().IsEmpty());

    CString line;
    line.Format("-- Server connected to interface %s : %d.", "10.0.0.1", 23);
    EXPECT_EQ(CString("-- Server connected to interface 10.0.0.1 : 23."), line);
    EXPECT_EQ(CString("a:b"), CString("a") + ":" + CString("b"));
    EXPECT_TRUE(CString("") == "");
    // A count or a start beyond the end is cut to the string's length instead of failing.
    EXPECT_EQ(CString("ab").Left(10), CString("ab"));
    EXPECT_EQ(CString("ab").Mid(5), CString(""));
}

TEST(CStringTest, HighBytesAndZeroBytesAreOrdinary)
{
    const char bytes[] = {'a', '\0', 'b', '\xff', '\x80'};
    // The length is passed explicitly, because the zero at index 1 would end the text of a plain C
    // string.
    CString text(bytes, 5);
    EXPECT_EQ(5, text.GetLength());
    EXPECT_EQ('\xff', text[3]);
    // Where char is signed, '\xff' equals -1, the value Find returns for "not found"; the index 3
    // shows that the two are not confused.
    EXPECT_EQ(3, text.Find('\xff'));
    text.TrimRight(); // 0x80 is not white space
    EXPECT_EQ(5, text.GetLength());
    CString formatted;
    // The 't' is no hex digit and so ends the first escape, which leaves three bytes. They are not
    // valid UTF-8, and Format must still copy them unchanged.
    formatted.Format("%s", "\xe9t\xe9");
    EXPECT_EQ(3, formatted.GetLength());
}

TEST(SystemInfoTest, ReportsThisMachineHonestly)
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    EXPECT_GE(info.dwNumberOfProcessors, 1u);
#if defined(__x86_64__)
    EXPECT_EQ(8664u, info.dwProcessorType);
#endif
    OSVERSIONINFOEXA extended{};
    extended.dwOSVersionInfoSize = sizeof(extended);
    // The size field tells which record the caller passes. The extended size is refused, the plain
    // one below is accepted.
    EXPECT_FALSE(GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&extended)));
    OSVERSIONINFOA plain{};
    plain.dwOSVersionInfoSize = sizeof(plain);
    ASSERT_TRUE(GetVersionExA(&plain));
    EXPECT_GT(plain.dwPlatformId, 2u);
    utsname names{};
    uname(&names);
    unsigned major = 0, minor = 0;
    // Takes just the two leading numbers: a release such as "6.1.0-generic" gives 6 and 1.
    sscanf(names.release, "%u.%u", &major, &minor);
    EXPECT_EQ(major, plain.dwMajorVersion);
    EXPECT_EQ(minor, plain.dwMinorVersion);
}

TEST(SystemInfoTest, SeamsReplaceWhatIsReported)
{
    platform::SetSystemInfoForTests([](SYSTEM_INFO& info) {
        info.dwNumberOfProcessors = 1;
        info.dwProcessorType = 586;
    });
    platform::SetVersionSourceForTests([](OSVERSIONINFOA* record) {
        record->dwMajorVersion = 4;
        return TRUE;
    });
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    EXPECT_EQ(586u, info.dwProcessorType);
    OSVERSIONINFOA plain{};
    plain.dwOSVersionInfoSize = sizeof(plain);
    ASSERT_TRUE(GetVersionExA(&plain));
    EXPECT_EQ(4u, plain.dwMajorVersion);
    // The replacements outlast the test that sets them, so they are removed for the tests that
    // follow.
    platform::SetSystemInfoForTests(nullptr);
    platform::SetVersionSourceForTests(nullptr);
}

// The kernel's release is the greeting's business; the desktop's features
// do not depend on it, and every kernel gets the notification area.
TEST(SystemInfoTest, DesktopVersionDoesNotFollowTheKernel)
{
    for (DWORD kernelMajor : {2u, 3u, 4u, 6u}) {
        platform::SetVersionSourceForTests([kernelMajor](OSVERSIONINFOA* record) {
            record->dwMajorVersion = kernelMajor;
            record->dwMinorVersion = 10;
            return TRUE;
        });
        const DWORD version = GetVersion();
        // GetVersion keeps the major number in the lowest byte and the minor in the next. Kernel
        // 4.10 has the expected major by chance, and there the minor check tells the two apart.
        EXPECT_EQ(4u, LOBYTE(LOWORD(version))) << "kernel " << kernelMajor;
        EXPECT_EQ(0u, HIBYTE(LOWORD(version))) << "kernel " << kernelMajor;
    }
    platform::SetVersionSourceForTests(nullptr);
}

TEST(ItoaTest, Radixes)
{
    // The longest result is 32 binary digits with a terminating zero, which fits in 40 characters.
    char buffer[40];
    struct { int value; int radix; const char* text; } cases[] = {
        {0, 10, "0"}, {113, 10, "113"}, {-42, 10, "-42"}, {255, 16, "ff"}, {5, 2, "101"}, {-1, 16, "ffffffff"},
    };
    // Only radix 10 writes a minus sign. In radix 16 the bits are taken as unsigned, so -1 becomes
    // eight times 'f'.
    for (auto& c : cases) EXPECT_STREQ(c.text, _itoa(c.value, buffer, c.radix));
}

} // namespace
