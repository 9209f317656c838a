// Everything the application includes of the framework.
#pragma once

#include "win32/windef.h"
#include "win32/winuser.h"
#include "win32/shellapi.h"
#include "afx/cstring.h"
#include "afx/cwnd.h"
#include "afx/dialog.h"
#include "afx/controls.h"
#include "afx/ddx.h"
#include "afx/menu.h"
#include "afx/paintdc.h"
#include "afx/winapp.h"
