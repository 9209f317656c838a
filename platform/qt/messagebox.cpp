// Message boxes: modal over their owner, with a nested loop that goes on
// dispatching everything else.
#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWindow>

#include <map>
#include <vector>

#include "afx/uitesting.h"
#include "qt/eventloop.h"
#include "qt/quitsignals.h"
#include "qt/widgets.h"
#include "win32/windowimpl.h"
#include "win32/winuser.h"

namespace {

struct OpenBox {
    QPointer<QMessageBox> box;
    int forcedResult = 0;
    int closeResult = IDCANCEL; // what its close box answers
};

struct BoxState {
    platform::MessageBoxHook hook;
    std::vector<OpenBox*> open;
};

BoxState& boxState()
{
    static auto* s = new BoxState;
    return *s;
}

QMessageBox::Icon iconFor(UINT type)
{
    switch (type & MB_ICONMASK) {
    case MB_ICONERROR: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONEXCLAMATION: return QMessageBox::Warning;
    case MB_ICONINFORMATION: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
    }
}

struct BoxButton {
    int id;
    const char* text;
    QMessageBox::ButtonRole role;
};

std::vector<BoxButton> buttonsFor(UINT type)
{
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {{IDOK, "OK", QMessageBox::AcceptRole}, {IDCANCEL, "Cancel", QMessageBox::RejectRole}};
    case MB_YESNOCANCEL:
        return {{IDYES, "&Yes", QMessageBox::YesRole}, {IDNO, "&No", QMessageBox::NoRole},
                {IDCANCEL, "Cancel", QMessageBox::RejectRole}};
    case MB_YESNO: return {{IDYES, "&Yes", QMessageBox::YesRole}, {IDNO, "&No", QMessageBox::NoRole}};
    case MB_RETRYCANCEL:
        return {{IDRETRY, "&Retry", QMessageBox::AcceptRole}, {IDCANCEL, "Cancel", QMessageBox::RejectRole}};
    default: return {{IDOK, "OK", QMessageBox::AcceptRole}};
    }
}

// What the box's close box answers: Cancel, or OK where OK is the only answer.
int closeResultFor(UINT type)
{
    return buttonsFor(type).size() == 1 ? IDOK : IDCANCEL;
}

// How long a box waits for its owner to reach the screen.
constexpr int kOwnerPlacementMs = 2000;

// A box is centred on its owner. An owner shown a moment ago may not be on
// the screen yet (a box at start-up): until the window manager has placed
// it, its place is the screen's corner, so the box waits, a bounded time
// and dispatching everything else, until the owner is exposed.
void waitUntilPlaced(QWindow* owner)
{
    QPointer<QWindow> watched(owner);
    platform::RunUntil([&] { return !watched || !watched->isVisible() || watched->isExposed() || platform::QuitRequested(); },
                       kOwnerPlacementMs);
}

// A message box has no minimise box, so it is not minimised, whatever
// the window manager offers.
class BoxWidget : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void changeEvent(QEvent* event) override
    {
        QMessageBox::changeEvent(event);
        if (event->type() != QEvent::WindowStateChange || !isMinimized()) return;
        QMetaObject::invokeMethod(this, [this] { showNormal(); }, Qt::QueuedConnection);
    }
};

} // namespace

namespace platform {

void SetMessageBoxHookForTests(MessageBoxHook hook)
{
    boxState().hook = std::move(hook);
}

BOOL IsMessageBoxOpenForTests()
{
    return !boxState().open.empty();
}

BOOL DismissMessageBoxForTests(int result)
{
    auto& open = boxState().open;
    if (open.empty() || !open.back()->box) return FALSE;
    open.back()->forcedResult = result;
    open.back()->box->done(0);
    return TRUE;
}

void DismissAllMessageBoxes()
{
    // Innermost first; each closes its own nested loop.
    for (auto it = boxState().open.rbegin(); it != boxState().open.rend(); ++it) {
        if (!(*it)->box) continue;
        (*it)->forcedResult = (*it)->closeResult;
        (*it)->box->done(0);
    }
}

} // namespace platform

int MessageBox(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType)
{
    CString text(lpText);
    CString caption(lpCaption ? lpCaption : "Error");
    BoxState& state = boxState();
    if (state.hook) {
        platform::MessageBoxHook hook = state.hook;
        if (int pressed = hook(text, caption, uType)) return pressed;
    }
    // The program is ending: the box is answered as if it had been closed.
    if (platform::QuitRequested()) return closeResultFor(uType);
    platform::EnsureApplication();
    if (QWidget* owner = platform::qt::WidgetFor(hWnd); owner && owner->window()->windowHandle()) {
        waitUntilPlaced(owner->window()->windowHandle());
        if (platform::QuitRequested()) return closeResultFor(uType);
    }

    // No toolkit parent: the owner may go while the box is open. Modality
    // follows the owner's window instead.
    auto* box = new BoxWidget(iconFor(uType), platform::qt::FromBytes(caption), platform::qt::FromBytes(text));
    std::map<QAbstractButton*, int> ids;
    std::vector<BoxButton> buttons = buttonsFor(uType);
    for (const BoxButton& choice : buttons) {
        QPushButton* button = box->addButton(QString::fromLatin1(choice.text), choice.role);
        ids[button] = choice.id;
        if (&choice == &buttons.front()) box->setDefaultButton(button);
        // Escape answers Cancel, or OK where OK is the only answer.
        if (choice.id == IDCANCEL || buttons.size() == 1) box->setEscapeButton(button);
    }
    QWidget* owner = platform::qt::WidgetFor(hWnd);
    if (owner && owner->window()->windowHandle()) {
        box->winId();
        box->windowHandle()->setTransientParent(owner->window()->windowHandle());
        box->setWindowModality(Qt::WindowModal);
    } else {
        box->setWindowModality(Qt::ApplicationModal);
    }

    OpenBox entry{box, 0, closeResultFor(uType)};
    state.open.push_back(&entry);
    box->exec();
    std::erase(state.open, &entry);

    int result = entry.forcedResult;
    if (!result && entry.box) {
        auto it = ids.find(entry.box->clickedButton());
        result = it != ids.end() ? it->second : buttons.front().id;
    }
    if (!result) result = closeResultFor(uType);
    delete entry.box.data();
    return result;
}
