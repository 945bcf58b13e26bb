/*
 * Drives the AAC encoder with 16-bit PCM blocks through open, init, encode, flush and close, and
 * checks its status codes, its counters and the ADTS bytes it returns. A context comes from
 * makeEncoder or a direct open and is owned by a smart pointer that closes it, while blockOf wraps
 * a byte vector as an input block. Frames are 1024 samples per channel, so the tests pick block
 * sizes just below, at or beyond that and compare the encoded and held counts. splitAdts walks the
 * output by header length to count the frames that really came out.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audio_test_support.h"
#include "streampackage_audio/aac_encoder.h"

namespace {

using namespace Korvex::StreamConvertor;

// Closes the context when a test ends, including when a failed ASSERT returns early. unique_ptr
// skips the deleter for a null pointer, so a failed open leads to no close.
struct EncoderDeleter {
    void operator()(AacEncoderContext* c) const { AacEncoder::close(c); }
};
using EncoderPtr = std::unique_ptr<AacEncoderContext, EncoderDeleter>;

// A bitRate of 0 selects 2 * rate, so 8000 Hz gets 16000. The checks are EXPECT because ASSERT
// needs a function returning void; a failure is therefore recorded but the test goes on with
// whatever context it got.
EncoderPtr makeEncoder(int rate, int channels, int bitRate = 0)
{
    AacEncoderContext* ctx = nullptr;
    EXPECT_EQ(AAC_ENC_OK, AacEncoder::open(&ctx));
    const AacEncoderConfig config = {rate, channels, bitRate > 0 ? bitRate : 2 * rate, 0};
    EXPECT_EQ(AAC_ENC_OK, AacEncoder::init(&config, ctx));
    return EncoderPtr(ctx);
}

// The block only points into bytes, so the vector must outlive it and must not be resized while it
// is in use. The step of 2 * channels means tightly packed 16-bit samples.
AudioSampleBlock blockOf(std::vector<uint8_t>& bytes, int rate, int channels)
{
    return {bytes.data(), rate, static_cast<int>(bytes.size()), 16, 2 * channels, channels,
            static_cast<int>(bytes.size())};
}

// Splits ADTS output into frames; false when a header is broken.
bool splitAdts(const uint8_t* data, int length, std::vector<int>* sizes)
{
    int pos = 0;
    while (pos < length) {
        // Seven bytes is an ADTS header without CRC; checking for them first keeps the reads up to
        // pos + 5 inside the data.
        if (length - pos < 7 || data[pos] != 0xFF || data[pos + 1] != 0xF1) {
            return false;
        }
        // The 13-bit length covers header and payload: 2 bits, then 8, then 3. Low bits 0 followed
        // by 0x2F and 0xFF give 376 + 7 = 383.
        const int frameLength = ((data[pos + 3] & 3) << 11) | (data[pos + 4] << 3) | (data[pos + 5] >> 5);
        // A length below 7 could be 0 and loop forever; one beyond the remaining bytes would carry
        // pos past the end.
        if (frameLength < 7 || frameLength > length - pos) {
            return false;
        }
        sizes->push_back(frameLength);
        pos += frameLength;
    }
    return true;
}

TEST(AacEncoder, HoldsWhatDoesNotFillAFrame)
{
    EncoderPtr enc = makeEncoder(8000, 1);
    std::vector<uint8_t> out(16384);
    // 1500 samples make one frame of 1024 and leave 476 held.
    std::vector<uint8_t> pcm = audiotest::toBytes(audiotest::sine(440, 8000, 1500, 8000));
    AudioSampleBlock block = blockOf(pcm, 8000, 1);
    int count = -1;
    ASSERT_EQ(AAC_ENC_OK, AacEncoder::encode(enc.get(), &block, out.data(), static_cast<int>(out.size()), &count));
    EXPECT_EQ(1, AacEncoder::framesEncoded(enc.get()));
    EXPECT_EQ(476, AacEncoder::heldSamples(enc.get()));

    // 476 held + 548 new = 1024, exactly the second frame, so nothing stays behind.
    std::vector<uint8_t> rest = audiotest::toBytes(audiotest::sine(440, 8000, 548, 8000));
    block = blockOf(rest, 8000, 1);
    ASSERT_EQ(AAC_ENC_OK, AacEncoder::encode(enc.get(), &block, out.data(), static_cast<int>(out.size()), &count));
    EXPECT_EQ(2, AacEncoder::framesEncoded(enc.get()));
    EXPECT_EQ(0, AacEncoder::heldSamples(enc.get()));
    // The encoder looks one frame ahead: the first frame's bytes come now.
    std::vector<int> sizes;
    ASSERT_TRUE(splitAdts(out.data(), count, &sizes));
    EXPECT_EQ(1u, sizes.size());
}

// A stereo frame is 1024 samples per channel, 4096 bytes: one frame, not two.
TEST(AacEncoder, StereoFrameTakesAThousandSamplesPerChannel)
{
    EncoderPtr enc = makeEncoder(16000, 2);
    // One sample per channel short of a frame. The held count covers both channels, 2 * 1023 =
    // 2046, which would already pass 1024 if channels were not counted apart.
    std::vector<uint8_t> pcm(1023 * 4, 0);
    AudioSampleBlock block = blockOf(pcm, 16000, 2);
    std::vector<uint8_t> out(16384);
    int count = 0;
    ASSERT_EQ(AAC_ENC_OK, AacEncoder::encode(enc.get(), &block, out.data(), static_cast<int>(out.size()), &count));
    EXPECT_EQ(0, AacEncoder::framesEncoded(enc.get()));
    EXPECT_EQ(2046, AacEncoder::heldSamples(enc.get()));
    std::vector<uint8_t> one(4, 0);
    block = blockOf(one, 16000, 2);
    ASSERT_EQ(AAC_ENC_OK, AacEncoder::encode(enc.get(), &block, out.data(), static_cast<int>(out.size()), &count));
    EXPECT_EQ(1, AacEncoder::framesEncoded(enc.get()));
    EXPECT_EQ(0, AacEncoder::heldSamples(enc.get()));
}

TEST(AacEncoder, InitRefusesWhatItCannotEncode)
{
    AacEncoderContext* raw = nullptr;
    ASSERT_EQ(AAC_ENC_OK, AacEncoder::open(&raw));
    EncoderPtr enc(raw);
    struct Case {
        int rate, channels, bitRate, expected;
    };
    const Case cases[] = {
        {8000, 0, 16000, AAC_ENC_ERR_CHANNELS},  {8000, -1, 16000, AAC_ENC_ERR_CHANNELS},
        {8000, 7, 16000, AAC_ENC_ERR_CHANNELS},  {12345, 1, 16000, AAC_ENC_ERR_CONFIG},
        {0, 1, 16000, AAC_ENC_ERR_CONFIG},       {8000, 1, 0, AAC_ENC_ERR_CONFIG},
        {8000, 1, 16000, AAC_ENC_OK},            {48000, 2, 96000, AAC_ENC_OK},
        {44100, 6, 88200, AAC_ENC_OK},           {7350, 1, 14700, AAC_ENC_OK},
    };
    // All cases share one context, so the valid ones at the end also show that a refused init does
    // not spoil it and that init can be repeated.
    for (const auto& c : cases) {
        const AacEncoderConfig config = {c.rate, c.channels, c.bitRate, 0};
        EXPECT_EQ(c.expected, AacEncoder::init(&config, enc.get())) << c.rate << " " << c.channels;
    }
    EXPECT_EQ(AAC_ENC_ERR_NULL, AacEncoder::init(nullptr, enc.get()));
    EXPECT_EQ(AAC_ENC_ERR_NULL, AacEncoder::open(nullptr));
}

TEST(AacEncoder, EncodeRefusesBadBlocks)
{
    EncoderPtr enc = makeEncoder(8000, 2);
    std::vector<uint8_t> pcm(4096, 0);
    std::vector<uint8_t> out(16384);
    struct Case {
        const char* what;
        int length, step, channels, expected;
    };
    // Each row breaks one rule for a stereo encoder. The mono row has a step of 2, which is right
    // for one channel, so only the channel count can be the reason for refusal.
    const Case cases[] = {
        {"odd length", 4095, 4, 2, AAC_ENC_ERR_LENGTH},
        {"empty", 0, 4, 2, AAC_ENC_ERR_LENGTH},
        {"negative", -4, 4, 2, AAC_ENC_ERR_LENGTH},
        {"other channel count", 4096, 2, 1, AAC_ENC_ERR_CHANNELS},
        {"step 0", 4096, 0, 2, AAC_ENC_ERR_STEP},
        {"step below a sample of each channel", 4096, 2, 2, AAC_ENC_ERR_STEP},
    };
    int count = -1;
    for (const auto& c : cases) {
        AudioSampleBlock block = {pcm.data(), 8000, c.length, 16, c.step, c.channels, 4096};
        EXPECT_EQ(c.expected, AacEncoder::encode(enc.get(), &block, out.data(), 16384, &count)) << c.what;
        // A refused block must leave no samples behind, or they would be mixed into the next valid
        // one.
        EXPECT_EQ(0, AacEncoder::heldSamples(enc.get())) << c.what;
    }
    // This block is valid, so in each call below the null argument is the only thing to refuse.
    AudioSampleBlock block = blockOf(pcm, 8000, 2);
    EXPECT_EQ(AAC_ENC_ERR_NULL, AacEncoder::encode(nullptr, &block, out.data(), 16384, &count));
    EXPECT_EQ(AAC_ENC_ERR_NULL, AacEncoder::encode(enc.get(), nullptr, out.data(), 16384, &count));
    EXPECT_EQ(AAC_ENC_ERR_NULL, AacEncoder::encode(enc.get(), &block, nullptr, 16384, &count));
    EXPECT_EQ(AAC_ENC_ERR_NULL, AacEncoder::encode(enc.get(), &block, out.data(), 16384, nullptr));

    // Never initialised.
    AacEncoderContext* raw = nullptr;
    ASSERT_EQ(AAC_ENC_OK, AacEncoder::open(&raw));
    EncoderPtr bare(raw);
    EXPECT_EQ(AAC_ENC_ERR_MEMORY, AacEncoder::encode(bare.get(), &block, out.data(), 16384, &count));
    EXPECT_EQ(AAC_ENC_ERR_MEMORY, AacEncoder::flush(bare.get(), out.data(), 16384, &count));
}

// A wider step carries other data between the samples: only the first
// 2 x channels bytes of each step are samples.
TEST(AacEncoder, WideStepsSkipTheGaps)
{
    EncoderPtr packed = makeEncoder(16000, 1);
    EncoderPtr spaced = makeEncoder(16000, 1);
    const std::vector<int16_t> tone = audiotest::sine(1000, 16000, 4096, 10000);
    std::vector<uint8_t> a = audiotest::toBytes(tone);
    std::vector<int16_t> gapped;
    for (int16_t v : tone) {
        gapped.push_back(v);
        gapped.push_back(-32768);  // must not reach the encoder
    }
    std::vector<uint8_t> b = audiotest::toBytes(gapped);
    AudioSampleBlock blockA = blockOf(a, 16000, 1);
    // A step of 4 with one channel: 2 bytes of sample, then 2 bytes to skip.
    AudioSampleBlock blockB = {b.data(), 16000, static_cast<int>(b.size()), 16, 4, 1, static_cast<int>(b.size())};
    std::vector<uint8_t> outA(16384), outB(16384);
    int countA = 0, countB = 0;
    ASSERT_EQ(AAC_ENC_OK, AacEncoder::encode(packed.get(), &blockA, outA.data(), 16384, &countA));
    ASSERT_EQ(AAC_ENC_OK, AacEncoder::encode(spaced.get(), &blockB, outB.data(), 16384, &countB));
    // Without this, two empty outputs would compare as equal. Four frames go in, enough to get
    // past the look-ahead.
    ASSERT_GT(countA, 0);
    EXPECT_EQ(std::vector<uint8_t>(outA.begin(), outA.begin() + countA),
              std::vector<uint8_t>(outB.begin(), outB.begin() + countB));
}

// The caller's area must hold every frame the block completes; a smaller
// one is refused before anything is taken.
TEST(AacEncoder, RefusesAnOutputAreaThatCannotHoldTheFrames)
{
    EncoderPtr enc = makeEncoder(8000, 2);
    // 16000 interleaved values are 8000 samples per channel, the unit outputBound takes.
    std::vector<uint8_t> pcm = audiotest::toBytes(audiotest::sine(440, 8000, 2 * 8000, 20000));
    AudioSampleBlock block = blockOf(pcm, 8000, 2);
    const int64_t bound = AacEncoder::outputBound(enc.get(), 8000);
    EXPECT_EQ(7 * AacEncoder::maxFrameBytes(enc.get()), bound);  // 8000 samples: 7 whole frames
    // 768 bytes for each of two channels plus the 7-byte header is 1543, so the bound for 7 frames
    // is 10801.
    EXPECT_EQ(768 * 2 + 7, AacEncoder::maxFrameBytes(enc.get()));
    // The 64 spare bytes and the 0xAB fill reveal a write after a refusal or just beyond the
    // bound.
    std::vector<uint8_t> out(static_cast<size_t>(bound) + 64, 0xAB);
    int count = -1;
    EXPECT_EQ(AAC_ENC_ERR_OUTPUT_SPACE, AacEncoder::encode(enc.get(), &block, out.data(), 2048, &count));
    EXPECT_EQ(0, count);
    EXPECT_EQ(0, AacEncoder::heldSamples(enc.get()));
    EXPECT_EQ(0, AacEncoder::framesEncoded(enc.get()));
    EXPECT_EQ(0xAB, out[0]);
    ASSERT_EQ(AAC_ENC_OK, AacEncoder::encode(enc.get(), &block, out.data(), static_cast<int>(bound), &count));
    EXPECT_EQ(7, AacEncoder::framesEncoded(enc.get()));
    // 8000 - 7168 = 832 per channel, 1664 over both.
    EXPECT_EQ(2 * (8000 - 7 * 1024), AacEncoder::heldSamples(enc.get()));
    std::vector<int> sizes;
    ASSERT_TRUE(splitAdts(out.data(), count, &sizes));
    // Seven frames were encoded, but the last one's bytes wait for flush.
    EXPECT_EQ(6u, sizes.size());
    EXPECT_EQ(0xAB, out[bound]);

    std::vector<uint8_t> tail(AacEncoder::flushBound(enc.get()));
    // One byte too few is refused, and the flush after it still succeeds, so the refusal does not
    // end the stream.
    EXPECT_EQ(AAC_ENC_ERR_OUTPUT_SPACE,
              AacEncoder::flush(enc.get(), tail.data(), static_cast<int>(tail.size()) - 1, &count));
    ASSERT_EQ(AAC_ENC_OK, AacEncoder::flush(enc.get(), tail.data(), static_cast<int>(tail.size()), &count));
    sizes.clear();
    ASSERT_TRUE(splitAdts(tail.data(), count, &sizes));
    // At least the waiting seventh frame and the one made from the 832 held samples per channel.
    EXPECT_GE(sizes.size(), 2u);
    // Nothing more is taken after the end.
    EXPECT_EQ(AAC_ENC_ERR_MEMORY, AacEncoder::encode(enc.get(), &block, out.data(), static_cast<int>(bound), &count));
}

TEST(AacEncoder, AdtsHeaderDescribesTheStream)
{
    struct Case {
        int rate, channels, index;
    };
    // The index is the ADTS code for the sample rate, such as 11 for 8000 Hz.
    const Case cases[] = {{8000, 1, 11}, {16000, 2, 8}, {44100, 2, 4}, {48000, 6, 3}};
    for (const auto& c : cases) {
        EncoderPtr enc = makeEncoder(c.rate, c.channels, 64000 * c.channels);
        std::vector<uint8_t> pcm(static_cast<size_t>(3 * 1024 * 2 * c.channels), 0);
        for (size_t i = 0; i < pcm.size(); i += 2) {
            // Only every other byte is set, giving a simple repeating pattern instead of pure
            // silence; the cast wraps, so i = 38 gives 266 - 256 = 10.
            pcm[i] = static_cast<uint8_t>(i * 7);
        }
        AudioSampleBlock block = blockOf(pcm, c.rate, c.channels);
        std::vector<uint8_t> out(static_cast<size_t>(AacEncoder::outputBound(enc.get(), 3 * 1024)));
        int count = 0;
        ASSERT_EQ(AAC_ENC_OK,
                  AacEncoder::encode(enc.get(), &block, out.data(), static_cast<int>(out.size()), &count));
        // The header checks below read h[0] to h[6], so stop here if fewer bytes came out.
        ASSERT_GE(count, 7);
        const uint8_t* h = out.data();
        EXPECT_EQ(0xFF, h[0]);
        EXPECT_EQ(0xF1, h[1]);               // MPEG-4, no CRC
        EXPECT_EQ(1, h[2] >> 6);             // Low Complexity
        EXPECT_EQ(c.index, (h[2] >> 2) & 0x0F) << c.rate;
        // The 3-bit channel field straddles two bytes: for 6 channels the high bit gives 4 and the
        // two low bits give 2.
        EXPECT_EQ(c.channels, ((h[2] & 1) << 2) | (h[3] >> 6));
        // All 11 buffer fullness bits set is the ADTS marker for variable bit rate.
        EXPECT_EQ(0x7FF, ((h[5] & 0x1F) << 6) | (h[6] >> 2));
        // This field holds the number of AAC frames in the ADTS frame minus one, so 0 means one.
        EXPECT_EQ(0, h[6] & 3);
        std::vector<int> sizes;
        EXPECT_TRUE(splitAdts(out.data(), count, &sizes)) << c.rate;
    }
}

}  // namespace
