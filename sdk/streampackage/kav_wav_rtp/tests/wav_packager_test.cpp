// The WAV packager: header, appended samples and the header rewritten with
// the final sizes.
#include "streampackage_kwr/wav_packager.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kwr_test_support.h"

using namespace kwr_test;

namespace {

// The file the outputs make when each is written at its position.
std::vector<uint8_t> image(const std::vector<Piece>& outputs) {
    std::vector<uint8_t> file;
    for (const Piece& o : outputs) {
        EXPECT_EQ(SG_OUTPUT_AT_POSITION, o.kind);
        // The file only grows. The header written again at position 0 replaces the first 44 bytes
        // and leaves the samples behind it alone, so the outputs must be applied in the order they
        // came.
        if (file.size() < o.position + o.bytes.size()) {
            file.resize(o.position + o.bytes.size());
        }
        std::memcpy(file.data() + o.position, o.bytes.data(), o.bytes.size());
    }
    return file;
}

TEST(WavPacket, TailWithoutHeaderWritesNothing) {
    CWavPacket w(PACKAGE_WAV, nullptr);
    std::vector<uint8_t> pcm(320, 1);
    SGFrameInfo f = audio(pcm, SG_ENC_PCM16, 8000);
    // No header has been written, so neither a frame nor the tail is taken.
    EXPECT_EQ(3, w.inputFrame(&f, nullptr));
    EXPECT_EQ(3, w.writeTail(nullptr, nullptr));
}

TEST(WavPacket, EveryFrameIsWrittenAndTheTailFixesTheSizes) {
    Collector w(PACKAGE_WAV);
    ASSERT_EQ(0, stream_package_open(w.handle, nullptr));
    ASSERT_EQ(1u, w.outputs.size());
    // Before any data the sizes wrap.
    EXPECT_EQ(0xFFFFFFF8u, le32(w.outputs[0].bytes.data() + 4));
    EXPECT_EQ(0xFFFFFFD4u, le32(w.outputs[0].bytes.data() + 40));
    std::vector<uint8_t> first(320), second(160);
    // One frame counts up and the other counts down from 200, so swapped, lost or shifted samples
    // show in the comparisons below.
    for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(200 - i);
    ASSERT_EQ(0, w.feed(audio(first, SG_ENC_PCM16, 8000)));
    ASSERT_EQ(0, w.feed(audio(second, SG_ENC_PCM16, 8000)));
    // The refused frames must add nothing to the sizes the tail writes.
    EXPECT_EQ(5, w.feed(audio(first, SG_ENC_AAC, 8000)));
    std::vector<uint8_t> pic(10, 1);
    EXPECT_EQ(5, w.feed(video(pic, 0)));
    ASSERT_EQ(0, w.finish());
    const std::vector<uint8_t> file = image(w.outputs);
    ASSERT_EQ(44u + 480u, file.size());
    EXPECT_EQ(0, std::memcmp(file.data(), "RIFF", 4));
    // 44 header bytes and 320 + 160 sample bytes make 524, so this field holds 516.
    EXPECT_EQ(file.size() - 8, le32(file.data() + 4));
    EXPECT_EQ(0, std::memcmp(file.data() + 8, "WAVEfmt ", 8));
    EXPECT_EQ(1, le16(file.data() + 20));
    EXPECT_EQ(1, le16(file.data() + 22));
    EXPECT_EQ(8000u, le32(file.data() + 24));
    // Bytes per second: 8000 samples of one channel at 2 bytes each.
    EXPECT_EQ(16000u, le32(file.data() + 28));
    EXPECT_EQ(16, le16(file.data() + 34));
    EXPECT_EQ(480u, le32(file.data() + 40));
    // The first frame is kept, right after the header.
    EXPECT_EQ(0, std::memcmp(file.data() + 44, first.data(), first.size()));
    // The second frame follows the first directly, at 44 + 320 = 364.
    EXPECT_EQ(0, std::memcmp(file.data() + 364, second.data(), second.size()));
    // The tail's header goes to position 0.
    EXPECT_EQ(0u, w.outputs.back().position);
}

TEST(WavPacket, ALawIsWrittenAsTheSamplesItStandsFor) {
    Collector w(PACKAGE_WAV);
    ASSERT_EQ(0, stream_package_open(w.handle, nullptr));
    // 0xD5 and 0x55 are the two codes nearest silence: +8 and -8.
    std::vector<uint8_t> alaw = {0xD5, 0x55, 0xD5, 0x55};
    ASSERT_EQ(0, w.feed(audio(alaw, SG_ENC_G711A, 8000)));
    ASSERT_EQ(0, w.finish());
    const std::vector<uint8_t> file = image(w.outputs);
    // Each A-law byte becomes a 16-bit sample, so 4 bytes grow to 8.
    ASSERT_EQ(44u + 8u, file.size());
    EXPECT_EQ(8, static_cast<int16_t>(le16(file.data() + 44)));
    EXPECT_EQ(-8, static_cast<int16_t>(le16(file.data() + 46)));
}

}  // namespace
