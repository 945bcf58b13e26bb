// The stand-in's capture: a WAV file that ffmpeg writes comes out sample for
// sample, looped, in blocks of the asked size at the asked rate; other
// formats and rates are refused. Capture closes with no callback after.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "kxplay/kxplay.h"
#include "kxplay/kxplay_test.h"
#include "testsupport/files.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"

namespace {

// Gathers what the capture callback delivers and compares it with the samples ffmpeg decodes from
// the same WAV file. The test sets the source, opens capture, waits for enough samples, closes it
// and only then compares. Captured is shared by the callback and the test body: the mutex guards
// its two vectors, and the atomics count blocks that come after closing. The last part tries files
// and a sample size that must be turned down.
struct Captured {
    std::mutex lock;
    std::vector<int16_t> samples;
    std::vector<int> blocks;
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
    // May run on a thread other than the test's, hence the lock. The length is in bytes: a block
    // of 1024 adds 512 samples.
    static void onBlock(const char* data, int length, void* user)
    {
        Captured* c = static_cast<Captured*>(user);
        if (c->closed) ++c->late;
        std::lock_guard<std::mutex> g(c->lock);
        c->blocks.push_back(length);
        const int16_t* p = reinterpret_cast<const int16_t*>(data);
        c->samples.insert(c->samples.end(), p, p + length / 2);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(lock);
        return samples.size();
    }
};

TEST(KxplayCapture, WavFromFfmpegComesOutLoopedInBlocks)
{
    if (!testsupport::haveProgram("ffmpeg")) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg not installed");
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("kxplay_wav"));
    const auto wav = dir.path() / "tone.wav";
    const auto raw = dir.path() / "tone.raw";
    // 0.1 s of a 1 kHz sine at 8 kHz; ffmpeg's WAV carries a LIST chunk.
    ASSERT_TRUE(testsupport::runProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "sine=frequency=1000:sample_rate=8000:duration=0.1", "-ac", "1", "-c:a",
                                         "pcm_s16le", wav.string()}));
    ASSERT_TRUE(testsupport::runProgram({"ffmpeg", "-v", "error", "-y", "-i", wav.string(), "-f", "s16le", "-c:a",
                                         "pcm_s16le", raw.string()}));
    const std::vector<uint8_t> bytes = testsupport::readFile(raw);
    // 0.1 s at 8000 samples a second is 800 samples of 2 bytes each.
    ASSERT_EQ(1600u, bytes.size());
    std::vector<int16_t> want(bytes.size() / 2);
    std::memcpy(want.data(), bytes.data(), bytes.size());

    ASSERT_EQ(1, KXPLAY_SetCaptureWav(wav.string().c_str()));
    Captured c;
    // This refusal must leave nothing open, or the valid open that follows would fail as a second
    // capture.
    EXPECT_EQ(0, PLAY_OpenAudioRecord(&Captured::onBlock, 16, 16000, 1024, 0, &c)) << "the file's rate only";
    ASSERT_EQ(1, PLAY_OpenAudioRecord(&Captured::onBlock, 16, 8000, 1024, 0, &c));
    EXPECT_EQ(0, PLAY_OpenAudioRecord(&Captured::onBlock, 16, 8000, 1024, 0, &c)) << "one capture at a time";
    // 2000 samples are two and a half passes over the 800 in the file, so the loop seam is crossed
    // twice. Blocks hold 512 samples, so the first seam falls inside the second block.
    ASSERT_TRUE(testsupport::waitUntil([&] { return c.count() >= 2000; }));
    EXPECT_EQ(1, closeAudioRecord());
    // Set only after the close has returned, so a block delivered during the close is not counted
    // as late.
    c.closed = true;
    const size_t n = c.count();
    {
        // The scope ends before count() is called again, because count() takes the same mutex,
        // which is not recursive.
        std::lock_guard<std::mutex> g(c.lock);
        for (int b : c.blocks) ASSERT_EQ(1024, b);
        // The index wraps at the file's end: captured sample 800 must equal sample 0 of the file,
        // and sample 1000 must equal sample 200.
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(want[i % want.size()], c.samples[i]) << i;
    }
    EXPECT_EQ(0, c.late.load());
    EXPECT_EQ(n, c.count());

    // A stereo file is refused and the source stays as it was.
    const auto stereo = dir.path() / "stereo.wav";
    ASSERT_TRUE(testsupport::runProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "sine=frequency=1000:sample_rate=8000:duration=0.1", "-ac", "2", "-c:a",
                                         "pcm_s16le", stereo.string()}));
    EXPECT_EQ(0, KXPLAY_SetCaptureWav(stereo.string().c_str()));
    EXPECT_EQ(0, KXPLAY_SetCaptureWav((dir.path() / "missing.wav").string().c_str()));
    // With a tone as the source, the open below differs from the one that worked in its sample
    // size of 8 bits, not in rate or block size.
    EXPECT_EQ(1, KXPLAY_SetCaptureTone(440, 0));
    EXPECT_EQ(0, PLAY_OpenAudioRecord(&Captured::onBlock, 8, 8000, 1024, 0, &c)) << "16 bits only";
}

}  // namespace
