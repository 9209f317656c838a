// CConsoleDlg: the program's main window. It owns the relay listener and
// the ident listener, keeps the activity log, the transfer counter and
// the stopped state that the services report to, starts and stops the
// relay, and hides itself to the tray when minimised.
#pragma once

#include "afx/afxwin.h"
#include "ident/IdentSocket.h"
#include "relay/ListenSocket.h"

class CSystemTray;

class CConsoleDlg : public CDialog {
public:
    CConsoleDlg();
    ~CConsoleDlg() override;

    // The services report through these four and nothing else.
    void AddLog(CString line);
    void AddTransferred(int count);
    void ResetTransferred();
    void SetStopped();

    // Tray mode: make or drop the tray icon, and show or hide the window,
    // to match m_bInTray.
    void UpdateTray();
    void ShowForMode();

    BOOL DestroyWindow() override;

    CIdentSocket m_identSocket;
    UINT m_nTransferred = 0;
    CListenSocket m_listenSocket;
    int m_bStopped = 0;
    HICON m_hIcon = nullptr;
    HICON m_hTrayIcon = nullptr;
    bool m_bInTray;
    CSystemTray* m_pTray;
    UINT m_nTrayMessage;
    CEdit m_editTransferred;
    CListBox m_listLog;
    CString m_strAddress;
    UINT m_nPort;

    // Finds this host's first IPv4 address in dotted form; FALSE when the
    // host's name or address cannot be found. Tests may replace it.
    static BOOL (*s_pfnFindHostAddress)(CString& strAddress);

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnCancel() override;

    void OnSysCommand(UINT nID, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnConnectClicked();
    void OnTrayRestore();
    void OnTrayExit();
    void OnTrayAbout();

    DECLARE_MESSAGE_MAP()

private:
    void AddAboutToSystemMenu();
    void RunAboutBox();
};

extern CConsoleDlg g_console;
