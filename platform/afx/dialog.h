// CDialog: a window built from a dialog template, run modally (DoModal)
// or just created (Create). IDOK and IDCANCEL commands reach the virtual
// OnOK and OnCancel; Escape and the close box come as SC_CLOSE, whose
// default processing is IDCANCEL.
#pragma once

#include <memory>
#include <vector>

#include "afx/cwnd.h"

class CDialog : public CWnd {
public:
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    CDialog();
    ~CDialog() override;

    // Builds the window from the template and runs OnInitDialog, without a
    // modal run. FALSE when there is no such template or a window exists.
    BOOL Create(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    // Builds the window, shows it and runs a nested loop until EndDialog;
    // then destroys the window (through the virtual DestroyWindow) and
    // returns the value given to EndDialog, -1 when there is no template.
    virtual INT_PTR DoModal();
    void EndDialog(int nResult);

    // The value given to the last EndDialog, -1 before.
    int m_nModalResult = -1;

    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();

    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    DECLARE_MESSAGE_MAP()

protected:
    void OnDestroyHandle() override;

    UINT m_nIDHelp = 0;
    UINT m_lpszTemplateName = 0;
    CWnd* m_pParentWnd = nullptr;

private:
    BOOL BuildFromTemplate(UINT nIDTemplate, CWnd* pParentWnd);

    // Window objects for the controls that the program has not bound.
    std::vector<std::unique_ptr<CWnd>> m_controls;
    struct ModalState;
    std::unique_ptr<ModalState> m_modal;
};
