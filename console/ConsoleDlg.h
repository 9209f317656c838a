// CConsoleDlg: the program's main window. It owns the relay listener and
// the ident listener, and keeps the activity log, the transfer counter
// and the stopped state that the services report to.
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

    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;

    DECLARE_MESSAGE_MAP()
};

extern CConsoleDlg g_console;
