// ffmpeg's MPEG-4 frames (B frames included) wrapped in the maker's older
// layouts: the parsers must give back the source frames byte for byte, with
// ffprobe's picture types and the right numbering, whatever the cut of the
// input, without writing into it; detection and the chooser must find each
// layout.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>

#include "es_test_util.h"
#include "kx_old_test_util.h"
#include "streamparser/kx_old_stream.h"
#include "streamparser/kxps_stream.h"
#include "streamparser/stream_type.h"
#include "testsupport/ffmpeg_stream.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"

using namespace Korvex::StreamParser;
using es_test::Bytes;
using es_test::Delivered;
using namespace kx_old_test;

namespace {

struct SourceFrame {
    Bytes bytes;
    char pictType;
    bool key;
};

// pos and frames run in parallel: pos[i] is the byte offset in es at which frames[i] starts.
struct Source {
    Bytes es;  // the whole elementary stream
    std::vector<long> pos;
    std::vector<SourceFrame> frames;
};

// 40 frames of 320x240 MPEG-4 with B frames, cut by ffprobe.
const Source& GetSource()
{
    // The clip is encoded once per process, on first use, and shared by the tests. A failed
    // attempt is kept as well: the source then stays without frames and NeedPeer reports it to
    // every later test.
    static Source* source = [] {
        auto* s = new Source;
        testsupport::TempStreams tmp;
        if (!tmp.Ok()) {
            return s;
        }
        s->es = tmp.Encode("s.m4v",
                           "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 40 -c:v mpeg4 -bf 2 -g 12 "
                           "-fflags +bitexact -flags +bitexact -f m4v");
        const auto packets = tmp.Packets("s.m4v", "m4v");
        const auto decoded = tmp.Frames("s.m4v", "m4v");
        for (const auto& p : packets) {
            auto d = decoded.find(p.pos);
            // Each packet must have a decoded picture at the same offset and lie inside the
            // stream. One mismatch empties the list, so the tests are skipped instead of comparing
            // against doubtful frames.
            if (d == decoded.end() || p.pos < 0 || static_cast<size_t>(p.pos + p.size) > s->es.size()) {
                s->frames.clear();
                break;
            }
            s->pos.push_back(p.pos);
            s->frames.push_back(
                {Bytes(s->es.begin() + p.pos, s->es.begin() + p.pos + p.size), d->second.pictType, p.key});
        }
        return s;
    }();
    return *source;
}

// True means the tests cannot run. The programs are looked up first, so no encoding is tried
// without them; fewer than 20 frames counts as a failed clip.
bool NeedPeer()
{
    if (!testsupport::haveProgram("ffmpeg") || !testsupport::haveProgram("ffprobe")) {
        return true;
    }
    return GetSource().frames.size() < 20;
}

// As a macro, the skip expands inside the test body itself, which a helper function could not end.
// The do/while makes it a single statement.
#define REQUIRE_SOURCE()                                                          \
    do {                                                                          \
        if (NeedPeer()) {                                                         \
            QZ_SKIP_WITHOUT_PEER("ffmpeg/ffprobe not installed or no MPEG-4 clip"); \
        }                                                                         \
    } while (0)

// Fills n bytes in steps of 7 from seed, so frames with different seeds can be told apart. Seed 1
// starts 0x55, 8, 15, because the first value, 1, is replaced below.
Bytes Silence(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(seed + i * 7);
    }
    // No byte pattern that could read as a start code.
    for (auto& x : b) {
        if (x <= 1) {
            x = 0x55;
        }
    }
    return b;
}

struct LayoutCase {
    const char* name;
    int kind;
    uint8_t iCode, pCode;
    int iHeader, pHeader;
};

// A and B share header lengths but swap the two codes; C uses A's codes with headers four bytes
// longer. A parser set to the wrong layout would therefore mix up frame types or cut payloads at
// the wrong place.
const LayoutCase kLayouts[] = {
    {"A", SP_OLD_NEW_A, 0xFB, 0xFA, 16, 8},
    {"B", SP_OLD_NEW_B, 0xFA, 0xFB, 16, 8},
    {"C", SP_OLD_NEW_C, 0xFB, 0xFA, 20, 12},
};

// The NEW stream of the source: I frames behind the layout's I code, the
// rest behind its P code; two audio frames before the video and one after
// every fifth frame.
Bytes NewStream(const LayoutCase& c, std::vector<int>* videoAt = nullptr)
{
    Bytes out;
    es_test::Append(out, AudioFrame(8, 7, 4, Silence(160, 1)));
    es_test::Append(out, AudioFrame(8, 7, 4, Silence(160, 2)));
    const auto& frames = GetSource().frames;
    const uint32_t date = PackDate(2025, 6, 1, 12, 0, 0);
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        if (f.key) {
            es_test::Append(out, NewFrame(c.iCode, c.iHeader, 12, f.bytes, 320, 240, 25, date));
        } else {
            es_test::Append(out, NewFrame(c.pCode, c.pHeader, 4, f.bytes));
        }
        if (i % 5 == 4) {
            es_test::Append(out, AudioFrame(8, 7, 4, Silence(160, static_cast<uint8_t>(i))));
        }
    }
    (void)videoAt;
    return out;
}

// A record is built from the frame's bytes alone, with no type or size passed in, so the parser
// has to find both in the MPEG-4 data.
Bytes KxptStream()
{
    Bytes out;
    es_test::Append(out, AudioFrame(8, 7, 4, Silence(160, 1)));
    es_test::Append(out, AudioFrame(8, 7, 4, Silence(160, 2)));
    const auto& frames = GetSource().frames;
    for (size_t i = 0; i < frames.size(); ++i) {
        es_test::Append(out, KxptRecord(frames[i].bytes));
        if (i % 5 == 4) {
            es_test::Append(out, AudioFrame(8, 7, 4, Silence(160, static_cast<uint8_t>(i))));
        }
    }
    return out;
}

// HB chunks of the whole elementary stream, sequence from 5; chunk skip
// (when not negative) is left out; a 16-byte audio frame after every
// fourth chunk.
Bytes HbStream(long skip = -1)
{
    const Bytes& es = GetSource().es;
    Bytes out;
    uint32_t sequence = 5;
    long index = 0;
    // index and sequence advance for a skipped chunk too, so the numbers show a gap: leaving out
    // chunk 3 makes the sequence run 7, 9. Chunks cut the stream every 1024 bytes without regard
    // to frame borders.
    for (size_t at = 0; at < es.size(); at += 1024, ++index, ++sequence) {
        if (index != skip) {
            es_test::Append(out, HbChunk(es, at, sequence));
        }
        if (index % 4 == 3) {
            es_test::Append(out, AudioFrame(16, 7, 4, Silence(160, static_cast<uint8_t>(index))));
        }
    }
    return out;
}

std::vector<Delivered> Video(const std::vector<Delivered>& frames)
{
    std::vector<Delivered> v;
    for (const auto& f : frames) {
        if (f.info.frameType == SP_FRAME_VIDEO) {
            v.push_back(f);
        }
    }
    return v;
}

// videoOnly: audio frames that come before the first video header are
// delivered by the chooser when they arrive in an earlier block, by the
// chosen parser (with its own stream type and numbering) otherwise.
void ExpectCutsAgree(const std::function<std::unique_ptr<IStreamAnalzyer>()>& make, const Bytes& stream,
                     bool videoOnly = false)
{
    // The stream fed in one go gives the reference; four seeded random cuts must then give equal
    // frames. Each run needs a new parser from make, since a used one keeps its counters and
    // buffered bytes. make has to return a parser that is ready to be fed.
    auto whole = make();
    auto pick = [&](std::vector<Delivered> v) { return videoOnly ? Video(v) : v; };
    const auto reference = pick(es_test::Feed(*whole, stream));
    for (unsigned seed = 1; seed <= 4; ++seed) {
        auto cut = make();
        const auto frames = pick(es_test::Feed(*cut, stream, es_test::RandomPieces(stream.size(), seed, seed * 700)));
        ASSERT_EQ(frames.size(), reference.size()) << "seed " << seed;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_TRUE(frames[i] == reference[i]) << "seed " << seed << " frame " << i;
        }
    }
}

class NewLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(NewLayouts, FramesComeBackWithTheirTypesSizesAndNumbers)
{
    REQUIRE_SOURCE();
    const LayoutCase& c = GetParam();
    const auto& src = GetSource().frames;
    const Bytes stream = NewStream(c);
    CNewStream parser(c.kind);
    const auto frames = FeedReadOnly(parser, stream);
    const auto video = Video(frames);
    ASSERT_EQ(video.size(), src.size());
    for (size_t i = 0; i < video.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const auto& f = video[i];
        // Delivered bytes include the layout's header, so the source frame begins after 16 or 8
        // bytes for A and B, and after 20 or 12 for C.
        const int header = src[i].key ? c.iHeader : c.pHeader;
        ASSERT_EQ(f.bytes.size(), src[i].bytes.size() + static_cast<size_t>(header));
        EXPECT_TRUE(std::equal(src[i].bytes.begin(), src[i].bytes.end(), f.bytes.begin() + header));
        // The layout has just two codes, so B frames come back as subtype 1 together with P
        // frames.
        EXPECT_EQ(f.info.frameSubType, src[i].pictType == 'I' ? 0u : 1u);
        EXPECT_EQ(f.info.width, 320);
        EXPECT_EQ(f.info.height, 240);
        EXPECT_EQ(f.info.frameRate, 25);
        EXPECT_EQ(f.info.encodeType, 1u);
        // Video and audio are numbered separately, each from 1, so audio frames in between leave
        // no gaps here.
        EXPECT_EQ(f.info.frameSeq, static_cast<int32_t>(i + 1));
        EXPECT_EQ(f.info.streamType, 4u);
        EXPECT_EQ(f.info.valid, 0u);
        EXPECT_EQ(f.info.month, 6u);
    }
    int audio = 0;
    for (const auto& f : frames) {
        if (f.info.frameType == SP_FRAME_AUDIO) {
            ++audio;
            EXPECT_EQ(f.info.frameSeq, audio);
            EXPECT_EQ(f.info.bodyLength, 160);
            EXPECT_EQ(f.info.samplesPerSec, 16000);
            EXPECT_EQ(f.info.bitsPerSample, 8);
        }
    }
    // Two audio frames lead the stream and one follows every fifth picture: 40 pictures give 2 + 8
    // = 10.
    EXPECT_EQ(audio, 2 + static_cast<int>(src.size() / 5));
    ExpectCutsAgree([&] { return std::make_unique<CNewStream>(c.kind); }, stream);
}

// The layout's name becomes part of the test name, so names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, NewLayouts, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<LayoutCase>& i) { return std::string(i.param.name); });

TEST(KxptPeer, RecordsGiveFfprobesPictureTypesAndTheLastIFramesSize)
{
    REQUIRE_SOURCE();
    const auto& src = GetSource().frames;
    const Bytes stream = KxptStream();
    CKXPTStream parser;
    const auto frames = FeedReadOnly(parser, stream);
    const auto video = Video(frames);
    ASSERT_EQ(video.size(), src.size());
    for (size_t i = 0; i < video.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const auto& f = video[i];
        // Eight bytes of record header stay in front of each delivered frame, whatever its type.
        ASSERT_EQ(f.bytes.size(), src[i].bytes.size() + 8);
        EXPECT_TRUE(std::equal(src[i].bytes.begin(), src[i].bytes.end(), f.bytes.begin() + 8));
        EXPECT_EQ(f.info.frameSubType, src[i].pictType == 'I' ? 0u : 1u);
        EXPECT_EQ(f.info.width, 320);
        EXPECT_EQ(f.info.height, 240);
        EXPECT_EQ(f.info.frameSeq, static_cast<int32_t>(i + 1));
        EXPECT_EQ(f.info.streamType, 3u);
        EXPECT_EQ(f.info.valid, 0u);
    }
    for (const auto& f : frames) {
        if (f.info.frameType == SP_FRAME_AUDIO) {
            // Audio between the records keeps the general audio type, unlike the NEW and HB
            // layouts, where it takes the type of the stream around it.
            EXPECT_EQ(f.info.streamType, static_cast<uint32_t>(SP_STREAM_AUDIO));
        }
    }
    ExpectCutsAgree([] { return std::make_unique<CKXPTStream>(); }, stream);
}

TEST(HbPeer, ChunksJoinIntoTheSourceFrames)
{
    REQUIRE_SOURCE();
    const auto& src = GetSource().frames;
    const Bytes stream = HbStream();
    CHBStream parser;
    // Init has to succeed before the first bytes are fed, which is why the factory passed to
    // ExpectCutsAgree below calls it as well.
    ASSERT_EQ(parser.Init(), 0);
    const auto frames = FeedReadOnly(parser, stream);
    const auto video = Video(frames);
    // The last frame ends with the zero padding of the last chunk.
    ASSERT_EQ(video.size(), src.size());
    for (size_t i = 0; i < video.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const auto& f = video[i];
        // A frame ends where the next one begins, so just the last can pick up padding. It is
        // compared as a prefix, the others in full.
        if (i + 1 < video.size()) {
            EXPECT_EQ(f.bytes, src[i].bytes);
        } else {
            ASSERT_GE(f.bytes.size(), src[i].bytes.size());
            EXPECT_TRUE(std::equal(src[i].bytes.begin(), src[i].bytes.end(), f.bytes.begin()));
        }
        // Chunks carry the plain elementary stream, so the picture type is read from the video
        // itself and B frames can be told from P frames as subtype 2.
        EXPECT_EQ(f.info.frameSubType, src[i].pictType == 'I' ? 0u : src[i].pictType == 'P' ? 1u : 2u);
        EXPECT_EQ(f.info.width, 320);
        EXPECT_EQ(f.info.height, 240);
        EXPECT_EQ(f.info.frameRate, 25);
        EXPECT_EQ(f.info.streamType, 5u);
    }
    int audio = 0;
    for (const auto& f : frames) {
        if (f.info.frameType == SP_FRAME_AUDIO) {
            EXPECT_EQ(f.info.frameSeq, ++audio);
            EXPECT_EQ(f.info.streamType, 5u);
        }
    }
    EXPECT_GT(audio, 0);
    ExpectCutsAgree([] {
        auto p = std::make_unique<CHBStream>();
        p->Init();
        return p;
    }, stream);
}

TEST(HbPeer, AMissingChunkResumesAtTheNextIFrame)
{
    REQUIRE_SOURCE();
    const auto& source = GetSource();
    // The gap falls after the second I frame has begun.
    size_t second = 1;
    while (second < source.frames.size() && source.frames[second].pictType != 'I') {
        ++second;
    }
    ASSERT_LT(second, source.frames.size());
    const long skip = source.pos[second] / 1024 + 1;
    const Bytes stream = HbStream(skip);
    CHBStream parser;
    ASSERT_EQ(parser.Init(), 0);
    const auto video = Video(FeedReadOnly(parser, stream));
    // Chunk skip + 1 breaks the sequence, chunk skip + 2 restarts, and the
    // inner stream begins again with chunk skip + 3.
    const long restart = (skip + 3) * 1024;
    size_t firstAfter = 0;
    while (firstAfter < source.frames.size() &&
           !(source.pos[firstAfter] >= restart && source.frames[firstAfter].pictType == 'I')) {
        ++firstAfter;
    }
    ASSERT_LT(firstAfter, source.frames.size());
    size_t k = 0;
    while (k < video.size() && video[k].bytes != source.frames[firstAfter].bytes) {
        ++k;
    }
    ASSERT_LT(k, video.size());
    // Before it: source frames in order, all ending before the gap, the
    // first of them all there.
    ASSERT_GE(k, second);
    size_t at = 0;
    for (size_t j = 0; j < k; ++j) {
        // at moves forward only, so delivered frames must keep the source order and cannot match
        // the same source frame twice. Source frames may be passed over, as those cut by the gap
        // are missing.
        while (at < firstAfter && source.frames[at].bytes != video[j].bytes) {
            ++at;
        }
        ASSERT_LT(at, firstAfter) << "frame " << j << " is no source frame before the gap";
        // A frame that reaches past the start of the gap would contain bytes the parser never
        // received, so it must not be delivered.
        EXPECT_LE(source.pos[at] + static_cast<long>(source.frames[at].bytes.size()), skip * 1024);
        ++at;
    }
    // From the first I frame after the gap every frame comes.
    ASSERT_EQ(video.size() - k, source.frames.size() - firstAfter);
    // The last source frame is left out of the comparison because its delivered copy ends with the
    // padding of the final chunk.
    for (size_t i = firstAfter; i + 1 < source.frames.size(); ++i, ++k) {
        EXPECT_EQ(video[k].bytes, source.frames[i].bytes) << "frame " << i;
    }
}

// make is a function so that the stream is built when the test runs, after REQUIRE_SOURCE, and not
// while the case table is initialised. kind is the layout the chooser must settle on, type the
// stream type it must then report.
struct ChooserCase {
    const char* name;
    std::function<Bytes()> make;
    int kind;
    int type;
};

class Chooser : public ::testing::TestWithParam<ChooserCase> {};

TEST_P(Chooser, DetectionGivesTheOldTypeAndTheChooserTheRightParser)
{
    REQUIRE_SOURCE();
    const ChooserCase& c = GetParam();
    const Bytes stream = c.make();
    {
        CStreamTypeDetector detector;
        CLogicData data;
        data.Init();
        data.Attach(stream.data(), static_cast<int32_t>(stream.size()));
        EXPECT_EQ(detector.Detect(&data), SP_STREAM_KX_OLD);
    }
    std::unique_ptr<IStreamAnalzyer> made(CreateStreamAnalyzerByType(SP_STREAM_KX_OLD));
    ASSERT_NE(made, nullptr);
    // Before any data the chooser has no layout and reports type 0; after feeding, the same call
    // returns the type of the parser it picked.
    EXPECT_EQ(made->GetStreamType(), 0);
    // The unchecked cast depends on the factory making a CKXOldStream for SP_STREAM_KX_OLD.
    auto* chooser = static_cast<CKXOldStream*>(made.get());
    const auto frames = FeedReadOnly(*chooser, stream);
    EXPECT_EQ(chooser->Kind(), c.kind);
    EXPECT_EQ(chooser->GetStreamType(), c.type);
    EXPECT_EQ(Video(frames).size(), GetSource().frames.size());
    // The leading audio comes through the chosen parser.
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].info.frameType, static_cast<uint32_t>(SP_FRAME_AUDIO));
    // The first audio frame must have number 1 and offset 0, so the bytes seen before the layout
    // was known are neither lost nor counted twice.
    EXPECT_EQ(frames[0].info.frameSeq, 1);
    EXPECT_EQ(frames[0].offset, 0);
    const uint32_t audioType =
        c.kind == SP_OLD_KXPT ? static_cast<uint32_t>(SP_STREAM_AUDIO) : static_cast<uint32_t>(c.type);
    EXPECT_EQ(frames[0].info.streamType, audioType);
    // Only video is compared here, because the cut decides which parser delivers the leading
    // audio.
    ExpectCutsAgree([] { return std::unique_ptr<IStreamAnalzyer>(new CKXOldStream); }, stream, true);
}

// HbStream begins with a chunk, but the chooser test expects the first delivered frame to be
// audio, so two audio frames are put in front.
Bytes HbWithLeadingAudio()
{
    Bytes out = AudioFrame(16, 7, 4, Silence(160, 9));
    es_test::Append(out, AudioFrame(16, 7, 4, Silence(160, 10)));
    es_test::Append(out, HbStream());
    return out;
}

const ChooserCase kChooserCases[] = {
    {"new_a", [] { return NewStream(kLayouts[0]); }, SP_OLD_NEW_A, 4},
    {"new_b", [] { return NewStream(kLayouts[1]); }, SP_OLD_NEW_B, 4},
    {"new_c", [] { return NewStream(kLayouts[2]); }, SP_OLD_NEW_C, 4},
    {"kxpt", KxptStream, SP_OLD_KXPT, 3},
    {"hb", HbWithLeadingAudio, SP_OLD_HB, 5},
};

INSTANTIATE_TEST_SUITE_P(Streams, Chooser, ::testing::ValuesIn(kChooserCases),
                         [](const ::testing::TestParamInfo<ChooserCase>& i) { return std::string(i.param.name); });

// The source frames as the maker's program stream, one pack each, the
// stream map with its descriptors in front of every I frame: ffprobe finds
// the same packets, and the pack parser gives each frame back with its
// type, size from the descriptor and a date that follows its time stamps.
TEST(KxpsPeer, PacksGiveTheFramesFfprobeFinds)
{
    REQUIRE_SOURCE();
    const auto& src = GetSource().frames;
    // The last second of a year is a strict start for the clock: time added wrongly would carry
    // into every date field.
    const uint32_t date = PackDate(2025, 12, 31, 23, 59, 59);
    Bytes stream;
    for (size_t i = 0; i < src.size(); ++i) {
        es_test::Append(stream, PackHeader());
        if (src[i].key) {
            es_test::Append(stream, StreamMap(320, 240, 25, 1, date));
        }
        // Time stamps tick at 90 kHz, so 3600 is 40 ms, one picture at 25 per second. The first
        // picture stands at 90000 / 90 = 1000 ms and the next at 1040.
        es_test::Append(stream, Pes(0xE0, 90000 + 3600 * i, src[i].bytes));
    }
    testsupport::TempStreams tmp;
    ASSERT_TRUE(tmp.Ok());
    const std::string path = (tmp.Dir() / "k.mpg").string();
    {
        // The inner block closes the file, so its buffered bytes are on disk before ffprobe opens
        // it.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    }
    const auto packets = tmp.Packets("k.mpg", "mpeg");
    ASSERT_EQ(packets.size(), src.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        // ffprobe's packet sizes confirm that the packs built here are valid program stream, apart
        // from what the parser makes of them.
        EXPECT_EQ(packets[i].size, static_cast<long>(src[i].bytes.size())) << i;
    }
    CKXPSStream parser;
    const auto frames = FeedReadOnly(parser, stream);
    ASSERT_EQ(frames.size(), src.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        // Unlike the older layouts with a header in front, the pack parser delivers the picture
        // bytes alone, without pack or PES headers.
        EXPECT_EQ(frames[i].bytes, src[i].bytes);
        EXPECT_EQ(frames[i].info.frameLength, static_cast<int32_t>(src[i].bytes.size()));
        EXPECT_EQ(frames[i].info.frameSubType, src[i].key ? 0u : 1u);
        EXPECT_EQ(frames[i].info.width, 320);
        EXPECT_EQ(frames[i].info.height, 240);
        EXPECT_EQ(frames[i].info.frameSeq, static_cast<int32_t>(i + 1));
        EXPECT_EQ(frames[i].info.timeStamp, static_cast<uint32_t>((90000 + 3600 * i) / 90));
    }
    // Each stream map sets the clock again; frames after it add their time.
    size_t lastKey = src.size() - 1;
    while (lastKey > 0 && !src[lastKey].key) {
        --lastKey;
    }
    // Counts the pictures since the last stream map at 40 ms each: with 40 pictures and the last
    // key frame at 36, that is 3 * 40 = 120 ms. The check below keeps it under a second, so the
    // expected time stays at second 59.
    const uint32_t later = static_cast<uint32_t>((src.size() - 1 - lastKey) * 40);
    ASSERT_LT(later, 1000u);
    EXPECT_EQ(frames.back().info.second, 59u);
    EXPECT_EQ(frames.back().info.millisecond, later);
    ExpectCutsAgree([] { return std::make_unique<CKXPSStream>(); }, stream);
}

}  // namespace
