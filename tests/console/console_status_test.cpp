// The console's four status operations on its real controls: the log
// list, the kilobyte counter and the stopped state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "afx/asyncsocket.h"
#include "afx/uitesting.h"
#include "console/ConsoleDlg.h"
#include "qt/eventloop.h"
#include "res/resource.h"

namespace {

// Calls the status operations of the one global console window and reads the results back from its
// controls. Before each test the fixture answers message boxes and the host address lookup at
// once, creates the window, closes both listeners it started and opens the relay's again on
// loopback. TearDown closes sessions and listeners before it destroys the window, because the next
// test creates the same object again.
class ConsoleStatus : public ::testing::Test {
protected:
    // The window, with its relay listener on a free loopback port instead
    // of its own.
    void SetUp() override
    {
        ASSERT_TRUE(AfxSocketInit());
        platform::SetMessageBoxHookForTests([](const CString&, const CString&, UINT) { return IDOK; });
        // The host's own address is answered at once, so both services have
        // started (and are closed below) before the test begins.
        CConsoleDlg::s_pfnFindHostAddress = [](CConsoleDlg::HostAddressFound onFound) -> uint64_t {
            onFound(FALSE, CString());
            return 0;
        };
        ASSERT_TRUE(g_console.Create(IDD_CONSOLE));
        g_console.m_listenSocket.Close();
        g_console.m_identSocket.Close();
        // Port 0 lets the system pick a free port; the listener must be closed first to start
        // again.
        g_console.m_listenSocket.Start(0, "127.0.0.1");
        // Taken last, so that the lines of the start-up stay out of log().
        m_firstLine = g_console.m_listLog.GetCount();
    }

    void TearDown() override
    {
        g_console.m_listenSocket.CloseAllSessions();
        g_console.m_listenSocket.Close();
        g_console.m_identSocket.Close();
        g_console.DestroyWindow();
        platform::SetMessageBoxHookForTests({});
        // Runs what the closing left queued now, and not in the next test.
        platform::ProcessPendingEvents();
    }

    static CListenSocket& listener() { return g_console.m_listenSocket; }

    // Log lines written since the test began.
    std::vector<std::string> log() const
    {
        std::vector<std::string> lines;
        for (int i = m_firstLine; i < g_console.m_listLog.GetCount(); ++i) {
            CString line;
            g_console.m_listLog.GetText(i, line);
            lines.push_back(std::string(line));
        }
        return lines;
    }

    // Reads the control and not m_nTransferred, so the checks cover what the user sees.
    static CString counterText()
    {
        CString text;
        g_console.GetDlgItem(IDC_TRANSFERRED)->GetWindowText(text);
        return text;
    }

private:
    int m_firstLine = 0;
};

TEST_F(ConsoleStatus, CounterShowsKilobytesWithTwoDecimalsAndWrapsAt32Bits)
{
    g_console.ResetTransferred();
    EXPECT_EQ("0.00", std::string(counterText()));
    // The text is total / 1024 rounded to two decimals: 5 gives 0.0049, shown as 0.00, and 6 gives
    // 0.0059, shown as 0.01.
    const struct {
        UINT total;
        const char* text;
    } cases[] = {
        {1, "0.00"},      {5, "0.00"},          {6, "0.01"},          {512, "0.50"},
        {1023, "1.00"},   {1024, "1.00"},       {1536, "1.50"},       {1048576, "1024.00"},
        {4294967295u, "4194304.00"},
    };
    for (const auto& c : cases) {
        // Reach the total by one addition of at most 1024, as the relay does.
        UINT step = c.total < 1024 ? c.total : 1024;
        // Set directly so that one addition lands on the total: 1536 starts from 512 and adds
        // 1024.
        g_console.m_nTransferred = c.total - step;
        g_console.AddTransferred(static_cast<int>(step));
        EXPECT_EQ(c.total, g_console.m_nTransferred);
        EXPECT_EQ(std::string(c.text), std::string(counterText())) << c.total;
    }
    // The last row left the counter at 4294967295, so one more byte wraps it to 0.
    g_console.AddTransferred(1);
    EXPECT_EQ(0u, g_console.m_nTransferred);
    EXPECT_EQ("0.00", std::string(counterText()));
    // Gives the reset something to clear, as the wrap has just left 0.
    g_console.AddTransferred(1024);
    g_console.ResetTransferred();
    EXPECT_EQ(0u, g_console.m_nTransferred);
    EXPECT_EQ("0.00", std::string(counterText()));
}

TEST_F(ConsoleStatus, LogKeepsEveryLineInOrderAndShowsTheNewest)
{
    const int before = g_console.m_listLog.GetCount();
    // Neither sorted nor unique, so a list that sorts or merges equal lines would fail.
    g_console.AddLog("zeta");
    g_console.AddLog("alpha");
    g_console.AddLog("alpha");
    ASSERT_EQ(before + 3, g_console.m_listLog.GetCount());
    std::vector<std::string> lines = log();
    // Guards the step back of three from end() below.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ((std::vector<std::string>{"zeta", "alpha", "alpha"}),
              std::vector<std::string>(lines.end() - 3, lines.end()));
    // Indexes start at 0, so before + 2 is the last of the three new lines.
    EXPECT_EQ(before + 2, g_console.m_listLog.GetCurSel());
}

TEST_F(ConsoleStatus, SetStoppedEnablesTheFieldsAndOffersConnectTwiceOver)
{
    // Puts the controls in their running look first; otherwise the checks could pass with
    // SetStopped doing nothing.
    g_console.GetDlgItem(IDC_PORT)->EnableWindow(FALSE);
    g_console.GetDlgItem(IDC_ADDRESS)->EnableWindow(FALSE);
    g_console.GetDlgItem(IDC_CONNECT)->SetWindowText("&Disconnect");
    const int lines = g_console.m_listLog.GetCount();
    // The second round calls it when already stopped, which must change nothing.
    for (int round = 0; round < 2; ++round) {
        g_console.SetStopped();
        EXPECT_TRUE(g_console.GetDlgItem(IDC_PORT)->IsWindowEnabled());
        EXPECT_TRUE(g_console.GetDlgItem(IDC_ADDRESS)->IsWindowEnabled());
        CString caption;
        g_console.GetDlgItem(IDC_CONNECT)->GetWindowText(caption);
        EXPECT_EQ("&Connect", std::string(caption));
        EXPECT_EQ(1, g_console.m_bStopped);
    }
    EXPECT_EQ(lines, g_console.m_listLog.GetCount());
    CString address;
    UINT port = 0;
    // A closed socket has no name to give, so success shows the listener is still open.
    EXPECT_TRUE(listener().GetSockName(address, port)) << "SetStopped closes nothing";
}

} // namespace
