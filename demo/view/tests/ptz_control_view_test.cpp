// The pan-tilt-zoom panel: a click is one step, a held press starts and its
// end (release, leave, hide, disable, the window losing the focus) stops,
// once; the arrow folds the panel.
#include <gtest/gtest.h>

#include <QEvent>
#include <QSignalSpy>
#include <QTest>

#include <mutex>
#include <string>
#include <vector>

#include "demo_ctrl/demo_records.h"
#include "demo_view/ptz_control_view.h"
#include "demo_widgets/icon_btn.h"
#include "testsupport/demo_run_folder.h"

namespace {

struct PtzPanel : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(run.enter(QStringLiteral(QZ_DEMO_RUN_DIR)));
        // The sink captures the fixture and appends under the lock, so a test must take the same
        // lock before it reads the lines.
        setDemoLogSink([this](const char* l) {
            std::lock_guard<std::mutex> g(lock);
            lines.push_back(l);
        });
        view = new PtzControlView(nullptr);
        ASSERT_EQ(0, view->init());
        view->setShowWhole(true);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    }
    void TearDown() override
    {
        // The panel goes first, while the sink and its lines still exist; the sink is then removed
        // because it points into this fixture.
        delete view;
        setDemoLogSink(nullptr);
    }
    // Turns each recorded signal into a pair of direction and action. The tests expect action 0
    // for a single step, 1 for a start and 2 for a stop.
    std::vector<std::pair<int, int>> commands(QSignalSpy& spy)
    {
        std::vector<std::pair<int, int>> out;
        for (const auto& args : spy) out.emplace_back(args.at(0).toInt(), args.at(1).toInt());
        return out;
    }
    QPoint centre(QWidget* w) const { return w->rect().center(); }
    // Presses the button and fires its long-press timeout by name instead of waiting for it. The
    // button stays pressed, so the caller has to end the hold.
    void hold(IconBtn* b)
    {
        QTest::mousePress(b, Qt::LeftButton, Qt::NoModifier, centre(b));
        QMetaObject::invokeMethod(b, "longPressTimeOut");
    }
    DemoRunFolder run;
    PtzControlView* view = nullptr;
    std::mutex lock;
    std::vector<std::string> lines;
};

}  // namespace

TEST_F(PtzPanel, AClickIsOneStep)
{
    QSignalSpy spy(view, &PtzControlView::sgnPtzControl);
    QTest::mouseClick(view->directionButton(7), Qt::LeftButton, Qt::NoModifier, centre(view->directionButton(7)));
    // Comparing the whole list also proves that a click sends no start or stop beside its step.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{7, 0}}), commands(spy));
    EXPECT_EQ(QSize(246, 209), view->size());
}

TEST_F(PtzPanel, AHeldPressStartsAndEveryEndStopsOnce)
{
    struct End {
        const char* name;
        std::function<void(IconBtn*)> finish;
    };
    // Declared ahead of the table because the last entry's lambda holds a reference to it.
    QWidget other;
    other.resize(40, 40);
    const End ends[] = {
        {"release", [&](IconBtn* b) { QTest::mouseRelease(b, Qt::LeftButton, Qt::NoModifier, centre(b)); }},
        {"release outside", [&](IconBtn* b) { QTest::mouseRelease(b, Qt::LeftButton, Qt::NoModifier, QPoint(-40, -40)); }},
        {"leave", [&](IconBtn* b) {
             // The event is sent straight to the button, so the case doesn't depend on where the
             // real pointer is.
             QEvent leave(QEvent::Leave);
             QCoreApplication::sendEvent(b, &leave);
         }},
        {"hide", [&](IconBtn* b) { b->hide(); }},
        {"disable", [&](IconBtn* b) { b->setBtnEnabled(false); }},
        {"panel hidden", [&](IconBtn*) { view->hide(); }},
        // Another window takes the focus while the button is held.
        {"window deactivated", [&](IconBtn*) {
             other.show();
             other.activateWindow();
             // A failed ASSERT returns from this lambda only; the loop goes on to its own checks.
             ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
         }},
    };
    // Each round takes the next button: the seven ends use directions 0 to 6, and the modulo keeps
    // the index within the eight.
    int direction = 0;
    for (const End& e : ends) {
        IconBtn* b = view->directionButton(direction);
        // A new spy for each round, made before the press, holds that round's commands only.
        QSignalSpy spy(view, &PtzControlView::sgnPtzControl);
        other.hide();
        // The panel must be the active window before the hold, or the last case would have no
        // focus to take away.
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view)) << e.name;
        hold(b);
        e.finish(b);
        // A late release after the end starts nothing and stops nothing again.
        QTest::mouseRelease(b, Qt::LeftButton, Qt::NoModifier, centre(b));
        // For the third end, "leave", direction is 2 and the list must be {2, 1}, {2, 2}: one
        // start, then one stop, with the late release adding nothing.
        EXPECT_EQ((std::vector<std::pair<int, int>>{{direction, 1}, {direction, 2}}), commands(spy)) << e.name;
        // Undoes what the hide, disable and panel cases changed, so that the next round starts
        // from a visible panel.
        b->show();
        b->setBtnEnabled(true);
        view->show();
        direction = (direction + 1) % 8;
    }
    std::lock_guard<std::mutex> g(lock);
    bool press = false, release = false;
    for (const auto& l : lines) {
        press = press || l.find("slotPtzUpLongPress-press") != std::string::npos;
        release = release || l.find("slotPtzUpLongPress-release") != std::string::npos;
    }
    EXPECT_TRUE(press && release);
}

TEST_F(PtzPanel, TheArrowFoldsAndUnfolds)
{
    // SetUp unfolded the panel. Folding it before the spy exists keeps this change out of the
    // count below.
    view->setShowWhole(false);
    QSignalSpy spy(view, &PtzControlView::sgnShowWhole);
    view->slotArrowClicked();
    EXPECT_TRUE(view->isShowWhole());
    EXPECT_TRUE(view->arrowButton()->iconPath().endsWith(QStringLiteral("down")));
    QTest::mouseClick(view->arrowButton(), Qt::LeftButton, Qt::NoModifier, centre(view->arrowButton()));
    EXPECT_FALSE(view->isShowWhole());
    EXPECT_TRUE(view->arrowButton()->iconPath().endsWith(QStringLiteral("up")));
    // Fatal, since the lines below index both entries: true from the direct slot call, false from
    // the real click.
    ASSERT_EQ(2, spy.count());
    EXPECT_TRUE(spy.at(0).at(0).toBool());
    EXPECT_FALSE(spy.at(1).at(0).toBool());
}
