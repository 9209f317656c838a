#include "console/ConsoleDlg.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "afx/listenfailure.h"
#include "afx/relayloop.h"
#include "app/StartOptions.h"
#include "console/AboutDlg.h"
#include "qt/eventloop.h"
#include "qt/quitsignals.h"
#include "res/resource.h"
#include "tray/SystemTray.h"
#include "win32/winsock.h"

namespace {
constexpr UINT kRelayPort = 23;
constexpr UINT kIdentPort = 113;
constexpr char kFallbackAddress[] = "127.0.0.1";
constexpr char kTrayTip[] = "Quorvane - Telnet Proxy";
// Beyond the sessions' own bound, what Quit waits for them to be cut.
constexpr int kFinishSlackMs = 500;

// The counter's text: total / 1024 as "%.2f" renders it, made with integer
// arithmetic (it runs for every block relayed, and the quotient of a
// 32-bit count by 1024 is exact, so the only rounding is the one to two
// decimals; halfway cases go to the even hundredth, as printf does).
CString KilobytesText(UINT nTotal)
{
    const uint64_t scaled = static_cast<uint64_t>(nTotal) * 100;
    uint64_t hundredths = scaled / 1024;
    const uint64_t rest = scaled % 1024;
    if (rest > 512 || (rest == 512 && (hundredths & 1))) ++hundredths;
    char text[16];
    char* end = std::to_chars(text, text + sizeof text - 3, hundredths / 100).ptr;
    const unsigned fraction = static_cast<unsigned>(hundredths % 100);
    *end++ = '.';
    *end++ = static_cast<char>('0' + fraction / 10);
    *end++ = static_cast<char>('0' + fraction % 10);
    return CString(text, static_cast<int>(end - text));
}

// The host's own name and its addresses as the resolver gives them; the
// first IPv4 address is the relay's default.
uint64_t FindHostAddress(CConsoleDlg::HostAddressFound onFound)
{
    char szHostName[255];
    if (gethostname(szHostName, sizeof(szHostName)) != 0) {
        onFound(FALSE, CString());
        return 0;
    }
    szHostName[sizeof(szHostName) - 1] = '\0';
    return platform::LookUpHost(szHostName, 0, [onFound](int nError, platform::SocketAddressList addresses) {
        for (const platform::SocketAddress& address : addresses) {
            if (address.family() == AF_INET) {
                onFound(TRUE, CString(platform::AddressText(address).c_str()));
                return;
            }
        }
        onFound(FALSE, CString());
    });
}
} // namespace

uint64_t (*CConsoleDlg::s_pfnFindHostAddress)(HostAddressFound onFound) = &FindHostAddress;

CConsoleDlg g_console;

CConsoleDlg::CConsoleDlg()
    : CDialog(IDD_CONSOLE, nullptr),
      m_log(this),
      m_bInTray(false),
      m_pTray(nullptr),
      m_nTrayMessage(RegisterWindowMessage("Quorvane tray notification")),
      m_strAddress(""),
      m_nPort(0)
{
    m_listenSocket.SetReport(&m_log);
    m_identSocket.SetReport(&m_log);
    m_identSocket.SetListener(&m_listenSocket);
}

CConsoleDlg::~CConsoleDlg()
{
    // An answer must not come back to a console that is gone.
    CancelHostLookup();
    CancelAddressLookup();
}

DEFINE_MESSAGE_MAP(CConsoleDlg, CDialog,
                   OnMessage<&CConsoleDlg::OnSysCommand>(WM_SYSCOMMAND),
                   OnMessage<&CConsoleDlg::OnPaint>(WM_PAINT),
                   OnMessage<&CConsoleDlg::OnQueryDragIcon>(WM_QUERYDRAGICON),
                   OnCommand<&CConsoleDlg::OnConnectClicked>(IDC_CONNECT, BN_CLICKED),
                   OnCommand<&CConsoleDlg::OnTrayRestore>(ID_TRAY_RESTORE),
                   OnCommand<&CConsoleDlg::OnTrayExit>(ID_TRAY_EXIT),
                   OnCommand<&CConsoleDlg::OnTrayAbout>(ID_TRAY_ABOUT))

void CConsoleDlg::DoDataExchange(CDataExchange* pDX)
{
    DDX_Control(pDX, IDC_TRANSFERRED, m_editTransferred);
    DDX_Control(pDX, IDC_LOG, m_listLog);
    DDX_Text(pDX, IDC_ADDRESS, m_strAddress);
    DDX_Text(pDX, IDC_PORT, m_nPort);
}

// ---------------------------------------------------------------------------
// Status: the log, the counter and the stopped state.

void CConsoleDlg::AddLog(CString line)
{
    LRESULT nIndex = m_listLog.SendMessage(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.GetString()));
    m_listLog.SendMessage(LB_SETCURSEL, static_cast<WPARAM>(nIndex), 0);
}

void CConsoleDlg::AddTransferred(int count)
{
    m_nTransferred += static_cast<UINT>(count);
    if (CWnd* pCounter = GetDlgItem(IDC_TRANSFERRED)) pCounter->SetWindowText(KilobytesText(m_nTransferred));
}

void CConsoleDlg::ResetTransferred()
{
    m_nTransferred = 0;
    CString strText;
    strText.Format("%.2f", 0.0);
    if (CWnd* pCounter = GetDlgItem(IDC_TRANSFERRED)) pCounter->SetWindowText(strText);
}

int CConsoleDlg::MessageBox(LPCSTR lpszText, LPCSTR lpszCaption, UINT nType)
{
    return CDialog::MessageBox(lpszText, lpszCaption, nType);
}

void CConsoleDlg::SetStopped()
{
    if (CWnd* pPort = GetDlgItem(IDC_PORT)) pPort->EnableWindow(TRUE);
    if (CWnd* pAddress = GetDlgItem(IDC_ADDRESS)) pAddress->EnableWindow(TRUE);
    if (CWnd* pConnect = GetDlgItem(IDC_CONNECT)) pConnect->SetWindowText("&Connect");
    m_bStopped = 1;
}

// ---------------------------------------------------------------------------
// The window and server control.

BOOL CConsoleDlg::OnInitDialog()
{
    // 1. The framework's part, which binds the log and the counter.
    CDialog::OnInitDialog();
    // 2. The About entry of the system menu.
    AddAboutToSystemMenu();
    // 3. The window's icons.
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);
    // 4-6. Defaults (the port and address the command line gave, if
    // any), an empty counter, the running state.
    m_nPort = g_startOptions.m_nPort ? g_startOptions.m_nPort : kRelayPort;
    m_strAddress = kFallbackAddress;
    ResetTransferred();
    m_bStopped = 0;
    // 7. Listen on the host's first address, once it is known: the window
    // shows at once and the services start on the answer.
    // 8. Show the address and port.
    UpdateData(FALSE);
    if (!g_startOptions.m_strAddress.IsEmpty()) {
        // An address given on the command line needs no lookup.
        OnHostAddress(TRUE, g_startOptions.m_strAddress);
        return TRUE;
    }
    m_nHostLookup = s_pfnFindHostAddress([](BOOL bFound, CString strAddress) {
        g_console.m_nHostLookup = 0;
        g_console.OnHostAddress(bFound, strAddress);
    });
    // 9. The focus goes to the first enabled control: the button.
    return TRUE;
}

void CConsoleDlg::OnHostAddress(BOOL bFound, CString strAddress)
{
    // When the host's own name or address cannot be found, the relay still
    // starts, on the loopback address shown, so the window never says
    // "running" over nothing.
    if (bFound) m_strAddress = strAddress;
    StartRelay(FALSE);
    m_identSocket.Start(kIdentPort);
    UpdateData(FALSE);
}

void CConsoleDlg::CancelHostLookup()
{
    platform::CancelLookup(m_nHostLookup);
    m_nHostLookup = 0;
}

void CConsoleDlg::StartRelay(BOOL bConnect)
{
    // Numeric text (and the host's own name) binds at once, as the button's
    // steps have always run; any other name would hold the loop on a name
    // server, so it goes to the resolver like every other name.
    const std::string strHost(m_strAddress.GetString());
    platform::SocketAddressList addresses;
    if (strHost.empty() || platform::AddressWithoutLookup(strHost, 0, addresses)) {
        OnRelayAddress(bConnect, 0, m_strAddress);
        return;
    }
    m_nAddressLookup = platform::LookUpHost(strHost, 0, [this, bConnect](int nError, platform::SocketAddressList found) {
        m_nAddressLookup = 0;
        if (nError == 0 && found.empty()) nError = WSANO_DATA;
        OnRelayAddress(bConnect, nError, nError == 0 ? CString(platform::AddressText(found.front()).c_str()) : CString());
    });
}

void CConsoleDlg::OnRelayAddress(BOOL bConnect, int nError, CString strBindAddress)
{
    if (nError == 0) {
        // The sessions go to relay loops of their own (taken at the first
        // start, read from the command line by then).
        m_listenSocket.SetRelayLoopCount(g_startOptions.m_nRelayLoops > 0 ? g_startOptions.m_nRelayLoops
                                                                          : platform::DefaultRelayLoopCount());
        m_listenSocket.SetMaxSessions(g_startOptions.m_nMaxSessions);
        m_listenSocket.Start(m_nPort, strBindAddress);
    } else {
        // A name that cannot be found fails as an address the listener
        // cannot take does: the cause logged, the box, the stopped state,
        // all told where the listener tells them (the standard streams
        // when there is no window).
        CServiceReport& report = m_listenSocket.Report();
        report.AddLog(platform::ReportListenFailure(m_nPort, m_strAddress, WSAEINVAL));
        report.MessageBox("Error creating server socket! Pick anoter port.", "Error", MB_OK);
        report.SetStopped();
    }
    if (!bConnect) return;
    // A failed start has shown its message and put us into the stopped
    // state: then there is no connected interface to report.
    if (m_bStopped == 0) {
        CString strLine;
        strLine.Format("-- Server connected to interface %s : %d.", m_strAddress.GetString(),
                       static_cast<int>(m_nPort));
        m_log.AddLog(strLine);
    }
    m_log.ResetTransferred();
    UpdateData(FALSE);
}

void CConsoleDlg::CancelAddressLookup()
{
    platform::CancelLookup(m_nAddressLookup);
    m_nAddressLookup = 0;
}

void CConsoleDlg::OnConnectClicked()
{
    // Clicked before the host's address was known: the relay is left to
    // the user from here on, and ident starts now as it would have.
    if (m_nHostLookup) {
        CancelHostLookup();
        m_identSocket.Start(kIdentPort);
    }
    if (m_bStopped == 0) {
        // Disconnect: no new clients, the stopped state, every session
        // ended. The ident listener goes on; the counter keeps its total.
        // A name still being looked up is not started on afterwards.
        CancelAddressLookup();
        m_listenSocket.Close();
        m_log.SetStopped();
        m_listenSocket.CloseAllSessions();
        m_log.AddLog("-- Server disconnected. --");
        UpdateData(FALSE);
        return;
    }
    // Connect on what the fields hold now.
    UpdateData(TRUE);
    if (CWnd* pPort = GetDlgItem(IDC_PORT)) pPort->EnableWindow(FALSE);
    if (CWnd* pAddress = GetDlgItem(IDC_ADDRESS)) pAddress->EnableWindow(FALSE);
    if (CWnd* pConnect = GetDlgItem(IDC_CONNECT)) pConnect->SetWindowText("&Disconnect");
    m_bStopped = 0;
    // While a name is looked up the window reads as running: the fields
    // greyed and the button a Disconnect that would call it off.
    StartRelay(TRUE);
}

void CConsoleDlg::OnCancel()
{
    // Asked again (the tray, a second close) while the sessions leave.
    if (m_bQuitting) return;
    m_bQuitting = TRUE;
    // Ending before the host's address (or the field's) is known: nothing
    // is started.
    CancelHostLookup();
    CancelAddressLookup();
    // While running: the sessions first, then the relay, then ident.
    if (m_bStopped == 0) {
        m_listenSocket.CloseAllSessions();
        m_listenSocket.Close();
        m_identSocket.Close();
    }
    // The window goes at once; the program ends once the sessions have
    // finished, or their bound (which cuts the rest) has run out.
    m_bInTray = false;
    UpdateTray();
    ShowWindow(SW_HIDE);
    platform::RunUntil([this] { return !m_listenSocket.IsFinishing(); },
                       static_cast<int>(CListenSocket::kFinishBoundMs) + kFinishSlackMs);
    // Ended by a signal, the program has no window to show the count in.
    if (platform::QuitRequested() && m_listenSocket.GetCutCount() > 0)
        std::fprintf(stderr, "quorvane: %s\n", CListenSocket::CutLine(m_listenSocket.GetCutCount()).GetString());
    m_bQuitting = FALSE;
    CDialog::OnCancel();
}

// ---------------------------------------------------------------------------
// Tray mode, the system menu and the About box.

void CConsoleDlg::AddAboutToSystemMenu()
{
    CMenu* pSysMenu = GetSystemMenu(FALSE);
    if (!pSysMenu) return;
    CString strAboutMenu;
    strAboutMenu.LoadString(IDS_ABOUTBOX);
    if (strAboutMenu.IsEmpty()) return;
    pSysMenu->AppendMenu(MF_SEPARATOR);
    pSysMenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, strAboutMenu);
}

void CConsoleDlg::RunAboutBox()
{
    CAboutDlg dlgAbout;
    dlgAbout.DoModal();
}

void CConsoleDlg::OnSysCommand(UINT nID, LPARAM lParam)
{
    // 1. The About entry, whatever its low four bits.
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) RunAboutBox();
    // 2-3. Minimise goes to the tray, restore comes back; exact values only.
    const bool bWasInTray = m_bInTray;
    if (nID == SC_MINIMIZE)
        m_bInTray = true;
    else if (nID == SC_RESTORE)
        m_bInTray = false;
    // 4. What actually minimises or restores the window.
    Default();
    // 5. Follow the mode change: the icon first, then the window.
    if (m_bInTray != bWasInTray) {
        UpdateTray();
        ShowForMode();
    }
}

void CConsoleDlg::UpdateTray()
{
    if (m_bInTray && !m_pTray) {
        m_pTray = new CSystemTray;
        if (!m_pTray->Create(nullptr, m_nTrayMessage, kTrayTip, m_hTrayIcon, IDR_TRAYMENU)) {
            // No notification area: hiding the window now would leave the
            // user no way back to it, so it stays minimised in the taskbar.
            delete m_pTray;
            m_pTray = nullptr;
            m_bInTray = false;
        }
        return;
    }
    if (!m_bInTray && m_pTray) {
        delete m_pTray;
        m_pTray = nullptr;
    }
}

void CConsoleDlg::ShowForMode()
{
    ShowWindow(m_bInTray ? SW_HIDE : SW_SHOW);
}

void CConsoleDlg::OnTrayRestore()
{
    ShowWindow(SW_RESTORE);
    m_bInTray = false;
    UpdateTray();
    ShowForMode();
}

void CConsoleDlg::OnTrayExit()
{
    OnCancel();
}

void CConsoleDlg::OnTrayAbout()
{
    RunAboutBox();
}

BOOL CConsoleDlg::DestroyWindow()
{
    CancelHostLookup();
    CancelAddressLookup();
    // The icon never outlives the window.
    m_bInTray = false;
    UpdateTray();
    return CDialog::DestroyWindow();
}

void CConsoleDlg::OnPaint()
{
    if (!IsIconic()) {
        Default();
        return;
    }
    CPaintDC dc(this);
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
    const int cxIcon = GetSystemMetrics(SM_CXICON);
    const int cyIcon = GetSystemMetrics(SM_CYICON);
    RECT rect;
    GetClientRect(&rect);
    const int x = (rect.right - rect.left - cxIcon + 1) / 2;
    const int y = (rect.bottom - rect.top - cyIcon + 1) / 2;
    dc.DrawIcon(x, y, m_hIcon);
}

HCURSOR CConsoleDlg::OnQueryDragIcon()
{
    return static_cast<HCURSOR>(m_hIcon);
}
