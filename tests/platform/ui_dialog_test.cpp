// Dialogs built from the templates: geometry, tab order, styles, data
// exchange and the input that becomes messages.
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontMetrics>
#include <QImage>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>

#include <algorithm>
#include <string>
#include <vector>

#include "afx/afxwin.h"
#include "afx/uitesting.h"
#include "qt/eventloop.h"
#include "qt/widgets.h"
#include "res/resource.h"
#include "ui_driver.h"

namespace {

// Dialogs are built from their resource templates as live Qt widgets, then typed at, clicked and
// sent messages, and the tests compare what ends up in the controls, the members and the handlers.
// ProbeDialog notes its handler calls in order, so a missing, extra or misplaced message fails the
// comparison of the whole list. The fixture answers message boxes through a hook, which lets
// failing data exchange run without a user. Most tests open the dialog with Create and act on it
// directly; the modal ones post their input before calling DoModal, because that call returns only
// once the dialog has ended.
constexpr int kWaitMs = 5000;

// A dialog on template 102 with the console's exchange.
class ProbeDialog : public CDialog {
public:
    ProbeDialog() : CDialog(IDD_CONSOLE) {}

    CEdit m_editTransferred;
    CListBox m_listLog;
    CString m_strAddress;
    UINT m_nPort = 0;
    // One entry per handler call, in the order of arrival. Tests clear it between steps when only
    // the later input matters.
    std::vector<std::string> seen;
    // Counts calls that reach the override, to show that a modal run destroys its window through
    // the virtual method, and just once.
    int destroyCalls = 0;

    // The order is part of what is tested: the address is exchanged before the port, so a port
    // that does not read leaves m_strAddress already updated. Moving the lines would break
    // PortThatDoesNotReadKeepsTheMemberAndFails.
    void DoDataExchange(CDataExchange* pDX) override
    {
        DDX_Control(pDX, IDC_TRANSFERRED, m_editTransferred);
        DDX_Control(pDX, IDC_LOG, m_listLog);
        DDX_Text(pDX, IDC_ADDRESS, m_strAddress);
        DDX_Text(pDX, IDC_PORT, m_nPort);
    }
    void OnConnectClicked() { seen.push_back("connect"); }
    // Default passes the command on to the standard handling. Without it a close command would be
    // noted but never reach OnCancel, and the dialog would stay open.
    void OnSysCommand(UINT nID, LPARAM)
    {
        seen.push_back("sys " + std::to_string(nID));
        Default();
    }
    // Noted before the base class runs, so "ok" appears even when the base class cannot read a
    // field and keeps the dialog open.
    void OnOK() override
    {
        seen.push_back("ok");
        CDialog::OnOK();
    }
    void OnCancel() override
    {
        seen.push_back("cancel");
        CDialog::OnCancel();
    }
    BOOL DestroyWindow() override
    {
        ++destroyCalls;
        return CDialog::DestroyWindow();
    }
    // Target for a posted private message; the entry in seen proves that the message was
    // dispatched during the modal run.
    LRESULT OnUser(WPARAM, LPARAM)
    {
        seen.push_back("user");
        return 0;
    }
    DECLARE_MESSAGE_MAP()
};

// Only messages and commands need an entry here. OnOK, OnCancel and DestroyWindow are virtual
// overrides and are reached without one.
DEFINE_MESSAGE_MAP(ProbeDialog, CDialog,
                   OnMessage<&ProbeDialog::OnSysCommand>(WM_SYSCOMMAND),
                   OnMessage<&ProbeDialog::OnUser>(WM_USER + 7),
                   OnCommand<&ProbeDialog::OnConnectClicked>(IDC_CONNECT, BN_CLICKED))

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The hook captures the fixture, so it must be taken out again before the fixture goes;
        // TearDown does that.
        platform::SetMessageBoxHookForTests([this](const CString& text, const CString& caption, UINT type) {
            // Text and caption are joined by a bar, so one string comparison covers both, as in
            // "Please enter an unsigned integer.|Quorvane".
            boxes.push_back(std::string(text.view()) + "|" + std::string(caption.view()));
            (void)type;
            return IDOK;
        });
    }
    void TearDown() override
    {
        platform::SetMessageBoxHookForTests(nullptr);
        platform::SetPopupMenuHookForTests(nullptr);
        // Runs what is still queued, so that events left by one test do not turn up in the next.
        platform::ProcessPendingEvents();
    }
    HWND item(CWnd& dialog, int id) { return ::GetDlgItem(dialog.GetSafeHwnd(), id); }
    // Adds a line at the end and makes it current, as the console's log does.
    static int addLogLine(CListBox& list, const CString& line)
    {
        // The returned index is used rather than a count of lines added, because a full list drops
        // its oldest line and the new one lands on the last row again.
        const auto index = list.SendMessage(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.GetString()));
        list.SendMessage(LB_SETCURSEL, static_cast<WPARAM>(index), 0);
        return static_cast<int>(index);
    }
    // The id must name a control of the dialog, since the pointer from GetDlgItem is used without
    // a check.
    CString text(CWnd& dialog, int id)
    {
        CString out;
        dialog.GetDlgItem(id)->GetWindowText(out);
        return out;
    }

    std::vector<std::string> boxes;
};

// Rounds to the nearest whole number by adding half the denominator first: 209 units at a base
// width of 7 give (1463 + 2) / 4 = 366, where the exact value is 365.75. Meant for values that are
// not negative, as integer division would cut those towards zero.
int mulDiv(int value, int numerator, int denominator)
{
    return (value * numerator + denominator / 2) / denominator;
}

TEST_F(DialogTest, BaseUnitsComeFromTheDesktopSansFontAtEightPoints)
{
    ProbeDialog dialog;
    ASSERT_TRUE(dialog.Create(IDD_CONSOLE));
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSize(8);
    QFontMetrics metrics(font);
    int width = metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    int cx = 0, cy = 0;
    ASSERT_TRUE(platform::GetDialogBaseUnitsForTests(dialog.GetSafeHwnd(), &cx, &cy));
    // The average letter width, rounded: the string has 52 letters, so dividing by 26 gives twice
    // the average, and adding one before halving rounds it. A width of 370 gives 14, then 15 / 2 =
    // 7.
    EXPECT_EQ(cx, (width / 26 + 1) / 2);
    EXPECT_EQ(cy, metrics.height());
    EXPECT_GT(cx, 0);
    EXPECT_GT(cy, 0);

    RECT client;
    dialog.GetClientRect(&client);
    // The template's client area is 209 by 178 dialog units. A horizontal unit is a quarter of the
    // base width and a vertical one an eighth of the base height.
    EXPECT_EQ(client.right, mulDiv(209, cx, 4));
    EXPECT_EQ(client.bottom, mulDiv(178, cy, 8));
}

TEST_F(DialogTest, ConsoleControlsSitAtTheirPixelRectangles)
{
    ProbeDialog dialog;
    ASSERT_TRUE(dialog.Create(IDD_CONSOLE));
    int cx = 0, cy = 0;
    ASSERT_TRUE(platform::GetDialogBaseUnitsForTests(dialog.GetSafeHwnd(), &cx, &cy));
    struct Case {
        int id;
        int x, y, w, h;
    };
    const Case cases[] = {
        {IDC_ADDRESS, 7, 13, 101, 14},    {IDC_PORT, 111, 13, 40, 14}, {IDC_CONNECT, 154, 13, 45, 14},
        {IDC_LOG, 2, 36, 205, 123},       {IDCANCEL, 2, 161, 35, 14},  {IDC_TRANSFERRED, 167, 162, 40, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        RECT r;
        ASSERT_TRUE(ui_driver::ControlRect(item(dialog, c.id), &r));
        EXPECT_EQ(r.left, mulDiv(c.x, cx, 4));
        EXPECT_EQ(r.top, mulDiv(c.y, cy, 8));
        EXPECT_EQ(r.right - r.left, mulDiv(c.w, cx, 4));
        EXPECT_EQ(r.bottom - r.top, mulDiv(c.h, cy, 8));
    }
    EXPECT_EQ(text(dialog, IDC_CONNECT), "&Disconnect");
    EXPECT_EQ(text(dialog, IDCANCEL), "&Quit");
}

TEST_F(DialogTest, TabOrderDisabledControlsAndFirstFocus)
{
    ProbeDialog dialog;
    ASSERT_TRUE(dialog.Create(IDD_CONSOLE));
    // Disabled controls keep their place in the tab order, so the address and port fields are
    // expected here although they cannot take the focus.
    std::vector<HWND> expected = {item(dialog, IDC_ADDRESS), item(dialog, IDC_PORT), item(dialog, IDC_CONNECT),
                                  item(dialog, IDC_LOG),     item(dialog, IDCANCEL), item(dialog, IDC_TRANSFERRED)};
    EXPECT_EQ(ui_driver::TabOrder(dialog.GetSafeHwnd()), expected);

    EXPECT_FALSE(dialog.GetDlgItem(IDC_ADDRESS)->IsWindowEnabled());
    EXPECT_FALSE(dialog.GetDlgItem(IDC_PORT)->IsWindowEnabled());
    EXPECT_TRUE(dialog.GetDlgItem(IDC_CONNECT)->IsWindowEnabled());
    EXPECT_TRUE(dialog.GetDlgItem(IDC_TRANSFERRED)->IsWindowEnabled());
    // Both edits are disabled, so the first enabled tab stop is the button.
    EXPECT_EQ(::GetFocus(), item(dialog, IDC_CONNECT));
    // Create alone makes the window visible; no ShowWindow call came before this.
    EXPECT_TRUE(dialog.IsWindowVisible());
}

TEST_F(DialogTest, EveryControlShowsItsFocusAndTheButtonsHaveKeys)
{
    ProbeDialog dialog;
    ASSERT_TRUE(dialog.Create(IDD_CONSOLE));
    QWidget* window = platform::qt::WidgetFor(dialog.GetSafeHwnd());
    window->activateWindow();
    ASSERT_TRUE(platform::RunUntil([&] { return window->isActiveWindow(); }, 2000));
    dialog.GetDlgItem(IDC_ADDRESS)->EnableWindow(TRUE);
    dialog.GetDlgItem(IDC_PORT)->EnableWindow(TRUE);
    // Each control drawn with the focus and without it (the focus then on
    // the next control) differs: the focus shows, from the first control on.
    const std::vector<int> controls = {IDC_CONNECT, IDC_ADDRESS, IDC_PORT, IDC_LOG, IDCANCEL, IDC_TRANSFERRED};
    for (size_t i = 0; i < controls.size(); ++i) {
        SCOPED_TRACE(controls[i]);
        QWidget* control = platform::qt::WidgetFor(item(dialog, controls[i]));
        if (i > 0) control->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(control->hasFocus());
        const QImage focused = control->grab().toImage();
        platform::qt::WidgetFor(item(dialog, controls[(i + 1) % controls.size()]))->setFocus(Qt::OtherFocusReason);
        EXPECT_NE(focused, control->grab().toImage());
    }
    // The buttons' keys: the underlined letters of their texts.
    struct Key {
        int id;
        const char* text;
        QKeySequence key;
    };
    dialog.GetDlgItem(IDC_CONNECT)->SetWindowText("&Connect");
    for (const Key& k : {Key{IDC_CONNECT, "Connect", QKeySequence(Qt::ALT | Qt::Key_C)},
                         Key{IDCANCEL, "Quit", QKeySequence(Qt::ALT | Qt::Key_Q)}}) {
        auto* button = qobject_cast<QPushButton*>(platform::qt::WidgetFor(item(dialog, k.id)));
        ASSERT_NE(nullptr, button);
        EXPECT_EQ(button->shortcut(), k.key) << k.text;
        EXPECT_EQ(button->text().remove(QLatin1Char('&')), QLatin1String(k.text));
    }
}

TEST_F(DialogTest, ControlObjectsAreBoundAndActOnTheWidgets)
{
    ProbeDialog dialog;
    ASSERT_TRUE(dialog.Create(IDD_CONSOLE));
    EXPECT_EQ(dialog.m_listLog.GetSafeHwnd(), item(dialog, IDC_LOG));
    // The lookup must return the member object itself once DDX_Control has bound it, not some
    // other wrapper around the same handle.
    EXPECT_EQ(dialog.GetDlgItem(IDC_LOG), &dialog.m_listLog);
    EXPECT_EQ(dialog.GetDlgItem(IDC_TRANSFERRED), &dialog.m_editTransferred);
    EXPECT_EQ(dialog.GetDlgItem(4242), nullptr);
    EXPECT_EQ(::GetDlgCtrlID(item(dialog, IDC_PORT)), IDC_PORT);

    // Unsorted: lines stay in the order they came, equal lines kept.
    for (const char* line : {"b", "a", "a"}) ::SendMessage(item(dialog, IDC_LOG), LB_ADDSTRING, 0, (LPARAM)line);
    ASSERT_EQ(dialog.m_listLog.GetCount(), 3);
    CString line;
    dialog.m_listLog.GetText(0, line);
    EXPECT_EQ(line, "b");
    dialog.m_listLog.GetText(2, line);
    EXPECT_EQ(line, "a");
    EXPECT_EQ(dialog.m_listLog.GetText(7, line), LB_ERR);
}

TEST_F(DialogTest, SetCurSelBringsTheNewestLineIntoView)
{
    ProbeDialog dialog;
    ASSERT_TRUE(dialog.Create(IDD_CONSOLE));
    int last = -1;
    for (int i = 0; i < 200; ++i) {
        CString line;
        line.Format("line %d", i);
        last = addLogLine(dialog.m_listLog, line);
    }
    EXPECT_EQ(last, 199);
    platform::ProcessPendingEvents();
    // The exact row depends on the font and the box height, so this only asks for the end of the
    // list: with 200 lines it holds as long as at most 49 rows are shown.
    EXPECT_GT(dialog.m_listLog.GetTopIndex(), 150);
    EXPECT_EQ(dialog.m_listLog.GetCurSel(), 199);
}

// The log of a program that runs for months: at its bound the oldest
// line makes way for each new one, and the console's way of adding (add,
// make current) still leaves the newest line current and in view.
TEST_F(DialogTest, LogAtItsBoundKeepsTheNewestLines)
{
    ProbeDialog dialog;
    ASSERT_TRUE(dialog.Create(IDD_CONSOLE));
    dialog.ShowWindow(SW_SHOW);
    // Must equal the list's own limit, because the row count and the returned indexes are checked
    // against it.
    constexpr int kBound = 10000;
    constexpr int kBeyond = 2500;
    auto lineText = [](int i) {
        CString line;
        // The leading number makes each line unique, so a list that is off by a single row cannot
        // pass.
        line.Format("%d: 127.0.0.1:%d successfully tunneled to 127.0.0.1:7000", i, 20000 + i);
        return line;
    };
    int index = -1;
    for (int i = 0; i < kBound + kBeyond; ++i) {
        index = addLogLine(dialog.m_listLog, lineText(i));
        ASSERT_EQ(index, std::min(i, kBound - 1)) << "line " << i;
        // Events run after every fourth line only, so several additions pile up before the view
        // gets a chance to catch up.
        if (i % 4 == 3) platform::ProcessPendingEvents();
    }
    ASSERT_EQ(dialog.m_listLog.GetCount(), kBound);
    for (int row : {0, 1, kBound / 2, kBound - 2, kBound - 1}) {
        CString line;
        ASSERT_EQ(dialog.m_listLog.GetText(row, line), lineText(kBeyond + row).GetLength()) << "row " << row;
        EXPECT_EQ(line, lineText(kBeyond + row)) << "row " << row;
        EXPECT_EQ(dialog.m_listLog.GetTextLen(row), lineText(kBeyond + row).GetLength());
    }
    CString none;
    EXPECT_EQ(dialog.m_listLog.GetText(kBound, none), LB_ERR);
    EXPECT_EQ(dialog.m_listLog.GetTextLen(kBound), LB_ERR);
    EXPECT_EQ(dialog.m_listLog.GetCurSel(), kBound - 1);
    const int top = dialog.m_listLog.GetTopIndex();
    EXPECT_GT(top, kBound - 50);
    EXPECT_LE(top, kBound - 1);

    // Lines shorter and longer than the ones they replace are kept whole.
    for (const CString& line : {CString("x"), CString(std::string(1100, 'y').c_str())}) {
        index = addLogLine(dialog.m_listLog, line);
        CString back;
        dialog.m_listLog.GetText(index, back);
        EXPECT_EQ(back, line);
    }
    EXPECT_EQ(dialog.m_listLog.GetCount(), kBound);
    CString oldest;
    dialog.m_listLog.GetText(0, oldest);
    EXPECT_EQ(oldest, lineText(kBeyond + 2));
    platform::ProcessPendingEvents();
    EXPECT_EQ(dialog.m_listLog.GetTopIndex(), top) << "the view stays at the newest line";
}

TEST_F(DialogTest, EditStylesShapeWhatTheKeyboardCanDo)
{
    ProbeDialog dialog;
    ASSERT_TRUE(dialog.Create(IDD_CONSOLE));
    // The field starts disabled, so it is enabled before anything is typed into it.
    dialog.GetDlgItem(IDC_PORT)->EnableWindow(TRUE);
    dialog.GetDlgItem(IDC_PORT)->SetWindowText("");
    // The field takes digits only: the letter, the dash and the space are dropped one by one while
    // the digits around them are kept, which leaves 8080.
    ui_driver::TypeText(item(dialog, IDC_PORT), "8a0-8 0");
    EXPECT_EQ(text(dialog, IDC_PORT), "8080");

    dialog.GetDlgItem(IDC_ADDRESS)->EnableWindow(TRUE);
    ui_driver::TypeText(item(dialog, IDC_ADDRESS), "a b");
    EXPECT_EQ(text(dialog, IDC_ADDRESS), "a b");

    // The program can set the text of this field, but typing leaves it as it was.
    dialog.m_editTransferred.SetWindowText("0.00");
    ui_driver::TypeText(item(dialog, IDC_TRANSFERRED), "12");
    EXPECT_EQ(text(dialog, IDC_TRANSFERRED), "0.00");
}

TEST_F(DialogTest, DataExchangeRoundTripsTextUnchanged)
{
    ProbeDialog dialog;
    ASSERT_TRUE(dialog.Create(IDD_CONSOLE));
    // Leading blanks and a byte outside ASCII show that text is neither trimmed nor converted on
    // its way to the control and back.
    dialog.m_strAddress = "  10.0.0.1 \xe9";
    // The largest 32-bit unsigned value; treated as signed, it would show as -1.
    dialog.m_nPort = 4294967295u;
    ASSERT_TRUE(dialog.UpdateData(FALSE));
    EXPECT_EQ(text(dialog, IDC_ADDRESS), "  10.0.0.1 \xe9");
    EXPECT_EQ(text(dialog, IDC_PORT), "4294967295");

    dialog.GetDlgItem(IDC_ADDRESS)->SetWindowText(" host ");
    // Blanks around a number are skipped when the port is read, whereas the address keeps its own.
    dialog.GetDlgItem(IDC_PORT)->SetWindowText(" 23 ");
    ASSERT_TRUE(dialog.UpdateData(TRUE));
    EXPECT_EQ(dialog.m_strAddress, " host ");
    EXPECT_EQ(dialog.m_nPort, 23u);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(DialogTest, PortThatDoesNotReadKeepsTheMemberAndFails)
{
    // Covers empty and blank text, letters, a number with a letter after it, a sign, and two
    // numbers that are too large. 4294967296 is one past the 32-bit range and must not wrap to 0;
    // the last one does not fit in 64 bits either.
    for (const char* bad : {"", "abc", "   ", "12x", "-1", "4294967296", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        // All cases share one fixture, so boxes from the case before must go or the count below
        // would be wrong.
        boxes.clear();
        ProbeDialog dialog;
        ASSERT_TRUE(dialog.Create(IDD_CONSOLE));
        // A value that none of the bad texts could produce, so finding it afterwards shows that
        // the member was left alone.
        dialog.m_nPort = 23;
        dialog.GetDlgItem(IDC_ADDRESS)->SetWindowText("new address");
        dialog.GetDlgItem(IDC_PORT)->SetWindowText(bad);
        EXPECT_FALSE(dialog.UpdateData(TRUE));
        EXPECT_EQ(dialog.m_nPort, 23u);
        // The field before the port has been exchanged already.
        EXPECT_EQ(dialog.m_strAddress, "new address");
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0], "Please enter an unsigned integer.|Quorvane");
    }
}

TEST_F(DialogTest, ButtonClickIsCommandWithTheControlId)
{
    ProbeDialog dialog;
    ASSERT_TRUE(dialog.Create(IDD_CONSOLE));
    ASSERT_TRUE(ui_driver::ClickButton(item(dialog, IDC_CONNECT)));
    EXPECT_EQ(dialog.seen, std::vector<std::string>{"connect"});
    // A disabled control cannot be clicked.
    EXPECT_FALSE(ui_driver::ClickButton(item(dialog, IDC_ADDRESS)));
}

TEST_F(DialogTest, EscapeQuitAndCloseBoxAreCancelThroughTheCloseCommand)
{
    {
        ProbeDialog dialog;
        ASSERT_TRUE(dialog.Create(IDD_CONSOLE));
        // Escape does not call OnCancel directly: it arrives as the system close command, and the
        // default handling of that leads to the cancel.
        ui_driver::SendKey(dialog.GetSafeHwnd(), "Escape");
        EXPECT_EQ(dialog.seen, (std::vector<std::string>{"sys " + std::to_string(SC_CLOSE), "cancel"}));
        EXPECT_EQ(dialog.m_nModalResult, IDCANCEL);
    }
    {
        ProbeDialog dialog;
        ASSERT_TRUE(dialog.Create(IDD_CONSOLE));
        // Closing the widget raises the same Qt close event as the window's close box.
        platform::qt::WidgetFor(dialog.GetSafeHwnd())->close();
        EXPECT_EQ(dialog.seen, (std::vector<std::string>{"sys " + std::to_string(SC_CLOSE), "cancel"}));
        EXPECT_EQ(dialog.m_nModalResult, IDCANCEL);
    }
    {
        ProbeDialog dialog;
        ASSERT_TRUE(dialog.Create(IDD_CONSOLE));
        // The Quit button sends its id as a plain command, so OnCancel runs with no system command
        // before it.
        ui_driver::ClickButton(item(dialog, IDCANCEL));
        EXPECT_EQ(dialog.seen, std::vector<std::string>{"cancel"});
    }
}

TEST_F(DialogTest, EnterPressesTheFocusedButtonElseIsOk)
{
    ProbeDialog dialog;
    ASSERT_TRUE(dialog.Create(IDD_CONSOLE));
    // The connect button has the focus after Create because both edits before it are disabled, so
    // Return presses it and OnOK is not called.
    ui_driver::SendKey(dialog.GetSafeHwnd(), "Return");
    EXPECT_EQ(dialog.seen, std::vector<std::string>{"connect"});

    dialog.seen.clear();
    ::SetFocus(item(dialog, IDC_LOG));
    dialog.GetDlgItem(IDC_PORT)->SetWindowText("80");
    ui_driver::SendKey(dialog.GetSafeHwnd(), "Return");
    EXPECT_EQ(dialog.seen, std::vector<std::string>{"ok"});
    EXPECT_EQ(dialog.m_nModalResult, IDOK);
    // The member holds the new number because OnOK reads the fields before it ends the dialog.
    EXPECT_EQ(dialog.m_nPort, 80u);
}

TEST_F(DialogTest, EnterWithAFieldThatDoesNotReadKeepsTheDialog)
{
    ProbeDialog dialog;
    ASSERT_TRUE(dialog.Create(IDD_CONSOLE));
    ::SetFocus(item(dialog, IDC_LOG));
    dialog.GetDlgItem(IDC_PORT)->SetWindowText("");
    ui_driver::SendKey(dialog.GetSafeHwnd(), "Return");
    EXPECT_EQ(dialog.seen, std::vector<std::string>{"ok"});
    // Still the value from before any EndDialog: the failed read stopped OnOK from ending the
    // dialog, and the user was told by one box.
    EXPECT_EQ(dialog.m_nModalResult, -1);
    EXPECT_EQ(boxes.size(), 1u);
}

TEST_F(DialogTest, MinimiseByTheWindowManagerArrivesAsTheSystemCommand)
{
    ProbeDialog dialog;
    ASSERT_TRUE(dialog.Create(IDD_CONSOLE));
    QWidget* widget = platform::qt::WidgetFor(dialog.GetSafeHwnd());
    widget->showMinimized();
    // The change of window state may be reported later by way of events, so the test waits for it,
    // for five seconds at most.
    ASSERT_TRUE(platform::RunUntil([&] { return !dialog.seen.empty(); }, kWaitMs));
    EXPECT_EQ(dialog.seen, std::vector<std::string>{"sys " + std::to_string(SC_MINIMIZE)});
    EXPECT_TRUE(dialog.IsIconic());

    // The program's own ShowWindow sends nothing.
    dialog.seen.clear();
    dialog.ShowWindow(SW_RESTORE);
    EXPECT_FALSE(dialog.IsIconic());
    dialog.ShowWindow(SW_MINIMIZE);
    EXPECT_TRUE(dialog.IsIconic());
    dialog.ShowWindow(SW_HIDE);
    EXPECT_FALSE(dialog.IsWindowVisible());
    // Lets any delayed state change arrive first; otherwise a command sent by mistake could come
    // after the check and go unseen.
    platform::ProcessPendingEvents();
    EXPECT_TRUE(dialog.seen.empty());
}

TEST_F(DialogTest, DoModalRunsUntilEndDialogThenDestroysThroughTheOverride)
{
    ProbeDialog dialog;
    // Posted before DoModal so that it runs inside the modal loop, when the window exists. The end
    // is posted from within, after the message, so the message is handled before the dialog goes.
    platform::PostTask([&] {
        dialog.PostMessage(WM_USER + 7);
        platform::PostTask([&] { dialog.EndDialog(42); });
    });
    EXPECT_EQ(dialog.DoModal(), 42);
    EXPECT_EQ(dialog.seen, std::vector<std::string>{"user"});
    EXPECT_EQ(dialog.destroyCalls, 1);
    EXPECT_EQ(dialog.GetSafeHwnd(), nullptr);
    // The bound control object lets go of its handle too when the dialog's window is destroyed.
    EXPECT_EQ(dialog.m_listLog.GetSafeHwnd(), nullptr);
}

TEST_F(DialogTest, SystemCloseInAModalRunEndsItWithCancel)
{
    ProbeDialog dialog;
    platform::PostTask([&] { ui_driver::SendKey(dialog.GetSafeHwnd(), "Escape"); });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_EQ(dialog.destroyCalls, 1);
}

TEST_F(DialogTest, UnknownTemplateFails)
{
    CDialog dialog(4711);
    EXPECT_FALSE(dialog.Create(4711));
    // With no template to build from, the modal run gives -1 at once, which cannot be mistaken for
    // a button id.
    EXPECT_EQ(dialog.DoModal(), -1);
}

TEST_F(DialogTest, AboutBoxShowsItsLinesAndOkCloses)
{
    CDialog about(IDD_ABOUTBOX);
    // Return closes the box because its OK button has the focus, as the second half of the test
    // checks on a dialog that stays open.
    platform::PostTask([&] { ui_driver::SendKey(about.GetSafeHwnd(), "Return"); });
    EXPECT_EQ(about.DoModal(), IDOK);

    CDialog shown(IDD_ABOUTBOX);
    ASSERT_TRUE(shown.Create(IDD_ABOUTBOX));
    CString caption;
    shown.GetWindowText(caption);
    EXPECT_EQ(caption, "About this program");
    EXPECT_EQ(::GetFocus(), ::GetDlgItem(shown.GetSafeHwnd(), IDOK));
}

TEST_F(DialogTest, IconsLoadAndSetAsWindowIcons)
{
    // Works whether or not an application object exists at this point, since the global function
    // does not need one.
    HICON icon = AfxGetApp() ? AfxGetApp()->LoadIcon(IDR_MAINFRAME) : ::LoadIcon(nullptr, MAKEINTRESOURCE(IDR_MAINFRAME));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(platform::qt::PixmapFor(icon).size(), QSize(32, 32));
    EXPECT_EQ(::LoadIcon(nullptr, MAKEINTRESOURCE(999)), nullptr);
    EXPECT_EQ(GetSystemMetrics(SM_CXICON), 32);
    EXPECT_EQ(GetSystemMetrics(SM_CYICON), 32);

    ProbeDialog dialog;
    ASSERT_TRUE(dialog.Create(IDD_CONSOLE));
    // Setting an icon returns the one it replaces, here none. The small icon has a slot of its
    // own, so the next call returns null as well, while setting the big one again returns this
    // icon.
    EXPECT_EQ(dialog.SendMessage(WM_SETICON, ICON_BIG, (LPARAM)icon), 0);
    EXPECT_EQ(dialog.SetIcon(icon, FALSE), nullptr);
    EXPECT_EQ(dialog.SetIcon(icon, TRUE), icon);
    EXPECT_EQ(reinterpret_cast<HICON>(dialog.SendMessage(WM_GETICON, ICON_BIG)), icon);
}


// Paints the icon as a minimised console does, whenever it is painted.
class IconPainter : public CDialog {
public:
    IconPainter() : CDialog(IDD_CONSOLE) {}
    HICON m_hIcon = nullptr;
    int painted = 0;
    void OnPaint()
    {
        CPaintDC dc(this);
        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
        RECT rect;
        GetClientRect(&rect);
        // Centres the icon, rounding half a pixel up: a client width of 365 gives 334 / 2 = 167,
        // where the exact middle is 166.5.
        int x = (rect.right - rect.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
        int y = (rect.bottom - rect.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
        // Counts only paints in which the icon was really drawn, so a failed DrawIcon cannot pass
        // for a success.
        if (dc.DrawIcon(x, y, m_hIcon)) ++painted;
    }
    LRESULT OnQueryDragIcon(WPARAM, LPARAM) { return reinterpret_cast<LRESULT>(m_hIcon); }
    DECLARE_MESSAGE_MAP()
};

DEFINE_MESSAGE_MAP(IconPainter, CDialog,
                   OnMessage<&IconPainter::OnPaint>(WM_PAINT),
                   OnMessage<&IconPainter::OnQueryDragIcon>(WM_QUERYDRAGICON))

TEST_F(DialogTest, PaintHandlerDrawsTheIconThroughCPaintDC)
{
    IconPainter dialog;
    // Set before Create, which shows the window, so that even the first paint has an icon to draw.
    dialog.m_hIcon = ::LoadIcon(nullptr, MAKEINTRESOURCE(IDR_MAINFRAME));
    ASSERT_TRUE(dialog.Create(IDD_CONSOLE));
    // The dialog's own painting, without the controls over it.
    QWidget* widget = platform::qt::WidgetFor(dialog.GetSafeHwnd());
    QImage picture(widget->size(), QImage::Format_ARGB32);
    picture.fill(Qt::black);
    widget->render(&picture, QPoint(), QRegion(), QWidget::DrawWindowBackground);
    // At least one, not exactly one, because the window may have been painted already when it was
    // created.
    EXPECT_GE(dialog.painted, 1);

    QImage icon = platform::qt::PixmapFor(dialog.m_hIcon).toImage().convertToFormat(QImage::Format_ARGB32);
    RECT rect;
    dialog.GetClientRect(&rect);
    int x = (rect.right - 32 + 1) / 2, y = (rect.bottom - 32 + 1) / 2;
    int same = 0, opaque = 0;
    for (int iy = 0; iy < 32; ++iy)
        for (int ix = 0; ix < 32; ++ix) {
            QRgb p = icon.pixel(ix, iy);
            // Pixels that are partly transparent are blended with what lies beneath and would not
            // match, so only the opaque ones are compared.
            if (qAlpha(p) != 255) continue;
            ++opaque;
            same += picture.pixel(x + ix, y + iy) == p;
        }
    // Without this an icon that came out empty would pass, as zero matches out of zero are equal.
    EXPECT_GT(opaque, 100);
    EXPECT_EQ(same, opaque);

    EXPECT_EQ(reinterpret_cast<HICON>(dialog.SendMessage(WM_QUERYDRAGICON)), dialog.m_hIcon);
    PAINTSTRUCT ps;
    EXPECT_EQ(BeginPaint(dialog.GetSafeHwnd(), &ps), nullptr); // not inside WM_PAINT
    EXPECT_FALSE(DrawIcon(ps.hdc, 0, 0, dialog.m_hIcon));
}

} // namespace
