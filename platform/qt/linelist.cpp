#include "qt/linelist.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QTimer>
#include <QToolTip>

#include <algorithm>

#include "qt/widgets.h"
#include "win32/windowimpl.h"
#include "win32/winuser.h"

namespace platform::qt {

namespace {
// How long the view may lag behind new lines: short enough to look
// immediate, long enough that a burst of lines costs one repaint.
constexpr int kRefreshDelayMs = 40;
// Room around each line's text, as item views leave it.
constexpr int kRowPadding = 2;
constexpr int kTextIndent = 3;
// The commands of the list's own menu.
constexpr UINT kCopyCommand = 1;
constexpr UINT kSelectAllCommand = 2;
} // namespace

LineList::LineList(QWidget* parent, bool selectable) : QAbstractScrollArea(parent), m_selectable(selectable)
{
    setFocusPolicy(Qt::StrongFocus);
    setBackgroundRole(QPalette::Base);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    verticalScrollBar()->setSingleStep(1);
}

int LineList::AddLine(const QString& text)
{
    int row = Count();
    if (row < kMaxLines) {
        MakeRoom();
        m_lines.push_back(text);
    } else {
        ReplaceOldest(text);
        row = Count() - 1;
    }
    ScheduleRefresh();
    return row;
}

size_t LineList::Slot(int row) const
{
    const size_t slot = m_first + static_cast<size_t>(row);
    return slot < m_lines.size() ? slot : slot - m_lines.size();
}

void LineList::MakeRoom()
{
    // Grown in the usual steps, but never past the bound: once full, the
    // slots are all the list keeps and are reused for ever.
    if (m_lines.size() < m_lines.capacity()) return;
    const size_t wanted = std::max<size_t>(16, 2 * m_lines.size());
    m_lines.reserve(std::min<size_t>(wanted, kMaxLines));
}

void LineList::ReplaceOldest(const QString& text)
{
    m_lines[m_first] = text;
    m_first = m_first + 1 == m_lines.size() ? 0 : m_first + 1;
    // Every row moved up by one: the current line and the top of the view
    // stay the lines they were, unless it was the oldest that went.
    if (m_currentRow >= 0) --m_currentRow;
    // The user's selection keeps its lines; what is left of it, if its
    // first line went.
    if (m_cursor >= 0) {
        --m_anchor;
        --m_cursor;
        if (m_anchor < 0 && m_cursor < 0) {
            m_anchor = -1;
        } else {
            m_anchor = std::max(m_anchor, 0);
            m_cursor = std::max(m_cursor, 0);
        }
    }
    // The scroll bar hears of it at the refresh: moving it now would
    // repaint the view for every line.
    ++m_rowsDropped;
}

void LineList::SetCurrentRow(int row)
{
    m_currentRow = row >= 0 && row < Count() ? row : -1;
    m_scrollToCurrent = m_currentRow >= 0;
    ScheduleRefresh();
}

int LineList::SelectionFirst() const
{
    return m_cursor < 0 ? -1 : std::min(m_anchor, m_cursor);
}

int LineList::SelectionLast() const
{
    return m_cursor < 0 ? -1 : std::max(m_anchor, m_cursor);
}

bool LineList::IsSelected(int row) const
{
    return m_cursor >= 0 && row >= SelectionFirst() && row <= SelectionLast();
}

QString LineList::SelectedText() const
{
    QString text;
    for (int row = SelectionFirst(); row >= 0 && row <= SelectionLast(); ++row) {
        if (row > SelectionFirst()) text += QLatin1Char('\n');
        text += Line(row);
    }
    return text;
}

void LineList::Select(int anchor, int cursor)
{
    const bool none = Count() == 0 || anchor < 0 || cursor < 0;
    m_anchor = none ? -1 : std::min(anchor, Count() - 1);
    m_cursor = none ? -1 : std::min(cursor, Count() - 1);
    viewport()->update();
}

void LineList::SelectAll()
{
    Select(0, Count() - 1);
}

void LineList::CopySelection() const
{
    if (m_cursor < 0) return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QString text = SelectedText();
    clipboard->setText(text);
    // X's own selection too, for a middle click.
    if (clipboard->supportsSelection()) clipboard->setText(text, QClipboard::Selection);
}

int LineList::TopRow() const
{
    // A scroll that is still due counts as done: the owner asks about
    // what it has already told the list to show.
    if (m_refreshPending) const_cast<LineList*>(this)->Refresh();
    return Top();
}

int LineList::Top() const
{
    return std::max(0, verticalScrollBar()->value() - m_rowsDropped);
}

void LineList::SetTop(int row)
{
    m_rowsDropped = 0;
    verticalScrollBar()->setValue(row);
}

void LineList::scrollContentsBy(int, int)
{
    // The bar was moved (by the user, or by SetTop): its value is the top.
    m_rowsDropped = 0;
    viewport()->update();
}

int LineList::RowHeight() const
{
    return fontMetrics().height() + kRowPadding;
}

int LineList::RowsInView() const
{
    return std::max(1, viewport()->height() / RowHeight());
}

int LineList::RowAt(int y) const
{
    int row = Top() + y / RowHeight();
    return row >= 0 && row < Count() ? row : -1;
}

void LineList::ScheduleRefresh()
{
    if (m_refreshPending) return;
    m_refreshPending = true;
    QTimer::singleShot(kRefreshDelayMs, this, [this] {
        if (m_refreshPending) Refresh();
    });
}

void LineList::Refresh()
{
    m_refreshPending = false;
    QScrollBar* bar = verticalScrollBar();
    const int rows = RowsInView();
    const int top = Top();
    bar->setPageStep(rows);
    bar->setRange(0, std::max(0, Count() - rows));
    SetTop(top);
    if (m_scrollToCurrent) {
        m_scrollToCurrent = false;
        ScrollIntoView(m_currentRow);
    }
    viewport()->update();
}

void LineList::ScrollIntoView(int row)
{
    if (row < 0) return;
    const int rows = RowsInView();
    if (row < Top())
        SetTop(row);
    else if (row >= Top() + rows)
        SetTop(row - rows + 1);
}

void LineList::paintEvent(QPaintEvent*)
{
    QPainter painter(viewport());
    const int height = RowHeight();
    const int first = Top();
    const int width = viewport()->width();
    const int last = std::min(Count(), first + viewport()->height() / height + 2);
    for (int row = first; row < last; ++row) {
        const QRect line(0, (row - first) * height, width, height);
        const bool highlighted = (m_selectable && row == m_currentRow) || IsSelected(row);
        if (highlighted) painter.fillRect(line, palette().highlight());
        painter.setPen(palette().color(highlighted ? QPalette::HighlightedText : QPalette::Text));
        painter.drawText(line.adjusted(kTextIndent, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         Line(row));
    }
    if (!hasFocus()) return;
    // Where the keyboard acts: the line the user's keys move, else the
    // whole view.
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.state |= QStyle::State_KeyboardFocusChange;
    const int keyRow = m_cursor >= 0 ? m_cursor : (m_selectable ? m_currentRow : -1);
    if (keyRow >= first && keyRow < last) {
        focus.rect = QRect(0, (keyRow - first) * height, width, height);
        focus.backgroundColor = palette().color(QPalette::Highlight);
    } else {
        focus.rect = viewport()->rect().adjusted(1, 1, -1, -1);
        focus.backgroundColor = palette().color(QPalette::Base);
    }
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
}

void LineList::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    Refresh();
}

void LineList::changeEvent(QEvent* event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) Refresh();
}

void LineList::mousePressEvent(QMouseEvent* event)
{
    const int row = RowAt(event->position().toPoint().y());
    if (event->button() == Qt::LeftButton) {
        if (m_selectable && row >= 0) m_currentRow = row;
        // Shift extends what is selected; a click below the lines selects none.
        const bool extend = (event->modifiers() & Qt::ShiftModifier) && m_cursor >= 0;
        Select(extend ? m_anchor : row, row);
    } else if (event->button() == Qt::RightButton && row >= 0 && !IsSelected(row)) {
        Select(row, row);
    }
    QAbstractScrollArea::mousePressEvent(event);
}

void LineList::mouseMoveEvent(QMouseEvent* event)
{
    // Dragging selects the lines passed over.
    const int row = RowAt(event->position().toPoint().y());
    if ((event->buttons() & Qt::LeftButton) && m_cursor >= 0 && row >= 0 && row != m_cursor) Select(m_anchor, row);
    QAbstractScrollArea::mouseMoveEvent(event);
}

void LineList::contextMenuEvent(QContextMenuEvent* event)
{
    // A menu like every other popup of the program's windows, shown the
    // same way.
    HMENU menu = CreatePopupMenu();
    AppendMenu(menu, MF_STRING | (m_cursor < 0 ? MF_GRAYED : 0), kCopyCommand, "&Copy\tCtrl+C");
    AppendMenu(menu, MF_STRING | (Count() == 0 ? MF_GRAYED : 0), kSelectAllCommand, "Select &All\tCtrl+A");
    // A click comes through the view, the keyboard's menu to the list.
    const QPoint where = event->reason() == QContextMenuEvent::Mouse ? viewport()->mapToGlobal(event->pos())
                                                                     : viewport()->mapToGlobal(QPoint(0, 0));
    const UINT chosen = platform::RunPopupMenu(menu, where.x(), where.y(), HandleFor(window()));
    DestroyMenu(menu);
    if (chosen == kCopyCommand) CopySelection();
    else if (chosen == kSelectAllCommand) SelectAll();
    event->accept();
}

bool LineList::viewportEvent(QEvent* event)
{
    if (event->type() != QEvent::ToolTip) return QAbstractScrollArea::viewportEvent(event);
    // A line the view cuts is shown whole in its tip, as plain text in one line.
    auto* help = static_cast<QHelpEvent*>(event);
    const int row = RowAt(help->pos().y());
    if (row < 0 || kTextIndent + fontMetrics().horizontalAdvance(Line(row)) <= viewport()->width()) {
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    QToolTip::showText(help->globalPos(),
                       QStringLiteral("<p style='white-space:pre'>") + Line(row).toHtmlEscaped() + QStringLiteral("</p>"),
                       viewport());
    return true;
}

void LineList::focusInEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusInEvent(event);
    viewport()->update();
}

void LineList::focusOutEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

void LineList::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Copy)) {
        CopySelection();
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        SelectAll();
        event->accept();
        return;
    }
    int step = 0;
    switch (event->key()) {
    case Qt::Key_Up: step = -1; break;
    case Qt::Key_Down: step = 1; break;
    case Qt::Key_PageUp: step = -RowsInView(); break;
    case Qt::Key_PageDown: step = RowsInView(); break;
    case Qt::Key_Home: step = -Count(); break;
    case Qt::Key_End: step = Count(); break;
    default: QAbstractScrollArea::keyPressEvent(event); return;
    }
    if (m_selectable && Count() > 0) {
        // The selection moves and the view follows it.
        int from = m_currentRow < 0 ? Top() : m_currentRow;
        m_currentRow = std::clamp(from + step, 0, Count() - 1);
        Select(m_currentRow, m_currentRow);
        ScrollIntoView(m_currentRow);
    } else if (!MoveSelection(event, step)) {
        SetTop(std::clamp(Top() + step, 0, verticalScrollBar()->maximum()));
    }
    event->accept();
}

bool LineList::MoveSelection(QKeyEvent* event, int step)
{
    // Keys move the user's selection once there is one, and Shift starts one.
    const bool extend = event->modifiers() & Qt::ShiftModifier;
    if (Count() == 0 || (m_cursor < 0 && !extend)) return false;
    const int from = m_cursor < 0 ? Top() : m_cursor;
    const int to = std::clamp(from + step, 0, Count() - 1);
    Select(!extend ? to : m_cursor < 0 ? from : m_anchor, to);
    ScrollIntoView(to);
    return true;
}

} // namespace platform::qt
