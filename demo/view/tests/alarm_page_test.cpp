// The alarm page: the tile (confirmation, double click), the big-picture
// dialog (dragging, maximising, arrows), and the page against the Open API
// simulator and its plain picture answers: the day's query and its bounds,
// the grid of ten, pictures sealed, plain, missing and with a wrong key,
// refusals while a task runs, deleting, the big picture's arrows and cache,
// and late pictures of an emptied page.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

#include "demo_ctrl/curl_download.h"
#include "demo_ctrl/devices_list_ctrl.h"
#include "demo_view/alarm_msg_view.h"
#include "demo_view/alarm_msgs_list_view.h"
#include "demo_widgets/dialogs.h"
#include "demo_widgets/icon_btn.h"
#include "demo_widgets/scroll_view.h"
#include "demo_widgets/search_bars.h"
#include "testsupport/demo_api_fixture.h"
#include "testsupport/demo_run_folder.h"
#include "testsupport/picture_frame.h"
#include "testsupport/qt_wait.h"
#include "testsupport/demo_pictures.h"

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in the namespace that
// holds QString. It makes failed comparisons print readable text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

using testsupport::pictureAnswer;
using testsupport::sealedPicture;
using testsupport::solidJpeg;

using testsupport::waitForEvents;

QImage shown(const QLabel* label) { return label->pixmap().toImage(); }

// One pixel is enough because the test pictures have a single colour. An empty label gives an
// invalid colour, which near refuses.
QColor centre(const QLabel* label)
{
    const QImage i = shown(label);
    return i.isNull() ? QColor() : i.pixelColor(i.width() / 2, i.height() / 2);
}

// JPEG is lossy, so each channel may be off by up to 23: (254, 0, 0) still counts as red, while
// blue does not.
bool near(const QColor& a, const QColor& b)
{
    return a.isValid() && std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 &&
           std::abs(a.blue() - b.blue()) < 24;
}

// Answers the next confirmation box with OK or Cancel once it shows.
void answerConfirm(bool ok)
{
    // Must be armed before the call that opens the box, because that call returns only after the
    // answer; the timer fires in the event loop running meanwhile.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, ok] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<MyMessageBox*>(w);
            if (box && box->isVisible()) {
                // Stopped before the box is answered so that it cannot fire again, and deleted
                // later because this code runs in its own signal.
                timer->stop();
                timer->deleteLater();
                ok ? box->accept() : box->reject();
                return;
            }
        }
    });
    timer->start(10);
}

// Delivers the event directly, so its effect can be checked as soon as this returns. A release
// reports no button as held, as Qt itself does.
void mouse(QWidget* w, QEvent::Type type, const QPoint& at, Qt::MouseButton button)
{
    QMouseEvent e(type, QPointF(at), w->mapToGlobal(QPointF(at)), button,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button), Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

class Skins : public ::testing::Test {
protected:
    // Skin files are opened by relative paths, so the run folder has to be entered before a test
    // creates its widgets.
    void SetUp() override { ASSERT_TRUE(run.enter(QStringLiteral(QZ_DEMO_RUN_DIR))); }
    // The flag is global; resetting it here keeps one test's mode out of the next, even after a
    // failed assertion.
    void TearDown() override { g_isInternational = false; }
    DemoRunFolder run;
};

}  // namespace

// ---- the tile and the dialog ----

TEST_F(Skins, TileAsksBeforeDeletingAndOpensOnADoubleClickOnly)
{
    QWidget parent;
    AlarmMsgView tile(&parent);
    ASSERT_EQ(0, tile.init());
    tile.setIndex(7);
    tile.setAlarmTime(QStringLiteral("2024-03-05 10:11:12"));
    EXPECT_EQ(QSize(230, 168), tile.size());
    EXPECT_EQ(QRect(0, 0, 230, 132), tile.pictureLabel()->geometry());
    EXPECT_EQ(QStringLiteral("Alarm Time : "), tile.captionLabel()->text());
    EXPECT_EQ(QStringLiteral("2024-03-05 10:11:12"), tile.timeLabel()->text());
    // Measured from the caption's own width, so the check holds whatever font the machine uses.
    EXPECT_EQ(tile.captionLabel()->width() + 14, tile.timeLabel()->x());
    EXPECT_EQ(QPoint(196, 3), tile.deleteButton()->pos());

    QSignalSpy removed(&tile, &AlarmMsgView::sgnRemoveAlarmMsg);
    QSignalSpy opened(&tile, &AlarmMsgView::sgnAlarmSmallPicLblDblClicked);
    // Refusing comes first, to show that the signal depends on the answer and not on the slot
    // being called.
    answerConfirm(false);
    tile.slotRemoveAlarmMsg();
    EXPECT_EQ(0, removed.count());
    answerConfirm(true);
    tile.slotRemoveAlarmMsg();
    ASSERT_EQ(1, removed.count());
    EXPECT_EQ(7, removed.at(0).at(0).toInt());

    mouse(tile.pictureLabel(), QEvent::MouseButtonPress, QPoint(10, 10), Qt::LeftButton);
    mouse(tile.pictureLabel(), QEvent::MouseButtonRelease, QPoint(10, 10), Qt::LeftButton);
    EXPECT_EQ(0, opened.count()) << "a single click opens nothing";
    // Qt reports the second press of a double click as an event type of its own, so it is sent
    // directly.
    mouse(tile.pictureLabel(), QEvent::MouseButtonDblClick, QPoint(10, 10), Qt::LeftButton);
    ASSERT_EQ(1, opened.count());
    EXPECT_EQ(7, opened.at(0).at(0).toInt());
    // The cache keeps what the page stored.
    EXPECT_TRUE(tile.bigPicture().isNull());
    QPixmap p(4, 4);
    p.fill(Qt::red);
    tile.setBigPicture(p);
    // Equal cache keys mean the very same pixmap data, not just a picture that looks alike.
    EXPECT_EQ(p.cacheKey(), tile.bigPicture().cacheKey());
}

TEST_F(Skins, DialogDragsByItsTitleBarAndKeepsTheArrowsCentred)
{
    QWidget page;
    AlarmMsgBigPicView dialog(&page);
    ASSERT_EQ(0, dialog.init());
    EXPECT_EQ(QSize(926, 546), dialog.size());
    EXPECT_TRUE(dialog.isModal());
    EXPECT_TRUE(dialog.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(QStringLiteral("Alarm Message Picture"), dialog.titleLabel()->text());
    // States the layout rule for whatever size the dialog has. At 926 by 546 the picture is 926 by
    // 498 below the 48 pixel bar, and the two bar buttons sit at x 856 and 888.
    auto centred = [&] {
        const QRect pic = dialog.pictureLabel()->geometry();
        EXPECT_EQ(QRect(0, 48, dialog.width(), dialog.height() - 48), pic);
        EXPECT_EQ(0, dialog.lastArrow()->x());
        // QRect::right() is x + width - 1, hence the added 1.
        EXPECT_EQ(pic.width(), dialog.nextArrow()->geometry().right() + 1);
        // The bar's 48 pixels are absent from this sum because the arrows' positions count from
        // the top of the picture.
        EXPECT_EQ((pic.height() - dialog.lastArrow()->height()) / 2, dialog.lastArrow()->y());
        EXPECT_EQ(dialog.lastArrow()->y(), dialog.nextArrow()->y());
        EXPECT_EQ(QPoint(dialog.width() - 70, 9), dialog.maxButton()->pos());
        EXPECT_EQ(QPoint(dialog.width() - 38, 9), dialog.closeButton()->pos());
    };
    centred();

    dialog.move(100, 100);
    dialog.show();
    ASSERT_TRUE(waitForEvents([&] { return dialog.isVisible(); }));
    const QPoint start = dialog.pos();
    // Only a left press inside the bar drags: y 20 lies within its 48 pixels, y 200 is on the
    // picture, and the right button does nothing even on the bar.
    const struct {
        QPoint press;
        Qt::MouseButton button;
        bool moves;
    } cases[] = {{{200, 20}, Qt::LeftButton, true}, {{200, 200}, Qt::LeftButton, false},
                 {{200, 20}, Qt::RightButton, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.press.y()) + (c.button == Qt::LeftButton ? " left" : " right"));
        // Puts the dialog back, so that each case is measured from the same place.
        dialog.move(start);
        mouse(&dialog, QEvent::MouseButtonPress, c.press, c.button);
        mouse(&dialog, QEvent::MouseMove, c.press + QPoint(30, 40), c.button);
        mouse(&dialog, QEvent::MouseButtonRelease, c.press + QPoint(30, 40), c.button);
        EXPECT_EQ(c.moves ? start + QPoint(30, 40) : start, dialog.pos());
    }
    // After a release the dialog no longer follows the mouse.
    const QPoint rest = dialog.pos();
    mouse(&dialog, QEvent::MouseMove, QPoint(300, 300), Qt::NoButton);
    EXPECT_EQ(rest, dialog.pos());

    QSignalSpy last(&dialog, &AlarmMsgBigPicView::sgnLast);
    QSignalSpy next(&dialog, &AlarmMsgBigPicView::sgnNext);
    dialog.slotLast();
    dialog.slotNext();
    EXPECT_EQ(1, last.count());
    EXPECT_EQ(1, next.count());

    // The flag, the window state and the icon have to change together, in both directions.
    dialog.slotMaxOrRestore();
    EXPECT_TRUE(dialog.maximizedNow());
    EXPECT_TRUE(dialog.windowState() & Qt::WindowMaximized);
    EXPECT_EQ(QStringLiteral("Skin/conmmon_icon_huanyuan"), dialog.maxButton()->iconPath());
    dialog.slotMaxOrRestore();
    EXPECT_FALSE(dialog.maximizedNow());
    EXPECT_FALSE(dialog.windowState() & Qt::WindowMaximized);
    EXPECT_EQ(QStringLiteral("Skin/conmmon_icon_max"), dialog.maxButton()->iconPath());
    // Any new size keeps the picture under the bar and the arrows on its edges.
    for (const QSize size : {QSize(1200, 700), QSize(500, 301)}) {
        // A height of 301 leaves 253 for the picture, an odd number that also checks how the
        // arrows' centring rounds.
        dialog.resize(size);
        // The window system may apply a new size later, so the layout is checked only after it has
        // arrived.
        ASSERT_TRUE(waitForEvents([&] { return dialog.size() == size; }));
        centred();
    }

    dialog.slotClose();
    EXPECT_FALSE(dialog.isVisible());
}

// ---- the page ----

namespace {

// The ids do not fit in 32 bits, so a narrowed id would show up, yet they stay below 2^53 and
// survive a JSON reader that uses doubles. The seconds are padded, 3 giving 10:00:03, so i must
// stay below 60. An empty pic gives an empty picUrls array.
std::string alarmJson(int i, const std::string& thumb, const std::string& pic)
{
    return "{\"thumbUrl\":\"" + thumb + "\",\"deviceId\":\"SN1\",\"alarmId\":" + std::to_string(9000000000000000 + i) +
           ",\"picUrls\":[" + (pic.empty() ? "" : "\"" + pic + "\"") + "],\"alarmTime\":\"2024-03-05 10:00:" +
           (i < 10 ? "0" : "") + std::to_string(i) + "\"}";
}

}  // namespace

// Runs the page against two simulators: the inherited one answers the Open API and pics serves the
// pictures, so the requests of each can be counted alone. The device list holds a single channel
// whose key is the one used to seal the good pictures.
class AlarmPage : public ApiCtrlSim {
protected:
    void SetUp() override
    {
        ApiCtrlSim::SetUp();
        ASSERT_TRUE(run.enter(QStringLiteral(QZ_DEMO_RUN_DIR)));
        // Port 0 leaves the choice of a free port to the system, so the number is read back
        // afterwards for url().
        ASSERT_GT(pics.startHttp(0), 0);
        picPort = pics.httpPort();
        // The device list is shared by the whole process, so it is emptied before the test's own
        // entry goes in and again in TearDown.
        DevicesListCtrl::getInstance()->clearDevicesList();
        auto* d = new DeviceChannelInfo(QStringLiteral("SN1"));
        d->channelId = 2;
        d->channelName = QStringLiteral("Front door");
        d->decryptKey = QString::fromStdString(key);
        DevicesListCtrl::getInstance()->getDevicesList()->append(d);
        window.resize(1022, 670);
        page = new AlarmMsgsListView(&window);
        ASSERT_EQ(0, page->init());
        page->setDeviceIndex(0);
        window.show();
        // Read from the skin file directly, to give isCover something to compare with.
        plainCover = QPixmap(QStringLiteral("Skin/small_morenfengmian.png")).toImage();
        ASSERT_FALSE(plainCover.isNull());
    }
    void TearDown() override
    {
        // The page goes first, while the list and the simulator it uses still exist. Deleting it
        // also takes it out of window, which would otherwise delete it as a child.
        delete page;
        DevicesListCtrl::getInstance()->clearDevicesList();
        ApiCtrlSim::TearDown();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(picPort) + path; }
    // The service's answer: count alarms in all, the listed ones given.
    void answer(int count, const std::vector<std::string>& alarms, int delayMs = 0)
    {
        // The total is independent of the alarms listed, so a test can announce 14 and send ten.
        std::string json = "{\"alarmCount\":" + std::to_string(count) + ",\"alarms\":[";
        for (size_t i = 0; i < alarms.size(); ++i) json += (i ? "," : "") + alarms[i];
        qzsim::SimAnswer a = reply("0", json + "]}");
        // Holds the reply back, so that a test can act while the query is still running.
        a.delayMs = delayMs;
        kit_->sim.setAnswer("/openapi/getAlarmMessage", a);
    }
    // n alarms whose pictures are /t<i> and /b<i>.
    std::vector<std::string> alarms(int n) const
    {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) {
            out.push_back(alarmJson(i, url("/t" + std::to_string(i)), url("/b" + std::to_string(i))));
        }
        return out;
    }
    QString status() const { return page->statusLabel()->text(); }
    int queries() const
    {
        int n = 0;
        // The comparison adds 1 or 0, so deletions are not counted.
        for (const auto& r : seen()) n += r.path == "/openapi/getAlarmMessage";
        return n;
    }
    // As the date field's query button does.
    bool search(const QString& day)
    {
        page->dateField()->setText(day);
        page->slotSearch(day);
        // Waits for the list only. The small pictures may still be loading, so tests that look at
        // them call picturesDone next.
        return waitForEvents([&] { return !page->querying(); });
    }
    bool picturesDone() { return waitForEvents([&] { return !page->fetchingSmallPics(); }); }
    // Both sides come from the same file, so an exact match is right here, unlike for the
    // downloaded JPEGs.
    bool isCover(const QLabel* l) const { return shown(l) == plainCover; }

    const std::string key = "DevKey-1";
    DemoRunFolder run;
    qzsim::OpenApiSimulator pics;
    int picPort = -1;
    QWidget window;
    AlarmMsgsListView* page = nullptr;
    QImage plainCover;
};

TEST_F(AlarmPage, OpensOnTodayAndAsksForTheDayItShows)
{
    answer(0, {});
    page->showAlarmMsgsListView();
    const QString today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
    EXPECT_EQ(today, page->dateField()->text());
    EXPECT_EQ(QDate::currentDate(), page->calendar()->selectedDate());
    EXPECT_FALSE(page->calendar()->isVisible());
    EXPECT_EQ(QStringLiteral("Front door"), page->channelLabel()->text());
    EXPECT_TRUE(page->statusLabel()->text().isEmpty());
    EXPECT_EQ(QRect(0, 0, 1022, 616), page->geometry());

    // The automatic query works silently: the status stays empty until the answer comes, whereas
    // slotSearch announces itself.
    page->slotGetCurrentAlarmMsgs();
    EXPECT_TRUE(page->querying());
    EXPECT_TRUE(status().isEmpty()) << "the automatic query shows no progress";
    ASSERT_TRUE(waitForEvents([&] { return !page->querying(); }));
    EXPECT_EQ(QStringLiteral("Status>>>There is no Alarm Message for Current Date!"), status());
    EXPECT_TRUE(page->tiles().isEmpty());
    const std::string p = paramsOf(0);
    // The pattern stops after the end date because the time of day that follows is not fixed by
    // this test.
    EXPECT_NE(std::string::npos, p.find("\"deviceId\":\"SN1\",\"channelId\":\"2\",\"beginTime\":\"" +
                                        today.toStdString() + " 00:00:00\",\"endTime\":\"" + today.toStdString()))
        << p;
    EXPECT_NE(std::string::npos, p.find("\"count\":\"10\"")) << p;

    // A chosen day runs from its first to its last second.
    kit_->sim.clearRequests();
    page->slotShowOrHideCalendar();
    EXPECT_TRUE(page->calendar()->isVisible());
    // Choosing a day fills the field and closes the calendar; a query starts only with the search
    // below.
    page->slotSetSearchData(QDate(2024, 3, 5));
    EXPECT_FALSE(page->calendar()->isVisible());
    EXPECT_EQ(QStringLiteral("2024-03-05"), page->dateField()->text());
    EXPECT_TRUE(seen().empty()) << "choosing a day searches nothing";
    ASSERT_TRUE(search(page->dateField()->text()));
    EXPECT_NE(std::string::npos,
              paramsOf(0).find("\"beginTime\":\"2024-03-05 00:00:00\",\"endTime\":\"2024-03-05 23:59:59\""));
    EXPECT_EQ(QStringLiteral("Status>>>There is no Alarm Message for Current Date!"), status());
    EXPECT_TRUE(pics.requests().empty()) << "no alarm, no picture";

    // A failing service, and a channel the list does not hold.
    for (const auto& failure : {reply("0", "", 503), reply("A1")}) {
        // An HTTP error and a refusal by the service end in the same text.
        kit_->sim.setAnswer("/openapi/getAlarmMessage", failure);
        ASSERT_TRUE(search(QStringLiteral("2024-03-05")));
        EXPECT_EQ(QStringLiteral("Status>>>Get Alarm Messages List Failed!"), status());
    }
    kit_->sim.clearRequests();
    // The list holds one device, so index 5 matches none. Nothing is waited for, because the query
    // must not start at all.
    page->setDeviceIndex(5);
    page->slotSearch(QStringLiteral("2024-03-05"));
    EXPECT_FALSE(page->querying());
    EXPECT_TRUE(seen().empty());
}

TEST_F(AlarmPage, FourteenAlarmsGiveTenTilesWithTheirPictures)
{
    // Sealed, plain, missing, garbage and a wrong key: only the first two
    // show; a failure keeps the default cover, never the tile before's.
    const QColor colours[] = {Qt::red, Qt::green, Qt::blue, Qt::yellow, Qt::cyan, Qt::magenta};
    // Tiles get a good sealed picture first, and the lines below replace four of them. Six colours
    // serve ten tiles, so tile 6 is red again.
    for (int i = 0; i < 10; ++i) {
        pics.setAnswer("/t" + std::to_string(i), pictureAnswer(sealedPicture(solidJpeg(colours[i % 6]), key)));
    }
    pics.setAnswer("/t1", pictureAnswer(solidJpeg(Qt::green)));  // kept plain by the service
    pics.setAnswer("/t2", pictureAnswer("<html>gone</html>", 404));
    pics.setAnswer("/t3", pictureAnswer("not a picture at all"));
    pics.setAnswer("/t4", pictureAnswer(sealedPicture(solidJpeg(Qt::white), "other key")));
    answer(14, alarms(10));

    ASSERT_TRUE(search(QStringLiteral("2024-03-05")));
    // The text gives the service's total of 14, while the page shows the ten alarms it was sent.
    EXPECT_EQ(QStringLiteral("Status>>>Get[14]Alarm Messages."), status());
    ASSERT_EQ(10, page->tiles().size());
    // Ten tiles in rows of four need three rows: 18 + 3 * 186 = 576.
    EXPECT_EQ(576, page->tileArea()->contentWidget()->height());
    for (int i = 0; i < 10; ++i) {
        const AlarmMsgView* t = page->tiles().at(i);
        // Tile 5 is the second in the second row: x = 1 * 248 + 20 = 268 and y = 1 * 186 + 18 =
        // 204.
        EXPECT_EQ(QPoint((i % 4) * 248 + 20, (i / 4) * 186 + 18), t->pos()) << i;
        EXPECT_EQ(i, t->index());
        EXPECT_EQ(QString::asprintf("2024-03-05 10:00:%02d", i), t->timeLabel()->text());
    }
    ASSERT_TRUE(picturesDone());
    std::vector<std::string> asked;
    for (const auto& r : pics.requests()) asked.push_back(r.path);
    // The exact order shows that thumbnails are asked for in page order and that a failed one does
    // not stop those after it.
    EXPECT_EQ((std::vector<std::string>{"/t0", "/t1", "/t2", "/t3", "/t4", "/t5", "/t6", "/t7", "/t8", "/t9"}),
              asked);
    auto label = [&](int i) { return page->tiles().at(i)->pictureLabel(); };
    EXPECT_TRUE(near(Qt::red, centre(label(0))));
    EXPECT_TRUE(near(Qt::green, centre(label(1))));
    for (int i : {2, 3, 4}) EXPECT_TRUE(isCover(label(i))) << i;
    // A good picture after three failures shows that the later tiles still get their own.
    EXPECT_TRUE(near(Qt::magenta, centre(label(5))));
    EXPECT_TRUE(near(Qt::red, centre(label(6))));

    // The next query empties the page at once.
    answer(1, alarms(1), 300);
    page->slotSearch(QStringLiteral("2024-03-06"));
    // Checked without waiting: the tiles must go inside slotSearch, well before the delayed
    // answer.
    EXPECT_TRUE(page->tiles().isEmpty());
    // With no tiles, the content shrinks back to the height of the visible area.
    EXPECT_EQ(page->tileArea()->height(), page->tileArea()->contentWidget()->height());
    ASSERT_TRUE(waitForEvents([&] { return !page->querying(); }));
    EXPECT_EQ(1, page->tiles().size());
}

TEST_F(AlarmPage, InternationalModeShowsTheEnglishCover)
{
    // Set before the search, because the tiles are made when its answer arrives; SetUp built the
    // page itself in the other mode.
    g_isInternational = true;
    answer(1, {alarmJson(0, url("/none"), "")});
    // The only thumbnail is missing, so the tile keeps its default cover, which is what the test
    // compares.
    pics.setAnswer("/none", pictureAnswer("", 404));
    ASSERT_TRUE(search(QStringLiteral("2024-03-05")));
    ASSERT_TRUE(picturesDone());
    EXPECT_EQ(QPixmap(QStringLiteral("Skin/small_morenfengmian_en.png")).toImage(),
              shown(page->tiles().at(0)->pictureLabel()));
}

TEST_F(AlarmPage, RefusesWhileATaskRuns)
{
    // The 400 ms delay keeps the first query running while the next two are tried.
    answer(2, alarms(2), 400);
    page->slotSearch(QStringLiteral("2024-03-05"));
    EXPECT_TRUE(page->querying());
    EXPECT_EQ(QStringLiteral("Status>>>Querying alarm message..."), status());
    page->slotSearch(QStringLiteral("2024-03-06"));
    EXPECT_EQ(QStringLiteral("Status>>>OpenApi request too frequently!"), status());
    page->slotGetCurrentAlarmMsgs();
    ASSERT_TRUE(waitForEvents([&] { return !page->querying(); }));
    // Only the first request reached the service, and the check below shows that it was for the
    // first day.
    EXPECT_EQ(1, queries()) << "neither the search nor the automatic query started";
    EXPECT_NE(std::string::npos, paramsOf(0).find("2024-03-05 00:00:00"));
    EXPECT_EQ(QStringLiteral("Status>>>Get[2]Alarm Messages."), status());
    ASSERT_EQ(2, page->tiles().size());

    // A delete runs: a second delete and a double click do nothing.
    qzsim::SimAnswer slow = reply("0");
    slow.delayMs = 400;
    kit_->sim.setAnswer("/openapi/deleteAlarmMessage", slow);
    // The reload after the deletion gets only the second alarm, so one tile remains.
    answer(1, {alarms(2)[1]});
    kit_->sim.clearRequests();
    // Called on the page directly, which skips the tile's confirmation box.
    page->slotRemoveAlarmMsg(0);
    EXPECT_TRUE(page->querying());
    page->slotRemoveAlarmMsg(1);
    page->slotAlarmSmallPicLblDblClicked(1);
    EXPECT_FALSE(page->bigPicView()->isVisible());
    // A deletion is followed by a new query, so the tile count is awaited too; the end of the
    // deletion alone is not enough.
    ASSERT_TRUE(waitForEvents([&] { return page->tiles().size() == 1 && !page->querying(); }));
    const auto r = seen();
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ("/openapi/deleteAlarmMessage", r[0].path);
    // The closing brace right after the digits shows that the id is sent whole and as a number,
    // without quotes.
    EXPECT_NE(std::string::npos, r[0].paramsJson.find("\"alarmId\":9000000000000000}")) << r[0].paramsJson;
    EXPECT_EQ("/openapi/getAlarmMessage", r[1].path);
    EXPECT_EQ(QStringLiteral("Status>>>Get[1]Alarm Messages."), status());

    // Out of range asks nothing.
    kit_->sim.clearRequests();
    // Two tiles have existed and one is left, so 5 lies past the end and -1 before the start.
    page->slotRemoveAlarmMsg(5);
    page->slotRemoveAlarmMsg(-1);
    EXPECT_FALSE(page->querying());
    EXPECT_TRUE(seen().empty());
}

TEST_F(AlarmPage, DeletingReloadsTheDay)
{
    answer(1, alarms(1));
    ASSERT_TRUE(search(QStringLiteral("2024-03-05")));
    ASSERT_EQ(1, page->tiles().size());

    // Refused by the service: the page stays.
    kit_->sim.setAnswer("/openapi/deleteAlarmMessage", reply("D1"));
    answerConfirm(true);
    // Goes through the tile this time, covering the whole way from the confirmation box by the
    // tile's signal to the page.
    page->tiles().at(0)->slotRemoveAlarmMsg();
    ASSERT_TRUE(waitForEvents([&] { return !page->querying(); }));
    EXPECT_EQ(QStringLiteral("Status>>>Delete Alarm Message Failed!"), status());
    EXPECT_EQ(1, page->tiles().size());

    // Agreed: the day comes again, now without it.
    kit_->sim.setAnswer("/openapi/deleteAlarmMessage", reply("0"));
    answer(0, {});
    // Emptied so that the deletion becomes request 0 and the reload request 1, which the last
    // check reads.
    kit_->sim.clearRequests();
    answerConfirm(true);
    page->tiles().at(0)->slotRemoveAlarmMsg();
    // Waiting for the query to be counted keeps the test from going on between the deletion and
    // the reload.
    ASSERT_TRUE(waitForEvents([&] { return queries() == 1 && !page->querying(); }));
    EXPECT_EQ(QStringLiteral("Status>>>There is no Alarm Message for Current Date!"), status());
    EXPECT_TRUE(page->tiles().isEmpty());
    // The reload asks for the day that was searched, not for today.
    EXPECT_NE(std::string::npos, paramsOf(1).find("2024-03-05 23:59:59"));
}

TEST_F(AlarmPage, BigPictureStepsThroughTheAlarms)
{
    const QColor colours[] = {Qt::red, Qt::green, Qt::blue};
    for (int i = 0; i < 3; ++i) {
        // With no thumbnails to show, a colour in the dialog can only come from a big picture.
        pics.setAnswer("/t" + std::to_string(i), pictureAnswer("", 404));
    }
    pics.setAnswer("/b0", pictureAnswer(sealedPicture(solidJpeg(colours[0]), key)));
    pics.setAnswer("/b1", pictureAnswer(solidJpeg(colours[1])));
    pics.setAnswer("/b2", pictureAnswer(sealedPicture(solidJpeg(colours[2]), "other key")));
    answer(3, alarms(3));
    ASSERT_TRUE(search(QStringLiteral("2024-03-05")));
    ASSERT_TRUE(picturesDone());
    AlarmMsgBigPicView* dialog = page->bigPicView();
    QLabel* picture = dialog->pictureLabel();
    // Forgets the thumbnail requests, so that the later count covers big pictures only.
    pics.clearRequests();

    // The first alarm: both arrows off while it loads, then only "last".
    mouse(page->tiles().at(0)->pictureLabel(), QEvent::MouseButtonDblClick, QPoint(5, 5), Qt::LeftButton);
    // The dialog opens at once and does not wait for the picture.
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(0, page->bigPictureIndex());
    EXPECT_FALSE(dialog->lastArrow()->isBtnEnabled());
    EXPECT_FALSE(dialog->nextArrow()->isBtnEnabled());
    // The next arrow comes back when the picture has loaded, so it serves as the sign to go on.
    ASSERT_TRUE(waitForEvents([&] { return dialog->nextArrow()->isBtnEnabled(); }));
    EXPECT_FALSE(dialog->lastArrow()->isBtnEnabled());
    EXPECT_TRUE(near(Qt::red, centre(picture)));

    // The second, kept plain by the service.
    page->slotNext();
    // Both arrows are off while a picture loads; in the middle of the list, either of them could
    // be awaited.
    ASSERT_TRUE(waitForEvents([&] { return dialog->lastArrow()->isBtnEnabled(); }));
    EXPECT_TRUE(dialog->nextArrow()->isBtnEnabled());
    EXPECT_TRUE(near(Qt::green, centre(picture)));

    // The last one's key does not fit: the default cover, not the green one.
    page->slotNext();
    // At the end the next arrow stays off, so the last arrow is the one to wait for.
    ASSERT_TRUE(waitForEvents([&] { return dialog->lastArrow()->isBtnEnabled(); }));
    EXPECT_FALSE(dialog->nextArrow()->isBtnEnabled());
    EXPECT_TRUE(isCover(picture));
    // A picture that could not be opened is not cached, so the cache never holds the default
    // cover.
    EXPECT_TRUE(page->tiles().at(2)->bigPicture().isNull());
    page->slotNext();
    EXPECT_EQ(2, page->bigPictureIndex()) << "no step past the end";

    // Back: the cache answers, with the arrows at once.
    const size_t fetched = pics.requests().size();
    // One request for each alarm visited: /b0, /b1 and /b2.
    EXPECT_EQ(3u, fetched);
    // Two steps back without a wait, from 2 to 0, which works only because both pictures are
    // cached.
    page->slotLast();
    page->slotLast();
    EXPECT_TRUE(near(Qt::red, centre(picture)));
    EXPECT_FALSE(dialog->lastArrow()->isBtnEnabled());
    EXPECT_TRUE(dialog->nextArrow()->isBtnEnabled());
    // A step before the first alarm is ignored, just like the one past the last.
    page->slotLast();
    EXPECT_EQ(0, page->bigPictureIndex());
    EXPECT_EQ(fetched, pics.requests().size());
    dialog->slotClose();
    EXPECT_FALSE(dialog->isVisible());
}

TEST_F(AlarmPage, LatePicturesOfAnEmptiedPageAreDropped)
{
    // Relies on the order of the page's children: the small-picture downloader comes first, then
    // the big-picture one.
    const QList<CurlDownload*> downloaders = page->findChildren<CurlDownload*>();
    ASSERT_EQ(2, downloaders.size());
    QSignalSpy smallDone(downloaders[0], &CurlDownload::sgnFinished);
    QSignalSpy bigDone(downloaders[1], &CurlDownload::sgnFinished);
    qzsim::SimAnswer slow = pictureAnswer(sealedPicture(solidJpeg(Qt::red), key));
    // Long enough for both downloads to be still open when the next day is searched.
    slow.delayMs = 800;
    pics.setAnswer("/t0", slow);
    pics.setAnswer("/b0", slow);
    pics.setAnswer("/t1", pictureAnswer(solidJpeg(Qt::blue)));
    answer(1, alarms(1));
    ASSERT_TRUE(search(QStringLiteral("2024-03-05")));
    // Waits until the thumbnail request has reached the server, so that a transfer really is under
    // way when the page is emptied.
    ASSERT_TRUE(waitForEvents([&] { return !pics.requests().empty(); }));
    // The big picture of the same alarm is asked for too.
    page->slotAlarmSmallPicLblDblClicked(0);
    ASSERT_TRUE(waitForEvents([&] { return pics.requests().size() == 2; }));

    // A new day while both are on the wire: its only alarm is /t1.
    answer(1, {alarmJson(0, url("/t1"), url("/t1"))});
    // The new alarm has index 0 like the old one, so the index alone cannot tell a late picture
    // from a wanted one.
    ASSERT_TRUE(search(QStringLiteral("2024-03-06")));
    ASSERT_TRUE(picturesDone());
    // Both old downloads have reported (superseded or answered late) and
    // their reports have reached the page.
    ASSERT_TRUE(waitForEvents([&] { return smallDone.count() == 2 && bigDone.count() == 1; }));
    // Delivers reports still queued for the page; without this, a late picture could arrive after
    // the checks and go unnoticed.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    // The old alarm's pictures are red and the new one's is blue, so red anywhere would mean that
    // a late result was accepted.
    EXPECT_TRUE(near(Qt::blue, centre(page->tiles().at(0)->pictureLabel())));
    EXPECT_TRUE(page->tiles().at(0)->bigPicture().isNull()) << "the old alarm's big picture was cached";
    EXPECT_FALSE(near(Qt::red, centre(page->bigPicView()->pictureLabel())));

    // Results for no download the page waits for change nothing.
    page->slotCurlDownloadFinishedS(sealedPicture(solidJpeg(Qt::red), key), QStringLiteral("SN1"), 1);
    page->slotCurlDownloadFinishedB(sealedPicture(solidJpeg(Qt::red), key), QStringLiteral("SN1"), 0);
    EXPECT_TRUE(near(Qt::blue, centre(page->tiles().at(0)->pictureLabel())));
}

TEST_F(AlarmPage, BackLeavesTheAlarmsAndDestructionWaitsForTheTask)
{
    answer(2, alarms(2));
    ASSERT_TRUE(search(QStringLiteral("2024-03-05")));
    QSignalSpy back(page, &AlarmMsgsListView::sgnReturnToDevicesList);
    page->show();
    page->slotReturnToDevicesList();
    EXPECT_FALSE(page->isVisible());
    ASSERT_EQ(1, back.count());
    EXPECT_FALSE(back.at(0).at(0).toBool());
    // Going back hides the page but does not empty it.
    EXPECT_EQ(2, page->tiles().size());

    // Destroyed while a query is on the wire: no crash, no late report.
    answer(2, alarms(2), 300);
    page->slotSearch(QStringLiteral("2024-03-06"));
    // Makes sure the task is still running, as otherwise the deletion below would test nothing.
    ASSERT_TRUE(page->querying());
    delete page;
    // TearDown deletes page again, and deleting null does nothing.
    page = nullptr;
    // Lets anything still queued run now, so that a report to the destroyed page would surface
    // inside this test.
    QCoreApplication::processEvents();
}
