// Window functions on the widgets that show the windows.
#include "qt/widgets.h"

#include <QApplication>
#include <QCursor>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "qt/eventloop.h"
#include "qt/linelist.h"
#include "win32/handletable.h"
#include "win32/resources.h"
#include "win32/windowimpl.h"
#include "win32/winuser.h"

namespace platform::qt {
namespace {

struct Registry {
    std::unordered_map<HWND, WidgetInfo> windows;
    std::map<HWND, std::pair<HICON, HICON>> icons; // small, big
};

Registry& registry()
{
    static auto* r = new Registry;
    return *r;
}

// A painting is open while its WM_PAINT is handled; nested ones are
// opened after and closed before the one they are inside.
struct Painting {
    HWND hWnd;
    QPainter* painter;
};

HandleTable<HDC, Painting>& paintings()
{
    static auto* p = new HandleTable<HDC, Painting>(0x40000);
    return *p;
}

QPainter* painterFor(HDC hdc)
{
    Painting* p = paintings().Find(hdc);
    return p ? p->painter : nullptr;
}

HandleTable<HICON, QPixmap>& iconTable()
{
    static auto* t = new HandleTable<HICON, QPixmap>(0x30000);
    return *t;
}

// Static controls draw "&x" as an underlined x and "&&" as "&"; labels
// show text as it is, so the marks are taken out.
QString withoutPrefix(const QString& text)
{
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == '&' && i + 1 < text.size()) ++i;
        else if (text[i] == '&') continue;
        out += text[i];
    }
    return out;
}

int copyOut(const std::string& text, char* buffer, int size)
{
    if (!buffer || size <= 0) return 0;
    int n = std::min<int>(static_cast<int>(text.size()), size - 1);
    std::memcpy(buffer, text.data(), static_cast<size_t>(n));
    buffer[n] = '\0';
    return n;
}


// A read-only edit is only ever written by the program, and some are
// written for every block of data relayed (the transfer counter): the
// text is taken at once, and the widget shows it a moment later, once for
// any number of changes, instead of laying out text thousands of times a
// second that nobody can read that fast.
constexpr int kDisplayRefreshMs = 40;

bool showsTextLater(const WidgetInfo& info)
{
    return info.kind == Kind::Edit && (info.style & ES_READONLY);
}

std::vector<HWND>& windowsToRefresh()
{
    static auto* pending = new std::vector<HWND>;
    return *pending;
}

void refreshLater(HWND hWnd)
{
    auto& pending = windowsToRefresh();
    for (HWND waiting : pending)
        if (waiting == hWnd) return;
    if (pending.empty()) {
        platform::StartTimer(kDisplayRefreshMs, false, [] {
            std::vector<HWND> due;
            due.swap(windowsToRefresh());
            for (HWND hWnd : due) {
                WidgetInfo* info = InfoFor(hWnd);
                if (info && info->widget) static_cast<QLineEdit*>(info->widget.data())->setText(FromBytes(info->text.c_str()));
            }
        });
    }
    pending.push_back(hWnd);
}

std::string windowText(const WidgetInfo& info)
{
    if (info.kind == Kind::Edit && !(showsTextLater(info) && info.textKnown))
        return ToBytes(static_cast<QLineEdit*>(info.widget.data())->text());
    return info.text;
}

void setWindowText(HWND hWnd, WidgetInfo& info, const char* text)
{
    if (!text) text = "";
    // Most writes repeat what is shown; an edit may have been typed into.
    if (info.textKnown && info.kind != Kind::Edit && info.text == text) return;
    info.text = text;
    info.textKnown = true;
    if (showsTextLater(info)) {
        refreshLater(hWnd);
        return;
    }
    QString value = FromBytes(text);
    QWidget* w = info.widget;
    switch (info.kind) {
    case Kind::Dialog: w->setWindowTitle(value); break;
    case Kind::Button: static_cast<QPushButton*>(w)->setText(value); break;
    case Kind::GroupBox: static_cast<QGroupBox*>(w)->setTitle(withoutPrefix(value)); break;
    case Kind::Edit: static_cast<QLineEdit*>(w)->setText(value); break;
    case Kind::Static:
        static_cast<QLabel*>(w)->setText((info.style & SS_NOPREFIX) ? value : withoutPrefix(value));
        break;
    case Kind::ListBox:
    case Kind::Icon: break;
    }
}

LRESULT listBoxProc(LineList* list, UINT message, WPARAM wParam, LPARAM lParam)
{
    int count = list->Count();
    int index = static_cast<int>(static_cast<intptr_t>(wParam));
    switch (message) {
    case LB_ADDSTRING:
        // A full list lets its oldest line go.
        return list->AddLine(FromBytes(reinterpret_cast<const char*>(lParam)));
    case LB_SETCURSEL:
        if (index < 0 || index >= count) {
            list->SetCurrentRow(-1);
            return index == -1 ? 0 : LB_ERR;
        }
        list->SetCurrentRow(index);
        return index;
    case LB_GETCURSEL: return list->CurrentRow() < 0 ? LB_ERR : list->CurrentRow();
    case LB_GETCOUNT: return count;
    case LB_GETTEXTLEN:
        return index < 0 || index >= count ? LB_ERR : static_cast<LRESULT>(ToBytes(list->Line(index)).size());
    case LB_GETTEXT: {
        if (index < 0 || index >= count) return LB_ERR;
        std::string text = ToBytes(list->Line(index));
        std::memcpy(reinterpret_cast<char*>(lParam), text.c_str(), text.size() + 1);
        return static_cast<LRESULT>(text.size());
    }
    case LB_GETTOPINDEX: return list->TopRow();
    default: return 0;
    }
}

} // namespace

void RegisterWidget(HWND hWnd, QWidget* widget, Kind kind, int id, DWORD style, HWND parent)
{
    registry().windows[hWnd] = {widget, kind, id, style, parent, {}, false};
}

void UnregisterWidget(HWND hWnd)
{
    registry().windows.erase(hWnd);
    registry().icons.erase(hWnd);
}

WidgetInfo* InfoFor(HWND hWnd)
{
    auto& windows = registry().windows;
    auto it = windows.find(hWnd);
    if (it == windows.end() || !it->second.widget) return nullptr;
    return &it->second;
}

QWidget* WidgetFor(HWND hWnd)
{
    WidgetInfo* info = InfoFor(hWnd);
    return info ? info->widget.data() : nullptr;
}

HWND HandleFor(const QWidget* widget)
{
    if (!widget) return nullptr;
    for (const auto& [hWnd, info] : registry().windows)
        if (info.widget == widget) return hWnd;
    return nullptr;
}

QString FromBytes(const char* text)
{
    return QString::fromLatin1(text ? text : "");
}

std::string ToBytes(const QString& text)
{
    QByteArray bytes = text.toLatin1();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

HDC BeginPainting(QPainter* painter)
{
    return paintings().Add({nullptr, painter});
}

void EndPainting(HDC hdc)
{
    paintings().Remove(hdc);
}

QPixmap PixmapFor(HICON hIcon)
{
    const QPixmap* pixmap = iconTable().Find(hIcon);
    return pixmap ? *pixmap : QPixmap();
}

void SetProgrammaticState(QWidget* widget, bool on);

} // namespace platform::qt

using namespace platform::qt;

namespace platform {

BOOL HasWidget(HWND hWnd)
{
    return InfoFor(hWnd) != nullptr;
}

void DestroyWidgets(HWND hWnd)
{
    WidgetInfo* info = InfoFor(hWnd);
    std::vector<HWND> children;
    for (const auto& [h, child] : registry().windows)
        if (child.parent == hWnd) children.push_back(h);
    for (HWND h : children) UnregisterWidget(h);
    if (!info) {
        UnregisterWidget(hWnd);
        return;
    }
    QPointer<QWidget> widget = info->widget;
    UnregisterWidget(hWnd);
    if (widget) {
        widget->hide();
        // The widget may be inside its own event handler right now.
        widget->deleteLater();
    }
}

LRESULT DefaultWindowProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    WidgetInfo* info = InfoFor(hWnd);
    if (!info) return 0;
    switch (message) {
    case WM_SETTEXT: setWindowText(hWnd, *info, reinterpret_cast<const char*>(lParam)); return TRUE;
    case WM_GETTEXTLENGTH: return static_cast<LRESULT>(windowText(*info).size());
    case WM_GETTEXT:
        return copyOut(windowText(*info), reinterpret_cast<char*>(lParam), static_cast<int>(wParam));
    case WM_SETICON: {
        auto& slot = registry().icons[hWnd];
        HICON icon = reinterpret_cast<HICON>(lParam);
        HICON previous = wParam == ICON_BIG ? slot.second : slot.first;
        (wParam == ICON_BIG ? slot.second : slot.first) = icon;
        if (info->kind == Kind::Icon) {
            static_cast<QLabel*>(info->widget.data())->setPixmap(PixmapFor(icon));
        } else if (info->kind == Kind::Dialog) {
            QIcon shown;
            if (!PixmapFor(slot.second).isNull()) shown.addPixmap(PixmapFor(slot.second));
            if (!PixmapFor(slot.first).isNull()) shown.addPixmap(PixmapFor(slot.first));
            info->widget->setWindowIcon(shown);
        }
        return reinterpret_cast<LRESULT>(previous);
    }
    case WM_GETICON: {
        auto& slot = registry().icons[hWnd];
        return reinterpret_cast<LRESULT>(wParam == ICON_BIG ? slot.second : slot.first);
    }
    case WM_SYSCOMMAND:
        switch (wParam & 0xFFF0) {
        case SC_MINIMIZE: ShowWindow(hWnd, SW_MINIMIZE); return 0;
        case SC_RESTORE: ShowWindow(hWnd, SW_RESTORE); return 0;
        case SC_CLOSE: SendMessage(hWnd, WM_CLOSE, 0, 0); return 0;
        default: return 0;
        }
    case WM_ICONERASEBKGND: {
        QPainter* painter = painterFor(reinterpret_cast<HDC>(wParam));
        if (painter) painter->fillRect(info->widget->rect(), info->widget->palette().window());
        return TRUE;
    }
    default:
        if (info->kind == Kind::ListBox && message >= LB_ADDSTRING && message <= LB_GETTOPINDEX)
            return listBoxProc(static_cast<LineList*>(info->widget.data()), message, wParam, lParam);
        return 0;
    }
}

} // namespace platform

namespace {

// A Wayland client cannot bring a window the compositor minimised back
// (nor, on some compositors, can the user), so there a minimise request
// leaves the window as it is: the program then either hides it to the
// tray or keeps it as a normal window.
bool minimiseOnWayland(const QWidget* w, int nCmdShow)
{
    return w->isWindow() && QGuiApplication::platformName().startsWith(QLatin1String("wayland")) &&
           (nCmdShow == SW_SHOWMINIMIZED || nCmdShow == SW_MINIMIZE || nCmdShow == SW_SHOWMINNOACTIVE);
}

} // namespace

BOOL ShowWindow(HWND hWnd, int nCmdShow)
{
    QWidget* w = WidgetFor(hWnd);
    if (!w) return FALSE;
    BOOL wasVisible = w->isVisible();
    if (minimiseOnWayland(w, nCmdShow)) return wasVisible;
    platform::qt::SetProgrammaticState(w, true);
    // A window shown again comes back where it was. Unless the program
    // asks for a place, a window manager places a window it maps anew; the
    // toolkit asks only for a place it was given since it last showed the
    // window, so it is given one (the same) before the window is mapped.
    // The place is the one it had when it was hidden: a window manager that
    // takes its frame off a withdrawn window puts the window where the
    // frame was, and the toolkit may take that as the window's new place.
    static const char* const kHiddenAt = "quorvaneHiddenAt";
    if (wasVisible && nCmdShow == SW_HIDE && w->isWindow()) w->setProperty(kHiddenAt, w->geometry().topLeft());
    if (!wasVisible && nCmdShow != SW_HIDE && w->isWindow())
        if (QWindow* window = w->windowHandle()) {
            const QVariant hiddenAt = w->property(kHiddenAt);
            const QPoint where = hiddenAt.isValid() ? hiddenAt.toPoint() : w->geometry().topLeft();
            window->setPosition(where + QPoint(1, 0));
            window->setPosition(where);
        }
    switch (nCmdShow) {
    case SW_HIDE: w->hide(); break;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
    case SW_SHOWMINNOACTIVE: w->showMinimized(); break;
    case SW_SHOWMAXIMIZED: w->show(); break;
    case SW_SHOWNORMAL:
    case SW_RESTORE: w->showNormal(); break;
    default: w->show(); break;
    }
    platform::qt::SetProgrammaticState(w, false);
    return wasVisible;
}

BOOL IsWindowVisible(HWND hWnd)
{
    QWidget* w = WidgetFor(hWnd);
    return w && w->isVisible();
}

BOOL IsIconic(HWND hWnd)
{
    QWidget* w = WidgetFor(hWnd);
    return w && w->isWindow() && w->isMinimized();
}

BOOL EnableWindow(HWND hWnd, BOOL bEnable)
{
    QWidget* w = WidgetFor(hWnd);
    if (!w) return FALSE;
    BOOL wasDisabled = !w->isEnabled();
    w->setEnabled(bEnable != FALSE);
    return wasDisabled;
}

BOOL IsWindowEnabled(HWND hWnd)
{
    QWidget* w = WidgetFor(hWnd);
    return w && w->isEnabled();
}

BOOL SetForegroundWindow(HWND hWnd)
{
    QWidget* w = WidgetFor(hWnd);
    if (!w) return FALSE;
    w->window()->raise();
    w->window()->activateWindow();
    return TRUE;
}

BOOL SetWindowText(HWND hWnd, LPCSTR lpString)
{
    return SendMessage(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)) != 0;
}

int GetWindowTextLength(HWND hWnd)
{
    return static_cast<int>(SendMessage(hWnd, WM_GETTEXTLENGTH, 0, 0));
}

int GetWindowText(HWND hWnd, LPSTR lpString, int nMaxCount)
{
    if (lpString && nMaxCount > 0) lpString[0] = '\0';
    return static_cast<int>(SendMessage(hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount), reinterpret_cast<LPARAM>(lpString)));
}

BOOL GetClientRect(HWND hWnd, LPRECT lpRect)
{
    QWidget* w = WidgetFor(hWnd);
    if (!w || !lpRect) return FALSE;
    *lpRect = {0, 0, w->width(), w->height()};
    return TRUE;
}

BOOL GetWindowRect(HWND hWnd, LPRECT lpRect)
{
    QWidget* w = WidgetFor(hWnd);
    if (!w || !lpRect) return FALSE;
    QRect frame = w->isWindow() ? w->frameGeometry() : QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
    *lpRect = {frame.left(), frame.top(), frame.left() + frame.width(), frame.top() + frame.height()};
    return TRUE;
}

HWND GetDlgItem(HWND hDlg, int nIDDlgItem)
{
    if (!hDlg) return nullptr;
    for (const auto& [hWnd, info] : registry().windows)
        if (info.parent == hDlg && info.id == nIDDlgItem && info.widget) return hWnd;
    return nullptr;
}

int GetDlgCtrlID(HWND hWnd)
{
    WidgetInfo* info = InfoFor(hWnd);
    return info && info->parent ? info->id : 0;
}

HWND GetFocus()
{
    platform::EnsureApplication();
    QWidget* focus = QApplication::focusWidget();
    for (QWidget* w = focus; w; w = w->parentWidget())
        if (HWND h = HandleFor(w)) return h;
    // Without an active window (offscreen, or the window manager has not
    // activated it yet) the focus is what the dialog would give it.
    for (bool visibleOnly : {true, false})
        for (const auto& [hWnd, info] : registry().windows)
            if (info.kind == Kind::Dialog && info.widget && (!visibleOnly || info.widget->isVisible()) &&
                info.widget->focusWidget())
                if (HWND h = HandleFor(info.widget->focusWidget())) return h;
    return nullptr;
}

HWND SetFocus(HWND hWnd)
{
    HWND previous = GetFocus();
    QWidget* w = WidgetFor(hWnd);
    if (!w) return nullptr;
    w->setFocus(Qt::OtherFocusReason);
    return previous;
}

int GetSystemMetrics(int nIndex)
{
    switch (nIndex) {
    case SM_CXICON:
    case SM_CYICON: return 32;
    case SM_CXSMICON:
    case SM_CYSMICON: return 16;
    case SM_CXSCREEN:
    case SM_CYSCREEN: {
        platform::EnsureApplication();
        QScreen* screen = QGuiApplication::primaryScreen();
        if (!screen) return 0;
        return nIndex == SM_CXSCREEN ? screen->geometry().width() : screen->geometry().height();
    }
    default: return 0;
    }
}

BOOL GetCursorPos(POINT* lpPoint)
{
    if (!lpPoint) return FALSE;
    platform::EnsureApplication();
    QPoint p = QCursor::pos();
    *lpPoint = {p.x(), p.y()};
    return TRUE;
}

HICON LoadIcon(HINSTANCE, LPCSTR lpIconName)
{
    const platform::IconResource* resource = platform::FindIconResource(platform::ResourceIdFromName(lpIconName));
    if (!resource) return nullptr;
    platform::EnsureApplication();
    QPixmap pixmap;
    if (!pixmap.loadFromData(resource->png, static_cast<uint>(*resource->pngSize), "PNG")) return nullptr;
    return iconTable().Add(pixmap);
}

BOOL DrawIcon(HDC hDC, int x, int y, HICON hIcon)
{
    QPainter* painter = painterFor(hDC);
    QPixmap pixmap = PixmapFor(hIcon);
    if (!painter || pixmap.isNull()) return FALSE;
    painter->drawPixmap(QRect(x, y, GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON)), pixmap);
    return TRUE;
}

HDC BeginPaint(HWND hWnd, PAINTSTRUCT* lpPaint)
{
    // Inside WM_PAINT the painting of that window is the innermost one.
    HDC hdc = nullptr;
    HDC innermost = paintings().Newest();
    if (Painting* p = paintings().Find(innermost); p && (p->hWnd == hWnd || p->hWnd == nullptr)) {
        p->hWnd = hWnd;
        hdc = innermost;
    }
    if (lpPaint) {
        *lpPaint = {};
        lpPaint->hdc = hdc;
        GetClientRect(hWnd, &lpPaint->rcPaint);
    }
    return hdc;
}

BOOL EndPaint(HWND, const PAINTSTRUCT*)
{
    return TRUE;
}

#if defined(__SANITIZE_ADDRESS__)
// The font library keeps its configuration for the life of the process
// and hands some of it over without keeping a pointer, and so does the
// desktop bus library the toolkit uses on a real desktop; not ours to free.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n";
}
#endif
