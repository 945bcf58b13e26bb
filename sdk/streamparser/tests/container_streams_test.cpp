// The WAVE and FLV stream parsers on hand-made streams: the frame cut, the
// edge cases of the headers, and damaged or hostile sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "es_test_util.h"
#include "streamparser/container_streams.h"
#include "streamparser/frame_info.h"
#include "streamparser/stream_type.h"

using namespace Korvex::StreamParser;
using es_test::Bytes;
using es_test::Delivered;

namespace {

// Appends the low n bytes of v, lowest byte first, as RIFF fields are stored: 0x1234 with n = 2
// gives 34 12. Keep n at 4 or less, because shifting a 32-bit value by 32 or more is undefined.
void PutLe(Bytes& b, uint32_t v, int n)
{
    for (int i = 0; i < n; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// Highest byte first, as FLV and the AVC length fields need. With n = 3 the top byte of v is
// dropped silently, so callers mask or split wider values themselves.
void PutBe(Bytes& b, uint32_t v, int n)
{
    for (int i = n - 1; i >= 0; --i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// --- WAVE ---

Bytes Wav(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t blockAlign, uint16_t bits, uint32_t dataSize,
          size_t dataBytes)
{
    Bytes b = {'R', 'I', 'F', 'F'};
    // 36 is the 44-byte header less the 8 bytes of the RIFF id and size. This field follows the
    // bytes really present, while the data chunk's own size is the caller's dataSize, so a case
    // can make the two disagree.
    PutLe(b, static_cast<uint32_t>(36 + dataBytes), 4);
    for (char c : std::string("WAVEfmt ")) {
        b.push_back(static_cast<uint8_t>(c));
    }
    PutLe(b, 16, 4);
    PutLe(b, tag, 2);
    PutLe(b, channels, 2);
    PutLe(b, rate, 4);
    PutLe(b, rate * blockAlign, 4);
    PutLe(b, blockAlign, 2);
    PutLe(b, bits, 2);
    for (char c : std::string("data")) {
        b.push_back(static_cast<uint8_t>(c));
    }
    PutLe(b, dataSize, 4);
    for (size_t i = 0; i < dataBytes; ++i) {
        // The pattern repeats only after 256 bytes, so a frame cut a few bytes off fails the byte
        // comparison. A slip by a multiple of 256 would still match, which is why the offset is
        // checked as well.
        b.push_back(static_cast<uint8_t>(i * 7 + 1));
    }
    return b;
}

// One WAVE input with its expected result. dataSize is what the data chunk declares and dataBytes
// is what follows it; sizes lists the expected frame lengths in order, and the last two fields are
// what the parser must report, not what the header says.
struct WavCase {
    const char* name;
    uint16_t tag;
    uint16_t blockAlign;
    uint16_t bits;
    uint32_t dataSize;
    size_t dataBytes;
    std::vector<size_t> sizes;
    uint32_t encodeType;
    int32_t reportedBits;
};

// PCM is cut every 4096 bytes and IMA ADPCM at its block align, with the rest as a short last
// frame: 10000 = 4096 + 4096 + 1808, and 3000 = 1024 + 1024 + 952. Reported bits differ from the
// header in places: 24, 4 and 0 all come out as 16, and only 8 stays 8.
const WavCase kWavCases[] = {
    {"pcm_10000", 1, 2, 16, 10000, 10000, {4096, 4096, 1808}, 16, 16},
    {"empty_data", 1, 2, 16, 0, 0, {}, 16, 16},
    // Bytes past the chunk's size are not samples.
    {"trailing_chunk", 1, 2, 16, 5000, 6000, {4096, 904}, 16, 16},
    {"ima_adpcm", 17, 1024, 4, 3000, 3000, {1024, 1024, 952}, 9, 16},
    // A block align of 0 would mean empty frames forever.
    {"ima_adpcm_no_block_align", 17, 0, 4, 5000, 5000, {4096, 904}, 9, 16},
    {"pcm_24_bit", 1, 3, 24, 4096, 4096, {4096}, 16, 16},
    {"pcm_8_bit", 1, 1, 8, 100, 100, {100}, 16, 8},
    {"other_tag", 85, 1, 0, 10, 10, {10}, 0, 16},
};

// Holds no state; it only ties the parameter type to the TEST_P below.
class WavCut : public ::testing::TestWithParam<WavCase> {};

TEST_P(WavCut, FramesAndFields)
{
    const auto& c = GetParam();
    const Bytes file = Wav(c.tag, 2, 8000, c.blockAlign, c.bits, c.dataSize, c.dataBytes);
    CWavStream parser;
    const auto frames = es_test::Feed(parser, file);
    // Must be fatal, because the loop indexes c.sizes by the number of frames delivered.
    ASSERT_EQ(c.sizes.size(), frames.size());
    // The samples start after 12 bytes of RIFF header, 24 of fmt chunk and 8 of data chunk header.
    // From there, at tracks the file offset expected for the next frame.
    size_t at = 44;
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        EXPECT_EQ(c.sizes[i], f.bytes.size());
        EXPECT_EQ(Bytes(file.begin() + at, file.begin() + at + c.sizes[i]), f.bytes);
        EXPECT_EQ(static_cast<int64_t>(at), f.offset);
        EXPECT_EQ(c.encodeType, f.info.encodeType);
        EXPECT_EQ(c.reportedBits, f.info.bitsPerSample);
        EXPECT_EQ(8000, f.info.samplesPerSec);
        EXPECT_EQ(2, f.info.channels);
        EXPECT_EQ(17u, f.info.streamType);
        EXPECT_EQ(static_cast<uint32_t>(SP_FRAME_AUDIO), f.info.frameType);
        // Frame numbers start at 1, not 0.
        EXPECT_EQ(static_cast<int32_t>(i + 1), f.info.frameSeq);
        at += c.sizes[i];
    }
    // Any cut gives the same frames.
    for (unsigned seed = 1; seed < 6; ++seed) {
        // Each cut needs a new parser, since offsets and frame numbers must start over for the
        // whole lists to compare equal.
        CWavStream again;
        EXPECT_EQ(frames, es_test::Feed(again, file, es_test::RandomPieces(file.size(), seed, 300))) << seed;
    }
}

// The case name becomes part of the test name, so it must be unique within the table.
INSTANTIATE_TEST_SUITE_P(Cases, WavCut, ::testing::ValuesIn(kWavCases),
                         [](const ::testing::TestParamInfo<WavCase>& i) { return std::string(i.param.name); });

TEST(WavStream, InputEndingAtTheDataHeaderWaitsForTheFirstSample)
{
    // The declared size is the largest 32-bit value while only 5000 bytes follow, as when a writer
    // never went back to fill in the size.
    const Bytes file = Wav(1, 1, 8000, 2, 16, 0xFFFFFFFFu, 5000);
    CWavStream parser;
    // The first piece ends exactly with the header, so the parser has to keep its place with no
    // sample at hand and take the first one from the next call.
    const auto frames = es_test::Feed(parser, file, {44, 4096});
    // An unknown size sets no limit: the last 904 bytes wait for more.
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(Bytes(file.begin() + 44, file.begin() + 44 + 4096), frames[0].bytes);
    EXPECT_EQ(44, frames[0].offset);
}

TEST(WavStream, DataAfterTheChunkIsNotKept)
{
    Bytes file = Wav(1, 1, 8000, 2, 16, 100, 100);
    CWavStream parser;
    CLogicData data;
    data.Init();
    es_test::Collector sink(&data);
    // These 100 bytes complete the data chunk. The same parser, data and sink carry on below, so
    // the tail arrives after the chunk's end.
    es_test::FeedEvenPieces(parser, data, &sink, file);
    const Bytes tail(100000, 0x55);
    es_test::FeedEvenPieces(parser, data, &sink, tail, 1000);
    EXPECT_EQ(1u, sink.frames.size());
    // With nothing kept, memory does not grow with whatever follows the chunk. The frame count
    // alone would not show this.
    EXPECT_EQ(0, data.KeptSize());
}

TEST(WavStream, NullArguments)
{
    CWavStream parser;
    CLogicData data;
    data.Init();
    es_test::Collector sink(&data);
    // Either pointer being null gives the same error code, 6, and the parser can still be asked
    // for its type.
    EXPECT_EQ(6, parser.ParseData(nullptr, &sink));
    EXPECT_EQ(6, parser.ParseData(&data, nullptr));
    EXPECT_EQ(17, parser.GetStreamType());
}

// --- FLV ---

Bytes FlvHeader()
{
    // Version 1, flags 5 (audio bit 4 plus video bit 1), a header length of 9, then the four zero
    // bytes of the PreviousTagSize that comes before the first tag: 13 bytes in all.
    return {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
}

// Appends one whole tag: an 11-byte header, the body, and the trailing PreviousTagSize, which
// counts header and body. A 5-byte body gives 16; a nonzero previousDelta makes that field wrong
// on purpose.
void Tag(Bytes& out, uint8_t type, uint32_t time, const Bytes& body, int32_t previousDelta = 0)
{
    out.push_back(type);
    PutBe(out, static_cast<uint32_t>(body.size()), 3);
    // The time is split: the low 24 bits come first and the top 8 bits follow in a byte of their
    // own. 0x1000000 + 160 is written as 00 00 A0, then 01.
    PutBe(out, time & 0xFFFFFF, 3);
    out.push_back(static_cast<uint8_t>(time >> 24));
    PutBe(out, 0, 3);
    es_test::Append(out, body);
    PutBe(out, static_cast<uint32_t>(body.size() + 11 + previousDelta), 4);
}

// The low five bits of a NAL unit's first byte give its type: 0x67 is 7 (sequence parameter set),
// 0x68 is 8 (picture parameter set), 0x65 is 5 (IDR slice) and 0x41 is 1 (other slice).
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x01, 0x41, 0xFB, 0x01, 0x10};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};
const Bytes kSlice = {0x41, 0x9A, 0x02, 0x04};

Bytes AvcConfig(const Bytes& sps, const Bytes& pps)
{
    // 0x17 is a key frame with codec 7 (AVC), and the next byte, 0, marks a configuration. Bytes 1
    // to 3 of the SPS are repeated as profile, compatibility and level, so sps needs at least 4
    // bytes. The low bits of 0xFF announce 4-byte NAL lengths, which AvcFrame writes, and those of
    // 0xE1 announce one SPS.
    Bytes b = {0x17, 0, 0, 0, 0, 1, sps[1], sps[2], sps[3], 0xFF, 0xE1};
    PutBe(b, static_cast<uint32_t>(sps.size()), 2);
    es_test::Append(b, sps);
    b.push_back(1);
    PutBe(b, static_cast<uint32_t>(pps.size()), 2);
    es_test::Append(b, pps);
    return b;
}

Bytes AvcFrame(bool key, int32_t composition, const std::vector<Bytes>& nals, uint32_t lengthDelta = 0)
{
    Bytes b = {static_cast<uint8_t>(key ? 0x17 : 0x27), 1};
    // The composition offset is a signed 24-bit field, so the mask keeps the two's complement form
    // of a negative value.
    PutBe(b, static_cast<uint32_t>(composition) & 0xFFFFFF, 3);
    for (const auto& n : nals) {
        // lengthDelta falsifies each NAL length without changing the bytes that follow. The sum
        // wraps at 32 bits: 6 + 0xFFFFFFF0 gives 0xFFFFFFF6.
        PutBe(b, static_cast<uint32_t>(n.size()) + lengthDelta, 4);
        es_test::Append(b, n);
    }
    return b;
}

// Builds the expected output: each length prefix of the FLV form is replaced by a 4-byte start
// code.
Bytes AnnexB(const std::vector<Bytes>& nals)
{
    Bytes b;
    for (const auto& n : nals) {
        es_test::Append(b, Bytes{0, 0, 0, 1});
        es_test::Append(b, n);
    }
    return b;
}

TEST(FlvStream, AvcFramesGetStartCodesParameterSetsAndPresentationTimes)
{
    const Bytes sps2 = {0x67, 0x42, 0xC0, 0x1F, 0xD9, 0x00, 0x50, 0x05, 0xBB, 0x01, 0x10};
    Bytes file = FlvHeader();
    // A script tag yields no frame, and neither do the two configuration tags, so seven tags make
    // four frames.
    Tag(file, 18, 0, {2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a'});
    Tag(file, 9, 0, AvcConfig(kSps, kPps));
    Tag(file, 9, 0, AvcFrame(true, 80, {kIdr}));
    // -40 + 0x1000000 is 0xFFFFD8, which is -40 in 24 bits. Added to the tag time of 40 it must
    // give a presentation time of 0; read as unsigned it would land far ahead.
    Tag(file, 9, 40, AvcFrame(false, -40 + 0x1000000, {kSlice}));
    // Parameter sets within the frame: no second copy.
    Tag(file, 9, 80, AvcFrame(true, 0, {kSps, kPps, kIdr}));
    // A later configuration replaces the earlier one, so the last key frame must carry sps2 and
    // not kSps.
    Tag(file, 9, 120, AvcConfig(sps2, kPps));
    Tag(file, 9, 0x1000000 + 160, AvcFrame(true, 0, {kIdr}));
    CFlvStream parser;
    const auto frames = es_test::Feed(parser, file);
    ASSERT_EQ(4u, frames.size());
    const Bytes withSets = AnnexB({kSps, kPps, kIdr});
    EXPECT_EQ(withSets, frames[0].bytes);
    EXPECT_EQ(80u, frames[0].info.timeStamp);
    EXPECT_EQ(0u, frames[0].info.frameSubType);
    EXPECT_EQ(AnnexB({kSlice}), frames[1].bytes);
    EXPECT_EQ(0u, frames[1].info.timeStamp);
    // Only zero or nonzero matters here: key frames report subtype 0 and the inter frame reports
    // something else.
    EXPECT_NE(0u, frames[1].info.frameSubType);
    EXPECT_EQ(withSets, frames[2].bytes);
    EXPECT_EQ(AnnexB({sps2, kPps, kIdr}), frames[3].bytes);
    EXPECT_EQ(0x1000000u + 160, frames[3].info.timeStamp);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(4u, frames[i].info.encodeType);
        EXPECT_EQ(18u, frames[i].info.streamType);
        EXPECT_EQ(static_cast<int32_t>(i + 1), frames[i].info.frameSeq);
        EXPECT_EQ(0u, frames[i].info.valid);
    }
    for (unsigned seed = 1; seed < 8; ++seed) {
        CFlvStream again;
        EXPECT_EQ(frames, es_test::Feed(again, file, es_test::RandomPieces(file.size(), seed, 20))) << seed;
    }
}

TEST(FlvStream, AacGetsAnAdtsHeaderFromTheSequenceHeader)
{
    Bytes file = FlvHeader();
    // AAC LC, 44.1 kHz (index 4), stereo.
    Tag(file, 8, 0, {0xAF, 0, 0x12, 0x10});
    // The second byte of an AAC tag tells its kind: 0 for the sequence header above, 1 for raw
    // audio as here. Only the latter becomes a frame.
    const Bytes payload = {0x21, 0x10, 0x05, 0x00, 0xA0, 0x19};
    Bytes audio = {0xAF, 1};
    es_test::Append(audio, payload);
    Tag(file, 8, 23, audio);
    CFlvStream parser;
    const auto frames = es_test::Feed(parser, file);
    ASSERT_EQ(1u, frames.size());
    const auto& f = frames[0];
    ASSERT_EQ(13u, f.bytes.size());
    EXPECT_EQ(0xFF, f.bytes[0]);
    // The low bit set means no checksum, which makes the ADTS header 7 bytes long: 7 + 6 payload
    // bytes = 13.
    EXPECT_EQ(0xF1, f.bytes[1]);
    // ADTS stores the audio object type less one, so low complexity, type 2 in the sequence
    // header, appears as 1.
    EXPECT_EQ(1, f.bytes[2] >> 6);                                        // profile: low complexity
    EXPECT_EQ(4, (f.bytes[2] >> 2) & 0xF);                                // sampling index
    EXPECT_EQ(2, ((f.bytes[2] & 1) << 2) | (f.bytes[3] >> 6));            // channels
    // The 13-bit frame length counts the header too and spans three bytes: two bits, eight bits,
    // three bits. Here byte 4 holds 1 and the top of byte 5 holds 5, so 1 * 8 + 5 = 13.
    EXPECT_EQ(13, ((f.bytes[3] & 3) << 11) | (f.bytes[4] << 3) | (f.bytes[5] >> 5));
    EXPECT_EQ(payload, Bytes(f.bytes.begin() + 7, f.bytes.end()));
    EXPECT_EQ(26u, f.info.encodeType);
    // The exact rate comes from the sampling index in the sequence header; formats without one get
    // the rounded 44000 in the next test.
    EXPECT_EQ(44100, f.info.samplesPerSec);
    EXPECT_EQ(23u, f.info.timeStamp);
    EXPECT_EQ(1, f.info.frameSeq);
}

// The flags byte packs four fields: codec in the top four bits, then two bits of rate, one of
// sample size and one for stereo. 0x72 is codec 7, rate code 0 (5500), 16 bits, mono.
struct AudioCase {
    uint8_t flags;
    uint32_t encodeType;
    int32_t rate;
    int32_t bits;
    int32_t channels;
};

TEST(FlvStream, AudioFormatsTakeTheNominalRate)
{
    const AudioCase cases[] = {
        {0x72, 14, 5500, 16, 1},   // A-law at "5.5 kHz"
        {0x82, 22, 5500, 16, 1},   // mu-law
        {0x3F, 16, 44000, 16, 2},  // little-endian PCM
        {0x3C, 7, 44000, 8, 1},    // 8-bit PCM
        {0x2F, 0, 44000, 16, 2},   // MP3
        {0x16, 13, 11000, 16, 1},  // ADPCM
    };
    for (const auto& c : cases) {
        Bytes file = FlvHeader();
        Tag(file, 8, 5, {c.flags, 1, 2, 3});
        CFlvStream parser;
        const auto frames = es_test::Feed(parser, file);
        ASSERT_EQ(1u, frames.size()) << int(c.flags);
        // The flags byte is removed; the payload itself goes out unchanged.
        EXPECT_EQ((Bytes{1, 2, 3}), frames[0].bytes);
        EXPECT_EQ(c.encodeType, frames[0].info.encodeType) << int(c.flags);
        EXPECT_EQ(c.rate, frames[0].info.samplesPerSec);
        EXPECT_EQ(c.bits, frames[0].info.bitsPerSample);
        EXPECT_EQ(c.channels, frames[0].info.channels);
    }
}

TEST(FlvStream, DamagedTags)
{
    Bytes file = FlvHeader();
    file.insert(file.end(), {0x55, 0x66, 0x77});  // garbage before the first tag
    // The trailer says 18 where 2 + 11 = 13 is right. The tag is still delivered, but its frame is
    // marked with valid = 2.
    Tag(file, 8, 0, {0x72, 9, 9}, 5);              // wrong PreviousTagSize
    // The length becomes 1006 with only 6 bytes left in the tag. This tag and the next three are
    // well framed, so they are dropped whole and the parser stays in step.
    Tag(file, 9, 40, AvcFrame(true, 0, {kIdr}, 1000));  // a NAL length past the tag
    Tag(file, 9, 40, AvcFrame(true, 0, {kIdr}, 0xFFFFFFF0u));  // a negative-looking length
    Tag(file, 9, 40, {0x17, 1});                                // too short for AVC
    Tag(file, 9, 40, {0x1C, 1, 2, 3});                          // an unknown codec
    // An intact tag at the end shows that the dropped ones leave no mark: it comes out with valid
    // = 0.
    Tag(file, 8, 80, {0x72, 7});
    CFlvStream parser;
    const auto frames = es_test::Feed(parser, file);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(2u, frames[0].info.valid);
    EXPECT_EQ((Bytes{9, 9}), frames[0].bytes);
    EXPECT_EQ(0u, frames[1].info.valid);
    EXPECT_EQ((Bytes{7}), frames[1].bytes);
}

TEST(FlvStream, AnIncompleteTagWaits)
{
    Bytes file = FlvHeader();
    Tag(file, 8, 0, {0x72, 1, 2, 3, 4});
    CFlvStream parser;
    // The PreviousTagSize has not arrived yet.
    EXPECT_TRUE(es_test::Feed(parser, Bytes(file.begin(), file.end() - 1), {}, false).empty());
    CFlvStream again;
    // The split falls one byte before the end, so the second piece supplies just the last byte of
    // PreviousTagSize and releases the frame.
    EXPECT_EQ(1u, es_test::Feed(again, file, {file.size() - 1}).size());
}

// --- AVI ---

void Chunk(Bytes& out, const char* id, const Bytes& body)
{
    out.insert(out.end(), id, id + 4);
    PutLe(out, static_cast<uint32_t>(body.size()), 4);
    es_test::Append(out, body);
    // RIFF chunks start on even offsets. The pad byte is not counted in the size: a 9-byte body
    // declares 9 but takes 8 + 9 + 1 = 18 bytes.
    if (body.size() & 1) {
        out.push_back(0);
    }
}

// Makes only the body of a LIST chunk. The caller wraps it with Chunk, so the declared size
// includes the four bytes of the list type.
Bytes List(const char* type, const Bytes& body)
{
    Bytes b(type, type + 4);
    es_test::Append(b, body);
    return b;
}

Bytes StreamHeader(const char* type, uint32_t scale, uint32_t rate, uint32_t sampleSize)
{
    Bytes b(type, type + 4);
    b.resize(56, 0);
    // Writes in place at a fixed offset of the zeroed 56-byte header, unlike PutLe, which appends.
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            b[at + i] = static_cast<uint8_t>(v >> (8 * i));
        }
    };
    // Rate divided by scale gives units per second, so 25 and 1 mean 25 frames a second. A sample
    // size of 0 is used for video, where each chunk is one frame; audio passes its bytes per
    // sample.
    put(20, scale);
    put(24, rate);
    put(44, sampleSize);
    return b;
}

// The defaults describe MJPEG video with 8000 Hz PCM. byteRate is set apart from bits, so the two
// can disagree: 32000 bytes a second at 8000 Hz is 32 bits a sample, while bits says 16.
struct AviOptions {
    const char* compression = "MJPG";
    uint16_t formatTag = 1;
    uint16_t channels = 2;
    uint32_t sampleRate = 8000;
    uint32_t byteRate = 32000;
    uint16_t bits = 16;
    Bytes extra;
    bool openDml = false;
};

// RIFF "AVI " with a header list (one video and one audio stream) and the
// start of the movie list; chunks are appended by the caller.
Bytes AviHeader(const AviOptions& o)
{
    Bytes hdrl;
    Chunk(hdrl, "avih", Bytes(56, 0));
    Bytes vids;
    Chunk(vids, "strh", StreamHeader("vids", 1, 25, 0));
    Bytes bih(40, 0);
    bih[0] = 40;
    bih[4] = 64;   // width
    bih[8] = 48;   // height
    // Copies exactly four characters, so compression must never be shorter.
    std::memcpy(&bih[16], o.compression, 4);
    Chunk(vids, "strf", bih);
    if (o.openDml) {
        // An indx chunk in the stream list is what marks the file as OpenDML; its zeroed contents
        // are enough for these tests.
        Chunk(vids, "indx", Bytes(24, 0));
    }
    Chunk(hdrl, "LIST", List("strl", vids));
    Bytes auds;
    Chunk(auds, "strh", StreamHeader("auds", 1, o.sampleRate, 4));
    Bytes wf;
    PutLe(wf, o.formatTag, 2);
    PutLe(wf, o.channels, 2);
    PutLe(wf, o.sampleRate, 4);
    PutLe(wf, o.byteRate, 4);
    PutLe(wf, 4, 2);
    PutLe(wf, o.bits, 2);
    PutLe(wf, static_cast<uint32_t>(o.extra.size()), 2);
    es_test::Append(wf, o.extra);
    Chunk(auds, "strf", wf);
    Chunk(hdrl, "LIST", List("strl", auds));
    // The RIFF and movi sizes stay 0, since the caller appends chunks later. The parser must
    // therefore find its way by the chunks and not stop at these sizes.
    Bytes file = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '};
    Chunk(file, "LIST", List("hdrl", hdrl));
    es_test::Append(file, Bytes{'L', 'I', 'S', 'T', 0, 0, 0, 0, 'm', 'o', 'v', 'i'});
    return file;
}

// Nine bytes, an odd length, so Chunk adds a pad byte after it.
const Bytes kJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 0xFF, 0xD9};

std::vector<Delivered> Avi(const Bytes& file, const std::vector<size_t>& pieces = {})
{
    CAVIStream parser;
    return es_test::Feed(parser, file, pieces);
}

TEST(AviStream, ChunksBecomeFramesWithTimesAndFormats)
{
    Bytes file = AviHeader(AviOptions{});
    Chunk(file, "00dc", kJpeg);
    Chunk(file, "01wb", Bytes(64, 1));
    Chunk(file, "JUNK", Bytes(30, 0x30));  // "00dc" inside: passed over by size
    file[file.size() - 10] = '0';
    Chunk(file, "00dc", kJpeg);
    Chunk(file, "01wb", Bytes(32, 2));
    Chunk(file, "01wb", Bytes());  // empty: no samples
    Chunk(file, "01wb", Bytes(7, 3));
    // The index also serves as the bytes that must follow the last audio chunk before it is
    // delivered.
    Bytes index;
    Chunk(index, "idx1", Bytes(16, 0));
    es_test::Append(file, index);
    const auto frames = Avi(file);
    ASSERT_EQ(5u, frames.size());
    const uint32_t types[] = {1, 2, 1, 2, 2};
    // Video advances 1000 / 25 = 40 ms a frame. An audio time is that of the chunk's first sample:
    // 64 bytes are 16 samples or 2 ms, and 32 more make 24 samples or 3 ms.
    const uint32_t times[] = {0, 0, 40, 2, 3};  // 4-byte samples at 8000 Hz
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(types[i], frames[i].info.frameType) << i;
        EXPECT_EQ(times[i], frames[i].info.timeStamp) << i;
        EXPECT_EQ(14u, frames[i].info.streamType);
    }
    EXPECT_EQ(3u, frames[0].info.encodeType);
    EXPECT_EQ(0u, frames[0].info.frameSubType);
    EXPECT_EQ(64, frames[0].info.width);
    EXPECT_EQ(48, frames[0].info.height);
    EXPECT_EQ(25, frames[0].info.frameRate);
    // Audio and video are numbered separately: this is the third frame delivered but the second
    // video frame.
    EXPECT_EQ(2, frames[2].info.frameSeq);
    // The frame keeps the 8-byte chunk header in front of the payload, but not the pad byte.
    EXPECT_EQ(8u + kJpeg.size(), frames[0].bytes.size());
    // An audio chunk keeps the subtype of the last video chunk id, 8 with MJPEG.
    EXPECT_EQ(8u, frames[1].info.frameSubType);
    EXPECT_EQ(16u, frames[1].info.encodeType);
    // 32000 bytes a second at 8000 Hz: 32 bits a sample as the byte rate says.
    EXPECT_EQ(32, frames[1].info.bitsPerSample);
    EXPECT_EQ(2, frames[1].info.channels);
    EXPECT_EQ(3, frames[4].info.frameSeq);
    for (unsigned seed = 1; seed < 8; ++seed) {
        EXPECT_EQ(frames, Avi(file, es_test::RandomPieces(file.size(), seed, 40))) << seed;
    }
}

TEST(AviStream, LegacyIndexEndsAFileWithoutOpenDmlIndex)
{
    // Without indx the idx1 chunk ends the file, and the second RIFF part gives nothing. With it,
    // parsing goes on through AVIX, and the ix00 index there yields no frame.
    for (bool openDml : {false, true}) {
        AviOptions o;
        o.openDml = openDml;
        Bytes file = AviHeader(o);
        Chunk(file, "00dc", kJpeg);
        Chunk(file, "idx1", Bytes(16, 0));
        // A second RIFF part.
        es_test::Append(file, Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', 'X'});
        es_test::Append(file, Bytes{'L', 'I', 'S', 'T', 0, 0, 0, 0, 'm', 'o', 'v', 'i'});
        Chunk(file, "00dc", kJpeg);
        Chunk(file, "ix00", Bytes(24, 0));
        Chunk(file, "00dc", kJpeg);
        // Five more bytes let the last chunk out; without them the OpenDML count would be one
        // short.
        file.insert(file.end(), 5, 0);
        EXPECT_EQ(openDml ? 3u : 1u, Avi(file).size()) << openDml;
        EXPECT_EQ(openDml ? 3u : 1u, Avi(file, es_test::RandomPieces(file.size(), 3, 50)).size()) << openDml;
    }
}

TEST(AviStream, TheLastChunkWaitsForFiveMoreBytes)
{
    Bytes file = AviHeader(AviOptions{});
    // An even length avoids the pad byte, so end falls right after the payload and the count of
    // extra bytes is exact.
    Bytes even = kJpeg;
    even.push_back(0);
    Chunk(file, "00dc", even);
    const size_t end = file.size();
    file.insert(file.end(), {'0', '0', 'd', 'c', 0});
    EXPECT_TRUE(Avi(Bytes(file.begin(), file.begin() + end + 4)).empty());
    EXPECT_EQ(1u, Avi(file).size());
}

TEST(AviStream, DamagedAndHostileChunkSizesCutAtTheNextChunk)
{
    // One size ends inside the picture, one is close to the signed 32-bit maximum, and one is -1
    // when read as signed.
    for (uint32_t badSize : {3u, 0x7FFFFFF0u, 0xFFFFFFFFu}) {
        Bytes file = AviHeader(AviOptions{});
        const size_t at = file.size();
        Chunk(file, "00dc", kJpeg);
        for (int i = 0; i < 4; ++i) {
            // Overwrites the size field, which follows the four id bytes, in little-endian order.
            file[at + 4 + i] = static_cast<uint8_t>(badSize >> (8 * i));
        }
        Chunk(file, "01wb", Bytes(16, 5));
        file.insert(file.end(), 5, 0);
        const auto frames = Avi(file, es_test::RandomPieces(file.size(), 5, 100));
        ASSERT_EQ(2u, frames.size()) << badSize;
        // The declared size cannot be used, so the frame runs up to the next chunk id and takes in
        // the pad byte: 8 + 9 + 1 = 18 bytes.
        EXPECT_EQ(2u, frames[0].info.valid);
        // Cut where the audio chunk begins.
        EXPECT_EQ(8u + kJpeg.size() + 1, frames[0].bytes.size()) << badSize;
        EXPECT_EQ(0u, frames[1].info.valid);
        EXPECT_EQ(24u, frames[1].bytes.size());
    }
}

TEST(AviStream, AacGetsAnAdtsHeaderFromTheFormatsExtraBytes)
{
    AviOptions o;
    o.compression = "H264";
    o.formatTag = 255;
    o.sampleRate = 44100;
    o.byteRate = 16000;
    o.extra = {0x12, 0x10};  // low complexity, 44.1 kHz, stereo
    Bytes file = AviHeader(o);
    Chunk(file, "01wb", {0x21, 0x10, 0x05});
    file.insert(file.end(), 5, 0);
    CAVIStream parser;
    CLogicData data;
    data.Init();
    // Copies the body during the callback, so the checks do not depend on the parser's buffer
    // afterwards. Each frame overwrites the one before, so only the last is seen.
    struct Sink : IFrameCallBack {
        int OnFrame(SPFrameInfo* info) override
        {
            body.assign(info->body, info->body + info->bodyLength);
            encodeType = info->encodeType;
            return 0;
        }
        Bytes body;
        uint32_t encodeType = 0;
    } sink;
    es_test::FeedEvenPieces(parser, data, &sink, file);
    // 7 bytes of ADTS header plus 3 of payload: for AAC the AVI chunk header is dropped, unlike
    // for the PCM and MJPEG frames above.
    ASSERT_EQ(10u, sink.body.size());
    EXPECT_EQ(0xFF, sink.body[0]);
    EXPECT_EQ(4, (sink.body[2] >> 2) & 0xF);
    EXPECT_EQ(10, ((sink.body[3] & 3) << 11) | (sink.body[4] << 3) | (sink.body[5] >> 5));
    EXPECT_EQ((Bytes{0x21, 0x10, 0x05}), Bytes(sink.body.begin() + 7, sink.body.end()));
    EXPECT_EQ(26u, sink.encodeType);

    // Without the extra bytes the raw payload goes out.
    o.extra.clear();
    Bytes raw = AviHeader(o);
    Chunk(raw, "01wb", {0x21, 0x10, 0x05});
    raw.insert(raw.end(), 5, 0);
    CAVIStream other;
    CLogicData data2;
    data2.Init();
    es_test::FeedEvenPieces(other, data2, &sink, raw);
    // The sink still holds the 10 bytes of the first run until a new frame arrives, so this also
    // fails if nothing is delivered.
    EXPECT_EQ((Bytes{0x21, 0x10, 0x05}), sink.body);
}

TEST(AviStream, CompressionCodes)
{
    // Packs four characters with the first in the lowest byte, as the code reads from a
    // little-endian file. Going through uint8_t first avoids sign extension where char is signed.
    auto code = [](const char* s) {
        return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8) |
               (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24);
    };
    EXPECT_EQ(1, CAVIStream::GetVideoEncodeType(code("xvid")));
    EXPECT_EQ(1, CAVIStream::GetVideoEncodeType(code("FMP4")));
    EXPECT_EQ(2, CAVIStream::GetVideoEncodeType(code("avc1")));
    EXPECT_EQ(3, CAVIStream::GetVideoEncodeType(code("MJPG")));
    EXPECT_EQ(12, CAVIStream::GetVideoEncodeType(code("hev1")));
    EXPECT_EQ(39, CAVIStream::GetVideoEncodeType(code("DIV3")));
    // An unknown code maps to 0.
    EXPECT_EQ(0, CAVIStream::GetVideoEncodeType(code("ABCD")));
}

TEST(ContainerStreams, FactoryMakesTheParsers)
{
    for (int type : {SP_STREAM_AVI, SP_STREAM_WAV, SP_STREAM_FLV}) {
        // The unique_ptr deletes each parser through its interface at the end of the pass.
        std::unique_ptr<IStreamAnalzyer> parser(CreateStreamAnalyzerByType(type));
        ASSERT_NE(nullptr, parser);
        EXPECT_EQ(type, parser->GetStreamType());
    }
}

}  // namespace
