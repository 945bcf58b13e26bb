// The file player over the play library: MP4 from ffmpeg (moov first and
// last, B-frames), MP4 from the kit's own recorder, KAV from the kit's frame
// builder; bad files; seeks by seconds.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kxplay/kxplay.h"
#include "kxplay/kxplay_test.h"
#include "player/camera.h"
#include "player/file_player.h"
#include "player/play_handle_set.h"
#include "player/player_factory.h"
#include "player/recorder.h"
#include "player_convert/player_converters.h"
#include "testsupport/ffmpeg_make.h"
#include "testsupport/ffprobe.h"
#include "testsupport/files.h"
#include "testsupport/null_player_listener.h"
#include "testsupport/test_stream.h"
#include "testsupport/wait.h"

namespace {

using testsupport::waitUntil;
namespace fs = std::filesystem;

// Milestones go into the inherited event log as text, while progress times are kept apart, so that
// the order and the last entry of the log are not disturbed by progress. The times have their own
// lock, since callbacks add them while the test thread reads.
class Listener : public testsupport::EventLogListener {
public:
    void onPlayBegan(std::string c) override { add("began:" + c); }
    void onPlayFinished(std::string c) override { add("finished:" + c); }
    void onFileTime(std::string c, int b, int e) override
    {
        add("fileTime:" + c + "," + std::to_string(b) + "," + std::to_string(e));
    }
    void onBadFile(std::string c) override { add("badFile:" + c); }
    void onPlayerTime(std::string, long t) override
    {
        std::lock_guard<std::mutex> lk(m_lock);
        m_times.push_back(t);
    }

    // Returns a copy made under the lock, so the caller can look through it while playing goes on.
    std::vector<long> times()
    {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_times;
    }
    void clearTimes()
    {
        std::lock_guard<std::mutex> lk(m_lock);
        m_times.clear();
    }

private:
    std::mutex m_lock;
    std::vector<long> m_times;
};

// The sink hands back the user pointer it was registered with, here the atomic counter in
// TestFilePlayer; the picture itself is not looked at.
void countFrame(const KxRenderFrame*, void* user) { ++*static_cast<std::atomic<int>*>(user); }

// A file player in the handle set (so its callbacks are admitted), playing
// into a counting window.
class TestFilePlayer {
public:
    // Camera, listener and handle set are in place before the window is attached, so callbacks can
    // be admitted and heard from the start. The sink is registered before its address serves as
    // the window.
    explicit TestFilePlayer(const fs::path& file)
    {
        CFileCamera* camera = new CFileCamera();
        camera->filePath = file.string();
        camera->context = "ctx";
        player.setCamera(camera);
        player.setListener(&listener);
        CPlayHandleSet::addPlayHandle(&player);
        sink = {countFrame, nullptr, &frames};
        KxRenderSink_Register(&sink);
        player.attachWindow(&sink);
    }
    // Playing stops first, then the handle leaves the set, and the sink goes last, when nothing
    // draws into it any more. The result of stop is ignored, as a test may have stopped the player
    // already.
    ~TestFilePlayer()
    {
        player.stop();
        CPlayHandleSet::removePlayHandle(&player);
        KxRenderSink_Unregister(&sink);
    }

    // Declared first and so destroyed last, after the listener, counter and sink it uses; the
    // destructor's body must therefore have stopped it before the members go.
    FilePlayer player;
    Listener listener;
    std::atomic<int> frames{0};
    KxRenderSink sink;
};

class FilePlayerTest : public ::testing::Test {
protected:
    // Encoding is slow, so the files are made once and shared by the tests of the suite, which
    // must leave them unchanged.
    static void SetUpTestSuite()
    {
        installPlayerConverters();
        s_dir = new testsupport::TempDir();
        ASSERT_TRUE(s_dir->make("file_player"));
        const fs::path d = s_dir->path();
        // 25 pictures a second for 4 seconds give 100 pictures and the file time 0,4 expected
        // below.
        const std::vector<std::string> src = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=4",
                                              "-pix_fmt", "yuv420p", "-c:v", "libx264"};
        testsupport::ffmpegMake(d, src, "ffmpeg.mp4");
        std::vector<std::string> fast = src;
        // With faststart ffmpeg moves the moov box in front of the media data; without it the box
        // stays at the end.
        fast.insert(fast.end(), {"-movflags", "+faststart"});
        testsupport::ffmpegMake(d, fast, "ffmpeg_fast.mp4");
        // Two minutes at 5 pictures a second, a key frame every 7 seconds.
        testsupport::ffmpegMake(d,
                                {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=120", "-pix_fmt", "yuv420p",
                                 "-c:v", "libx264", "-preset", "ultrafast", "-g", "35", "-keyint_min", "35",
                                 "-sc_threshold", "0"},
                                "long.mp4");
        // The kit's own files: a KAV of private frames and an MP4 that the
        // recorder made of them.
        testsupport::PrivateStream s;
        std::string error;
        // 50 pictures at 25 a second, so two seconds in both files made from them.
        ASSERT_TRUE(testsupport::makeStream(d.string(), "h264", 160, 120, 50, 25, 25, s, &error)) << error;
        testsupport::writeFile(d / "ours.kav", s.bytes());
        MP4Recorder recorder;
        ASSERT_TRUE(recorder.startRecord((d / "ours.mp4").c_str(), 4294967295u, 0));
        int recordError = 0;
        for (const auto& f : s.frames) {
            ASSERT_TRUE(recorder.recordData(f.data(), static_cast<unsigned>(f.size()), &recordError)) << recordError;
        }
        // The recording is closed here, before any test opens the MP4.
        ASSERT_TRUE(recorder.stopRecord());
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }

    static fs::path path(const std::string& name) { return s_dir->path() / name; }
    // Takes the expected number of pictures from ffprobe, which reads the file independently of
    // the player. If ffprobe gives no number, stoi or at throws and the test fails.
    static int probedFrames(const fs::path& file)
    {
        return std::stoi(testsupport::probeStream(file, "v:0", "nb_read_frames", s_dir->path() / "probe.txt")
                             .at("nb_read_frames"));
    }

    static testsupport::TempDir* s_dir;
};

testsupport::TempDir* FilePlayerTest::s_dir = nullptr;

TEST_F(FilePlayerTest, PlaysEachKindOfFileToTheEndAndReportsItsTimeOnce)
{
    struct Case {
        const char* name;
        std::string fileTime;
    };
    // The KAV starts at 1700000000 and its last of 50 pictures lies 49/25 = 1.96 s later, which in
    // whole seconds ends at 1700000001. The MP4s start at 0.
    const Case cases[] = {
        {"ffmpeg.mp4", "fileTime:ctx,0,4"},
        {"ffmpeg_fast.mp4", "fileTime:ctx,0,4"},
        {"ours.mp4", "fileTime:ctx,0,2"},
        // The time of a KAV file is its frames' own dates.
        {"ours.kav", "fileTime:ctx,1700000000,1700000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int expectedFrames = probedFrames(path(c.name));
        TestFilePlayer t(path(c.name));
        ASSERT_EQ(0, t.player.play());
        ASSERT_TRUE(waitUntil([&] { return t.listener.count("finished:ctx") == 1; }, 60000));
        // Compared after the finish report, so an end reported before the last pictures were drawn
        // would fail here.
        EXPECT_EQ(expectedFrames, t.frames.load());
        const std::vector<std::string> events = t.listener.events();
        ASSERT_GE(events.size(), 3u);
        // The file's time must be known before playing is reported, so it comes first and the
        // finish last.
        EXPECT_EQ(c.fileTime, events[0]);
        EXPECT_EQ(1, t.listener.count(c.fileTime));
        EXPECT_EQ(1, t.listener.count("began:ctx"));
        EXPECT_EQ("finished:ctx", events.back());
        EXPECT_EQ(0, t.listener.count("badFile:ctx"));
        // Progress runs in ten-thousandths of the file up to its end.
        const std::vector<long> times = t.listener.times();
        ASSERT_FALSE(times.empty());
        EXPECT_EQ(0, times.front());
        // The last picture begins before the end of the file, so the last progress stays a little
        // under 10000.
        EXPECT_GT(times.back(), 9000);
        // Reaching the end does not replace stop: the first call still succeeds, and the second
        // finds nothing left to stop.
        ASSERT_EQ(0, t.player.stop());
        EXPECT_EQ(PLAYER_STATE_STOPPED, t.player.getState());
        EXPECT_EQ(-1, t.player.stop());
    }
}

TEST_F(FilePlayerTest, AFileWithNothingToPlayIsABadFile)
{
    // One file is 3000 equal bytes without any MP4 structure, the other is empty.
    testsupport::writeFile(path("bad.mp4"), std::vector<uint8_t>(3000, 0x42));
    testsupport::writeFile(path("bad.kav"), {});
    for (const char* name : {"bad.mp4", "bad.kav"}) {
        SCOPED_TRACE(name);
        TestFilePlayer t(path(name));
        // The file exists, so play itself succeeds; that nothing in it can be played is reported
        // later through the listener.
        ASSERT_EQ(0, t.player.play());
        ASSERT_TRUE(waitUntil([&] { return t.listener.count("badFile:ctx") == 1; }));
        // The player is stopped by then without a call to stop, and no file time or beginning was
        // reported before the bad file.
        EXPECT_EQ(PLAYER_STATE_STOPPED, t.player.getState());
        EXPECT_EQ(std::vector<std::string>{"badFile:ctx"}, t.listener.events());
    }
}

TEST_F(FilePlayerTest, PlayTwiceRefusesTheSecondAndAMissingFileGivesThePortBack)
{
    const int portsBefore = KXPLAY_TestPortCount();
    {
        TestFilePlayer t(path("ffmpeg.mp4"));
        ASSERT_EQ(0, t.player.play());
        // The refused second play must not take another port, which the count on the next line
        // shows.
        EXPECT_EQ(-1, t.player.play());
        EXPECT_EQ(portsBefore + 1, KXPLAY_TestPortCount());
    }
    // The player's destructor has stopped it, so its port is back.
    EXPECT_EQ(portsBefore, KXPLAY_TestPortCount());
    TestFilePlayer missing(path("missing.mp4"));
    // Unlike a bad file, a missing one fails in play itself, and the port count must be unchanged
    // after it. Seeking such a player is refused too.
    EXPECT_EQ(-1, missing.player.play());
    EXPECT_EQ(portsBefore, KXPLAY_TestPortCount());
    EXPECT_EQ(-1, missing.player.seekByTime(3));
}

TEST_F(FilePlayerTest, SeekingThirtySecondsIntoTwoMinutesShowsThePictureAtThirty)
{
    TestFilePlayer t(path("long.mp4"));
    KXPLAY_TestReset();
    ASSERT_EQ(0, t.player.play());
    // The seek is turned into a share of the file's length, 30 / 120 = 0.25, so the length has to
    // be known first.
    ASSERT_TRUE(waitUntil([&] { return t.listener.count("fileTime:ctx,0,120") == 1; }));
    ASSERT_TRUE(waitUntil([&] { return t.listener.count("began:ctx") == 1; }));
    // Paused before the times are cleared, so that progress from before the seek does not land in
    // the emptied list.
    ASSERT_EQ(0, t.player.pause());
    t.listener.clearTimes();
    ASSERT_EQ(0, t.player.seekByTime(30));
    const int port = t.player.getPort();
    EXPECT_EQ(1, KXPLAY_TestCallCount("setPlayPosition", port));
    std::vector<char> calls(1 << 20);
    KXPLAY_TestCalls(calls.data(), static_cast<int>(calls.size()));
    EXPECT_NE(std::string::npos,
              std::string(calls.data()).find("setPlayPosition(" + std::to_string(port) + ",0.2500)"));
    // The seek resumed the player; its first picture is the one at 30 s
    // (the key frame before it is at 28 s).
    ASSERT_TRUE(waitUntil([&] { return !t.listener.times().empty(); }));
    // 30 of 120 seconds is 2500 ten-thousandths. Showing the key frame at 28 s would have given
    // 2333, so the pictures between it and the target must be decoded without being reported.
    EXPECT_EQ(2500, t.listener.times().front());
    // Playing is reported to begin once at the start and once more after the seek.
    EXPECT_EQ(2, t.listener.count("began:ctx"));
}

TEST(FilePlayerFactory, AFileCameraGetsAFilePlayer)
{
    // Puts the file player's creator into the factory's table, without which createPlayer would
    // give nullptr.
    registerFilePlayer();
    CFileCamera* camera = new CFileCamera();
    testsupport::NullPlayerListener listener;
    IPlayer* player = PlayerFactory::createPlayer(camera, &listener, 0);
    ASSERT_NE(nullptr, player);
    EXPECT_NE(nullptr, dynamic_cast<FilePlayer*>(player));
    EXPECT_EQ(2, player->getPlayMode());
    EXPECT_FALSE(player->isObtainerPlayer());
    // Deletes the camera along with the player, and runs while the listener on the stack still
    // exists.
    delete player;
}

}  // namespace
