// Dialog windows built from templates, and the keyboard and mouse input
// that becomes their messages.
#include <QApplication>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QWindow>

#include <algorithm>
#include <map>
#include <vector>

#include "afx/uitesting.h"
#include "qt/eventloop.h"
#include "qt/linelist.h"
#include "qt/widgets.h"
#include "win32/windowimpl.h"
#include "win32/winuser.h"

namespace platform::qt {
namespace {

// Kept per dialog handle. CreateDialogWidgets fills it, toPixels scales by the base units,
// pressDefault reads defaultId and FocusFirstTabStop walks the controls.
struct DialogState {
    int baseX = 0;
    int baseY = 0;
    int defaultId = IDOK;
    std::vector<HWND> controls; // template order
};

// Allocated once and not destroyed, so it can still be used while static objects go at exit.
std::map<HWND, DialogState>& dialogStates()
{
    static auto* states = new std::map<HWND, DialogState>;
    return *states;
}

bool onWayland()
{
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

class DialogWidget : public QWidget {
public:
    DialogWidget(HWND hWnd, QWidget* parent, Qt::WindowFlags flags) : QWidget(parent, flags), m_hWnd(hWnd) {}

    HWND handle() const { return m_hWnd; }
    // A counter rather than a flag, so nested programmatic changes work; while it is not zero,
    // changeEvent reports nothing to the program.
    int m_programmatic = 0;

    // The template's size: the window is made neither larger nor smaller.
    void FixSize(const QSize& size)
    {
        m_fixedSize = size;
        setFixedSize(size);
    }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        // The window decides: the close box is SC_CLOSE, whose default is Cancel.
        event->ignore();
        SendMessage(m_hWnd, WM_SYSCOMMAND, SC_CLOSE, 0);
    }

    void contextMenuEvent(QContextMenuEvent* event) override
    {
        // Mapped as the keyboard's menu maps its place, so both open where
        // the window says they are.
        OpenSystemMenu(m_hWnd, mapToGlobal(event->pos()));
    }

    void showEvent(QShowEvent* event) override
    {
        QWidget::showEvent(event);
        WatchWindowStates();
    }

    void changeEvent(QEvent* event) override
    {
        QWidget::changeEvent(event);
        if (event->type() != QEvent::WindowStateChange || m_programmatic) return;
        auto* change = static_cast<QWindowStateChangeEvent*>(event);
        bool wasMinimized = change->oldState() & Qt::WindowMinimized;
        if ((windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) && !CanMaximize()) {
            // The compositor has given the window the size of that state;
            // now it can be asked back.
            QMetaObject::invokeMethod(this, [this] { showNormal(); }, Qt::QueuedConnection);
            return;
        }
        // On Wayland a minimise request is answered where it is made.
        if (onWayland()) return;
        // Without a minimise box a window is not minimised: some window
        // managers offer it whatever the window asks for.
        WidgetInfo* info = InfoFor(m_hWnd);
        if (isMinimized() && !wasMinimized && info && !(info->style & WS_MINIMIZEBOX)) {
            QMetaObject::invokeMethod(this, [this] { showNormal(); }, Qt::QueuedConnection);
            return;
        }
        // The window manager has acted already; the program hears of it as
        // the system command, and its default processing finds nothing to do.
        if (isMinimized() && !wasMinimized) PostMessage(m_hWnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        else if (!isMinimized() && wasMinimized) PostMessage(m_hWnd, WM_SYSCOMMAND, SC_RESTORE, 0);
    }

    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        // Back in the normal state at the template's size (the compositor
        // has taken the window out of the state it sized): fixed again.
        // Not sooner: a size the compositor has not agreed to yet is one it
        // may end the program for.
        if (m_sizeFreed && !(windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) && size() == m_fixedSize) {
            m_sizeFreed = false;
            setFixedSize(m_fixedSize);
        }
    }

    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // WM_PAINT is sent, not posted, because the painter lives only until this handler returns
        // and the HDC is for use between BeginPainting and EndPainting.
        HDC hdc = BeginPainting(&painter);
        SendMessage(m_hWnd, WM_PAINT, 0, 0);
        EndPainting(hdc);
    }

private:
    bool CanMaximize() const
    {
        WidgetInfo* info = InfoFor(m_hWnd);
        return info && (info->style & WS_MAXIMIZEBOX);
    }

    // A decoration drawn by the toolkit (Wayland) offers maximise and
    // minimise whatever the window asks for, and sends the request
    // straight to the window's toplevel: the states are watched there, as
    // they are asked for, before any answer of the compositor arrives.
    void WatchWindowStates()
    {
        QWindow* window = windowHandle();
        if (!window || window == m_watched) return;
        m_watched = window;
        connect(window, &QWindow::windowStateChanged, this, [this](Qt::WindowState state) { OnStateAsked(state); });
    }

    void OnStateAsked(Qt::WindowState state)
    {
        if (m_programmatic) return;
        if ((state == Qt::WindowMaximized || state == Qt::WindowFullScreen) && !CanMaximize() && !m_sizeFreed) {
            // A compositor checks that a maximised window takes the size it
            // gives, and ends a client that does not: the fixed size is let
            // go until the window is back in its normal state.
            m_sizeFreed = true;
            setMinimumSize(0, 0);
            setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
            return;
        }
        if (state == Qt::WindowMinimized && onWayland()) ComeBackFromMinimise();
    }

    // A Wayland client cannot bring back a window its compositor minimised
    // (its title bar's button): mapped anew it is a normal window again,
    // which the program then hides to the tray or keeps.
    void ComeBackFromMinimise()
    {
        WidgetInfo* info = InfoFor(m_hWnd);
        const bool bMinimizeBox = info && (info->style & WS_MINIMIZEBOX);
        QMetaObject::invokeMethod(
            this,
            [this, bMinimizeBox] {
                ++m_programmatic;
                hide();
                // The toplevel made at the next show takes the window's
                // state: not the minimised one that was asked for.
                if (QWindow* window = windowHandle()) window->setWindowStates(Qt::WindowNoState);
                showNormal();
                --m_programmatic;
                if (bMinimizeBox) PostMessage(m_hWnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
            },
            Qt::QueuedConnection);
    }

    HWND m_hWnd;
    QSize m_fixedSize;
    bool m_sizeFreed = false;
    QPointer<QWindow> m_watched;
};

// Going through window() finds the dialog from a control at any depth. The cast is dynamic_cast
// because DialogWidget declares no Q_OBJECT, which qobject_cast would need. Null for other
// top-level windows.
DialogWidget* dialogOf(QObject* object)
{
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget) return nullptr;
    return dynamic_cast<DialogWidget*>(widget->window());
}

// What Return does: a focused push button that is enabled and visible wins over the default one.
// Otherwise the default id is sent as a command, unless its button is disabled. When no control
// has that id, the command still goes out with a null handle, so a dialog without a default button
// gets IDOK.
void pressDefault(DialogWidget* dialog)
{
    HWND hDlg = dialog->handle();
    QWidget* focus = dialog->focusWidget();
    if (auto* button = qobject_cast<QPushButton*>(focus); button && button->isEnabled() && button->isVisible()) {
        // The click emits the signal connected in makeControl, which sends WM_COMMAND.
        button->click();
        return;
    }
    auto it = dialogStates().find(hDlg);
    int id = it == dialogStates().end() ? IDOK : it->second.defaultId;
    HWND hButton = GetDlgItem(hDlg, id);
    if (hButton && !IsWindowEnabled(hButton)) return;
    SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(hButton));
}

// Keys that mean something to every dialog, taken before the controls see them.
class DialogKeys : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::FocusIn) {
            // The focus shows on every control, from the first one on and
            // after a click too, not only once Tab has been pressed: the
            // toolkit draws it only in a window marked so.
            if (DialogWidget* dialog = dialogOf(watched)) dialog->setAttribute(Qt::WA_KeyboardFocusChange);
            return false;
        }
        if (event->type() != QEvent::KeyPress) return false;
        DialogWidget* dialog = dialogOf(watched);
        // Key events travel up from the focused widget; take them once, first.
        if (!dialog || (watched != QApplication::focusWidget() && watched != dialog->focusWidget() && watched != dialog))
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        HWND hDlg = dialog->handle();
        switch (key->key()) {
        case Qt::Key_Escape:
            SendMessage(hDlg, WM_SYSCOMMAND, SC_CLOSE, 0);
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            pressDefault(dialog);
            return true;
        case Qt::Key_Menu:
            OpenSystemMenu(hDlg, dialog->mapToGlobal(QPoint(0, 0)));
            return true;
        case Qt::Key_F10:
            if (!(key->modifiers() & Qt::ShiftModifier)) return false;
            OpenSystemMenu(hDlg, dialog->mapToGlobal(QPoint(0, 0)));
            return true;
        default:
            return false;
        }
    }
};

// Called for each dialog but installs a single filter. It needs qApp, so EnsureApplication has to
// run before it.
void installDialogKeys()
{
    static DialogKeys* keys = nullptr;
    if (keys) return;
    keys = new DialogKeys;
    keys->setParent(qApp);
    qApp->installEventFilter(keys);
}

// Fonts of the old desktop map to the desktop's own sans font.
QFont dialogFont(const char* typeface, int pointSize)
{
    QString family = QString::fromLatin1(typeface ? typeface : "");
    QFont font;
    // A typeface that is not installed is treated like the old desktop's names and gets the
    // system's general font.
    if (family.isEmpty() || family == "MS Sans Serif" || family == "MS Shell Dlg" || family == "MS Shell Dlg 2" ||
        !QFontDatabase::families().contains(family)) {
        font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    } else {
        font = QFont(family);
    }
    // The toolkit accepts only point sizes above zero, so a template without one gets 8.
    font.setPointSize(pointSize > 0 ? pointSize : 8);
    return font;
}

// Multiplies in 64 bits, then divides rounding to the nearest, halves away from zero: 5 * 2 / 4
// gives (10 + 2) / 4 = 3, and -5 * 2 / 4 gives -3. The denominator must be positive.
int mulDiv(int value, int numerator, int denominator)
{
    long long product = static_cast<long long>(value) * numerator;
    long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator : (product - half) / denominator);
}

// A horizontal dialog unit is a quarter of baseX, a vertical one an eighth of baseY. With base
// units 6 and 13, a 50 by 14 item becomes 75 by 23 pixels (182 / 8 = 22.75, rounded).
QRect toPixels(const DialogState& s, int x, int y, int cx, int cy)
{
    return QRect(mulDiv(x, s.baseX, 4), mulDiv(y, s.baseY, 8), mulDiv(cx, s.baseX, 4), mulDiv(cy, s.baseY, 8));
}

QWidget* makeControl(HWND hDlg, const DialogItemResource& item, QWidget* parent, Kind& kind, DialogState& state)
{
    QString cls = QString::fromLatin1(item.className).toUpper();
    DWORD style = item.style;
    if (cls == "BUTTON" && (style & 0xF) == BS_GROUPBOX) {
        kind = Kind::GroupBox;
        auto* box = new QGroupBox(parent);
        box->setAttribute(Qt::WA_TransparentForMouseEvents);
        return box;
    }
    if (cls == "BUTTON") {
        kind = Kind::Button;
        auto* button = new QPushButton(parent);
        button->setAutoDefault(false);
        if ((style & 0xF) == BS_DEFPUSHBUTTON) {
            button->setDefault(true);
            state.defaultId = item.id;
        }
        int id = item.id;
        QObject::connect(button, &QPushButton::clicked, button, [hDlg, id, button] {
            SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(HandleFor(button)));
        });
        return button;
    }
    if (cls == "EDIT") {
        kind = Kind::Edit;
        auto* edit = new QLineEdit(parent);
        edit->setFrame(style & WS_BORDER);
        edit->setReadOnly(style & ES_READONLY);
        edit->setMaxLength(32767);
        if (style & ES_NUMBER)
            edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edit));
        return edit;
    }
    if (cls == "LISTBOX") {
        kind = Kind::ListBox;
        auto* list = new LineList(parent, !(style & LBS_NOSEL));
        list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        list->setVerticalScrollBarPolicy((style & WS_VSCROLL) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
        list->setFrameShape((style & WS_BORDER) ? QFrame::Box : QFrame::NoFrame);
        // Its own menu (copying), not the window's.
        list->setContextMenuPolicy(Qt::DefaultContextMenu);
        return list;
    }
    if ((style & 0x1F) == SS_ICON) {
        kind = Kind::Icon;
        auto* label = new QLabel(parent);
        HICON icon = LoadIcon(nullptr, item.text);
        label->setPixmap(PixmapFor(icon));
        return label;
    }
    kind = Kind::Static;
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    Qt::Alignment horizontal = (style & 0x1F) == SS_CENTER ? Qt::AlignHCenter
                               : (style & 0x1F) == SS_RIGHT ? Qt::AlignRight
                                                            : Qt::AlignLeft;
    label->setAlignment(horizontal | Qt::AlignTop);
    return label;
}

// CustomizeWindowHint turns off the toolkit's default decorations, so the title bar gets only what
// the template's style asks for. An owned dialog with WS_EX_APPWINDOW is made a plain window
// instead of a dialog.
Qt::WindowFlags windowFlags(const DialogResource& dialog, bool owned)
{
    Qt::WindowFlags flags = (owned && !(dialog.exStyle & WS_EX_APPWINDOW)) ? Qt::Dialog : Qt::Window;
    flags |= Qt::CustomizeWindowHint;
    if (dialog.style & WS_CAPTION) flags |= Qt::WindowTitleHint;
    if (dialog.style & WS_SYSMENU) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (dialog.style & WS_MINIMIZEBOX) flags |= Qt::WindowMinimizeButtonHint;
    if (dialog.style & WS_MAXIMIZEBOX) flags |= Qt::WindowMaximizeButtonHint;
    return flags;
}

} // namespace

// Calls must come in pairs, on then off, or changeEvent stays silent. Widgets that are not dialogs
// are ignored.
void SetProgrammaticState(QWidget* widget, bool on)
{
    if (auto* dialog = dynamic_cast<DialogWidget*>(widget)) dialog->m_programmatic += on ? 1 : -1;
}

// Brings the menu's items up to date before each showing. TPM_RETURNCMD makes the popup return the
// chosen id, which is then posted as a system command; 0 means it was dismissed.
void OpenSystemMenu(HWND hWnd, const QPoint& globalPos)
{
    HMENU menu = GetSystemMenu(hWnd, FALSE);
    if (!menu) return;
    WidgetInfo* info = InfoFor(hWnd);
    UpdateSystemMenuState(menu, IsIconic(hWnd), info && (info->style & WS_MINIMIZEBOX));
    UINT chosen = static_cast<UINT>(
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_LEFTALIGN | TPM_TOPALIGN, globalPos.x(), globalPos.y(), 0, hWnd, nullptr));
    if (chosen) PostMessage(hWnd, WM_SYSCOMMAND, chosen, 0);
}

} // namespace platform::qt

using namespace platform::qt;

namespace platform {

BOOL CreateDialogWidgets(HWND hDlg, const DialogResource& dialog, HWND hOwner, const std::vector<HWND>& controls)
{
    EnsureApplication();
    installDialogKeys();
    QWidget* owner = WidgetFor(hOwner);
    if (owner) owner = owner->window();
    auto* widget = new DialogWidget(hDlg, owner, windowFlags(dialog, owner != nullptr));
    widget->setAttribute(Qt::WA_DeleteOnClose, false);
    QFont font = dialogFont(dialog.typeface, dialog.pointSize);
    widget->setFont(font);

    DialogState& state = dialogStates()[hDlg];
    state = {};
    // The dialog's base units, measured as the old desktop measured them.
    QFontMetrics metrics(font);
    int alphabet = metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    state.baseX = (alphabet / 26 + 1) / 2;
    state.baseY = metrics.height();
    state.controls = controls;

    RegisterWidget(hDlg, widget, Kind::Dialog, 0, dialog.style, nullptr);
    QRect client = toPixels(state, dialog.x, dialog.y, dialog.cx, dialog.cy);
    widget->FixSize(client.size());
    SetWindowText(hDlg, dialog.caption);

    QWidget* previousTab = nullptr;
    std::vector<QWidget*> groupBoxes;
    for (size_t i = 0; i < dialog.itemCount && i < controls.size(); ++i) {
        const DialogItemResource& item = dialog.items[i];
        Kind kind;
        QWidget* control = makeControl(hDlg, item, widget, kind, state);
        RegisterWidget(controls[i], control, kind, item.id, item.style, hDlg);
        if (kind != Kind::Icon && kind != Kind::ListBox) SetWindowText(controls[i], item.text);
        QRect rect = toPixels(state, item.x, item.y, item.cx, item.cy);
        if (kind == Kind::Icon)
            rect.setSize(QSize(GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON)));
        if (kind == Kind::Static && rect.height() < 2 * QFontMetrics(font).lineSpacing()) {
            // One line: a wider desktop font may need a few pixels more than
            // the template allows, which is better than a broken line.
            auto* label = static_cast<QLabel*>(control);
            label->setWordWrap(false);
            rect.setWidth(std::max(rect.width(), label->sizeHint().width()));
        }
        control->setGeometry(rect);
        if (kind == Kind::GroupBox) groupBoxes.push_back(control);

        bool tabStop = item.style & WS_TABSTOP;
        if (kind == Kind::Static || kind == Kind::GroupBox || kind == Kind::Icon)
            control->setFocusPolicy(Qt::NoFocus);
        else
            control->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::ClickFocus);
        if (tabStop) {
            if (previousTab) QWidget::setTabOrder(previousTab, control);
            previousTab = control;
        }
        control->setEnabled(!(item.style & WS_DISABLED));
        control->setVisible(item.style & WS_VISIBLE);
    }
    // Group boxes are drawn behind the controls they frame.
    for (QWidget* box : groupBoxes) box->lower();
    return TRUE;
}

// Takes the first control in template order that is a tab stop, enabled and not hidden; when there
// is none, the focus stays as it is.
void FocusFirstTabStop(HWND hDlg)
{
    auto it = dialogStates().find(hDlg);
    if (it == dialogStates().end()) return;
    for (HWND hControl : it->second.controls) {
        WidgetInfo* info = InfoFor(hControl);
        if (!info || !(info->style & WS_TABSTOP)) continue;
        QWidget* w = info->widget;
        // isHidden rather than isVisible, which is false for all controls until the dialog itself
        // is shown.
        if (!w->isEnabled() || w->isHidden()) continue;
        // With this reason a line edit selects its text, as when reached by the Tab key.
        w->setFocus(Qt::TabFocusReason);
        return;
    }
}

// The toolkit applies a changed modality only when a window is shown, so a visible dialog is
// hidden and shown again around it. A dialog without an owner is left alone, having no window to
// block.
void SetDialogModal(HWND hDlg, BOOL modal)
{
    QWidget* w = WidgetFor(hDlg);
    if (!w || !w->parentWidget()) return;
    bool visible = w->isVisible();
    if (visible) w->hide();
    w->setWindowModality(modal ? Qt::WindowModal : Qt::NonModal);
    if (visible) w->show();
}

// Either pointer may be null; on FALSE neither is written.
BOOL GetDialogBaseUnitsForTests(HWND hDialog, int* cx, int* cy)
{
    auto it = dialogStates().find(hDialog);
    if (it == dialogStates().end()) return FALSE;
    if (cx) *cx = it->second.baseX;
    if (cy) *cy = it->second.baseY;
    return TRUE;
}

} // namespace platform
