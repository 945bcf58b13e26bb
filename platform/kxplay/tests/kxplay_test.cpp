/*
 * Drives player ports through their C interface and checks what the display, draw, demux and
 * key-check callbacks report. The fixture makes one H.264 stream for the whole suite, and each
 * test feeds streams to ports and polls with waitUntil until the expected pictures have arrived.
 * Callbacks run on a port's worker thread while the test thread reads the results, so shared
 * results are atomics or sit behind a mutex. A port goes through get, open, play, stop, close and
 * release in that order, and whatever a callback writes to must live until the port has stopped or
 * the callback is cleared.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kxplay/kxplay.h"
#include "kxplay/kxplay_test.h"
#include "testsupport/sealed_stream.h"
#include "testsupport/test_stream.h"
#include "testsupport/wait.h"

namespace {

using Clock = std::chrono::steady_clock;

// What a port reported through its display callback.
struct Shown {
    // Guards infos, which the worker appends to while the test thread reads; the counters below
    // are atomic and need no lock.
    std::mutex lock;
    std::vector<KxDisplayInfo> infos;
    std::atomic<int> draws{0};
    std::atomic<int> demuxed{0};
    std::atomic<int64_t> demuxBytes{0};

    size_t count()
    {
        std::lock_guard<std::mutex> lk(lock);
        return infos.size();
    }
    // Needs at least one reported picture, since back() on an empty vector is undefined; callers
    // check count() first. The copy stays valid when later pictures make the vector reallocate.
    KxDisplayInfo last()
    {
        std::lock_guard<std::mutex> lk(lock);
        return infos.back();
    }
};

void onDisplay(int, const KxDisplayInfo* info, void* user)
{
    Shown* s = static_cast<Shown*>(user);
    std::lock_guard<std::mutex> lk(s->lock);
    s->infos.push_back(*info);
}

void onDraw(int, void* dc, void* user)
{
    EXPECT_EQ(nullptr, dc);
    ++static_cast<Shown*>(user)->draws;
}

void onDemux(int, const unsigned char*, int length, void* user)
{
    Shown* s = static_cast<Shown*>(user);
    ++s->demuxed;
    // Summed so that a test can compare the total with the size of the stream it fed.
    s->demuxBytes += length;
}

using testsupport::waitUntil;

class KxPlayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = testsupport::makeTempDir();
        ASSERT_FALSE(s_dir.empty());
        std::string error;
        s_h264 = new testsupport::PrivateStream();
        ASSERT_TRUE(testsupport::makeStream(s_dir, "h264", 320, 240, 25, 25, 10, *s_h264, &error)) << error;
        // 25 pictures with a key frame every 10 give key frames at 0, 10 and 20; other tests rely
        // on these positions.
        ASSERT_EQ(3, s_h264->keyFrames);
    }
    static void TearDownTestSuite()
    {
        delete s_h264;
        s_h264 = nullptr;
        testsupport::removeTree(s_dir);
    }

    // Stops a test before its body when the suite setup returned before creating the stream,
    // because the tests dereference s_h264 without a check.
    void SetUp() override { ASSERT_NE(nullptr, s_h264); }
    // Runs after a failed assertion too, so the worker has ended before m_shown, which its
    // callbacks write to, is destroyed. A test that releases m_port itself must set it back to -1.
    void TearDown() override
    {
        if (m_port >= 0) {
            PLAY_Stop(m_port);
            PLAY_CloseStream(m_port);
            PLAY_ReleasePort(m_port);
        }
    }

    // A port open in stream mode with the callbacks set, playing to window.
    void openPort(int bufferBytes = 2097152, void* window = nullptr, bool pacing = true)
    {
        ASSERT_EQ(1, PLAY_GetFreePort(&m_port));
        ASSERT_EQ(1, PLAY_OpenStream(m_port, nullptr, 0, bufferBytes));
        ASSERT_EQ(1, KXPLAY_SetPacing(m_port, pacing ? 1 : 0));
        // The callbacks are in place before PLAY_Play, so the first picture is already reported.
        ASSERT_EQ(1, setDisplayCallback(m_port, onDisplay, &m_shown));
        ASSERT_EQ(1, setDrawCallback(m_port, onDraw, &m_shown));
        ASSERT_EQ(1, setDemuxCallback(m_port, onDemux, &m_shown));
        ASSERT_EQ(1, PLAY_Play(m_port, window));
    }

    // Hands over one frame per call and expects each to be accepted, so the port's buffer must
    // have room for whatever the worker has not yet taken; with pacing on that can be nearly the
    // whole stream.
    void inputAll(const testsupport::PrivateStream& s)
    {
        for (const auto& f : s.frames) {
            ASSERT_EQ(1, inputStreamData(m_port, f.data(), static_cast<int>(f.size())));
        }
    }

    KxPortTestState state()
    {
        KxPortTestState st;
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_EQ(1, KXPLAY_TestPortState(m_port, &st));
        return st;
    }

    static std::string s_dir;
    static testsupport::PrivateStream* s_h264;
    // -1 means that no port is held and TearDown has nothing to release.
    int m_port = -1;
    Shown m_shown;
};

std::string KxPlayTest::s_dir;
testsupport::PrivateStream* KxPlayTest::s_h264 = nullptr;

TEST_F(KxPlayTest, PlaysAtTheFramesPaceAndEmptiesItsBuffer)
{
    openPort();
    const auto start = Clock::now();
    inputAll(*s_h264);
    ASSERT_TRUE(waitUntil([&] { return m_shown.count() == 25; }));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // 24 intervals of 40 ms; a wide window below, none above.
    EXPECT_GE(elapsed, 24 * 40 / 2);
    // Held to the end of the test, so infos is read directly from here on: count() and last() take
    // the same non-recursive mutex and would deadlock.
    std::lock_guard<std::mutex> lk(m_shown.lock);
    for (size_t i = 0; i < m_shown.infos.size(); ++i) {
        const KxDisplayInfo& info = m_shown.infos[i];
        EXPECT_EQ(KX_FRAME_KIND_VIDEO, info.kind);
        EXPECT_EQ(320, info.width);
        EXPECT_EQ(240, info.height);
        // 1700000000 = 2023-11-14 22:13:20 UTC; 25 frames span one second.
        EXPECT_EQ(2023, info.localTime.year);
        EXPECT_EQ(11, info.localTime.month);
        EXPECT_EQ(14, info.localTime.day);
        // Days count from Sunday as 0, and that date was a Tuesday.
        EXPECT_EQ(2, info.localTime.dayOfWeek);
        EXPECT_EQ(22, info.localTime.hour);
        // The integer division cuts the time to whole seconds: for the last picture 24 * 40 = 960,
        // 960 / 1000 = 0, so all 25 pictures are expected to carry 1700000000000.
        EXPECT_EQ(1700000000000LL + static_cast<int64_t>(i) * 40 / 1000 * 1000, info.timeStamp);
        if (i > 0) {
            EXPECT_LE(m_shown.infos[i].bufferedBytes, m_shown.infos[i - 1].bufferedBytes);
        }
    }
    EXPECT_EQ(0, m_shown.infos.back().bufferedBytes);
    EXPECT_EQ(25, m_shown.draws.load());
    EXPECT_EQ(25, m_shown.demuxed.load());
    // The demux callback gets whole frames: its lengths add up to every byte that was fed, not
    // just the picture data.
    EXPECT_EQ(static_cast<int64_t>(s_h264->bytes().size()), m_shown.demuxBytes.load());
    EXPECT_EQ(0, state().bufferedBytes);
}

// Key-check results a port reported.
struct KeyChecks {
    // Result 0 is counted apart from all other results, so a test can require that no other value
    // was ever reported.
    std::atomic<int> refused{0};
    std::atomic<int> other{0};
};

void onKeyCheck(int, int result, void* user)
{
    KeyChecks* k = static_cast<KeyChecks*>(user);
    // The conditional yields one of the two atomics itself, not a copy, so the increment lands in
    // the chosen counter.
    ++(result == 0 ? k->refused : k->other);
}

// Frames sealed with a stream key (0x95 and 0xB3 records, the first 32 bytes
// of each picture AES-128-ECB encrypted by OpenSSL) show with that key; with
// another key, a key of the wrong size or none, nothing shows and the
// key-check callback hears 0 (it never hears anything else).
TEST_F(KxPlayTest, SealedFramesShowWithTheirKeyAndAnyOtherKeyIsRefused)
{
    // 16 characters, the key size of AES-128. The wrong key below differs in the last character
    // alone, so a near match must be refused as well.
    const std::string key = "Qz4kSt7eamK3y0x1";
    testsupport::PrivateStream sealed;
    std::string error;
    ASSERT_TRUE(testsupport::makeSealedStream(s_dir, 320, 240, 25, 25, 10, key, sealed, &error)) << error;
    struct Case {
        const char* name;
        std::string key;  // empty: none set
        bool shows;
    };
    const Case cases[] = {
        {"its key", key, true},
        {"another key", "Qz4kSt7eamK3y0x2", false},
        {"a key of 15 bytes", key.substr(0, 15), false},
        {"no key", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own results and its own port, which the fixture does not know about;
        // the loop's last lines therefore stop and release it before these locals go away.
        Shown shown;
        KeyChecks checks;
        int port = -1;
        ASSERT_EQ(1, PLAY_GetFreePort(&port));
        ASSERT_EQ(1, PLAY_OpenStream(port, nullptr, 0, 2097152));
        ASSERT_EQ(1, KXPLAY_SetPacing(port, 0));
        ASSERT_EQ(1, setDisplayCallback(port, onDisplay, &shown));
        ASSERT_EQ(1, setKeyCheckCallback(port, onKeyCheck, &checks));
        if (!c.key.empty()) {
            // Setting the key succeeds for the 15-byte key too; its wrong size only shows when
            // pictures are refused.
            ASSERT_EQ(1, setDecryptKey(port, c.key.data(), static_cast<int>(c.key.size())));
        }
        ASSERT_EQ(1, PLAY_Play(port, nullptr));
        for (const auto& f : sealed.frames) {
            ASSERT_EQ(1, inputStreamData(port, f.data(), static_cast<int>(f.size())));
        }
        ASSERT_EQ(1, KXPLAY_InputEnd(port));
        KxPortTestState st{};
        // Asks the port directly because state() reads m_port, which this test does not use.
        ASSERT_TRUE(waitUntil([&] { return KXPLAY_TestPortState(port, &st) == 1 && st.bufferedBytes == 0; }));
        if (c.shows) {
            // An empty buffer only tells that the bytes were taken; the last pictures may still be
            // on their way to the display, hence a second wait.
            ASSERT_TRUE(waitUntil([&] { return shown.count() == 25; })) << shown.count();
            EXPECT_EQ(320, shown.last().width);
            EXPECT_EQ(0, checks.refused.load());
        } else {
            // Each picture is refused after its bytes left the buffer.
            ASSERT_TRUE(waitUntil([&] { return checks.refused == 25; })) << checks.refused;
            EXPECT_EQ(0u, shown.count());
        }
        EXPECT_EQ(0, checks.other.load());
        PLAY_Stop(port);
        PLAY_CloseStream(port);
        PLAY_ReleasePort(port);
    }
}

// Private frames after a seek start at a key frame before the asked time:
// asked to skip from there, the port shows only the pictures that still
// show at the asked time, also where the 16-bit stamps wrap in between.
TEST_F(KxPlayTest, PrivateFramesAfterASeekShowFromTheAskedTime)
{
    // 25 pictures at 25/s, key frames at 0, 10 and 20.
    for (int firstIndex : {0, 1626}) {
        // At 40 ms a picture, index 1626 starts at 65040 ms. Picture 12 is at 65520 and picture 13
        // at 65560, past 65536, so the 16-bit stamp wraps between the key frame at 10 and the
        // asked picture 17.
        SCOPED_TRACE(firstIndex);
        testsupport::PrivateStream stream;
        std::string error;
        ASSERT_TRUE(testsupport::makeStream(s_dir, "h264", 320, 240, 25, 25, 10, stream, &error, firstIndex))
            << error;
        openPort(2097152, nullptr, false);
        // From the key frame at 400 ms; asked 680 ms: pictures 17 to 24.
        ASSERT_EQ(1, KXPLAY_ShowFromOffset(m_port, 280));
        // The offset set above outlives this reset and applies to the data that follows it.
        ASSERT_EQ(1, resetBuffer(m_port, 1));
        for (size_t i = 10; i < stream.frames.size(); ++i) {
            ASSERT_EQ(1, inputStreamData(m_port, stream.frames[i].data(), static_cast<int>(stream.frames[i].size())));
        }
        ASSERT_EQ(1, KXPLAY_InputEnd(m_port));
        // The last picture shown reports the buffer empty.
        ASSERT_TRUE(waitUntil([&] {
            // All 15 pictures from 10 to 24 are decoded although 8 are shown, since later pictures
            // build on the skipped ones. count() is tested before last(), which needs a non-empty
            // list; the exact count is checked after the wait, so a surplus picture fails there.
            return state().framesDecoded == 15 && m_shown.count() >= 8 && m_shown.last().bufferedBytes == 0;
        })) << state().framesDecoded << " decoded, shown " << m_shown.count();
        EXPECT_EQ(8u, m_shown.count());
        // The wish is spent: the next data shows whole.
        ASSERT_EQ(1, resetBuffer(m_port, 1));
        // Pictures 20 to 24 start at a key frame and add 5 to the 8 already shown; the total of 13
        // means none was skipped.
        for (size_t i = 20; i < stream.frames.size(); ++i) {
            ASSERT_EQ(1, inputStreamData(m_port, stream.frames[i].data(), static_cast<int>(stream.frames[i].size())));
        }
        ASSERT_EQ(1, KXPLAY_InputEnd(m_port));
        ASSERT_TRUE(waitUntil([&] { return m_shown.count() == 13u; })) << m_shown.count();
        PLAY_Stop(m_port);
        PLAY_CloseStream(m_port);
        PLAY_ReleasePort(m_port);
        // Keeps TearDown from releasing the port a second time after the last round.
        m_port = -1;
        std::lock_guard<std::mutex> lk(m_shown.lock);
        // The next round counts from zero again. The port is stopped by now, so no late picture
        // can slip in after the clearing.
        m_shown.infos.clear();
    }
}

TEST_F(KxPlayTest, DecodesH265)
{
    // 10 pictures with a key frame every 10, so the whole stream hangs on its first picture.
    testsupport::PrivateStream hevc;
    std::string error;
    ASSERT_TRUE(testsupport::makeStream(s_dir, "hevc", 352, 288, 10, 25, 10, hevc, &error)) << error;
    openPort(2097152, nullptr, false);
    inputAll(hevc);
    ASSERT_TRUE(waitUntil([&] { return m_shown.count() == 10; }));
    EXPECT_EQ(352, m_shown.last().width);
    EXPECT_EQ(288, m_shown.last().height);
}

TEST_F(KxPlayTest, SkipsGarbageBetweenFramesAndCountsItOutOfTheBuffer)
{
    openPort(4 * 1048576, nullptr, false);
    std::vector<uint8_t> noise(777);
    for (size_t i = 0; i < noise.size(); ++i) {
        // A fixed pattern, so a failure repeats exactly: 7, 138, 13 and so on. As 131 is odd, all
        // 256 byte values occur before it starts over.
        noise[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    // A false magic with an impossible length, and a frame cut short.
    const uint8_t fake[] = {'K', 'X', 'A', 'V', 0xFD, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
    for (size_t i = 0; i < s_h264->frames.size(); ++i) {
        ASSERT_EQ(1, inputStreamData(m_port, noise.data(), static_cast<int>(noise.size())));
        ASSERT_EQ(1, inputStreamData(m_port, fake, sizeof(fake)));
        if (i == 3) {
            // The first 40 bytes of frame 3 are followed at once by the same frame whole. The port
            // has to drop the cut copy and still find the good one, so the totals stay at 25.
            ASSERT_EQ(1, inputStreamData(m_port, s_h264->frames[i].data(), 40));
        }
        const auto& f = s_h264->frames[i];
        ASSERT_EQ(1, inputStreamData(m_port, f.data(), static_cast<int>(f.size())));
    }
    ASSERT_EQ(1, inputStreamData(m_port, noise.data(), static_cast<int>(noise.size())));
    ASSERT_TRUE(waitUntil([&] { return m_shown.count() == 25; }));
    EXPECT_EQ(25, m_shown.demuxed.load());
    // The trailing noise may wait for more bytes; nothing else stays counted.
    EXPECT_LE(state().bufferedBytes, static_cast<int>(noise.size()));
}

TEST_F(KxPlayTest, RefusesInputBeyondItsBufferAndWhenNotOpen)
{
    const auto& big = s_h264->frames[0];
    const auto& small = s_h264->frames[1];
    // The first frame must be larger than the 1000-byte buffer opened below, or the oversize case
    // would not be tested.
    ASSERT_GT(big.size(), 1000u);
    int port = -1;
    ASSERT_EQ(1, PLAY_GetFreePort(&port));
    // A port that was handed out but not opened takes no data.
    EXPECT_EQ(0, inputStreamData(port, small.data(), static_cast<int>(small.size())));
    ASSERT_EQ(1, PLAY_OpenStream(port, nullptr, 0, 1000));
    EXPECT_EQ(0, inputStreamData(port, nullptr, 10));
    EXPECT_EQ(0, inputStreamData(port, small.data(), 0));
    // An empty buffer takes one unit larger than itself; then it is full.
    EXPECT_EQ(1, inputStreamData(port, big.data(), static_cast<int>(big.size())));
    // PLAY_Play is never called here, so nothing drains the buffer and its level stays at exactly
    // the size of the first frame.
    EXPECT_EQ(0, inputStreamData(port, small.data(), static_cast<int>(small.size())));
    KxPortTestState st;
    ASSERT_EQ(1, KXPLAY_TestPortState(port, &st));
    EXPECT_EQ(static_cast<int>(big.size()), st.bufferedBytes);
    EXPECT_EQ(1, resetBuffer(port, 1));
    ASSERT_EQ(1, KXPLAY_TestPortState(port, &st));
    EXPECT_EQ(0, st.bufferedBytes);
    // An unknown second argument is refused; the other calls pass 1.
    EXPECT_EQ(0, resetBuffer(port, 5));
    EXPECT_EQ(1, PLAY_CloseStream(port));
    EXPECT_EQ(0, inputStreamData(port, small.data(), static_cast<int>(small.size())));
    EXPECT_EQ(1, PLAY_ReleasePort(port));
    EXPECT_EQ(0, PLAY_ReleasePort(port));
    EXPECT_EQ(0, inputStreamData(port, small.data(), static_cast<int>(small.size())));
    EXPECT_EQ(0, inputStreamData(-1, small.data(), static_cast<int>(small.size())));
    // Like -1 above, a number that no port was given has to fail cleanly.
    EXPECT_EQ(0, inputStreamData(1 << 20, small.data(), static_cast<int>(small.size())));
}

TEST_F(KxPlayTest, PauseHoldsThePicturesAndResumeGoesOn)
{
    openPort();
    // Paused before any data arrives, so no picture can reach the display ahead of the pause.
    ASSERT_EQ(1, pausePlay(m_port, 1));
    inputAll(*s_h264);
    // The worker took the first picture and holds it: while paused nothing
    // can follow it to the display.
    ASSERT_TRUE(waitUntil([&] { return state().framesDemuxed == 1; }));
    EXPECT_EQ(0u, m_shown.count());
    // The held picture still counts: its bytes leave the buffer when it goes on to the display,
    // not when it is demuxed.
    EXPECT_EQ(static_cast<int>(s_h264->bytes().size()), state().bufferedBytes);
    // Lets a single picture through while the port stays paused.
    ASSERT_EQ(1, PLAY_OneByOne(m_port));
    ASSERT_TRUE(waitUntil([&] { return m_shown.count() == 1; }));
    ASSERT_EQ(1, pausePlay(m_port, 0));
    ASSERT_TRUE(waitUntil([&] { return m_shown.count() == 25; }));
}

TEST_F(KxPlayTest, SpeedShortensThePace)
{
    openPort();
    // Zero and negative speeds are refused, and the run timed next still goes at normal speed.
    EXPECT_EQ(0, setPlaySpeed(m_port, 0.0f));
    EXPECT_EQ(0, setPlaySpeed(m_port, -2.0f));
    // The same second of stream at normal and at eight times the speed; the
    // normal pace cannot take less than its 960 ms, so only the order counts.
    auto playOnce = [&](size_t total) {
        const auto start = Clock::now();
        inputAll(*s_h264);
        // total is cumulative, because m_shown is not cleared between the runs: 25 after the
        // first, 50 after the second.
        EXPECT_TRUE(waitUntil([&] { return m_shown.count() == total; }, 30000));
        return Clock::now() - start;
    };
    const auto normal = playOnce(25);
    // At this speed a 40 ms interval shrinks to 5 ms, so 24 of them take about 120 ms instead of
    // 960.
    ASSERT_EQ(1, setPlaySpeed(m_port, 8.0f));
    EXPECT_FLOAT_EQ(8.0f, state().speed);
    const auto fast = playOnce(50);
    EXPECT_LT(fast, normal);
    // Play again with the same window restores the normal speed.
    ASSERT_EQ(1, PLAY_Play(m_port, nullptr));
    EXPECT_FLOAT_EQ(1.0f, state().speed);
}

TEST_F(KxPlayTest, SnapshotIsAJpegOfTheStreamsSize)
{
    const std::string path = s_dir + "/snap.jpg";
    openPort(2097152, nullptr, false);
    // No picture has been shown yet, so there is nothing to capture, and the refused call must not
    // leave a file behind.
    EXPECT_EQ(0, captureToFile(m_port, path.c_str(), 1));
    EXPECT_NE(0, access(path.c_str(), F_OK));
    inputAll(*s_h264);
    ASSERT_TRUE(waitUntil([&] { return m_shown.count() == 25; }));
    // A picture is available now, so this refusal comes from the last argument and the next one
    // from the missing folder; the same call with 1 and a good path then succeeds.
    EXPECT_EQ(0, captureToFile(m_port, path.c_str(), 2));
    EXPECT_EQ(0, captureToFile(m_port, (s_dir + "/missing/dir/snap.jpg").c_str(), 1));
    ASSERT_EQ(1, captureToFile(m_port, path.c_str(), 1));
    int w = 0, h = 0;
    std::string codec;
    ASSERT_TRUE(testsupport::probeSize(path, &w, &h, &codec));
    EXPECT_EQ("mjpeg", codec);
    EXPECT_EQ(320, w);
    EXPECT_EQ(240, h);
}

TEST_F(KxPlayTest, DataRecordHoldsWhatWasWritten)
{
    const std::string path = s_dir + "/raw.kav";
    openPort();
    // Writing is refused until a record has been started, and the failed start on the next line
    // must not block the good one after it.
    EXPECT_EQ(0, PLAY_WriteData(m_port, "x", 1));
    EXPECT_EQ(0, startDataRecord(m_port, (s_dir + "/no/such/dir.kav").c_str(), 3));
    ASSERT_EQ(1, startDataRecord(m_port, path.c_str(), 3));
    const auto all = s_h264->bytes();
    for (const auto& f : s_h264->frames) {
        // Nothing is input to the port in this test, so the file's content can only come from
        // these calls.
        ASSERT_EQ(1, PLAY_WriteData(m_port, f.data(), static_cast<int>(f.size())));
    }
    // The file is read back only after the record has ended; a second stop finds no record and
    // returns 0.
    ASSERT_EQ(1, stopDataRecord(m_port));
    EXPECT_EQ(0, stopDataRecord(m_port));
    std::vector<uint8_t> written;
    ASSERT_TRUE(testsupport::readFile(path, written));
    EXPECT_TRUE(written == all);
}

struct SinkSeen {
    std::atomic<int> frames{0};
    std::atomic<int> clears{0};
    std::atomic<int> width{0};
    std::atomic<int> lumaSum{0};
};

void onSinkFrame(const KxRenderFrame* f, void* user)
{
    SinkSeen* s = static_cast<SinkSeen*>(user);
    s->width = f->width;
    // Touch the whole picture so a short plane shows under the sanitizer.
    int sum = 0;
    for (int y = 0; y < f->height; ++y) {
        // Reads the last pixel of each row, so the bottom row touches the furthest byte the plane
        // must have.
        sum += f->planes[0][y * f->strides[0] + f->width - 1];
    }
    // The two chroma planes have half the size, rounded up: 160 by 120 for a 320 by 240 picture,
    // and 3 columns for a width of 5.
    for (int y = 0; y < (f->height + 1) / 2; ++y) {
        sum += f->planes[1][y * f->strides[1] + (f->width + 1) / 2 - 1];
        sum += f->planes[2][y * f->strides[2] + (f->width + 1) / 2 - 1];
    }
    // Holds the sum over all three planes; storing it gives the reads above a use.
    s->lumaSum = sum;
    // Raised last, so a test that sees the count also sees the width stored for that picture.
    ++s->frames;
}

void onSinkClear(float, float, float, float, void* user) { ++static_cast<SinkSeen*>(user)->clears; }

TEST_F(KxPlayTest, RegisteredRenderSinkReceivesThePictures)
{
    SinkSeen seen;
    // The address of this struct serves as the window passed to PLAY_Play; registering it is what
    // makes the port deliver pictures through it.
    KxRenderSink sink = {onSinkFrame, onSinkClear, &seen};
    ASSERT_EQ(1, KxRenderSink_Register(&sink));
    EXPECT_EQ(0, KxRenderSink_Register(&sink));
    openPort(2097152, &sink, false);
    ASSERT_EQ(1, PLAY_CleanScreen(m_port, 0.5f, 0.f, 0.f, 1.f, 0));
    // Read without waiting: the clear has to reach the sink before PLAY_CleanScreen returns.
    EXPECT_EQ(1, seen.clears.load());
    inputAll(*s_h264);
    ASSERT_TRUE(waitUntil([&] { return seen.frames.load() == 25; }));
    EXPECT_EQ(320, seen.width.load());
    // The sink and its counters are locals of this test while the port plays on until TearDown, so
    // the sink must be unregistered before they go out of scope.
    EXPECT_EQ(1, KxRenderSink_Unregister(&sink));
    // An unregistered window is opaque: nothing is delivered through it.
    const auto& f = s_h264->frames[0];
    ASSERT_EQ(1, resetBuffer(m_port, 1));
    ASSERT_EQ(1, inputStreamData(m_port, f.data(), static_cast<int>(f.size())));
    // Frame 0 is a key frame and decodes alone. The display callback reports it as picture 26,
    // while the sink's count has to stay at 25.
    ASSERT_TRUE(waitUntil([&] { return m_shown.count() == 26; }));
    EXPECT_EQ(25, seen.frames.load());
}

TEST_F(KxPlayTest, NoCallbackRunsAfterStopReturns)
{
    openPort(8 * 1048576, nullptr, false);
    for (int round = 0; round < 4; ++round) {
        inputAll(*s_h264);
    }
    // Stopping after the first picture but with up to 100 queued aims the stop at a worker that is
    // still busy.
    ASSERT_TRUE(waitUntil([&] { return m_shown.count() > 0; }));
    ASSERT_EQ(1, PLAY_Stop(m_port));
    // The worker, the only caller of the callbacks, has ended when Stop
    // returns.
    ASSERT_EQ(0, state().playing);
    const size_t after = m_shown.count();
    const int drawsAfter = m_shown.draws.load();
    const int64_t demuxedAfter = state().framesDemuxed;
    EXPECT_EQ(after, m_shown.count());
    EXPECT_EQ(drawsAfter, m_shown.draws.load());
    EXPECT_EQ(demuxedAfter, state().framesDemuxed);
    // The port is still open and plays on from where it stopped.
    ASSERT_EQ(1, PLAY_Play(m_port, nullptr));
    // 4 rounds of 25 pictures make 100, so stopping and playing again neither loses a picture nor
    // shows one twice.
    ASSERT_TRUE(waitUntil([&] { return m_shown.count() == 100; })) << m_shown.count() << " shown, " << state().framesDemuxed << " demuxed, " << state().bufferedBytes << " buffered";
}

struct SelfStop {
    std::atomic<int> calls{0};
};

void onDisplayStopsItself(int port, const KxDisplayInfo*, void* user)
{
    ++static_cast<SelfStop*>(user)->calls;
    // Clearing and stopping from the port's own thread must not hang.
    setDisplayCallback(port, nullptr, nullptr);
    PLAY_Stop(port);
}

TEST_F(KxPlayTest, ACallbackMayClearItselfAndStopThePort)
{
    SelfStop self;
    ASSERT_EQ(1, PLAY_GetFreePort(&m_port));
    ASSERT_EQ(1, PLAY_OpenStream(m_port, nullptr, 0, 2097152));
    ASSERT_EQ(1, KXPLAY_SetPacing(m_port, 0));
    ASSERT_EQ(1, setDisplayCallback(m_port, onDisplayStopsItself, &self));
    ASSERT_EQ(1, PLAY_Play(m_port, nullptr));
    // The callback may stop the port while frames are still being fed; a stopped port that is
    // still open has to go on accepting them.
    inputAll(*s_h264);
    ASSERT_TRUE(waitUntil([&] { return state().playing == 0; }));
    // Exactly one call, since the callback removed itself during the first although more pictures
    // were queued.
    EXPECT_EQ(1, self.calls.load());
}

TEST_F(KxPlayTest, RecordsTheCallsItReceived)
{
    // Must come before openPort: earlier tests in the same process made these calls too, and the
    // exact counts below hold only from an empty record.
    KXPLAY_TestReset();
    openPort(102400);
    ASSERT_EQ(1, setLivePlayParameters(m_port, 240, nullptr, 2000, 0));
    ASSERT_EQ(1, PLAY_CleanScreen(m_port, 1.0f, 0.5f, 0.25f, 1.0f, 0));
    EXPECT_EQ(1, KXPLAY_TestCallCount("PLAY_OpenStream", m_port));
    EXPECT_EQ(1, KXPLAY_TestCallCount("PLAY_Play", -1));
    EXPECT_EQ(0, KXPLAY_TestCallCount("PLAY_Stop", m_port));
    // The first call, without a buffer, gives the length needed. The extra byte leaves room for
    // the terminating zero that the string construction below relies on.
    std::vector<char> text(KXPLAY_TestCalls(nullptr, 0) + 1);
    KXPLAY_TestCalls(text.data(), static_cast<int>(text.size()));
    const std::string calls(text.data());
    EXPECT_NE(std::string::npos, calls.find("PLAY_OpenStream(" + std::to_string(m_port) + ",102400)"));
    EXPECT_NE(std::string::npos, calls.find("PLAY_CleanScreen(" + std::to_string(m_port) + ",1.0000,0.5000,0.2500,1.0000,0)"));
    const KxPortTestState st = state();
    EXPECT_EQ(240, st.liveParameters[0]);
    EXPECT_EQ(2000, st.liveParameters[1]);
    EXPECT_FLOAT_EQ(0.25f, st.cleanColour[2]);
    EXPECT_EQ(102400, st.bufferBytes);
}

TEST_F(KxPlayTest, ManyPortsStartAndStopWhileFed)
{
    // Ports opened and torn down on several threads while their workers show
    // pictures; meant for the thread sanitizer.
    std::vector<std::thread> threads;
    // The threads only count failures and the test checks the total after the join, since a fatal
    // assertion would leave just the lambda.
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 10; ++round) {
                int port = -1;
                Shown shown;
                if (PLAY_GetFreePort(&port) != 1 || PLAY_OpenStream(port, nullptr, 0, 2097152) != 1) {
                    ++failures;
                    return;
                }
                KXPLAY_SetPacing(port, 0);
                setDisplayCallback(port, onDisplay, &shown);
                PLAY_Play(port, nullptr);
                // 12 frames take the worker past the second key frame, at index 10; the threads
                // share the stream but only read it.
                for (size_t i = 0; i < 12; ++i) {
                    const auto& f = s_h264->frames[i];
                    inputStreamData(port, f.data(), static_cast<int>(f.size()));
                }
                // Cleared while the worker may be showing a picture. After this and the stop,
                // nothing may touch shown, which is destroyed at the end of the round.
                setDisplayCallback(port, nullptr, nullptr);
                PLAY_Stop(port);
                PLAY_CloseStream(port);
                PLAY_ReleasePort(port);
            }
        });
    }
    for (auto& t : threads) {
        // Joined before the locals captured by reference go away; destroying a thread that is
        // still joinable would end the process.
        t.join();
    }
    EXPECT_EQ(0, failures.load());
}

}  // namespace
