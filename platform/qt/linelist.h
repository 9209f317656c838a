// The widget behind a list box: single lines of text, one height, in a
// scrolled view. A log can gain a few lines with every session for as
// long as the program runs, so the list holds a bounded number of lines
// and adding one costs the same however many it holds: only the rows in
// view are ever measured or painted, and at the bound the oldest line's
// slot takes the newest. The user may select lines and copy them, in a
// list that takes no selection of the program's too: that selection is
// the user's alone and changes nothing the program reads of the list. A
// line wider than the view is shown whole in its tip. Internal to
// platform/qt.
#pragma once

#include <QAbstractScrollArea>
#include <QString>

#include <cstddef>
#include <vector>

namespace platform::qt {

class LineList : public QAbstractScrollArea {
public:
    // The most lines a list holds; once full, the oldest goes for each new one.
    static constexpr int kMaxLines = 10000;

    LineList(QWidget* parent, bool selectable);

    // Adds a line at the end and returns its row.
    int AddLine(const QString& text);
    int Count() const { return static_cast<int>(m_lines.size()); }
    const QString& Line(int row) const { return m_lines[Slot(row)]; }

    // The current row is the one the owner selected last (-1 for none);
    // making a row current brings it into view.
    int CurrentRow() const { return m_currentRow; }
    void SetCurrentRow(int row);
    int TopRow() const;

    // The lines the user selected, first to last (both -1 for none), and
    // their text as it is copied: one line each, ending in a line feed.
    int SelectionFirst() const;
    int SelectionLast() const;
    QString SelectedText() const;
    void SelectAll();
    void CopySelection() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    size_t Slot(int row) const;
    void MakeRoom();
    void ReplaceOldest(const QString& text);
    // The first row in view, and moving it.
    int Top() const;
    void SetTop(int row);
    int RowHeight() const;
    int RowsInView() const;
    int RowAt(int y) const;
    void ScheduleRefresh();
    void Refresh();
    void ScrollIntoView(int row);
    void Select(int anchor, int cursor);
    bool IsSelected(int row) const;
    // Moves the user's selection by a key; false for a key that is no move.
    bool MoveSelection(QKeyEvent* event, int step);

    // A ring once full: row 0 is the slot m_first, and the rows go on from
    // there, wrapping at the end. Below the bound m_first is 0.
    std::vector<QString> m_lines;
    size_t m_first = 0;
    bool m_selectable;
    int m_currentRow = -1;
    // The user's selection: from the line first chosen to the line the
    // last click, drag or key reached.
    int m_anchor = -1;
    int m_cursor = -1;
    // Lines may come many times a second: the view catches up once per
    // refresh, not once per line.
    bool m_refreshPending = false;
    bool m_scrollToCurrent = false;
    // Lines dropped since the scroll bar last moved: its value is that
    // many rows past the top row.
    int m_rowsDropped = 0;
};

} // namespace platform::qt
