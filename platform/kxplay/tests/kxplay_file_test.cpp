// File mode of the play library: files made by ffmpeg (B-frames, moov at
// the end or at the front) and by the kit's frame builder, bad files, and
// seeks that show the picture of the asked time.
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kxplay/kxplay.h"
#include "kxplay/kxplay_test.h"
#include "testsupport/ffmpeg_make.h"
#include "testsupport/files.h"
#include "testsupport/test_stream.h"
#include "testsupport/wait.h"

namespace {

using testsupport::waitUntil;
namespace fs = std::filesystem;

constexpr int kWidth = 160;
constexpr int kHeight = 120;

// What the file callbacks and a window saw.
struct FileSeen {
    std::mutex lock;
    std::vector<std::pair<int, int>> times;
    std::vector<int> indexes;
    std::atomic<int> ends{0};
    std::atomic<int> frames{0};
    // The luma of every picture after armed was set, in order.
    bool armed = false;
    std::vector<std::vector<uint8_t>> pictures;
    std::vector<int64_t> stamps;
};

void onFileTime(int, int begin, int end, void* user)
{
    FileSeen* s = static_cast<FileSeen*>(user);
    std::lock_guard<std::mutex> lk(s->lock);
    s->times.emplace_back(begin, end);
}

void onFileIndex(int, int value, void* user)
{
    FileSeen* s = static_cast<FileSeen*>(user);
    std::lock_guard<std::mutex> lk(s->lock);
    s->indexes.push_back(value);
}

void onFileEnd(int, void* user) { ++static_cast<FileSeen*>(user)->ends; }

void onFrame(const KxRenderFrame* f, void* user)
{
    FileSeen* s = static_cast<FileSeen*>(user);
    {
        std::lock_guard<std::mutex> lk(s->lock);
        if (s->armed) {
            std::vector<uint8_t> y(static_cast<size_t>(f->width * f->height));
            for (int row = 0; row < f->height; ++row) {
                memcpy(y.data() + row * f->width, f->planes[0] + row * f->strides[0], static_cast<size_t>(f->width));
            }
            s->pictures.push_back(std::move(y));
            s->stamps.push_back(f->timeStamp);
        }
    }
    ++s->frames;
}

class KxPlayFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new testsupport::TempDir();
        ASSERT_TRUE(s_dir->make("kxplay_file"));
        const fs::path d = s_dir->path();
        // libx264's defaults: B-frames and reordering; a key frame every 2 s.
        const std::vector<std::string> src = {"-f", "lavfi", "-i",
                                              "testsrc=size=160x120:rate=25:duration=8", "-pix_fmt", "yuv420p",
                                              "-c:v", "libx264", "-g", "50", "-keyint_min", "50", "-sc_threshold", "0"};
        testsupport::ffmpegMake(d, src, "moov_last.mp4");
        std::vector<std::string> fast = src;
        fast.push_back("-movflags");
        fast.push_back("+faststart");
        testsupport::ffmpegMake(d, fast, "moov_first.mp4");
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(nullptr, s_dir);
        m_sink = {onFrame, nullptr, &m_seen};
        ASSERT_EQ(1, KxRenderSink_Register(&m_sink));
    }
    void TearDown() override
    {
        if (m_port >= 0) {
            PLAY_Stop(m_port);
            closeFile(m_port);
            PLAY_ReleasePort(m_port);
        }
        KxRenderSink_Unregister(&m_sink);
    }

    static fs::path path(const std::string& name) { return s_dir->path() / name; }

    // A port with the file open and the callbacks set; not yet playing.
    void open(const fs::path& file)
    {
        ASSERT_EQ(1, PLAY_GetFreePort(&m_port));
        ASSERT_EQ(1, setFileTimeCallback(m_port, onFileTime, &m_seen));
        ASSERT_EQ(1, setFileIndexCallback(m_port, onFileIndex, &m_seen));
        ASSERT_EQ(1, setFileEndCallback(m_port, onFileEnd, &m_seen));
        ASSERT_EQ(1, PLAY_OpenFile(m_port, file.c_str()));
        ASSERT_EQ(1, KXPLAY_SetPacing(m_port, 0));
    }

    std::vector<std::pair<int, int>> times()
    {
        std::lock_guard<std::mutex> lk(m_seen.lock);
        return m_seen.times;
    }
    std::vector<int> indexes()
    {
        std::lock_guard<std::mutex> lk(m_seen.lock);
        return m_seen.indexes;
    }
    void arm()
    {
        std::lock_guard<std::mutex> lk(m_seen.lock);
        m_seen.armed = true;
        m_seen.pictures.clear();
        m_seen.stamps.clear();
    }
    size_t pictureCount()
    {
        std::lock_guard<std::mutex> lk(m_seen.lock);
        return m_seen.pictures.size();
    }

    // The presentation times of the file's pictures, as ffprobe reads them.
    static std::vector<double> frameTimes(const fs::path& file)
    {
        const std::string out = testsupport::capture("ffprobe -v error -select_streams v:0 -show_entries "
                                                     "frame=pts_time -of csv=p=0 '" + file.string() + "'");
        std::vector<double> t;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty()) {
                t.push_back(std::strtod(line.c_str(), nullptr));
            }
        }
        return t;
    }

    // The luma of picture n of the file as ffmpeg decodes it.
    static std::vector<uint8_t> ffmpegPicture(const fs::path& file, int n)
    {
        const fs::path out = s_dir->path() / ("pic_" + std::to_string(n) + ".yuv");
        EXPECT_EQ(0, testsupport::runProgram({"ffmpeg", "-v", "error", "-y", "-i", file.string(), "-vf",
                                              "select=eq(n\\," + std::to_string(n) + ")", "-frames:v", "1",
                                              "-f", "rawvideo", "-pix_fmt", "yuv420p", out.string()},
                                             s_dir->path() / "ffmpeg_pic.txt"));
        std::vector<uint8_t> all = testsupport::readFile(out);
        all.resize(std::min(all.size(), static_cast<size_t>(kWidth * kHeight)));
        return all;
    }

    static testsupport::TempDir* s_dir;
    int m_port = -1;
    FileSeen m_seen;
    KxRenderSink m_sink;
};

testsupport::TempDir* KxPlayFileTest::s_dir = nullptr;

TEST_F(KxPlayFileTest, Mp4PlaysEveryPictureOnceAndReportsItsLengthOnce)
{
    for (const char* name : {"moov_last.mp4", "moov_first.mp4"}) {
        SCOPED_TRACE(name);
        const std::vector<double> pts = frameTimes(path(name));
        ASSERT_EQ(200u, pts.size());
        m_seen.frames = 0;
        m_seen.ends = 0;
        {
            std::lock_guard<std::mutex> lk(m_seen.lock);
            m_seen.times.clear();
            m_seen.indexes.clear();
        }
        open(path(name));
        EXPECT_EQ(0, getFileTime(m_port));  // read when it first plays
        ASSERT_EQ(1, PLAY_Play(m_port, &m_sink));
        ASSERT_TRUE(waitUntil([&] { return m_seen.ends.load() == 1; }));
        EXPECT_EQ(200, m_seen.frames.load());
        EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 8}}), times());
        EXPECT_EQ(std::vector<int>{1}, indexes());
        EXPECT_EQ(8, getFileTime(m_port));
        EXPECT_FLOAT_EQ(1.0f, getPlayPosition(m_port));
        KxPortTestState st;
        ASSERT_EQ(1, KXPLAY_TestPortState(m_port, &st));
        EXPECT_EQ(kWidth, st.width);
        // A file takes no pushed input.
        const uint8_t byte = 0;
        EXPECT_EQ(0, inputStreamData(m_port, &byte, 1));
        ASSERT_EQ(1, PLAY_Stop(m_port));
        ASSERT_EQ(1, closeFile(m_port));
        EXPECT_EQ(0, closeFile(m_port));
        ASSERT_EQ(1, PLAY_ReleasePort(m_port));
        m_port = -1;
        EXPECT_EQ(1, m_seen.ends.load());
    }
}

TEST_F(KxPlayFileTest, KavFileReportsItsFramesDatesAndPlaysToTheEnd)
{
    testsupport::PrivateStream s;
    std::string error;
    ASSERT_TRUE(testsupport::makeStream(s_dir->path().string(), "h264", kWidth, kHeight, 50, 25, 25, s, &error))
        << error;
    testsupport::writeFile(path("clip.kav"), s.bytes());
    open(path("clip.kav"));
    ASSERT_EQ(1, PLAY_Play(m_port, &m_sink));
    ASSERT_TRUE(waitUntil([&] { return m_seen.ends.load() == 1; }));
    EXPECT_EQ(50, m_seen.frames.load());
    // The frames are dated from 1700000000 on, one second of them per 25.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{1700000000, 1700000001}}), times());
    EXPECT_EQ(2, getFileTime(m_port));
}

TEST_F(KxPlayFileTest, FilesWithNothingToPlayReportZeroLengthAndNoEnd)
{
    std::vector<uint8_t> mp4 = testsupport::readFile(path("moov_first.mp4"));
    ASSERT_GT(mp4.size(), 4096u);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Case> cases = {
        {"empty.mp4", {}},
        {"garbage.mp4", std::vector<uint8_t>(5000, 0x5A)},
        {"head_only.mp4", std::vector<uint8_t>(mp4.begin(), mp4.begin() + 600)},
        {"broken.kav", {'K', 'X', 'A', 'V', 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lk(m_seen.lock);
            m_seen.times.clear();
            m_seen.indexes.clear();
        }
        testsupport::writeFile(path(c.name), c.bytes);
        open(path(c.name));
        ASSERT_EQ(1, PLAY_Play(m_port, &m_sink));
        ASSERT_TRUE(waitUntil([&] { return indexes().size() == 1; }));
        EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 0}}), times());
        EXPECT_EQ(std::vector<int>{0}, indexes());
        EXPECT_EQ(0, getFileTime(m_port));
        EXPECT_EQ(0, m_seen.ends.load());
        ASSERT_EQ(1, PLAY_Stop(m_port));
        ASSERT_EQ(1, closeFile(m_port));
        ASSERT_EQ(1, PLAY_ReleasePort(m_port));
        m_port = -1;
    }
}

TEST_F(KxPlayFileTest, PathsThatCannotBeReadAreRefusedAtOpen)
{
    ASSERT_EQ(1, PLAY_GetFreePort(&m_port));
    EXPECT_EQ(0, PLAY_OpenFile(m_port, (s_dir->path() / "missing.mp4").c_str()));
    EXPECT_EQ(0, PLAY_OpenFile(m_port, s_dir->path().c_str()));
    EXPECT_EQ(0, PLAY_OpenFile(m_port, ""));
    EXPECT_EQ(0, PLAY_OpenFile(m_port, nullptr));
    EXPECT_EQ(0, setPlayPosition(m_port, 0.5f));
    ASSERT_EQ(1, PLAY_OpenFile(m_port, path("moov_last.mp4").c_str()));
    EXPECT_EQ(0, PLAY_OpenFile(m_port, path("moov_last.mp4").c_str()));
    for (float bad : {-0.1f, 1.5f, std::nanf("")}) {
        EXPECT_EQ(0, setPlayPosition(m_port, bad));
    }
}

// The first picture after a seek is the one ffmpeg shows at that time: the
// last picture that begins at or before it, not the key frame before it.
TEST_F(KxPlayFileTest, SeekShowsThePictureOfTheAskedTime)
{
    for (const char* name : {"moov_last.mp4", "moov_first.mp4"}) {
        SCOPED_TRACE(name);
        const std::vector<double> pts = frameTimes(path(name));
        ASSERT_EQ(200u, pts.size());
        open(path(name));
        // Asked before the first play, then after the file ended, then
        // back again: mid-picture times in and across groups of pictures.
        const double asked[] = {3.02, 7.97, 0.51, 2.0};
        bool playing = false;
        for (double t : asked) {
            SCOPED_TRACE(t);
            int expected = 0;
            for (size_t i = 0; i < pts.size(); ++i) {
                if (pts[i] <= t + 1e-9) {
                    expected = static_cast<int>(i);
                }
            }
            arm();
            const int endsBefore = m_seen.ends.load();
            ASSERT_EQ(1, setPlayPosition(m_port, static_cast<float>(t / 8.0)));
            if (!playing) {
                ASSERT_EQ(1, PLAY_Play(m_port, &m_sink));
                playing = true;
            }
            ASSERT_TRUE(waitUntil([&] { return m_seen.ends.load() == endsBefore + 1; }));
            std::lock_guard<std::mutex> lk(m_seen.lock);
            ASSERT_FALSE(m_seen.pictures.empty());
            EXPECT_EQ(200u - static_cast<size_t>(expected), m_seen.pictures.size());
            EXPECT_TRUE(m_seen.pictures.front() == ffmpegPicture(path(name), expected))
                << "expected picture " << expected;
            EXPECT_EQ(static_cast<int64_t>(pts[expected] * 1000 + 0.5), m_seen.stamps.front());
        }
        ASSERT_EQ(1, PLAY_Stop(m_port));
        ASSERT_EQ(1, closeFile(m_port));
        ASSERT_EQ(1, PLAY_ReleasePort(m_port));
        m_port = -1;
    }
}

TEST_F(KxPlayFileTest, PausedFileStepsAndGoesOnWhenResumed)
{
    open(path("moov_first.mp4"));
    ASSERT_EQ(1, pausePlay(m_port, 1));
    ASSERT_EQ(1, PLAY_Play(m_port, &m_sink));
    // Each step lets one unit through; the decoder holds the first ones
    // back while it reorders.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(1, PLAY_OneByOne(m_port));
    }
    ASSERT_TRUE(waitUntil([&] { return m_seen.frames.load() >= 1; }));
    EXPECT_LE(m_seen.frames.load(), 5);
    EXPECT_EQ(0, m_seen.ends.load());
    ASSERT_EQ(1, pausePlay(m_port, 0));
    ASSERT_TRUE(waitUntil([&] { return m_seen.ends.load() == 1; }));
    EXPECT_EQ(200, m_seen.frames.load());
}

// A pushed transport stream as ffmpeg writes it (B-frames, AAC beside the
// video): every picture shows, and once the input stops the last frame,
// which only the next one would have ended, is shown too and the buffer
// comes back to empty.
TEST_F(KxPlayFileTest, PushedTransportStreamPlaysEveryPictureAndEmptiesItsBuffer)
{
    const std::vector<uint8_t> ts = testsupport::ffmpegMake(
        s_dir->path(),
        {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=3", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=8000:duration=3", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a", "aac",
         "-f", "mpegts"},
        "clip.ts");
    ASSERT_GT(ts.size(), 10000u);
    ASSERT_EQ(1, PLAY_GetFreePort(&m_port));
    ASSERT_EQ(1, PLAY_OpenStream(m_port, nullptr, 0, 16 << 20));
    ASSERT_EQ(1, setStreamOpenMode(m_port, 1));
    ASSERT_EQ(1, KXPLAY_SetPacing(m_port, 0));
    ASSERT_EQ(1, PLAY_Play(m_port, &m_sink));
    // In pieces that cut packets, as a download hands them over.
    for (size_t at = 0; at < ts.size(); at += 1000) {
        ASSERT_EQ(1, inputStreamData(m_port, ts.data() + at, static_cast<int>(std::min<size_t>(1000, ts.size() - at))));
    }
    ASSERT_TRUE(waitUntil([&] { return m_seen.frames.load() == 75; })) << m_seen.frames.load();
    KxPortTestState st;
    ASSERT_TRUE(waitUntil([&] { return KXPLAY_TestPortState(m_port, &st) == 1 && st.bufferedBytes == 0; }))
        << st.bufferedBytes;
    EXPECT_EQ(kWidth, st.width);
}


// Slices of an HLS recording as ffmpeg cuts them (B-frames, a key frame at
// each slice start). After a seek the stream starts again at the slice that
// holds the asked time; asked to skip the time from the slice's start, the
// port shows first the picture ffmpeg shows at the asked time, then every
// one after it.
TEST_F(KxPlayFileTest, PushedStreamAfterASeekShowsThePictureOfTheAskedTime)
{
    const fs::path dir = s_dir->path() / "hls";
    fs::create_directories(dir);
    ASSERT_EQ(0, testsupport::runProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                          "testsrc=size=160x120:rate=25:duration=8", "-pix_fmt", "yuv420p", "-c:v",
                                          "libx264", "-g", "50", "-keyint_min", "50", "-sc_threshold", "0", "-f",
                                          "hls", "-hls_time", "2", "-hls_list_size", "0", "-hls_segment_filename",
                                          (dir / "s%d.ts").string(), (dir / "index.m3u8").string()},
                                         dir / "ffmpeg.txt"));
    // Slice starts from the playlist, as a player reads them.
    std::vector<double> starts;
    std::vector<std::vector<uint8_t>> slices;
    {
        std::istringstream in(testsupport::readText(dir / "index.m3u8"));
        std::string line;
        double at = 0;
        while (std::getline(in, line)) {
            if (line.rfind("#EXTINF:", 0) == 0) {
                starts.push_back(at);
                at += std::strtod(line.c_str() + 8, nullptr);
            } else if (!line.empty() && line[0] != '#') {
                slices.push_back(testsupport::readFile(dir / line));
            }
        }
    }
    ASSERT_EQ(4u, slices.size());
    ASSERT_EQ(4u, starts.size());
    std::vector<uint8_t> whole;
    for (const auto& slice : slices) {
        whole.insert(whole.end(), slice.begin(), slice.end());
    }
    const fs::path all = dir / "all.ts";
    testsupport::writeFile(all, whole);
    std::vector<double> pts = frameTimes(all);
    ASSERT_EQ(200u, pts.size());
    const double first = pts.front();
    for (double& t : pts) {
        t -= first;
    }

    ASSERT_EQ(1, PLAY_GetFreePort(&m_port));
    EXPECT_EQ(0, KXPLAY_ShowFromOffset(m_port, 100));  // not open
    ASSERT_EQ(1, PLAY_OpenStream(m_port, nullptr, 0, 16 << 20));
    EXPECT_EQ(0, KXPLAY_ShowFromOffset(m_port, -1));
    ASSERT_EQ(1, setStreamOpenMode(m_port, 1));
    ASSERT_EQ(1, KXPLAY_SetPacing(m_port, 0));
    ASSERT_EQ(1, PLAY_Play(m_port, &m_sink));
    struct Case {
        double asked;
        bool askBeforeReset;  // the reset then comes between the wish and the data
    };
    // Mid-picture and exact times, a slice start, the last picture.
    const Case cases[] = {{3.02, false}, {5.5, true}, {2.0, false}, {7.97, true}, {0.51, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        size_t slice = 0;
        while (slice + 1 < starts.size() && starts[slice + 1] <= c.asked + 1e-9) {
            ++slice;
        }
        int expected = 0;
        for (size_t i = 0; i < pts.size(); ++i) {
            if (pts[i] <= c.asked + 1e-9) {
                expected = static_cast<int>(i);
            }
        }
        const int skipMs = static_cast<int>(std::lround((c.asked - starts[slice]) * 1000));
        if (c.askBeforeReset) {
            ASSERT_EQ(1, KXPLAY_ShowFromOffset(m_port, skipMs));
        }
        ASSERT_EQ(1, resetBuffer(m_port, 1));
        arm();
        if (!c.askBeforeReset) {
            ASSERT_EQ(1, KXPLAY_ShowFromOffset(m_port, skipMs));
        }
        for (size_t i = slice; i < slices.size(); ++i) {
            ASSERT_EQ(1, inputStreamData(m_port, slices[i].data(), static_cast<int>(slices[i].size())));
        }
        ASSERT_EQ(1, KXPLAY_InputEnd(m_port));
        const size_t want = 200u - static_cast<size_t>(expected);
        ASSERT_TRUE(waitUntil([&] { return pictureCount() >= want; })) << pictureCount() << " of " << want;
        KxPortTestState st;
        ASSERT_TRUE(waitUntil([&] { return KXPLAY_TestPortState(m_port, &st) == 1 && st.bufferedBytes == 0; }));
        std::lock_guard<std::mutex> lk(m_seen.lock);
        EXPECT_EQ(want, m_seen.pictures.size());
        EXPECT_TRUE(m_seen.pictures.front() == ffmpegPicture(all, expected)) << "expected picture " << expected;
        EXPECT_TRUE(m_seen.pictures.back() == ffmpegPicture(all, 199));
    }
}

}  // namespace
