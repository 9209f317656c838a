// One icon in the desktop's notification area and the hidden window that
// receives its mouse notifications. A right-click shows the popup menu,
// a double-click sends the menu's default command; both reach the main
// window as WM_COMMAND. The tray knows nothing else of the application.
#pragma once

#include "afx/afxwin.h"
#include "win32/shellapi.h"

class CSystemTray : public CWnd {
public:
    CSystemTray();
    ~CSystemTray() override;

    // Makes the hidden window and adds the icon; TRUE when it was added.
    // The low 16 bits of uID are also the id of the popup menu resource.
    BOOL Create(CWnd* pParent, UINT uCallbackMessage, LPCSTR szTip, HICON hIcon, UINT uID);
    // Takes the icon out of the notification area if it is there.
    void RemoveIcon();

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    virtual LRESULT OnTrayNotification(WPARAM wParam, LPARAM lParam);

protected:
    BOOL m_bIconAdded;
    NOTIFYICONDATA m_nid;
    UINT m_nDefaultItem;
    BOOL m_bDefaultByPos;
};
