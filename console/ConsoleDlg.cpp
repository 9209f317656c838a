#include "console/ConsoleDlg.h"

#include "res/resource.h"

CConsoleDlg g_console;

CConsoleDlg::CConsoleDlg()
    : CDialog(IDD_CONSOLE, nullptr),
      m_bInTray(false),
      m_pTray(nullptr),
      m_nTrayMessage(RegisterWindowMessage("Quorvane tray notification")),
      m_strAddress(""),
      m_nPort(0)
{
}

CConsoleDlg::~CConsoleDlg() = default;

DEFINE_MESSAGE_MAP(CConsoleDlg, CDialog, )

void CConsoleDlg::DoDataExchange(CDataExchange* pDX)
{
    DDX_Control(pDX, IDC_TRANSFERRED, m_editTransferred);
    DDX_Control(pDX, IDC_LOG, m_listLog);
    DDX_Text(pDX, IDC_ADDRESS, m_strAddress);
    DDX_Text(pDX, IDC_PORT, m_nPort);
}

BOOL CConsoleDlg::OnInitDialog()
{
    return CDialog::OnInitDialog();
}

void CConsoleDlg::AddLog(CString line)
{
    LRESULT nIndex = m_listLog.SendMessage(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.GetString()));
    m_listLog.SendMessage(LB_SETCURSEL, static_cast<WPARAM>(nIndex), 0);
}

void CConsoleDlg::AddTransferred(int count)
{
    m_nTransferred += static_cast<UINT>(count);
    CString strText;
    strText.Format("%.2f", m_nTransferred / 1024.0);
    if (CWnd* pCounter = GetDlgItem(IDC_TRANSFERRED)) pCounter->SetWindowText(strText);
}

void CConsoleDlg::ResetTransferred()
{
    m_nTransferred = 0;
    CString strText;
    strText.Format("%.2f", 0.0);
    if (CWnd* pCounter = GetDlgItem(IDC_TRANSFERRED)) pCounter->SetWindowText(strText);
}

void CConsoleDlg::SetStopped()
{
    if (CWnd* pPort = GetDlgItem(IDC_PORT)) pPort->EnableWindow(TRUE);
    if (CWnd* pAddress = GetDlgItem(IDC_ADDRESS)) pAddress->EnableWindow(TRUE);
    if (CWnd* pConnect = GetDlgItem(IDC_CONNECT)) pConnect->SetWindowText("Connect");
    m_bStopped = 1;
}
