/*
 * Looks up the Qt widget behind a window handle and drives or inspects it with Qt's own calls, so
 * that input passes through the widget's normal event handling. A handle without a widget, or of
 * the wrong widget class for typing and clicking, yields false or an empty list, and opening the
 * menu then does nothing. No state is kept between calls.
 */
#include "ui_driver.h"

#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTest>

#include "qt/widgets.h"

using platform::qt::HandleFor;
using platform::qt::InfoFor;
using platform::qt::WidgetFor;

namespace ui_driver {

bool SendKey(HWND hDialog, const char* key)
{
    QWidget* dialog = WidgetFor(hDialog);
    if (!dialog || !key) return false;
    const QString name = QString::fromLatin1(key);
    Qt::Key code;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    if (name == "Escape") code = Qt::Key_Escape;
    else if (name == "Return") code = Qt::Key_Return;
    else if (name == "Menu") code = Qt::Key_Menu;
    else if (name == "Tab") code = Qt::Key_Tab;
    else if (name == "Shift+F10") {
        code = Qt::Key_F10;
        modifiers = Qt::ShiftModifier;
    } else {
        return false;
    }
    // Without a focused control the dialog itself gets the key.
    QTest::keyClick(dialog->focusWidget() ? dialog->focusWidget() : dialog, code, modifiers);
    return true;
}

bool TypeText(HWND hEdit, const char* text)
{
    auto* edit = qobject_cast<QLineEdit*>(WidgetFor(hEdit));
    if (!edit || !text) return false;
    edit->setFocus();
    QTest::keyClicks(edit, QString::fromLatin1(text));
    return true;
}

bool ClickButton(HWND hButton)
{
    auto* button = qobject_cast<QPushButton*>(WidgetFor(hButton));
    // click() does nothing on a disabled button and does not say so, hence the check.
    if (!button || !button->isEnabled()) return false;
    button->click();
    return true;
}

void OpenSystemMenu(HWND hWnd)
{
    QWidget* w = WidgetFor(hWnd);
    if (w) platform::qt::OpenSystemMenu(hWnd, w->mapToGlobal(w->rect().center()));
}

bool ControlRect(HWND hControl, RECT* rect)
{
    QWidget* w = WidgetFor(hControl);
    if (!w || !rect) return false;
    // The edges are computed because QRect::right() is left + width - 1: a control at 10 with
    // width 80 ends at 90 in the RECT, not 89.
    const QRect g = w->geometry();
    *rect = {g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
    return true;
}

std::vector<HWND> TabOrder(HWND hDialog)
{
    std::vector<HWND> order;
    QWidget* dialog = WidgetFor(hDialog);
    if (!dialog) return order;
    // The chain is a ring through the dialog; a broken one must not hang the test.
    QWidget* w = dialog->nextInFocusChain();
    for (int guard = 0; w && w != dialog && guard < 1000; ++guard, w = w->nextInFocusChain()) {
        HWND h = HandleFor(w);
        platform::qt::WidgetInfo* info = InfoFor(h);
        // Keeps direct children of the dialog that accept the Tab key; widgets inside a composite
        // control are passed over.
        if (info && info->parent == hDialog && (w->focusPolicy() & Qt::TabFocus)) order.push_back(h);
    }
    return order;
}

bool GrabWindow(HWND hWnd, const char* path)
{
    QWidget* w = WidgetFor(hWnd);
    if (!w || !path) return false;
    return w->grab().save(QString::fromLocal8Bit(path), "PNG");
}

} // namespace ui_driver
