// The picture button: which image each state shows over the flag sets the
// pages use, click against long press (the 450 ms timer fired by the test),
// and the end of every long press that started.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "demo_ctrl/demo_records.h"
#include "demo_widgets/icon_btn.h"
#include "widget_events.h"

namespace {

// Drives one picture button through real Qt mouse, enter and leave events and checks the image
// path it reports, its signals and its long-press timer. Tables of steps or endings run against a
// fresh button each time, so no state carries over between cases. The long press is not waited
// for: the timer is found by its object name, checked, stopped, and its timeout slot called
// directly. Image paths are relative, so the tests have to run from the folder that holds Skin.
const QString kBase = QStringLiteral("Skin/real-time vedio/video_icon_takevideo");

// One user or program action; a case is a sequence of these, so it can show how earlier states
// such as hover persist under later ones.
enum Step { Enter, Leave, Press, Release, Disable, Enable, ProgressOn, ProgressOff };

void apply(IconBtn* b, Step s)
{
    // The centre lies within the button at any size its image gives it, so a release here counts
    // as a release inside.
    const QPoint inside(b->width() / 2, b->height() / 2);
    switch (s) {
    case Enter: sendEnter(b); break;
    case Leave: sendLeave(b); break;
    case Press: QTest::mousePress(b, Qt::LeftButton, Qt::NoModifier, inside); break;
    case Release: QTest::mouseRelease(b, Qt::LeftButton, Qt::NoModifier, inside); break;
    case Disable: b->setBtnEnabled(false); break;
    case Enable: b->setBtnEnabled(true); break;
    case ProgressOn: b->setInProgress(true); break;
    case ProgressOff: b->setInProgress(false); break;
    }
}

// Gives null when no child timer has this object name. fireLongPress() checks for that; the other
// callers use the pointer at once, so renaming the timer in the button breaks them all.
QTimer* longPressTimer(IconBtn* b) { return b->findChild<QTimer*>(QStringLiteral("longPressTimer")); }

// Fires the long-press timer the way its timeout does, after checking it runs for 450 ms.
void fireLongPress(IconBtn* b)
{
    // ASSERT leaves only this helper, not the test that called it, so callers still have to check
    // the trigger signals themselves.
    QTimer* t = longPressTimer(b);
    ASSERT_NE(nullptr, t);
    ASSERT_TRUE(t->isActive());
    EXPECT_EQ(450, t->interval());
    EXPECT_TRUE(t->isSingleShot());
    // A single-shot timer is already inactive when its timeout is delivered, so it is stopped
    // first to give the slot the same state. It also keeps a real timeout from arriving later.
    t->stop();
    // Called by name through the meta-object, so the slot need not be public. Button and test
    // share a thread, so it runs as a direct call and its signals are out when this returns.
    QMetaObject::invokeMethod(b, "longPressTimeOut");
}

}  // namespace

TEST(IconBtn, EachStateShowsItsImageWhereTheFlagsAllowIt)
{
    // The flags decide which state images exist, and the steps run in order on one button. A state
    // whose image is absent leaves the picture as it was: with 167, Disable on a new button still
    // shows _n.png.
    struct Case {
        int flags;
        std::vector<Step> steps;
        const char* shown;  // suffix of the image shown at the end
    };
    // Read together, the rows give the order of precedence: disabled beats in progress (31 with
    // ProgressOn, Disable shows _d.png), pressed beats in progress, and in progress beats hover.
    // Hover is also remembered while disabled: 15 with Enter, Disable, Enable ends at _p.png, not
    // _n.png.
    const Case cases[] = {
        {7, {}, "_n.png"},
        {7, {Enter}, "_p.png"},
        {7, {Enter, Press}, "_h.png"},
        {7, {Enter, Press, Release}, "_p.png"},
        {7, {Enter, Leave}, "_n.png"},
        {7, {Enter, Disable}, "_p.png"},  // no disabled image: the last one stays
        {7, {ProgressOn}, "_n.png"},
        {15, {Disable}, "_d.png"},
        {15, {Disable, Enable}, "_n.png"},
        {15, {Enter, Disable, Enable}, "_p.png"},
        {15, {Disable, Enter, Press}, "_d.png"},  // a disabled button ignores the mouse
        {31, {ProgressOn}, "_ing.png"},
        {31, {ProgressOn, Enter}, "_ing.png"},  // in progress wins over hover
        {31, {ProgressOn, Enter, Press}, "_h.png"},  // pressed wins over both
        {31, {ProgressOn, Disable}, "_d.png"},
        {31, {ProgressOn, ProgressOff, Enter}, "_p.png"},
        {167, {Enter}, "_p.png"},
        {167, {Enter, Press}, "_h.png"},
        {167, {Disable}, "_n.png"},
        {96, {Enter, Press}, "_n.png"},  // normal image only
        {96, {ProgressOn}, "_n.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("flags " + std::to_string(c.flags) + ", case ending " + c.shown);
        QWidget parent;
        // Owned by the parent declared just above, so each round ends with the button destroyed.
        auto* b = new IconBtn(&parent, kBase, c.flags);
        for (Step s : c.steps) {
            apply(b, s);
        }
        EXPECT_EQ(kBase + QLatin1String(c.shown), b->shownFile());
        // The button takes the size of the image it shows; both comparisons load the file again,
        // so a picture that was scaled or never loaded would differ.
        EXPECT_EQ(QImage(b->shownFile()).size(), b->size());
        EXPECT_EQ(QImage(b->shownFile()).size(), b->pixmap().size());
    }
}

TEST(IconBtn, MaskOpaqueAndCursor)
{
    // Declared before the buttons so that it is destroyed after them; the other way round it would
    // try to delete children that live on the stack.
    QWidget parent;
    IconBtn masked(&parent, QStringLiteral("Skin/real-time vedio/PTZ/up"), 167);
    EXPECT_FALSE(masked.mask().isEmpty());
    EXPECT_FALSE(masked.mask().contains(QPoint(0, 0)));  // a transparent corner takes no clicks
    EXPECT_TRUE(masked.mask().contains(QPoint(masked.width() / 2, masked.height() / 2)));
    // An opaque button must paint its whole rectangle itself, since Qt no longer clears the
    // background under it. The masked button must not claim that, as its corners are see-through.
    IconBtn opaque(&parent, QStringLiteral("Skin/common_icon_btn_play"), 96);
    EXPECT_TRUE(opaque.testAttribute(Qt::WA_OpaquePaintEvent));
    EXPECT_FALSE(masked.testAttribute(Qt::WA_OpaquePaintEvent));
    IconBtn plain(&parent, kBase, 7);
    EXPECT_TRUE(plain.mask().isEmpty());
    sendEnter(&plain);
    EXPECT_EQ(Qt::PointingHandCursor, plain.cursor().shape());
    // Leaving has to take the hand cursor away again, or the check on the disabled button below
    // would still find the one set by the first enter.
    sendLeave(&plain);
    plain.setBtnEnabled(false);
    sendEnter(&plain);
    EXPECT_NE(Qt::PointingHandCursor, plain.cursor().shape());
    QSignalSpy clicked(&plain, &IconBtn::clicked);
    QTest::mouseClick(&plain, Qt::LeftButton, Qt::NoModifier, QPoint(3, 3));
    // Disabling must stop the click itself, not just the picture and the cursor. The same click at
    // the same point counts once the button is enabled again, so the point is not the reason.
    EXPECT_EQ(0, clicked.count());
    plain.setBtnEnabled(true);
    QTest::mouseClick(&plain, Qt::LeftButton, Qt::NoModifier, QPoint(3, 3));
    EXPECT_EQ(1, clicked.count());
}

TEST(IconBtn, AMissingImageKeepsTheOldPictureAndLogsThePath)
{
    std::vector<std::string> lines;
    // The sink writes into the local vector by reference, so it must be taken out before that
    // vector goes. It is set before the button is built, so a failed load in the constructor would
    // be counted too.
    setDemoLogSink([&](const char* l) { lines.push_back(l); });
    QWidget parent;
    IconBtn b(&parent, kBase, 7);
    const QSize before = b.size();
    b.setIconPath(QStringLiteral("Skin/no_such_icon"));
    setDemoLogSink(nullptr);
    // A failed load changes neither size nor shown file. Without this a wrong path would shrink
    // the button to nothing.
    EXPECT_EQ(before, b.size());
    EXPECT_EQ(kBase + QStringLiteral("_n.png"), b.shownFile());
    // Exactly one line: the first path loads silently and the failed one is reported once. ASSERT
    // also protects the access to lines[0].
    ASSERT_EQ(1u, lines.size());
    // The logged path carries the state suffix, so it names the file that was tried and not only
    // the base.
    EXPECT_NE(std::string::npos,
              lines[0].find("[IconBtn::refreshIconStatu] load icon failed>iconPath[Skin/no_such_icon_n.png]\n"));
}

TEST(IconBtn, ClickAndLongPress)
{
    QWidget parent;
    auto* b = new IconBtn(&parent, QStringLiteral("Skin/real-time vedio/PTZ/left"), 167);
    QSignalSpy clicked(b, &IconBtn::clicked);
    QSignalSpy trigger(b, &IconBtn::longPressTrigger);
    const QPoint inside(b->width() / 2, b->height() / 2);

    // A short press is a click.
    QTest::mousePress(b, Qt::LeftButton, Qt::NoModifier, inside);
    // The press starts the timer and the release stops it; whichever comes first decides between
    // click and long press.
    EXPECT_TRUE(longPressTimer(b)->isActive());
    QTest::mouseRelease(b, Qt::LeftButton, Qt::NoModifier, inside);
    EXPECT_FALSE(longPressTimer(b)->isActive());
    EXPECT_EQ(1, clicked.count());
    EXPECT_EQ(0, trigger.count());

    // Held to the timer: true at once, false on release, no click.
    QTest::mousePress(b, Qt::LeftButton, Qt::NoModifier, inside);
    fireLongPress(b);
    ASSERT_EQ(1, trigger.count());
    EXPECT_TRUE(trigger.at(0).at(0).toBool());
    QTest::mouseRelease(b, Qt::LeftButton, Qt::NoModifier, inside);
    ASSERT_EQ(2, trigger.count());
    EXPECT_FALSE(trigger.at(1).at(0).toBool());
    // Still the one click from the short press: once the long press has been reported, the release
    // only ends it.
    EXPECT_EQ(1, clicked.count());

    // Released outside or with another button: no click.
    QTest::mousePress(b, Qt::LeftButton, Qt::NoModifier, inside);
    // Five pixels past the right edge. The press alone does not make a click; the release must
    // also land on the button.
    QTest::mouseRelease(b, Qt::LeftButton, Qt::NoModifier, QPoint(b->width() + 5, 1));
    QTest::mousePress(b, Qt::RightButton, Qt::NoModifier, inside);
    QTest::mouseRelease(b, Qt::RightButton, Qt::NoModifier, inside);
    EXPECT_EQ(1, clicked.count());

    // Without the flag no timer runs.
    IconBtn plain(&parent, kBase, 7);
    QTest::mousePress(&plain, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    // The timer object exists even with flags 7, it just is not started by a press.
    EXPECT_FALSE(longPressTimer(&plain)->isActive());
}

// However a long press that was reported ends, its end is reported once.
TEST(IconBtn, EveryLongPressThatFiredEndsExactlyOnce)
{
    struct Case {
        // The pointer is passed by reference so that the destruction case can set it to null and
        // tell the loop that no button is left to check.
        const char* name;
        std::function<void(IconBtn*&, QWidget*)> end;
    };
    const Case cases[] = {
        {"release inside", [](IconBtn*& b, QWidget*) { QTest::mouseRelease(b, Qt::LeftButton, Qt::NoModifier, QPoint(3, 3)); }},
        {"release outside",
         [](IconBtn*& b, QWidget*) { QTest::mouseRelease(b, Qt::LeftButton, Qt::NoModifier, QPoint(-20, -20)); }},
        {"release with another button",
         [](IconBtn*& b, QWidget*) { QTest::mouseRelease(b, Qt::RightButton, Qt::NoModifier, QPoint(3, 3)); }},
        {"leave", [](IconBtn*& b, QWidget*) { sendLeave(b); }},
        {"hide", [](IconBtn*&, QWidget* parent) { parent->hide(); }},
        {"disable", [](IconBtn*& b, QWidget*) { b->setBtnEnabled(false); }},
        {"destruction", [](IconBtn*& b, QWidget*) {
             delete b;
             b = nullptr;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget parent;
        // The parent has to be shown, because hiding a parent sends hide events only to children
        // that were visible.
        parent.resize(100, 100);
        auto* b = new IconBtn(&parent, QStringLiteral("Skin/real-time vedio/PTZ/right"), 167);
        parent.show();
        ASSERT_TRUE(b->isVisible());
        std::vector<bool> trigger;
        int clicks = 0;
        // Collected in plain locals that outlive the button in the destruction case, where the
        // closing false is emitted while it is being deleted.
        QObject::connect(b, &IconBtn::longPressTrigger, [&](bool on) { trigger.push_back(on); });
        QObject::connect(b, &IconBtn::clicked, [&] { ++clicks; });
        QTest::mousePress(b, Qt::LeftButton, Qt::NoModifier, QPoint(3, 3));
        fireLongPress(b);
        QMetaObject::invokeMethod(b, "longPressTimeOut");  // a late second timeout starts nothing new
        c.end(b, &parent);
        // Ended by that step itself, not by a release that may never come.
        EXPECT_EQ((std::vector<bool>{true, false}), trigger);
        // Null only after the destruction case.
        if (b) {
            EXPECT_FALSE(longPressTimer(b)->isActive());
            // The left button's release that follows ends nothing twice and clicks nothing.
            QTest::mouseRelease(b, Qt::LeftButton, Qt::NoModifier, QPoint(3, 3));
        }
        EXPECT_EQ((std::vector<bool>{true, false}), trigger);
        EXPECT_EQ(0, clicks);
    }
}

// The counterpart of the test above: leaving before the timeout cancels the press altogether. Even
// a timeout that arrives late finds no press to report, so neither true nor false is sent.
TEST(IconBtn, APressEndedBeforeTheTimerNeverStartsALongPress)
{
    QWidget parent;
    auto* b = new IconBtn(&parent, QStringLiteral("Skin/real-time vedio/PTZ/down"), 167);
    QSignalSpy trigger(b, &IconBtn::longPressTrigger);
    QTest::mousePress(b, Qt::LeftButton, Qt::NoModifier, QPoint(3, 3));
    sendLeave(b);
    EXPECT_FALSE(longPressTimer(b)->isActive());
    QMetaObject::invokeMethod(b, "longPressTimeOut");
    EXPECT_EQ(0, trigger.count());
}
