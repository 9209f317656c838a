// The list box's line view at its bound: the current line, the line on
// top and the line a click picks stay the lines they were when the oldest
// goes. And the lines the user selects, copies and reads whole.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QHelpEvent>
#include <QImage>
#include <QKeyEvent>
#include <QPixmap>
#include <QMouseEvent>
#include <QScrollBar>
#include <QString>
#include <QToolTip>

#include <functional>
#include <memory>

#include "qt/eventloop.h"
#include "qt/linelist.h"

namespace {

using platform::qt::LineList;

constexpr int kBound = LineList::kMaxLines;
constexpr int kRowsShown = 12;

QString lineText(int i)
{
    return QStringLiteral("line %1").arg(i, 5, 10, QLatin1Char('0'));
}

int rowHeight(const LineList& list)
{
    return list.fontMetrics().height() + 2;
}

// A shown list holding lines 0 to the bound, with room for a dozen rows,
// scrolled to its end.
std::unique_ptr<LineList> fullList(bool selectable = true)
{
    platform::EnsureApplication();
    auto list = std::make_unique<LineList>(nullptr, selectable);
    list->resize(240, kRowsShown * rowHeight(*list) + 2 * list->frameWidth());
    list->show();
    for (int i = 0; i < kBound; ++i) list->AddLine(lineText(i));
    list->SetCurrentRow(kBound - 1);
    list->TopRow(); // brings the view up to date
    return list;
}

// The lines after the first bound's worth, each of which must push the
// oldest out and land on the last row.
void addMore(LineList& list, int count)
{
    for (int i = kBound; i < kBound + count; ++i) ASSERT_EQ(list.AddLine(lineText(i)), kBound - 1);
}

void clickRow(LineList& list, int rowInView, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    const QPointF at(10, rowInView * rowHeight(list) + rowHeight(list) / 2);
    QMouseEvent press(QEvent::MouseButtonPress, at, list.viewport()->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      modifiers);
    QCoreApplication::sendEvent(list.viewport(), &press);
}

void pressKey(LineList& list, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QKeyEvent event(QEvent::KeyPress, key, modifiers);
    QCoreApplication::sendEvent(&list, &event);
}

TEST(LineListAtItsBound, CurrentLineStaysCurrentUntilItIsTheOneThatGoes)
{
    struct Case {
        int current;      // row made current before more lines come
        int more;         // lines added after that
        int expectedLine; // the current line afterwards, -1 for none
    };
    const Case cases[] = {
        {kBound - 1, 1, kBound - 1}, {5000, 3, 5000}, {2, 2, 2}, {2, 3, -1}, {0, 1, -1}, {-1, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << c.current << " current, " << c.more << " more lines");
        auto list = fullList();
        list->SetCurrentRow(c.current);
        addMore(*list, c.more);
        ASSERT_EQ(list->Count(), kBound);
        if (c.expectedLine < 0) {
            EXPECT_EQ(list->CurrentRow(), -1);
        } else {
            ASSERT_EQ(list->CurrentRow(), c.current - c.more);
            EXPECT_EQ(list->Line(list->CurrentRow()), lineText(c.expectedLine));
        }
        EXPECT_EQ(list->Line(0), lineText(c.more));
        EXPECT_EQ(list->Line(kBound - 1), lineText(kBound + c.more - 1));
    }
}

TEST(LineListAtItsBound, ViewKeepsShowingTheLinesTheUserScrolledTo)
{
    struct Case {
        int top;          // the row on top, scrolled to by the user
        int more;         // lines added after that
        int expectedTop;  // the row on top afterwards
    };
    const Case cases[] = {{100, 5, 95}, {3, 3, 0}, {0, 3, 0}, {kBound - kRowsShown, 40, kBound - kRowsShown - 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << c.top << " on top, " << c.more << " more lines");
        auto list = fullList();
        list->verticalScrollBar()->setValue(c.top);
        addMore(*list, c.more);
        // A click before the view has caught up picks the line under the
        // pointer, which is where the view will show it.
        clickRow(*list, 1);
        EXPECT_EQ(list->CurrentRow(), c.expectedTop + 1);
        EXPECT_EQ(list->TopRow(), c.expectedTop);
        EXPECT_EQ(list->Line(list->TopRow()), lineText(c.expectedTop + c.more));
        platform::ProcessPendingEvents();
        EXPECT_EQ(list->TopRow(), c.expectedTop);
    }
}

TEST(LineListAtItsBound, PaintsWhatAListOfTheSameLinesPaints)
{
    auto wrapped = fullList();
    wrapped->verticalScrollBar()->setValue(100);
    addMore(*wrapped, 5);
    // The same lines, never wrapped, on the same top row.
    LineList plain(nullptr, true);
    plain.resize(wrapped->size());
    plain.show();
    for (int i = 5; i < kBound + 5; ++i) plain.AddLine(lineText(i));
    plain.TopRow();
    plain.verticalScrollBar()->setValue(95);
    // Painted before and after the wrapped list has caught up.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "before the refresh" : "after it");
        EXPECT_EQ(wrapped->viewport()->grab().toImage(), plain.viewport()->grab().toImage());
        wrapped->TopRow();
    }
}

TEST(LineListAtItsBound, ScrollingBeforeTheViewCaughtUpGoesWhereTheUserPutIt)
{
    auto list = fullList();
    addMore(*list, 30);
    list->verticalScrollBar()->setValue(50);
    EXPECT_EQ(list->TopRow(), 50);
    EXPECT_EQ(list->Line(50), lineText(80));
}

TEST(LineListAtItsBound, NewestLineMadeCurrentIsInViewAfterManyMore)
{
    auto list = fullList(false);
    for (int i = kBound; i < 3 * kBound + 7; ++i) {
        ASSERT_EQ(list->AddLine(lineText(i)), kBound - 1);
        list->SetCurrentRow(kBound - 1);
        if (i % 4 == 0) platform::ProcessPendingEvents();
    }
    EXPECT_EQ(list->Line(0), lineText(2 * kBound + 7));
    EXPECT_EQ(list->Line(kBound - 1), lineText(3 * kBound + 6));
    EXPECT_EQ(list->TopRow(), kBound - kRowsShown);
}

// A list that takes no selection of the program's (the log), with 30
// lines and the newest made current as the log makes it.
std::unique_ptr<LineList> logList()
{
    platform::EnsureApplication();
    auto list = std::make_unique<LineList>(nullptr, false);
    list->resize(240, kRowsShown * rowHeight(*list) + 2 * list->frameWidth());
    list->show();
    for (int i = 0; i < 30; ++i) list->AddLine(lineText(i));
    list->SetCurrentRow(29);
    list->TopRow();
    return list;
}

TEST(LineListSelection, ClicksAndKeysSelectLinesTheProgramDoesNotSee)
{
    auto list = logList();
    const int top = list->TopRow();
    struct Step {
        const char* what;
        std::function<void()> act;
        int first, last; // selected rows afterwards, -1 for none
    };
    const Step steps[] = {
        {"click", [&] { clickRow(*list, 2); }, top + 2, top + 2},
        {"shift-click", [&] { clickRow(*list, 5, Qt::ShiftModifier); }, top + 2, top + 5},
        {"shift-up", [&] { pressKey(*list, Qt::Key_Up, Qt::ShiftModifier); }, top + 2, top + 4},
        {"down", [&] { pressKey(*list, Qt::Key_Down); }, top + 5, top + 5},
        {"shift-home", [&] { pressKey(*list, Qt::Key_Home, Qt::ShiftModifier); }, 0, top + 5},
        {"select all", [&] { pressKey(*list, Qt::Key_A, Qt::ControlModifier); }, 0, 29},
        {"end", [&] { pressKey(*list, Qt::Key_End); }, 29, 29},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(list->SelectionFirst(), step.first);
        EXPECT_EQ(list->SelectionLast(), step.last);
        // The program's current line is its own.
        EXPECT_EQ(list->CurrentRow(), 29);
    }
}

TEST(LineListSelection, CopiesTheSelectedLinesWholeOnePerLine)
{
    auto list = logList();
    const QString longLine = QStringLiteral("port 23 needs privileges: run `sudo setcap cap_net_bind_service=+ep "
                                            "/usr/local/bin/quorvane` or pick a port above 1023");
    list->AddLine(longLine);
    list->SetCurrentRow(30);
    list->TopRow();
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->setText(QStringLiteral("before"));
    pressKey(*list, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboard->text(), QStringLiteral("before")) << "nothing selected, nothing copied";
    clickRow(*list, kRowsShown - 2);
    pressKey(*list, Qt::Key_Down, Qt::ShiftModifier);
    ASSERT_EQ(list->SelectionLast(), 30);
    pressKey(*list, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboard->text(), lineText(29) + QLatin1Char('\n') + longLine);
}

TEST(LineListAtItsBound, SelectionKeepsItsLinesWhenTheOldestGo)
{
    struct Case {
        int anchor, cursor; // selected before
        int more;           // lines added after that
        int first, last;    // selected rows afterwards, -1 for none
    };
    const Case cases[] = {{100, 102, 5, 95, 97}, {4, 2, 3, 0, 1}, {1, 3, 2, 0, 1}, {0, 2, 3, -1, -1}, {0, 0, 1, -1, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rows " << c.anchor << " to " << c.cursor << ", " << c.more << " more");
        auto list = fullList(false);
        list->verticalScrollBar()->setValue(std::min(c.anchor, c.cursor));
        list->TopRow();
        clickRow(*list, c.anchor - list->TopRow());
        clickRow(*list, c.cursor - list->TopRow(), Qt::ShiftModifier);
        const QString selected = list->SelectedText();
        addMore(*list, c.more);
        EXPECT_EQ(list->SelectionFirst(), c.first);
        EXPECT_EQ(list->SelectionLast(), c.last);
        // What is left is what was selected, less the lines that went.
        if (c.first >= 0) {
            EXPECT_TRUE(selected.endsWith(list->SelectedText()));
        }
    }
}

TEST(LineListSelection, ALineTheViewCutsIsShownWholeInItsTip)
{
    auto list = logList();
    const QString longLine = QStringLiteral("<b>") + QString(200, QLatin1Char('x'));
    list->AddLine(longLine);
    list->SetCurrentRow(30);
    const int top = list->TopRow();
    auto hover = [&](int row) {
        const QPoint at(10, (row - top) * rowHeight(*list) + rowHeight(*list) / 2);
        QHelpEvent help(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(list->viewport(), &help);
        return QToolTip::text();
    };
    // Shown as text, not read as markup.
    EXPECT_TRUE(hover(30).contains(longLine.toHtmlEscaped())) << hover(30).toStdString();
    hover(29);
    EXPECT_TRUE(platform::RunUntil([] { return !QToolTip::isVisible(); }, 2000)) << "a line that fits has no tip";
}

} // namespace
