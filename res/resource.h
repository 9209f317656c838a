// Resource ids of the program: dialogs, controls, strings, icon, menu and
// commands.
#pragma once

#define IDM_ABOUTBOX 0x0010
#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_CONSOLE 102
#define IDP_SOCKETS_INIT_FAILED 103
#define IDR_MAINFRAME 128
#define IDR_TRAYMENU 135

#define IDC_ADDRESS 1000
#define IDC_PORT 1001
#define IDC_CONNECT 1002
#define IDC_LOG 1003
#define IDC_TRANSFERRED 1005

#define ID_TRAY_RESTORE 32771
#define ID_TRAY_EXIT 32772
#define ID_TRAY_ABOUT 32773
