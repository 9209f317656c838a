#include "qt/linelist.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>

namespace platform::qt {

namespace {
// How long the view may lag behind new lines: short enough to look
// immediate, long enough that a burst of lines costs one repaint.
constexpr int kRefreshDelayMs = 40;
// Room around each line's text, as item views leave it.
constexpr int kRowPadding = 2;
constexpr int kTextIndent = 3;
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
        const bool highlighted = m_selectable && row == m_currentRow;
        if (highlighted) painter.fillRect(line, palette().highlight());
        painter.setPen(palette().color(highlighted ? QPalette::HighlightedText : QPalette::Text));
        painter.drawText(line.adjusted(kTextIndent, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         Line(row));
    }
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
    if (event->button() == Qt::LeftButton && m_selectable) {
        int row = RowAt(event->position().toPoint().y());
        if (row >= 0) {
            m_currentRow = row;
            viewport()->update();
        }
    }
    QAbstractScrollArea::mousePressEvent(event);
}

void LineList::keyPressEvent(QKeyEvent* event)
{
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
        ScrollIntoView(m_currentRow);
        viewport()->update();
    } else {
        SetTop(std::clamp(Top() + step, 0, verticalScrollBar()->maximum()));
    }
    event->accept();
}

} // namespace platform::qt
