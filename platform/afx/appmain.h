// The program's entry point: hands the program's name to the toolkit, runs
// the application object's InitInstance and ends the process when it
// returns FALSE. Without a display it prints one line and returns 1.
// SIGINT and SIGTERM close the main window as its close box would.
#pragma once

namespace platform {

struct RunOptions {
    // Runs on no display at all, whatever the environment names: the
    // windows exist and work but are drawn nowhere. The window's build
    // hands such a run to the build without the toolkit (the same process,
    // the same arguments); that build runs every run so.
    bool withoutDisplay = false;
};

int RunApplication(int argc, char** argv, const RunOptions& options = {});

// False in the build without the toolkit, which shows no window ever.
bool ShowsWindows();

} // namespace platform
