// The record playback page offscreen, with its controller's kit play object
// replaced (the page's calls are seen with their arguments) and the kit's
// reports made from a thread of the test's own: the layout, the slider's
// range and seeks, the status table, pause and resume by clicks on the
// picture, the reset on hiding, the key dialog and the way back.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest/QTest>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "demo_ctrl/devices_list_ctrl.h"
#include "demo_ctrl/record_list_ctrl.h"
#include "demo_view/record_play_view.h"
#include "demo_view/video_widget.h"
#include "demo_widgets/icon_btn.h"
#include "demo_widgets/scroll_view.h"
#include "demo_widgets/text_buttons.h"
#include "testsupport/demo_api_fixture.h"
#include "testsupport/demo_run_folder.h"
#include "testsupport/fake_record_play.h"
#include "testsupport/qt_wait.h"

// GoogleTest looks PrintTo up through the argument's own namespace, so the overload has to sit
// where QString is declared. The two macros open that namespace when Qt is built with one and
// expand to nothing otherwise.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

using testsupport::waitForEvents;

// Joins before returning, so the lambdas passed in may capture test locals by reference. Whatever
// f queued for the GUI thread is still undelivered at that point; the caller has to run the event
// loop, for example with waitForEvents().
void onForeignThread(const std::function<void()>& f)
{
    std::thread t(f);
    t.join();
}

// Replaces the controller factory, so the page drives the fake instead of the real kit. The raw
// pointer is kept only for looking at calls and making reports; the tests never delete it. It
// stays null until the factory has run, which SetUp() checks after init().
class TestPage : public RecordPlayView {
public:
    using RecordPlayView::RecordPlayView;
    FakeKitRecordPlay* fake = nullptr;

protected:
    RecordPlayCtrl* makeController() override
    {
        fake = new FakeKitRecordPlay;
        return fake;
    }
};

// The times are taken as plain text so that a test can pass one that does not parse. The name and
// the region id both carry the index: cloud calls are recognised by "reg-N", device calls by
// "file-N".
RecordInfo* record(int index, const char* begin, const char* end)
{
    auto* r = new RecordInfo;
    r->listIndex = index;
    r->deviceId = QStringLiteral("SNP1");
    r->channelId = 1;
    r->recordName = QStringLiteral("file-%1").arg(index);
    r->recordRegionId = QStringLiteral("reg-%1").arg(index);
    r->beginTime = QLatin1String(begin);
    r->endTime = QLatin1String(end);
    return r;
}

bool has(const std::vector<std::string>& calls, const std::string& prefix)
{
    // rfind() with position 0 can match only at the start, so this tests a prefix. Callers leave
    // out trailing arguments they do not want to pin down.
    for (const auto& c : calls) {
        if (c.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

}  // namespace

// Gives each test a shown page of 1022 by 670, one device with a key and three records: a normal
// one, one of no length and one whose begin does not parse. The device and record lists are
// singletons that outlive a test, so they are emptied both before filling and in TearDown().
class RecordPlayPage : public ApiCtrlSim {
protected:
    void SetUp() override
    {
        ApiCtrlSim::SetUp();
        // A fatal assertion in the base SetUp() returns only from that function, so the failure
        // has to be asked for here before building on it.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(run.enter(QStringLiteral(QZ_DEMO_RUN_DIR)));
        auto* d = new DeviceChannelInfo(QStringLiteral("SNP1"));
        // The key is expected again in the recorded play calls, which shows that the page found
        // the device by the record's deviceId.
        d->decryptKey = QStringLiteral("KEYP");
        DevicesListCtrl::getInstance()->clearDevicesList();
        DevicesListCtrl::getInstance()->getDevicesList()->append(d);
        auto* list = RecordListCtrl::getInstance()->getRecordList();
        RecordListCtrl::getInstance()->clearRecordList();
        // 08:15:00 to 08:20:30 is 5 minutes 30 seconds, the 330 that the slider tests expect as
        // maximum.
        list->append(record(0, "2024-03-05 08:15:00", "2024-03-05 08:20:30"));
        list->append(record(1, "2024-03-05 10:00:00", "2024-03-05 10:00:00"));
        list->append(record(2, "not a time", "2024-03-05 10:00:00"));
        window.resize(1022, 670);
        page = new TestPage(&window);
        ASSERT_EQ(0, page->init());
        ASSERT_NE(nullptr, page->fake);
        fake = page->fake;
        window.show();
        page->refreshLayout();
    }
    void TearDown() override
    {
        // The page goes while its parent window, a fixture member, still exists. A deleted child
        // takes itself off its parent, so the window does not delete it a second time. After an
        // early SetUp() failure the pointer is null and the delete does nothing.
        delete page;
        RecordListCtrl::getInstance()->clearRecordList();
        DevicesListCtrl::getInstance()->clearDevicesList();
        ApiCtrlSim::TearDown();
    }
    QString status() const { return page->statusLabel()->text(); }
    // The kit's reports arrive queued: wait until the page shows the last one.
    void report(const std::function<void()>& kit, const QString& last)
    {
        // Several reports may be made in one call; only the last one's message is waited for. The
        // assertion leaves this helper, not the calling test.
        onForeignThread(kit);
        ASSERT_TRUE(waitForEvents([&] { return status() == QStringLiteral("Status>>>") + last; })) << status().toStdString();
    }
    // A click where the user sees the picture, through the window (the
    // picture's own widget lets it through to the video area).
    void clickPicture()
    {
        // Sending the click to the window handle leaves it to Qt to find the widget under the
        // point, as for a real mouse. (40, 40) is near the corner of the 1018 by 534 area, far
        // from the play button at its centre.
        const QPoint at = page->videoArea()->mapTo(&window, QPoint(40, 40));
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, at);
        QCoreApplication::processEvents();
    }

    DemoRunFolder run;
    QWidget window;
    TestPage* page = nullptr;
    FakeKitRecordPlay* fake = nullptr;
};

TEST_F(RecordPlayPage, LayoutOfA1022By670Page)
{
    const int w = 1022, h = 670;
    ASSERT_EQ(QSize(w, h), page->size());
    // The video area ends where the 50-pixel control strip begins: 86 + (670 - 136) = 620 = 670 -
    // 50.
    EXPECT_EQ(QRect(2, 86, w - 4, h - 136), page->videoArea()->geometry());
    EXPECT_EQ(page->videoArea()->rect(), page->picture()->geometry());
    EXPECT_EQ(QPoint(22, 6), page->backButton()->pos());
    EXPECT_EQ(QStringLiteral("Back to Records List"), page->backButton()->textLabel()->text());
    // The button takes its size from its skin image, so the positions below are worked out from
    // its real width. A width of 0 would mean that no image was loaded.
    const int f = page->fullScreenButton()->width();
    ASSERT_GT(f, 0);
    // The slider starts at 104 and so ends at w - f - 144, 28 pixels before the end label at w - f
    // - 116.
    EXPECT_EQ(QSize(w - f - 248, 10), page->slider()->size());
    EXPECT_EQ(QPoint(104, h - 50 + 20), page->slider()->pos());
    EXPECT_EQ(w - f - 40, page->fullScreenButton()->x());
    EXPECT_EQ(h - 50 + (50 - page->fullScreenButton()->height()) / 2, page->fullScreenButton()->y());
    EXPECT_EQ(30, page->beginLabel()->x());
    EXPECT_EQ(w - f - 116, page->endLabel()->x());
    // The play button: a child of the video area, centred, hidden at first.
    EXPECT_EQ(page->videoArea(), page->playButton()->parentWidget());
    // isVisibleTo() tells whether the button would show if the page did, so the answer does not
    // depend on the page being on screen.
    EXPECT_FALSE(page->playButton()->isVisibleTo(page));
    EXPECT_EQ(page->videoArea()->rect().center().x(), page->playButton()->geometry().center().x());
    EXPECT_FALSE(page->slider()->isEnabled());
    EXPECT_EQ(1, page->slider()->singleStep());
    EXPECT_EQ(QStringLiteral("Begin time"), page->beginLabel()->text());
    EXPECT_EQ(QStringLiteral("End time"), page->endLabel()->text());
    page->setShowInfo(QStringLiteral("Loading video..."));
    // QRect::right() is x + width - 1, hence the + 1. The label's edge lies 16 pixels inside the
    // page, at 1006.
    EXPECT_EQ(w - 16, page->statusLabel()->geometry().right() + 1);
}

TEST_F(RecordPlayPage, RecordTimesSetTheSliderAndThePositionStartsFromThePreviousBegin)
{
    page->showCloudRecordPlayView(0);
    EXPECT_TRUE(page->isVisible());
    EXPECT_EQ(0, page->slider()->minimum());
    EXPECT_EQ(330, page->slider()->maximum());
    EXPECT_EQ(QStringLiteral("08:15:00"), page->beginLabel()->text());
    EXPECT_EQ(QStringLiteral("08:20:30"), page->endLabel()->text());
    // The position is taken from the begin time held before the new record is read, so the first
    // play has none to take.
    EXPECT_FALSE(page->position().isValid());  // no record before
    EXPECT_EQ(QStringLiteral("Status>>>Loading video..."), status());
    EXPECT_EQ(std::vector<std::string>{"playCloud " + kToken + " SNP1 1 KEYP reg-0 0 1000 86400"}, fake->calls);

    // A record of no length still has a slider of 0 to 1; the position is
    // the previous record's begin until the first report.
    fake->calls.clear();
    page->showDeviceRecordPlayView(1);
    EXPECT_EQ(0, page->slider()->minimum());
    EXPECT_EQ(1, page->slider()->maximum());
    EXPECT_EQ(QDateTime::fromString(QStringLiteral("2024-03-05 08:15:00"), QStringLiteral("yyyy-MM-dd hh:mm:ss")),
              page->position());
    ASSERT_EQ(1u, fake->calls.size());
    // Device playback names the file where cloud playback names the region. The prefix stops
    // before the remaining arguments, which are not checked here.
    EXPECT_TRUE(has(fake->calls, "playDeviceRecord " + kToken + " SNP1 KEYP 1 file-1 ")) << fake->calls[0];

    // A begin that is no time: empty label, slider 0 to 1.
    page->showDeviceRecordPlayView(2);
    EXPECT_EQ(QString(), page->beginLabel()->text());
    EXPECT_EQ(QStringLiteral("10:00:00"), page->endLabel()->text());
    EXPECT_EQ(1, page->slider()->maximum());

    // An index no record has: the kit is not asked, the play fails.
    fake->calls.clear();
    // The list holds only indexes 0 to 2. The failure reaches the status line through the event
    // loop, so it has to be waited for, and the previous record's end time must not stay on show.
    page->showCloudRecordPlayView(9);
    EXPECT_FALSE(has(fake->calls, "playCloud"));
    ASSERT_TRUE(waitForEvents([&] { return status() == QStringLiteral("Status>>>Play failed!"); })) << status().toStdString();
    EXPECT_EQ(QString(), page->endLabel()->text());
}

TEST_F(RecordPlayPage, SeeksShowTheTargetTimeAndAskTheKitForTheOffset)
{
    page->showCloudRecordPlayView(0);
    // The slider is disabled until play has begun, so the start report has to come before any
    // seek.
    report([&] { fake->onPlayBegan(0); }, QStringLiteral("Start play."));
    ASSERT_TRUE(page->slider()->isEnabled());
    fake->calls.clear();
    // 90 seconds after 08:15:00 is 08:16:30. The user sees the clock time, while the kit is given
    // the offset in seconds.
    page->slotProgressSeek(90);
    EXPECT_EQ(QStringLiteral("Status>>>seek to 08:16:30"), status());
    EXPECT_EQ(std::vector<std::string>{"seek 90"}, fake->calls);

    // A click on the slider seeks to the value under it.
    fake->calls.clear();
    QSignalSpy seeks(page->slider(), &ProgressSlider::sgnProgressSeek);
    // Half the width of a 0 to 330 slider is about 165; the tolerance takes up the rounding from
    // pixels to values. The checks that follow use the value actually reported, so they stay
    // exact.
    QTest::mouseClick(page->slider(), Qt::LeftButton, {}, QPoint(page->slider()->width() / 2, 5));
    ASSERT_EQ(1, seeks.count());
    const int value = seeks.at(0).at(0).toInt();
    EXPECT_NEAR(165, value, 2);
    EXPECT_EQ(std::vector<std::string>{"seek " + std::to_string(value)}, fake->calls);
    const QString target = QTime(8, 15).addSecs(value).toString(QStringLiteral("hh:mm:ss"));
    EXPECT_EQ(QStringLiteral("Status>>>seek to ") + target, status());
}

TEST_F(RecordPlayPage, StatusNumbersDriveMessagesAndControls)
{
    struct Row {
        int status;
        const char* message;
        bool buttonShown;
        bool sliderEnabled;
        bool stops;
    };
    // The rows run in order on one page, and some depend on what the row before left behind.
    // Status 4 does not touch the slider, so it is still enabled from status 1; after 7 has
    // disabled it, 6 must enable it again. Status 2 comes last because it moves the position,
    // which is checked after the loop.
    const Row rows[] = {
        {0, "Loading video...", false, true, false},   // unchanged
        {1, "Start play.", false, true, false},
        {4, "Pausing.", true, true, false},            // slider unchanged
        {5, "Resume.", false, true, false},
        {6, "Seek succeed.", false, true, false},
        {7, "Seek failed!", true, false, false},
        {6, "Seek succeed.", false, true, false},
        {3, "Play failed!", true, false, true},
        {1, "Start play.", false, true, false},
        {9, "Unknown status.", false, true, false},
        {2, "Record playback finished.", true, false, true},
    };
    page->showCloudRecordPlayView(0);
    // Enables the slider first, because the row for status 0 expects the controls to stay as they
    // were.
    page->slotPlayerStatusChanged(1);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.status);
        // Cleared for each row, so that a stop made by an earlier status is not counted for this
        // one.
        fake->calls.clear();
        page->slotPlayerStatusChanged(r.status);
        EXPECT_EQ(QStringLiteral("Status>>>") + QLatin1String(r.message), status());
        EXPECT_EQ(r.buttonShown, page->playButton()->isVisibleTo(page));
        EXPECT_EQ(r.sliderEnabled, page->slider()->isEnabled());
        EXPECT_EQ(r.stops, has(fake->calls, "stopCloud"));
    }
    // The end moved the position to the record's end first.
    EXPECT_EQ(QStringLiteral("08:20:30"), page->beginLabel()->text());
    EXPECT_EQ(330, page->slider()->value());
}

TEST_F(RecordPlayPage, TimeReportsMoveTheSliderAndTheEndJumpsToTheRecordsEnd)
{
    page->showCloudRecordPlayView(0);
    // The kit reports absolute times in seconds since the epoch, not offsets. The text is read as
    // local time; begin + 42 must therefore give slider value 42 and the label 08:15:42.
    const long begin = static_cast<long>(
        QDateTime::fromString(QStringLiteral("2024-03-05 08:15:00"), QStringLiteral("yyyy-MM-dd hh:mm:ss"))
            .toSecsSinceEpoch());
    // Both reports come from the same thread, so they are queued in this order and the start is
    // handled before the time.
    onForeignThread([&] {
        fake->onPlayBegan(0);
        fake->onPlayerTime(0, begin + 42);
    });
    ASSERT_TRUE(waitForEvents([&] { return page->slider()->value() == 42; })) << page->slider()->value();
    EXPECT_EQ(QStringLiteral("08:15:42"), page->beginLabel()->text());
    onForeignThread([&] { fake->onPlayFinished(0); });
    ASSERT_TRUE(waitForEvents([&] { return status() == QStringLiteral("Status>>>Record playback finished."); }));
    EXPECT_EQ(330, page->slider()->value());
    EXPECT_EQ(QStringLiteral("08:20:30"), page->beginLabel()->text());
    EXPECT_TRUE(page->playButton()->isVisibleTo(page));
    EXPECT_FALSE(page->controller()->isPlaying());

    // The play button plays the record again from its begin.
    fake->calls.clear();
    // The play has ended rather than paused, so the same button that resumes elsewhere must issue
    // a complete new play call here, with the slider back at 0.
    QTest::mouseClick(page->playButton(), Qt::LeftButton);
    EXPECT_FALSE(page->playButton()->isVisibleTo(page));
    EXPECT_EQ(0, page->slider()->value());
    EXPECT_EQ(std::vector<std::string>{"playCloud " + kToken + " SNP1 1 KEYP reg-0 0 1000 86400"}, fake->calls);
}

TEST_F(RecordPlayPage, ClicksOnThePicturePauseAndResume)
{
    page->showDeviceRecordPlayView(0);
    // Nothing plays yet: a click does nothing.
    fake->calls.clear();
    clickPicture();
    EXPECT_TRUE(fake->calls.empty());

    report([&] { fake->onPlayBegan(0); }, QStringLiteral("Start play."));
    clickPicture();
    EXPECT_EQ(std::vector<std::string>{"pause"}, fake->calls);
    EXPECT_TRUE(page->controller()->isPause());
    EXPECT_TRUE(page->playButton()->isVisibleTo(page));
    // Status 4 shows the play button. Its report has to be handled before the resume steps, or a
    // late one could bring the button back after they hid it.
    ASSERT_TRUE(waitForEvents([&] { return status() == QStringLiteral("Status>>>Pausing."); }));

    // A resume the kit refuses keeps the pause and the button.
    fake->calls.clear();
    // The fake now refuses the resume. The page may change its state only on the kit's answer, so
    // the pause and the button must both survive the click.
    fake->resumeAnswer = -1;
    clickPicture();
    EXPECT_EQ(std::vector<std::string>{"resume"}, fake->calls);
    EXPECT_TRUE(page->controller()->isPause());
    EXPECT_TRUE(page->playButton()->isVisibleTo(page));

    // The play button resumes a paused play.
    fake->calls.clear();
    fake->resumeAnswer = 0;
    QTest::mouseClick(page->playButton(), Qt::LeftButton);
    EXPECT_EQ(std::vector<std::string>{"resume"}, fake->calls);
    EXPECT_FALSE(page->controller()->isPause());
    EXPECT_FALSE(page->playButton()->isVisibleTo(page));
    ASSERT_TRUE(waitForEvents([&] { return status() == QStringLiteral("Status>>>Resume."); }));
}

TEST_F(RecordPlayPage, HidingStopsAndResetsAndBackNamesTheRecordKind)
{
    struct Row {
        bool cloud;
        int back;
        const char* stop;
    };
    // Both kinds run on the same page, so the second row also shows that hiding left it fit for
    // another play. The signal's argument is 1 for cloud and 0 for device records, and the stop
    // call has to match the kind that was played.
    for (const Row& r : {Row{true, 1, "stopCloud"}, Row{false, 0, "stopDeviceRecord"}}) {
        SCOPED_TRACE(r.back);
        if (r.cloud) page->showCloudRecordPlayView(0);
        else page->showDeviceRecordPlayView(0);
        // Start, a time report and a pause give the reset something to undo: the slider stands at
        // 100 and the play button is showing.
        page->slotPlayerStatusChanged(1);
        page->slotPlayerTime(static_cast<long>(page->recordBegin().toSecsSinceEpoch() + 100));
        page->slotPlayerStatusChanged(4);
        ASSERT_EQ(100, page->slider()->value());
        ASSERT_TRUE(page->playButton()->isVisibleTo(page));
        fake->calls.clear();
        QSignalSpy back(page, &RecordPlayView::sgnBackToRecordList);
        QTest::mouseClick(page->backButton(), Qt::LeftButton);
        ASSERT_EQ(1, back.count());
        EXPECT_EQ(r.back, back.at(0).at(0).toInt());
        EXPECT_FALSE(page->isVisible());
        EXPECT_TRUE(has(fake->calls, r.stop));
        EXPECT_EQ(0, page->slider()->value());
        EXPECT_FALSE(page->playButton()->isVisibleTo(page));
        EXPECT_EQ(QStringLiteral("Begin time"), page->beginLabel()->text());
        EXPECT_EQ(QStringLiteral("End time"), page->endLabel()->text());
    }
}

TEST_F(RecordPlayPage, AKeyErrorAsksForTheKeyAndPlaysAgainWithIt)
{
    // A null text rejects the dialog, while an empty one accepts it with nothing typed. Neither
    // may start a new play.
    struct Row {
        int code;
        const char* label;
        const char* typed;  // null: cancel
        bool plays;
    };
    const Row rows[] = {
        {11, "mobile_common_input_video_Key_tip", "Secret-Key-1", true},
        {14, "mobile_common_input_video_password_tip", "Pw-2", true},
        {14, "mobile_common_input_video_password_tip", "", false},
        {11, "mobile_common_input_video_Key_tip", nullptr, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.code) + " " + (r.typed ? r.typed : "(cancel)"));
        page->showCloudRecordPlayView(0);
        // Cleared after the first play, so a "playCloud" found later can only be the new attempt.
        fake->calls.clear();
        QString label, title;
        bool masked = false, startedEmpty = false, statusWhileOpen = false;
        // The dialog is modal: the test answers it from inside its loop, once
        // the failure that follows the key error has been shown under it.
        QTimer answerer;
        // The modal dialog runs its own event loop inside waitForEvents() below, and the test body
        // stands still until it closes. The timer still fires there. It is local to the row, so
        // its captured references cannot be used after the row ends.
        QObject::connect(&answerer, &QTimer::timeout, page, [&] {
            auto* d = page->findChild<QInputDialog*>(QStringLiteral("keyDialog"));
            // Each tick returns early until the dialog is visible and the failure message is
            // shown; the timer simply tries again 10 ms later.
            if (!d || !d->isVisible() || status() != QStringLiteral("Status>>>Play failed!")) return;
            // Stopped before answering, so the dialog is answered once. Its texts are copied while
            // it is open, since it is gone when the checks run.
            answerer.stop();
            statusWhileOpen = true;
            label = d->labelText();
            title = d->windowTitle();
            masked = d->textEchoMode() == QLineEdit::Password;
            startedEmpty = d->textValue().isEmpty();
            if (r.typed) {
                d->setTextValue(QLatin1String(r.typed));
                d->accept();
            } else {
                d->reject();
            }
        });
        answerer.start(10);
        onForeignThread([&] { fake->onPlayCloudRecordResult(0, r.code, 0); });
        ASSERT_TRUE(waitForEvents([&] { return !label.isEmpty(); }));
        QCoreApplication::processEvents();
        EXPECT_TRUE(statusWhileOpen);
        EXPECT_EQ(QLatin1String(r.label), label);
        EXPECT_EQ(QStringLiteral("key changed"), title);
        EXPECT_TRUE(masked);
        EXPECT_TRUE(startedEmpty);
        // A leftover dialog could be found by the next row's search and answered in place of the
        // new one.
        EXPECT_EQ(nullptr, page->findChild<QInputDialog*>());
        EXPECT_TRUE(has(fake->calls, "stopCloud"));
        // The typed text must stand where KEYP stood in the first call.
        const std::string again = "playCloud " + kToken + " SNP1 1 " + (r.typed ? r.typed : "") + " reg-0";
        EXPECT_EQ(r.plays, has(fake->calls, again));
        // The check above looks only for a call with the typed text. This one also rules out a new
        // play with any other key.
        if (!r.plays) {
            EXPECT_FALSE(has(fake->calls, "playCloud"));
        }
    }
}

TEST_F(RecordPlayPage, FullScreenTogglesItsImageAndMessage)
{
    page->showCloudRecordPlayView(0);
    QTest::mouseClick(page->fullScreenButton(), Qt::LeftButton);
    EXPECT_TRUE(page->fullScreen());
    EXPECT_EQ(QStringLiteral("Status>>>Full screen."), status());
    EXPECT_EQ(QStringLiteral("Skin/real-time vedio/video_icon_exitfull_screen"), page->fullScreenButton()->iconPath());
    // Full screen turns the page into a window of its own. Leaving it must make the page a child
    // again and bring back the 1022 by 670 size.
    EXPECT_TRUE(page->isWindow());
    // The layout follows the page's own size while full screen.
    const int f = page->fullScreenButton()->width();
    EXPECT_EQ(page->width() - f - 40, page->fullScreenButton()->x());
    QTest::mouseClick(page->fullScreenButton(), Qt::LeftButton);
    EXPECT_FALSE(page->fullScreen());
    EXPECT_EQ(QStringLiteral("Status>>>Normal window."), status());
    EXPECT_EQ(QStringLiteral("Skin/real-time vedio/video_icon_full_screen"), page->fullScreenButton()->iconPath());
    EXPECT_FALSE(page->isWindow());
    EXPECT_EQ(QSize(1022, 670), page->size());
    // Back leaves full screen first.
    QTest::mouseClick(page->fullScreenButton(), Qt::LeftButton);
    ASSERT_TRUE(page->fullScreen());
    page->slotBackBtnClicked();
    EXPECT_FALSE(page->fullScreen());
    EXPECT_FALSE(page->isWindow());
}

// Uses the plain page without the fixture and never calls init(), so each call must return without
// touching the parts that init() would have built. Going back still emits its signal.
TEST(RecordPlayPageUnbuilt, EveryOperationRefusesWithoutInit)
{
    QWidget window;
    RecordPlayView page(&window);
    // Takes out the lines logged so far, so that only refusals from the calls below are counted.
    LogLines::get().take();
    page.refreshLayout();
    page.showCloudRecordPlayView(0);
    page.showDeviceRecordPlayView(0);
    page.refreshChannelName();
    page.refreshRecordTime();
    page.stopPlay();
    page.setShowInfo(QStringLiteral("x"));
    page.slotVideoBaseClicked();
    page.slotPlayBtnClicked();
    page.slotProgressSeek(5);
    page.slotPlayerTime(5);
    page.slotPlayerKeyError(11);
    page.slotPlayerStatusChanged(2);
    QSignalSpy back(&page, &RecordPlayView::sgnBackToRecordList);
    page.slotBackBtnClicked();
    EXPECT_EQ(1, back.count());
    int refused = 0;
    // The comparison adds 1 for each line holding the message and 0 for the others.
    for (const auto& l : LogLines::get().take()) refused += l.find("please call init() first!!!") != std::string::npos;
    // Fewer lines than the fourteen calls made: some operations refuse without logging.
    EXPECT_EQ(8, refused);
    EXPECT_FALSE(page.isVisible());
}
