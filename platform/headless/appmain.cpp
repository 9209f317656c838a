// The program's entry point without the toolkit: the main thread runs the
// loop of mainloop.cpp, and nothing looks for a display.
#include "afx/appmain.h"

#include <sys/prctl.h>

#include <cstring>

#include "afx/winapp.h"
#include "qt/eventloop.h"
#include "qt/quitsignals.h"

namespace platform {

int RunApplicationLoop();

int RunApplication(int argc, char** argv, const RunOptions&)
{
    // Known by the name it was started as (`quorvane`, which hands the run
    // over), not the file's: ps, top and pgrep see the program they ran.
    // The relay loops' threads take the name from here.
    if (argc > 0 && argv[0]) {
        const char* slash = std::strrchr(argv[0], '/');
        prctl(PR_SET_NAME, slash ? slash + 1 : argv[0], 0, 0, 0);
    }
    EnsureApplication();
    InstallQuitSignals();
    int code = 0;
    if (CWinApp* app = AfxGetApp()) {
        if (!app->InitInstance()) {
            code = app->ExitInstance();
        } else {
            code = RunApplicationLoop();
            app->ExitInstance();
        }
    }
    // The windows' state and the loop end before the program's static
    // objects do, as they do with the toolkit.
    EndApplication();
    return code;
}

bool ShowsWindows()
{
    return false;
}

} // namespace platform
