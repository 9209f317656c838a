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

LineList::LineList(QWidget* parent, bool selectable, bool sorted)
    : QAbstractScrollArea(parent), m_selectable(selectable), m_sorted(sorted)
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
    if (m_sorted) {
        auto at = std::upper_bound(m_lines.begin(), m_lines.end(), text);
        row = static_cast<int>(at - m_lines.begin());
        m_lines.insert(at, text);
        if (m_currentRow >= row) ++m_currentRow;
    } else {
        m_lines.push_back(text);
    }
    ScheduleRefresh();
    return row;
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
    return verticalScrollBar()->value();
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
    int row = verticalScrollBar()->value() + y / RowHeight();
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
    bar->setPageStep(rows);
    bar->setRange(0, std::max(0, Count() - rows));
    if (m_scrollToCurrent) {
        m_scrollToCurrent = false;
        ScrollIntoView(m_currentRow);
    }
    viewport()->update();
}

void LineList::ScrollIntoView(int row)
{
    if (row < 0) return;
    QScrollBar* bar = verticalScrollBar();
    const int rows = RowsInView();
    if (row < bar->value())
        bar->setValue(row);
    else if (row >= bar->value() + rows)
        bar->setValue(row - rows + 1);
}

void LineList::paintEvent(QPaintEvent*)
{
    QPainter painter(viewport());
    const int height = RowHeight();
    const int first = verticalScrollBar()->value();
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
    QScrollBar* bar = verticalScrollBar();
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
        int from = m_currentRow < 0 ? bar->value() : m_currentRow;
        m_currentRow = std::clamp(from + step, 0, Count() - 1);
        ScrollIntoView(m_currentRow);
        viewport()->update();
    } else {
        bar->setValue(bar->value() + step);
    }
    event->accept();
}

} // namespace platform::qt
