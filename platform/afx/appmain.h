// The program's entry point: hands the command line to the toolkit, runs
// the application object's InitInstance and ends the process when it
// returns FALSE. Without a display it prints one line and returns 1.
// SIGINT and SIGTERM close the main window as its close box would.
#pragma once

namespace platform {

struct RunOptions {
    // Runs on no display at all, whatever the environment names: the
    // windows exist and work but are drawn nowhere.
    bool withoutDisplay = false;
};

int RunApplication(int argc, char** argv, const RunOptions& options = {});

} // namespace platform
