// The resource description of the program: dialogs 100 and 102, menu
// 135, strings 101 and 103 and icon 128. Dialog positions and sizes are in
// dialog units; controls are listed in tab order.
#pragma once

#include <iterator>

#include "res/resource.h"
#include "win32/resources.h"
#include "win32/winuser.h"

namespace res_data {

using platform::DialogItemResource;
using platform::DialogResource;
using platform::MenuItemResource;

// Filled in at build time from the icon image (res/icon.png).
extern const unsigned char kMainIconPng[];
// kMainIconPng is declared without a bound, so sizeof cannot measure it here. This variable
// carries the length, and it too is defined elsewhere, so its value is unknown to this header at
// compile time.
extern const size_t kMainIconPngSize;

// Joined to every control below. Without WS_VISIBLE a control would exist but not show.
inline constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;

// The icon control's text "#128" names an icon by number, so it has to change together with
// IDR_MAINFRAME. The labels share IDC_STATIC, so none of them can be told apart by its id.
inline constexpr DialogItemResource kAboutItems[] = {
    {"STATIC", IDC_STATIC, "#128", 11, 17, 20, 20, kChild | SS_ICON, 0},
    {"STATIC", IDC_STATIC, "Quorvane - A Telnet Proxy Server", 65, 7, 119, 8, kChild | SS_LEFT | SS_NOPREFIX | WS_GROUP, 0},
    {"BUTTON", IDOK, "OK", 205, 7, 50, 14, kChild | BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP, 0},
    {"STATIC", IDC_STATIC, "Relays telnet sessions", 75, 33, 88, 8, kChild | SS_LEFT, 0},
    {"STATIC", IDC_STATIC, "Answers ident on port 113", 65, 68, 108, 8, kChild | SS_LEFT, 0},
    {"STATIC", IDC_STATIC, "Version 1.2", 103, 21, 36, 8, kChild | SS_LEFT, 0},
    {"STATIC", IDC_STATIC, "Type <hostname> <port> after connecting", 21, 49, 201, 8, kChild | SS_LEFT, 0},
};

// Address and port start with WS_DISABLED, so they take neither typing nor the tab stop until
// something enables them. Quit has the id IDCANCEL, which a Win32 dialog also sends for Escape.
inline constexpr DialogItemResource kConsoleItems[] = {
    {"EDIT", IDC_ADDRESS, "", 7, 13, 101, 14, kChild | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL | WS_DISABLED, 0},
    {"EDIT", IDC_PORT, "", 111, 13, 40, 14, kChild | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL | ES_NUMBER | WS_DISABLED, 0},
    {"BUTTON", IDC_CONNECT, "&Disconnect", 154, 13, 45, 14, kChild | BS_PUSHBUTTON | WS_TABSTOP, 0},
    {"LISTBOX", IDC_LOG, "", 2, 36, 205, 123,
     kChild | WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_NOSEL | LBS_NOINTEGRALHEIGHT | LBS_NOTIFY, 0},
    {"BUTTON", IDCANCEL, "&Quit", 2, 161, 35, 14, kChild | BS_PUSHBUTTON | WS_TABSTOP, 0},
    {"BUTTON", IDC_STATIC, "Local address and port number:", 2, 2, 205, 31, kChild | BS_GROUPBOX, 0},
    {"EDIT", IDC_TRANSFERRED, "", 167, 162, 40, 12, kChild | WS_BORDER | WS_TABSTOP | ES_READONLY | ES_NUMBER, 0},
    {"STATIC", IDC_STATIC, "Kb transferred:", 115, 163, 47, 8, kChild | SS_LEFT | WS_GROUP, 0},
};

// std::size takes each item count from its array, so a control added above needs no number changed
// here. Lookup returns the first entry with a matching id, so a second entry with the same id
// would never be found.
inline constexpr DialogResource kDialogs[] = {
    {IDD_ABOUTBOX, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_3DLOOK | DS_SETFONT, 0,
     0, 0, 262, 91, "About this program", 8, "MS Sans Serif", kAboutItems, std::size(kAboutItems)},
    {IDD_CONSOLE,
     WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME | DS_3DLOOK | DS_SETFONT,
     WS_EX_APPWINDOW, 0, 0, 209, 178, "Quorvane", 8, "MS Sans Serif", kConsoleItems, std::size(kConsoleItems)},
};

// The ids are the commands sent when an entry is picked; the separator has none and keeps 0.
inline constexpr MenuItemResource kTrayPopupItems[] = {
    {MF_STRING, ID_TRAY_RESTORE, "&Restore", nullptr, 0},
    {MF_STRING, ID_TRAY_EXIT, "E&xit", nullptr, 0},
    {MF_SEPARATOR, 0, nullptr, nullptr, 0},
    {MF_STRING, ID_TRAY_ABOUT, "&About", nullptr, 0},
};

// The tray entries hang one level down, because Win32 pops up a submenu and not the top level of a
// menu resource. The outer item only holds them.
inline constexpr MenuItemResource kTrayMenuItems[] = {
    {MF_POPUP, 0, "POPUP", kTrayPopupItems, std::size(kTrayPopupItems)},
};

inline constexpr platform::MenuResource kMenus[] = {
    {IDR_TRAYMENU, kTrayMenuItems, std::size(kTrayMenuItems)},
};

// An id without an entry here makes FindStringResource return null.
inline constexpr platform::StringResource kStrings[] = {
    {IDS_ABOUTBOX, "&About Quorvane..."},
    {IDP_SOCKETS_INIT_FAILED, "Windows sockets initialization failed."},
};

// Holds the address of the size, not the size: an address is a constant expression, while the
// value is not known here, and a constexpr table accepts only the former.
inline constexpr platform::IconResource kIcons[] = {
    {IDR_MAINFRAME, kMainIconPng, &kMainIconPngSize},
};

} // namespace res_data
