// ffmpeg's H.264 access units (B frames included) wrapped as KAER packets
// and LIYUAN frames: the frames must come back with the source's bytes,
// ffprobe's picture types and the right numbering, whatever the cut of the
// input, without writing into it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "es_test_util.h"
#include "file_test_util.h"
#include "kx_old_test_util.h"
#include "streamparser/file_parse_base.h"
#include "streamparser/sp_result.h"
#include "streamparser/star_stream.h"
#include "streamparser/stream_type.h"
#include "streamparser/vendor_streams.h"
#include "testsupport/ffmpeg_stream.h"
#include "testsupport/files.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"

using namespace Korvex::StreamParser;
using es_test::Bytes;
using es_test::Delivered;
using namespace kx_old_test;

namespace {

// bytes is the unit as it stands in the encoded stream, start codes included; LiyuanBody works
// from the split nals instead.
struct AccessUnit {
    Bytes bytes;
    char pictType;
    std::vector<Bytes> nals;  // each without its start code
};

struct H264Source {
    std::vector<AccessUnit> units;
};

// Finds each 00 00 01 and takes the bytes up to the next one. A four-byte start code matches at
// its last three bytes, so its first zero ends up behind the previous unit and the trim removes
// it: in 00 00 00 01 67 AA 00 00 00 01 68 the first unit runs from 4 to 7 and is cut to 67 AA. An
// H.264 unit never ends in a zero byte, so no payload is lost.
std::vector<Bytes> SplitNals(const Bytes& au)
{
    std::vector<size_t> starts;  // first byte after each start code
    for (size_t i = 0; i + 3 <= au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            starts.push_back(i + 3);
        }
    }
    std::vector<Bytes> nals;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : au.size();
        while (end > starts[k] && au[end - 1] == 0) {
            --end;
        }
        nals.emplace_back(au.begin() + starts[k], au.begin() + end);
    }
    return nals;
}

// Encoded once, on the first call, and shared by the tests through a pointer that is not deleted.
// After a failed setup or a packet that cannot be matched the unit list is empty, and REQUIRE_H264
// catches that by its count of 20.
const H264Source& GetH264()
{
    static H264Source* source = [] {
        auto* s = new H264Source;
        testsupport::TempStreams tmp;
        if (!tmp.Ok()) {
            return s;
        }
        const Bytes es = tmp.Encode("s.h264",
                                    "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 40 -pix_fmt yuv420p "
                                    "-c:v libx264 -bf 2 -g 12 -f h264");
        const auto packets = tmp.Packets("s.h264", "h264");
        const auto decoded = tmp.Frames("s.h264", "h264");
        for (const auto& p : packets) {
            auto d = decoded.find(p.pos);
            if (d == decoded.end() || p.pos < 0 || static_cast<size_t>(p.pos + p.size) > es.size()) {
                s->units.clear();
                break;
            }
            AccessUnit u;
            u.bytes.assign(es.begin() + p.pos, es.begin() + p.pos + p.size);
            u.pictType = d->second.pictType;
            u.nals = SplitNals(u.bytes);
            s->units.push_back(u);
        }
        return s;
    }();
    return *source;
}

// Has to run before the units are indexed. It is a macro rather than a function, so a return made
// by the skip leaves the test itself.
#define REQUIRE_H264()                                                              \
    do {                                                                            \
        if (!testsupport::haveProgram("ffmpeg") || !testsupport::haveProgram("ffprobe") || \
            GetH264().units.size() < 20) {                                          \
            QZ_SKIP_WITHOUT_PEER("ffmpeg/ffprobe with libx264 not installed");      \
        }                                                                           \
    } while (0)

uint32_t SubTypeOf(char pict) { return pict == 'I' ? 0u : pict == 'P' ? 1u : 2u; }

// One KAER packet: frame id, hundredths, kind byte, payload.
Bytes KaerPacket(uint16_t id, uint8_t hundredths, uint8_t kind, const Bytes& payload)
{
    // The header takes 12 bytes: id at 0, filler from 2, hundredths at 8, kind at 9 and a 16-bit
    // length at 10. Where the start code stands apart the length counts its four bytes too, so 320
    // bytes of audio are stated as 324.
    Bytes b;
    PutLe16(b, id);
    b.resize(8, 0x11);
    b.push_back(hundredths);
    b.push_back(kind);
    const bool startCodeApart = kind == 0x50 || (kind & 0x80) != 0;
    PutLe16(b, static_cast<uint32_t>(payload.size() + (startCodeApart ? 4 : 0)));
    if (startCodeApart) {
        es_test::Append(b, {0, 0, 0, 1});
    }
    es_test::Append(b, payload);
    return b;
}

// Access unit i as three packets of frame id i: the first carries the
// unit's own leading start code in the packet's start-code place, the
// others mark the start code as apart. Every fifth unit is followed by an
// A-law audio frame.
Bytes KaerStream(int hundredthsStep, std::vector<Bytes>* raws = nullptr)
{
    Bytes out = {'K', 'A', 'E', 'R'};
    const auto& units = GetH264().units;
    // Ids start at 100 and the audio packet takes one of its own, so neighbouring frames never
    // share an id: unit 4 has 104, its audio 105 and unit 5 has 106. Packets with the same id are
    // joined into one frame.
    uint16_t id = 100;
    for (size_t i = 0; i < units.size(); ++i, ++id) {
        const Bytes& au = units[i].bytes;
        if (au.size() < 8 || !(au[0] == 0 && au[1] == 0 && au[2] == 0 && au[3] == 1)) {
            ADD_FAILURE() << "unit " << i << " does not start with a four-byte start code";
            return {};
        }
        // The counter wraps each second: with a step of 4, unit 24 has 96 and unit 25 has 0 again.
        const uint8_t t = static_cast<uint8_t>((i * hundredthsStep) % 100);
        // The four bytes of the start code are left out of the division and given to the first
        // piece. A unit of 104 bytes gives third = 33 and pieces of 37, 33 and 34, which join to
        // the unit without loss.
        const size_t third = (au.size() - 4) / 3;
        Bytes raw;
        es_test::Append(raw, KaerPacket(id, t, 0x00, Bytes(au.begin(), au.begin() + 4 + third)));
        es_test::Append(raw, KaerPacket(id, t, 0x80, Bytes(au.begin() + 4 + third, au.begin() + 4 + 2 * third)));
        es_test::Append(raw, KaerPacket(id, t, 0x80, Bytes(au.begin() + 4 + 2 * third, au.end())));
        // Only video is recorded, so raws[i] stays in step with units[i].
        if (raws != nullptr) {
            raws->push_back(raw);
        }
        es_test::Append(out, raw);
        if (i % 5 == 4) {
            ++id;
            es_test::Append(out, KaerPacket(id, t, 0x50, Bytes(320, 0xD5)));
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

// The reference is the same parser type fed in one piece, so this shows only that the cut does not
// matter. Whether the frames are right is checked by the tests themselves.
void ExpectCutsAgree(const std::function<std::unique_ptr<IStreamAnalzyer>()>& make, const Bytes& stream)
{
    auto whole = make();
    const auto reference = es_test::Feed(*whole, stream);
    for (unsigned seed = 1; seed <= 4; ++seed) {
        auto cut = make();
        const auto frames = es_test::Feed(*cut, stream, es_test::RandomPieces(stream.size(), seed, seed * 900));
        ASSERT_EQ(frames.size(), reference.size()) << "seed " << seed;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_TRUE(frames[i] == reference[i]) << "seed " << seed << " frame " << i;
        }
    }
}

// A step of 4 hundredths is 25 frames a second. All units come back, the last included: with 40
// units the final one, number 39, is followed by an audio packet with another id.
TEST(KaerPeer, ThreePacketsOfOneIdMakeOneFrameAtRate25)
{
    REQUIRE_H264();
    const auto& units = GetH264().units;
    std::vector<Bytes> raws;
    const Bytes stream = KaerStream(4, &raws);
    ASSERT_FALSE(stream.empty());
    {
        CStreamTypeDetector detector;
        CLogicData data;
        data.Init();
        data.Attach(stream.data(), static_cast<int32_t>(stream.size()));
        EXPECT_EQ(detector.Detect(&data), SP_STREAM_KAER);
    }
    std::unique_ptr<IStreamAnalzyer> parser(CreateStreamAnalyzerByType(SP_STREAM_KAER));
    ASSERT_NE(parser, nullptr);
    const auto frames = FeedReadOnly(*parser, stream);
    const auto video = Video(frames);
    ASSERT_EQ(video.size(), units.size());
    for (size_t i = 0; i < video.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const auto& f = video[i];
        // Frame bytes: the raw packets, then the joined payload.
        ASSERT_EQ(f.info.frameLength, static_cast<int32_t>(raws[i].size()));
        // frameLength covers the three raw packets, bodyLength only the joined unit. For a
        // 104-byte unit the packets take 104 + 3 * 12 + 2 * 4 = 148 bytes; the 4s are the start
        // codes written apart, which must not enter the body.
        EXPECT_EQ(Bytes(f.bytes.begin(), f.bytes.end()), raws[i]);
        EXPECT_EQ(f.info.bodyLength, static_cast<int32_t>(units[i].bytes.size()));
        EXPECT_EQ(f.info.frameSubType, SubTypeOf(units[i].pictType));
        EXPECT_EQ(f.info.width, 320);
        EXPECT_EQ(f.info.height, 240);
        EXPECT_EQ(f.info.frameRate, 25);
        EXPECT_EQ(f.info.frameSeq, static_cast<int32_t>(i + 1));
        EXPECT_EQ(f.info.streamType, 148u);
        EXPECT_EQ(f.info.valid, 0u);
    }
    int audio = 0;
    for (const auto& f : frames) {
        if (f.info.frameType == SP_FRAME_AUDIO) {
            ++audio;
            EXPECT_EQ(f.info.encodeType, 14u);
            EXPECT_EQ(f.info.samplesPerSec, 8000);
            EXPECT_EQ(f.info.bodyLength, 320);
        }
    }
    EXPECT_EQ(audio, static_cast<int>(units.size() / 5));
    ExpectCutsAgree([] { return std::make_unique<CKaerStream>(); }, stream);
}

// The body of each frame is checked through a collector that keeps it.
class BodyCollector : public IFrameCallBack {
public:
    // Copies the body while the callback runs, so the checks do not depend on the parser's buffers
    // later. The pointers inside the stored infos are plain copies and should not be followed. A
    // null body gives an empty entry, which keeps infos and bodies at the same index.
    int OnFrame(SPFrameInfo* info) override
    {
        infos.push_back(*info);
        bodies.emplace_back(info->body, info->body + (info->body != nullptr ? info->bodyLength : 0));
        return 0;
    }
    std::vector<SPFrameInfo> infos;
    std::vector<Bytes> bodies;
};

// Feeds the whole stream in one piece. ParseEnd follows ParseData on the same data and sink, which
// gives the parser its chance to hand over what it still holds. infos must not be null.
std::vector<Bytes> FeedBodies(IStreamAnalzyer& parser, const Bytes& stream, std::vector<SPFrameInfo>* infos)
{
    CLogicData data;
    data.Init();
    BodyCollector sink;
    data.Attach(stream.data(), static_cast<int32_t>(stream.size()));
    parser.ParseData(&data, &sink);
    parser.ParseEnd(&data, &sink);
    *infos = sink.infos;
    return sink.bodies;
}

TEST(KaerPeer, TheBodyIsTheSourceUnitAndTheRateFollowsTheTimeCounter)
{
    REQUIRE_H264();
    const auto& units = GetH264().units;
    // Five hundredths per frame: 20 frames a second once a second has
    // been counted.
    const Bytes stream = KaerStream(5);
    CKaerStream parser;
    std::vector<SPFrameInfo> infos;
    const auto bodies = FeedBodies(parser, stream, &infos);
    // k walks over all frames and v over the pictures alone. An audio packet carries the
    // hundredths of the unit before it, so it adds nothing to the counted time.
    size_t v = 0;
    for (size_t k = 0; k < infos.size(); ++k) {
        if (infos[k].frameType != SP_FRAME_VIDEO) {
            continue;
        }
        ASSERT_LT(v, units.size());
        EXPECT_EQ(bodies[k], units[v].bytes) << v;
        // The sum passes 99 with the 21st frame (20 steps of 5).
        EXPECT_EQ(infos[k].frameRate, v < 20 ? 25 : 20) << v;
        ++v;
    }
    EXPECT_EQ(v, units.size());
}

// A LIYUAN body: each unit behind four bytes that carry its length where
// the reader looks for it; SPS units are cut to the 16 bytes the format
// gives them.
Bytes LiyuanBody(const AccessUnit& au, std::vector<Bytes>* expected)
{
    Bytes body;
    for (const auto& nal : au.nals) {
        Bytes unit = {0, 0, 0, 1};
        es_test::Append(unit, nal);
        const int type = nal[0] & 0x1F;
        Bytes prefix(4, 0x77);
        prefix[3] = 0xEE;
        if (type == 7) {
            // The 16 bytes include the start code. A shorter SPS would be filled with zeros, and
            // expected receives the same resized unit.
            unit.resize(16);
        } else if ((type == 1 || type == 5) && nal.size() > 1 && nal[1] <= 128) {
            // This form stores the length less one, at offsets 1 and 2; the other stores the full
            // length at 0 and 1. A 300-byte unit gives 299 = 0x012B here, so the prefix is 77 2B
            // 01 EE; in the other form it is 2C 01 77 EE. A slice of a single byte has no nal[1]
            // and takes the other form.
            const uint32_t v = static_cast<uint32_t>(unit.size() - 1);
            prefix[1] = static_cast<uint8_t>(v);
            prefix[2] = static_cast<uint8_t>(v >> 8);
        } else if (type == 1 || type == 5 || type == 8) {
            const uint32_t v = static_cast<uint32_t>(unit.size());
            prefix[0] = static_cast<uint8_t>(v);
            prefix[1] = static_cast<uint8_t>(v >> 8);
        } else {
            // Other units are not taken.
            es_test::Append(body, prefix);
            es_test::Append(body, unit);
            continue;
        }
        expected->push_back(unit);
        es_test::Append(body, prefix);
        es_test::Append(body, unit);
    }
    return body;
}

// The 16-byte header holds the body size at 4 and the kind at 11; the size counts neither header
// nor trailer. A bad trailer is also four bytes long, so the sizes still add up and only the
// trailer's content is wrong.
Bytes LiyuanFrame(const Bytes& body, uint8_t kind = 0x40, bool trailer = true)
{
    Bytes f = {'N', 'W', 'J', 'K'};
    PutLe32(f, static_cast<uint32_t>(body.size()));
    f.resize(16, 0);
    f[11] = kind;
    es_test::Append(f, body);
    if (trailer) {
        es_test::Append(f, {'n', 'w', 'j', 'k'});
    } else {
        es_test::Append(f, {'x', 'x', 'x', 'x'});
    }
    return f;
}

TEST(LiyuanPeer, FramesGiveTheirUnitsAndABadTrailerIsDamaged)
{
    REQUIRE_H264();
    const auto& units = GetH264().units;
    Bytes stream;
    std::vector<Bytes> expected;
    const size_t broken = 7;
    for (size_t i = 0; i < units.size(); ++i) {
        std::vector<Bytes> nals;
        es_test::Append(stream, LiyuanFrame(LiyuanBody(units[i], &nals), 0x40, i != broken));
        Bytes joined;
        for (const auto& n : nals) {
            es_test::Append(joined, n);
        }
        expected.push_back(joined);
    }
    {
        CStreamTypeDetector detector;
        CLogicData data;
        data.Init();
        data.Attach(stream.data(), static_cast<int32_t>(stream.size()));
        EXPECT_EQ(detector.Detect(&data), SP_STREAM_LIYUAN);
    }
    CLiyuanStream parser;
    std::vector<SPFrameInfo> infos;
    const auto bodies = FeedBodies(parser, stream, &infos);
    // The broken frame is damaged up to the next trailer: it swallows the
    // next frame's head, so that frame is lost with it.
    ASSERT_EQ(infos.size(), units.size() - 1);
    // With 40 units, frame 7 comes back damaged, frame 8 is lost and 39 entries are delivered.
    // From frame 9 on, k is one behind i.
    size_t k = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        if (i == broken + 1) {
            continue;
        }
        SCOPED_TRACE("frame " + std::to_string(i));
        const auto& f = infos[k];
        if (i == broken) {
            EXPECT_EQ(f.valid, static_cast<uint32_t>(SP_VALID_DAMAGED));
            EXPECT_GT(f.frameLength, static_cast<int32_t>(expected[i].size()));
            ++k;
            continue;
        }
        EXPECT_EQ(f.valid, 0u);
        EXPECT_EQ(bodies[k], expected[i]);
        EXPECT_EQ(f.frameSubType, SubTypeOf(units[i].pictType));
        EXPECT_EQ(f.streamType, 147u);
        ++k;
    }
    ExpectCutsAgree([] { return std::make_unique<CLiyuanStream>(); }, stream);
}

// STAR blocks of up to five access units, 40 ms apart, each unit's
// entry saying I or P by ffprobe's key flag (B frames as P).
Bytes StarStream(const std::vector<AccessUnit>& units)
{
    // The block head takes 20 bytes and each entry another 20. All entries stand before the first
    // unit, so in a full block the pictures begin at offset 120, and each is found by adding up
    // the sizes before it.
    Bytes out;
    for (size_t at = 0; at < units.size(); at += 5) {
        const size_t n = std::min<size_t>(5, units.size() - at);
        Bytes block = {'F', 'G', 'G', 'F', 0, 0, 0, 0};
        // Times are split into a block base and an offset: unit 7 lies in the block that starts at
        // unit 5, with base 1000 + 200 and offset 80, which makes 1280.
        PutLe32(block, static_cast<uint32_t>(1000 + at * 40));
        PutLe32(block, 0);
        PutLe16(block, static_cast<uint32_t>(n));
        PutLe16(block, 0);
        for (size_t k = 0; k < n; ++k) {
            const auto& u = units[at + k];
            PutLe32(block, static_cast<uint32_t>(u.bytes.size()));
            PutLe32(block, static_cast<uint32_t>(k * 40));
            es_test::Append(block, {'x', '2', '6', '4', 0, 0});
            PutLe16(block, 320);
            PutLe16(block, 240);
            PutLe16(block, u.pictType == 'I' ? 3 : 2);
        }
        for (size_t k = 0; k < n; ++k) {
            es_test::Append(block, units[at + k].bytes);
        }
        es_test::Append(out, block);
    }
    return out;
}

TEST(StarPeer, IndexBlocksGiveTheSourceFramesAtTheirRate)
{
    REQUIRE_H264();
    const auto& units = GetH264().units;
    const Bytes stream = StarStream(units);
    {
        CStreamTypeDetector detector;
        CLogicData data;
        data.Init();
        data.Attach(stream.data(), static_cast<int32_t>(stream.size()));
        EXPECT_EQ(detector.Detect(&data), SP_STREAM_STAR);
    }
    std::unique_ptr<IStreamAnalzyer> parser(CreateStreamAnalyzerByType(SP_STREAM_STAR));
    ASSERT_NE(parser, nullptr);
    const auto frames = FeedReadOnly(*parser, stream);
    ASSERT_EQ(frames.size(), units.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(frames[i].bytes, units[i].bytes);
        EXPECT_EQ(frames[i].info.frameSubType, units[i].pictType == 'I' ? 0u : 1u);
        EXPECT_EQ(frames[i].info.encodeType, static_cast<uint32_t>(SP_ENCODE_H264));
        EXPECT_EQ(frames[i].info.frameRate, 25);
        EXPECT_EQ(frames[i].info.timeStamp, static_cast<uint32_t>(1000 + i * 40));
        EXPECT_EQ(frames[i].info.frameSeq, static_cast<int32_t>(i + 1));
        EXPECT_EQ(frames[i].info.streamType, 146u);
    }
    ExpectCutsAgree([] { return std::make_unique<CStarStream>(); }, stream);
}

}  // namespace

namespace {

// A file of the stream indexed by the format's file parser: every video
// frame read back equals what indexing reported, its bodies joined equal
// the source's access units and decode in ffmpeg.
void ExpectFileReadBackDecodes(int type, const Bytes& stream)
{
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_vendor_files"));
    const auto path = dir.path() / "f.bin";
    testsupport::writeFile(path, stream);
    std::unique_ptr<IFileAnalzyer> parser(CreateFileAnalyzerByType(type));
    ASSERT_TRUE(parser);
    filetest::CIndexCollector collector;
    parser->ParseFile(CreateFileManipulate(path.string().c_str(), 0), &collector);
    Bytes joined;
    Bytes source;
    size_t video = 0;
    // i has to count audio entries too, since GetFrameByIndex takes the position among all indexed
    // frames; video counts pictures only and picks the source unit.
    for (size_t i = 0; i < collector.indexed.size(); ++i) {
        if (collector.indexed[i].frame.frameType != SP_FRAME_VIDEO) {
            continue;
        }
        SCOPED_TRACE(i);
        SPIndexInfo index{};
        SPFrameInfo frame{};
        ASSERT_EQ(SP_OK, parser->GetFrameByIndex(static_cast<int32_t>(i), &index, &frame));
        EXPECT_EQ(collector.indexed[i].bytes, Bytes(frame.frame, frame.frame + frame.frameLength));
        joined.insert(joined.end(), frame.body, frame.body + frame.bodyLength);
        // Only units whose frame was read back are added, so a last frame that was not reported
        // shortens both sides alike.
        es_test::Append(source, GetH264().units[video].bytes);
        ++video;
    }
    // KAER reports a frame when the next one starts: the last one waits.
    EXPECT_GE(video + 1, GetH264().units.size());
    EXPECT_EQ(source, joined);
    const auto out = dir.path() / "back.h264";
    testsupport::writeFile(out, joined);
    // At this log level ffmpeg prints errors only, and 2>&1 brings them into the captured text, so
    // an empty string means that the joined bodies decoded without complaint.
    EXPECT_EQ("", testsupport::capture("ffmpeg -nostdin -v error -f h264 -i '" + out.string() + "' -f null - 2>&1"));
}

}  // namespace

// The helper compares bodies with the untouched units. LIYUAN bodies would not fit it, because
// LiyuanBody marks some units as not taken and resizes the SPS.
TEST(KaerPeer, AFileReadsBackDecodableFrames)
{
    REQUIRE_H264();
    ExpectFileReadBackDecodes(SP_STREAM_KAER, KaerStream(4));
}

// STAR blocks hold no audio here, so the index of a frame and the number of its unit are the same.
TEST(StarPeer, AFileReadsBackDecodableFrames)
{
    REQUIRE_H264();
    ExpectFileReadBackDecodes(SP_STREAM_STAR, StarStream(GetH264().units));
}
