// The widget behind a list box: single lines of text, one height, in a
// scrolled view. A log can hold many thousands of lines and gain a few
// with every session, so adding a line costs the same however many the
// list holds: only the rows in view are ever measured or painted.
// Internal to platform/qt.
#pragma once

#include <QAbstractScrollArea>
#include <QString>

#include <vector>

namespace platform::qt {

class LineList : public QAbstractScrollArea {
public:
    LineList(QWidget* parent, bool selectable, bool sorted);

    // Adds a line (in order, or at its sorted place) and returns its row.
    int AddLine(const QString& text);
    int Count() const { return static_cast<int>(m_lines.size()); }
    const QString& Line(int row) const { return m_lines[static_cast<size_t>(row)]; }

    // The current row is the one the owner selected last (-1 for none);
    // making a row current brings it into view.
    int CurrentRow() const { return m_currentRow; }
    void SetCurrentRow(int row);
    int TopRow() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    int RowHeight() const;
    int RowsInView() const;
    int RowAt(int y) const;
    void ScheduleRefresh();
    void Refresh();
    void ScrollIntoView(int row);

    std::vector<QString> m_lines;
    bool m_selectable;
    bool m_sorted;
    int m_currentRow = -1;
    // Lines may come many times a second: the view catches up once per
    // refresh, not once per line.
    bool m_refreshPending = false;
    bool m_scrollToCurrent = false;
};

} // namespace platform::qt
