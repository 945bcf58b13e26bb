// Our G.711 tables and AAC output against ffmpeg: ffmpeg encodes and decodes
// files that the tests write, as a separate program.
#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio_test_support.h"
#include "streampackage_audio/aac_encoder.h"
#include "streampackage_audio/audio_to_aac.h"
#include "streampackage_audio/audio_to_pcm.h"
#include "streampackage_audio/g711codec.h"

namespace {

using namespace Korvex::StreamConvertor;

class FfmpegPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/qzaudio_XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        ASSERT_NE(nullptr, mkdtemp(buf.data()));
        dir_ = buf.data();
    }
    void TearDown() override
    {
        if (!dir_.empty()) {
            const std::string cmd = "rm -rf '" + dir_ + "'";
            EXPECT_EQ(0, system(cmd.c_str()));
        }
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    void write(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        std::ofstream out(path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good());
    }
    std::vector<uint8_t> read(const std::string& name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Runs ffmpeg with the arguments, inside the test's folder.
    int ffmpeg(const std::string& args) const
    {
        const std::string cmd = "cd '" + dir_ + "' && ffmpeg -nostdin -hide_banner -v error -y " + args;
        return system(cmd.c_str());
    }
    std::string ffprobe(const std::string& file, const std::string& entries) const
    {
        const std::string cmd = "ffprobe -v error -select_streams a:0 -show_entries " + entries +
                                " -of default=noprint_wrappers=1 '" + path(file) + "'";
        std::string result;
        FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr) {
            return result;
        }
        char line[256];
        while (fgets(line, sizeof(line), p) != nullptr) {
            result += line;
        }
        pclose(p);
        return result;
    }

    std::string dir_;
};

struct Law {
    const char* name;  // ffmpeg's format and codec suffix
    uint8_t (*encode)(int16_t);
    int16_t (*decode)(uint8_t);
    int firstLevel;  // upper end of the zero code's interval
};

const Law kLaws[] = {
    {"alaw", G711Codec::alawEncodeSample, G711Codec::alawDecodeSample, 16},
    {"mulaw", G711Codec::ulawEncodeSample, G711Codec::ulawDecodeSample, 4},
};

// Positive codes by rising magnitude: A-law 0xD5 0xD4 ..., mu-law 0xFF 0xFE ...
uint8_t positiveCode(const Law& law, int magnitude)
{
    return law.firstLevel == 16 ? static_cast<uint8_t>((0x80 | magnitude) ^ 0x55)
                                : static_cast<uint8_t>(0xFF - magnitude);
}

int magnitudeIndex(const Law& law, uint8_t code)
{
    return law.firstLevel == 16 ? (code ^ 0x55) & 0x7F : 0x7F - (code & 0x7F);
}

TEST_F(FfmpegPeer, G711DecodingMatchesEveryCode)
{
    std::vector<uint8_t> codes(256);
    for (int i = 0; i < 256; ++i) {
        codes[i] = static_cast<uint8_t>(i);
    }
    write("codes.g711", codes);
    for (const Law& law : kLaws) {
        ASSERT_EQ(0, ffmpeg(std::string("-f ") + law.name + " -ar 8000 -ac 1 -i codes.g711 -f s16le -c:a pcm_s16le " +
                            law.name + ".s16"));
        const std::vector<uint8_t> bytes = read(std::string(law.name) + ".s16");
        ASSERT_EQ(512u, bytes.size());
        const std::vector<int16_t> theirs = audiotest::toSamples(bytes.data(), bytes.size());
        std::vector<uint8_t> ours(512);
        int count = 0;
        const int r = law.firstLevel == 16 ? G711Codec::alawDecode(codes.data(), ours.data(), 256, &count)
                                           : G711Codec::ulawDecode(codes.data(), ours.data(), 256, &count);
        ASSERT_EQ(1, r);
        EXPECT_EQ(bytes, ours) << law.name;
        for (int c = 0; c < 256; ++c) {
            EXPECT_EQ(theirs[c], law.decode(static_cast<uint8_t>(c))) << law.name << " " << c;
        }
    }
}

// Encoding every 16-bit sample. G.711 fixes its decision levels: a code's
// interval ends where the next one starts, each reconstruction value in the
// middle of its interval (mu-law's zero code aside). ffmpeg's encoder instead
// picks the reconstruction value nearest to the sample, looked up at 14-bit
// resolution, which differs at the segment ends and next to each decision
// level. So: ours must follow the decision levels derived from ffmpeg's own
// decoding table, and wherever ffmpeg's code differs, its code must be the
// adjacent one and the sample must lie between the decision level and the
// midpoint of the two values (within ffmpeg's table resolution).
TEST_F(FfmpegPeer, G711EncodingOfEverySampleAgainstTheDecisionLevels)
{
    std::vector<int16_t> all(65536);
    for (int i = 0; i < 65536; ++i) {
        all[i] = static_cast<int16_t>(i - 32768);
    }
    write("all.s16", audiotest::toBytes(all));
    for (const Law& law : kLaws) {
        ASSERT_EQ(0, ffmpeg(std::string("-f s16le -ar 8000 -ac 1 -i all.s16 -c:a pcm_") + law.name + " -f " +
                            law.name + " all." + law.name));
        const std::vector<uint8_t> theirs = read(std::string("all.") + law.name);
        ASSERT_EQ(65536u, theirs.size());

        // Decision levels from the reconstruction values: x[k+1] = 2 y[k] - x[k].
        std::vector<int> level(129);
        level[0] = 0;
        level[1] = law.firstLevel;
        for (int k = 1; k < 128; ++k) {
            level[k + 1] = 2 * law.decode(positiveCode(law, k)) - level[k];
        }
        int differs = 0;
        for (int i = 0; i < 65536; ++i) {
            const int s = i - 32768;
            const int magnitude = s < 0 ? ~s : s;  // one's complement for negatives
            int k = 127;
            while (k > 0 && magnitude < level[k]) {
                --k;
            }
            const uint8_t expected = s < 0 ? positiveCode(law, k) & 0x7F : positiveCode(law, k);
            const uint8_t ours = law.encode(static_cast<int16_t>(s));
            ASSERT_EQ(expected, ours) << law.name << " sample " << s;
            int count = 0;
            uint8_t viaBlock = 0;
            const uint8_t* pcm = reinterpret_cast<const uint8_t*>(&all[i]);
            const int r = law.firstLevel == 16 ? G711Codec::alawEncode(pcm, &viaBlock, 2, &count)
                                               : G711Codec::ulawEncode(pcm, &viaBlock, 2, &count);
            ASSERT_EQ(1, r);
            ASSERT_EQ(ours, viaBlock);
            if (theirs[i] != ours) {
                ++differs;
                ASSERT_EQ(ours & 0x80, theirs[i] & 0x80) << law.name << " sample " << s;
                const int ki = magnitudeIndex(law, ours), kt = magnitudeIndex(law, theirs[i]);
                ASSERT_EQ(1, std::abs(ki - kt)) << law.name << " sample " << s;
                const int boundary = level[std::max(ki, kt)];
                const int mid = (std::abs(law.decode(ours)) + std::abs(law.decode(theirs[i]))) / 2;
                ASSERT_LE(std::abs(magnitude - mid), std::abs(mid - boundary) + 8) << law.name << " sample " << s;
            }
        }
        // Rounding differences only: 964 samples with ffmpeg 5.1.
        RecordProperty(std::string(law.name) + "_differs_from_ffmpeg", differs);
        EXPECT_LT(differs, 65536 / 50) << law.name;
    }
}

// Cuts ADTS output into frames; false when a header is broken.
bool splitAdts(const std::vector<uint8_t>& data, int* frames)
{
    size_t pos = 0;
    *frames = 0;
    while (pos < data.size()) {
        if (data.size() - pos < 7 || data[pos] != 0xFF || data[pos + 1] != 0xF1) {
            return false;
        }
        const size_t length = ((data[pos + 3] & 3) << 11) | (data[pos + 4] << 3) | (data[pos + 5] >> 5);
        if (length < 7 || length > data.size() - pos) {
            return false;
        }
        pos += length;
        ++*frames;
    }
    return true;
}

// Encodes interleaved samples in pieces of `piece` samples per channel.
std::vector<uint8_t> encodeAac(const std::vector<int16_t>& samples, int rate, int channels, int bitRate, int piece,
                               bool flush, int64_t* framesEncoded)
{
    AacEncoderContext* ctx = nullptr;
    std::vector<uint8_t> adts;
    if (AacEncoder::open(&ctx) != AAC_ENC_OK) {
        return adts;
    }
    const AacEncoderConfig config = {rate, channels, bitRate, 0};
    EXPECT_EQ(AAC_ENC_OK, AacEncoder::init(&config, ctx));
    std::vector<uint8_t> bytes = audiotest::toBytes(samples);
    const size_t pieceBytes = static_cast<size_t>(piece) * 2 * channels;
    for (size_t pos = 0; pos < bytes.size(); pos += pieceBytes) {
        const size_t n = std::min(pieceBytes, bytes.size() - pos);
        AudioSampleBlock block = {bytes.data() + pos, rate, static_cast<int>(n), 16, 2 * channels, channels,
                                  static_cast<int>(n)};
        std::vector<uint8_t> out(static_cast<size_t>(AacEncoder::outputBound(ctx, piece)) + 1);
        int count = 0;
        EXPECT_EQ(AAC_ENC_OK, AacEncoder::encode(ctx, &block, out.data(), static_cast<int>(out.size()), &count));
        adts.insert(adts.end(), out.begin(), out.begin() + count);
    }
    if (flush) {
        std::vector<uint8_t> out(AacEncoder::flushBound(ctx));
        int count = 0;
        EXPECT_EQ(AAC_ENC_OK, AacEncoder::flush(ctx, out.data(), static_cast<int>(out.size()), &count));
        adts.insert(adts.end(), out.begin(), out.begin() + count);
    }
    *framesEncoded = AacEncoder::framesEncoded(ctx);
    AacEncoder::close(ctx);
    return adts;
}

TEST_F(FfmpegPeer, AdtsDecodesToTheExpectedSampleCount)
{
    struct Case {
        int rate, channels, samples, piece;
        bool flush;
    };
    const Case cases[] = {
        {8000, 1, 8000, 320, false}, {8000, 1, 8000, 320, true},   {16000, 1, 16001, 640, true},
        {16000, 2, 5000, 333, false}, {48000, 2, 48000, 1920, true}, {44100, 1, 1024, 1024, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "case" + std::to_string(n++);
        std::vector<int16_t> pcm;
        for (int i = 0; i < c.samples; ++i) {
            for (int ch = 0; ch < c.channels; ++ch) {
                pcm.push_back(static_cast<int16_t>(8000 * std::sin(2 * M_PI * (440 + 300 * ch) * i / c.rate)));
            }
        }
        int64_t encoded = 0;
        const std::vector<uint8_t> adts = encodeAac(pcm, c.rate, c.channels, 2 * c.rate, c.piece, c.flush, &encoded);
        int frames = 0;
        ASSERT_TRUE(splitAdts(adts, &frames)) << name;
        // Every whole frame of 1024 samples per channel is encoded (flush
        // pads the rest to one more); the encoder gives a frame's bytes one
        // frame later, and flush drains that look-ahead.
        const int whole = c.samples / 1024;
        EXPECT_EQ(c.flush ? (c.samples + 1023) / 1024 : whole, encoded) << name;
        if (c.flush) {
            EXPECT_EQ((c.samples + 1023) / 1024 + 1, frames) << name;
        } else {
            EXPECT_EQ(whole - 1, frames) << name;
        }
        write(name + ".aac", adts);
        EXPECT_EQ("codec_name=aac\nprofile=LC\nsample_rate=" + std::to_string(c.rate) +
                      "\nchannels=" + std::to_string(c.channels) + "\n",
                  ffprobe(name + ".aac", "stream=codec_name,profile,sample_rate,channels"))
            << name;
        ASSERT_EQ(0, ffmpeg("-f aac -i " + name + ".aac -f s16le -c:a pcm_s16le " + name + ".s16")) << name;
        const size_t decoded = read(name + ".s16").size() / (2 * c.channels);
        EXPECT_EQ(static_cast<size_t>(frames) * 1024, decoded) << name;
        if (c.flush) {
            EXPECT_GE(decoded, static_cast<size_t>(c.samples)) << name;
        }
    }
}

// Left 440 Hz, right 1 kHz: after ffmpeg decodes our stream, each channel
// holds its own tone and little of the other.
TEST_F(FfmpegPeer, StereoChannelsStayApart)
{
    for (int rate : {16000, 48000}) {
        const int samples = rate * 2;
        std::vector<int16_t> pcm;
        const std::vector<int16_t> left = audiotest::sine(440, rate, samples, 12000);
        const std::vector<int16_t> right = audiotest::sine(1000, rate, samples, 12000);
        for (int i = 0; i < samples; ++i) {
            pcm.push_back(left[i]);
            pcm.push_back(right[i]);
        }
        int64_t encoded = 0;
        const std::vector<uint8_t> adts = encodeAac(pcm, rate, 2, 2 * rate, 1000, true, &encoded);
        write("stereo.aac", adts);
        ASSERT_EQ(0, ffmpeg("-f aac -i stereo.aac -f s16le -c:a pcm_s16le stereo.s16"));
        const std::vector<uint8_t> bytes = read("stereo.s16");
        const std::vector<int16_t> out = audiotest::toSamples(bytes.data(), bytes.size());
        ASSERT_GE(out.size(), pcm.size());
        // Skip the encoder's start-up; look at whole channels from there.
        const size_t from = 2 * 4096;
        const double l440 = audiotest::tonePower(out, 440, rate, from, 2);
        const double l1000 = audiotest::tonePower(out, 1000, rate, from, 2);
        const double r440 = audiotest::tonePower(out, 440, rate, from + 1, 2);
        const double r1000 = audiotest::tonePower(out, 1000, rate, from + 1, 2);
        EXPECT_GT(l440, 100 * l1000) << rate;
        EXPECT_GT(r1000, 100 * r440) << rate;
        // Both keep most of their level (12000 amplitude: power 3.6e7).
        EXPECT_GT(l440, 0.5 * 3.6e7) << rate;
        EXPECT_GT(r1000, 0.5 * 3.6e7) << rate;
    }
}

// A-law frames from ffmpeg, as a camera sends them (40 ms each), through the
// converter's pipeline: ffmpeg hears the tone in our AAC.
TEST_F(FfmpegPeer, ALawFramesBecomeAacThatFfmpegDecodes)
{
    ASSERT_EQ(0, ffmpeg("-f lavfi -i sine=frequency=1000:sample_rate=8000:duration=3 -c:a pcm_alaw -f alaw tone.alaw"));
    const std::vector<uint8_t> alaw = read("tone.alaw");
    ASSERT_EQ(24000u, alaw.size());
    AudioToAac conv;
    ASSERT_EQ(0, conv.create());
    ASSERT_EQ(AAC_ENC_OK, conv.setFormat({8000, 1, 16000, 0}));
    std::vector<uint8_t> adts;
    for (size_t pos = 0; pos < alaw.size(); pos += 320) {
        const SPFrameInfo frame = audiotest::audioFrame(AUDIO_ENCODE_G711A, alaw.data() + pos, 320, 8000);
        std::vector<uint8_t> out(static_cast<size_t>(conv.outputBound(frame)) + 1);
        int count = 0;
        ASSERT_EQ(0, conv.encode(frame, out.data(), static_cast<int>(out.size()), &count));
        adts.insert(adts.end(), out.begin(), out.begin() + count);
    }
    std::vector<uint8_t> tail(conv.flushBound());
    int count = 0;
    ASSERT_EQ(0, conv.flush(tail.data(), static_cast<int>(tail.size()), &count));
    adts.insert(adts.end(), tail.begin(), tail.begin() + count);
    write("tone.aac", adts);
    ASSERT_EQ(0, ffmpeg("-f aac -i tone.aac -f s16le -c:a pcm_s16le tone.s16"));
    const std::vector<uint8_t> bytes = read("tone.s16");
    const std::vector<int16_t> out = audiotest::toSamples(bytes.data(), bytes.size());
    EXPECT_EQ(static_cast<size_t>((24000 + 1023) / 1024 + 1) * 1024, out.size());
    const std::vector<int16_t> head(out.begin() + 2048, out.begin() + 2048 + 16000);
    // lavfi's sine has amplitude 1/8 of full scale.
    EXPECT_GT(audiotest::toneSnr(head, 1000, 8000, 0), 15.0);
    EXPECT_GT(audiotest::tonePower(head, 1000, 8000), 0.5 * 4096.0 * 4096.0 / 4);
}

// Mu-law frames from ffmpeg through the WAV/ASF pipeline at 16000 Hz: twice
// the samples, and a tone as clean as ffmpeg's own decode and resampling
// of the same file gives (mu-law itself limits both).
TEST_F(FfmpegPeer, MuLawFramesBecomePcmAsCleanAsFfmpegMakesThem)
{
    ASSERT_EQ(0, ffmpeg("-f lavfi -i sine=frequency=1000:sample_rate=8000:duration=2 -af volume=4 "
                        "-c:a pcm_mulaw -f mulaw tone.ulaw"));
    ASSERT_EQ(0, ffmpeg("-f mulaw -ar 8000 -ac 1 -i tone.ulaw -ar 16000 -f s16le -c:a pcm_s16le theirs.s16"));
    const std::vector<uint8_t> ulaw = read("tone.ulaw");
    ASSERT_EQ(16000u, ulaw.size());
    AudioToPcm conv;
    ASSERT_EQ(0, conv.create());
    ASSERT_EQ(0, conv.setFormat(8000, 16000, 16, 1));
    std::vector<int16_t> ours;
    for (size_t pos = 0; pos < ulaw.size(); pos += 320) {
        const SPFrameInfo frame = audiotest::audioFrame(AUDIO_ENCODE_G711U, ulaw.data() + pos, 320, 8000);
        std::vector<uint8_t> out(1280);
        int bytes = 0;
        ASSERT_EQ(0, conv.convert(frame, out.data(), static_cast<int>(out.size()), &bytes));
        ASSERT_EQ(1280, bytes);
        const std::vector<int16_t> part = audiotest::toSamples(out.data(), bytes);
        ours.insert(ours.end(), part.begin(), part.end());
    }
    const std::vector<uint8_t> bytes = read("theirs.s16");
    const std::vector<int16_t> theirs = audiotest::toSamples(bytes.data(), bytes.size());
    ASSERT_GE(theirs.size(), 30000u);
    const double ourSnr = audiotest::toneSnr(ours, 1000, 16000, 200);
    const double theirSnr = audiotest::toneSnr(theirs, 1000, 16000, 200);
    RecordProperty("snr_ours_db", std::to_string(ourSnr));
    RecordProperty("snr_ffmpeg_db", std::to_string(theirSnr));
    EXPECT_GT(ourSnr, theirSnr - 3.0);
    EXPECT_GT(ourSnr, 30.0);
}

}  // namespace
