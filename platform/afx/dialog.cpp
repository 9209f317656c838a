/*
 * Builds dialogs from resource templates and runs them modeless through Create or modal through
 * DoModal. BuildFromTemplate allocates handles, creates the widgets and then calls OnInitDialog.
 * In a modal run, OnOK and OnCancel lead to EndDialog, which stores the result in m_modal and
 * quits the nested loop; DoModal then destroys the window and returns that result. A dialog can
 * end before its loop starts, so the state is checked again between steps.
 */
#include "afx/dialog.h"
#include "afx/uitesting.h"

#include "afx/winapp.h"
#include "qt/eventloop.h"
#include "qt/quitsignals.h"
#include "win32/windowimpl.h"

// The state of one DoModal call. Outside such a call m_modal is null, which is how EndDialog
// recognises a modeless dialog.
struct CDialog::ModalState {
    platform::NestedLoop loop;
    bool ended = false;
    int result = IDCANCEL;
};

DEFINE_MESSAGE_MAP(CDialog, CWnd,
                   OnCommand<&CDialog::OnOK>(IDOK, BN_CLICKED),
                   OnCommand<&CDialog::OnCancel>(IDCANCEL, BN_CLICKED))

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd)
    : m_lpszTemplateName(nIDTemplate), m_pParentWnd(pParentWnd)
{
}

CDialog::CDialog() = default;

CDialog::~CDialog()
{
    // Controls and widgets must go here, because ~CWnd runs next and only detaches the handle.
    if (m_hWnd) CDialog::OnDestroyHandle();
}

BOOL CDialog::BuildFromTemplate(UINT nIDTemplate, CWnd* pOwner)
{
    const platform::DialogResource* dialog = platform::FindDialogResource(nIDTemplate);
    if (!dialog || m_hWnd) return FALSE;
    m_hWnd = platform::AllocateWindowHandle(this);
    std::vector<HWND> handles;
    for (size_t i = 0; i < dialog->itemCount; ++i) {
        // A plain CWnd stands behind each control's handle until DDX_Control binds the handle to a
        // member. The handles are collected in template item order.
        auto control = std::make_unique<CWnd>();
        control->m_hWnd = platform::AllocateWindowHandle(control.get());
        handles.push_back(control->m_hWnd);
        m_controls.push_back(std::move(control));
    }
    HWND hOwner = pOwner ? pOwner->GetSafeHwnd() : nullptr;
    if (!platform::CreateDialogWidgets(m_hWnd, *dialog, hOwner, handles)) {
        // Undone before the handle is released, since the teardown still uses m_hWnd.
        OnDestroyHandle();
        platform::ReleaseWindowHandle(m_hWnd);
        m_hWnd = nullptr;
        return FALSE;
    }
    // Kept in a local because OnInitDialog may destroy the window and clear m_hWnd.
    HWND self = m_hWnd;
    // TRUE asks for the default focus; FALSE leaves it where OnInitDialog put it.
    if (OnInitDialog()) platform::FocusFirstTabStop(self);
    // The initialisation may have ended or destroyed the window.
    if (!IsWindow(self)) return FALSE;
    if ((dialog->style & WS_VISIBLE) && !(m_modal && m_modal->ended)) ::ShowWindow(self, SW_SHOW);
    return TRUE;
}

BOOL CDialog::Create(UINT nIDTemplate, CWnd* pParentWnd)
{
    m_lpszTemplateName = nIDTemplate;
    m_pParentWnd = pParentWnd;
    return BuildFromTemplate(nIDTemplate, pParentWnd);
}

namespace {
// Dialogs in a modal run, innermost last.
std::vector<HWND>& modalDialogs()
{
    static auto* dialogs = new std::vector<HWND>;
    return *dialogs;
}
} // namespace

void platform::CloseModalDialogs(HWND hExcept)
{
    // A copy: each one leaves the list as its run ends.
    std::vector<HWND> open = modalDialogs();
    // Innermost first, so nested runs end before those waiting beneath them. IsWindow is asked
    // each time, as closing one dialog may destroy another.
    for (auto it = open.rbegin(); it != open.rend(); ++it)
        if (*it != hExcept && IsWindow(*it)) ::SendMessage(*it, WM_SYSCOMMAND, SC_CLOSE, 0);
}

HWND platform::ModalDialogForTests()
{
    return modalDialogs().empty() ? nullptr : modalDialogs().back();
}

INT_PTR CDialog::DoModal()
{
    // Without a parent, a modal dialog belongs to the main window.
    CWnd* pOwner = m_pParentWnd;
    if (!pOwner) {
        CWinApp* app = AfxGetApp();
        CWnd* main = app ? app->GetMainWnd() : nullptr;
        if (main && main != this && main->GetSafeHwnd()) pOwner = main;
    }
    // Must exist before the dialog is built: OnInitDialog may call EndDialog, which records no
    // modal result without it.
    m_modal = std::make_unique<ModalState>();
    if (!m_hWnd && !BuildFromTemplate(m_lpszTemplateName, pOwner)) {
        m_modal.reset();
        return -1;
    }
    // The program is ending: a run begun now ends as its close box would.
    if (!m_modal->ended && platform::QuitRequested()) ::SendMessage(m_hWnd, WM_SYSCOMMAND, SC_CLOSE, 0);
    // If the dialog has already ended, the loop is skipped and the stored result is returned.
    if (!m_modal->ended && m_hWnd) {
        platform::SetDialogModal(m_hWnd, TRUE);
        if (!IsWindowVisible()) ::ShowWindow(m_hWnd, SW_SHOW);
        modalDialogs().push_back(m_hWnd);
        m_modal->result = m_modal->loop.Run();
        modalDialogs().pop_back();
    }
    int result = m_modal->result;
    if (m_hWnd) platform::SetDialogModal(m_hWnd, FALSE);
    // Comes before m_modal is reset, because OnDestroyHandle still looks at it.
    DestroyWindow();
    m_modal.reset();
    return result;
}

void CDialog::EndDialog(int nResult)
{
    m_nModalResult = nResult;
    // The first call in a modal run decides: IDOK followed by IDCANCEL still returns IDOK from
    // DoModal.
    if (!m_modal || m_modal->ended) return;
    m_modal->ended = true;
    m_modal->result = nResult;
    if (m_hWnd) ::ShowWindow(m_hWnd, SW_HIDE);
    if (m_modal->loop.IsRunning()) m_modal->loop.Quit(nResult);
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK()
{
    // A field that fails to read keeps the dialog open.
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // A dialog's close is its Cancel.
    if (message == WM_CLOSE) {
        // Sent as a button click, so a derived class's own IDCANCEL handler runs here too.
        SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        return 0;
    }
    return CWnd::DefWindowProc(message, wParam, lParam);
}

void CDialog::OnDestroyHandle()
{
    for (auto& control : m_controls) {
        HWND hControl = control->m_hWnd;
        CWnd* bound = platform::WindowFromHandle(hControl);
        // A bound member may outlive the dialog, so it must not keep a handle that is about to be
        // released.
        if (bound && bound != control.get()) bound->m_hWnd = nullptr;
        platform::ReleaseWindowHandle(hControl);
        control->m_hWnd = nullptr;
    }
    m_controls.clear();
    platform::DestroyWidgets(m_hWnd);
    platform::ReleaseSystemMenu(m_hWnd);
    // A window destroyed during its run has to quit the loop too, or DoModal would go on waiting
    // for it.
    if (m_modal && !m_modal->ended) EndDialog(IDCANCEL);
}
