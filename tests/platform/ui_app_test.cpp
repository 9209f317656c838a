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

// What is open over the main window when the signal comes.
enum class OpenOver { Nothing, ModalDialog, MessageBox };

// Runs the console template modally with something open over it, sends
// itself the signal, and ends the process with how everything ended: 7
// when the main window ended by its Cancel after everything over it had
// closed (and a box asked for afterwards was answered at once), else 8.
class ModalApp : public CWinApp {
public:
    int signo = 0;
    OpenOver over = OpenOver::Nothing;
    BOOL InitInstance() override
    {
        CDialog dialog(IDD_CONSOLE);
        m_pMainWnd = &dialog;
        int s = signo;
        bool innerEnded = over == OpenOver::Nothing;
        bool laterBoxAnswered = over == OpenOver::Nothing;
        platform::StartTimer(50, false, [this, s, &innerEnded, &laterBoxAnswered] {
            if (over == OpenOver::Nothing) {
                std::raise(s);
                return;
            }
            platform::StartTimer(50, false, [s] { std::raise(s); });
            if (over == OpenOver::ModalDialog) {
                CDialog about(IDD_ABOUTBOX);
                innerEnded = about.DoModal() == IDCANCEL;
            } else {
                innerEnded = AfxMessageBox("Error creating server socket! Pick anoter port.", MB_OK) == IDOK;
            }
            // As a second failure would, after the first box: answered at once.
            laterBoxAnswered = AfxMessageBox("Identd server failed. Port already in use.", MB_OK) == IDOK;
        });
        INT_PTR result = dialog.DoModal();
        m_pMainWnd = nullptr;
        std::_Exit(result == IDCANCEL && innerEnded && laterBoxAnswered ? 7 : 8);
    }
};

// A main window that will not close: only a second signal ends the run.
class StubbornDialog : public CDialog {
public:
    StubbornDialog() : CDialog(IDD_CONSOLE) {}
    void OnCancel() override {}
};

class StubbornApp : public CWinApp {
public:
    BOOL InitInstance() override
    {
        StubbornDialog dialog;
        m_pMainWnd = &dialog;
        platform::StartTimer(50, false, [] { std::raise(SIGTERM); });
        platform::StartTimer(300, false, [] { std::raise(SIGTERM); });
        dialog.DoModal();
        std::_Exit(9);
    }
};

class AppTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(AppTest, WithoutADisplayOneLineThatSaysWhichAndAFailure)
{
    struct Case {
        const char* platform;
        const char* display;
        const char* wayland;
        const char* line;
    } cases[] = {
        {nullptr, nullptr, nullptr, "quorvane: no display found \\(set DISPLAY, or run with --no-window\\)"},
        {nullptr, ":77", nullptr, "quorvane: cannot open display :77\n"},
        {"xcb", ":77", "wayland-77", "quorvane: cannot open display :77\n"},
        {nullptr, nullptr, "wayland-77", "quorvane: cannot open Wayland display wayland-77\n"},
        {"wayland", ":77", "wayland-77", "quorvane: cannot open Wayland display wayland-77\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EXIT(
            {
                auto put = [](const char* name, const char* value) {
                    if (value) setenv(name, value, 1);
                    else unsetenv(name);
                };
                put("QT_QPA_PLATFORM", c.platform);
                put("DISPLAY", c.display);
                put("WAYLAND_DISPLAY", c.wayland);
                setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
                QuitApp app;
                std::exit(platform::RunApplication(1, g_argv));
            },
            ::testing::ExitedWithCode(1), c.line);
    }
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

// A run without a display is not the toolkit's: it is handed to the
// build without it, looked for beside the program and then where it is
// installed. Beside a test program there is none, so the hand-over fails
// with one line and status 1, before the toolkit or a display is touched.
TEST_F(AppTest, WithoutADisplayTheRunIsHandedOverAndAMissingServiceIsToldSo)
{
    EXPECT_EXIT(
        {
            setenv("QT_QPA_PLATFORM", "xcb", 1);
            setenv("DISPLAY", ":77", 1);
            QuitApp app;
            platform::RunOptions options;
            options.withoutDisplay = true;
            std::exit(platform::RunApplication(1, g_argv, options));
        },
        ::testing::ExitedWithCode(1), "^quorvane: cannot run without a window: /.*/quorvane-service: No such file or directory\n$");
}

TEST_F(AppTest, TermAndInterruptCloseWhatIsOpenThenTheMainWindowAsItsCloseBoxWould)
{
    for (int signo : {SIGTERM, SIGINT})
        for (OpenOver over : {OpenOver::Nothing, OpenOver::ModalDialog, OpenOver::MessageBox}) {
            SCOPED_TRACE(testing::Message() << "signal " << signo << ", open " << static_cast<int>(over));
            EXPECT_EXIT(
                {
                    setenv("QT_QPA_PLATFORM", "offscreen", 1);
                    ModalApp app;
                    app.signo = signo;
                    app.over = over;
                    std::exit(platform::RunApplication(1, g_argv));
                },
                ::testing::ExitedWithCode(7), "");
        }
}

TEST_F(AppTest, ASecondSignalEndsTheProcessAtOnce)
{
    EXPECT_EXIT(
        {
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            StubbornApp app;
            std::exit(platform::RunApplication(1, g_argv));
        },
        ::testing::KilledBySignal(SIGTERM), "");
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
