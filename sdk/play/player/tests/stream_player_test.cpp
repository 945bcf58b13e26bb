/*
 * Feeds H.264 made at run time to the stream players and recorders, and checks the outcome through
 * listener events, call counters and the play library's own test hooks. A player test sets a
 * listener, attaches a window to open a port, sets the state to playing, feeds frames and then
 * polls, because decoding and drawing run on the library's worker and not inside the feeding call.
 * Files and pictures that come out are judged by ffprobe and ffmpeg, so both tools must be on the
 * path. The flow control tests feed no stream: they hand buffer levels straight to the player
 * under a clock that they move by hand. Recorder tests at the lower level call the recorder
 * classes directly with ten-byte blocks.
 */
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "component/component.h"
#include "infra/clock.h"
#include "kxplay/kxplay.h"
#include "kxplay/kxplay_test.h"
#include "player/camera.h"
#include "player/play_handle_set.h"
#include "player/recorder.h"
#include "player/stream_playback_player.h"
#include "player_convert/player_converters.h"
#include "streamparser/stream_parser.h"
#include "testsupport/files.h"
#include "testsupport/test_stream.h"
#include "testsupport/wait.h"

namespace {

using testsupport::waitUntil;

// Every listener call, as "name:arguments", in order.
class RecordingListener : public IPlayerListener {
public:
    void onPlayerResult(std::string c, int code, int source) override { add("result", c, code, source); }
    void onResolutionChanged(std::string c, int w, int h) override { add("resolution", c, w, h); }
    void onFrameLost(std::string c) override { add("lost", c); }
    void onPlayBegan(std::string c) override { add("began", c); }
    void onRecordStop(std::string c, int error) override { add("recordStop", c, error); }
    // Calls that come with each packet or picture are only counted, so the event lists that tests
    // compare in full do not grow with the number of frames.
    void onReceiveData(std::string c, int) override { ++received; }
    void onStreamCallback(std::string c, const unsigned char* data, int length) override
    {
        // The counter goes up before the bytes are stored, so a new count does not yet mean that
        // streamBytes holds the packet.
        ++streamPackets;
        std::lock_guard<std::mutex> lk(m_lock);
        streamBytes.insert(streamBytes.end(), data, data + length);
    }
    void onPlayFinished(std::string c) override { add("finished", c); }
    void onFileTime(std::string c, int b, int e) override { add("fileTime", c, b, e); }
    void onPlayerTime(std::string c, long t) override { add("time", c, t); }
    void onNetworkDisconnected(std::string c) override { add("disconnected", c); }
    void onBadFile(std::string c) override { add("badFile", c); }
    void onDraw(std::string c, HDC) override { ++draws; }

    // Hands out a copy made under the lock, so a test can walk through it while callbacks keep
    // adding events.
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_events;
    }
    // Matches by leading text, so the caller chooses how strict it is: "finished:" counts the
    // event for any context, "recordStop:ctx,0" only for that context and an error starting with
    // 0.
    int count(const std::string& prefix)
    {
        int n = 0;
        for (const auto& e : events()) {
            n += e.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        }
        return n;
    }

    std::atomic<int> received{0};
    std::atomic<int> streamPackets{0};
    std::atomic<int> draws{0};
    std::vector<uint8_t> streamBytes;  // under m_lock

private:
    template <class... A>
    void add(const char* name, const std::string& context, A... args)
    {
        // The arguments are widened to long because the list in the loop needs one common type;
        // 320 and 240 for "resolution" give "resolution:ctx,320,240". A call without arguments
        // goes to the overload below, since an empty list would have no type to deduce.
        std::string e = std::string(name) + ":" + context;
        for (long v : {static_cast<long>(args)...}) {
            e += "," + std::to_string(v);
        }
        std::lock_guard<std::mutex> lk(m_lock);
        m_events.push_back(e);
    }
    void add(const char* name, const std::string& context)
    {
        std::lock_guard<std::mutex> lk(m_lock);
        m_events.push_back(std::string(name) + ":" + context);
    }

    std::mutex m_lock;
    std::vector<std::string> m_events;

public:
    // Lends the mutex to tests that read streamBytes. Calling events() or count() while holding it
    // would lock the same non-recursive mutex twice.
    std::mutex& lock() { return m_lock; }
};

// Stream players whose source is the test itself.
template <class Base>
class TestPlayer : public Base {
public:
    // The context "ctx" set here is the text that comes back in the listener events. The player
    // stays in the handle set for exactly its own lifetime.
    explicit TestPlayer(int mode) : m_mode(mode)
    {
        CRTSPCamera* camera = new CRTSPCamera();
        camera->context = "ctx";
        this->setCamera(camera);
        CPlayHandleSet::addPlayHandle(this);
    }
    // This body runs before the destructor of Base, so the player has left the set before the base
    // class starts to tear itself down.
    ~TestPlayer() override { CPlayHandleSet::removePlayHandle(this); }

    // The mode decides how attachWindow opens the port: the attach test expects open mode 0 for 0
    // and open mode 1, with a larger buffer, for 1.
    int getPlayMode() override { return m_mode; }
    bool isObtainerPlayer() override { return true; }
    int getStream() override { return 0; }
    int closeStream() override { return 0; }
    // Pausing and resuming the source only count and report success, which lets the flow control
    // tests see each request the player makes.
    int pauseStream() override
    {
        ++pauses;
        return 0;
    }
    int resumeStream() override
    {
        ++resumes;
        return 0;
    }

    std::atomic<int> pauses{0};
    std::atomic<int> resumes{0};

private:
    int m_mode;
};

typedef TestPlayer<StreamPlayer> LivePlayer;
typedef TestPlayer<StreamPlaybackPlayer> PlaybackPlayer;

class StreamPlayerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // MP4 recording and the stream callback go through these.
        installPlayerConverters();
        s_dir = testsupport::makeTempDir();
        ASSERT_FALSE(s_dir.empty());
        std::string error;
        s_big = new testsupport::PrivateStream();
        s_small = new testsupport::PrivateStream();
        s_late = new testsupport::PrivateStream();
        // The last argument moves s_small and s_late 25 and 50 frames on, so the three streams fed
        // in this order continue each other in time: the listener hears 1700000000, 1700000001 and
        // 1700000002.
        ASSERT_TRUE(testsupport::makeStream(s_dir, "h264", 320, 240, 25, 25, 25, *s_big, &error)) << error;
        ASSERT_TRUE(testsupport::makeStream(s_dir, "h264", 160, 120, 25, 25, 25, *s_small, &error, 25)) << error;
        ASSERT_TRUE(testsupport::makeStream(s_dir, "h264", 160, 120, 25, 25, 25, *s_late, &error, 50)) << error;
    }
    static void TearDownTestSuite()
    {
        delete s_big;
        delete s_small;
        delete s_late;
        testsupport::removeTree(s_dir);
    }

    // SetUpTestSuite returns at its first failed assertion, and s_late is the last of the three to
    // be allocated. If it is null, the test stops here instead of dereferencing a stream that was
    // not made.
    void SetUp() override { ASSERT_NE(nullptr, s_late); }

    static void feed(StreamPlayer& player, const testsupport::PrivateStream& s)
    {
        // One inputData call takes one whole frame, which is why 25 frames give 25 onReceiveData
        // calls. A failed assertion leaves only this helper; the calling test records the failure
        // and goes on.
        for (const auto& f : s.frames) {
            ASSERT_EQ(0, player.inputData(f.data(), static_cast<int>(f.size())));
        }
    }

    // A playback player that plays, told of its events, fed the stream.
    static void playFrom(StreamPlayer& player, IPlayerListener& listener, const testsupport::PrivateStream& s)
    {
        player.setListener(&listener);
        // A null window still opens a port, and pictures are still decoded and counted as shown.
        // The state must be playing before the feed, because inputData returns -1 in a state other
        // than playing or paused.
        player.attachWindow(nullptr);
        player.setState(PLAYER_STATE_PLAYING);
        feed(player, s);
    }

    static int shown(Player& player)
    {
        // A port the library does not know gives -1, a value that no wait for a picture count can
        // mistake for success.
        KxPortTestState st;
        return KXPLAY_TestPortState(player.getPort(), &st) == 1 ? static_cast<int>(st.framesShown) : -1;
    }

    static std::string s_dir;
    static testsupport::PrivateStream* s_big;
    static testsupport::PrivateStream* s_small;
    static testsupport::PrivateStream* s_late;
};

std::string StreamPlayerTest::s_dir;
testsupport::PrivateStream* StreamPlayerTest::s_big = nullptr;
testsupport::PrivateStream* StreamPlayerTest::s_small = nullptr;
testsupport::PrivateStream* StreamPlayerTest::s_late = nullptr;

// Checks the exact order of events over a change of picture size, and then which of the player's
// memories a pause resets.
TEST_F(StreamPlayerTest, ReportsPlayBeganTimeAndEachResolutionChange)
{
    RecordingListener listener;
    LivePlayer player(0);
    player.setListener(&listener);
    player.attachWindow(nullptr);
    ASSERT_GE(player.getPort(), 0);
    player.setState(PLAYER_STATE_PLAYING);
    feed(player, *s_big);
    feed(player, *s_small);
    // The count is compared for equality, which works because only 25 + 25 frames were fed and the
    // count comes to rest at 50.
    ASSERT_TRUE(waitUntil([&] { return shown(player) == 50; }));
    // A picture counts as shown just before its draw callback runs; the last
    // one's callback closes what the listener hears of these frames.
    EXPECT_TRUE(waitUntil([&] { return listener.draws.load() >= 50; }));
    EXPECT_EQ(50, listener.received.load());
    EXPECT_EQ(50, listener.draws.load());
    // A time is reported when the second changes and not for each picture, so 50 pictures at 25 a
    // second give two. The first time comes straight after "began" and before the size of that
    // picture.
    const std::vector<std::string> expected = {
        "began:ctx", "time:ctx,1700000000", "resolution:ctx,320,240", "time:ctx,1700000001",
        "resolution:ctx,160,120"};
    EXPECT_EQ(expected, listener.events());
    EXPECT_TRUE(player.isPlayBegan());
    EXPECT_EQ(1700000001, player.getPlayTime());

    // After a pause the next new time is a new beginning.
    ASSERT_EQ(0, player.pause());
    EXPECT_FALSE(player.isPlayBegan());
    EXPECT_EQ(PLAYER_STATE_PAUSED, player.getState());
    // Paused still writes into the port.
    feed(player, *s_late);
    ASSERT_EQ(0, player.resume());
    // The 25 pictures fed during the pause were kept and are shown after the resume: 50 + 25 = 75.
    ASSERT_TRUE(waitUntil([&] { return shown(player) == 75; }));
    EXPECT_EQ(2, listener.count("began:"));
    EXPECT_EQ("time:ctx,1700000002", listener.events().back());
    // s_late has the size of s_small, so there is no third resolution event: a pause forgets that
    // play began but not the last size.
    EXPECT_EQ(2, listener.count("resolution:"));
    player.detachWindow();
    EXPECT_EQ(-1, player.getPort());
}

TEST_F(StreamPlayerTest, RefusesDataUnlessPlayingOrPaused)
{
    RecordingListener listener;
    LivePlayer player(0);
    player.setListener(&listener);
    const auto& f = s_big->frames[0];
    EXPECT_EQ(-1, player.inputData(f.data(), static_cast<int>(f.size())));
    player.attachWindow(nullptr);
    const int port = player.getPort();
    // Clears the calls recorded by the attach and leaves the port open, so the zero counts below
    // speak of the refused input alone.
    KXPLAY_TestReset();
    for (int state : {PLAYER_STATE_STOPPED, PLAYER_STATE_PREPARING, PLAYER_STATE_FAILED, PLAYER_STATE_SEEK_DONE}) {
        player.setState(state);
        EXPECT_EQ(-1, player.inputData(f.data(), static_cast<int>(f.size()))) << state;
    }
    EXPECT_EQ(0, KXPLAY_TestCallCount("inputStreamData", port));
    EXPECT_FALSE(player.isAnyDataInput());
    // The listener hears of data even when the player refuses it: one call before the attach and
    // four in the loop.
    EXPECT_EQ(5, listener.received.load());
    // A stopped player touches no port.
    player.setState(PLAYER_STATE_STOPPED);
    EXPECT_EQ(-1, player.snapPic((s_dir + "/never.jpg").c_str()));
    EXPECT_EQ(-1, player.pause());
    EXPECT_EQ(-1, player.playAudio());
    EXPECT_EQ(-1, player.setSpeed(2.0f));
    // stepFrame refuses with 1 where its neighbours return -1, so a check for negative values
    // would miss it.
    EXPECT_EQ(1, player.stepFrame());
    EXPECT_NE(0, access((s_dir + "/never.jpg").c_str(), F_OK));
    EXPECT_EQ(0, KXPLAY_TestCallCount("captureToFile", port));
    EXPECT_EQ(0, KXPLAY_TestCallCount("pausePlay", port));
}

TEST_F(StreamPlayerTest, AttachOpensThePortByModeAndDetachTearsItDown)
{
    // Live mode asks for 2 MiB (2097152) and playback for 16 MiB (16777216). The small-memory flag
    // replaces either with 102400 bytes, while the open mode still follows the play mode.
    struct Case {
        int mode;
        bool small;
        int bufferBytes;
        int openMode;
    } cases[] = {{0, false, 2097152, 0}, {1, false, 16777216, 1}, {0, true, 102400, 0}, {1, true, 102400, 1}};
    for (const Case& c : cases) {
        PlaybackPlayer player(c.mode);
        // The camera flags and the colour are set before attachWindow, and the port state read
        // right after it must already show them.
        player.getCamera()->useMiniMemory = c.small;
        player.getCamera()->isEnableLargePicAdjustment = true;
        player.setCleanScreenColor(255, 0, 51, 128);
        // Reset before the attach, so that the counts below take in the calls of the attach
        // itself.
        KXPLAY_TestReset();
        player.attachWindow(nullptr);
        const int port = player.getPort();
        ASSERT_GE(port, 0);
        KxPortTestState st;
        ASSERT_EQ(1, KXPLAY_TestPortState(port, &st));
        EXPECT_EQ(c.bufferBytes, st.bufferBytes);
        EXPECT_EQ(c.openMode, st.openMode);
        EXPECT_EQ(c.small ? 1 : 0, st.memMinimized);
        EXPECT_EQ(c.mode == 0 ? 1 : 0, KXPLAY_TestCallCount("setLivePlayParameters", port));
        EXPECT_EQ(2, st.largePictureAdjustment);
        // Red, green and blue are scaled to the range 0 to 1, so 255 becomes 1.0 and 51 becomes 51
        // / 255 = 0.2. Alpha is passed on unscaled: 128 stays 128.0.
        EXPECT_FLOAT_EQ(1.0f, st.cleanColour[0]);
        EXPECT_FLOAT_EQ(0.2f, st.cleanColour[2]);
        EXPECT_FLOAT_EQ(128.0f, st.cleanColour[3]);
        // Once attached, a second attach changes nothing.
        player.attachWindow(nullptr);
        EXPECT_EQ(port, player.getPort());
        EXPECT_EQ(1, KXPLAY_TestCallCount("PLAY_GetFreePort", -1));
        player.detachWindow();
        EXPECT_EQ(-1, player.getPort());
        EXPECT_EQ(0, KXPLAY_TestPortState(port, &st));
        EXPECT_EQ(1, KXPLAY_TestCallCount("PLAY_Stop", port));
        EXPECT_EQ(1, KXPLAY_TestCallCount("PLAY_ReleasePort", port));
        // The sum less four must be four, so the four setters are called eight times in all, which
        // fits one call each to set a callback and one to clear it.
        EXPECT_EQ(4, KXPLAY_TestCallCount("setDisplayCallback", port) + KXPLAY_TestCallCount("setDemuxCallback", port) +
                         KXPLAY_TestCallCount("setDrawCallback", port) +
                         KXPLAY_TestCallCount("setFishEyeInfoCallback", port) - 4);
        // A second detach finds the port already at -1 and must not release it again; by then the
        // library could have given the number to another player.
        player.detachWindow();
        EXPECT_EQ(1, KXPLAY_TestCallCount("PLAY_ReleasePort", port));
    }
}

TEST_F(StreamPlayerTest, SnapshotHasTheStreamsSize)
{
    LivePlayer player(0);
    player.attachWindow(nullptr);
    player.setState(PLAYER_STATE_PLAYING);
    feed(player, *s_big);
    // With all 25 pictures shown, the snapshot must be of the last one, frame 24 counted from
    // zero, which the select filter below takes from the source.
    ASSERT_TRUE(waitUntil([&] { return shown(player) == 25; }));
    const std::string path = s_dir + "/player_snap.jpg";
    ASSERT_EQ(0, player.snapPic(path.c_str()));
    int w = 0, h = 0;
    ASSERT_TRUE(testsupport::probeSize(path, &w, &h));
    EXPECT_EQ(320, w);
    EXPECT_EQ(240, h);
    // Against ffmpeg's own decode of the same (last shown) picture.
    player.detachWindow();
    // makeStream leaves its elementary stream in the directory under this name; the name has to
    // follow the size and frame count given in SetUpTestSuite.
    const std::string source = s_dir + "/src_h264_320x240_25.h264";
    ASSERT_EQ(0, access(source.c_str(), R_OK));
    // Input 0 is the snapshot and input 1 the source. Both are brought to yuv420p because the psnr
    // filter compares only like formats. The result is part of ffmpeg's log on stderr, hence the
    // redirection.
    const std::string out = testsupport::capture(
        "ffmpeg -nostdin -hide_banner -i '" + path + "' -i '" + source +
        "' -lavfi \"[1:v]select=eq(n\\,24)[r];[0:v]format=yuv420p[a];[r]format=yuv420p[b];[a][b]psnr\" "
        "-f null - 2>&1");
    const size_t at = out.find("average:");
    ASSERT_NE(std::string::npos, at) << out;
    // The label "average:" is eight characters long, and atof stops at the blank after the number.
    // Two equal pictures print "inf", which atof reads as infinity and which passes the check
    // below.
    const double psnr = atof(out.c_str() + at + 8);
    printf("snapshot PSNR against ffmpeg's decode: %.2f dB\n", psnr);
    EXPECT_GE(psnr, 35.0);
}

TEST_F(StreamPlayerTest, RawRecordingEqualsTheInput)
{
    RecordingListener listener;
    LivePlayer player(0);
    player.setListener(&listener);
    player.attachWindow(nullptr);
    player.setState(PLAYER_STATE_PLAYING);
    const std::string path = s_dir + "/player_raw.kav";
    // Three results are told apart here: -1 for a recording type that is refused, 1 for a file
    // that cannot be created and 0 for a started recording. The last two arguments are the low and
    // high halves of the byte budget.
    EXPECT_EQ(-1, player.startRecordToPath(path.c_str(), 7, 4294967295u, 0));
    EXPECT_EQ(1, player.startRecordToPath((s_dir + "/no/dir.kav").c_str(), 0, 4294967295u, 0));
    EXPECT_FALSE(player.isRecording());
    ASSERT_EQ(0, player.startRecordToPath(path.c_str(), 0, 4294967295u, 0));
    EXPECT_TRUE(player.isRecording());
    feed(player, *s_big);
    feed(player, *s_small);
    ASSERT_TRUE(waitUntil([&] { return shown(player) == 50; }));
    ASSERT_EQ(0, player.stopRecord());
    // A stop without a recording fails and stays silent: the check at the end still finds a single
    // recordStop event.
    EXPECT_EQ(-1, player.stopRecord());
    std::vector<uint8_t> written;
    ASSERT_TRUE(testsupport::readFile(path, written));
    std::vector<uint8_t> input = s_big->bytes();
    const auto second = s_small->bytes();
    input.insert(input.end(), second.begin(), second.end());
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not every byte of
    // both vectors.
    EXPECT_TRUE(written == input) << written.size() << " bytes written of " << input.size();
    EXPECT_EQ(1, listener.count("recordStop:ctx,0"));
}

// What ffprobe says of a file: the container and the codec of each stream.
std::string probeStreams(const std::string& path)
{
    // The answer is written next to the probed file, so that directory must be writable. The path
    // stands in single quotes in the shell command and must not contain one itself.
    const std::string out = path + ".probe";
    const std::string command = "ffprobe -v error -show_entries format=format_name:stream=codec_name,width -of csv=p=0 '" +
                                path + "' > '" + out + "' 2>&1";
    // The text returned on failure matches none of the expected answers, so a test fails at its
    // own comparison and shows this text.
    if (system(command.c_str()) != 0) {
        return "ffprobe failed";
    }
    std::vector<uint8_t> text;
    testsupport::readFile(out, text);
    return std::string(text.begin(), text.end());
}

// Each stream of a file as ffprobe counts it: "codec,width,frames" lines,
// each stream once (a transport stream also lists its streams under their
// program, and a program line is empty).
std::string probeFrames(const std::string& path)
{
    const std::string out = path + ".frames";
    // With -count_frames ffprobe decodes the whole stream, so the number is that of pictures
    // really readable and not one claimed by a header.
    const std::string command = "ffprobe -v error -count_frames -show_entries stream=codec_name,width,nb_read_frames "
                                "-of csv=p=0 '" + path + "' > '" + out + "' 2>&1";
    if (system(command.c_str()) != 0) {
        return "ffprobe failed";
    }
    std::vector<uint8_t> text;
    testsupport::readFile(out, text);
    std::istringstream lines(std::string(text.begin(), text.end()));
    std::vector<std::string> seen;
    std::string line;
    std::string result;
    while (std::getline(lines, line)) {
        // Lines are compared as whole text, so two streams that agree in codec, width and frame
        // count would also become one.
        if (!line.empty() && std::find(seen.begin(), seen.end(), line) == seen.end()) {
            seen.push_back(line);
            result += line + "\n";
        }
    }
    return result;
}

TEST_F(StreamPlayerTest, Mp4RecordingGoesThroughTheStreamToFileConvertor)
{
    RecordingListener listener;
    LivePlayer player(0);
    player.setListener(&listener);
    player.attachWindow(nullptr);
    player.setState(PLAYER_STATE_PLAYING);
    // A path that cannot be created fails the start and leaves no recording.
    EXPECT_EQ(1, player.startRecordToPath((s_dir + "/no/dir/x.mp4").c_str(), 1, 4294967295u, 0));
    EXPECT_FALSE(player.isRecording());
    const std::string path = s_dir + "/player_rec.mp4";
    ASSERT_EQ(0, player.startRecordToPath(path.c_str(), 1, 4294967295u, 0));
    EXPECT_TRUE(player.isRecording());
    feed(player, *s_big);
    feed(player, *s_small);
    ASSERT_TRUE(waitUntil([&] { return shown(player) == 50; }));
    ASSERT_EQ(0, player.stopRecord());
    // A whole MP4 file (its index written at the stop) holding the recorded
    // H.264, every picture of it.
    const std::string probed = probeStreams(path);
    EXPECT_NE(std::string::npos, probed.find("mov,mp4,m4a,3gp,3g2,mj2")) << probed;
    // The width is that of the first stream, although the last 25 of the 50 pictures are 160 wide:
    // they go into the same video track, and no second one is started.
    EXPECT_EQ("h264,320,50\n", probeFrames(path));
    EXPECT_EQ(1, listener.count("recordStop:ctx,0"));
}

// The budget that the halves give: one of 30 MiB refuses the very first
// block, which ends the recording with error 1 for the listener; the kit's
// budget of 4294967295 records on.
TEST_F(StreamPlayerTest, RecordingBudgetTooSmallEndsTheRecordingAtTheFirstBlock)
{
    // 31457280 is 30 x 1024 x 1024. The low half alone tells the two cases apart, and the error
    // number at the end of the event shows whether the budget or the test ended the recording.
    const struct {
        unsigned low;
        int high;
        bool recording;
        const char* stop;
    } cases[] = {{31457280u, 0, false, "recordStop:ctx,1"}, {4294967295u, 0, true, "recordStop:ctx,0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.low);
        RecordingListener listener;
        LivePlayer player(0);
        player.setListener(&listener);
        player.attachWindow(nullptr);
        player.setState(PLAYER_STATE_PLAYING);
        const std::string path = s_dir + "/budget.mp4";
        // The start succeeds even with the small budget, because the budget is checked when data
        // arrives.
        ASSERT_EQ(0, player.startRecordToPath(path.c_str(), 1, c.low, c.high));
        // Each input must still return 0 after the recording has ended itself, and all 25 pictures
        // are shown: a failed recording does not disturb play.
        feed(player, *s_big);
        ASSERT_TRUE(waitUntil([&] { return shown(player) == 25; }));
        EXPECT_EQ(c.recording, player.isRecording());
        // Only the recording that still runs is stopped by hand; the other has already sent its
        // recordStop event, and exactly one is expected in either case.
        if (c.recording) {
            EXPECT_EQ(0, player.stopRecord());
        }
        EXPECT_EQ(1, listener.count(c.stop));
    }
}

// In a child process: records the stream into a file that cannot grow
// past 4 KiB; exits with 0 when a block was refused with the write error
// and the stop reported the failure too.
void recordIntoLimitedFile(const std::string& path, const std::vector<const testsupport::PrivateStream*>& streams)
{
    // By default a write past the size limit raises this signal and kills the process. Ignored, it
    // lets the write fail with an error that the recorder can report.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit;
    limit.rlim_cur = 4096;
    // The hard limit is lowered as well, and the limit applies to every file the process writes,
    // which is why this runs in a child.
    limit.rlim_max = 4096;
    setrlimit(RLIMIT_FSIZE, &limit);
    MP4Recorder r;
    // The exit codes separate the outcomes: 2 when the recording did not even start, 1 when a
    // later expectation was not met, 0 when all of them were.
    if (!r.startRecord(path.c_str(), 4294967295u, 0)) {
        _exit(2);
    }
    int error = 0;
    bool refused = false;
    // Two seconds: a recording holds about a second before it writes.
    for (const testsupport::PrivateStream* stream : streams) {
        for (const auto& f : stream->frames) {
            // Once a block is refused no more are offered, so error keeps the code of the first
            // refusal.
            if (!refused && !r.recordData(f.data(), static_cast<unsigned>(f.size()), &error)) {
                refused = true;
            }
        }
    }
    // stopRecord is reached only if the refusal and its code were right, and it has to fail as
    // well. _exit ends the child at once, without running the recorder's destructor or any exit
    // handler.
    _exit(refused && error == RECORD_ERROR_WRITE && !r.stopRecord() ? 0 : 1);
}

TEST_F(StreamPlayerTest, Mp4RecordingStartsAtTheLastKeyFrame)
{
    RecordingListener listener;
    LivePlayer player(0);
    player.setListener(&listener);
    player.attachWindow(nullptr);
    player.setState(PLAYER_STATE_PLAYING);
    // Ten pictures play before the recording starts (one key frame, at the
    // stream's start): the file still begins with it and holds all 25.
    const auto& frames = s_big->frames;
    ASSERT_EQ(25u, frames.size());
    for (size_t i = 0; i < 10; ++i) {
        ASSERT_EQ(0, player.inputData(frames[i].data(), static_cast<int>(frames[i].size())));
    }
    // Waits until the ten pictures have left the port, so the key frame can only reach the file if
    // it was kept for a recording started later.
    ASSERT_TRUE(waitUntil([&] { return shown(player) == 10; }));
    const std::string path = s_dir + "/preroll.mp4";
    ASSERT_EQ(0, player.startRecordToPath(path.c_str(), 1, 4294967295u, 0));
    for (size_t i = 10; i < frames.size(); ++i) {
        ASSERT_EQ(0, player.inputData(frames[i].data(), static_cast<int>(frames[i].size())));
    }
    ASSERT_TRUE(waitUntil([&] { return shown(player) == 25; }));
    ASSERT_EQ(0, player.stopRecord());
    // Ten pictures from before the start and fifteen from after it. Without the earlier ten there
    // would be no key frame to decode the rest from.
    EXPECT_EQ("h264,320,25\n", probeFrames(path));
}

TEST_F(StreamPlayerTest, Mp4RecordingThatCannotWriteReportsIt)
{
    LivePlayer player(0);
    player.attachWindow(nullptr);
    player.setState(PLAYER_STATE_PLAYING);
    // Not even the file's head can be written.
    EXPECT_EQ(1, player.startRecordToPath("/dev/full", 1, 4294967295u, 0));
    EXPECT_FALSE(player.isRecording());
    // A file that stops growing (4 KiB at most) part way: the block that
    // does not fit is refused with the write error, and so is the stop.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = s_dir + "/limited.mp4";
    // In the threadsafe style the child is a fresh run of the test program up to this statement,
    // since a plain fork would not carry over the play library's threads. It makes its own
    // streams, and its file size limit ends with it.
    EXPECT_EXIT(recordIntoLimitedFile(path, {s_big, s_small}), ::testing::ExitedWithCode(0), "");
}

TEST_F(StreamPlayerTest, StreamCallbackGoesThroughTheStreamToStreamConvertor)
{
    RecordingListener listener;
    LivePlayer player(0);
    player.setListener(&listener);
    // The mode is set before the attach and the first frame, so the converter sees the stream from
    // its key frame on: 2 is transport stream here, and 0 further down turns the callback off.
    player.setStreamCallback(2);
    player.attachWindow(nullptr);
    player.setState(PLAYER_STATE_PLAYING);
    feed(player, *s_big);
    feed(player, *s_small);
    ASSERT_TRUE(waitUntil([&] { return shown(player) == 50; }));
    EXPECT_EQ(50, listener.received.load());
    std::vector<uint8_t> ts;
    {
        std::lock_guard<std::mutex> lk(listener.lock());
        ts = listener.streamBytes;
    }
    // What came out is transport stream that ffprobe reads as H.264, every
    // picture fed.
    ASSERT_FALSE(ts.empty());
    // Transport stream packets are 188 bytes long, so a remainder would mean that a packet was cut
    // or a foreign byte got in.
    EXPECT_EQ(0u, ts.size() % 188);
    const std::string path = s_dir + "/player_cb.ts";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fwrite(ts.data(), 1, ts.size(), f);
    fclose(f);
    EXPECT_NE(std::string::npos, probeStreams(path).find("mpegts"));
    EXPECT_EQ("h264,320,50\n", probeFrames(path));
    // Mode 1 gives program stream.
    player.setStreamCallback(1);
    {
        // Emptied after the mode change and before the next feed, so the transport stream
        // collected so far does not end up in front of the program stream.
        std::lock_guard<std::mutex> lk(listener.lock());
        listener.streamBytes.clear();
    }
    feed(player, *s_late);
    ASSERT_TRUE(waitUntil([&] { return shown(player) == 75; }));
    // Turned off before the bytes are copied, so the copy below is taken when no further output is
    // wanted.
    player.setStreamCallback(0);
    std::vector<uint8_t> ps;
    {
        std::lock_guard<std::mutex> lk(listener.lock());
        ps = listener.streamBytes;
    }
    ASSERT_FALSE(ps.empty());
    const std::string psPath = s_dir + "/player_cb.mpg";
    f = fopen(psPath.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fwrite(ps.data(), 1, ps.size(), f);
    fclose(f);
    EXPECT_NE(std::string::npos, probeStreams(psPath).find("mpeg")) << probeStreams(psPath);
    // Only s_late went through the new mode, hence its width and 25 pictures and not all 75.
    EXPECT_EQ("h264,160,25\n", probeFrames(psPath));
}

TEST(StreamParserRegistration, AMadePlayerLetsTheStreamCallbackFindItsParser)
{
    // Nothing is called on this player; it only has to exist before the component factory is asked
    // for the parser.
    LivePlayer player(0);
    auto parser = Korvex::Component::createComponentObject<Korvex::StreamParser::IStreamParser>(
        Korvex::Component::ClassID(), Korvex::Component::defaultServerInfo(), "UNKNOWN");
    EXPECT_FALSE(parser.empty());
}

// Pins down how the budget is counted: 30 MiB (31457280 bytes) are held back, and only what lies
// above them may be written.
TEST(FileRecorderTest, BudgetAndArguments)
{
    const std::string dir = testsupport::makeTempDir();
    const std::string path = dir + "/rec.bin";
    const char block[] = "0123456789";
    int error = 0;
    {
        // The inner block matters: the last recording is not stopped by a call, so the recorder's
        // destruction has to finish the file before it is read below.
        FileRecorder r;
        EXPECT_FALSE(r.recordData(block, 10, &error));
        EXPECT_EQ(RECORD_ERROR_NOT_STARTED, error);
        // 30 MiB of budget is already too little.
        ASSERT_TRUE(r.startRecord(path.c_str(), 31457280u, 0));
        // An empty block is accepted even with nothing left to spend, as it uses up none of the
        // budget.
        EXPECT_TRUE(r.recordData(block, 0, &error));
        EXPECT_FALSE(r.recordData(block, 10, &error));
        EXPECT_EQ(RECORD_ERROR_NO_SPACE, error);
        // 31457290 leaves 10 bytes above the reserve: blocks of 9 and 1 use them up exactly, and
        // one more byte is refused. The start also works without a stop after the refusal before
        // it.
        ASSERT_TRUE(r.startRecord(path.c_str(), 31457290u, 0));
        EXPECT_TRUE(r.recordData(block, 9, &error));
        EXPECT_TRUE(r.recordData(block, 1, &error));
        EXPECT_FALSE(r.recordData(block, 1, &error));
        // Running out of budget leaves the recording open, so the first stop succeeds and only the
        // second finds nothing to stop.
        EXPECT_TRUE(r.stopRecord());
        EXPECT_FALSE(r.stopRecord());
        // The high half counts too.
        ASSERT_TRUE(r.startRecord(path.c_str(), 0u, 1));
        // A high half of 1 stands for 4294967296 bytes, far above the reserve. If only the low
        // half of 0 counted, these ten bytes would be refused.
        EXPECT_TRUE(r.recordData(block, 10, &error));
    }
    std::vector<uint8_t> data;
    ASSERT_TRUE(testsupport::readFile(path, data));
    // Ten bytes and not twenty: each start empties the file, so the ten bytes of the recording
    // before are gone. Taking block + 10 as the end leaves out the string's terminating zero.
    EXPECT_EQ(std::vector<uint8_t>(block, block + 10), data);
    testsupport::removeTree(dir);
}

TEST(MP4RecorderTest, BudgetStopAndEmptyBlocks)
{
    // This test has no fixture, so it installs the converters itself and also works when it runs
    // alone.
    installPlayerConverters();
    const std::string dir = testsupport::makeTempDir();
    const std::string path = dir + "/budget.mp4";
    const char block[] = "0123456789";
    int error = 0;
    {
        MP4Recorder r;
        EXPECT_FALSE(r.recordData(block, 10, &error));
        // 30 MiB of budget refuses the very first block.
        ASSERT_TRUE(r.startRecord(path.c_str(), 31457280u, 0));
        EXPECT_FALSE(r.recordData(block, 10, &error));
        EXPECT_EQ(RECORD_ERROR_NO_SPACE, error);
        ASSERT_TRUE(r.stopRecord());
        // Ten bytes more: exactly ten are taken (what the converter makes of
        // them does not matter), the eleventh is refused.
        ASSERT_TRUE(r.startRecord(path.c_str(), 31457290u, 0));
        // Cleared because the refusal above left the same code behind; without this the check
        // after the eleventh byte would prove nothing.
        error = 0;
        EXPECT_TRUE(r.recordData(block, 0, &error));
        EXPECT_TRUE(r.recordData(block, 9, &error));
        EXPECT_TRUE(r.recordData(block, 1, &error));
        EXPECT_FALSE(r.recordData(block, 1, &error));
        EXPECT_EQ(RECORD_ERROR_NO_SPACE, error);
        ASSERT_TRUE(r.stopRecord());
        // Stopped: refused without an error code, and stopping again fails.
        error = 0;
        // FileRecorder sets RECORD_ERROR_NOT_STARTED in a like case while MP4Recorder leaves error
        // as it was, so callers must go by the return value and not by the code.
        EXPECT_FALSE(r.recordData(block, 10, &error));
        EXPECT_EQ(0, error);
        EXPECT_FALSE(r.stopRecord());
    }
    testsupport::removeTree(dir);
}

class FlowControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Starts well away from zero, so the times in the tests are ordinary ones; the case of a
        // clock near zero has its own test below.
        clock.setMonotonicMillis(100000);
        player.reset(new PlaybackPlayer(1));
        player->setListener(&listener);
        player->attachWindow(nullptr);
        player->setState(PLAYER_STATE_PLAYING);
    }
    // The player goes first, while the listener it points to and the clock it runs on still exist.
    void TearDown() override { player.reset(); }

    // The flow control runs on it.
    Korvex::Ravud::CTestClock clock;
    RecordingListener listener;
    std::unique_ptr<PlaybackPlayer> player;
};

TEST_F(FlowControlTest, PausesAtEightMegabytesAndResumesAtTwo)
{
    // Nothing before the first pause, and no resume without one.
    player->onPlaysdkBufferInfo(0);
    player->onPlaysdkBufferInfo(100);
    EXPECT_EQ(0, player->pauses.load());
    EXPECT_EQ(0, player->resumes.load());
    // One byte below 8 MiB (8388608) is not yet enough to pause.
    player->onPlaysdkBufferInfo(8388607);
    EXPECT_EQ(0, player->pauses.load());
    player->onPlaysdkBufferInfo(9000000);
    EXPECT_EQ(1, player->pauses.load());
    EXPECT_TRUE(player->isFlowPaused());
    clock.advanceMillis(1000);
    // Still full a second later: the source is already paused and must not be asked again.
    player->onPlaysdkBufferInfo(9000000);
    EXPECT_EQ(1, player->pauses.load());
    // One byte above 2 MiB keeps the pause; exactly 2097152 ends it, so the lower limit itself
    // counts as low enough. The wide gap between the limits keeps the source from switching back
    // and forth.
    player->onPlaysdkBufferInfo(2097153);
    EXPECT_EQ(0, player->resumes.load());
    player->onPlaysdkBufferInfo(2097152);
    EXPECT_EQ(1, player->resumes.load());
    EXPECT_TRUE(player->isFlowResumed());
    // An even emptier buffer brings no second resume, because no new pause came in between.
    player->onPlaysdkBufferInfo(0);
    EXPECT_EQ(1, player->resumes.load());
    // A second pause waits 2 s after the first.
    clock.advanceMillis(500);
    // The first pause was at 0 ms and the clock is now at 1000 + 500 = 1500 ms, so the full buffer
    // must wait.
    player->onPlaysdkBufferInfo(9000000);
    EXPECT_EQ(1, player->pauses.load());
    clock.advanceMillis(600);
    // At 2100 ms the two seconds since the first pause are over.
    player->onPlaysdkBufferInfo(9000000);
    EXPECT_EQ(2, player->pauses.load());
    // And a second resume 2 s after the first.
    player->onPlaysdkBufferInfo(1000);
    // The first resume was at 1000 ms and it is now 2100 ms, only 1100 ms later. Resumes keep
    // their own interval, separate from that of the pauses.
    EXPECT_EQ(1, player->resumes.load());
    clock.advanceMillis(1000);
    // At 3100 ms, 2100 ms after the first resume, the low buffer is allowed to resume the source.
    player->onPlaysdkBufferInfo(1000);
    EXPECT_EQ(2, player->resumes.load());
}

// The clock counts from the library's load: the first pause and resume come
// at once even then, not only 2 s later.
TEST_F(FlowControlTest, FirstPauseAndResumeRightAfterTheLibraryLoaded)
{
    clock.setMonotonicMillis(0);
    player->onPlaysdkBufferInfo(9000000);
    EXPECT_EQ(1, player->pauses.load());
    clock.advanceMillis(10);
    player->onPlaysdkBufferInfo(1000);
    EXPECT_EQ(1, player->resumes.load());
    clock.advanceMillis(10);
    // The clock stands at 20 ms here, so the first pause at 0 ms already holds back the second:
    // the exemption covers only the first one.
    player->onPlaysdkBufferInfo(9000000);
    EXPECT_EQ(1, player->pauses.load()) << "a second pause within 2 s";
}

TEST_F(FlowControlTest, NeverPausesUnlessPlaying)
{
    for (int state : {PLAYER_STATE_PAUSED, PLAYER_STATE_PREPARING, PLAYER_STATE_SEEK_DONE}) {
        player->setState(state);
        // The level is well above the 8 MiB limit, so the state alone must be what holds the pause
        // back.
        player->onPlaysdkBufferInfo(9000000);
    }
    EXPECT_EQ(0, player->pauses.load());
    // Without a port even a playing player ignores the level it is told.
    player->detachWindow();
    player->setState(PLAYER_STATE_PLAYING);
    player->onPlaysdkBufferInfo(9000000);
    EXPECT_EQ(0, player->pauses.load());
}

// The end needs two things together, the notice that no more data comes and an empty buffer;
// either one alone reports nothing.
TEST_F(FlowControlTest, FinishedOnceWhenTheEndedStreamLeavesTheBuffer)
{
    player->onPlaysdkBufferInfo(5000);
    player->notifyStreamDataEnd();
    player->onPlaysdkBufferInfo(5000);
    EXPECT_EQ(0, listener.count("finished:"));
    player->onPlaysdkBufferInfo(0);
    player->onPlaysdkBufferInfo(0);
    EXPECT_EQ(1, listener.count("finished:ctx"));
    // A seek starts over.
    EXPECT_EQ(0, player->seekByTime(10));
    EXPECT_FALSE(player->isStreamDataEnd());
    // The seek took back the end notice, so an empty buffer is again just a buffer waiting for
    // data and reports no second finish.
    player->onPlaysdkBufferInfo(0);
    EXPECT_EQ(1, listener.count("finished:"));
    player->notifyStreamDataEnd();
    player->onPlaysdkBufferInfo(0);
    EXPECT_EQ(2, listener.count("finished:"));
}

TEST_F(StreamPlayerTest, PlaybackReportsFinishedAfterTheRealBufferEmptied)
{
    RecordingListener listener;
    PlaybackPlayer player(1);
    playFrom(player, listener, *s_big);
    player.notifyStreamDataEnd();
    // Waits for one or more, so a finish reported twice is not hidden here but caught by the exact
    // count after the worker has stopped.
    ASSERT_TRUE(waitUntil([&] { return listener.count("finished:") > 0; }));
    EXPECT_EQ(25, shown(player));
    // Every callback of the play library has returned once its worker stops.
    ASSERT_EQ(1, PLAY_Stop(player.getPort()));
    EXPECT_EQ(1, listener.count("finished:ctx"));
    // Times stop once the end was reported.
    EXPECT_EQ("finished:ctx", listener.events().back());
}

// The end notice of a record can arrive after its last picture was shown and
// the buffer emptied: the end is reported then, once.
TEST_F(StreamPlayerTest, PlaybackEndNoticeAfterTheLastPictureFinishes)
{
    RecordingListener listener;
    PlaybackPlayer player(1);
    playFrom(player, listener, *s_big);
    // Both conditions are needed: a picture is counted as shown before its callbacks are through,
    // so the player may learn of the empty buffer a little later.
    ASSERT_TRUE(waitUntil([&] { return shown(player) == 25 && player.isPlaySdkBufferEmpty(); }));
    EXPECT_EQ(0, listener.count("finished:"));
    player.notifyStreamDataEnd();
    // Checked without waiting, since notifyStreamDataEnd itself must report the end: with the
    // buffer already empty no later buffer message can be relied on to do it.
    EXPECT_EQ(1, listener.count("finished:ctx"));
    player.notifyStreamDataEnd();
    EXPECT_EQ(1, listener.count("finished:ctx"));
    ASSERT_EQ(1, PLAY_Stop(player.getPort()));
}

// Data that comes after the buffer emptied (a download that stalled, or a
// seek's first slices after a late picture of the old position) is played
// before the end notice finishes the play.
TEST_F(StreamPlayerTest, PlaybackEndWaitsForDataFedAfterTheBufferEmptied)
{
    RecordingListener listener;
    PlaybackPlayer player(1);
    playFrom(player, listener, *s_small);
    ASSERT_TRUE(waitUntil([&] { return shown(player) == 25 && player.isPlaySdkBufferEmpty(); }));
    // The new frames make the earlier empty state out of date; if the player still went by it, the
    // notice would finish the play before these 25 pictures are seen.
    feed(player, *s_late);
    player.notifyStreamDataEnd();
    EXPECT_EQ(0, listener.count("finished:"));
    ASSERT_TRUE(waitUntil([&] { return listener.count("finished:") > 0; }));
    // 25 pictures from before the gap and 25 from after it, so the finish cut nothing off.
    EXPECT_EQ(50, shown(player));
    ASSERT_EQ(1, PLAY_Stop(player.getPort()));
    EXPECT_EQ(1, listener.count("finished:ctx"));
}

// A broadcast player that got no data and was not even set playing has no buffer message to wait
// for, so the first notice finishes it on the spot and the second adds nothing.
TEST(BroadcastPlayerTest, EndWithoutAnyDataFinishesAtOnce)
{
    RecordingListener listener;
    TestPlayer<StreamLiveBroadcastPlayer> player(0);
    player.setListener(&listener);
    player.attachWindow(nullptr);
    player.notifyStreamDataEnd();
    player.notifyStreamDataEnd();
    EXPECT_EQ(1, listener.count("finished:ctx"));
    // Takes the end notice back, so that the player is ready for a stream that starts again.
    player.notifyStreamDataReStart();
    EXPECT_FALSE(player.isStreamDataEnd());
}

}  // namespace

namespace {

// The play library's recorded calls of one function, "name(port,args)".
std::vector<std::string> callsOf(const std::string& name)
{
    // The first call has no buffer and only returns the length of the text. The second fills a
    // buffer with one more byte for the terminating zero, which the resize then cuts off.
    const int n = KXPLAY_TestCalls(nullptr, 0);
    std::string text(static_cast<size_t>(n) + 1, '\0');
    KXPLAY_TestCalls(&text[0], n + 1);
    text.resize(static_cast<size_t>(n));
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The opening bracket is part of the comparison, so a function whose name merely begins
        // with this one is not taken along.
        if (line.compare(0, name.size() + 1, name + "(") == 0) {
            out.push_back(line);
        }
    }
    return out;
}

}  // namespace

TEST_F(StreamPlayerTest, ZoomStaysWithinTheMaximumAndKeepsThePictureCoveringTheWindow)
{
    RecordingListener listener;
    LivePlayer player(0);
    player.setListener(&listener);
    player.attachWindow(nullptr);
    const int port = player.getPort();
    ASSERT_GE(port, 0);
    KXPLAY_TestReset();
    // Stopped: every getter says -1 and nothing reaches the library.
    player.setState(PLAYER_STATE_STOPPED);
    EXPECT_EQ(-1.0f, player.getScale());
    EXPECT_EQ(-1.0f, player.getTranslateX());
    EXPECT_EQ(-1.0f, player.getTranslateY());
    EXPECT_EQ(-1, player.resetScale());
    player.scale(2.0f);
    player.translate(0.5f, 0.5f);
    EXPECT_EQ(0, KXPLAY_TestCallCount("PLAY_Scale", port));
    EXPECT_EQ(0, KXPLAY_TestCallCount("PLAY_Translate", port));

    player.setState(PLAYER_STATE_PLAYING);
    EXPECT_FLOAT_EQ(1.0f, player.getScale());
    // scale multiplies the current value: 1 x 5 = 5, then 5 x 2 = 10 is refused and leaves 5, and
    // 5 x 1.5 = 7.5 is accepted. With the maximum raised to 20, 7.5 x 2 = 15 passes too.
    player.scale(5.0f);
    player.scale(2.0f);  // 10 is past the maximum of 8: refused
    EXPECT_FLOAT_EQ(5.0f, player.getScale());
    player.scale(1.5f);
    EXPECT_FLOAT_EQ(7.5f, player.getScale());
    // Two of the three attempts reached the library; the refused one is stopped in the player and
    // causes no redraw either.
    EXPECT_EQ(2, KXPLAY_TestCallCount("PLAY_Scale", port));
    EXPECT_EQ(2, KXPLAY_TestCallCount("refreshPlay", port));
    player.setMaxScale(20.0f);
    player.scale(2.0f);
    EXPECT_FLOAT_EQ(15.0f, player.getScale());

    // Zoomed only once play began.
    EXPECT_FALSE(player.isZoomed());
    feed(player, *s_small);
    ASSERT_TRUE(waitUntil([&] { return player.isPlayBegan(); }));
    EXPECT_TRUE(player.isZoomed());

    // A move towards an edge already reached drops that axis only.
    ASSERT_EQ(0, player.resetScale());
    EXPECT_FALSE(player.isZoomed());
    player.scale(2.0f);
    player.translate(0.8f, 0.0f);
    player.translate(0.5f, -0.5f);  // x: 2 - 0.8 - 0.5 < 1 towards the edge: dropped
    // Starting from 0.8, the second move lost its x part and kept its y part, so only -0.5 on y
    // was added.
    EXPECT_FLOAT_EQ(0.8f, player.getTranslateX());
    EXPECT_FLOAT_EQ(-0.5f, player.getTranslateY());
    player.translate(-0.5f, 0.0f);  // away from the edge: moves
    EXPECT_FLOAT_EQ(0.3f, player.getTranslateX());

    // Pushed past the edges (the first moves of a translation are never
    // dropped), correctTranslate pulls each axis back to scale - 1.
    ASSERT_EQ(0, player.resetScale());
    player.scale(2.0f);
    // At scale 2 an axis may move by at most 2 - 1 = 1. These first moves go past it to 1.5 and
    // -1.5, and the correction brings them back to 1 and -1.
    player.translate(1.5f, -1.5f);
    EXPECT_FLOAT_EQ(1.5f, player.getTranslateX());
    EXPECT_TRUE(player.correctTranslate());
    EXPECT_FLOAT_EQ(1.0f, player.getTranslateX());
    EXPECT_FLOAT_EQ(-1.0f, player.getTranslateY());
    // The result is true both when it moved the picture and when it did not, so it does not tell
    // whether a correction was needed.
    EXPECT_TRUE(player.correctTranslate());  // already inside: no move
    EXPECT_FLOAT_EQ(1.0f, player.getTranslateX());
    player.detachWindow();
}

TEST_F(StreamPlayerTest, FishEyeNeedsTheLensGeometryAndTurnsDragsIntoZoomAndRotation)
{
    RecordingListener listener;
    LivePlayer player(0);
    player.setListener(&listener);
    player.attachWindow(nullptr);
    const int port = player.getPort();
    ASSERT_GE(port, 0);
    player.setState(PLAYER_STATE_PLAYING);
    KXPLAY_TestReset();
    EXPECT_FALSE(player.enableFishEye());  // no geometry yet
    EXPECT_EQ(0, KXPLAY_TestCallCount("openFishEye", port));
    EXPECT_FALSE(player.fishEyeBegin(0.0f, 0.0f));
    // Geometry flagged invalid is ignored.
    ASSERT_EQ(1, KXPLAY_TestFishEyeInfo(port, 100, 10, 10, 640, 480, 0));
    EXPECT_FALSE(player.enableFishEye());
    // The values are given as radius, centre, width and height, with the last one marking them as
    // valid; setFishEyeParameters receives the same numbers in another order.
    ASSERT_EQ(1, KXPLAY_TestFishEyeInfo(port, 500, 960, 540, 1920, 1080, 1));
    ASSERT_TRUE(player.enableFishEye());
    // width, height, centre, radius, arrived, mode 23
    EXPECT_EQ(std::vector<std::string>{"setFishEyeParameters(" + std::to_string(port) + ",0,1920,1080,960,540,500,1,23)"},
              callsOf("setFishEyeParameters"));

    struct Drag {
        float x, y;
        const char* eptz;  // operation, region, value, region
    } drags[] = {
        {0.0f, 20.0f, "2,0,8,0"},   // mostly vertical, down: zoom in, at most 8
        {0.0f, 15.0f, "1,0,5,0"},   // up: zoom out by 5
        {3.0f, 16.0f, "13,0,192,0"},  // mostly horizontal: rotate 3 x 64
        {1.0f, 16.0f, "13,0,-128,0"},
    };
    ASSERT_TRUE(player.fishEyeBegin(0.0f, 0.0f));
    // Each step is measured from the point before it, not from the start. From (0,20) to (0,15) is
    // -5, a zoom out by 5; on to (3,16) is 3 across and 1 down, so it rotates by 3 x 64 = 192;
    // back to (1,16) is -2 x 64 = -128.
    for (const Drag& d : drags) {
        // Cleared for each step, so the list compared below holds the one call of this step.
        KXPLAY_TestReset();
        player.fishEyeDoing(d.x, d.y);
        EXPECT_EQ(std::vector<std::string>{"PLAY_FisheyeEptzUpdate(" + std::to_string(port) + "," + d.eptz + ")"},
                  callsOf("PLAY_FisheyeEptzUpdate"))
            << d.x << "," << d.y;
        EXPECT_EQ(1, KXPLAY_TestCallCount("refreshPlay", port));
    }
    // The end of a gesture puts the last point back to the origin.
    EXPECT_TRUE(player.fishEyeEnd());
    KXPLAY_TestReset();
    // Measured from the origin this is 3 across and 1 down, a rotation by 192. From the old point
    // (1,16) it would be 2 across and 15 up, which counts as vertical and would zoom out.
    player.fishEyeDoing(3.0f, 1.0f);
    EXPECT_EQ(std::vector<std::string>{"PLAY_FisheyeEptzUpdate(" + std::to_string(port) + ",13,0,192,0)"},
              callsOf("PLAY_FisheyeEptzUpdate"));

    player.disableFishEye();
    EXPECT_EQ(1, KXPLAY_TestCallCount("closeFishEye", port));
    EXPECT_FALSE(player.fishEyeBegin(1.0f, 1.0f));
    KXPLAY_TestReset();
    player.fishEyeDoing(5.0f, 5.0f);
    EXPECT_EQ(0, KXPLAY_TestCallCount("PLAY_FisheyeEptzUpdate", port));
    // Stopped players take no gestures even with correction on.
    ASSERT_TRUE(player.enableFishEye());
    // Enabling worked again without new geometry, so disableFishEye keeps what it knows; what
    // refuses the gesture now is the state alone.
    player.setState(PLAYER_STATE_STOPPED);
    EXPECT_FALSE(player.fishEyeBegin(1.0f, 1.0f));
    player.detachWindow();
}

namespace {

// The luma plane of the last picture a window was given.
struct LastPicture {
    // Guards all the fields below: the render callback writes them while the test polls the frame
    // count.
    std::mutex lock;
    int frames = 0;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> luma;
};

void keepLastPicture(const KxRenderFrame* f, void* user)
{
    LastPicture* last = static_cast<LastPicture*>(user);
    std::lock_guard<std::mutex> lk(last->lock);
    last->width = f->width;
    last->height = f->height;
    last->luma.resize(static_cast<size_t>(f->width) * f->height);
    for (int y = 0; y < f->height; ++y) {
        // Copied row by row because a row in memory may be longer than the picture is wide; the
        // copy is packed, with exactly width bytes to a row, as in ffmpeg's raw output.
        memcpy(&last->luma[static_cast<size_t>(y) * f->width], f->planes[0] + static_cast<ptrdiff_t>(y) * f->strides[0],
               static_cast<size_t>(f->width));
    }
    ++last->frames;
}

double lumaPsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    // Expects b to be at least as long as a, and a not to be empty. A difference of 1 in each
    // sample gives a mean square error of 1 and so about 48.1 dB; equal planes give 99 instead of
    // an infinite value.
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    const double mse = se / static_cast<double>(a.size());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace

// A 2x zoom shows the middle of the picture at the window's size: the same
// as ffmpeg's crop and scale of that frame.
TEST_F(StreamPlayerTest, TwiceZoomedPicturesMatchFfmpegsCropAndScale)
{
    LastPicture last;
    KxRenderSink sink = {keepLastPicture, nullptr, &last};
    ASSERT_EQ(1, KxRenderSink_Register(&sink));
    LivePlayer player(0);
    // The address of the registered sink takes the place of a window handle, so pictures go to
    // keepLastPicture.
    player.attachWindow(reinterpret_cast<HWND>(&sink));
    ASSERT_GE(player.getPort(), 0);
    player.setState(PLAYER_STATE_PLAYING);
    // Zoomed before the first frame is fed, so each of the 25 pictures, above all the last one, is
    // drawn at 2x.
    player.scale(2.0f);
    ASSERT_FLOAT_EQ(2.0f, player.getScale());
    feed(player, *s_big);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lk(last.lock);
        return last.frames == 25;
    }));
    // Detached before the sink is unregistered, so no picture is drawn into a sink that is no
    // longer known.
    player.detachWindow();
    KxRenderSink_Unregister(&sink);

    const std::string source = s_dir + "/src_h264_320x240_25.h264";
    const std::string ref = s_dir + "/zoom_ref.yuv";
    const std::string full = s_dir + "/zoom_full.yuv";
    // At 2x the window shows half the width and height, 160 x 120, starting at (320 - 160) / 2 =
    // 80 and (240 - 120) / 2 = 60; scaling that part back to 320 x 240 gives the reference.
    ASSERT_EQ(0, system(("ffmpeg -nostdin -v error -y -i '" + source +
                         "' -vf \"select=eq(n\\,24),crop=160:120:80:60,scale=320:240:flags=bilinear\" -frames:v 1 "
                         "-f rawvideo -pix_fmt yuv420p '" + ref + "'")
                            .c_str()));
    ASSERT_EQ(0, system(("ffmpeg -nostdin -v error -y -i '" + source +
                         "' -vf \"select=eq(n\\,24)\" -frames:v 1 -f rawvideo -pix_fmt yuv420p '" + full + "'")
                            .c_str()));
    std::vector<uint8_t> want = testsupport::readFile(ref);
    std::vector<uint8_t> unzoomed = testsupport::readFile(full);
    ASSERT_GE(want.size(), size_t(320) * 240);
    ASSERT_GE(unzoomed.size(), size_t(320) * 240);
    // In yuv420p the full luma plane comes first, so cutting the file to 320 x 240 bytes drops
    // just the colour planes.
    want.resize(size_t(320) * 240);
    unzoomed.resize(size_t(320) * 240);
    std::lock_guard<std::mutex> lk(last.lock);
    ASSERT_EQ(320, last.width);
    ASSERT_EQ(240, last.height);
    const double zoomed = lumaPsnr(last.luma, want);
    // Measures how close an unzoomed frame would come to the reference, as a base to judge the
    // zoomed picture by.
    const double plain = lumaPsnr(unzoomed, want);
    printf("2x zoom, luma PSNR against ffmpeg's crop and scale: %.2f dB (the whole frame: %.2f dB)\n", zoomed, plain);
    EXPECT_GE(zoomed, 30.0);
    // A lead of 6 dB means about a quarter of the mean square error, so an unzoomed picture cannot
    // pass even if the content is so smooth that it reaches 30 dB.
    EXPECT_GT(zoomed, plain + 6.0);
}
