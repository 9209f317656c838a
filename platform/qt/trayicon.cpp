// The shell's notification icons over the toolkit's tray icon.
#include <QMenu>
#include <QSystemTrayIcon>

#include <cstring>
#include <map>
#include <memory>

#ifdef QUORVANE_HAVE_DBUS
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#endif

#include "afx/uitesting.h"
#include "afx/winapp.h"
#include "qt/eventloop.h"
#include "qt/widgets.h"
#include "win32/shellapi.h"
#include "win32/winuser.h"

namespace {

using platform::TrayActivation;
using platform::TrayHost;

// Released through the loop: an icon may be removed from inside its own
// activation signal, or its menu from inside the choice of an item.
struct LaterDelete {
    void operator()(QObject* object) const { object->deleteLater(); }
};

struct TrayRecord {
    std::unique_ptr<QSystemTrayIcon, LaterDelete> icon;
    // The menu a StatusNotifierItem host draws itself; none elsewhere.
    std::unique_ptr<QMenu, LaterDelete> menu;
    UINT callbackMessage = 0;
    HICON hIcon = nullptr;
    CString tip;
    TrayHost host = TrayHost::XEmbed;
};

using Key = std::pair<HWND, UINT>;

struct TrayState {
    TrayHost forced = TrayHost::Detect;
    std::map<Key, TrayRecord> records;
};

TrayState& trayState()
{
    static auto* s = [] {
        auto* made = new TrayState;
        // The icons leave before the windows and the application object.
        platform::BeforeApplicationEnds([made] { made->records.clear(); });
        return made;
    }();
    return *s;
}

#ifdef QUORVANE_HAVE_DBUS
bool statusNotifierHostRegistered()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return false;
    const QString watcher = "org.kde.StatusNotifierWatcher";
    if (!bus.interface()->isServiceRegistered(watcher)) return false;
    QDBusInterface props(watcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", bus);
    QDBusReply<QVariant> reply = props.call("Get", watcher, "IsStatusNotifierHostRegistered");
    return reply.isValid() && reply.value().toBool();
}
#else
bool statusNotifierHostRegistered()
{
    return false;
}
#endif

// Asked at every add: a panel may come and go while the program runs.
TrayHost currentHost()
{
    TrayHost forced = trayState().forced;
    if (forced != TrayHost::Detect) return forced;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return TrayHost::None;
    return statusNotifierHostRegistered() ? TrayHost::StatusNotifier : TrayHost::XEmbed;
}

// The mouse message the program expects for what the toolkit reports.
// A StatusNotifierItem host never reports a double click; its activate
// request is what a double click is on the other hosts.
UINT mouseMessageFor(TrayActivation what, TrayHost host)
{
    switch (what) {
    case TrayActivation::Context: return WM_RBUTTONUP;
    case TrayActivation::DoubleClick: return WM_LBUTTONDBLCLK;
    case TrayActivation::Trigger: return host == TrayHost::StatusNotifier ? WM_LBUTTONDBLCLK : WM_LBUTTONUP;
    case TrayActivation::MiddleClick: return WM_MBUTTONUP;
    }
    return 0;
}

TrayActivation activationFor(QSystemTrayIcon::ActivationReason reason)
{
    switch (reason) {
    case QSystemTrayIcon::Context: return TrayActivation::Context;
    case QSystemTrayIcon::DoubleClick: return TrayActivation::DoubleClick;
    case QSystemTrayIcon::MiddleClick: return TrayActivation::MiddleClick;
    default: return TrayActivation::Trigger;
    }
}

// Everything needed is copied out first: the handler may remove the icon.
void deliverNow(Key key, TrayActivation what)
{
    auto& records = trayState().records;
    auto it = records.find(key);
    if (it == records.end()) return;
    UINT message = it->second.callbackMessage;
    UINT mouse = mouseMessageFor(what, it->second.host);
    if (!message || !mouse) return;
    SendMessage(key.first, message, key.second, static_cast<LPARAM>(mouse));
}

// A StatusNotifierItem host asks over the bus and waits for the answer;
// what the program does then (a popup menu, a modal box) runs from the
// loop once the call has been answered.
void deliver(Key key, TrayActivation what)
{
    auto& records = trayState().records;
    auto it = records.find(key);
    if (it == records.end()) return;
    if (it->second.host != TrayHost::StatusNotifier) {
        deliverNow(key, what);
        return;
    }
    QMetaObject::invokeMethod(
        it->second.icon.get(), [key, what] { deliverNow(key, what); }, Qt::QueuedConnection);
}

// The command of a chosen item reaches the main window as the classic
// popup's choice does, posted, so the host's call is answered first.
void postCommand(UINT id)
{
    CWinThread* thread = AfxGetThread();
    CWnd* main = thread ? thread->GetMainWnd() : nullptr;
    HWND hMain = main ? main->GetSafeHwnd() : nullptr;
    if (hMain && id) PostMessage(hMain, WM_COMMAND, id, 0);
}

// The host draws the menu itself: the icon's popup menu (the first
// submenu of the menu resource named by the icon id's low word, its first
// item the default) is given to it. Null when there is no such menu.
std::unique_ptr<QMenu, LaterDelete> exportedMenuFor(UINT uID)
{
    HMENU hMenu = LoadMenu(AfxFindResourceHandle(MAKEINTRESOURCE(LOWORD(uID)), RT_MENU),
                           MAKEINTRESOURCE(LOWORD(uID)));
    if (!hMenu) return nullptr;
    std::unique_ptr<QMenu, LaterDelete> menu;
    if (HMENU hSubMenu = GetSubMenu(hMenu, 0)) {
        SetMenuDefaultItem(hSubMenu, 0, TRUE);
        menu.reset(new QMenu);
        platform::qt::FillMenu(*menu, hSubMenu);
        QObject::connect(menu.get(), &QMenu::triggered, menu.get(),
                         [](QAction* action) { postCommand(action->data().toUInt()); });
    }
    DestroyMenu(hMenu);
    return menu;
}

QIcon iconFor(HICON hIcon)
{
    QPixmap pixmap = platform::qt::PixmapFor(hIcon);
    return pixmap.isNull() ? QIcon() : QIcon(pixmap);
}

CString tipOf(const NOTIFYICONDATAA& data)
{
    return CString(data.szTip, static_cast<int>(strnlen(data.szTip, sizeof data.szTip)));
}

void apply(TrayRecord& record, const NOTIFYICONDATAA& data)
{
    if (data.uFlags & NIF_MESSAGE) record.callbackMessage = data.uCallbackMessage;
    if (data.uFlags & NIF_ICON) {
        record.hIcon = data.hIcon;
        record.icon->setIcon(iconFor(data.hIcon));
    }
    if (data.uFlags & NIF_TIP) {
        record.tip = tipOf(data);
        record.icon->setToolTip(platform::qt::FromBytes(record.tip));
    }
}

BOOL add(const NOTIFYICONDATAA& data)
{
    TrayState& state = trayState();
    Key key{data.hWnd, data.uID};
    if (!IsWindow(data.hWnd) || state.records.count(key)) return FALSE;
    TrayHost host = currentHost();
    if (host == TrayHost::None) return FALSE;
    TrayRecord record;
    record.host = host;
    record.icon.reset(new QSystemTrayIcon);
    QObject::connect(record.icon.get(), &QSystemTrayIcon::activated, record.icon.get(),
                     [key](QSystemTrayIcon::ActivationReason reason) { deliver(key, activationFor(reason)); });
    if (host == TrayHost::StatusNotifier) {
        record.menu = exportedMenuFor(data.uID);
        if (record.menu) record.icon->setContextMenu(record.menu.get());
    }
    apply(record, data);
    // Showing without a real host (a test pretending one) only warns.
    if (QSystemTrayIcon::isSystemTrayAvailable()) record.icon->show();
    state.records.emplace(key, std::move(record));
    return TRUE;
}

BOOL remove(const NOTIFYICONDATAA& data)
{
    auto& records = trayState().records;
    auto it = records.find(Key{data.hWnd, data.uID});
    if (it == records.end()) return FALSE;
    it->second.icon->hide();
    QObject::disconnect(it->second.icon.get(), nullptr, nullptr, nullptr);
    records.erase(it);
    return TRUE;
}

} // namespace

BOOL Shell_NotifyIconA(DWORD dwMessage, PNOTIFYICONDATAA lpData)
{
    if (!lpData || lpData->cbSize < NOTIFYICONDATAA_V1_SIZE) return FALSE;
    if (!platform::EnsureApplication()) return FALSE;
    switch (dwMessage) {
    case NIM_ADD: return add(*lpData);
    case NIM_DELETE: return remove(*lpData);
    case NIM_MODIFY: {
        auto& records = trayState().records;
        auto it = records.find(Key{lpData->hWnd, lpData->uID});
        if (it == records.end()) return FALSE;
        apply(it->second, *lpData);
        return TRUE;
    }
    default: return FALSE;
    }
}

namespace platform {

void SetTrayHostForTests(TrayHost host)
{
    trayState().forced = host;
}

std::vector<TrayIconInfo> TrayIconsForTests()
{
    std::vector<TrayIconInfo> icons;
    for (const auto& [key, record] : trayState().records)
        icons.push_back({key.first, key.second, record.callbackMessage, record.hIcon, record.tip,
                         record.icon->isVisible() ? TRUE : FALSE});
    return icons;
}

std::vector<TrayMenuItemInfo> TrayMenuForTests(HWND hWnd, UINT uID)
{
    std::vector<TrayMenuItemInfo> items;
    auto& records = trayState().records;
    auto it = records.find(Key{hWnd, uID});
    if (it == records.end() || !it->second.menu) return items;
    const QMenu& menu = *it->second.menu;
    for (const QAction* action : menu.actions())
        items.push_back({action->isSeparator() ? 0u : action->data().toUInt(), qt::ToBytes(action->text()).c_str(),
                         action->isSeparator() ? TRUE : FALSE, menu.defaultAction() == action ? TRUE : FALSE,
                         action->font().bold() ? TRUE : FALSE});
    return items;
}

BOOL ChooseTrayMenuItemForTests(HWND hWnd, UINT uID, UINT id)
{
    auto& records = trayState().records;
    auto it = records.find(Key{hWnd, uID});
    if (it == records.end() || !it->second.menu) return FALSE;
    for (QAction* action : it->second.menu->actions())
        if (!action->isSeparator() && action->data().toUInt() == id) {
            // As the host's click arrives: the action is triggered.
            action->trigger();
            return TRUE;
        }
    return FALSE;
}

BOOL ActivateTrayIconForTests(HWND hWnd, UINT uID, TrayActivation what)
{
    auto& records = trayState().records;
    auto it = records.find(Key{hWnd, uID});
    if (it == records.end()) return FALSE;
    QSystemTrayIcon::ActivationReason reason = QSystemTrayIcon::Trigger;
    switch (what) {
    case TrayActivation::Context: reason = QSystemTrayIcon::Context; break;
    case TrayActivation::DoubleClick: reason = QSystemTrayIcon::DoubleClick; break;
    case TrayActivation::Trigger: reason = QSystemTrayIcon::Trigger; break;
    case TrayActivation::MiddleClick: reason = QSystemTrayIcon::MiddleClick; break;
    }
    // Through the signal itself, as the toolkit would deliver it.
    emit it->second.icon->activated(reason);
    return TRUE;
}

} // namespace platform
