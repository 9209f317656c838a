// Popup menus as real toolkit menus.
#include <QAction>
#include <QApplication>
#include <QMenu>

#include "afx/uitesting.h"
#include "qt/eventloop.h"
#include "qt/widgets.h"
#include "win32/windowimpl.h"
#include "win32/winuser.h"

namespace platform::qt {

// Walks the items in order and calls itself for each submenu. The command id travels in the
// action's data, where RunPopupMenu reads it back. A handle with no menu data adds nothing.
void FillMenu(QMenu& menu, HMENU hMenu)
{
    const platform::MenuData* data = platform::MenuDataFor(hMenu);
    if (!data) return;
    for (size_t i = 0; i < data->items.size(); ++i) {
        const platform::MenuItem& item = data->items[i];
        if (item.flags & MF_SEPARATOR) {
            menu.addSeparator();
            continue;
        }
        QString text = platform::qt::FromBytes(item.text.c_str());
        if (item.flags & MF_POPUP) {
            QMenu* sub = menu.addMenu(text);
            FillMenu(*sub, item.popup);
            continue;
        }
        QAction* action = menu.addAction(text);
        action->setData(item.id);
        // Either flag is enough to disable the item, as an action has just one disabled state.
        action->setEnabled(!(item.flags & (MF_GRAYED | MF_DISABLED)));
        if (item.flags & MF_CHECKED) {
            action->setCheckable(true);
            action->setChecked(true);
        }
        // The position counts separators too: with Open, a separator and Exit, a defaultPos of 2
        // makes Exit bold. A submenu at that position is not marked, since its branch has already
        // moved on.
        if (static_cast<int>(i) == data->defaultPos) {
            QFont bold = action->font();
            bold.setBold(true);
            action->setFont(bold);
            menu.setDefaultAction(action);
        }
    }
}

} // namespace platform::qt

namespace platform {

namespace {
PopupMenuHook& popupHook()
{
    static auto* hook = new PopupMenuHook;
    return *hook;
}
} // namespace

void SetPopupMenuHookForTests(PopupMenuHook hook)
{
    popupHook() = std::move(hook);
}

UINT RunPopupMenu(HMENU hMenu, int x, int y, HWND hWnd)
{
    // A copy: the hook may replace itself.
    if (PopupMenuHook hook = popupHook()) return hook(hMenu, x, y);
    EnsureApplication();
    // A menu of a window on the screen is placed from that window (on
    // Wayland a popup's place is relative to its parent, and a guessed
    // parent may be another window); a hidden owner (the tray's menu) is
    // no place to start from.
    QWidget* owner = qt::WidgetFor(hWnd);
    if (owner) owner = owner->window();
    QMenu menu(owner && owner->isVisible() ? owner : nullptr);
    qt::FillMenu(menu, hMenu);
    QAction* chosen = menu.exec(QPoint(x, y));
    return chosen ? chosen->data().toUInt() : 0;
}

} // namespace platform

namespace platform {

void ClosePopupMenu()
{
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
}

} // namespace platform
