// The cloud playback player against nginx: HLS that ffmpeg made (B-frames,
// AAC beside the video), plain and with AES-128 slices, plays to the end
// with one finished report; the key-refused message is reported once per
// start.
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_listener.h"
#include "cloudplayer/cloud_players.h"
#include "hls/hls_client.h"
#include "infra/clock.h"
#include "kxplay/kxplay.h"
#include "player/camera.h"
#include "player/play_handle_set.h"
#include "player/player.h"
#include "testsupport/files.h"
#include "testsupport/nginx.h"
#include "testsupport/null_player_listener.h"
#include "testsupport/wait.h"

namespace {

using testsupport::waitUntil;
namespace fs = std::filesystem;

using cloudtest::countFrame;
using cloudtest::Listener;

// The luma of every picture shown, in order.
struct Pictures {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> luma;
    size_t size()
    {
        std::lock_guard<std::mutex> lk(lock);
        return luma.size();
    }
};

void keepFrame(const KxRenderFrame* f, void* user)
{
    Pictures* p = static_cast<Pictures*>(user);
    std::vector<uint8_t> y(static_cast<size_t>(f->width * f->height));
    for (int row = 0; row < f->height; ++row) {
        memcpy(y.data() + row * f->width, f->planes[0] + row * f->strides[0], static_cast<size_t>(f->width));
    }
    std::lock_guard<std::mutex> lk(p->lock);
    p->luma.push_back(std::move(y));
}

class CloudPlayerPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new testsupport::TempDir();
        ASSERT_TRUE(dir->make("qz_cloud_player"));
        const fs::path root = dir->path();
        fs::create_directories(root / "vod");
        fs::create_directories(root / "aes");
        const std::string source = "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440 -t 4 "
                                   "-pix_fmt yuv420p -c:v libx264 -g 25 -c:a aac -f hls -hls_time 1 -hls_list_size 0 ";
        ASSERT_EQ(0, system(("ffmpeg -nostdin -v error -y " + source + "-hls_segment_filename '" +
                             (root / "vod/seg%03d.ts").string() + "' '" + (root / "vod/index.m3u8").string() + "'")
                                .c_str()));
        std::string key(16, '\0');
        for (int i = 0; i < 16; ++i) key[static_cast<size_t>(i)] = static_cast<char>(i * 37 + 11);
        testsupport::writeFile(root / "aes/key.bin", std::vector<uint8_t>(key.begin(), key.end()));
        const std::string info = "key.bin\n" + (root / "aes/key.bin").string() + "\n";
        testsupport::writeFile(root / "keyinfo", std::vector<uint8_t>(info.begin(), info.end()));
        ASSERT_EQ(0, system(("ffmpeg -nostdin -v error -y " + source + "-hls_key_info_file '" +
                             (root / "keyinfo").string() + "' -hls_segment_filename '" +
                             (root / "aes/seg%03d.ts").string() + "' '" + (root / "aes/index.m3u8").string() + "'")
                                .c_str()));
        // Two-second slices with a key frame at each start only: a seek to a
        // whole second lands inside a slice.
        fs::create_directories(root / "seek");
        ASSERT_EQ(0, system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                             "sine=frequency=440 -t 6 -pix_fmt yuv420p -c:v libx264 -g 50 -keyint_min 50 "
                             "-sc_threshold 0 -c:a aac -f hls -hls_time 2 -hls_list_size 0 -hls_segment_filename '" +
                             (root / "seek/seg%03d.ts").string() + "' '" + (root / "seek/index.m3u8").string() + "'")
                                .c_str()));
        http = new testsupport::NginxServer();
        ASSERT_TRUE(http->start(root));
    }
    static void TearDownTestSuite()
    {
        delete http;
        delete dir;
    }

    static CCloudCamera* camera(const std::string& playlist)
    {
        CCloudCamera* c = new CCloudCamera();
        c->m3uUrl = http->base() + playlist;
        c->needDecrypt = false;
        c->iProtoType = 1;  // slices named by their own paths
        c->timeout = 10;
        c->context = "ctx";
        return c;
    }

    static testsupport::TempDir* dir;
    static testsupport::NginxServer* http;
};

testsupport::TempDir* CloudPlayerPeer::dir;
testsupport::NginxServer* CloudPlayerPeer::http;

TEST_F(CloudPlayerPeer, PlaysToTheEndWithOneFinishedReport)
{
    for (const char* playlist : {"/vod/index.m3u8", "/aes/index.m3u8"}) {
        SCOPED_TRACE(playlist);
        Listener listener;
        std::atomic<int> frames{0};
        KxRenderSink sink = {countFrame, nullptr, &frames};
        ASSERT_EQ(1, KxRenderSink_Register(&sink));
        {
            CCloudPBPlayer player;
            CPlayHandleSet::addPlayHandle(&player);
            player.setCamera(camera(playlist));
            player.setListener(&listener);
            player.attachWindow(&sink);
            // The player manager's task sets the state before the play.
            player.setState(PLAYER_STATE_PLAYING);
            ASSERT_EQ(0, player.play());
            ASSERT_TRUE(waitUntil([&] { return listener.count("finished:ctx") == 1; }, 120000))
                << testing::PrintToString(listener.events()) << " frames " << frames.load();
            EXPECT_EQ(100, frames.load());
            EXPECT_EQ(1, listener.count("began:ctx"));
            EXPECT_EQ(1, listener.count("result:ctx,1,1")) << testing::PrintToString(listener.events());
            EXPECT_EQ(0, listener.count("result:ctx,0,1"));
            EXPECT_EQ(1, listener.count("finished:ctx"));
            // After the last slice pausing and resuming the source do nothing.
            EXPECT_EQ(0, player.pauseStream());
            EXPECT_EQ(0, player.resumeStream());
            player.stop();
            CPlayHandleSet::removePlayHandle(&player);
        }
        KxRenderSink_Unregister(&sink);
    }
}

// The play task marks the player playing only once its request returned;
// a short recording on a fast link has all arrived by then. What came while
// the player was preparing is shown once it plays, in order.
TEST_F(CloudPlayerPeer, DataThatArrivesWhilePreparingIsShownOnceItPlays)
{
    long long total = 0;
    for (const auto& entry : fs::directory_iterator(dir->path() / "vod")) {
        if (entry.path().extension() == ".ts") total += static_cast<long long>(fs::file_size(entry.path()));
    }
    Listener listener;
    std::atomic<int> frames{0};
    KxRenderSink sink = {countFrame, nullptr, &frames};
    ASSERT_EQ(1, KxRenderSink_Register(&sink));
    {
        CCloudPBPlayer player;
        CPlayHandleSet::addPlayHandle(&player);
        player.setCamera(camera("/vod/index.m3u8"));
        player.setListener(&listener);
        player.attachWindow(&sink);
        player.setState(PLAYER_STATE_PREPARING);
        ASSERT_EQ(0, player.play());
        // Every slice fetched before the player plays.
        ASSERT_TRUE(waitUntil([&] { return player.isStreamDataEnd(); }));
        EXPECT_EQ(0, frames.load());
        player.setState(PLAYER_STATE_PLAYING);
        ASSERT_TRUE(waitUntil([&] { return listener.count("finished:ctx") == 1; }, 120000))
            << testing::PrintToString(listener.events()) << " frames " << frames.load();
        EXPECT_EQ(100, frames.load());
        EXPECT_EQ(total, listener.received.load());
        player.stop();
        CPlayHandleSet::removePlayHandle(&player);
    }
    KxRenderSink_Unregister(&sink);
}

// A seek lands on the key frame at the slice's start; the first picture
// shown is still ffmpeg's picture at the asked second, and every later one
// follows in order.
TEST_F(CloudPlayerPeer, SeekShowsThePictureOfTheAskedTimeNotTheKeyFrameBeforeIt)
{
    // ffmpeg's pictures of the whole recording, in presentation order.
    const fs::path root = dir->path() / "seek";
    std::vector<uint8_t> whole;
    for (const char* name : {"seg000.ts", "seg001.ts", "seg002.ts"}) {
        const std::vector<uint8_t> slice = testsupport::readFile(root / name);
        whole.insert(whole.end(), slice.begin(), slice.end());
    }
    testsupport::writeFile(root / "all.ts", whole);
    ASSERT_EQ(0, system(("ffmpeg -nostdin -v error -y -i '" + (root / "all.ts").string() +
                         "' -an -f rawvideo -pix_fmt yuv420p '" + (root / "all.yuv").string() + "'")
                            .c_str()));
    const std::vector<uint8_t> raw = testsupport::readFile(root / "all.yuv");
    const size_t lumaSize = 160 * 120;
    const size_t frameSize = lumaSize * 3 / 2;
    ASSERT_EQ(150 * frameSize, raw.size());
    const auto indexOf = [&](const std::vector<uint8_t>& y) {
        for (size_t i = 0; i < 150; ++i) {
            if (y.size() == lumaSize && memcmp(y.data(), raw.data() + i * frameSize, lumaSize) == 0) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };

    for (int second : {3, 5}) {
        SCOPED_TRACE(second);
        const int keyFrame = second / 2 * 50;
        const int asked = second * 25;
        Listener listener;
        Pictures pictures;
        KxRenderSink sink = {keepFrame, nullptr, &pictures};
        ASSERT_EQ(1, KxRenderSink_Register(&sink));
        {
            CCloudPBPlayer player;
            CPlayHandleSet::addPlayHandle(&player);
            player.setCamera(camera("/seek/index.m3u8"));
            player.setListener(&listener);
            player.attachWindow(&sink);
            player.setState(PLAYER_STATE_PLAYING);
            ASSERT_EQ(0, player.play());
            ASSERT_TRUE(waitUntil([&] { return pictures.size() >= 1; }));
            // As the seek task does around the player's seekByTime.
            player.setState(PLAYER_STATE_PREPARING);
            player.notifyStreamDataReStart();
            player.resetBuffers();
            ASSERT_EQ(0, player.seekByTime(second));
            player.setState(PLAYER_STATE_SEEK_DONE);
            ASSERT_TRUE(waitUntil([&] { return listener.count("finished:ctx") == 1; }, 120000))
                << testing::PrintToString(listener.events()) << " pictures " << pictures.size();
            EXPECT_EQ(1, listener.count("result:ctx,3,1"));
            player.stop();
            CPlayHandleSet::removePlayHandle(&player);
        }
        KxRenderSink_Unregister(&sink);
        std::vector<int> shown;
        for (const auto& y : pictures.luma) {
            shown.push_back(indexOf(y));
        }
        // Before the seek: pictures from the start, all before the key frame.
        size_t at = 0;
        while (at < shown.size() && shown[at] >= 0 && shown[at] < keyFrame) {
            ++at;
        }
        ASSERT_GE(at, 1u);
        std::vector<int> after(shown.begin() + static_cast<long>(at), shown.end());
        std::vector<int> want;
        for (int i = asked; i < 150; ++i) {
            want.push_back(i);
        }
        EXPECT_EQ(want, after) << "shown " << testing::PrintToString(shown);
    }
}

// A hash of a picture's luma.
uint64_t lumaHash(const uint8_t* rows, int stride, int width, int height)
{
    uint64_t h = 1469598103934665603ULL;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            h = (h ^ rows[y * stride + x]) * 1099511628211ULL;
        }
    }
    return h;
}

struct Hashes {
    std::mutex lock;
    std::vector<uint64_t> shown;
    size_t size()
    {
        std::lock_guard<std::mutex> lk(lock);
        return shown.size();
    }
};

void hashFrame(const KxRenderFrame* f, void* user)
{
    Hashes* h = static_cast<Hashes*>(user);
    const uint64_t v = lumaHash(f->planes[0], f->strides[0], f->width, f->height);
    std::lock_guard<std::mutex> lk(h->lock);
    h->shown.push_back(v);
}

// A recording larger than the play buffer (16 MiB) from nginx at loopback
// speed, played fast: the download stops while the buffer is full and goes
// on when there is room, so every picture is shown once, in order, exactly
// as ffmpeg decodes it (data dropped at a full buffer loses or breaks
// pictures).
TEST_F(CloudPlayerPeer, ARecordingLargerThanThePlayBufferLosesNothing)
{
    const fs::path root = dir->path() / "big";
    fs::create_directories(root);
    // Lossless noise: about 3 MB a second of video, 10 s in 1 s slices,
    // AES-128 as a cloud store serves them.
    const std::string info = "key.bin\n" + (dir->path() / "aes/key.bin").string() + "\n";
    testsupport::writeFile(root / "keyinfo", std::vector<uint8_t>(info.begin(), info.end()));
    ASSERT_EQ(0, system(("ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc2=size=320x240:rate=25,noise=alls=80:allf=t' "
                         "-t 10 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -qp 0 -g 25 -f hls -hls_time 1 "
                         "-hls_list_size 0 -hls_key_info_file '" +
                         (root / "keyinfo").string() + "' -hls_segment_filename '" + (root / "seg%03d.ts").string() +
                         "' '" + (root / "index.m3u8").string() + "'")
                            .c_str()));
    fs::copy_file(dir->path() / "aes/key.bin", root / "key.bin", fs::copy_options::overwrite_existing);
    // The slices' plain bytes: whole transport stream packets, under 16
    // bytes of padding less than the encrypted file.
    long long total = 0;
    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.path().extension() == ".ts") {
            const long long sealed = static_cast<long long>(fs::file_size(entry.path()));
            total += (sealed - 1) / 188 * 188;
        }
    }
    ASSERT_GT(total, 24LL << 20) << "the recording must not fit the play buffer";
    // ffmpeg's pictures, by the hash of their luma.
    const std::string raw = testsupport::capture("ffmpeg -nostdin -v error -i '" + http->base() +
                                                 "/big/index.m3u8' -an -f rawvideo -pix_fmt yuv420p - 2>/dev/null");
    const size_t pictureBytes = 320 * 240 * 3 / 2;
    ASSERT_EQ(0u, raw.size() % pictureBytes);
    std::vector<uint64_t> want;
    for (size_t at = 0; at < raw.size(); at += pictureBytes) {
        want.push_back(lumaHash(reinterpret_cast<const uint8_t*>(raw.data()) + at, 320, 320, 240));
    }
    ASSERT_EQ(250u, want.size());

    Listener listener;
    Hashes hashes;
    KxRenderSink sink = {hashFrame, nullptr, &hashes};
    ASSERT_EQ(1, KxRenderSink_Register(&sink));
    {
        CCloudPBPlayer player;
        CPlayHandleSet::addPlayHandle(&player);
        player.setCamera(camera("/big/index.m3u8"));
        player.setListener(&listener);
        player.attachWindow(&sink);
        // Eight times the recording's pace: the buffer drains and fills
        // again several times, also within the 2 s in which flow control
        // pauses the download only once.
        ASSERT_EQ(1, setPlaySpeed(player.getPort(), 8.0f));
        player.setState(PLAYER_STATE_PLAYING);
        ASSERT_EQ(0, player.play());
        ASSERT_TRUE(waitUntil([&] { return listener.count("finished:ctx") == 1; }, 240000))
            << testing::PrintToString(listener.events()) << " pictures " << hashes.size();
        EXPECT_EQ(total, listener.received.load());
        EXPECT_EQ(0, listener.count("result:ctx,0,1"));
        player.stop();
        CPlayHandleSet::removePlayHandle(&player);
    }
    KxRenderSink_Unregister(&sink);
    std::lock_guard<std::mutex> lk(hashes.lock);
    ASSERT_EQ(want.size(), hashes.shown.size());
    size_t firstWrong = 0;
    while (firstWrong < want.size() && want[firstWrong] == hashes.shown[firstWrong]) {
        ++firstWrong;
    }
    EXPECT_EQ(want.size(), firstWrong) << "the first picture that differs from ffmpeg's";
}

TEST_F(CloudPlayerPeer, AMissingPlaylistIsReportedAsAFailure)
{
    Listener listener;
    CCloudPBPlayer player;
    CPlayHandleSet::addPlayHandle(&player);
    player.setCamera(camera("/vod/none.m3u8"));
    player.setListener(&listener);
    player.attachWindow(nullptr);
    player.setState(PLAYER_STATE_PLAYING);
    ASSERT_EQ(0, player.play());
    ASSERT_TRUE(waitUntil([&] { return listener.count("result:ctx,0,1") == 1; }, 60000))
        << testing::PrintToString(listener.events());
    player.stop();
    CPlayHandleSet::removePlayHandle(&player);
}

TEST(CloudPlayer, KeyRefusalIsReportedOncePerStartAndUnknownCodesNever)
{
    Listener listener;
    CCloudPBPlayer player;
    CCloudCamera* c = new CCloudCamera();
    c->context = "ctx";
    c->needDecrypt = true;
    player.setCamera(c);
    player.setListener(&listener);
    player.onMessage(11);
    player.onMessage(11);
    player.onMessage(7);
    player.onMessage(9);
    EXPECT_EQ((std::vector<std::string>{"result:ctx,11,1"}), listener.events());
    // An empty key with decryption asked for refuses the start; a new start
    // reports a refusal again.
    EXPECT_EQ(-1, player.getStream());
    player.onMessage(11);
    EXPECT_EQ(2, listener.count("result:ctx,11,1"));
    // Without decryption, the record key is not needed.
    CCloudRTPlayer live;
    CCloudCamera* lc = new CCloudCamera();
    lc->context = "live";
    live.setCamera(lc);
    live.setListener(&listener);
    live.onMessage(3);
    live.onMessage(2);
    EXPECT_EQ(1, listener.count("result:live,3,1"));
}

// The seek's answer (3) may come while the seek task still prepares, before
// it marks the seek done: the play goes on either way (it stalled in the
// first order: the answer found no seek to finish, the mark then refused all
// data for good).
TEST(CloudPlayer, ASeekAnsweredBeforeItIsMarkedDoneStillPlays)
{
    for (bool answerFirst : {true, false}) {
        SCOPED_TRACE(answerFirst ? "answer first" : "mark first");
        Listener listener;
        CCloudPBPlayer player;
        CCloudCamera* c = new CCloudCamera();
        c->context = "ctx";
        player.setCamera(c);
        player.setListener(&listener);
        player.setState(PLAYER_STATE_PLAYING);
        // As the seek task does around the player's seekByTime.
        player.setState(PLAYER_STATE_PREPARING);
        if (answerFirst) player.onMessage(3);
        player.setState(PLAYER_STATE_SEEK_DONE);
        if (!answerFirst) player.onMessage(3);
        EXPECT_EQ(PLAYER_STATE_PLAYING, player.getState());
        // A later seek that is marked done waits for its own answer.
        player.setState(PLAYER_STATE_PREPARING);
        player.setState(PLAYER_STATE_SEEK_DONE);
        EXPECT_EQ(PLAYER_STATE_SEEK_DONE, player.getState());
        EXPECT_EQ(1, listener.count("result:ctx,3,1"));
    }
}

// Played fast, the buffer can run dry within 2 s of the last resume, when
// flow control may not resume yet, and no shown picture asks again: the
// resume is made once the 2 s have passed (the play stalled for good).
TEST(CloudPlayer, AResumeHeldBackByTheTwoSecondRuleIsMadeOnceItMayBe)
{
    Korvex::Ravud::CTestClock clock;
    CCloudPBPlayer player;
    CPlayHandleSet::addPlayHandle(&player);
    CCloudCamera* c = new CCloudCamera();
    c->context = "ctx";
    c->needDecrypt = false;
    player.setCamera(c);
    player.attachWindow(nullptr);
    ASSERT_GE(player.getPort(), 0);
    player.setState(PLAYER_STATE_PLAYING);
    player.onPlaysdkBufferInfo(9000000);
    ASSERT_TRUE(player.isFlowPaused());
    clock.advanceMillis(1900);
    player.onPlaysdkBufferInfo(1000);
    ASSERT_TRUE(player.isFlowResumed());
    clock.advanceMillis(200);
    player.onPlaysdkBufferInfo(9000000);
    ASSERT_TRUE(player.isFlowPaused());
    // 300 ms after the resume: held back.
    clock.advanceMillis(100);
    player.onPlaysdkBufferInfo(1000);
    EXPECT_TRUE(player.isFlowPaused());
    clock.advanceMillis(1600);
    EXPECT_TRUE(player.isFlowPaused()) << "resumed within 2 s of the last resume";
    clock.advanceMillis(200);
    EXPECT_TRUE(waitUntil([&] { return player.isFlowResumed(); }));
    player.stop();
    player.detachWindow();
    CPlayHandleSet::removePlayHandle(&player);
}

}  // namespace
