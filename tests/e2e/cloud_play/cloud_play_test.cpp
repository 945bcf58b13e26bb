// Cloud recordings end to end through the C interface: the Open API
// simulator (over HTTPS) answers the cloud-record domain with nginx on
// 127.0.0.1 and the record's playlist address with HLS that ffmpeg made
// (plain and AES-128); the cloud player fetches the slices through the
// slice-address query and the play library stand-in decodes them. The access
// token appears in no log line.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "api/qzopensdk.h"
#include "kxplay/kxplay.h"
#include "kxplay/kxplay_test.h"
#include "openapisim/https_simulator.h"
#include "sdklog/sdk_log.h"
#include "testsupport/api_heard.h"
#include "testsupport/files.h"
#include "testsupport/hls_vod.h"
#include "testsupport/nginx.h"
#include "testsupport/play_ports.h"
#include "testsupport/sealed_stream.h"
#include "testsupport/wait.h"

namespace {

using testsupport::waitUntil;
namespace fs = std::filesystem;

const int kIndex = 9;
const char kOpenApiClientType[] = "2";
const char kSafeCode[] = "qzcp";
const char kToken[] = "Tk5ecret-token";
const char kUserKey[] = "userkey";

using namespace testsupport::heard;

std::string readAll(const fs::path& dir)
{
    return testsupport::readTree(dir);
}

// The HLS client's lines of a log, to show why a play failed.
std::string hlsLines(const std::string& log)
{
    return testsupport::linesWith(log, {"HLS"}, 6000);
}

class CloudPlay : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("QZOPENSDK_SAFE_CODE", kSafeCode, 1);
        https_ = new qzsim::HttpsSimulator;
        started_ = https_->start(kOpenApiClientType, kSafeCode);
        watch(kIndex);
        QZOpenSDK_VideoPlay_Set_onPlayerResult_Callback(&onPlayerResult);
        QZOpenSDK_VideoPlay_Set_onPlayBegan_Callback(&onPlayBegan);
        QZOpenSDK_VideoPlay_Set_onPlayFinished_Callback(&onPlayFinished);
        // The store stays up for the life of the process: the kit keeps the
        // cloud-record domain it was told once (also over --gtest_repeat).
        if (nginx_ != nullptr) return;
        media_.reset(new testsupport::TempDir());
        ASSERT_TRUE(media_->make("qz_e2e_cloud_media"));
        const fs::path root = media_->path();
        fs::create_directories(root / "vod");
        fs::create_directories(root / "aes");
        const std::string source = "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440 -t 3 "
                                   "-pix_fmt yuv420p -c:v libx264 -g 25 -c:a aac -f hls -hls_time 1 -hls_list_size 0 ";
        ASSERT_EQ(0, system(("ffmpeg -nostdin -v error -y " + source + "-hls_segment_filename '" +
                             (root / "vod/vod%03d.ts").string() + "' '" + (root / "vod/index.m3u8").string() + "'")
                                .c_str()));
        // Two-second slices with key frames only at their starts: a seek to a
        // whole second lands inside a slice.
        fs::create_directories(root / "seek");
        ASSERT_EQ(0, system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                             "sine=frequency=440 -t 6 -pix_fmt yuv420p -c:v libx264 -g 50 -keyint_min 50 "
                             "-sc_threshold 0 -c:a aac -f hls -hls_time 2 -hls_list_size 0 -hls_segment_filename '" +
                             (root / "seek/sk%03d.ts").string() + "' '" + (root / "seek/index.m3u8").string() + "'")
                                .c_str()));
        nginx_.reset(new testsupport::NginxServer());
        testsupport::NginxServer::Options options;
        // The store's slice-address query: the slice's path is a query value;
        // the two playlists' slices have names of their own.
        options.serverLines = "    location = /openapi/generateKavUrlByPath { try_files /vod/$arg_path /aes/$arg_path "
                              "/kav/$arg_path /seek/$arg_path =404; }\n"
                              "    location = /cs { try_files /vod/$arg_path /aes/$arg_path /kav/$arg_path "
                              "/seek/$arg_path =404; }\n";
        ASSERT_TRUE(nginx_->start(root, options));
        std::vector<uint8_t> key(16);
        for (int i = 0; i < 16; ++i) key[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 29 + 3);
        testsupport::writeFile(root / "aes/key.bin", key);
        // The key by its full address, as a store names it.
        const std::string info = nginx_->base() + "/aes/key.bin\n" + (root / "aes/key.bin").string() + "\n";
        testsupport::writeFile(root / "keyinfo", std::vector<uint8_t>(info.begin(), info.end()));
        ASSERT_EQ(0, system(("ffmpeg -nostdin -v error -y " + source + "-hls_key_info_file '" +
                             (root / "keyinfo").string() + "' -hls_segment_filename '" +
                             (root / "aes/aes%03d.ts").string() + "' '" + (root / "aes/index.m3u8").string() + "'")
                                .c_str()));
        // Three one-second KAV slices of a stream sealed with the stream key
        // of kUserKey, in AES-128 HLS as well.
        fs::create_directories(root / "kav");
        testsupport::PrivateStream sealed;
        std::string error;
        ASSERT_TRUE(testsupport::makeSealedStream(root.string(), 160, 120, 75, 25, 25,
                                                  testsupport::deviceStreamKey(kUserKey), sealed, &error))
            << error;
        std::vector<std::vector<uint8_t>> slices(3);
        for (size_t i = 0; i < sealed.frames.size(); ++i) {
            slices[i / 25].insert(slices[i / 25].end(), sealed.frames[i].begin(), sealed.frames[i].end());
        }
        testsupport::writeHlsPlaylist(root / "kav", slices, {1.0, 1.0, 1.0}, "kav", ".kav", key,
                                      nginx_->base() + "/kav/key.bin");
    }
    static void TearDownTestSuite()
    {
        QZOpenSDK_Api_UninitOpenApi();
        delete https_;
        https_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(started_);
        ASSERT_TRUE(dir_.make("qz_e2e_cloud"));
        ASSERT_EQ(0, chdir(dir_.path().c_str()));
        log_set_info("e2e", 1 << 24, 1);
        forget();
        https_->sim.setAnswer("/openapi/getServerConfig", answer("OP1009"));
        https_->sim.setAnswer("/openapi/queryCloudRecordDomain",
                              answer("0", "{\"host\":\"127.0.0.1\",\"httpPort\":\"" + std::to_string(nginx_->port()) +
                                              "\",\"httpsPort\":\"1\"}"));
        QZOpenSDK_Api_InitOpenApi("127.0.0.1", https_->port, https_->caFile().c_str());
        if (handle_ == nullptr) handle_ = QZOpenSDK_VideoPlay_CreateHandle();
        ASSERT_NE(nullptr, handle_);
        ASSERT_EQ(0, QZOpenSDK_VideoPlay_InitVideoPlay(handle_, kIndex, nullptr));
    }
    void TearDown() override
    {
        if (handle_ != nullptr) {
            QZOpenSDK_VideoPlay_StopCloud(handle_);
            QZOpenSDK_VideoPlay_UninitVideoPlay(handle_);
        }
        log_set_info("", 0, 2);
        (void)!chdir("/");
    }

    static qzsim::SimAnswer answer(const std::string& code, const std::string& data = std::string())
    {
        qzsim::SimAnswer a;
        a.code = code;
        a.dataJson = data;
        return a;
    }
    // The device's platform decides the slice-address form.
    void describe(int platForm, const std::string& folder)
    {
        https_->sim.setAnswer("/openapi/deviceInfo",
                              answer("0", "{\"platForm\":" + std::to_string(platForm) +
                                              ",\"keyRule\":1,\"port\":37777,\"userName\":\"\",\"ability\":\"\","
                                              "\"password\":\"\"}"));
        https_->sim.setAnswer("/openapi/generateRecordUrlById",
                              answer("0", "{\"url\":\"" + nginx_->base() + "/" + folder + "/index.m3u8\"}"));
    }

    static qzsim::HttpsSimulator* https_;
    static bool started_;
    static std::unique_ptr<testsupport::TempDir> media_;
    static std::unique_ptr<testsupport::NginxServer> nginx_;
    static void* handle_;
    testsupport::TempDir dir_;
};

qzsim::HttpsSimulator* CloudPlay::https_ = nullptr;
bool CloudPlay::started_ = false;
std::unique_ptr<testsupport::TempDir> CloudPlay::media_;
std::unique_ptr<testsupport::NginxServer> CloudPlay::nginx_;
void* CloudPlay::handle_ = nullptr;

TEST_F(CloudPlay, RecordPlaysToTheEndOnceAndTheTokenIsNeverLogged)
{
    for (const char* folder : {"vod", "aes"}) {
        SCOPED_TRACE(folder);
        forget();
        describe(1, folder);
        const long long before = testsupport::openPortFrames(true);
        ASSERT_EQ(0, QZOpenSDK_VideoPlay_PlayCloud(handle_, kToken, "SN1", 0, "userkey", "rec1", 0, 1, 30));
        ASSERT_TRUE(waitUntil([] { return finished() >= 1; }, 120000))
            << testing::PrintToString(results()) << " decoded " << testsupport::openPortFrames(true) - before << "\n"
            << hlsLines(readAll(dir_.path() / "log"));
        EXPECT_GE(testsupport::openPortFrames(true) - before, 75);
        EXPECT_EQ(1, finished());
        ASSERT_EQ(0, QZOpenSDK_VideoPlay_StopCloud(handle_));
        EXPECT_EQ(1, finished());
    }
    const std::string logs = readAll(dir_.path() / "log");
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(std::string::npos, logs.find(kToken)) << "the token is in a log line";
    EXPECT_NE(std::string::npos, logs.find("CloudThread::threadProc")) << "the cloud road was logged";
}

// The luma of every picture a window was shown, in order.
struct Pictures {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> luma;
    size_t size()
    {
        std::lock_guard<std::mutex> g(lock);
        return luma.size();
    }
};

void keepPicture(const KxRenderFrame* f, void* user)
{
    Pictures* p = static_cast<Pictures*>(user);
    std::vector<uint8_t> y(static_cast<size_t>(f->width * f->height));
    for (int row = 0; row < f->height; ++row) {
        memcpy(y.data() + row * f->width, f->planes[0] + row * f->strides[0], static_cast<size_t>(f->width));
    }
    std::lock_guard<std::mutex> g(p->lock);
    p->luma.push_back(std::move(y));
}

// A seek lands on the key frame at its slice's start; the window is shown
// first ffmpeg's picture at the asked second, then every later one in order.
TEST_F(CloudPlay, SeekShowsThePictureOfTheAskedSecondFirst)
{
    const fs::path root = media_->path() / "seek";
    std::vector<uint8_t> whole;
    for (const char* name : {"sk000.ts", "sk001.ts", "sk002.ts"}) {
        const std::vector<uint8_t> slice = testsupport::readFile(root / name);
        whole.insert(whole.end(), slice.begin(), slice.end());
    }
    testsupport::writeFile(dir_.path() / "all.ts", whole);
    ASSERT_EQ(0, system(("ffmpeg -nostdin -v error -y -i '" + (dir_.path() / "all.ts").string() +
                         "' -an -f rawvideo -pix_fmt yuv420p '" + (dir_.path() / "all.yuv").string() + "'")
                            .c_str()));
    const std::vector<uint8_t> raw = testsupport::readFile(dir_.path() / "all.yuv");
    const size_t lumaSize = 160 * 120;
    const size_t frameSize = lumaSize * 3 / 2;
    ASSERT_EQ(150 * frameSize, raw.size());

    Pictures pictures;
    KxRenderSink sink = {keepPicture, nullptr, &pictures};
    ASSERT_EQ(1, KxRenderSink_Register(&sink));
    // A failed assertion leaves early: the play stops and the sink goes
    // before the pictures it writes to.
    struct SinkRelease {
        KxRenderSink* sink;
        ~SinkRelease()
        {
            if (sink == nullptr) return;
            QZOpenSDK_VideoPlay_StopCloud(handle_);
            QZOpenSDK_VideoPlay_UninitVideoPlay(handle_);
            QZOpenSDK_VideoPlay_InitVideoPlay(handle_, kIndex, nullptr);
            KxRenderSink_Unregister(sink);
        }
    } release{&sink};
    QZOpenSDK_VideoPlay_UninitVideoPlay(handle_);
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_InitVideoPlay(handle_, kIndex, &sink));
    describe(1, "seek");
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_PlayCloud(handle_, kToken, "SN1", 0, "userkey", "rec1", 0, 1, 30));
    ASSERT_TRUE(waitUntil([&] { return pictures.size() >= 1; }, 60000))
        << testing::PrintToString(results()) << "\n"
        << hlsLines(readAll(dir_.path() / "log"));
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_Seek(handle_, 3));
    ASSERT_TRUE(waitUntil([] { return finished() >= 1; }, 120000))
        << testing::PrintToString(results()) << " pictures " << pictures.size() << "\n"
        << hlsLines(readAll(dir_.path() / "log"));
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_StopCloud(handle_));
    QZOpenSDK_VideoPlay_UninitVideoPlay(handle_);
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_InitVideoPlay(handle_, kIndex, nullptr));
    release.sink = nullptr;
    ASSERT_EQ(1, KxRenderSink_Unregister(&sink));

    std::vector<int> shown;
    for (const auto& y : pictures.luma) {
        int index = -1;
        for (size_t i = 0; i < 150 && index < 0; ++i) {
            if (y.size() == lumaSize && memcmp(y.data(), raw.data() + i * frameSize, lumaSize) == 0) {
                index = static_cast<int>(i);
            }
        }
        shown.push_back(index);
    }
    // Pictures from the start until the seek, all before the key frame at 2 s.
    size_t at = 0;
    while (at < shown.size() && shown[at] >= 0 && shown[at] < 50) {
        ++at;
    }
    ASSERT_GE(at, 1u);
    std::vector<int> want;
    for (int i = 75; i < 150; ++i) {
        want.push_back(i);
    }
    EXPECT_EQ(want, std::vector<int>(shown.begin() + static_cast<long>(at), shown.end()))
        << "shown " << testing::PrintToString(shown) << "\n"
        << testsupport::linesWith(readAll(dir_.path() / "log"), {"HLS", "CCloudPBPlayer", "seek", "Seek"}, 8000);
}

// KAV slices sealed with the device's stream key, in AES-128 HLS: the user's
// key plays them to the end; another key is reported once as "11" (the key
// refused), however many pictures it refuses, and nothing is shown.
TEST_F(CloudPlay, SealedKavSlicesPlayWithTheUsersKeyAndAnotherKeyIsRefusedOnce)
{
    describe(1, "kav");
    long long before = testsupport::openPortFrames(true);
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_PlayCloud(handle_, kToken, "SN1", 0, kUserKey, "rec1", 0, 1, 30));
    ASSERT_TRUE(waitUntil([] { return finished() >= 1; }, 120000))
        << testing::PrintToString(results()) << " decoded " << testsupport::openPortFrames(true) - before << "\n"
        << hlsLines(readAll(dir_.path() / "log"));
    EXPECT_GE(testsupport::openPortFrames(true) - before, 75);
    EXPECT_EQ(0, resultsWith("9|11|1"));
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_StopCloud(handle_));

    forget();
    before = testsupport::openPortFrames(true);
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_PlayCloud(handle_, kToken, "SN1", 0, "not-the-key", "rec1", 0, 1, 30));
    ASSERT_TRUE(waitUntil([] { return resultsWith("9|11|1") >= 1; }, 120000))
        << testing::PrintToString(results()) << "\n" << hlsLines(readAll(dir_.path() / "log"));
    // Once every picture of the three slices has been refused.
    ASSERT_TRUE(waitUntil([] { return testsupport::openPortFrames(false) >= 75; }, 120000)) << testsupport::openPortFrames(false);
    EXPECT_EQ(1, resultsWith("9|11|1")) << testing::PrintToString(results());
    EXPECT_EQ(before, testsupport::openPortFrames(true));
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_StopCloud(handle_));
}

// A recording made while a cloud record plays: an MP4 that ffprobe reads,
// H.264 from a key frame on, holding every picture shown while it ran. The
// slices hold ffmpeg's B-frames: their presentation order must survive (a
// picture stamped with the latest time before it shows at a wrong time,
// which ffmpeg's decode reports as times that do not increase).
TEST_F(CloudPlay, RecordingDuringCloudPlayIsAnMp4ThatFfprobeReads)
{
    describe(1, "aes");
    const std::string mp4 = (dir_.path() / "cloud.mp4").string();
    EXPECT_EQ(-1, QZOpenSDK_VideoPlay_StartRecord(handle_, mp4.c_str())) << "nothing plays yet";
    const long long before = testsupport::openPortFrames(true);
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_PlayCloud(handle_, kToken, "SN1", 0, "userkey", "rec1", 0, 1, 30));
    ASSERT_TRUE(waitUntil([&] { return testsupport::openPortFrames(true) > before; }, 120000))
        << testing::PrintToString(results()) << "\n" << hlsLines(readAll(dir_.path() / "log"));
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_StartRecord(handle_, mp4.c_str()));
    const long long from = testsupport::openPortFrames(true);
    ASSERT_TRUE(waitUntil([] { return finished() >= 1; }, 120000)) << testing::PrintToString(results());
    const long long recordedAtLeast = testsupport::openPortFrames(true) - from;
    ASSERT_GT(recordedAtLeast, 25);
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_StopRecord(handle_));
    const std::string streams = testsupport::capture(
        "ffprobe -v error -count_frames -show_entries stream=codec_type,codec_name,width,nb_read_frames -of csv=p=0 '" +
        mp4 + "' 2>&1");
    long long videoFrames = -1;
    std::istringstream lines(streams);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 15, "h264,video,160,") == 0) videoFrames = atoll(line.c_str() + 15);
    }
    // It begins at the last key frame before the start, so it holds at least
    // the pictures shown while it ran, and at most the whole record.
    EXPECT_GE(videoFrames, recordedAtLeast) << streams;
    EXPECT_LE(videoFrames, 75) << streams;
    const std::string first = testsupport::capture(
        "ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_entries frame=key_frame -of csv=p=0 '" + mp4 +
        "' 2>&1");
    EXPECT_EQ("1", first.substr(0, 1)) << first;
    // The whole file decodes without an error.
    EXPECT_EQ("", testsupport::capture("ffmpeg -nostdin -v error -i '" + mp4 + "' -f null - 2>&1"));
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_StopCloud(handle_));
}

}  // namespace
