// The record list page with the kit's real downloads: the Open API simulator
// lists the day and hands out the cloud store (nginx serving the playlists
// and keys of ffmpeg's AES-128 HLS, a small store of the test serving the
// slices); the page's MP4 is read back with ffprobe. A download whose slice
// the store holds back is cancelled half-way and leaves no file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "demo_ctrl/devices_list_ctrl.h"
#include "demo_ctrl/record_list_ctrl.h"
#include "demo_view/record_list_scroll_view.h"
#include "demo_view/record_list_view.h"
#include "testsupport/demo_api_fixture.h"
#include "testsupport/demo_run_folder.h"
#include "testsupport/ffprobe.h"
#include "testsupport/files.h"
#include "testsupport/hls_vod.h"
#include "testsupport/held_file_server.h"
#include "testsupport/nginx.h"
#include "testsupport/process.h"
#include "testsupport/qt_wait.h"

namespace fs = std::filesystem;

namespace {

// The peers' pace sets the bound here.
bool waitFor(const std::function<bool()>& done, int ms = 120000) { return testsupport::waitForEvents(done, ms); }

std::string recordJson(long long size)
{
    return "{\"records\":[{\"beginTime\":\"2024-03-05 08:00:00\",\"endTime\":\"2024-03-05 08:00:04\","
           "\"deviceId\":\"SNC1\",\"channelId\":\"0\",\"size\":\"" +
           std::to_string(size) + "\",\"recordRegionId\":\"rec1\"}]}";
}

}  // namespace

class RecordDownloadE2E : public ApiCtrlSim {
protected:
    static void SetUpTestSuite()
    {
        ApiCtrlSim::SetUpTestSuite();
        // The store stays up for the life of the process: the kit keeps the
        // cloud-record domain it was told once.
        if (nginx_ != nullptr) return;
        media_ = std::make_unique<testsupport::TempDir>();
        ASSERT_TRUE(media_->make("qz_reclist_media"));
        const fs::path root = media_->path();
        nginx_ = std::make_unique<testsupport::NginxServer>();
        testsupport::NginxServer::Options o;
        ASSERT_TRUE(nginx_->start(root, o)) << "nginx";
        // The store answers the slices' address query (the slice's path is
        // a query value); a test may hold a slice back there.
        store_ = std::make_unique<testsupport::HeldFileServer>();
        ASSERT_TRUE(store_->start([root](const std::string& target) {
            const std::string path = testsupport::HeldFileServer::queryValue(target, "path");
            if (target.rfind("/openapi/generateKavUrlByPath?", 0) != 0 || path.empty() ||
                path.find("..") != std::string::npos) {
                return fs::path();
            }
            return fs::exists(root / "vod" / path) ? root / "vod" / path : root / "slow" / path;
        }));
        std::vector<uint8_t> key(16);
        for (int i = 0; i < 16; ++i) key[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 31 + 7);
        ASSERT_TRUE(testsupport::makeTsVod(root / "vod", 4, "160x120", key, &vod_, "vod", nginx_->base() + "/vod/key.bin"));
        ASSERT_TRUE(
            testsupport::makeTsVod(root / "slow", 8, "320x240", key, &slow_, "slow", nginx_->base() + "/slow/key.bin"));
    }
    static void TearDownTestSuite() { ApiCtrlSim::TearDownTestSuite(); }
    void SetUp() override
    {
        ApiCtrlSim::SetUp();
        ASSERT_NE(nullptr, nginx_);
        ASSERT_NE(nullptr, store_);
        ASSERT_TRUE(run.enter(QStringLiteral(QZ_DEMO_RUN_DIR)));
        DevicesListCtrl::getInstance()->clearDevicesList();
        auto* d = new DeviceChannelInfo(QStringLiteral("SNC1"));
        DevicesListCtrl::getInstance()->getDevicesList()->append(d);
        kit_->sim.setAnswer("/openapi/getServerConfig", reply("OP1009"));
        kit_->sim.setAnswer("/openapi/queryCloudRecordDomain",
                            reply("0", "{\"host\":\"127.0.0.1\",\"httpPort\":\"" + std::to_string(store_->port()) +
                                           "\",\"httpsPort\":\"1\"}"));
        kit_->sim.setAnswer("/openapi/deviceInfo",
                            reply("0", "{\"platForm\":1,\"keyRule\":1,\"port\":37777,\"userName\":\"\","
                                       "\"ability\":\"Talk\",\"password\":\"\"}"));
        kit_->sim.setAnswer("/openapi/queryCloudRecordNum", reply("0", "{\"count\":1}"));
        window.resize(1022, 670);
        page = new RecordListView(&window);
        ASSERT_EQ(0, page->init());
        status = std::make_unique<QSignalSpy>(page, &RecordListView::sgnSetShowInfo);
    }
    void TearDown() override
    {
        if (store_ != nullptr) store_->release();
        status.reset();
        delete page;
        RecordListCtrl::getInstance()->clearRecordList();
        DevicesListCtrl::getInstance()->clearDevicesList();
        ApiCtrlSim::TearDown();
    }
    void list(const std::string& folder, long long size)
    {
        kit_->sim.setAnswer("/openapi/queryCloudRecords", reply("0", recordJson(size)));
        kit_->sim.setAnswer("/openapi/generateRecordUrlById",
                            reply("0", "{\"url\":\"" + nginx_->base() + "/" + folder + "/index.m3u8\"}"));
        QSignalSpy done(RecordListCtrl::getInstance(), &RecordListCtrl::sgnRecordThreadResult);
        page->showCloudRecordListView(0);
        ASSERT_TRUE(waitFor([&] { return done.count() == 1; }));
        page->slotSearch(QStringLiteral("2024-03-05"));
        ASSERT_TRUE(waitFor([&] { return done.count() == 2; }));
        ASSERT_EQ(1u, page->grid()->records().size());
    }
    std::string trail() const
    {
        std::string out = "status:";
        for (const auto& m : *status) out += " [" + m.at(0).toString().toStdString() + "]";
        out += "\nrequests:";
        for (const auto& r : kit_->sim.requests()) out += " " + r.path;
        return out;
    }
    bool said(const QString& text) const
    {
        for (const auto& m : *status) {
            if (m.at(0).toString() == text) return true;
        }
        return false;
    }

    // Stopped and removed at process exit.
    static inline std::unique_ptr<testsupport::TempDir> media_;
    static inline std::unique_ptr<testsupport::HeldFileServer> store_;
    static inline std::unique_ptr<testsupport::NginxServer> nginx_;
    static inline testsupport::HlsVod vod_;
    static inline testsupport::HlsVod slow_;
    DemoRunFolder run;
    QWidget window;
    RecordListView* page = nullptr;
    std::unique_ptr<QSignalSpy> status;
};

TEST_F(RecordDownloadE2E, ACloudRecordBecomesAnMp4WithItsDuration)
{
    list("vod", vod_.plainBytes);
    QSignalSpy percent(page, &RecordListView::sgnDownloadPercent);
    page->slotDownloadBtnClicked(0);
    ASSERT_TRUE(waitFor([&] {
        return said(QStringLiteral("Download finished[0]!")) || said(QStringLiteral("Download failed and stopped[0]!"));
    }));
    ASSERT_TRUE(said(QStringLiteral("Download finished[0]!"))) << trail();
    EXPECT_EQ(-1, page->downloading());
    EXPECT_EQ(vod_.plainBytes, page->received());
    ASSERT_GT(percent.count(), 0);
    EXPECT_EQ(100, percent.last().at(1).toInt());
    const fs::path file = fs::path(run.path().toStdString()) / "data/cloudRecords/20240305080000_download_.mp4";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(file.string() + ".part"));
    const auto v = testsupport::probeStream(file, "v:0", "codec_name,duration", fs::path(run.path().toStdString()) / "p.txt");
    EXPECT_EQ("h264", v.at("codec_name"));
    EXPECT_NEAR(vod_.seconds, std::stod(v.at("duration")), 0.1);
}

TEST_F(RecordDownloadE2E, CancelHalfWayLeavesNoFile)
{
    // The third slice is held back: the download is surely under way.
    store_->hold("slow002.ts");
    list("slow", slow_.plainBytes);
    page->slotDownloadBtnClicked(0);
    ASSERT_TRUE(waitFor([&] { return page->received() > 0 && store_->held() == 1; }, 30000)) << trail();
    ASSERT_EQ(0, page->downloading()) << trail();
    const QString path = page->currentSavePath();
    page->slotCancelBtnClicked(0);
    EXPECT_EQ(-1, page->downloading());
    EXPECT_TRUE(said(QStringLiteral("Cancel downloading[0]!")));
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(QFile::exists(path + QStringLiteral(".part")));
    // Nothing more arrives for it: a new download of the same record starts from 0.
    const qint64 before = page->received();
    QCoreApplication::processEvents();
    EXPECT_EQ(before, page->received());
}

// A page that dies during a download stops it first: no file is left, and
// the next page's download runs and reports to that page only (ASan would
// see a late report into the old one).
TEST_F(RecordDownloadE2E, APageThatDiesMidDownloadLeavesNoFileAndIsNotCalled)
{
    // The third slice is held back: the download is surely under way.
    store_->hold("slow002.ts");
    list("slow", slow_.plainBytes);
    page->slotDownloadBtnClicked(0);
    ASSERT_TRUE(waitFor([&] { return page->received() > 0 && store_->held() == 1; }, 30000)) << trail();
    const QString path = page->currentSavePath();
    status.reset();
    delete page;
    page = nullptr;
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(QFile::exists(path + QStringLiteral(".part")));

    page = new RecordListView(&window);
    ASSERT_EQ(0, page->init());
    status = std::make_unique<QSignalSpy>(page, &RecordListView::sgnSetShowInfo);
    list("vod", vod_.plainBytes);
    page->slotDownloadBtnClicked(0);
    ASSERT_TRUE(waitFor([&] {
        return said(QStringLiteral("Download finished[0]!")) || said(QStringLiteral("Download failed and stopped[0]!"));
    }));
    EXPECT_TRUE(said(QStringLiteral("Download finished[0]!"))) << trail();
    EXPECT_EQ(vod_.plainBytes, page->received());
}

// A device record by file name: the service hands out the address of the
// device's own RTSP server (the kit's server over the simulated device's
// record source, in a process of its own); the page's MP4 is read back with
// ffprobe and lasts as long as the recording.
TEST_F(RecordDownloadE2E, ADeviceRecordFromTheDevicesRtspServerBecomesAnMp4)
{
    testsupport::ChildProcess server;
    ASSERT_TRUE(server.start({QZ_DEVICE_RECORD_SERVER, "4"}, testsupport::ChildProcess::kStdout, true));
    const std::string portLine = server.readUntil("port ");
    const std::string secondsLine = server.readUntil("seconds ");
    ASSERT_FALSE(secondsLine.empty()) << server.output();
    const int port = testsupport::portInLine(portLine);
    const int seconds = std::stoi(secondsLine.substr(secondsLine.find(' ') + 1));
    kit_->sim.setAnswer("/openapi/deviceInfo",
                        reply("0", "{\"platForm\":3,\"keyRule\":1,\"port\":37777,\"userName\":\"\","
                                   "\"ability\":\"\",\"password\":\"\"}"));
    kit_->sim.setAnswer("/openapi/transferStream",
                        reply("0", "{\"url\":\"rtsp://127.0.0.1:" + std::to_string(port) + "/rec.kav\"}"));
    kit_->sim.setAnswer("/openapi/queryLocalRecordNum", reply("0", "{\"count\":1}"));
    kit_->sim.setAnswer("/openapi/queryLocalRecords",
                        reply("0", "{\"records\":[{\"fileName\":\"rec.kav\",\"beginTime\":\"2024-03-05 08:00:00\","
                                   "\"endTime\":\"2024-03-05 08:00:0" + std::to_string(seconds) +
                                   "\",\"deviceId\":\"SNC1\",\"channelId\":\"0\",\"size\":\"0\"}]}"));
    QSignalSpy done(RecordListCtrl::getInstance(), &RecordListCtrl::sgnRecordThreadResult);
    page->showDeviceRecordListView(0);
    ASSERT_TRUE(waitFor([&] { return done.count() == 1; }));
    page->slotSearch(QStringLiteral("2024-03-05"));
    ASSERT_TRUE(waitFor([&] { return done.count() == 2; }));
    ASSERT_EQ(1u, page->grid()->records().size()) << trail();

    page->slotDownloadBtnClicked(0);
    ASSERT_TRUE(waitFor([&] { return page->downloading() == -1; })) << trail();
    EXPECT_TRUE(said(QStringLiteral("Download finished[0]!"))) << trail();
    bool asked = false;
    for (const auto& r : kit_->sim.requests()) {
        if (r.path == "/openapi/transferStream") {
            asked = true;
            EXPECT_NE(std::string::npos, r.paramsJson.find("/playback/rec.kav")) << r.paramsJson;
        }
    }
    EXPECT_TRUE(asked) << trail();
    const fs::path file = fs::path(run.path().toStdString()) / "data/deviceRecords/_download_20240305080000.mp4";
    // The kit renames its ".part" when the file is whole, just after the report.
    const bool there = waitFor([&] { return fs::exists(file); }, 20000);
    std::string listing;
    for (const auto& e : fs::recursive_directory_iterator(run.path().toStdString() + "/data")) {
        listing += e.path().string() + " ";
    }
    ASSERT_TRUE(there) << listing;
    EXPECT_FALSE(fs::exists(file.string() + ".part"));
    EXPECT_GT(page->received(), 0);
    const auto v =
        testsupport::probeStream(file, "v:0", "codec_name,duration", fs::path(run.path().toStdString()) / "p.txt");
    EXPECT_EQ("h264", v.at("codec_name"));
    EXPECT_NEAR(seconds, std::stod(v.at("duration")), 0.5);
    server.closeInput();
    EXPECT_EQ(0, server.wait());
}
