// Draws the console template with some content and saves a picture of it
// (tools/screenshot.sh runs this on a real X server).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "afx/afxwin.h"
#include "ui_driver.h"
#include "qt/eventloop.h"
#include "res/resource.h"

namespace {

TEST(ScreenshotTest, ConsoleTemplateIsDrawnAndSaved)
{
    // Unset and empty count alike as no request. The picture then goes to a temporary file, named
    // with the process id to keep parallel runs apart, and is removed at the end.
    const char* wanted = std::getenv("QUORVANE_SCREENSHOT");
    std::string path = wanted && *wanted ? wanted : "/tmp/quorvane-console-" + std::to_string(getpid()) + ".png";

    CDialog dialog(IDD_CONSOLE);
    ASSERT_TRUE(dialog.Create(IDD_CONSOLE));
    HICON icon = ::LoadIcon(nullptr, MAKEINTRESOURCE(IDR_MAINFRAME));
    dialog.SetIcon(icon, TRUE);
    dialog.SetIcon(icon, FALSE);
    dialog.GetDlgItem(IDC_ADDRESS)->SetWindowText("192.168.1.20");
    dialog.GetDlgItem(IDC_PORT)->SetWindowText("23");
    dialog.GetDlgItem(IDC_TRANSFERRED)->SetWindowText("12.50");
    HWND log = ::GetDlgItem(dialog.GetSafeHwnd(), IDC_LOG);
    for (const char* line : {"-- Server initialized on port 23 --", "-- Identd started successfully on port 113.",
                             "Client 127.0.0.1:40112 connected.",
                             "127.0.0.1:40112 requests connection to: localhost:25"}) {
        // LB_ADDSTRING returns the new line's index, which the next call selects; the last line
        // added ends up as the current one.
        LRESULT index = ::SendMessage(log, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line));
        ::SendMessage(log, LB_SETCURSEL, static_cast<WPARAM>(index), 0);
    }
    dialog.ShowWindow(SW_SHOW);
    // Give a window manager time to map and frame it; the picture is of
    // the client area either way.
    bool exposed = false;
    // A single shot after 1500 ms for a requested picture and 100 ms otherwise. Both lie below the
    // 3000 ms limit of the wait, so the timer ends it and not the limit.
    platform::StartTimer(wanted && *wanted ? 1500 : 100, false, [&] { exposed = true; });
    platform::RunUntil([&] { return exposed; }, 3000);

    ASSERT_TRUE(ui_driver::GrabWindow(dialog.GetSafeHwnd(), path.c_str()));
    FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    unsigned char magic[4] = {};
    EXPECT_EQ(std::fread(magic, 1, 4, file), 4u);
    std::fclose(file);
    // A PNG file begins with one byte that is not a letter, followed by "PNG", so the letters
    // start at index 1.
    EXPECT_EQ(magic[1], 'P');
    EXPECT_EQ(magic[2], 'N');
    if (!wanted || !*wanted) std::remove(path.c_str());
}

TEST(ScreenshotTest, AboutBoxIsDrawnAndSaved)
{
    const char* wanted = std::getenv("QUORVANE_SCREENSHOT");
    // The suffix keeps this picture from overwriting the console's, as both tests read the same
    // variable: out.png gives out.png.about.png.
    std::string path = wanted && *wanted ? std::string(wanted) + ".about.png"
                                         : "/tmp/quorvane-about-" + std::to_string(getpid()) + ".png";
    CDialog about(IDD_ABOUTBOX);
    ASSERT_TRUE(about.Create(IDD_ABOUTBOX));
    about.ShowWindow(SW_SHOW);
    // Handles what showing the window has queued before the picture is taken; no timed wait
    // follows here.
    platform::ProcessPendingEvents();
    ASSERT_TRUE(ui_driver::GrabWindow(about.GetSafeHwnd(), path.c_str()));
    if (!wanted || !*wanted) std::remove(path.c_str());
}

} // namespace
