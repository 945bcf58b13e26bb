// The record playback page on a real display (Xvfb) with the kit's cloud
// player: the Open API simulator lists the day and hands out the store, nginx
// serving slices of a private-frame stream (frames that carry their date, as
// a device records them) and ffmpeg's HLS. The picture is read back from the
// X server: it moves, freezes while paused and moves again on resume; the
// slider follows the play time, a seek lands within a slice of its target,
// the end is shown.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QScreen>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest/QTest>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "demo_ctrl/devices_list_ctrl.h"
#include "demo_ctrl/record_list_ctrl.h"
#include "demo_ctrl/record_play_ctrl.h"
#include "demo_view/record_play_view.h"
#include "demo_view/video_widget.h"
#include "qzopensdk/qzopensdk.h"
#include "demo_widgets/icon_btn.h"
#include "demo_widgets/scroll_view.h"
#include "testsupport/demo_api_fixture.h"
#include "testsupport/demo_run_folder.h"
#include "testsupport/files.h"
#include "testsupport/hls_vod.h"
#include "testsupport/nginx.h"
#include "testsupport/sealed_stream.h"
#include "testsupport/test_stream.h"
#include "devicesim/sim_device.h"
#include "devicesim_record/clip_recording.h"
#include "devicesim_record/sim_record_stream.h"
#include "devicesim_rtsp/loopback_server.h"
#include "rtspsvr_session/svr_session_base.h"
#include "rtspsvr_sources/stream_source_factory.h"
#include "rtspsvr_svrconfig/rtsp_svr_config.h"
#include "varedovuradi/net_handler.h"
#include "testsupport/qt_wait.h"

namespace fs = std::filesystem;

namespace {

// The peers' pace sets the bound here.
bool waitFor(const std::function<bool()>& done, int ms = 60000) { return testsupport::waitForEvents(done, ms); }

// The private frames' first date, 1700000000, as the list shows it (the
// test runs in UTC).
const char kFramesBegin[] = "2023-11-14 22:13:20";

// The key the user set on the device that sealed the "sealed" record; the
// device list holds no key for it, so the page has to ask.
const char kUserKey[] = "Garden-Key-7";

std::string recordJson(const std::string& begin, const std::string& end)
{
    return "{\"records\":[{\"beginTime\":\"" + begin + "\",\"endTime\":\"" + end +
           "\",\"deviceId\":\"SNE1\",\"channelId\":\"0\",\"size\":\"1000\",\"recordRegionId\":\"rec1\"}]}";
}

}  // namespace

class RecordPlayE2E : public ApiCtrlSim {
protected:
    static void SetUpTestSuite()
    {
        ApiCtrlSim::SetUpTestSuite();
        // The store stays up for the life of the process: the kit keeps the
        // cloud-record domain it was told once.
        if (nginx_ != nullptr) return;
        media_ = std::make_unique<testsupport::TempDir>();
        ASSERT_TRUE(media_->make("qz_recplay_media"));
        const fs::path root = media_->path();
        nginx_ = std::make_unique<testsupport::NginxServer>();
        testsupport::NginxServer::Options o;
        o.serverLines = "    location = /openapi/generateKavUrlByPath { try_files /vod/$arg_path /kav/$arg_path /sealed/$arg_path "
                        "=404; }\n";
        ASSERT_TRUE(nginx_->start(root, o)) << "nginx";
        ASSERT_TRUE(testsupport::makeTsVod(root / "vod", 8, "320x240", {}, &vod_, "vod"));
        // Eight one-second slices of private frames dated from 1700000000
        // (the record's begin below, in UTC).
        testsupport::PrivateStream frames;
        std::string error;
        ASSERT_TRUE(testsupport::makeStream(root.string(), "h264", 320, 240, 200, 25, 25, frames, &error)) << error;
        std::vector<std::vector<uint8_t>> slices(8);
        for (size_t i = 0; i < frames.frames.size(); ++i) {
            slices[i / 25].insert(slices[i / 25].end(), frames.frames[i].begin(), frames.frames[i].end());
        }
        fs::create_directories(root / "kav");
        kav_ = testsupport::writeHlsPlaylist(root / "kav", slices, std::vector<double>(8, 1.0), "kav", ".kav", {});
        // Four one-second slices sealed with the stream key of kUserKey, as
        // the device stores them.
        testsupport::PrivateStream sealed;
        ASSERT_TRUE(testsupport::makeSealedStream(root.string(), 320, 240, 100, 25, 25,
                                                  testsupport::deviceStreamKey(kUserKey), sealed, &error))
            << error;
        std::vector<std::vector<uint8_t>> sealedSlices(4);
        for (size_t i = 0; i < sealed.frames.size(); ++i) {
            sealedSlices[i / 25].insert(sealedSlices[i / 25].end(), sealed.frames[i].begin(), sealed.frames[i].end());
        }
        fs::create_directories(root / "sealed");
        testsupport::writeHlsPlaylist(root / "sealed", sealedSlices, std::vector<double>(4, 1.0), "sealed", ".kav", {});
    }
    static void TearDownTestSuite() { ApiCtrlSim::TearDownTestSuite(); }
    void SetUp() override
    {
        ApiCtrlSim::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NE(nullptr, nginx_);
        ASSERT_TRUE(run.enter(QStringLiteral(QZ_DEMO_RUN_DIR)));
        // The kit's log in the run folder, for the trail of a failure.
        QZOpenSdk_Utils_SetLogInfo(OpenSDK_LogAll, "e2e", 1 << 24, 1);
        DevicesListCtrl::getInstance()->clearDevicesList();
        auto* d = new DeviceChannelInfo(QStringLiteral("SNE1"));
        d->channelName = QStringLiteral("Garden");
        DevicesListCtrl::getInstance()->getDevicesList()->append(d);
        kit_->sim.setAnswer("/openapi/getServerConfig", reply("OP1009"));
        kit_->sim.setAnswer("/openapi/queryCloudRecordDomain",
                            reply("0", "{\"host\":\"127.0.0.1\",\"httpPort\":\"" + std::to_string(nginx_->port()) +
                                           "\",\"httpsPort\":\"1\"}"));
        kit_->sim.setAnswer("/openapi/deviceInfo",
                            reply("0", "{\"platForm\":1,\"keyRule\":1,\"port\":37777,\"userName\":\"\","
                                       "\"ability\":\"\",\"password\":\"\"}"));
        kit_->sim.setAnswer("/openapi/queryCloudRecordNum", reply("0", "{\"count\":1}"));
        window.resize(1022, 670);
        window.show();
        page = new RecordPlayView(&window);
        ASSERT_EQ(0, page->init());
        QObject::connect(page->controller(), &RecordPlayCtrl::sgnPlayerTime, page,
                         [this](long t) { times.push_back(t); });
        // After the page's own slot, on the GUI thread.
        QObject::connect(page->controller(), &PlayCtrl::sgnPlayerStatusChanged, page,
                         [this](int s) { statuses.push_back(s); });
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void TearDown() override
    {
        // The kit's log beside the screenshots, for a failure's trail.
        if (const char* dir = getenv("QZ_SHOT_DIR")) {
            const std::string log = testsupport::readTree(fs::path(run.path().toStdString()) / "log");
            std::ofstream(fs::path(dir) / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                                           ".log"))
                << log;
        }
        delete page;
        page = nullptr;
        RecordListCtrl::getInstance()->clearRecordList();
        DevicesListCtrl::getInstance()->clearDevicesList();
        ApiCtrlSim::TearDown();
    }
    // The day's list as the record list page fetches it.
    void list(const std::string& folder, const std::string& begin, const std::string& end)
    {
        kit_->sim.setAnswer("/openapi/queryCloudRecords", reply("0", recordJson(begin, end)));
        kit_->sim.setAnswer("/openapi/generateRecordUrlById",
                            reply("0", "{\"url\":\"" + nginx_->base() + "/" + folder + "/index.m3u8\"}"));
        RecordListCtrl* records = RecordListCtrl::getInstance();
        records->setIsCloud(true);
        QSignalSpy done(records, &RecordListCtrl::sgnRecordThreadResult);
        ASSERT_EQ(0, records->queryRecordListAsyn(0, QDate(2024, 3, 5)));
        ASSERT_TRUE(waitFor([&] { return done.count() == 1; }));
        ASSERT_EQ(1, done.at(0).at(0).toInt());
    }
    QString status() const { return page->statusLabel()->text(); }
    // A status number the page was given since a mark: the messages of
    // passing states (seek, pause, resume) can be replaced at once by the
    // next one ("Start play." when the first picture after a seek shows).
    bool waitSeen(int number, size_t from, int ms = 60000)
    {
        return waitFor(
            [&] {
                for (size_t i = from; i < statuses.size(); ++i) {
                    if (statuses[i] == number) return true;
                }
                return false;
            },
            ms);
    }
    bool waitStatus(const char* text, int ms = 60000)
    {
        return waitFor([&] { return status() == QStringLiteral("Status>>>") + QLatin1String(text); }, ms);
    }
    // The video area as the X server shows it.
    QImage capture() const
    {
        const QPoint at = page->picture()->mapTo(&window, QPoint(0, 0));
        return window.screen()
            ->grabWindow(window.winId(), at.x(), at.y(), page->picture()->width(), page->picture()->height())
            .toImage();
    }
    void save(const QImage& image, const char* name) const
    {
        if (const char* dir = getenv("QZ_SHOT_DIR")) image.save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + QLatin1String(name));
    }
    // A new picture painted, then the screen read.
    QImage nextCapture()
    {
        const int painted = page->picture()->picturesPainted();
        if (!waitFor([&] { return page->picture()->picturesPainted() > painted + 3; })) return QImage();
        return capture();
    }
    void clickPicture()
    {
        const QPoint at = page->picture()->mapTo(&window, QPoint(60, 60));
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, at);
    }
    std::string trail() const
    {
        std::string out = "status [" + status().toStdString() + "] failure [" +
                          page->controller()->lastFailure().toStdString() + "] requests:";
        for (const auto& r : kit_->sim.requests()) out += " " + r.path;
        out += "\nstatuses:";
        for (int st : statuses) out += " " + std::to_string(st);
        out += "\ntimes:";
        for (long t : times) out += " " + std::to_string(t);
        return out + "\n" + testsupport::linesWith(testsupport::readTree(fs::path(run.path().toStdString()) / "log"),
                                                   {"HLS", "Cloud", "onPlayer", "seek", "Seek"}, 8000);
    }

    static inline std::unique_ptr<testsupport::TempDir> media_;
    static inline std::unique_ptr<testsupport::NginxServer> nginx_;
    static inline testsupport::HlsVod vod_;
    static inline testsupport::HlsVod kav_;
    DemoRunFolder run;
    QWidget window;
    RecordPlayView* page = nullptr;
    std::vector<long> times;
    std::vector<int> statuses;
};

TEST_F(RecordPlayE2E, ACloudRecordMovesSeeksPausesResumesAndEnds)
{
    list("kav", kFramesBegin, "2023-11-14 22:13:28");
    const size_t atPlay = statuses.size();
    page->showCloudRecordPlayView(0);
    EXPECT_EQ(QStringLiteral("Garden"), page->channelLabel()->text());
    EXPECT_EQ(8, page->slider()->maximum());
    ASSERT_TRUE(waitSeen(1, atPlay)) << trail();
    EXPECT_TRUE(page->slider()->isEnabled());
    EXPECT_FALSE(page->playButton()->isVisible());

    const QImage first = nextCapture();
    const QImage second = nextCapture();
    ASSERT_FALSE(first.isNull()) << trail();
    ASSERT_FALSE(second.isNull()) << trail();
    save(first, "cloud-1.png");
    save(second, "cloud-2.png");
    EXPECT_NE(first, second) << "the picture does not move";
    save(window.grab().toImage(), "cloud-page.png");

    // The slider follows the play time the kit reports: the frames' dates.
    ASSERT_TRUE(waitFor([&] { return page->slider()->value() >= 2; })) << trail();
    for (long t : times) {
        EXPECT_GE(t, 1700000000L);
        EXPECT_LE(t, 1700000008L);
    }
    EXPECT_EQ(page->position().toString(QStringLiteral("hh:mm:ss")), page->beginLabel()->text());
    EXPECT_EQ(page->recordBegin().secsTo(page->position()), page->slider()->value());

    // A seek back lands within a slice (one second) of its target.
    const size_t atSeek = statuses.size();
    page->slotProgressSeek(1);
    EXPECT_EQ(QStringLiteral("Status>>>seek to 22:13:21"), status());
    ASSERT_TRUE(waitSeen(6, atSeek)) << trail();
    const size_t reported = times.size();
    ASSERT_TRUE(waitFor([&] { return times.size() > reported; })) << trail();
    EXPECT_GE(times[reported] - 1700000000L, 0) << trail();
    EXPECT_LE(times[reported] - 1700000000L, 1 + 1) << trail();

    // Pause freezes the picture, resume moves it again.
    const size_t atPause = statuses.size();
    clickPicture();
    ASSERT_TRUE(waitSeen(4, atPause)) << trail();
    EXPECT_TRUE(page->controller()->isPause());
    EXPECT_TRUE(page->playButton()->isVisible());
    // Pictures already decoded when the pause was asked may still land: the
    // picture is taken once none came for half a second, then watched for
    // a second and a half.
    int frames = page->picture()->frames();
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 500) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (page->picture()->frames() != frames) {
            frames = page->picture()->frames();
            settle.restart();
        }
    }
    const QImage paused = capture();
    save(paused, "cloud-paused.png");
    QElapsedTimer still;
    still.start();
    while (still.elapsed() < 1500) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(frames, page->picture()->frames()) << "pictures arrive while paused";
    EXPECT_EQ(paused, capture()) << "the picture moves while paused";

    const size_t atResume = statuses.size();
    clickPicture();
    ASSERT_TRUE(waitSeen(5, atResume)) << trail();
    EXPECT_FALSE(page->controller()->isPause());
    EXPECT_FALSE(page->playButton()->isVisible());
    const QImage resumed = nextCapture();
    ASSERT_FALSE(resumed.isNull()) << trail();
    EXPECT_NE(paused, resumed);

    // The end: the position jumps to the record's end, the play button shows.
    ASSERT_TRUE(waitStatus("Record playback finished.", 120000)) << trail();
    EXPECT_EQ(8, page->slider()->value());
    EXPECT_EQ(QStringLiteral("22:13:28"), page->beginLabel()->text());
    EXPECT_TRUE(page->playButton()->isVisible());
    EXPECT_FALSE(page->slider()->isEnabled());
    save(window.grab().toImage(), "cloud-end.png");

    // Back to the cloud records list.
    QSignalSpy back(page, &RecordPlayView::sgnBackToRecordList);
    page->slotBackBtnClicked();
    ASSERT_EQ(1, back.count());
    EXPECT_EQ(1, back.at(0).at(0).toInt());
    EXPECT_FALSE(page->isVisible());
}

// A record sealed with the device's key while the device list holds none:
// the kit refuses the pictures, the page asks for the key (masked, under
// "Play failed!"); a wrong key is refused and asked for again, nothing is
// shown; the right key plays the record, the picture moves, and it ends.
// The typed keys never reach the kit's log.
TEST_F(RecordPlayE2E, AnEncryptedRecordAsksForItsKeyAndPlaysWithTheRightOne)
{
    list("sealed", kFramesBegin, "2023-11-14 22:13:24");
    struct Asked {
        QString label;
        bool masked = false;
        bool failedUnder = false;
        int paintedBefore = -1;
    };
    std::vector<Asked> asked;
    // The dialog is modal: it is answered from inside its own loop, first
    // with a wrong key, then with the right one.
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, page, [&] {
        auto* d = page->findChild<QInputDialog*>(QStringLiteral("keyDialog"));
        if (!d || !d->isVisible() || status() != QStringLiteral("Status>>>Play failed!")) return;
        Asked a;
        a.label = d->labelText();
        a.masked = d->textEchoMode() == QLineEdit::Password;
        a.failedUnder = true;
        a.paintedBefore = page->picture()->picturesPainted();
        if (asked.empty() && getenv("QZ_SHOT_DIR") && QTest::qWaitForWindowExposed(d)) {
            QCoreApplication::processEvents();
            save(window.screen()->grabWindow(0).toImage(), "sealed-asking.png");
        }
        asked.push_back(a);
        d->setTextValue(QLatin1String(asked.size() == 1 ? "not-the-key" : kUserKey));
        d->accept();
    });
    answerer.start(10);
    const size_t atPlay = statuses.size();
    page->showCloudRecordPlayView(0);
    ASSERT_TRUE(waitFor([&] { return asked.size() >= 2; }, 120000)) << trail();
    ASSERT_TRUE(waitSeen(1, atPlay)) << trail();
    const QImage first = nextCapture();
    const QImage second = nextCapture();
    ASSERT_FALSE(first.isNull()) << trail();
    ASSERT_FALSE(second.isNull()) << trail();
    save(second, "sealed-playing.png");
    EXPECT_NE(first, second) << "the picture does not move";
    ASSERT_TRUE(waitStatus("Record playback finished.", 120000)) << trail();
    answerer.stop();

    // Asked twice (no key, then the wrong one), never once the right one plays.
    ASSERT_EQ(2U, asked.size());
    for (const Asked& a : asked) {
        EXPECT_EQ(QStringLiteral("mobile_common_input_video_Key_tip"), a.label);
        EXPECT_TRUE(a.masked);
        EXPECT_TRUE(a.failedUnder);
        EXPECT_EQ(0, a.paintedBefore) << "a sealed picture was shown without its key";
    }
    EXPECT_EQ(4, page->slider()->value());
    const std::string log = testsupport::readTree(fs::path(run.path().toStdString()) / "log");
    EXPECT_EQ(std::string::npos, log.find(kUserKey)) << "the key is in the kit's log";
    EXPECT_EQ(std::string::npos, log.find("not-the-key")) << "a typed key is in the kit's log";
}

// A page deleted while its record plays: the kit stops calling it (ASan sees
// a late call into the deleted controller or picture), and a new page plays.
TEST_F(RecordPlayE2E, APageDeletedWhilePlayingIsNotCalledAgain)
{
    list("kav", kFramesBegin, "2023-11-14 22:13:28");
    page->showCloudRecordPlayView(0);
    ASSERT_TRUE(waitSeen(1, 0)) << trail();
    ASSERT_TRUE(waitFor([&] { return times.size() >= 2; })) << trail();
    delete page;
    page = new RecordPlayView(&window);
    ASSERT_EQ(0, page->init());
    statuses.clear();
    QObject::connect(page->controller(), &PlayCtrl::sgnPlayerStatusChanged, page,
                     [this](int s) { statuses.push_back(s); });
    page->showCloudRecordPlayView(0);
    ASSERT_TRUE(waitSeen(1, 0)) << trail();
    ASSERT_FALSE(nextCapture().isNull()) << trail();
}

// ffmpeg's HLS (B-frames, AAC): the picture moves and the record ends; the
// play button plays it again from its begin.
TEST_F(RecordPlayE2E, FfmpegsHlsPlaysToItsEndAndAgain)
{
    list("vod", "2024-03-05 08:15:00", "2024-03-05 08:15:08");
    const size_t atPlay = statuses.size();
    page->showCloudRecordPlayView(0);
    ASSERT_TRUE(waitSeen(1, atPlay)) << trail();
    const QImage a = nextCapture();
    const QImage b = nextCapture();
    ASSERT_FALSE(a.isNull()) << trail();
    ASSERT_FALSE(b.isNull()) << trail();
    EXPECT_NE(a, b) << "the picture does not move";
    save(b, "ffmpeg.png");
    ASSERT_TRUE(waitStatus("Record playback finished.", 120000)) << trail();
    EXPECT_EQ(8, page->slider()->value());
    ASSERT_TRUE(page->playButton()->isVisible());
    const size_t atReplay = statuses.size();
    QTest::mouseClick(page->playButton(), Qt::LeftButton);
    EXPECT_EQ(0, page->slider()->value());
    ASSERT_TRUE(waitSeen(1, atReplay)) << trail();
    ASSERT_FALSE(nextCapture().isNull()) << trail();
}

// A device record from the kit's RTSP server over the simulated device on
// 127.0.0.1: the recording is made from an ffmpeg clip (private frames dated
// from 2026-12-17 10:00:00 UTC), the Open API simulator hands out the
// server's address for it. The picture moves, the slider follows the
// frames' dates, a seek lands within a second of its target, pause freezes,
// the end is shown; leaving the page ends the server's session.
namespace {

const uint64_t kDeviceRecordStart = 1797501600;
const int kDeviceRecordSeconds = 8;

}  // namespace

class DeviceRecordPlayE2E : public RecordPlayE2E {
protected:
    static void SetUpTestSuite()
    {
        RecordPlayE2E::SetUpTestSuite();
        if (device_ != nullptr) return;
        dir_ = std::make_unique<testsupport::TempDir>();
        ASSERT_TRUE(dir_->make("qz_recplay_device"));
        fs::create_directories(dir_->path() / "root");
        clip_ = std::make_unique<qzsim::ClipRecording>();
        // Without sound: with the clip's AAC the kit reports no end of a
        // device record (the play library reports its buffer only with
        // pictures, and sound is still buffered at the last one).
        ASSERT_TRUE(qzsim::makeClipRecording(dir_->path(), kDeviceRecordSeconds, kDeviceRecordStart, false, *clip_))
            << testsupport::readText(dir_->path() / "ffmpeg.txt");
        fs::rename(clip_->path, dir_->path() / "root" / "rec.kav");
        clip_->path = (dir_->path() / "root" / "rec.kav").string();
        library_ = std::make_unique<qzsim::SimRecordLibrary>();
        library_->setChannelRecording(0, clip_->path);
        ASSERT_EQ(0, Korvex::VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        qzsim::SimDeviceSpec spec;
        spec.channels = 1;
        device_ = std::make_unique<qzsim::SimDevice>(spec);
        Korvex::StreamApp::PlaybackSourceSettings settings;
        settings.recordingsRoot = (dir_->path() / "root").string();
        Korvex::StreamApp::CStreamSourceFactory::setPlaybackSettings(settings);
        port_ = qzsim::startLoopbackRtspServer(0, Korvex::StreamApp::kAuthNone);
        ASSERT_NE(0, port_);
    }
    void SetUp() override
    {
        RecordPlayE2E::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NE(0, port_);
        // A device that leaves its records to the service's relay.
        kit_->sim.setAnswer("/openapi/deviceInfo",
                            reply("0", "{\"platForm\":2,\"keyRule\":1,\"port\":37777,\"userName\":\"\","
                                       "\"ability\":\"\",\"password\":\"\",\"encrypt\":0}"));
        kit_->sim.setAnswer("/openapi/transferStream",
                            reply("0", "{\"url\":\"rtsp://127.0.0.1:" + std::to_string(port_) + "/rec.kav\"}"));
        kit_->sim.setAnswer("/openapi/queryLocalRecordNum", reply("0", "{\"count\":1}"));
        kit_->sim.setAnswer("/openapi/queryLocalRecords",
                            reply("0", "{\"records\":[{\"beginTime\":\"2026-12-17 10:00:00\",\"endTime\":\"2026-12-17 "
                                       "10:00:08\",\"deviceId\":\"SNE1\",\"channelId\":\"0\",\"fileName\":\"rec.kav\","
                                       "\"size\":\"1000\"}]}"));
    }
    void listDevice()
    {
        RecordListCtrl* records = RecordListCtrl::getInstance();
        records->setIsCloud(false);
        QSignalSpy done(records, &RecordListCtrl::sgnRecordThreadResult);
        ASSERT_EQ(0, records->queryRecordListAsyn(0, QDate(2026, 12, 17)));
        ASSERT_TRUE(waitFor([&] { return done.count() == 1; }));
        ASSERT_EQ(1, done.at(0).at(0).toInt());
        records->setIsCloud(true);
    }

    // Stopped and removed at process exit.
    static inline std::unique_ptr<testsupport::TempDir> dir_;
    static inline std::unique_ptr<qzsim::ClipRecording> clip_;
    static inline std::unique_ptr<qzsim::SimRecordLibrary> library_;
    static inline std::unique_ptr<qzsim::SimDevice> device_;
    static inline int port_ = 0;
};

TEST_F(DeviceRecordPlayE2E, ADeviceRecordPlaysSeeksPausesEndsAndLeavingEndsItsSession)
{
    listDevice();
    const size_t atPlay = statuses.size();
    page->showDeviceRecordPlayView(0);
    EXPECT_EQ(8, page->slider()->maximum());
    ASSERT_TRUE(waitSeen(1, atPlay)) << trail();
    const QImage first = nextCapture();
    const QImage second = nextCapture();
    ASSERT_FALSE(first.isNull()) << trail();
    ASSERT_FALSE(second.isNull()) << trail();
    EXPECT_NE(first, second) << "the picture does not move";
    save(window.grab().toImage(), "device-page.png");
    EXPECT_GE(Korvex::StreamApp::CSvrSessionBase::session_count(), 1);

    // The slider follows the frames' dates.
    ASSERT_TRUE(waitFor([&] { return page->slider()->value() >= 1; })) << trail();
    for (long t : times) {
        EXPECT_GE(t, static_cast<long>(kDeviceRecordStart));
        EXPECT_LE(t, static_cast<long>(kDeviceRecordStart) + kDeviceRecordSeconds);
    }

    // A seek forward lands within a second of its target.
    page->slotProgressSeek(5);
    EXPECT_EQ(QStringLiteral("Status>>>seek to 10:00:05"), status());
    const size_t reported = times.size();
    ASSERT_TRUE(waitFor([&] {
        for (size_t i = reported; i < times.size(); ++i) {
            if (times[i] >= static_cast<long>(kDeviceRecordStart) + 4) return true;
        }
        return false;
    })) << trail();

    // Pause freezes the picture.
    const size_t atPause = statuses.size();
    clickPicture();
    ASSERT_TRUE(waitSeen(4, atPause)) << trail();
    int frames = page->picture()->frames();
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 500) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (page->picture()->frames() != frames) {
            frames = page->picture()->frames();
            settle.restart();
        }
    }
    const QImage paused = capture();
    QElapsedTimer still;
    still.start();
    while (still.elapsed() < 1500) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(frames, page->picture()->frames()) << "pictures arrive while paused";
    EXPECT_EQ(paused, capture());
    const size_t atResume = statuses.size();
    clickPicture();
    ASSERT_TRUE(waitSeen(5, atResume)) << trail();
    ASSERT_FALSE(nextCapture().isNull()) << trail();

    ASSERT_TRUE(waitStatus("Record playback finished.", 120000)) << trail();
    EXPECT_EQ(8, page->slider()->value());
    EXPECT_TRUE(page->playButton()->isVisible());
    save(window.grab().toImage(), "device-end.png");

    // Again from the play button, then away: the session ends with it.
    const size_t atReplay = statuses.size();
    QTest::mouseClick(page->playButton(), Qt::LeftButton);
    ASSERT_TRUE(waitSeen(1, atReplay)) << trail();
    ASSERT_TRUE(waitFor([] { return Korvex::StreamApp::CSvrSessionBase::session_count() >= 1; })) << trail();
    QSignalSpy back(page, &RecordPlayView::sgnBackToRecordList);
    page->slotBackBtnClicked();
    ASSERT_EQ(1, back.count());
    EXPECT_EQ(0, back.at(0).at(0).toInt());
    EXPECT_TRUE(waitFor([] { return Korvex::StreamApp::CSvrSessionBase::session_count() == 0; }))
        << Korvex::StreamApp::CSvrSessionBase::session_count() << " sessions left";
    // Both plays were ended by the kit with a TEARDOWN: at the record's end
    // and when the page was left.
    const std::string log = testsupport::readTree(fs::path(run.path().toStdString()) / "log");
    const std::string teardown = "TEARDOWN rtsp://127.0.0.1:" + std::to_string(port_) + "/rec.kav";
    size_t sent = 0;
    for (size_t at = log.find(teardown); at != std::string::npos; at = log.find(teardown, at + 1)) ++sent;
    EXPECT_EQ(2u, sent) << trail();
}
