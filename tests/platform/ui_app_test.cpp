// The entry point: no display, InitInstance returning FALSE, and the
// signals that close the main window.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "afx/afxwin.h"
#include "afx/appmain.h"
#include "afx/uitesting.h"
#include "qt/eventloop.h"
#include "res/resource.h"

namespace {

char g_name[] = "quorvane";
char* g_argv[] = {g_name, nullptr};

class QuitApp : public CWinApp {
public:
    BOOL InitInstance() override { return FALSE; }
};

// Runs the console template modally and ends the process with how it ended.
class ModalApp : public CWinApp {
public:
    int signo = 0;
    BOOL InitInstance() override
    {
        CDialog dialog(IDD_CONSOLE);
        m_pMainWnd = &dialog;
        int s = signo;
        platform::StartTimer(50, false, [s] { std::raise(s); });
        INT_PTR result = dialog.DoModal();
        m_pMainWnd = nullptr;
        std::_Exit(result == IDCANCEL ? 7 : 8);
    }
};

class AppTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(AppTest, WithoutADisplayOneLineAndAFailure)
{
    EXPECT_EXIT(
        {
            unsetenv("QT_QPA_PLATFORM");
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            QuitApp app;
            std::exit(platform::RunApplication(1, g_argv));
        },
        ::testing::ExitedWithCode(1), "quorvane: no display found \\(set DISPLAY, or QT_QPA_PLATFORM=offscreen\\)");
}

TEST_F(AppTest, InitInstanceReturningFalseEndsTheProgram)
{
    EXPECT_EXIT(
        {
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            QuitApp app;
            std::exit(platform::RunApplication(1, g_argv) == 0 ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "");
}

TEST_F(AppTest, TermAndInterruptCloseTheMainWindowAsItsCloseBoxWould)
{
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo);
        EXPECT_EXIT(
            {
                setenv("QT_QPA_PLATFORM", "offscreen", 1);
                ModalApp app;
                app.signo = signo;
                std::exit(platform::RunApplication(1, g_argv));
            },
            ::testing::ExitedWithCode(7), "");
    }
}

TEST_F(AppTest, ApplicationNameDefaultsAndHelpDoesNothing)
{
    {
        CWinApp app;
        EXPECT_STREQ(app.m_pszAppName, "Quorvane");
        EXPECT_EQ(AfxGetApp(), &app);
        EXPECT_EQ(AfxGetThread()->GetMainWnd(), nullptr);
        app.OnHelp();
        app.Enable3dControls();
        AfxEnableControlContainer();
        EXPECT_NE(app.LoadIcon(IDR_MAINFRAME), nullptr);
    }
    EXPECT_EQ(AfxGetApp(), nullptr);
    EXPECT_STREQ(AfxGetAppName(), "Quorvane");
    CWinApp named("Other");
    EXPECT_STREQ(AfxGetAppName(), "Other");
}

} // namespace
