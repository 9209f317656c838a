// The list box's line view at its bound: the current line, the line on
// top and the line a click picks stay the lines they were when the oldest
// goes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QPixmap>
#include <QMouseEvent>
#include <QScrollBar>
#include <QString>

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

void clickRow(LineList& list, int rowInView)
{
    const QPointF at(10, rowInView * rowHeight(list) + rowHeight(list) / 2);
    QMouseEvent press(QEvent::MouseButtonPress, at, list.viewport()->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(list.viewport(), &press);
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

} // namespace
