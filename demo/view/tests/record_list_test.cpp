// The record list: one tile and its download look, the grid's layout and
// its thumbnail chain (a failed picture in the middle, a late result of an
// earlier day), and the page against the Open API simulator: the query, the
// download names and folders, the kit's state reports sent from a thread of
// their own, progress, the key prompt, refusals and the cancellations that
// leave no partial file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QSignalSpy>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "demo_ctrl/curl_download.h"
#include "demo_ctrl/devices_list_ctrl.h"
#include "demo_ctrl/record_list_ctrl.h"
#include "demo_view/record_list_scroll_view.h"
#include "demo_view/record_list_view.h"
#include "demo_view/record_thumb_view.h"
#include "demo_widgets/icon_btn.h"
#include "demo_widgets/search_bars.h"
#include "demo_widgets/text_buttons.h"
#include "testsupport/demo_api_fixture.h"
#include "testsupport/demo_run_folder.h"
#include "testsupport/picture_frame.h"
#include "testsupport/qt_wait.h"
#include "testsupport/demo_pictures.h"

// Readable failures for the status texts.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

using testsupport::pictureAnswer;
using testsupport::sealedPicture;
using testsupport::solidJpeg;

using testsupport::waitForEvents;

// Samples the centre pixel only, which is enough because the test pictures are one solid colour.
// The tile must already hold a picture; the default cover would be sampled just the same.
QColor colourOf(const RecordThumbView* tile)
{
    const QPixmap p = tile->picture()->pixmap();
    return p.toImage().pixelColor(p.width() / 2, p.height() / 2);
}

// Compares channel by channel with a strict tolerance, because JPEG is lossy and a decoded red is
// not exactly 255,0,0. A channel of 232 still passes for 255 (difference 23), while 231 does not.
bool near(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 &&
           std::abs(a.blue() - b.blue()) < 24;
}

// Serves pictures over loopback HTTP from a simulator of its own. Tests check that port is above
// zero before they build addresses with url(), since a failed start would otherwise only show up
// as missing thumbnails.
class Pictures {
public:
    Pictures() { port = sim.startHttp(0); }
    QString url(const std::string& path) const
    {
        return QString::fromStdString("http://127.0.0.1:" + std::to_string(port) + path);
    }
    qzsim::OpenApiSimulator sim;
    int port = -1;
};

// Allocates the record on the heap, so the caller has to hand it on or free it. The times are the
// same for every item; only the index and the picture address tell them apart.
RecordThumbInfo* item(int index, const QString& url = QString())
{
    auto* i = new RecordThumbInfo;
    i->beginTime = QStringLiteral("2024-03-05 08:00:00");
    i->endTime = QStringLiteral("2024-03-05 08:10:00");
    i->thumbUrl = url;
    i->recordType = 1;
    i->index = index;
    return i;
}

}  // namespace

// ---- one tile ----

class ThumbTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running outside its run folder.
    void SetUp() override { ASSERT_TRUE(run.enter(QStringLiteral(QZ_DEMO_RUN_DIR))); }
    // The mode is a global, so a test that switched it on would otherwise change the icons and
    // progress display in whatever runs next in this process.
    void TearDown() override { g_isInternational = false; }
    DemoRunFolder run;
};

// Walks a single tile through hover, download, cancel and play in both modes. Slots that carry an
// index must act only when it equals the record's own, because the page broadcasts to all tiles at
// once.
TEST_F(ThumbTest, ReactsToItsOwnIndexOnly)
{
    for (bool international : {false, true}) {
        SCOPED_TRACE(international ? "international" : "local");
        // Set before the tile is built, as the icon paths checked below depend on the mode.
        g_isInternational = international;
        QWidget parent;
        // Copies the record out and frees the heap one at the end of the statement. The copy is
        // declared before the tile, so it outlives the tile that was given its address.
        RecordThumbInfo info = *std::unique_ptr<RecordThumbInfo>(item(3));
        RecordThumbView tile(&parent, 20, 18, 230, 188, &info);
        // The tile writes its own address back into the record. The grid and page tests reach
        // their tiles through this pointer.
        EXPECT_EQ(&tile, info.view);
        EXPECT_EQ(QPoint(20, 18), tile.pos());
        EXPECT_EQ(QStringLiteral("Record begin time:2024-03-05 08:00:00"), tile.beginLabel()->text());
        EXPECT_EQ(QStringLiteral("Record end time:2024-03-05 08:10:00"), tile.endLabel()->text());
        EXPECT_FALSE(tile.hasThumbnail());
        EXPECT_FALSE(tile.picture()->pixmap().isNull()) << "no default cover";
        EXPECT_EQ(international ? QStringLiteral("Skin/cloud_record_download_en") : QStringLiteral("Skin/cloud_record_download"),
                  tile.downloadButton()->iconPath());
        EXPECT_EQ(international ? QStringLiteral("Skin/cloud_record_cancel_en") : QStringLiteral("Skin/cloud_record_cancel"),
                  tile.cancelButton()->iconPath());
        QSignalSpy play(&tile, &RecordThumbView::sgnPlayBtnClicked);
        QSignalSpy download(&tile, &RecordThumbView::sgnDownloadBtnClicked);
        QSignalSpy cancel(&tile, &RecordThumbView::sgnCancelBtnClicked);

        // Hover on another widget does nothing; on the picture it shows the buttons.
        tile.slotMouseEvent(&parent, true);
        // isHidden() is used rather than isVisible(), because the parent is never shown and
        // isVisible() would be false for every child.
        EXPECT_TRUE(tile.playButton()->isHidden());
        tile.slotMouseEvent(tile.picture(), true);
        EXPECT_FALSE(tile.playButton()->isHidden());
        EXPECT_FALSE(tile.downloadButton()->isHidden());
        tile.slotMouseEvent(tile.picture(), false);
        EXPECT_TRUE(tile.downloadButton()->isHidden());

        // Another index changes nothing.
        tile.slotSetDownloadUI(4, true);
        tile.slotCancelDownload(4);
        tile.slotDownloadPercent(4, 50);
        EXPECT_TRUE(tile.shade()->isHidden());
        EXPECT_EQ(0, cancel.count());

        // Hover first, so that the play and download buttons are showing and the checks below
        // prove that the download look hides them.
        tile.slotMouseEvent(tile.picture(), true);
        tile.slotSetDownloadUI(3, true);
        EXPECT_FALSE(tile.shade()->isHidden());
        EXPECT_FALSE(tile.cancelButton()->isHidden());
        EXPECT_TRUE(tile.playButton()->isHidden());
        EXPECT_TRUE(tile.downloadButton()->isHidden());
        // International mode shows the shade and the cancel button but no bar. The bar's value is
        // still kept up to date, so the checks on 0 and 40 hold in both modes.
        EXPECT_EQ(international, tile.progressBar()->isHidden());
        EXPECT_EQ(0, tile.progressBar()->value());
        tile.slotDownloadPercent(4, 70);
        tile.slotDownloadPercent(3, 40);
        EXPECT_EQ(40, tile.progressBar()->value());
        tile.slotCancelDownload(3);
        // Fatal on purpose: at(0) on an empty spy would crash the run instead of reporting a
        // failure.
        ASSERT_EQ(1, cancel.count());
        EXPECT_EQ(3, cancel.at(0).at(0).toInt());
        tile.slotSetDownloadUI(3, false);
        EXPECT_TRUE(tile.shade()->isHidden());
        EXPECT_TRUE(tile.progressBar()->isHidden());

        tile.slotPlayBtnClicked();
        tile.slotDownloadBtnClicked();
        ASSERT_EQ(1, play.count());
        ASSERT_EQ(1, download.count());
        EXPECT_EQ(3, play.at(0).at(0).toInt());
        EXPECT_EQ(3, download.at(0).at(0).toInt());

        // A null picture keeps the cover; a real one replaces it.
        tile.setPicture(QPixmap());
        EXPECT_FALSE(tile.hasThumbnail());
        QPixmap red(8, 8);
        red.fill(Qt::red);
        tile.setPicture(red);
        EXPECT_TRUE(tile.hasThumbnail());
    }
}

// ---- the grid ----

TEST_F(ThumbTest, GridPlacesTilesInRowsOfFour)
{
    // The content height is 18 + rows * (188 + 18), but never less than the view. Nine records
    // make three rows, 18 + 3 * 206 = 636, which a view of 800 raises to 800; one to four records
    // make one row, 224.
    const struct {
        int records;
        int viewHeight;
        int contentHeight;
    } cases[] = {{9, 300, 636}, {9, 800, 800}, {4, 100, 224}, {1, 100, 224}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.records);
        QWidget page;
        page.resize(1022, 900);
        RecordListScrollView grid(&page);
        grid.setGrid(230, 188, 4, 18);
        // The view's height is what varies between the cases; its width of 1022 less 8 gives the
        // content width expected below.
        grid.setViewRect(QRect(0, 106, 1022, c.viewHeight));
        for (int i = 0; i < c.records; ++i) grid.addRecord(item(i));
        grid.showRecords(QString(), QStringLiteral("SN1"));
        EXPECT_EQ(QSize(1022 - 8, c.contentHeight), grid.contentWidget()->size());
        for (int i = 0; i < c.records; ++i) {
            const RecordThumbView* t = grid.records()[i]->view;
            // showRecords() creates the tiles and links them to their records, so a null here
            // means that a record was skipped. It has to stop the test before the pointer is used.
            ASSERT_NE(nullptr, t);
            // Column is i % 4 and row is i / 4. Record 5 sits in column 1 of row 1, at x = 20 +
            // 248 = 268 and y = 18 + 206 = 224.
            EXPECT_EQ(QPoint(20 + (i % 4) * (230 + 18), 18 + (i / 4) * (188 + 18)), t->pos()) << i;
            EXPECT_EQ(QSize(230, 188), t->size());
        }
        grid.clearRecords();
        EXPECT_TRUE(grid.records().empty());
        EXPECT_FALSE(grid.fetching());
    }

    // No records: nothing laid out, nothing fetched.
    QWidget page;
    RecordListScrollView grid(&page);
    grid.setGrid(230, 188, 4, 18);
    grid.showRecords(QString(), QStringLiteral("SN1"));
    EXPECT_FALSE(grid.fetching());
    EXPECT_TRUE(grid.contentWidget()->findChildren<RecordThumbView*>().isEmpty());
}

// Pictures are fetched one after another in record order. The chain has to go on past a 404, a
// wrong key and a record without an address, and has to forget its old batch when the records are
// replaced.
TEST_F(ThumbTest, ThumbnailChainGoesOnPastAFailureAndDropsLateResults)
{
    // Declared before the grid and so destroyed after it: the server is still there for as long as
    // the grid might have a request open.
    Pictures pics;
    ASSERT_GT(pics.port, 0);
    const std::string key = "UserKey-9";
    const QColor colours[] = {Qt::red, Qt::green, Qt::blue, Qt::yellow, Qt::cyan};
    for (int i = 0; i < 5; ++i) {
        pics.sim.setAnswer("/t" + std::to_string(i), pictureAnswer(sealedPicture(solidJpeg(colours[i]), key)));
    }
    // Replaces the blue picture that the loop above set for this path, so record 2 fails in the
    // middle of the chain.
    pics.sim.setAnswer("/t2", pictureAnswer("<html>gone</html>", 404));
    // Not sealed at all. The grid has to show such a picture as it is, although a key was passed
    // to showRecords().
    pics.sim.setAnswer("/plain", pictureAnswer(solidJpeg(Qt::magenta)));
    // Sealed with a key other than the one the grid is given, so it arrives intact but cannot be
    // opened and the tile keeps its cover.
    pics.sim.setAnswer("/wrongkey", pictureAnswer(sealedPicture(solidJpeg(Qt::white), "other")));

    QWidget page;
    RecordListScrollView grid(&page);
    grid.setGrid(230, 188, 4, 18);
    grid.setViewRect(QRect(0, 0, 1022, 500));
    for (int i = 0; i < 5; ++i) grid.addRecord(item(i, pics.url("/t" + std::to_string(i))));
    grid.addRecord(item(5, pics.url("/plain")));
    grid.addRecord(item(6, pics.url("/wrongkey")));
    grid.addRecord(item(7));  // no address
    grid.showRecords(QString::fromStdString(key), QStringLiteral("SN1"));
    // The chain ends after the last record has been answered.
    ASSERT_TRUE(waitForEvents([&] { return pics.sim.requests().size() >= 7; }));
    // Looks the tile up afresh on each call, so it stays valid when the records are cleared and
    // replaced further down; a stored pointer would refer to a tile of the old batch.
    auto tile = [&](int i) { return grid.records()[static_cast<size_t>(i)]->view; };
    // A request seen by the simulator does not mean that its picture has been drawn. Once tile 5
    // has its picture, the earlier links of the chain have been dealt with too.
    ASSERT_TRUE(waitForEvents([&] { return tile(5)->hasThumbnail(); }));
    for (int i : {0, 1, 3, 4}) {
        EXPECT_TRUE(tile(i)->hasThumbnail()) << i;
        EXPECT_TRUE(near(colours[i], colourOf(tile(i)))) << i;
    }
    EXPECT_FALSE(tile(2)->hasThumbnail());
    EXPECT_TRUE(near(Qt::magenta, colourOf(tile(5))));
    EXPECT_FALSE(tile(6)->hasThumbnail());
    EXPECT_FALSE(tile(7)->hasThumbnail());
    std::vector<std::string> asked;
    for (const auto& r : pics.sim.requests()) asked.push_back(r.path);
    // An exact comparison: it proves the order, that the failed picture was not asked for again,
    // and that the record without an address caused no request.
    EXPECT_EQ((std::vector<std::string>{"/t0", "/t1", "/t2", "/t3", "/t4", "/plain", "/wrongkey"}), asked);

    // A new day while the old day's first picture is still on the wire:
    // the late picture must not land on the new day's first tile.
    qzsim::SimAnswer slow = pictureAnswer(sealedPicture(solidJpeg(Qt::red), key));
    // Long enough for the records to be swapped while this answer is outstanding.
    slow.delayMs = 1500;
    pics.sim.setAnswer("/slow", slow);
    pics.sim.clearRequests();
    grid.clearRecords();
    grid.addRecord(item(0, pics.url("/slow")));
    grid.addRecord(item(1, pics.url("/t1")));
    grid.showRecords(QString::fromStdString(key), QStringLiteral("SN1"));
    // The request must have reached the simulator before the records are cleared; otherwise the
    // old download might never have started and nothing late could arrive.
    ASSERT_TRUE(waitForEvents([&] { return !pics.sim.requests().empty(); }));
    grid.clearRecords();
    grid.addRecord(item(0, pics.url("/t4")));
    grid.addRecord(item(1, pics.url("/t3")));
    grid.showRecords(QString::fromStdString(key), QStringLiteral("SN1"));
    // Tile 1 comes second in the chain, so its picture implies that tile 0 has been handled. Tile
    // 0 must then be cyan from /t4 and not red from the slow answer.
    ASSERT_TRUE(waitForEvents([&] { return tile(1)->hasThumbnail(); }));
    EXPECT_TRUE(near(Qt::cyan, colourOf(tile(0))));
    EXPECT_TRUE(near(Qt::yellow, colourOf(tile(1))));

    // A result for no download of this batch, or after clearing, changes nothing.
    const QByteArray late = sealedPicture(solidJpeg(Qt::red), key);
    grid.slotCurlDownloadFinished(late, QStringLiteral("SN1"), 1);
    EXPECT_TRUE(near(Qt::cyan, colourOf(tile(0))));
    grid.clearRecords();
    // With no records left, index 0 points at nothing, so the slot must drop the data before it
    // looks up a tile.
    grid.slotCurlDownloadFinished(late, QStringLiteral("SN1"), 0);
    EXPECT_TRUE(grid.records().empty());
}

// ---- the page ----

namespace {

// One recorded start of either kind. extra holds the region id for a cloud record and the file
// name for a device record; channel stays -1 for a device record, whose start has no such
// argument. The starter fills this by position, so the order of the fields matters.
struct StartCall {
    bool cloud = false;
    int index = -1;
    QByteArray token, savePath, deviceId, key, extra;
    int channel = -1;
};

// Stands in for the kit and notes each call. The page takes ownership of it, so it writes through
// pointers into the fixture, where the notes survive even the page's deletion. All three pointers
// must be set before the first call.
class FakeStarter : public RecordDownloadStarter {
public:
    int startCloud(int index, const QByteArray& token, const QByteArray& savePath, const QByteArray& deviceId,
                   int channel, const QByteArray& key, const QByteArray& regionId) override
    {
        starts->push_back({true, index, token, savePath, deviceId, key, regionId, channel});
        // Read through the pointer at each start, so a test can make the next start fail by
        // changing startResult.
        return *result;
    }
    int startDevice(int index, const QByteArray& token, const QByteArray& savePath, const QByteArray& deviceId,
                    const QByteArray& key, const QByteArray& fileName) override
    {
        starts->push_back({false, index, token, savePath, deviceId, key, fileName, -1});
        return *result;
    }
    int stop(int index) override
    {
        stops->push_back(index);
        return 0;
    }
    std::vector<StartCall>* starts = nullptr;
    std::vector<int>* stops = nullptr;
    int* result = nullptr;
};

// Builds the records answer. Each record has a size of 1000, so ten bytes are one percent in the
// progress tests; the region id and the file name come back in the starter's calls.
std::string recordsJson(int n)
{
    std::string out = "{\"records\":[";
    for (int i = 0; i < n; ++i) {
        out += std::string(i ? "," : "") + "{\"fileName\":\"/mnt/rec" + std::to_string(i) +
               ".dav\",\"beginTime\":\"2024-03-05 0" + std::to_string(8 + i) + ":00:00\",\"endTime\":\"2024-03-05 0" +
               std::to_string(8 + i) + ":10:00\",\"deviceId\":\"SN1\",\"channelId\":\"2\",\"size\":\"1000\","
               "\"fileSize\":1000,\"recordRegionId\":\"r-1\"}";
    }
    return out + "]}";
}

}  // namespace

// Runs the real page against the simulated API, with the download starter and the key prompt
// replaced. One device is registered, at index 0, and both record sources answer with three
// records.
class RecordPage : public ApiCtrlSim {
protected:
    void SetUp() override
    {
        // The base goes first because kit_ is used below.
        ApiCtrlSim::SetUp();
        ASSERT_TRUE(run.enter(QStringLiteral(QZ_DEMO_RUN_DIR)));
        // The device and record lists are singletons that outlive a test, so they are emptied here
        // and again in TearDown().
        DevicesListCtrl::getInstance()->clearDevicesList();
        auto* d = new DeviceChannelInfo(QStringLiteral("SN1"));
        d->channelId = 2;
        d->channelName = QStringLiteral("Front door");
        d->decryptKey = QStringLiteral("DevKey-1");
        DevicesListCtrl::getInstance()->getDevicesList()->append(d);
        // The count is queried apart from the records, so it must agree with the three records set
        // just below.
        for (const char* p : {"/openapi/queryCloudRecordNum", "/openapi/queryLocalRecordNum"}) {
            kit_->sim.setAnswer(p, reply("0", "{\"count\":3}"));
        }
        for (const char* p : {"/openapi/queryCloudRecords", "/openapi/queryLocalRecords"}) {
            kit_->sim.setAnswer(p, reply("0", recordsJson(3)));
        }
        window.resize(1022, 670);
        page = new RecordListView(&window);
        ASSERT_EQ(0, page->init());
        auto fake = std::make_unique<FakeStarter>();
        fake->starts = &starts;
        fake->stops = &stops;
        fake->result = &startResult;
        // The pointers were filled in before this move; afterwards the page owns the starter and
        // the local fake is null.
        page->setDownloadStarter(std::move(fake));
        // Called in place of a dialog. It fills in the key even when it returns false, so the page
        // has to go by the return value and not by the text.
        page->setKeyPrompt([this](const QString& label, QString* key) {
            prompts.push_back(label);
            *key = promptAnswer;
            return promptOk;
        });
        status = std::make_unique<QSignalSpy>(page, &RecordListView::sgnSetShowInfo);
    }
    void TearDown() override
    {
        // The spy goes before the page it watches. The page goes before the lists are cleared,
        // since its destructor may still have a download to cancel.
        status.reset();
        delete page;
        RecordListCtrl::getInstance()->clearRecordList();
        DevicesListCtrl::getInstance()->clearDevicesList();
        ApiCtrlSim::TearDown();
    }
    // Lists the records of 2024-03-05 from the given source.
    void list(bool cloud)
    {
        // Opening the page already queries today, so two results are expected. The first must be
        // in before the search, which would otherwise be refused as too frequent. A fatal failure
        // in here only leaves this helper, not the test that called it.
        QSignalSpy done(RecordListCtrl::getInstance(), &RecordListCtrl::sgnRecordThreadResult);
        cloud ? page->showCloudRecordListView(0) : page->showDeviceRecordListView(0);
        ASSERT_TRUE(waitForEvents([&] { return done.count() == 1; }));
        page->slotSearch(QStringLiteral("2024-03-05"));
        ASSERT_TRUE(waitForEvents([&] { return done.count() == 2; }));
        ASSERT_TRUE(waitForEvents([&] { return page->grid()->records().size() == 3; }));
        // Drops the messages of the listing, so a test sees only what it causes itself.
        status->clear();
    }
    std::vector<QString> messages()
    {
        // Hands over the texts since the last call and empties the spy. Callers that take back()
        // rely on at least one message having been sent in between.
        std::vector<QString> out;
        for (const auto& m : *status) out.push_back(m.at(0).toString());
        status->clear();
        return out;
    }
    // A kit report from a thread of its own, then its delivery.
    void report(int index, const char* code, int type)
    {
        // Joined at once, so the report has been made in full on the other thread before this one
        // delivers it. That keeps the tests deterministic and the captured references valid.
        std::thread([&] { page->onDownloadState(index, code, type); }).join();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    void received(int index, int bytes)
    {
        std::thread([&] { page->onDownloadReceiveData(index, bytes); }).join();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    // What the kit has written so far: the file and its temporary twin.
    void writeFiles()
    {
        // Needs a download that has been started, since starting it sets the save path and creates
        // the folder.
        for (const QString& p : {page->currentSavePath(), page->currentSavePath() + QStringLiteral(".part")}) {
            QFile f(p);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << p.toStdString();
            f.write("partial");
        }
    }
    bool filesGone() const
    {
        // True only when both are gone; one file left behind is enough to make it false. The page
        // keeps its save path after a download ends, so this can be asked then too.
        return !QFile::exists(page->currentSavePath()) &&
               !QFile::exists(page->currentSavePath() + QStringLiteral(".part"));
    }

    DemoRunFolder run;
    QWidget window;
    RecordListView* page = nullptr;
    std::unique_ptr<QSignalSpy> status;
    std::vector<StartCall> starts;
    std::vector<int> stops;
    int startResult = 0;
    std::vector<QString> prompts;
    QString promptAnswer;
    bool promptOk = false;
};

TEST_F(RecordPage, ListsTheChosenDayAndReportsFailures)
{
    QSignalSpy done(RecordListCtrl::getInstance(), &RecordListCtrl::sgnRecordThreadResult);
    page->showCloudRecordListView(0);
    // Read before any events are processed, so the query's result cannot have replaced this text
    // yet.
    EXPECT_EQ(QStringLiteral("Getting cloud records list..."), messages().back());
    EXPECT_EQ(QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")), page->dateField()->text());
    EXPECT_EQ(QStringLiteral("Channel Name : Front door"), page->channelLabel()->text());
    ASSERT_TRUE(waitForEvents([&] { return done.count() == 1; }));
    EXPECT_EQ(QStringLiteral("Get records list succeed[3]!"), messages().back());
    EXPECT_EQ(3u, page->grid()->records().size());
    EXPECT_TRUE(page->statusLabel()->text().startsWith(QStringLiteral("Status>>>Get records list succeed[3]!")));

    // Makes the search's own request the first one that seen() returns.
    kit_->sim.clearRequests();
    page->slotSearch(QStringLiteral("2024-03-05"));
    EXPECT_EQ(QDate(2024, 3, 5), page->selected());
    EXPECT_EQ(QDate(2024, 3, 5), page->calendar()->selectedDate());
    // The old day's tiles go as soon as the search starts, not when its answer arrives.
    EXPECT_TRUE(page->grid()->records().empty());
    EXPECT_EQ(QStringLiteral("Getting records list..."), messages().back());
    // The query for the 5th is still running, so this one is refused and the list stays with the
    // day asked for first.
    page->slotSearch(QStringLiteral("2024-03-06"));
    EXPECT_EQ(QStringLiteral("Query too frequently!"), messages().back());
    ASSERT_TRUE(waitForEvents([&] { return done.count() == 2; }));
    EXPECT_NE(std::string::npos, seen().at(0).paramsJson.find("\"beginTime\":\"2024-03-05 00:00:00\""));

    // A count of zero is a valid answer with a text of its own, while an HTTP 404 is reported as a
    // failure with code -1000.
    const struct {
        qzsim::SimAnswer answer;
        const char* message;
    } cases[] = {{reply("0", "{\"count\":0}"), "There is no record for current date!"},
                 {reply("0", "", 404), "Get records list failed[-1000]!"}};
    for (const auto& c : cases) {
        kit_->sim.setAnswer("/openapi/queryCloudRecordNum", c.answer);
        // Resets the count, so each pass waits for its own result.
        done.clear();
        page->slotSearch(QStringLiteral("2024-03-05"));
        ASSERT_TRUE(waitForEvents([&] { return done.count() == 1; }));
        EXPECT_EQ(QString::fromLatin1(c.message), messages().back());
        EXPECT_TRUE(page->grid()->records().empty());
    }

    // Back lists today again next time; playback keeps the day.
    QSignalSpy back(page, &RecordListView::sgnReturnToDevicesList);
    page->slotBackBtnClicked();
    ASSERT_EQ(1, back.count());
    EXPECT_FALSE(back.at(0).at(0).toBool());
    EXPECT_EQ(QDate::currentDate(), page->selected());
    EXPECT_TRUE(page->isHidden());

    // An unknown channel.
    page->showDeviceRecordListView(5);
    EXPECT_EQ(QStringLiteral("Get device information failed!"), messages().back());
}

TEST_F(RecordPage, DownloadNamesFoldersAndRefusals)
{
    const QString cloudDir = QDir::current().filePath(QStringLiteral("data/cloudRecords"));
    const QString deviceDir = QDir::current().filePath(QStringLiteral("data/deviceRecords"));
    // Relative to the run folder entered in SetUp(). The folder must be absent now, or the later
    // check would not prove that the click created it.
    ASSERT_FALSE(QDir(cloudDir).exists());
    list(true);
    QSignalSpy ui(page, &RecordListView::sgnSetDownloadUI);
    page->slotDownloadBtnClicked(1);
    EXPECT_TRUE(QDir(cloudDir).exists());
    ASSERT_EQ(1u, starts.size());
    const StartCall& c = starts[0];
    EXPECT_TRUE(c.cloud);
    EXPECT_EQ(1, c.index);
    EXPECT_EQ(QByteArray::fromStdString(kToken), c.token);
    // Record 1 begins at 09:00:00, which gives 20240305090000. Cloud names put the time before
    // _download_, device names put it after.
    EXPECT_EQ(QByteArray("./data/cloudRecords/20240305090000_download_.mp4"), c.savePath);
    EXPECT_EQ(QByteArray("SN1"), c.deviceId);
    EXPECT_EQ(2, c.channel);
    // Only the length is checked. Three bytes cannot be the device's eight-character key, which
    // belongs to device records.
    EXPECT_EQ(3, c.key.size());
    EXPECT_EQ(QByteArray("r-1"), c.extra);
    EXPECT_EQ(QStringLiteral("Cloud record downloading OpenApi requesting..."), messages().back());
    ASSERT_EQ(1, ui.count());
    EXPECT_EQ(1, ui.at(0).at(0).toInt());
    EXPECT_TRUE(ui.at(0).at(1).toBool());
    // The tile shows its shade.
    EXPECT_FALSE(page->grid()->records()[1]->view->shade()->isHidden());

    // One download at a time: download and play are refused.
    QSignalSpy play(page, &RecordListView::sgnPlayCloudRecord);
    page->slotDownloadBtnClicked(2);
    EXPECT_EQ(QStringLiteral("Downloading record!"), messages().back());
    page->slotPlayBtnClicked(2);
    EXPECT_EQ(QStringLiteral("Downloading record!"), messages().back());
    EXPECT_EQ(1u, starts.size());
    EXPECT_EQ(0, play.count());
    EXPECT_EQ(1, page->downloading());
    // Type 1 with code 2 means finished and frees the page for the next download. A device
    // download below is finished by type 0 with code 5 instead.
    report(1, "2", 1);
    EXPECT_EQ(-1, page->downloading());

    // Device records: the other name, the device's key, the record's file name.
    list(false);
    page->slotDownloadBtnClicked(0);
    EXPECT_TRUE(QDir(deviceDir).exists());
    ASSERT_EQ(2u, starts.size());
    EXPECT_FALSE(starts[1].cloud);
    EXPECT_EQ(QByteArray("./data/deviceRecords/_download_20240305080000.mp4"), starts[1].savePath);
    EXPECT_EQ(QByteArray("DevKey-1"), starts[1].key);
    EXPECT_EQ(QByteArray("/mnt/rec0.dav"), starts[1].extra);
    EXPECT_EQ(QStringLiteral("Device record downloading OpenApi requesting..."), messages().back());
    report(0, "5", 0);
    EXPECT_EQ(-1, page->downloading());

    // A start the kit refuses ends at once.
    startResult = -1;
    page->slotDownloadBtnClicked(2);
    EXPECT_EQ(-1, page->downloading());
    EXPECT_EQ(QStringLiteral("Download failed and stopped[2]!"), messages().back());

    startResult = 0;
    QSignalSpy playDevice(page, &RecordListView::sgnPlayDeviceRecord);
    // Comes last because playing hides the page and empties the grid.
    page->slotPlayBtnClicked(2);
    ASSERT_EQ(1, playDevice.count());
    EXPECT_EQ(2, playDevice.at(0).at(0).toInt());
    EXPECT_TRUE(page->isHidden());
    EXPECT_TRUE(page->grid()->records().empty());
}

// Feeds the page each pair of type and code and checks the texts, the files, the stop call and
// whether the download goes on.
TEST_F(RecordPage, StateReportsFromTheKitsThreads)
{
    list(true);
    // A code has a meaning only together with its type: 1 is a start for type 1 but a failure for
    // type 0, and 7 is a timeout for one and a key error for the other. Failures cancel first and
    // then give the reason; pairs the page does not know leave the download and its files alone.
    const struct {
        int type;
        const char* code;
        std::vector<const char*> messages;  // in order; the index follows
        bool deleted;
        bool ends;
        bool stopped;
    } cases[] = {
        {99, "-1000", {"Cancel downloading[1]!", "OpenApi request failed[1]:-1000"}, true, true, true},
        {1, "0", {"Cancel downloading[1]!", "Download failed and stopped[1]!"}, true, true, true},
        {1, "1", {"Start to download[1]!"}, false, false, false},
        {1, "2", {"Download finished[1]!"}, false, true, false},
        {1, "7", {"Cancel downloading[1]!", "Download timed out and stopped[1]!"}, true, true, true},
        {0, "1", {"Cancel downloading[1]!", "Download failed and stopped[1]!"}, true, true, true},
        {0, "4", {"Start to download[1]!"}, false, false, false},
        {0, "5", {"Download finished[1]!"}, false, true, false},
        {0, "7", {"Cancel downloading[1]!", "Decrypt key error and download stopped[1]!"}, true, true, true},
        {1, "5", {""}, false, false, false},
        {5, "2", {""}, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + c.code);
        page->slotDownloadBtnClicked(1);
        ASSERT_EQ(1, page->downloading());
        writeFiles();
        // Cleared after the start, so the comparisons below see only what the report caused.
        stops.clear();
        messages();
        report(1, c.code, c.type);
        std::vector<QString> want;
        for (const char* m : c.messages) want.push_back(QString::fromLatin1(m));
        EXPECT_EQ(want, messages());
        EXPECT_EQ(c.deleted, filesGone());
        EXPECT_EQ(c.ends ? -1 : 1, page->downloading());
        // Exactly one stop for a failure, and none when the kit has finished or is still running.
        EXPECT_EQ(c.stopped ? std::vector<int>{1} : std::vector<int>{}, stops);
        // A key error reported as type 0 with code 7 only stops the download. It must not open the
        // prompt, unlike codes 11 and 14 of type 1.
        EXPECT_EQ(0, page->keyError());
        EXPECT_TRUE(prompts.empty());
        if (c.messages[0][0] == 0) {
            EXPECT_EQ(QStringLiteral("Status>>>"), page->statusLabel()->text());
        }
        // Rows that leave the download running are cancelled by hand, or the next pass would be
        // refused with a download still active.
        if (page->downloading() != -1) {
            page->slotCancelBtnClicked(1);
            EXPECT_TRUE(filesGone());
        }
        ASSERT_EQ(-1, page->downloading());
    }
    // A late report of a finished download touches nothing.
    page->slotDownloadBtnClicked(2);
    writeFiles();
    messages();
    // The same pair cancels and deletes in the table above, so ignoring the index would destroy
    // record 2's files.
    report(1, "0", 1);
    EXPECT_TRUE(messages().empty());
    EXPECT_FALSE(filesGone());
    EXPECT_EQ(2, page->downloading());
}

// A key error stops the download, removes its files and then asks for a key. An accepted key
// starts the same record again, from the beginning and under the same name.
TEST_F(RecordPage, KeyErrorsAskForTheKeyAndRestartFromZero)
{
    list(true);
    // The code picks the prompt's label. The third row gives a key but declines the prompt, which
    // must not restart anything.
    const struct {
        const char* code;
        const char* label;
        bool ok;
        const char* answer;
        bool restarts;
    } cases[] = {
        {"11", "mobile_common_input_video_Key_tip", true, "RightKey", true},
        {"14", "mobile_common_input_video_password_tip", true, "Other", true},
        {"11", "mobile_common_input_video_Key_tip", false, "Ignored", false},
        {"14", "mobile_common_input_video_password_tip", true, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " " + c.answer);
        starts.clear();
        prompts.clear();
        promptOk = c.ok;
        promptAnswer = QString::fromLatin1(c.answer);
        page->slotDownloadBtnClicked(1);
        // A count other than zero, so that the zero expected after the restart proves a reset.
        received(1, 400);
        EXPECT_EQ(400, page->received());
        writeFiles();
        messages();
        // Created after the first start, so a restart leaves two entries: off from the
        // cancellation, then on from the new start.
        QSignalSpy ui(page, &RecordListView::sgnSetDownloadUI);
        report(1, c.code, 1);
        const auto m = messages();
        ASSERT_GE(m.size(), 2u);
        // The reason comes before the cancellation here, the reverse of the order for the other
        // failures.
        EXPECT_EQ(QStringLiteral("Decrypt key error and download stopped[1]!"), m[0]);
        EXPECT_EQ(QStringLiteral("Cancel downloading[1]!"), m[1]);
        EXPECT_TRUE(filesGone());
        ASSERT_EQ(std::vector<QString>{QString::fromLatin1(c.label)}, prompts);
        EXPECT_EQ(0, page->keyError()) << "the answered prompt leaves no key error behind";
        if (c.restarts) {
            // starts[0] is the original call and starts[1] the restart. Only the key may differ in
            // what the tile's owner sees: the index and the save path stay the same.
            ASSERT_EQ(2u, starts.size());
            EXPECT_EQ(1, starts[1].index);
            EXPECT_EQ(QByteArray(c.answer), starts[1].key);
            EXPECT_EQ(starts[0].savePath, starts[1].savePath);
            EXPECT_EQ(1, page->downloading());
            EXPECT_EQ(0, page->received());
            ASSERT_EQ(2, ui.count());
            EXPECT_TRUE(ui.at(1).at(1).toBool());
            EXPECT_EQ(QStringLiteral("Cloud record downloading OpenApi requesting..."), m.back());
            // A plain cancel now does not ask again.
            prompts.clear();
            page->slotCancelBtnClicked(1);
            EXPECT_TRUE(prompts.empty());
        } else {
            EXPECT_EQ(1u, starts.size());
        }
        EXPECT_EQ(-1, page->downloading());
    }
}

TEST_F(RecordPage, ProgressFollowsTheBytesWithoutDividingByZero)
{
    list(true);
    QSignalSpy percent(page, &RecordListView::sgnDownloadPercent);
    page->slotDownloadBtnClicked(0);  // size 1000
    // Sums of 250, 500, 500, 990 and 1390 out of 1000 give 25, 50, 50, 99 and then 139 capped to
    // 100. An empty report still sends the unchanged percentage.
    for (int bytes : {250, 250, 0, 490, 400}) received(0, bytes);
    std::vector<int> got;
    for (const auto& p : percent) got.push_back(p.at(1).toInt());
    EXPECT_EQ((std::vector<int>{25, 50, 50, 99, 100}), got);
    EXPECT_EQ(100, page->grid()->records()[0]->view->progressBar()->value());
    // Must neither send a signal nor add to the count of the running download.
    received(2, 500);  // another index
    EXPECT_EQ(5, percent.count());
    page->slotCancelBtnClicked(0);

    // No size, or international mode: the bytes received instead of a percent.
    RecordListCtrl::getInstance()->getRecordInfo(1)->fileSize = 0;
    for (bool international : {false, true}) {
        SCOPED_TRACE(international);
        g_isInternational = international;
        percent.clear();
        // The two causes are tested apart: record 1 has no size, while record 2 keeps its 1000 and
        // loses the percentage through the mode alone.
        page->slotDownloadBtnClicked(international ? 2 : 1);
        const int index = page->downloading();
        received(index, 300);
        received(index, 200);
        EXPECT_EQ(0, percent.count());
        // The text shows the running total, 300 + 200, and not the last report.
        EXPECT_EQ(QStringLiteral("Downloading[%1]: 500 bytes received").arg(index), messages().back());
        page->slotCancelBtnClicked(index);
    }
}

// The kit reports on its own thread while the GUI thread keeps turning and
// reading the page's counters: every byte is counted once, and (under
// ThreadSanitizer) no field is touched from both threads.
TEST_F(RecordPage, ReportsWhileTheGuiThreadRuns)
{
    list(true);
    page->slotDownloadBtnClicked(0);  // size 1000
    // Both flags are shared between the threads and so have to be atomic.
    std::atomic<bool> done{false};
    std::atomic<bool> guiSaw{false};
    std::thread kit([&] {
        for (int i = 0; i < 200; ++i) {
            page->onDownloadReceiveData(0, 4);
            if (i == 100) {
                // Half-way, until the GUI thread has counted some: the two
                // threads surely overlap (a failure bound, not a pace).
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!guiSaw && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            }
        }
        // Sent after the last bytes and before done is set, so by the time the loop below ends
        // every report has been made.
        page->onDownloadState(0, "99", 1);  // a state the page only shows
        done = true;
    });
    // Keeps the highest count read while the reports were coming in. It may fall short of 800, but
    // going above would mean that bytes were counted twice.
    qint64 seen = 0;
    while (!done) {
        QCoreApplication::processEvents();
        seen = std::max(seen, page->received());
        if (seen > 0) guiSaw = true;
    }
    // Join first, then deliver: the loop can end with reports still queued, and the total is
    // complete only once they have been handled.
    kit.join();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    // 200 reports of 4 bytes make 800, which is 80 percent of the record's 1000.
    EXPECT_EQ(800, page->received());
    EXPECT_LE(seen, 800);
    EXPECT_EQ(80, page->grid()->records()[0]->view->progressBar()->value());
    page->slotCancelBtnClicked(0);
}

// Leaving a running download by a new search, by going back or by deleting the page must stop the
// kit once and remove both files.
TEST_F(RecordPage, SearchBackAndDestructionCancelFirst)
{
    list(true);
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        // The earlier way emptied the grid or hid the page, so the records are listed again before
        // the next download.
        if (way > 0) list(true);
        page->slotDownloadBtnClicked(1);
        writeFiles();
        // Copied now, because the page that knows it may be deleted below.
        const QString path = page->currentSavePath();
        stops.clear();
        if (way == 0) {
            page->slotSearch(QStringLiteral("2024-03-05"));
        } else if (way == 1) {
            page->slotBackBtnClicked();
        } else {
            delete page;
            // Marks the page as gone for the checks below. The stop made by its destructor is
            // still on record, since the list belongs to the fixture.
            page = nullptr;
        }
        EXPECT_EQ(std::vector<int>{1}, stops);
        EXPECT_FALSE(QFile::exists(path));
        EXPECT_FALSE(QFile::exists(path + QStringLiteral(".part")));
        if (page) {
            EXPECT_EQ(-1, page->downloading());
            EXPECT_TRUE(page->grid()->records().empty());
            QSignalSpy done(RecordListCtrl::getInstance(), &RecordListCtrl::sgnRecordThreadResult);
            // The search left a query running. It has to finish here, or its result would be
            // counted by the next pass and its search refused.
            if (way == 0) {
                ASSERT_TRUE(waitForEvents([&] { return done.count() == 1; }));
            }
        }
    }
    // Recreated for the fixture's tear-down.
    status.reset();
    page = new RecordListView(&window);
    ASSERT_EQ(0, page->init());
}
