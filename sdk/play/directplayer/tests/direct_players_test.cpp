// The device-library players against the device simulator: live video and
// recordings by time reach the play library, seeks restart the recording,
// the end is reported after the play library has shown everything, and a
// device that dies is reported once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devicesim_netsdk/net_device.h"
#include "directplayer/direct_players.h"
#include "kxnetsdk/kxnetsdk.h"
#include "kxplay/kxplay.h"
#include "kxplay/kxplay_test.h"
#include "player/camera.h"
#include "player/player_factory.h"
#include "testsupport/null_player_listener.h"
#include "testsupport/shown_pictures.h"
#include "testsupport/test_stream.h"
#include "testsupport/wait.h"

namespace {

using testsupport::waitUntil;

constexpr const char* kPassword = "Dev-pass1";
constexpr int kFps = 25;

// Builds the shared test clip on first use and keeps it until the process ends, so the returned
// reference stays valid for any test that holds it. The 50 pictures at 25 per second make two
// seconds of video. A failed build only records a test failure here and still returns the object,
// which is why SetUp checks the frames before using them.
const testsupport::PrivateStream& clip()
{
    static testsupport::PrivateStream* stream = [] {
        auto* s = new testsupport::PrivateStream;
        const std::string dir = testsupport::makeTempDir();
        std::string error;
        if (!testsupport::makeStream(dir, "h264", 320, 240, 50, kFps, 25, *s, &error)) ADD_FAILURE() << error;
        testsupport::removeTree(dir);
        return s;
    }();
    return *stream;
}

// Records what a player reports. The counters are atomic and the result list is locked because the
// calls come in while the test's own thread is polling the same members.
class Heard : public testsupport::NullPlayerListener {
public:
    std::atomic<int> began{0};
    std::atomic<int> finished{0};
    std::atomic<int> blocks{0};
    // This and the next field stay at -1 until onPlayFinished has read the state of the port, so a
    // failed read cannot pass for an empty buffer.
    std::atomic<int> shownAtFinish{-1};
    std::atomic<int> bufferedAtFinish{-1};
    // Must be set by the test before the stream is opened, as onPlayFinished looks up the play
    // library's state by it.
    std::atomic<int> port{-1};
    std::mutex lock;
    std::vector<std::string> results;

    // Joins the three values into one string so that a test can compare a whole report at once,
    // for example "live|-1|3" for context live, code -1 and source 3.
    void onPlayerResult(std::string context, int code, int source) override
    {
        std::lock_guard<std::mutex> g(lock);
        results.push_back(context + "|" + std::to_string(code) + "|" + std::to_string(source));
    }
    void onPlayBegan(std::string) override { ++began; }
    void onReceiveData(std::string, int) override { ++blocks; }
    void onPlayFinished(std::string) override
    {
        KxPortTestState s{};
        if (KXPLAY_TestPortState(port, &s)) {
            shownAtFinish = static_cast<int>(s.framesShown);
            bufferedAtFinish = s.bufferedBytes;
        }
        // Raised last: a test that sees finished at 1 may then read shownAtFinish and
        // bufferedAtFinish, which are already stored.
        ++finished;
    }
    // Returns a copy made under the lock, so the caller can examine it while further results
    // arrive.
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> g(lock);
        return results;
    }
};

// Counts the frames drawn to a registered render sink. The registration and the user pointer both
// hold this object's address, so it must not be copied or moved, and it has to outlive the player
// that draws to it.
struct Sink {
    KxRenderSink sink{};
    std::atomic<int> frames{0};
    Sink()
    {
        // The callback is a plain function pointer, so the lambda captures nothing and finds its
        // object through the user argument.
        sink.onFrame = [](const KxRenderFrame*, void* user) { ++static_cast<Sink*>(user)->frames; };
        sink.user = this;
        KxRenderSink_Register(&sink);
    }
    ~Sink() { KxRenderSink_Unregister(&sink); }
};

class DirectPlayers : public ::testing::Test {
protected:
    void SetUp() override
    {
        registerDirectPlayers();
        // The live source below takes an index modulo the number of frames, which would divide by
        // zero with an empty clip.
        ASSERT_FALSE(clip().frames.empty());
        qzsim::NetDeviceSpec spec;
        spec.password = kPassword;
        // An endless live stream of the clip, its stamps running on.
        spec.live = [](int, uint64_t index, qzsim::NetMediaFrame& out) {
            const auto& frames = clip().frames;
            // The stamp follows the running index while the picture wraps round: index 50 sends
            // frame 0 again, but stamped 2000 ms rather than 0.
            out.timeMs = static_cast<int64_t>(index) * 1000 / kFps;
            out.bytes = frames[index % frames.size()];
            return true;
        };
        // A recording from 1000 to 5000 whose pictures lie at 1120 s.
        qzsim::NetRecording r;
        r.beginUtc = 1000;
        r.endUtc = 5000;
        for (size_t i = 0; i < clip().frames.size(); ++i) {
            // Stamps are milliseconds counted from the recording's begin, 40 ms apart: frame 0 is
            // at 120000 and frame 49 at 121960, so the pictures start at 1000 + 120 = 1120 s.
            r.frames.push_back({120000 + static_cast<int64_t>(i) * 1000 / kFps, clip().frames[i]});
        }
        spec.recordings.push_back(r);
        spec.playbackSpeed = 8.0;
        device_.reset(new qzsim::CSimNetDevice(spec));
        ASSERT_TRUE(device_->start());
        KX_DEVICE_INFO info;
        int error = 0;
        login_ = static_cast<int>(CLIENT_Login("127.0.0.1", device_->port(), "admin", kPassword, &info, &error));
        ASSERT_NE(login_, 0);
    }
    // The logout comes before the device is destroyed, while there is still a peer to log out
    // from. GoogleTest also runs this after a SetUp that failed, in which case login_ may still be
    // 0.
    void TearDown() override
    {
        CLIENT_Logout(login_);
        device_.reset();
    }

    // Makes a live player through the factory. The camera is freed here only when no player came
    // back. The result is null when creation fails or the player is of another type, so callers
    // check it first; they also delete the player.
    StreamPlayer* live(Heard* heard, int loginHandle, int streamType)
    {
        auto* camera = new CDirectRTCamera;
        camera->loginHandle = loginHandle;
        camera->channel = 0;
        camera->streamType = streamType;
        camera->context = "live";
        IPlayer* p = PlayerFactory::createPlayer(camera, heard, 200);
        if (p == nullptr) delete camera;
        return dynamic_cast<StreamPlayer*>(p);
    }
    // Makes a playback player for the whole recording, 1000 to 5000. Seek offsets in the tests
    // count from this startTime.
    CDirectPBPlayer* playback(Heard* heard)
    {
        auto* camera = new CDirectPBCamera;
        camera->loginHandle = login_;
        camera->channel = 0;
        camera->streamType = 1;
        camera->recordType = 0;
        camera->startTime = 1000;
        camera->endTime = 5000;
        camera->context = "pb";
        IPlayer* p = PlayerFactory::createPlayer(camera, heard, 200);
        if (p == nullptr) delete camera;
        return dynamic_cast<CDirectPBPlayer*>(p);
    }

    std::unique_ptr<qzsim::CSimNetDevice> device_;
    int login_ = 0;
};

TEST_F(DirectPlayers, LiveVideoIsDecodedIntoTheWindowAndADyingDeviceIsReportedOnce)
{
    Heard heard;
    Sink sink;
    StreamPlayer* player = live(&heard, login_, 1);
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->getPlayMode(), 0);
    player->attachWindow(&sink.sink);
    player->setState(PLAYER_STATE_PLAYING);
    ASSERT_EQ(player->getStream(), 0);
    // Already open: no second request.
    EXPECT_EQ(player->getStream(), 0);
    EXPECT_EQ(device_->liveRequests(), 1);
    // Stream type 1 asks for play type 3.
    EXPECT_EQ(device_->lastPlayType(), 3);
    ASSERT_TRUE(waitUntil([&] { return sink.frames >= 10 && heard.began == 1; }))
        << sink.frames << " frames, began " << heard.began;
    EXPECT_EQ(heard.began, 1);
    EXPECT_TRUE(heard.seen().empty());

    device_->dropConnections();
    ASSERT_TRUE(waitUntil([&] { return heard.seen().size() == 1; }));
    EXPECT_EQ(heard.seen()[0], "live|-1|3");
    // Leaves time for a second report to arrive, since the wait above ends as soon as the first
    // one is there.
    testsupport::pauseFor(100);
    EXPECT_EQ(heard.seen().size(), 1u);
    EXPECT_EQ(player->closeStream(), 0);
    player->detachWindow();
    delete player;
}

TEST_F(DirectPlayers, LiveWithoutAUsableLoginFails)
{
    Heard heard;
    // A zero login handle still yields a player; it is the opening of the stream that fails.
    StreamPlayer* none = live(&heard, 0, 0);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->getStream(), -1);
    delete none;
    // A handle the library does not know: refused, and asked again each time.
    StreamPlayer* stale = live(&heard, login_ + 1000, 0);
    ASSERT_NE(stale, nullptr);
    EXPECT_EQ(stale->getStream(), -1);
    EXPECT_EQ(stale->getStream(), -1);
    // Neither bad handle led to a request that reached the device.
    EXPECT_EQ(device_->liveRequests(), 0);
    delete stale;
}

TEST_F(DirectPlayers, StoppedWhileFramesFlowLetsNoCallbackIn)
{
    // Heard lives for one round and is destroyed just after the player, so a callback arriving
    // after the delete would touch a dead listener. Even rounds delete the player with its stream
    // still open, odd rounds close it first.
    for (int round = 0; round < 6; ++round) {
        Heard heard;
        StreamPlayer* player = live(&heard, login_, 0);
        ASSERT_NE(player, nullptr);
        player->setState(PLAYER_STATE_PLAYING);
        ASSERT_EQ(player->getStream(), 0);
        ASSERT_TRUE(waitUntil([&] { return heard.blocks >= 3; }));
        if (round % 2 == 1) {
            EXPECT_EQ(player->closeStream(), 0);
        }
        delete player;
    }
    // The device may notice the closed streams a little later than the player, so the count is
    // awaited rather than checked at once.
    ASSERT_TRUE(waitUntil([&] { return device_->activeStreams() == 0; }));
}

TEST_F(DirectPlayers, PlaybackSeeksRestartTheRangeAndTheEndComesAfterTheDrain)
{
    Heard heard;
    Sink sink;
    CDirectPBPlayer* player = playback(&heard);
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->getPlayMode(), 1);
    player->attachWindow(&sink.sink);
    // Set before the stream opens, so that the finish callback can read the right port however
    // early it comes.
    heard.port = player->getPort();
    // The play task marks a player playing after its request; here before
    // it, so that the recording's first key frame is not dropped.
    player->setState(PLAYER_STATE_PLAYING);
    ASSERT_EQ(player->getStream(), 0);
    ASSERT_EQ(device_->playbacks().size(), 1u);
    EXPECT_EQ(device_->playbacks()[0].startUtc, 1000);
    EXPECT_EQ(device_->playbacks()[0].endUtc, 5000);
    // Record type and stream type were set before the request.
    const auto modes = device_->modes();
    ASSERT_EQ(modes.count(8), 1u);
    ASSERT_EQ(modes.count(6), 1u);
    // These are the camera's recordType 0 and streamType 1 from playback(). The single entry in
    // each list shows that each mode was set once.
    EXPECT_EQ(modes.at(8), std::vector<int>{0});
    EXPECT_EQ(modes.at(6), std::vector<int>{1});
    ASSERT_TRUE(waitUntil([&] { return heard.blocks >= 5; }));

    // As the seek task does, except that the player takes data at once.
    player->setState(PLAYER_STATE_SEEK_DONE);
    player->notifyStreamDataReStart();
    player->resetBuffers();
    // The port's count of shown frames also covers pictures from before the seek, so this value is
    // the baseline for the check at the end.
    KxPortTestState beforeSeek{};
    ASSERT_TRUE(KXPLAY_TestPortState(player->getPort(), &beforeSeek));
    ASSERT_EQ(player->seekByTime(120), 0);
    ASSERT_EQ(device_->playbacks().size(), 2u);
    // The offset 120 is added to the start time 1000, giving 1120, the second at which the
    // recording's first picture lies. The end of the range stays at 5000.
    EXPECT_EQ(device_->playbacks()[1].startUtc, 1120);
    EXPECT_EQ(device_->playbacks()[1].endUtc, 5000);

    ASSERT_TRUE(waitUntil([&] { return heard.finished == 1; })) << sink.frames << " shown";
    // Reported once the play library had shown every picture of the range
    // after the seek, with nothing left in its buffer.
    EXPECT_EQ(heard.bufferedAtFinish, 0);
    // At least the 50 pictures of the clip must have been shown since the seek. With 12 shown
    // before it, for instance, the total at the finish has to be 62 or more.
    EXPECT_GE(heard.shownAtFinish - beforeSeek.framesShown, static_cast<int64_t>(clip().frames.size()));
    EXPECT_GE(heard.began, 1);
    testsupport::pauseFor(100);
    EXPECT_EQ(heard.finished, 1);
    EXPECT_TRUE(heard.seen().empty());
    EXPECT_EQ(player->closeStream(), 0);
    player->detachWindow();
    delete player;
}

TEST_F(DirectPlayers, PlaybackPausesTheDeviceAndReportsALostDeviceOnce)
{
    Heard heard;
    CDirectPBPlayer* player = playback(&heard);
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->pauseStream(), -1);  // nothing open yet
    player->setState(PLAYER_STATE_PLAYING);
    ASSERT_EQ(player->getStream(), 0);
    EXPECT_EQ(player->pauseStream(), 0);
    EXPECT_EQ(player->resumeStream(), 0);
    device_->dropConnections();
    ASSERT_TRUE(waitUntil([&] { return heard.seen().size() == 1; }));
    EXPECT_EQ(heard.seen()[0], "pb|-1|3");
    // With the device lost, pausing fails just as it did before the stream was opened.
    EXPECT_EQ(player->pauseStream(), -1);
    testsupport::pauseFor(100);
    EXPECT_EQ(heard.seen().size(), 1u);
    delete player;
}

// A recording whose frames carry their own times, as a device's do, played
// from a time between key frames and seeked to such times: the device starts
// at the key frame before, and the window shows first the picture of the
// asked time, then the later ones in order.
TEST(DirectPlaybackSeek, TheFirstPictureShownIsThatOfTheAskedTime)
{
    registerDirectPlayers();
    const std::string dir = testsupport::makeTempDir();
    testsupport::PrivateStream stream;
    std::string error;
    // Key frames every two seconds; frame i is dated kBegin + i / 25 s.
    ASSERT_TRUE(testsupport::makeStream(dir, "h264", 160, 120, 250, kFps, 50, stream, &error)) << error;
    testsupport::FfmpegPictures frames;
    // Reads the source file that makeStream left in the directory, so the directory may be removed
    // only after this. The loaded pictures serve to turn a shown picture back into its frame
    // number.
    ASSERT_TRUE(frames.load(dir + "/src_h264_160x120_250.h264", dir + "/all.yuv", 160, 120));
    ASSERT_EQ(250u, frames.count());
    const int64_t kBegin = 1700000000;
    qzsim::NetDeviceSpec spec;
    spec.password = kPassword;
    qzsim::NetRecording r;
    r.beginUtc = kBegin;
    r.endUtc = kBegin + 10;
    for (size_t i = 0; i < stream.frames.size(); ++i) {
        r.frames.push_back({static_cast<int64_t>(i) * 1000 / kFps, stream.frames[i]});
    }
    spec.recordings.push_back(r);
    spec.playbackSpeed = 4.0;
    qzsim::CSimNetDevice device(spec);
    ASSERT_TRUE(device.start());
    KX_DEVICE_INFO info;
    int loginError = 0;
    const int login = static_cast<int>(CLIENT_Login("127.0.0.1", device.port(), "admin", kPassword, &info, &loginError));
    ASSERT_NE(login, 0);

    struct Case {
        int start;  // seconds after the recording's begin
        int seek;   // seconds after the start; -1: none
        int first;  // the frame of the asked time
        // The last multiple of 50 not above first, as key frames lie 50 frames apart: 75 gives 50,
        // 125 gives 100 and 175 gives 150.
        int keyBefore;
    };
    // The asked frame is (start + seek) * 25: starting at 3 s gives 75, seeking to 5 s gives 125
    // and to 7 s gives 175.
    for (const Case c : {Case{3, -1, 75, 50}, Case{0, 5, 125, 100}, Case{0, 7, 175, 150}}) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " seek " << c.seek);
        testsupport::ShownPictures pictures;
        ASSERT_EQ(1, KxRenderSink_Register(pictures.sink()));
        auto* camera = new CDirectPBCamera;
        camera->loginHandle = login;
        camera->startTime = static_cast<int>(kBegin) + c.start;
        camera->endTime = static_cast<int>(kBegin) + 10;
        camera->context = "pb";
        Heard heard;
        auto* player = dynamic_cast<CDirectPBPlayer*>(PlayerFactory::createPlayer(camera, &heard, 200));
        ASSERT_NE(player, nullptr);
        player->attachWindow(pictures.sink());
        player->setState(PLAYER_STATE_PLAYING);
        ASSERT_EQ(player->getStream(), 0);
        // One picture must be on show before the seek, because the check further down expects at
        // least one from the first range.
        ASSERT_TRUE(waitUntil([&] { return pictures.size() >= 1; }));
        if (c.seek >= 0) {
            // As the seek task does, except that the player takes data at once.
            player->setState(PLAYER_STATE_SEEK_DONE);
            player->notifyStreamDataReStart();
            player->resetBuffers();
            ASSERT_EQ(player->seekByTime(c.seek), 0);
        }
        // True once a picture one second past the asked one has been shown, for example frame 100
        // when 75 was asked for.
        const auto reached = [&] {
            for (int i : frames.indexesOf(pictures.luma())) {
                if (i >= c.first + kFps) return true;
            }
            return false;
        };
        EXPECT_TRUE(waitUntil(reached)) << testing::PrintToString(frames.indexesOf(pictures.luma()));
        EXPECT_EQ(player->closeStream(), 0);
        player->detachWindow();
        delete player;
        KxRenderSink_Unregister(pictures.sink());

        // Read again after the player is deleted and the sink unregistered, so the list no longer
        // grows.
        const std::vector<int> shown = frames.indexesOf(pictures.luma());
        // Skips the pictures shown before the seek, which lie below the key frame. Pictures from
        // the key frame up to the asked one are not skipped: with 125 asked for, a shown 100 to
        // 124 would stay in the list and fail the comparison. A negative index ends the skipping
        // too.
        size_t at = 0;
        if (c.seek >= 0) {
            while (at < shown.size() && shown[at] >= 0 && shown[at] < c.keyBefore) ++at;
            ASSERT_GE(at, 1u) << testing::PrintToString(shown);
        }
        std::vector<int> after(shown.begin() + static_cast<long>(at), shown.end());
        // Checked before the resize, which would otherwise pad a short list with zeros.
        ASSERT_GE(after.size(), static_cast<size_t>(kFps + 1)) << testing::PrintToString(shown);
        after.resize(kFps + 1);
        std::vector<int> want;
        // Expects 26 consecutive frames, such as 75 to 100, with no gap, repeat or change of
        // order.
        for (int i = c.first; i <= c.first + kFps; ++i) want.push_back(i);
        EXPECT_EQ(want, after) << "shown " << testing::PrintToString(shown);
    }
    // The device was asked for each start; it began at the key frame before.
    const auto asked = device.playbacks();
    // One request from the first case and two from each seeking case. Entries 1 and 3 are the
    // openings at kBegin, so the seeks are entries 2 and 4. The times are those asked for, not
    // those of the key frames.
    ASSERT_EQ(asked.size(), 5u);
    EXPECT_EQ(asked[0].startUtc, kBegin + 3);
    EXPECT_EQ(asked[2].startUtc, kBegin + 5);
    EXPECT_EQ(asked[4].startUtc, kBegin + 7);
    CLIENT_Logout(login);
    testsupport::removeTree(dir);
}

TEST(DirectPlayerTime, LocalTimeFieldsOfUtcSeconds)
{
    // 1120 s is 18 * 60 + 40, hence 00:18:40 on the first day of 1970. The expected hour 0 assumes
    // a local time without an offset from UTC.
    const NetTimeFields t = UTC2NetTime(1120);
    EXPECT_EQ(t.year, 1970);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.hour, 0);
    EXPECT_EQ(t.minute, 18);
    EXPECT_EQ(t.second, 40);
    // A time too large to be split into calendar fields is expected to give zeros.
    const NetTimeFields bad = UTC2NetTime(INT64_MAX);
    EXPECT_EQ(bad.year, 0);
    EXPECT_EQ(bad.second, 0);
}

}  // namespace
