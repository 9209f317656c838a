// A listener that cannot be taken is explained in plain words.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "afx/listenfailure.h"
#include "win32/winsock.h"

namespace {

// Each row gives a port, address and error with the whole sentence expected. The error alone does
// not settle the wording: WSAEINVAL blames the port for 70000 but the address for "no such host",
// and WSAENETDOWN comes out as its bare number, 10050.
TEST(ListenFailureTest, CausesInPlainWords)
{
    char self[PATH_MAX];
    // The privilege message names the running binary by its resolved path, so the expected text is
    // built at run time. The assertion ends the test before an unfilled buffer could be read.
    ASSERT_NE(nullptr, realpath("/proc/self/exe", self));
    const std::string program = self;
    using platform::PortChoice;
    struct Case {
        UINT port;
        const char* address;
        int error;
        std::string expected;
        // Rows that leave this out are treated as having a port the user may change.
        PortChoice choice = PortChoice::Free;
    } cases[] = {
        {23, "192.168.1.20", WSAEACCES,
         "port 23 needs privileges: run `sudo setcap cap_net_bind_service=+ep " + program +
             "` or pick a port above 1023"},
        // The ident port cannot be picked: only the capability is offered.
        {113, nullptr, WSAEACCES, "port 113 needs privileges: run `sudo setcap cap_net_bind_service=+ep " + program + "`",
         PortChoice::Fixed},
        {23, "127.0.0.1", WSAEADDRINUSE, "port 23 is in use"},
        {113, nullptr, WSAEADDRINUSE, "port 113 is in use"},
        {2323, "10.1.2.3", WSAEADDRNOTAVAIL, "port 2323 cannot be taken: 10.1.2.3 is not an address of this host"},
        {70000, "127.0.0.1", WSAEINVAL, "port 70000 cannot be taken: port numbers go up to 65535"},
        {23, "no such host", WSAEINVAL,
         "port 23 cannot be taken: \"no such host\" is neither an IP address nor a name that resolves"},
        {23, "127.0.0.1", WSAEMFILE, "port 23 cannot be taken: the program has no sockets to spare"},
        {23, "127.0.0.1", WSAENETDOWN, "port 23 cannot be taken (error 10050)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, std::string(platform::ListenFailureText(c.port, c.address, c.error, c.choice)))
            << c.port << " " << c.error;
}

TEST(ListenFailureTest, ReportGoesToStandardErrorAsOneLine)
{
    // Capture has to begin before the report is made, or its line would escape the comparison.
    testing::internal::CaptureStderr();
    CString text = platform::ReportListenFailure(23, "127.0.0.1", WSAEADDRINUSE);
    EXPECT_EQ("quorvane: port 23 is in use\n", testing::internal::GetCapturedStderr());
    // The returned text carries neither the program prefix nor the newline.
    EXPECT_EQ("port 23 is in use", std::string(text));
}

} // namespace
