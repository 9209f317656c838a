// The toolkit side of windows: which widget shows which handle, and what
// kind of control it is. Internal to platform/qt.
#pragma once

#include <QPointer>
#include <QWidget>

#include <string>

#include "win32/windef.h"

class QMenu;
class QPainter;

namespace platform::qt {

enum class Kind { Dialog, Button, GroupBox, Edit, ListBox, Static, Icon };

struct WidgetInfo {
    QPointer<QWidget> widget;
    Kind kind;
    int id;
    DWORD style;
    HWND parent;
    // The window's text as the program last set it (bytes, as given).
    std::string text;
    bool textKnown = false;
};

void RegisterWidget(HWND hWnd, QWidget* widget, Kind kind, int id, DWORD style, HWND parent);
void UnregisterWidget(HWND hWnd);
WidgetInfo* InfoFor(HWND hWnd);
QWidget* WidgetFor(HWND hWnd);
HWND HandleFor(const QWidget* widget);

// Window text is 8-bit; widgets hold Latin-1 so every byte survives.
QString FromBytes(const char* text);
std::string ToBytes(const QString& text);

// The painter of the WM_PAINT being handled, behind its HDC.
HDC BeginPainting(QPainter* painter);
void EndPainting(HDC hdc);

// The pixmap behind an icon handle (null pixmap for an unknown handle).
QPixmap PixmapFor(HICON hIcon);

// Adds the items of a menu handle to a toolkit menu, each action carrying
// its command id as data; the default item is bold and the menu's default.
void FillMenu(QMenu& menu, HMENU hMenu);

// Shows the window's system menu at a global position and posts the
// chosen command as WM_SYSCOMMAND.
void OpenSystemMenu(HWND hWnd, const QPoint& globalPos);

} // namespace platform::qt
