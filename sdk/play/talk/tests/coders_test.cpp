// The talk encoders and packers: G.711 against ffmpeg for every 16-bit
// input, the private audio frame read back by the kit's frame parser, the
// old header's bytes and the rate codes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "streamsvr_streamparser/kxframe.h"
#include "talk/audio_coders.h"
#include "testsupport/files.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"

namespace {

// Position of a G.711 code on its scale (sign, then magnitude order), so
// that neighbouring quantisation steps differ by one.
int alawStep(uint8_t code)
{
    const int c = code ^ 0x55;
    const int magnitude = c & 0x7F;
    return (c & 0x80) ? magnitude : -magnitude - 1;
}

int ulawStep(uint8_t code)
{
    const int c = static_cast<uint8_t>(~code);
    const int magnitude = c & 0x7F;
    return (c & 0x80) ? -magnitude - 1 : magnitude;
}

TEST(TalkCoders, KnownCodes)
{
    struct Case {
        int16_t x;
        uint8_t alaw;
        uint8_t ulaw;
    };
    const Case cases[] = {
        {0, 0xD5, 0xFF},      {-1, 0x55, 0x7F},     {1, 0xD5, 0xFF},        {32767, 0xAA, 0x80},
        {-32768, 0x2A, 0x00}, {-32767, 0x2A, 0x00}, {4, 0xD5, 0xFE},        {-4, 0x55, 0x7E},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.alaw, talkAlawEncode(c.x)) << c.x;
        EXPECT_EQ(c.ulaw, talkUlawEncode(c.x)) << c.x;
    }
}

// Half the quantisation step of a code's segment, in 16-bit units.
int alawHalfStep(uint8_t code)
{
    const int seg = ((code ^ 0x55) >> 4) & 7;
    return (seg <= 1 ? 16 : 16 << (seg - 1)) / 2;
}

int ulawHalfStep(uint8_t code)
{
    const int seg = (static_cast<uint8_t>(~code) >> 4) & 7;
    return (8 << seg) / 2;
}

// Every 16-bit sample through our encoders and through ffmpeg's. ffmpeg
// rounds to the nearest level, G.711 to the interval a sample lies in, and
// we code the magnitude of negative samples: at most one step apart. And
// ffmpeg's decoder puts each of our codes within half a step of the sample
// it came from (the interval rule), but for u-law's clipped top.
TEST(TalkCodersPeer, G711MatchesFfmpegForEveryInput)
{
    if (!testsupport::haveProgram("ffmpeg")) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg not installed");
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("talk_g711"));
    std::vector<uint8_t> pcm(65536 * 2);
    for (int i = 0; i < 65536; ++i) {
        const uint16_t u = static_cast<uint16_t>(i - 32768);
        pcm[2 * i] = static_cast<uint8_t>(u);
        pcm[2 * i + 1] = static_cast<uint8_t>(u >> 8);
    }
    testsupport::writeFile(dir.path() / "in.raw", pcm);
    struct Codec {
        const char* format;
        int encodeType;
        int (*step)(uint8_t);
        int (*halfStep)(uint8_t);
        int clipAbove;
    };
    for (const Codec& codec : {Codec{"alaw", TALK_ENCODE_G711A, alawStep, alawHalfStep, 32767},
                               Codec{"mulaw", TALK_ENCODE_G711U, ulawStep, ulawHalfStep, 32635}}) {
        const auto out = dir.path() / (std::string(codec.format) + ".raw");
        ASSERT_TRUE(testsupport::runProgram({"ffmpeg", "-v", "error", "-y", "-f", "s16le", "-ar", "8000", "-ac", "1", "-i",
                                             (dir.path() / "in.raw").string(), "-f", codec.format, out.string()}));
        const std::vector<uint8_t> theirs = testsupport::readFile(out);
        ASSERT_EQ(65536u, theirs.size()) << codec.format;

        const AudioEncoderParam param{8000, 16, codec.encodeType};
        std::unique_ptr<IAudioEncoder> encoder(CAudioEncoderManager::getAudioEncoder(&param));
        ASSERT_NE(nullptr, encoder);
        // In chunks of 4096 samples (the encoder's buffer holds 8192 bytes).
        std::vector<uint8_t> ours;
        const short* samples = reinterpret_cast<const short*>(pcm.data());
        for (int at = 0; at < 65536; at += 4096) {
            char* frame = nullptr;
            int n = 0;
            ASSERT_EQ(0, encoder->encode(samples + at, 4096 * 2, &frame, 0, &n));
            ASSERT_EQ(4096, n);
            ours.insert(ours.end(), frame, frame + n);
        }
        testsupport::writeFile(dir.path() / "ours.g711", ours);
        const auto decoded = dir.path() / "ours.s16";
        ASSERT_TRUE(testsupport::runProgram({"ffmpeg", "-v", "error", "-y", "-f", codec.format, "-ar", "8000", "-ac", "1",
                                             "-i", (dir.path() / "ours.g711").string(), "-f", "s16le", decoded.string()}));
        const std::vector<uint8_t> back = testsupport::readFile(decoded);
        ASSERT_EQ(65536u * 2, back.size()) << codec.format;
        int same = 0;
        for (int i = 0; i < 65536; ++i) {
            const int x = i - 32768;
            same += ours[i] == theirs[i] ? 1 : 0;
            const int diff = codec.step(ours[i]) - codec.step(theirs[i]);
            ASSERT_LE(std::abs(diff), 1) << codec.format << " x=" << x;
            const int value = static_cast<int16_t>(back[2 * i] | (back[2 * i + 1] << 8));
            if (std::abs(x) <= codec.clipAbove) {
                ASSERT_LE(std::abs(value - x), codec.halfStep(ours[i]) + (x == -32768 ? 1 : 0))
                    << codec.format << " x=" << x << " decoded " << value;
            }
        }
        // Apart only where the two rules differ: at most a few samples of
        // each level boundary.
        EXPECT_GT(same, 60000) << codec.format;
    }
}

TEST(TalkCoders, EncoderManagerRefusesUnknownTypesAndOverlongChunks)
{
    EXPECT_EQ(nullptr, CAudioEncoderManager::getAudioEncoder(nullptr));
    const AudioEncoderParam unknown{8000, 16, 5};
    EXPECT_EQ(nullptr, CAudioEncoderManager::getAudioEncoder(&unknown));
    for (int type : {TALK_ENCODE_PCM, TALK_ENCODE_PCM_ALT, TALK_ENCODE_G711A, TALK_ENCODE_G711U}) {
        const AudioEncoderParam param{8000, 16, type};
        std::unique_ptr<IAudioEncoder> encoder(CAudioEncoderManager::getAudioEncoder(&param));
        ASSERT_NE(nullptr, encoder) << type;
        std::vector<short> pcm(4096, 100);
        char* out = nullptr;
        int n = -1;
        // 8192 bytes of PCM at an offset where the output would run past
        // the 8192-byte buffer (by one byte for G.711).
        const bool raw = type == TALK_ENCODE_PCM || type == TALK_ENCODE_PCM_ALT;
        EXPECT_EQ(-1, encoder->encode(pcm.data(), 8192, &out, raw ? 28 : 4097, &n)) << type;
        EXPECT_EQ(0, encoder->encode(pcm.data(), 8192, &out, raw ? 0 : 4096, &n)) << type;
        EXPECT_EQ(0, encoder->encode(pcm.data(), 640, &out, 28, &n)) << type;
        EXPECT_EQ(type == TALK_ENCODE_G711A || type == TALK_ENCODE_G711U ? 320 : 640, n) << type;
        encoder->deinit();
        EXPECT_EQ(-1, encoder->encode(pcm.data(), 640, &out, 28, &n)) << "no buffer after deinit";
    }
}

// 640 bytes of PCM (40 ms at 8 kHz) into a 356-byte private frame that the
// kit's frame parser accepts: header sum, audio block, trailer.
TEST(TalkCoders, PrivateFrameReadsBack)
{
    const AudioEncoderParam param{8000, 16, TALK_ENCODE_G711A};
    std::unique_ptr<IAudioEncoder> encoder(CAudioEncoderManager::getAudioEncoder(&param));
    ASSERT_NE(nullptr, encoder);
    std::vector<short> pcm(320);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<short>(i * 97 - 15000);
    KXAVAudioPacker packer;
    uint32_t lastSequence = 0;
    for (int round = 0; round < 3; ++round) {
        char* frame = nullptr;
        int payload = 0;
        ASSERT_EQ(0, encoder->encode(pcm.data(), 640, &frame, KXAVAudioPacker::kHeaderBytes, &payload));
        ASSERT_EQ(320, payload);
        const int total = packer.pack(frame, payload, TALK_ENCODE_G711A, 8000, 16, false);
        ASSERT_EQ(356, total);
        const uint8_t* f = reinterpret_cast<const uint8_t*>(frame);
        uint32_t lenField;
        std::memcpy(&lenField, f + 12, 4);
        EXPECT_EQ(356u, lenField);
        EXPECT_EQ(0, std::memcmp(f + 348, "kxav", 4));
        std::memcpy(&lenField, f + 352, 4);
        EXPECT_EQ(356u, lenField);
        Korvex::StreamSvr::KxFrameInfo info;
        ASSERT_EQ(Korvex::StreamSvr::KXFRAME_OK, Korvex::StreamSvr::kxframe_parse(f, total, &info));
        EXPECT_EQ(Korvex::StreamSvr::KXFRAME_TYPE_AUDIO, info.header.type);
        EXPECT_EQ(28, info.headerLength);
        EXPECT_EQ(320, info.bodyLength);
        EXPECT_EQ(TALK_ENCODE_G711A, info.encodeCode);
        EXPECT_EQ(2, info.sampleRateCode);
        EXPECT_EQ(static_cast<uint32_t>(round), info.header.sequence);
        // The counter advances by the payload's duration at the PCM's byte
        // rate: 320 bytes are 20 ms.
        EXPECT_EQ(20 * (round + 1), info.header.msStamp);
        for (int i = 0; i < 320; ++i) ASSERT_EQ(talkAlawEncode(pcm[i]), f[28 + i]) << i;
        lastSequence = info.header.sequence;
    }
    EXPECT_EQ(2u, lastSequence);
}

TEST(TalkCoders, AssistFrameAndZeroRate)
{
    std::vector<char> frame(28 + 16 + 8);
    KXAVAudioPacker packer;
    // A format taken from a peer with rate 0: no division, the counter stays.
    ASSERT_EQ(52, packer.pack(frame.data(), 16, TALK_ENCODE_G711U, 0, 16, true));
    EXPECT_EQ(0xF1, static_cast<uint8_t>(frame[4]));
    EXPECT_EQ(3, frame[5]);
    EXPECT_EQ(0, frame[20]);
    EXPECT_EQ(0, frame[21]);
    ASSERT_EQ(52, packer.pack(frame.data(), 16, TALK_ENCODE_G711U, 8000, 0, false));
    EXPECT_EQ(0, frame[20]);
}

TEST(TalkCoders, OldPackerBytes)
{
    struct Case {
        int encodeType;
        int rate;
        int payload;
        uint8_t typeByte;
        uint8_t rateCode;
    };
    const Case cases[] = {
        {7, 8000, 640, 7, 2},    {14, 8000, 320, 14, 2},  {16, 11025, 882, 12, 3}, {22, 16000, 640, 10, 4},
        {5, 20000, 10, 12, 5},   {14, 22050, 1, 14, 6},   {22, 32000, 300, 10, 7}, {7, 44100, 3528, 7, 8},
        {14, 48000, 1920, 14, 9}, {14, 12000, 480, 14, 2}, {22, 8192, 328, 10, 2},
    };
    for (const Case& c : cases) {
        std::vector<char> frame(8 + c.payload, 0x5A);
        OldPacker packer;
        ASSERT_EQ(c.payload + 8, packer.pack(frame.data(), c.payload, c.encodeType, c.rate, 16, false));
        const uint8_t* h = reinterpret_cast<const uint8_t*>(frame.data());
        const uint8_t want[8] = {0x00, 0x00, 0x01, 0xF0, c.typeByte, c.rateCode, static_cast<uint8_t>(c.payload & 0xFF),
                                 static_cast<uint8_t>(c.payload >> 8)};
        EXPECT_EQ(0, std::memcmp(want, h, 8)) << c.encodeType << "/" << c.rate;
        EXPECT_EQ(0x5A, h[8]) << "the payload stays";
    }
}

TEST(TalkCoders, UsableFormats)
{
    struct Case {
        int rate;
        int depth;
        bool usable;
    };
    const Case cases[] = {
        {8000, 16, true},  {16000, 16, true}, {44100, 16, true}, {48000, 16, true}, {11025, 16, true},
        {192000, 16, false}, {0, 16, false},  {8000, 0, false},  {8000, 8, false},  {12000, 16, false},
        {-1, -1, false},   {96000, 16, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.usable, talkFormatUsable(c.rate, c.depth)) << c.rate << "/" << c.depth;
    }
}

}  // namespace
