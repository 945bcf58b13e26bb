// The download component: the recorders write a temporary file that gets the
// save path only when the download reached its end; the manager downloads
// HLS from nginx and RTSP from gst-rtsp-server behind a relay stand-in, and
// ffprobe reads every file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "download/download_manager.h"
#include "download/download_recorders.h"
#include "testsupport/ffprobe.h"
#include "testsupport/files.h"
#include "testsupport/gst_rtsp_server.h"
#include "testsupport/hls_vod.h"
#include "testsupport/nginx.h"
#include "testsupport/peer_required.h"
#include "testsupport/rtsp_relay.h"
#include "testsupport/sealed_stream.h"
#include "testsupport/wait.h"

namespace {

namespace fs = std::filesystem;
using testsupport::waitUntil;

std::string sixteen(char c) { return std::string(16, c); }

std::vector<uint8_t> hlsKey()
{
    std::vector<uint8_t> key(16);
    for (int i = 0; i < 16; ++i) key[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 37 + 11);
    return key;
}

// Everything the manager reports, in order.
class Heard : public IDownloadListener {
public:
    struct State {
        int index, code, type;
        size_t runningThen;  // downloads the manager held when the state came
    };
    void onDownloadReceiveData(int index, int len) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_bytes[index] += len;
        ++m_blocks[index];
    }
    void onDownloadState(int index, int code, int type) override
    {
        const size_t running = CDownloadManager::instance()->count();
        std::lock_guard<std::mutex> g(m_lock);
        m_states.push_back({index, code, type, running});
    }
    long long bytes(int index)
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_bytes[index];
    }
    int blocks(int index)
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_blocks[index];
    }
    std::vector<State> states()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_states;
    }
    int count(int index, int code, int type)
    {
        int n = 0;
        for (const State& s : states()) n += s.index == index && s.code == code && s.type == type ? 1 : 0;
        return n;
    }
    std::string text()
    {
        std::string t;
        for (const State& s : states()) {
            t += "(" + std::to_string(s.index) + "," + std::to_string(s.code) + "," + std::to_string(s.type) + ")";
        }
        return t;
    }
    void reset()
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_states.clear();
        m_bytes.clear();
        m_blocks.clear();
    }

private:
    std::mutex m_lock;
    std::vector<State> m_states;
    std::map<int, long long> m_bytes;
    std::map<int, int> m_blocks;
};

Heard& heard()
{
    static Heard* h = new Heard();
    return *h;
}

void installListener()
{
    if (CDownloadManager::instance()->getListener() != &heard()) CDownloadManager::instance()->setListener(&heard());
    heard().reset();
}

// ---- recorders ----

TEST(DownloadRecorders, FactoryMakesFileAndMp4RecordersOnly)
{
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_download_factory"));
    const std::string path = (dir.path() / "x").string();
    struct Case {
        int type;
        bool made;
    };
    for (const Case& c : {Case{0, true}, Case{1, true}, Case{2, false}, Case{-1, false}}) {
        std::unique_ptr<IDownloadRecorder> r(CDownloadRecorderFactory::createRecorder(path, c.type));
        EXPECT_EQ(c.made, r != nullptr) << c.type;
    }
    // A folder that is not there: no file to write.
    std::unique_ptr<IDownloadRecorder> r(CDownloadRecorderFactory::createRecorder((dir.path() / "no/x").string(), 0));
    EXPECT_FALSE(r->startRecord());
}

// The stream as it comes: bytes go to "<path>.part"; the save path appears
// only for a complete download, and a file already there survives one that
// did not end.
TEST(DownloadRecorders, FileRecorderRenamesOnlyACompleteDownload)
{
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_download_file"));
    const fs::path save = dir.path() / "rec.bin";
    testsupport::writeFile(save, {'o', 'l', 'd'});
    for (bool complete : {false, true}) {
        SCOPED_TRACE(complete);
        CDownloadFileRecorder r(save.string());
        EXPECT_FALSE(r.recordData("ab", 2, nullptr)) << "not started";
        ASSERT_TRUE(r.startRecord());
        EXPECT_TRUE(r.recordData("", 0, nullptr));
        EXPECT_TRUE(r.recordData("abc", 3, nullptr));
        EXPECT_TRUE(r.recordData("de", 2, nullptr));
        if (complete) r.markComplete();
        EXPECT_TRUE(r.stopRecord());
        if (complete) {
            EXPECT_EQ("abcde", testsupport::readText(save));
            EXPECT_FALSE(fs::exists(downloadPartPath(save.string())));
        } else {
            EXPECT_EQ("old", testsupport::readText(save));
            EXPECT_EQ("abcde", testsupport::readText(downloadPartPath(save.string())));
        }
    }
    // A download that received nothing leaves no partial file.
    CDownloadFileRecorder empty((dir.path() / "none.bin").string());
    ASSERT_TRUE(empty.startRecord());
    EXPECT_TRUE(empty.stopRecord());
    EXPECT_FALSE(fs::exists(dir.path() / "none.bin.part"));
    EXPECT_FALSE(fs::exists(dir.path() / "none.bin"));
}

// A sealed private-frame stream into MP4: the right key gives a file ffprobe
// reads whole; a wrong key is told once (status 14, then 0) and no file
// gets the save path.
TEST(DownloadRecorders, Mp4RecorderDecryptsAndTellsAWrongKeyOnce)
{
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_download_mp4"));
    const std::string key = sixteen('K');
    testsupport::PrivateStream stream;
    std::string error;
    ASSERT_TRUE(testsupport::makeSealedStream(dir.path().string(), 160, 120, 50, 25, 25, key, stream, &error))
        << error;
    struct Case {
        const char* name;
        std::string key;
        bool fits;
    };
    for (const Case& c : {Case{"right", key, true}, Case{"wrong", sixteen('W'), false}}) {
        SCOPED_TRACE(c.name);
        const fs::path save = dir.path() / (std::string(c.name) + ".mp4");
        CDownloadMP4Recorder r(save.string());
        EXPECT_FALSE(r.setRecordExtInfo(c.key.data(), 16)) << "no converter before the start";
        ASSERT_TRUE(r.startRecord());
        EXPECT_FALSE(r.setRecordExtInfo(nullptr, 16));
        EXPECT_FALSE(r.setRecordExtInfo(c.key.data(), 0));
        ASSERT_TRUE(r.setRecordExtInfo(c.key.data(), 16));
        std::vector<int> statuses;
        for (const auto& f : stream.frames) {
            int status = 0;
            if (!r.recordData(reinterpret_cast<const char*>(f.data()), static_cast<int>(f.size()), &status)) {
                statuses.push_back(status);
            }
        }
        r.markComplete();
        r.stopRecord();
        if (c.fits) {
            EXPECT_TRUE(statuses.empty());
            const auto v = testsupport::probeStream(save, "v:0", "codec_name,width,height,nb_read_frames",
                                                    dir.path() / "probe.txt");
            EXPECT_EQ("h264", v.at("codec_name"));
            EXPECT_EQ("160", v.at("width"));
            EXPECT_EQ("50", v.at("nb_read_frames"));
        } else {
            ASSERT_FALSE(statuses.empty());
            EXPECT_EQ(14, statuses.front());
            EXPECT_EQ(static_cast<long>(statuses.size()) - 1, std::count(statuses.begin(), statuses.end(), 0));
            EXPECT_FALSE(fs::exists(save));
        }
    }
}

// ---- the manager against nginx ----

class DownloadHls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        installListener();
        dir_ = new testsupport::TempDir();
        ASSERT_TRUE(dir_->make("qz_download_hls"));
        const fs::path root = dir_->path() / "www";
        fs::create_directories(root / "aes");
        fs::create_directories(root / "vod");
        ASSERT_TRUE(testsupport::makeTsVod(root / "aes", 4, "160x120", hlsKey(), &aes_));
        ASSERT_TRUE(testsupport::makeTsVod(root / "vod", 3, "160x120", {}, &vod_));
        // Large slices that nginx serves slowly (a slice takes seconds), for
        // downloads stopped or cut mid-transfer.
        fs::create_directories(root / "slow/vod");
        testsupport::HlsVod slow;
        ASSERT_TRUE(testsupport::makeTsVod(root / "slow/vod", 2, "1280x720", {}, &slow));
        ASSERT_GT(slow.plainBytes / slow.slices, 20000);
        nginx_ = new testsupport::NginxServer();
        testsupport::NginxServer::Options o;
        o.slowRate = 4000;
        ASSERT_TRUE(nginx_->start(root, o));
    }
    static void TearDownTestSuite()
    {
        delete nginx_;
        delete dir_;
    }
    void SetUp() override { installListener(); }
    void TearDown() override { CDownloadManager::instance()->waitReleased(); }

    static bool startHls(int index, const fs::path& save, const std::string& playlist, int recorderType = 1)
    {
        return CDownloadManager::instance()->startDownload(index, save.string(), nginx_->base() + playlist, "", 1,
                                                           false, "", recorderType, 30, "", "");
    }

    static testsupport::TempDir* dir_;
    static testsupport::NginxServer* nginx_;
    static testsupport::HlsVod aes_;
    static testsupport::HlsVod vod_;
};
testsupport::TempDir* DownloadHls::dir_;
testsupport::NginxServer* DownloadHls::nginx_;
testsupport::HlsVod DownloadHls::aes_;
testsupport::HlsVod DownloadHls::vod_;

// To the end: the received blocks add up to the slices' bytes, the index is
// free before "all delivered" (2) arrives, and the MP4 under the save path
// has the playlist's duration and pictures. The same index starts again.
TEST_F(DownloadHls, RunsToTheEndAndFreesTheIndexBeforeTheReport)
{
    struct Case {
        const char* playlist;
        const testsupport::HlsVod* vod;
    };
    const int index = 4;
    for (const Case& c : {Case{"/aes/index.m3u8", &aes_}, Case{"/vod/index.m3u8", &vod_}}) {
        SCOPED_TRACE(c.playlist);
        heard().reset();
        const fs::path save = dir_->path() / (std::string(c.playlist).substr(1, 3) + ".mp4");
        ASSERT_TRUE(startHls(index, save, c.playlist));
        ASSERT_TRUE(waitUntil([&] { return heard().count(index, 2, 1) == 1; }, 120000)) << heard().text();
        CDownloadManager::instance()->waitReleased();
        EXPECT_EQ(c.vod->plainBytes, heard().bytes(index));
        const auto states = heard().states();
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(2, states.back().code);
        EXPECT_EQ(0u, states.back().runningThen) << "the index is free before the report";
        EXPECT_EQ(0, heard().count(index, 0, 1)) << heard().text();
        EXPECT_FALSE(CDownloadManager::instance()->stopDownload(index)) << "already ended";
        EXPECT_FALSE(fs::exists(downloadPartPath(save.string())));
        const fs::path probeOut = dir_->path() / "probe.txt";
        const auto v = testsupport::probeStream(save, "v:0", "codec_name,duration,nb_read_frames", probeOut);
        EXPECT_EQ("h264", v.at("codec_name"));
        EXPECT_EQ(std::to_string(static_cast<int>(c.vod->seconds * 25 + 0.5)), v.at("nb_read_frames"));
        EXPECT_NEAR(c.vod->seconds, std::stod(v.at("duration")), 0.1);
        EXPECT_EQ("aac", testsupport::probeStream(save, "a:0", "codec_name", probeOut).at("codec_name"));
    }
}

// Two starts of one index: the second is refused and the first goes on; a
// recorder type that does not exist refuses the start and frees the index;
// a stop of an unknown index is refused.
TEST_F(DownloadHls, AnIndexInUseIsRefused)
{
    const fs::path save = dir_->path() / "twice.mp4";
    ASSERT_TRUE(startHls(5, save, "/slow/vod/index.m3u8"));
    EXPECT_FALSE(startHls(5, dir_->path() / "other.mp4", "/vod/index.m3u8"));
    EXPECT_EQ(1u, CDownloadManager::instance()->count());
    EXPECT_FALSE(fs::exists(dir_->path() / "other.mp4.part"));
    EXPECT_FALSE(startHls(6, dir_->path() / "t2.mp4", "/vod/index.m3u8", 2));
    EXPECT_EQ(1u, CDownloadManager::instance()->count());
    EXPECT_FALSE(CDownloadManager::instance()->stopDownload(77));
    ASSERT_TRUE(waitUntil([&] { return heard().count(5, 1, 1) == 1; }, 60000)) << heard().text();
    EXPECT_TRUE(CDownloadManager::instance()->stopDownload(5));
    EXPECT_EQ(0u, CDownloadManager::instance()->count());
    // Stopped early: nothing under the save path.
    EXPECT_FALSE(fs::exists(save));
    EXPECT_EQ(0, heard().count(5, 2, 1));
}

// The server dies mid-transfer: the download ends with "failed" (0), frees
// its index, and leaves no file under the save path.
TEST_F(DownloadHls, AServerKilledMidTransferEndsInFailureWithoutAFile)
{
    testsupport::NginxServer server;
    testsupport::NginxServer::Options o;
    o.slowRate = 4000;
    ASSERT_TRUE(server.start(dir_->path() / "www", o));
    const fs::path save = dir_->path() / "killed.mp4";
    ASSERT_TRUE(CDownloadManager::instance()->startDownload(8, save.string(), server.base() + "/slow/vod/index.m3u8",
                                                            "", 1, false, "", 1, 30, "", ""));
    ASSERT_TRUE(waitUntil([&] { return heard().count(8, 1, 1) == 1; }, 60000)) << heard().text();
    server.stop();
    ASSERT_TRUE(waitUntil([&] { return heard().count(8, 0, 1) == 1; }, 120000)) << heard().text();
    EXPECT_EQ(0u, CDownloadManager::instance()->count());
    EXPECT_EQ(0, heard().count(8, 2, 1));
    CDownloadManager::instance()->waitReleased();
    EXPECT_FALSE(fs::exists(save));
}

// ---- RTSP behind the relay stand-in ----

// gst-rtsp-server behind the relay: the PLAY carries the speed, frames come
// until the relay announces the record's end (5, reported); a failure after
// it is not reported; the stop completes the file, which ffprobe reads.
TEST(DownloadRtsp, FileOverIsReportedAndTheStopCompletesTheFile)
{
    if (!testsupport::haveGstRtspServer()) {
        QZ_SKIP_WITHOUT_PEER("gst-rtsp-server bindings missing");
    }
    installListener();
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_download_rtsp"));
    testsupport::GstRtspServer server;
    ASSERT_TRUE(server.start());
    testsupport::RtspRelay relay;
    ASSERT_TRUE(relay.start(server.port()));
    relay.fileOverAfter(150);
    const fs::path save = dir.path() / "device.mp4";
    ASSERT_TRUE(CDownloadManager::instance()->startDownload(3, save.string(), relay.url("/test"), false, "", 0, 1,
                                                            2.0f));
    ASSERT_TRUE(waitUntil([&] { return heard().count(3, 5, 0) == 1; }, 60000)) << heard().text();
    EXPECT_EQ(1, heard().count(3, 4, 0)) << heard().text();
    EXPECT_GT(heard().blocks(3), 0);
    bool speed = false;
    for (const std::string& r : relay.requests()) {
        if (r.compare(0, 5, "PLAY ") == 0) speed = r.find("\r\nSpeed: 2.000\r\n") != std::string::npos;
    }
    EXPECT_TRUE(speed) << testing::PrintToString(relay.requests());
    // The server's end after the record's end is no failure.
    relay.cut();
    EXPECT_TRUE(CDownloadManager::instance()->stopDownload(3));
    EXPECT_EQ(0, heard().count(3, 1, 0)) << heard().text();
    const auto v = testsupport::probeStream(save, "v:0", "codec_name,nb_read_frames", dir.path() / "probe.txt");
    EXPECT_EQ("h264", v.at("codec_name"));
    EXPECT_GT(std::stoi(v.at("nb_read_frames")), 10);
}

// The relay dies mid-transfer: "failed" (1) is reported, and the stop leaves
// no file under the save path.
TEST(DownloadRtsp, ARelayCutMidTransferIsAFailureWithoutAFile)
{
    if (!testsupport::haveGstRtspServer()) {
        QZ_SKIP_WITHOUT_PEER("gst-rtsp-server bindings missing");
    }
    installListener();
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_download_cut"));
    testsupport::GstRtspServer server;
    ASSERT_TRUE(server.start());
    testsupport::RtspRelay relay;
    ASSERT_TRUE(relay.start(server.port()));
    const fs::path save = dir.path() / "cut.mp4";
    ASSERT_TRUE(CDownloadManager::instance()->startDownload(2, save.string(), relay.url("/test"), false, "", 0, 1,
                                                            1.0f));
    ASSERT_TRUE(waitUntil([&] { return heard().blocks(2) > 20; }, 60000)) << heard().text();
    relay.cut();
    ASSERT_TRUE(waitUntil([&] { return heard().count(2, 1, 0) == 1; }, 60000)) << heard().text();
    EXPECT_TRUE(CDownloadManager::instance()->stopDownload(2));
    EXPECT_FALSE(fs::exists(save));
    EXPECT_TRUE(fs::exists(downloadPartPath(save.string())));
    // A start that cannot reach its server fails at once or reports 1.
    relay.stop();
}

}  // namespace
