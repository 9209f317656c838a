// CConsoleDlg: the program's main window. It owns the relay listener and
// the ident listener, keeps the activity log, the transfer counter and
// the stopped state that the services report to, starts and stops the
// relay, and hides itself to the tray when minimised.
#pragma once

#include "afx/afxwin.h"
#include "ident/IdentSocket.h"
#include "relay/ListenSocket.h"
#include "relay/OrderedReport.h"
#include "relay/ServiceReport.h"

class CSystemTray;

class CConsoleDlg : public CDialog, public CServiceReport {
public:
    CConsoleDlg();
    ~CConsoleDlg() override;

    // Where the log's lines end up: the list, the counter, the stopped
    // state. Everything the services and the window itself tell goes
    // through m_log first, which keeps it in the order it happened on
    // every thread and hands it over here.
    void AddLog(CString line) override;
    void AddTransferred(int count) override;
    void ResetTransferred() override;
    void SetStopped() override;
    int MessageBox(LPCSTR lpszText, LPCSTR lpszCaption = nullptr, UINT nType = MB_OK) override;

    // Tray mode: make or drop the tray icon, and show or hide the window,
    // to match m_bInTray.
    void UpdateTray();
    void ShowForMode();

    BOOL DestroyWindow() override;

    // The program's one ordered log stream; what it delivers goes to this
    // window, or wherever SetSink points it (the standard streams).
    COrderedReport m_log;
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

    // Looks this host's first IPv4 address up without waiting for it and
    // hands it, in dotted form, to `onFound` from the loop: FALSE when the
    // host's name or address cannot be found. Returns the lookup's id for
    // CancelLookup (0 when it has answered already). Tests may replace it.
    using HostAddressFound = std::function<void(BOOL bFound, CString strAddress)>;
    static uint64_t (*s_pfnFindHostAddress)(HostAddressFound onFound);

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
    // Starts the relay and ident on the host's address once it is known.
    void OnHostAddress(BOOL bFound, CString strAddress);
    void CancelHostLookup();

    // Starts the relay on m_strAddress. A name is looked up first, the
    // window staying usable meanwhile; one that cannot be found is a
    // failed start. bConnect: the Connect button's last steps follow.
    void StartRelay(BOOL bConnect);
    void OnRelayAddress(BOOL bConnect, int nError, CString strBindAddress);
    void CancelAddressLookup();

    // The start-up lookup of the host's own address while it is under way.
    uint64_t m_nHostLookup = 0;
    // Quit waits for the sessions to leave.
    BOOL m_bQuitting = FALSE;
    // The lookup of the address field's name while it is under way.
    uint64_t m_nAddressLookup = 0;

    void AddAboutToSystemMenu();
    void RunAboutBox();
};

extern CConsoleDlg g_console;
