// The text buttons, title bar, dialogs, scroll view, split line, slider,
// search bars, calendar and date helpers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <ctime>
#include <string>

#include "demo_widgets/dialogs.h"
#include "demo_widgets/icon_btn.h"
#include "demo_widgets/page_title.h"
#include "demo_widgets/scroll_view.h"
#include "demo_widgets/search_bars.h"
#include "demo_widgets/text_buttons.h"
#include "widget_events.h"

// Exercises the remaining common widgets through the same events a user causes, and reads the
// result from their accessors, style sheets and signals. Most widgets live on the stack below a
// parent declared first, which therefore outlives them. Tests that depend on focus, cursor
// position or dragging show their window and wait until it is exposed. The last test covers the
// date helpers and switches the process time zone, which it has to put back.
TEST(TextButtons, ColoursAreTwoLowerCaseDigitsEach)
{
    // 5 is a single hex digit and needs the leading zero: 05, a0, ff. Without it the text would
    // have five digits and no longer name this colour.
    EXPECT_EQ(QStringLiteral("#05a0ff"), colorText(QColor(5, 160, 255)));
    EXPECT_EQ(QStringLiteral("#000000"), colorText(QColor(0, 0, 0)));
    QWidget parent;
    BgColorBtn b(&parent);
    b.setColors(QColor(50, 52, 54), QColor(5, 160, 255), QColor(255, 255, 255), 10);
    EXPECT_EQ(QStringLiteral("background-color:#323436;color:#ffffff;font:10pt;font-family:Microsoft YaHei;"),
              b.styleSheet());
    // Hover swaps only the background, 5,160,255 for 50,52,54; text colour and font stay, and
    // leaving brings the first background back.
    sendEnter(&b);
    EXPECT_EQ(QStringLiteral("background-color:#05a0ff;color:#ffffff;font:10pt;font-family:Microsoft YaHei;"),
              b.styleSheet());
    sendLeave(&b);
    EXPECT_TRUE(b.styleSheet().startsWith(QStringLiteral("background-color:#323436;")));
    QSignalSpy clicked(&b, &QPushButton::clicked);
    // mouseClick() without a point hits the centre, so the button gets a definite size first.
    b.resize(40, 20);
    QTest::mouseClick(&b, Qt::LeftButton);
    EXPECT_EQ(1, clicked.count());
}

TEST(TextButtons, IconTextButtonLayoutAndStates)
{
    QWidget parent;
    IconTextBtn b(&parent);
    b.setParams(QStringLiteral("Skin/vedio_icon_search"), QStringLiteral("Query"), 11, QColor(176, 175, 175),
                QStringLiteral("Microsoft YaHei"));
    // The expected layout is computed from the file itself, so the test holds when the icon is
    // replaced by one of another size.
    const QSize icon = QImage(QStringLiteral("Skin/vedio_icon_search_n.png")).size();
    EXPECT_EQ(icon, b.iconLabel()->size());
    // The text starts 6 pixels right of the icon. With an icon 16 wide and a text 40 wide it would
    // start at 22, and the whole button would be 16 + 40 + 6 = 62 wide and as high as the icon.
    EXPECT_EQ(QPoint(icon.width() + 6, 0), b.textLabel()->pos());
    EXPECT_EQ(QSize(icon.width() + b.textLabel()->width() + 6, icon.height()), b.size());
    EXPECT_EQ(QStringLiteral("color:#b0afaf;font:11pt;font-family:Microsoft YaHei;"), b.textLabel()->styleSheet());
    QSignalSpy clicked(&b, &IconTextBtn::clicked);
    sendEnter(&b);
    EXPECT_TRUE(b.shownFile().endsWith(QStringLiteral("_p.png")));
    QTest::mousePress(&b, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    EXPECT_TRUE(b.shownFile().endsWith(QStringLiteral("_h.png")));
    // Ten pixels past the right edge: no click, and the release does not touch the picture either.
    QTest::mouseRelease(&b, Qt::LeftButton, Qt::NoModifier, QPoint(b.width() + 10, 2));
    EXPECT_TRUE(b.shownFile().endsWith(QStringLiteral("_h.png")));  // stays pressed until the mouse leaves
    EXPECT_EQ(0, clicked.count());
    sendLeave(&b);
    EXPECT_TRUE(b.shownFile().endsWith(QStringLiteral("_n.png")));
    // Pressed without an enter before it. A release inside clicks and then shows the hover image,
    // since the pointer must be over the button.
    QTest::mousePress(&b, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    QTest::mouseRelease(&b, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    EXPECT_EQ(1, clicked.count());
    EXPECT_TRUE(b.shownFile().endsWith(QStringLiteral("_p.png")));
}

TEST(TextButtons, RoundRectCheckAndBaseWidgetClicks)
{
    QWidget parent;
    parent.resize(300, 200);
    RoundRectTextBtn r(&parent);
    r.setParams(QStringLiteral("Skin/bind_device"), QColor(255, 255, 255), QColor(5, 160, 255), 10);
    EXPECT_EQ(QImage(QStringLiteral("Skin/bind_device_n.png")).size(), r.size());
    QSignalSpy rClicked(&r, &RoundRectTextBtn::clicked);
    // This button needs a press of its own first; a release that began elsewhere is not a click.
    QTest::mouseRelease(&r, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));  // no press before
    EXPECT_EQ(0, rClicked.count());
    // The press must also be with the left button: a right press does not prepare the left release
    // that follows.
    QTest::mousePress(&r, Qt::RightButton, Qt::NoModifier, QPoint(2, 2));
    QTest::mouseRelease(&r, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    EXPECT_EQ(0, rClicked.count());
    QTest::mousePress(&r, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    QTest::mouseRelease(&r, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    EXPECT_EQ(1, rClicked.count());
    sendEnter(&r);
    EXPECT_TRUE(r.shownFile().endsWith(QStringLiteral("_p.png")));
    // Hover changes the text colour to the second colour given, 5,160,255, as well as the image.
    EXPECT_TRUE(r.styleSheet().startsWith(QStringLiteral("color:#05a0ff;")));

    CheckBtn c(&parent);
    c.resize(20, 20);
    QSignalSpy cClicked(&c, &CheckBtn::clicked);
    // Unlike the button above, this one counts a left release without any press. Of the three
    // releases only this one does: the next is at x 50 on a widget 20 wide, the last uses the
    // right button.
    QTest::mouseRelease(&c, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    QTest::mouseRelease(&c, Qt::LeftButton, Qt::NoModifier, QPoint(50, 5));
    QTest::mouseRelease(&c, Qt::RightButton, Qt::NoModifier, QPoint(5, 5));
    EXPECT_EQ(1, cClicked.count());

    BaseWidget w(&parent);
    w.setGeometry(10, 10, 100, 100);
    QSignalSpy wClicked(&w, &BaseWidget::sgnClicked);
    QTest::mousePress(&w, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    // The widget is 100x100, so this is far outside. It counts here, where the other buttons would
    // drop it.
    QTest::mouseRelease(&w, Qt::LeftButton, Qt::NoModifier, QPoint(500, 500));  // outside still counts
    EXPECT_EQ(1, wClicked.count());
}

TEST(TextButtons, BaseWidgetLeavingOntoAChildIsNotLeaving)
{
    QWidget window;
    window.resize(300, 300);
    BaseWidget w(&window);
    w.setGeometry(10, 10, 200, 200);
    // Declared after its parent, so it is destroyed first and the parent does not delete a stack
    // object.
    QLabel child(&w);
    child.setGeometry(50, 50, 40, 40);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    std::vector<bool> events;
    // The first argument is the sender as a bare pointer, the second is true for enter and false
    // for leave.
    QObject::connect(&w, &BaseWidget::sgnMouseEvent, [&](void* widget, bool enter) {
        EXPECT_EQ(&w, widget);
        events.push_back(enter);
    });
    sendEnter(&w);
    // The widget decides by the cursor's position, not by the leave event alone, so the real
    // cursor has to be moved. 60,60 lies on the child, which covers 50 to 89 both ways.
    QCursor::setPos(w.mapToGlobal(QPoint(60, 60)));  // onto the child
    // Some platforms ignore setPos(); the leave below would then be judged by some other position,
    // so the test is skipped.
    if (w.mapFromGlobal(QCursor::pos()) != QPoint(60, 60)) {
        GTEST_SKIP() << "this platform keeps no cursor position";
    }
    // The cursor is still within the widget's rectangle, so this leave is not reported.
    sendLeave(&w);
    EXPECT_EQ((std::vector<bool>{true}), events);
    // The widget is 200x200, so 250,250 is outside it and the same event is now reported as false.
    QCursor::setPos(w.mapToGlobal(QPoint(250, 250)));  // out of the whole rectangle
    sendLeave(&w);
    EXPECT_EQ((std::vector<bool>{true, false}), events);
}

TEST(PageTitle, BuildsTheBarAndItsFlagFollowsItsOwnClicks)
{
    QWidget window;
    window.resize(646, 424);
    PageTitle title(&window);
    // init() returns 0 on success. The labels and buttons used below are read only after it, so
    // ASSERT ends the test when it fails.
    ASSERT_EQ(0, title.init());
    title.setTitle(QStringLiteral("Home Page"));
    EXPECT_EQ(QStringLiteral("Home Page"), title.titleLabel()->text());
    EXPECT_EQ(QColor(44, 45, 48), title.palette().color(QPalette::Window));
    EXPECT_EQ(QStringLiteral("Skin/conmmon_icon_max_n.png"), title.maxButton()->shownFile());
    QSignalSpy closed(&title, &PageTitle::sgnCloseWin);
    window.show();
    // The close button only sends the signal. Closing is left to whoever receives it, so the
    // window is still visible afterwards.
    QTest::mouseClick(title.closeButton(), Qt::LeftButton, Qt::NoModifier, QPoint(3, 3));
    EXPECT_EQ(1, closed.count());
    EXPECT_TRUE(window.isVisible());

    // One click both maximises the window and switches the button to its other icon, and the bar
    // keeps that in its own flag.
    QTest::mouseClick(title.maxButton(), Qt::LeftButton, Qt::NoModifier, QPoint(3, 3));
    EXPECT_TRUE(title.isMaximised());
    EXPECT_EQ(QStringLiteral("Skin/conmmon_icon_huanyuan"), title.maxButton()->iconPath());
    EXPECT_TRUE(window.windowState() & Qt::WindowMaximized);
    window.showNormal();  // restored by other means: the bar's flag stays
    EXPECT_TRUE(title.isMaximised());
    // The flag still says maximised, so this click takes the way back: flag off and first icon
    // again, though the window was already restored.
    QTest::mouseClick(title.maxButton(), Qt::LeftButton, Qt::NoModifier, QPoint(3, 3));
    EXPECT_FALSE(title.isMaximised());
    EXPECT_EQ(QStringLiteral("Skin/conmmon_icon_max"), title.maxButton()->iconPath());

    // Hides the one button only; the minimise button next to it stays.
    title.setMaxBtnVisible(false);
    EXPECT_FALSE(title.maxButton()->isVisible());
    EXPECT_TRUE(title.minButton()->isVisible());
}

TEST(Dialogs, EditBoxesMaskTheirInputAndReportIt)
{
    MyEditBox box(nullptr);
    ASSERT_EQ(0, box.init(QStringLiteral("Device key")));
    EXPECT_EQ(QSize(250, 120), box.size());
    EXPECT_EQ(QLineEdit::Password, box.lineEdit()->echoMode());
    // Ten pixels of margin left and right: 250 - 2 * 10 = 230.
    EXPECT_EQ(QRect(10, 20, 230, 20), box.lineEdit()->geometry());
    // Flush with the right end of the title bar, whatever the width of the button's image.
    EXPECT_EQ(box.titleBar()->width() - box.closeButton()->width(), box.closeButton()->x());
    QSignalSpy ok(&box, &MyEditBox::sgnOK);
    box.showBox();
    // Called directly instead of clicking the button. The box does not reject empty input; the
    // receiver of sgnOK has to.
    box.slotOK();  // empty text still reported
    ASSERT_EQ(1, ok.count());
    EXPECT_EQ(QString(), ok.at(0).at(0).toString());
    // Each showBox() starts with an empty field, so the text of the last round, here k3y, never
    // shows up again.
    box.showBox();
    QTest::keyClicks(box.lineEdit(), QStringLiteral("k3y"));
    QTest::mouseClick(box.okButton(), Qt::LeftButton);
    ASSERT_EQ(2, ok.count());
    EXPECT_EQ(QStringLiteral("k3y"), ok.at(1).at(0).toString());
    EXPECT_FALSE(box.isVisible());
    box.showBox();
    EXPECT_TRUE(box.lineEdit()->text().isEmpty());
    // Closing is not an answer: the box goes away and the count of sgnOK stays at 2.
    QTest::mouseClick(box.closeButton(), Qt::LeftButton, Qt::NoModifier, QPoint(3, 3));
    EXPECT_FALSE(box.isVisible());
    EXPECT_EQ(2, ok.count());

    MyEditBox2 box2(nullptr);
    ASSERT_EQ(0, box2.init(QStringLiteral("Password"), QStringLiteral("Old:"), QStringLiteral("New password:")));
    EXPECT_EQ(QSize(250, 160), box2.size());
    // Both fields line up behind the wider label. With a longest label of 80 they start at x 90
    // and are as wide as the body less 100, which leaves 10 pixels free on the right.
    const int longest = qMax(box2.label1()->width(), box2.label2()->width());
    // Makes sure the second label is the wider one, so the test would notice a layout that looked
    // only at the first.
    EXPECT_GT(box2.label2()->width(), box2.label1()->width());
    EXPECT_EQ(QPoint(longest + 10, 20), box2.lineEdit1()->pos());
    EXPECT_EQ(QPoint(longest + 10, 60), box2.lineEdit2()->pos());
    EXPECT_EQ(box2.body()->width() - (longest + 20), box2.lineEdit1()->width());
    EXPECT_EQ(QLineEdit::Password, box2.lineEdit1()->echoMode());
    EXPECT_EQ(QLineEdit::Password, box2.lineEdit2()->echoMode());
    QSignalSpy ok2(&box2, &MyEditBox2::sgnOK);
    box2.showBox();
    QTest::keyClicks(box2.lineEdit1(), QStringLiteral("a"));
    QTest::keyClicks(box2.lineEdit2(), QStringLiteral("b"));
    box2.slotOK();
    ASSERT_EQ(1, ok2.count());
    // Arguments come in the order of the fields, first the upper and then the lower one.
    EXPECT_EQ(QStringLiteral("a"), ok2.at(0).at(0).toString());
    EXPECT_EQ(QStringLiteral("b"), ok2.at(0).at(1).toString());
}

TEST(Dialogs, OnlyTheTitleStripDragsTheDialog)
{
    MyEditBox box(nullptr);
    ASSERT_EQ(0, box.init(QStringLiteral("Drag")));
    box.move(100, 100);
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    // Read after the window is exposed, because the window system may place it elsewhere than
    // move() asked.
    const QPoint start = box.pos();
    // On the body: nothing moves.
    QTest::mousePress(&box, Qt::LeftButton, Qt::NoModifier, QPoint(5, 100));
    QTest::mouseMove(&box, QPoint(45, 130));
    QTest::mouseRelease(&box, Qt::LeftButton, Qt::NoModifier, QPoint(45, 130));
    EXPECT_EQ(start, box.pos());
    // With the right button on the strip: nothing either.
    QTest::mousePress(&box, Qt::RightButton, Qt::NoModifier, QPoint(100, 10));
    QTest::mouseMove(&box, QPoint(140, 40));
    QTest::mouseRelease(&box, Qt::RightButton, Qt::NoModifier, QPoint(140, 40));
    EXPECT_EQ(start, box.pos());
    // Left on the strip: the dialog follows.
    QTest::mousePress(&box, Qt::LeftButton, Qt::NoModifier, QPoint(100, 10));
    // Built by hand so that the event itself says the left button is held and carries the global
    // position.
    QMouseEvent move(QEvent::MouseMove, QPointF(130, 30), box.mapToGlobal(QPointF(130, 30)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&box, &move);
    // From 100,10 on the strip to 130,30 the pointer went 30 right and 20 down, and the dialog
    // moves by the same amount.
    EXPECT_EQ(start + QPoint(30, 20), box.pos());
    QTest::mouseRelease(&box, Qt::LeftButton, Qt::NoModifier, QPoint(130, 30));
}

TEST(Dialogs, ConfirmAnswersOneForOkAndZeroForCancelOrClose)
{
    const struct {
        const char* how;
        int expected;
    } cases[] = {{"ok", 1}, {"cancel", 0}, {"close", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        QWidget parent;
        const std::string how = c.how;
        // Queued before confirm() is called, because confirm() returns only once the box is
        // answered. The lambda then runs inside the box's own event loop and plays the user.
        QTimer::singleShot(0, [how] {
            auto* box = qobject_cast<MyMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(nullptr, box);
            EXPECT_EQ(QStringLiteral("Delete the device?"), box->messageLabel()->text());
            if (how == "ok") {
                QTest::mouseClick(box->okButton(), Qt::LeftButton);
            } else if (how == "cancel") {
                QTest::mouseClick(box->cancelButton(), Qt::LeftButton);
            } else {
                QTest::mouseClick(box->closeButton(), Qt::LeftButton, Qt::NoModifier, QPoint(3, 3));
            }
        });
        EXPECT_EQ(c.expected, MyMessageBox::confirm(&parent, QStringLiteral("Confirm"),
                                                    QStringLiteral("Delete the device?")));
        // A deferred delete is carried out by an event loop, and this test does not return to one,
        // so the pending deletions are sent by hand before looking for leftovers.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(parent.findChildren<MyMessageBox*>().isEmpty());  // the box deleted itself
    }
}

TEST(ScrollView, ContentSpansTheWidthAndAtLeastTheHeight)
{
    QWidget parent;
    BaseScrollView view(&parent);
    view.resize(400, 300);
    view.contentWidget()->resize(10, 100);
    view.updateContent();
    // The width is the view's less 8, 400 - 8 = 392, whatever the content had. The height is the
    // larger of the two: 100 is raised to 300, while the 500 below is kept.
    EXPECT_EQ(QSize(392, 300), view.contentWidget()->size());
    view.contentWidget()->setFixedHeight(500);
    // Needed after each change of the content's height; the view is brought up to date by this
    // call.
    view.updateContent();
    EXPECT_EQ(QSize(392, 500), view.contentWidget()->size());
    EXPECT_EQ(QColor(32, 34, 36), view.contentWidget()->palette().color(QPalette::Window));
    // After release() there is no content widget, and contentWidget() reports that as null.
    view.release();
    EXPECT_EQ(nullptr, view.contentWidget());
    view.updateContent();  // logged, nothing else
}

TEST(SplitLine, HeightsAndWidths)
{
    QWidget parent;
    parent.resize(300, 100);
    // Two strips of equal height need an even total, so an odd thickness is rounded up: 3 gives a
    // height of 4, with the second strip at y 2 and 2 high. Even values stay as they are.
    const struct {
        int thickness;
        int height;
    } two[] = {{1, 2}, {2, 2}, {3, 4}, {4, 4}};
    for (const auto& t : two) {
        SplitLine line(&parent, QColor(0, 0, 0), QColor(50, 52, 54), t.thickness);
        EXPECT_EQ(QSize(300, t.height), line.size()) << t.thickness;
        EXPECT_EQ(QRect(0, t.height / 2, 300, t.height / 2), line.secondStrip()->geometry());
    }
    // Without colours and thickness the line is 2 high, black above dark grey.
    SplitLine plain(&parent);
    EXPECT_EQ(2, plain.height());
    EXPECT_EQ(QColor(0, 0, 0), plain.firstStrip()->palette().color(QPalette::Window));
    EXPECT_EQ(QColor(50, 52, 54), plain.secondStrip()->palette().color(QPalette::Window));
    // With one colour there is no second strip, so nothing has to be halved and the odd thickness
    // 3 is kept.
    SplitLine one(&parent, QColor(1, 2, 3), 3);
    EXPECT_EQ(QSize(300, 3), one.size());
    EXPECT_EQ(nullptr, one.secondStrip());
    parent.show();  // resize events reach shown widgets
    parent.resize(500, 100);
    // The width is taken from the parent once, at construction. An owner that grows must resize
    // the line itself, and the strip then follows.
    EXPECT_EQ(300, one.width());  // the parent does not drag the line along
    one.resize(450, 3);
    EXPECT_EQ(450, one.firstStrip()->width());
}

TEST(ProgressSlider, AClickSeeksWhereItLandsButNotToTheEnd)
{
    const struct {
        int min, max, width, x;
        Qt::MouseButton button;
        int start;
        int value;
        bool emitted;
    } cases[] = {
        {0, 100, 200, 50, Qt::LeftButton, 0, 25, true},
        {0, 100, 200, 199, Qt::LeftButton, 0, 98, true},
        {0, 100, 200, 0, Qt::LeftButton, 0, 0, false},
        {0, 2, 200, 150, Qt::LeftButton, 1, 0, true},
        {0, 2, 200, 150, Qt::LeftButton, 0, 0, false},
        {0, 100, 200, 50, Qt::RightButton, 10, 10, false},
        {1000, 1000000000, 1000, 999, Qt::LeftButton, 1000, 999000001, true},  // no overflow on long ranges
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        QWidget parent;
        ProgressSlider s(Qt::Horizontal, &parent);
        s.setRange(c.min, c.max);
        // The starting value decides whether a signal is due: with the range 0 to 2 the click
        // leads to 0, which is reported from 1 but not from 0.
        s.setValue(c.start);
        s.resize(c.width, 20);
        QSignalSpy seek(&s, &ProgressSlider::sgnProgressSeek);
        QTest::mousePress(&s, c.button, Qt::NoModifier, QPoint(c.x, 10));
        // Press and release together must give one seek at most, so the count is taken after both.
        QTest::mouseRelease(&s, c.button, Qt::NoModifier, QPoint(c.x, 10));
        EXPECT_EQ(c.value, s.value());
        ASSERT_EQ(c.emitted ? 1 : 0, seek.count());
        if (c.emitted) {
            EXPECT_EQ(c.value, seek.at(0).at(0).toInt());
        }
    }
    QWidget parent;
    ProgressSlider s(Qt::Horizontal, &parent);
    s.setRange(0, 100);
    s.resize(200, 20);
    // The press in the middle would seek to 50 if the slider were enabled.
    s.setEnabled(false);
    QTest::mousePress(&s, Qt::LeftButton, Qt::NoModifier, QPoint(100, 10));
    EXPECT_EQ(0, s.value());
}

TEST(SearchBars, QueryAndFocusSignals)
{
    QWidget window;
    window.resize(400, 100);
    SearchDeviceBar devices(&window);
    ASSERT_EQ(0, devices.init());
    EXPECT_EQ(QSize(348, 34), devices.size());
    EXPECT_FALSE(devices.lineEdit()->isReadOnly());
    QSignalSpy search(&devices, &SearchDeviceBar::sgnSearchDevice);
    QTest::keyClicks(devices.lineEdit(), QStringLiteral("SN0042"));
    QTest::mouseClick(devices.queryButton(), Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    ASSERT_EQ(1, search.count());
    EXPECT_EQ(QStringLiteral("SN0042"), search.at(0).at(0).toString());
    // The device bar empties its field after a query, while the date bar below keeps its text, so
    // the same date can be queried again.
    EXPECT_TRUE(devices.text().isEmpty());

    SearchBar dates(&window);
    ASSERT_EQ(0, dates.init());
    dates.move(0, 40);
    // The date cannot be typed; it gets in through setText(), as below.
    EXPECT_TRUE(dates.lineEdit()->isReadOnly());
    QSignalSpy dateSearch(&dates, &SearchBar::sgnSearch);
    QSignalSpy focusIn(&dates, &SearchBar::sgnFocusIn);
    QSignalSpy focusOut(&dates, &SearchBar::sgnFocusOut);
    QTest::mouseClick(dates.queryButton(), Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    ASSERT_EQ(1, dateSearch.count());
    // A query without a date is sent all the same, with an empty text.
    EXPECT_TRUE(dateSearch.at(0).at(0).toString().isEmpty());
    dates.setText(QStringLiteral("2017-03-05"));
    QTest::mouseClick(dates.queryButton(), Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    EXPECT_EQ(QStringLiteral("2017-03-05"), dateSearch.at(1).at(0).toString());
    EXPECT_EQ(QStringLiteral("2017-03-05"), dates.text());  // kept
    // Focus moves only within a shown window, so the window appears just before the focus checks.
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::mouseClick(dates.lineEdit(), Qt::LeftButton);
    EXPECT_EQ(1, focusIn.count());
    // Makes sure the date field holds the focus, so that moving it to the other bar is a real loss
    // of focus and reported once.
    dates.lineEdit()->setFocus();
    devices.lineEdit()->setFocus();
    EXPECT_EQ(1, focusOut.count());
}

TEST(Calendar, OffersNothingBefore2010)
{
    QWidget parent;
    Calendar c(&parent);
    c.init();
    EXPECT_EQ(QDate(2010, 1, 1), c.minimumDate());
    // One day before the minimum: the selection is moved to the first allowed day instead of being
    // refused.
    c.setSelectedDate(QDate(2009, 12, 31));
    EXPECT_EQ(QDate(2010, 1, 1), c.selectedDate());
    EXPECT_EQ(QCalendarWidget::NoVerticalHeader, c.verticalHeaderFormat());
    QSignalSpy clicked(&c, &Calendar::sgnClicked);
    // Emits the base class's signal directly, as a click on a day would, to show that it is passed
    // on as sgnClicked with the same date.
    emit c.clicked(QDate(2017, 3, 5));
    ASSERT_EQ(1, clicked.count());
    EXPECT_EQ(QDate(2017, 3, 5), clicked.at(0).at(0).toDate());
}

TEST(DateHelpers, LocalTimeUnderTwoZones)
{
    const char* old = std::getenv("TZ");
    // Copied, because setenv() may invalidate the pointer from getenv(). The pointer is later
    // compared with null only, which tells an unset TZ from an empty one.
    const std::string saved = old ? old : "";
    const struct {
        const char* tz;
        const char* epoch;
        const char* sample;  // 1488672249 = 2017-03-05 00:04:09 UTC
    } zones[] = {{"CST-8", "1970-01-01 08:00:00", "2017-03-05 08:04:09"},
                 {"UTC0", "1970-01-01 00:00:00", "2017-03-05 00:04:09"}};
    for (const auto& z : zones) {
        SCOPED_TRACE(z.tz);
        setenv("TZ", z.tz, 1);
        // The C library takes over a changed TZ reliably only after this call.
        tzset();
        EXPECT_EQ(QString::fromLatin1(z.epoch), timeTToString(0));
        EXPECT_EQ(QString::fromLatin1(z.sample), timeTToString(1488672249u));
        // Read before the helper, so the helper's time can be equal or a little later but not
        // earlier.
        const unsigned before = static_cast<unsigned>(std::time(nullptr));
        const QString now = getCurrentTime();
        const unsigned t = getCurrentTimeT();
        EXPECT_GE(t, before);
        EXPECT_LE(t - before, 5u);
        // The text was taken before t, so the clock may have moved on by a second in between.
        EXPECT_TRUE(now == timeTToString(t) || now == timeTToString(t - 1)) << now.toStdString();
        const QString today = getTodayBeginTime();
        EXPECT_TRUE(today.endsWith(QStringLiteral(" 00:00:00")));
        EXPECT_EQ(now.left(10), today.left(10));
    }
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    // Brings the restored zone into effect, so tests that run later in this process see the old
    // one.
    tzset();
}
