// The ZEV private stream parser: file headers, groups reported only when
// complete, the resolution and codec tables, frame header bounds, and the
// single-frame parse.
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "es_test_util.h"
#include "streamparser/sp_result.h"
#include "streamparser/stream_analyzer.h"
#include "streamparser/zev_private_stream.h"

using namespace Korvex::StreamParser;

namespace {

typedef std::vector<uint8_t> Bytes;

// Writes the low 16 bits, low byte first, over bytes that exist already. There is no bounds check:
// the caller must have sized the buffer to at least at + 2.
void put16(Bytes& b, size_t at, uint32_t v)
{
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Same as put16 for four bytes: 0x1003 becomes 03 10 00 00.
void put32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// 2021-03-04 05:06:07.
constexpr uint32_t kDate = (21u << 26) | (3u << 22) | (4u << 17) | (5u << 12) | (6u << 6) | 7u;

// Builds the 40-byte file header that names the video codec at 10 and the audio format from 12 on.
// A group's frames take their codec from here, so videoCodec 2 gives encode type 9 and 3 gives 1.
Bytes imkh(uint16_t videoCodec, uint16_t audioCodec, uint8_t channels, uint8_t bits, uint32_t rate, uint32_t bitRate)
{
    Bytes h(40, 0);
    std::memcpy(h.data(), "IMKH", 4);
    put16(h, 8, 1);
    put16(h, 10, videoCodec);
    put16(h, 12, audioCodec);
    h[14] = channels;
    h[15] = bits;
    put32(h, 16, rate);
    put32(h, 20, bitRate);
    return h;
}

// The other 40-byte file header. Its standard at 18 picks the column of the resolution table. The
// resolution at 28 replaces the group's own in the rows that also set the version to 0x20020302.
// This builder sets no video codec.
Bytes header4hkh(uint16_t standard, uint32_t version = 0, uint32_t resolution = 0, uint16_t audioCodec = 0x7111)
{
    Bytes h(40, 0);
    std::memcpy(h.data(), "4HKH", 4);
    put32(h, 8, version);
    put16(h, 18, standard);
    put16(h, 20, 4096 + 1);
    put16(h, 22, 16);
    put32(h, 24, 8000);
    put32(h, 28, resolution);
    put16(h, 32, audioCodec);
    return h;
}

// Builds a 48-byte group header, kind 0x1000 for video and 0x1001 for audio. The frame count and
// the rate are stored with 4096 added, so a rate of 30 is written as 4126 and a count below 4096
// is refused.
Bytes group(uint32_t kind, uint32_t frames, uint32_t resolution, uint32_t rate = 25)
{
    Bytes g(48, 0);
    put32(g, 0, 1);
    put32(g, 12, kind);
    put32(g, 16, 4096 + frames);
    put32(g, 20, resolution);
    put32(g, 24, 0x1001);
    put32(g, 28, 4096 + rate);
    put32(g, 44, kDate);
    return g;
}

// Puts a 20-byte frame header before the data, with the kind at 0 and the data's length, without
// the header, at 16. Bit 0x20 of byte 8 marks a progressive frame, reported with deinterlace 0
// instead of 2.
Bytes frame(uint16_t kind, const Bytes& data, bool progressive = false)
{
    Bytes f(20, 0);
    put16(f, 0, kind);
    f[8] = progressive ? 0x20 : 0;
    put32(f, 16, static_cast<uint32_t>(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

Bytes payload(size_t n, uint8_t seed, bool startCode)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        // The values stay between 0x40 and 0x6F. Frame kinds and the 1 that opens a group header
        // need bytes outside that range, so no payload can be mistaken for a header.
        b[i] = static_cast<uint8_t>(0x40 + (seed + i * 5) % 0x30);
    }
    // Below 5 bytes the start code is left out without notice; from 5 on at least one byte follows
    // it.
    if (startCode && n >= 5) {
        b[0] = 0;
        b[1] = 0;
        b[2] = 0;
        b[3] = 1;
    }
    return b;
}

// Packs a size as group headers carry it, width in the low half and height in the high half:
// 640x480 is 0x01E00280. Table codes such as 0x1003 have a high half of zero, so they cannot be
// confused with a real size. The width must be below 65536.
uint32_t wh(uint32_t w, uint32_t h) { return w | (h << 16); }

struct Got {
    SPFrameInfo info;
    Bytes frame;
    Bytes body;
    int64_t frameOffset;
    int64_t bodyOffset;
};

// Copies each report with its offsets. The CLogicData must be the one the parser reads from, and
// it must outlive the collector, which does not own it.
class CCollector : public IFrameCallBack {
public:
    explicit CCollector(CLogicData* data) : m_data(data) {}
    int OnFrame(SPFrameInfo* info) override
    {
        Got g;
        g.info = *info;
        g.frame.assign(info->frame, info->frame + info->frameLength);
        g.body.assign(info->body, info->body + info->bodyLength);
        // Asked for inside the callback, while this frame is the one being reported. The body's
        // offset is the first argument and the frame's the second.
        m_data->GetFrameOffset(&g.bodyOffset, &g.frameOffset);
        frames.push_back(g);
        return 0;
    }
    std::vector<Got> frames;

private:
    CLogicData* m_data;
};

// Feeds a stream through a given parser and returns copies, which stay usable after the CLogicData
// is gone. Callers leave piece at 0 for the undivided run.
std::vector<Got> parse(CZevPrivateStream& parser, const Bytes& stream, size_t piece = 0)
{
    CLogicData data;
    EXPECT_EQ(0, data.Init());
    CCollector c(&data);
    es_test::FeedEvenPieces(parser, data, &c, stream, piece);
    return c.frames;
}

std::vector<Got> parse(const Bytes& stream, size_t piece = 0)
{
    CZevPrivateStream parser;
    return parse(parser, stream, piece);
}

// Bytes after the last group, so that it counts as complete.
const Bytes kTail(64, 0xEE);

}  // namespace

TEST(ZevPrivateStream, ImkhHeaderThenAVideoGroup)
{
    const Bytes h264 = payload(300, 1, true);
    const Bytes other = payload(200, 2, false);
    const Bytes f1 = frame(0x1003, h264, true);
    const Bytes f2 = frame(0x1004, other);
    const Bytes stream = cat({imkh(2, 0x7110, 1, 16, 8000, 64000), group(0x1000, 2, wh(640, 480), 30), f1, f2, kTail});
    auto got = parse(stream);
    ASSERT_EQ(2u, got.size());
    for (const Got& g : got) {
        EXPECT_EQ(uint32_t(SP_FRAME_VIDEO), g.info.frameType);
        EXPECT_EQ(144u, g.info.streamType);
        EXPECT_EQ(9u, g.info.encodeType);
        EXPECT_EQ(640, g.info.width);
        EXPECT_EQ(480, g.info.height);
        EXPECT_EQ(30, g.info.frameRate);
        EXPECT_EQ(2021u, g.info.year);
        EXPECT_EQ(3u, g.info.month);
        EXPECT_EQ(4u, g.info.day);
        EXPECT_EQ(5u, g.info.hour);
        EXPECT_EQ(6u, g.info.minute);
        EXPECT_EQ(7u, g.info.second);
    }
    EXPECT_EQ(0u, got[0].info.frameSubType);
    EXPECT_EQ(1u, got[1].info.frameSubType);
    EXPECT_EQ(1, got[0].info.frameSeq);
    EXPECT_EQ(2, got[1].info.frameSeq);
    // The first frame was built as progressive and the second was not.
    EXPECT_EQ(0u, got[0].info.deinterlace);
    EXPECT_EQ(2u, got[1].info.deinterlace);
    // Start-code data: the body follows the frame header; other data: the
    // whole frame is the body.
    EXPECT_EQ(f1, got[0].frame);
    EXPECT_EQ(h264, got[0].body);
    EXPECT_EQ(f2, got[1].frame);
    EXPECT_EQ(f2, got[1].body);
    // The 40-byte file header and the 48-byte group header come first, so the frame starts at 88
    // and its body at 108, after the 20-byte frame header. The second frame starts at 88 + 320 =
    // 408.
    EXPECT_EQ(40 + 48, got[0].frameOffset);
    EXPECT_EQ(40 + 48 + 20, got[0].bodyOffset);
    EXPECT_EQ(static_cast<int64_t>(40 + 48 + f1.size()), got[1].frameOffset);
    EXPECT_EQ(got[1].frameOffset, got[1].bodyOffset);
}

// A group is held back until it is complete. The first input has all of the first frame and 100
// bytes of the second, and must give no report at all; reporting the first frame early would give
// it twice or break the group.
TEST(ZevPrivateStream, AGroupSplitAcrossInputsIsReportedOnce)
{
    const Bytes f1 = frame(0x1003, payload(400, 3, true));
    const Bytes f2 = frame(0x1005, payload(500, 4, true));
    const Bytes stream = cat({imkh(3, 0, 1, 16, 8000, 0), group(0x1000, 2, wh(352, 288)), f1, f2, kTail});
    // Cut inside the second frame: nothing of the group the first time.
    const size_t cut = 40 + 48 + f1.size() + 100;
    CZevPrivateStream parser;
    CLogicData data;
    ASSERT_EQ(0, data.Init());
    CCollector c(&data);
    // The two inputs lie in separate buffers, and the second frame has bytes in both, so it can
    // come out whole only if the unread rest of the first input is kept.
    Bytes first(stream.begin(), stream.begin() + cut);
    Bytes second(stream.begin() + cut, stream.end());
    ASSERT_EQ(0, data.Attach(first.data(), static_cast<int32_t>(first.size())));
    ASSERT_EQ(0, parser.ParseData(&data, &c));
    EXPECT_EQ(0u, c.frames.size());
    ASSERT_EQ(0, data.Attach(second.data(), static_cast<int32_t>(second.size())));
    ASSERT_EQ(0, parser.ParseData(&data, &c));
    ASSERT_EQ(2u, c.frames.size());
    EXPECT_EQ(f1, c.frames[0].frame);
    EXPECT_EQ(f2, c.frames[1].frame);
    EXPECT_EQ(1u, c.frames[0].info.encodeType);
    EXPECT_EQ(2u, c.frames[1].info.frameSubType);

    // Any cut gives the same frames, once each.
    std::mt19937 random(3);
    Bytes many = imkh(3, 0, 1, 16, 8000, 0);
    for (int k = 0; k < 20; ++k) {
        many = cat({many, group(0x1000, 3, wh(352, 288)), frame(0x1003, payload(50 + random() % 300, k, true)),
                    frame(0x1004, payload(30 + random() % 200, k + 1, true)),
                    frame(0x1004, payload(10 + random() % 100, k + 2, true))});
    }
    many = cat({many, kTail});
    auto whole = parse(many);
    ASSERT_EQ(60u, whole.size());
    // A piece of 1 puts a cut at every byte and 48 is the length of a group header. The offsets
    // must count from the start of the stream, not of the piece, to agree with the undivided run.
    for (size_t piece : {1, 7, 48, 333, 1000}) {
        auto pieces = parse(many, piece);
        ASSERT_EQ(whole.size(), pieces.size()) << piece;
        for (size_t k = 0; k < whole.size(); ++k) {
            EXPECT_EQ(whole[k].frame, pieces[k].frame) << piece;
            EXPECT_EQ(whole[k].frameOffset, pieces[k].frameOffset) << piece;
        }
    }
}

TEST(ZevPrivateStream, ResolutionOfGroupHeaders)
{
    // A table code needs the standard of the file header: 0x1003 is 704x480 under 0x1002 and
    // 704x576 under 0x1001. With a header whose standard is 0 the group is refused, while with no
    // header it is accepted and the size left alone. An explicit size needs no standard.
    const struct {
        const char* name;
        uint32_t code;
        bool withHeader;
        uint16_t standard;
        uint32_t version;
        uint32_t headerCode;
        bool accepted;
        int32_t width, height;
    } rows[] = {
        {"table, standard 1002", 0x1003, true, 0x1002, 0, 0, true, 704, 480},
        {"table, standard 1001", 0x1003, true, 0x1001, 0, 0, true, 704, 576},
        {"table, no header seen", 0x1003, true, 0, 0, 0, false, -1, -1},
        {"table, no header at all", 0x1003, false, 0, 0, 0, true, -1, -1},
        {"dash in the table", 0x1006, true, 0x1001, 0, 0, false, -1, -1},
        {"dash column other standard", 0x1006, true, 0x1002, 0, 0, true, 320, 240},
        {"last code", 0x1008, true, 0x1002, 0, 0, true, 528, 320},
        {"explicit size", wh(1280, 720), true, 0, 0, 0, true, 1280, 720},
        {"explicit size, no header", wh(1280, 720), false, 0, 0, 0, true, 1280, 720},
        {"header code overrides", 0x1001, true, 0x1001, 0x20020302, 0x1002, true, 176, 144},
        {"header size overrides", 0x1001, true, 0x1001, 0x20020302, wh(96, 64), true, 96, 64},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const Bytes g = group(0x1000, 1, r.code);
        const Bytes h = header4hkh(r.standard, r.version, r.headerCode);
        // Preset to -1 so that a size the call did not write can be recognised, as the row without
        // any header expects.
        int32_t width = -1, height = -1;
        EXPECT_EQ(r.accepted,
                  CZevPrivateStream::IsGroupHeader(g.data(), &width, &height, r.withHeader ? h.data() : nullptr));
        if (r.accepted) {
            EXPECT_EQ(r.width, width);
            EXPECT_EQ(r.height, height);
        }
    }
    // Audio groups need no resolution, and the other fields are checked.
    int32_t w = 0, h = 0;
    // A header with standard 0 makes a video group with code 0x1003 fail, but an audio group
    // passes.
    const Bytes zeros(40, 0);
    // The temporary vector lives to the end of the full expression, so its data() pointer is good
    // for the call. Six frames are accepted here and seven are refused in the next line.
    EXPECT_TRUE(CZevPrivateStream::IsGroupHeader(group(0x1001, 6, 0x1003).data(), &w, &h, zeros.data()));
    EXPECT_FALSE(CZevPrivateStream::IsGroupHeader(group(0x1001, 7, 0).data(), &w, &h, nullptr));
    // Four video frames are too many; groups of three are accepted in the test of split groups.
    EXPECT_FALSE(CZevPrivateStream::IsGroupHeader(group(0x1000, 4, wh(8, 8)).data(), &w, &h, nullptr));
    EXPECT_FALSE(CZevPrivateStream::IsGroupHeader(group(0x1002, 1, wh(8, 8)).data(), &w, &h, nullptr));
    Bytes g = group(0x1000, 1, wh(8, 8));
    put32(g, 16, 4095);  // a count below 4096
    EXPECT_FALSE(CZevPrivateStream::IsGroupHeader(g.data(), &w, &h, nullptr));
    g = group(0x1000, 1, wh(8, 8));
    put32(g, 24, 0x1008);
    EXPECT_FALSE(CZevPrivateStream::IsGroupHeader(g.data(), &w, &h, nullptr));
    // Makes the group valid again, so the refusal after the next write is due to the first word
    // alone.
    put32(g, 24, 0x3001);
    EXPECT_TRUE(CZevPrivateStream::IsGroupHeader(g.data(), &w, &h, nullptr));
    put32(g, 0, 2);
    EXPECT_FALSE(CZevPrivateStream::IsGroupHeader(g.data(), &w, &h, nullptr));
}

TEST(ZevPrivateStream, FourHkhHeaderSelectsTheHeightColumn)
{
    const Bytes f = frame(0x1003, payload(100, 5, true));
    auto got = parse(cat({header4hkh(0x1002), group(0x1000, 1, 0x1003), f, kTail}));
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(704, got[0].info.width);
    // Height 480 comes from standard 0x1002; under 0x1001 the same code would give 576. The encode
    // type is 129, the value for a video codec that is not in the table.
    EXPECT_EQ(480, got[0].info.height);
    EXPECT_EQ(129u, got[0].info.encodeType);
    // Without the file header the group is not taken.
    EXPECT_EQ(0u, parse(cat({group(0x1000, 1, 0x1003), f, kTail})).size());
}

TEST(ZevPrivateStream, CodecTables)
{
    const struct {
        uint32_t code;
        int32_t type;
    } video[] = {{2, 9}, {3, 1}, {4, 3}, {0, 129}, {1, 129}, {5, 129}, {256, 129}};
    for (const auto& r : video) {
        EXPECT_EQ(r.type, CZevPrivateStream::VideoEncodeType(r.code)) << r.code;
    }
    const struct {
        uint32_t code;
        int32_t type;
        int32_t bitRate;
    } audio[] = {{0x1000, 13, -1}, {0x1001, 13, -1}, {0x1002, 8, -1},    {0x7290, 8, -1},  {0x1011, 34, 16000},
                 {0x1012, 34, 24000}, {0x1013, 34, 32000}, {0x2000, 33, -1}, {0x3000, 15, -1}, {0x7110, 22, -1},
                 {0x7111, 14, -1}, {0x7231, 25, -1},    {0x1014, 0, -1},  {0, 0, -1}};
    for (const auto& r : audio) {
        // Set to -1 to show which codes write a bit rate. Only 0x1011, 0x1012 and 0x1013 do; the
        // others must leave it as it was. An unknown audio code gives type 0.
        int32_t bitRate = -1;
        EXPECT_EQ(r.type, CZevPrivateStream::AudioEncodeType(r.code, &bitRate)) << std::hex << r.code;
        EXPECT_EQ(r.bitRate, bitRate) << std::hex << r.code;
    }
}

TEST(ZevPrivateStream, FrameHeaderBounds)
{
    const struct {
        uint16_t kind;
        uint32_t length;
        bool accepted;
    } rows[] = {
        {0x1003, 100 * 80 * 3 / 2, true}, {0x1003, 100 * 80 * 3 / 2 + 1, false}, {0x1005, 0, true},
        {0x1001, 1024, true},              {0x1002, 1025, false},                  {0x2001, 5120, true},
        {0x3003, 5121, false},             {0x3004, 0, false},                     {0x1000, 0, false},
        {0x1006, 0, false},
    };
    for (const auto& r : rows) {
        Bytes f(20, 0);
        put16(f, 0, r.kind);
        put32(f, 16, r.length);
        EXPECT_EQ(r.accepted, CZevPrivateStream::IsFrameHeader(f.data(), 100, 80)) << std::hex << r.kind << " "
                                                                                  << std::dec << r.length;
    }
    // A size product past 32 bits does not wrap.
    Bytes f(20, 0);
    put16(f, 0, 0x1003);
    put32(f, 16, 0xFFFFFFFFu);
    // The limit is 65535 * 65535 * 3 / 2, about 6.4 billion, so the largest 32-bit length is below
    // it. In 32-bit arithmetic the product would wrap to a smaller limit and the frame would be
    // refused.
    EXPECT_TRUE(CZevPrivateStream::IsFrameHeader(f.data(), 65535, 65535));
    EXPECT_FALSE(CZevPrivateStream::IsFrameHeader(f.data(), 0, 0));
}

// The group counts three frames, and the 0x2001 one in the middle uses up a place without being
// reported. The sequence numbers therefore run 1, 2 with no gap.
TEST(ZevPrivateStream, AudioGroupAndSkippedDataFrames)
{
    const Bytes a1 = frame(0x1001, payload(160, 6, false));
    const Bytes d = frame(0x2001, payload(64, 7, false));
    const Bytes a2 = frame(0x1002, payload(160, 8, false));
    auto got = parse(cat({imkh(2, 0x1012, 2, 16, 16000, 48000), group(0x1001, 3, 0), a1, d, a2, kTail}));
    ASSERT_EQ(2u, got.size());
    for (int k = 0; k < 2; ++k) {
        const SPFrameInfo& f = got[k].info;
        EXPECT_EQ(uint32_t(SP_FRAME_AUDIO), f.frameType);
        EXPECT_EQ(34u, f.encodeType);
        EXPECT_EQ(2, f.channels);
        EXPECT_EQ(16, f.bitsPerSample);
        EXPECT_EQ(16000, f.samplesPerSec);
        // The header's bit rate follows the codec's.
        EXPECT_EQ(48000u, f.bitsPerSecond);
        EXPECT_EQ(k + 1, f.frameSeq);
        // The body leaves out the 20-byte frame header although the data has no start code, unlike
        // video, where such a frame is its own body.
        EXPECT_EQ(160, f.bodyLength);
    }
    EXPECT_EQ(a1, got[0].frame);
    EXPECT_EQ(a2, got[1].frame);
}

TEST(ZevPrivateStream, JunkBetweenFramesIsSkippedByteByByte)
{
    const Bytes f1 = frame(0x1003, payload(80, 9, true));
    const Bytes f2 = frame(0x1004, payload(80, 10, true));
    const Bytes junk = {0x77, 0x77, 0x77};
    // The junk is 3 bytes long, so the headers behind it are found only by a search that moves one
    // byte at a time. The skipped bytes do not count towards the group's two frames.
    auto got = parse(cat({Bytes(100, 0x55), imkh(2, 0, 1, 16, 8000, 0), group(0x1000, 2, wh(64, 64)), junk, f1,
                          junk, f2, kTail}));
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(f1, got[0].frame);
    EXPECT_EQ(f2, got[1].frame);
}

TEST(ZevPrivateStream, AStrayGroupHeaderInJunkDoesNotHoldTheInput)
{
    // A group header whose frames never come: after a bounded search the
    // parser moves on and keeps only a short tail.
    Bytes junk(300000, 0x77);
    // The size is explicit, so the group header is believable even without a file header and the
    // parser does start to look for its frame.
    const Bytes stream = cat({group(0x1000, 1, wh(64, 64)), junk});
    CZevPrivateStream parser;
    CLogicData data;
    ASSERT_EQ(0, data.Init());
    CCollector c(&data);
    ASSERT_EQ(0, data.Attach(stream.data(), static_cast<int32_t>(stream.size())));
    ASSERT_EQ(0, parser.ParseData(&data, &c));
    EXPECT_EQ(0u, c.frames.size());
    // Less than one group header may stay behind. Holding on to the whole input instead would let
    // the kept data grow with each further call.
    EXPECT_LT(data.KeptSize(), 48);
}

TEST(ZevPrivateStream, ParseFrameInPlace)
{
    CZevPrivateStream parser;
    // An int is enough as a context here; the refused rows show that the pointer must not be null.
    int context = 0;
    const Bytes withGroup = cat({group(0x1000, 1, wh(320, 240), 12), frame(0x1004, payload(100, 11, true), true)});
    SPFrameInfo info{};
    info.frame = withGroup.data();
    info.frameLength = static_cast<int32_t>(withGroup.size());
    ASSERT_EQ(SP_OK, parser.ParseFrameInPlace(&context, &info));
    EXPECT_EQ(uint32_t(SP_FRAME_VIDEO), info.frameType);
    EXPECT_EQ(1u, info.frameSubType);
    EXPECT_EQ(withGroup.data() + 48, info.body);
    // 48 bytes of group header are taken off, which leaves 20 + 100. The frame header stays in the
    // body here even though the data has a start code, unlike in the stream parse.
    EXPECT_EQ(120, info.bodyLength);
    EXPECT_EQ(320, info.width);
    EXPECT_EQ(240, info.height);
    EXPECT_EQ(12, info.frameRate);
    EXPECT_EQ(0u, info.deinterlace);
    // No file header was given, so the codec is unknown and the type is 129.
    EXPECT_EQ(129u, info.encodeType);
    EXPECT_EQ(1, info.frameSeq);

    const Bytes audio = cat({group(0x1001, 1, 0), frame(0x1001, payload(100, 12, false))});
    const Bytes small = frame(0x1003, payload(10, 13, true));
    // The 30 bytes end inside the group header, and the 60 leave 12 of the frame header's 20. The
    // audio row is well formed and refused for its kind. The last row starts one byte late, so its
    // first bytes are no frame kind.
    const struct {
        const char* name;
        void* context;
        const uint8_t* bytes;
        int32_t length;
    } refused[] = {
        {"30 bytes", &context, withGroup.data(), 30},
        {"audio", &context, audio.data(), static_cast<int32_t>(audio.size())},
        {"null context", nullptr, withGroup.data(), static_cast<int32_t>(withGroup.size())},
        {"null frame", &context, nullptr, 100},
        {"group header only", &context, withGroup.data(), 60},
        {"no frame header", &context, small.data() + 1, static_cast<int32_t>(small.size() - 1)},
    };
    for (const auto& r : refused) {
        SPFrameInfo f{};
        f.frame = r.bytes;
        f.frameLength = r.length;
        EXPECT_EQ(SP_ERR_ARGUMENT, parser.ParseFrameInPlace(r.context, &f)) << r.name;
    }
    EXPECT_EQ(SP_ERR_ARGUMENT, parser.ParseFrameInPlace(&context, nullptr));
}

TEST(ZevPrivateStream, NullArgumentsAndTheEngine)
{
    CZevPrivateStream parser;
    CLogicData data;
    ASSERT_EQ(0, data.Init());
    CCollector c(&data);
    EXPECT_EQ(SP_ERR_ARGUMENT, parser.ParseData(nullptr, &c));
    EXPECT_EQ(SP_ERR_ARGUMENT, parser.ParseData(&data, nullptr));
    EXPECT_EQ(144, parser.GetStreamType());

    Bytes stream = imkh(2, 0, 1, 16, 8000, 0);
    for (int k = 0; k < 30; ++k) {
        stream = cat({stream, group(0x1000, 2, wh(320, 240)), frame(0x1003, payload(200, k, true)),
                      frame(0x1004, payload(100, k, true))});
    }
    stream = cat({stream, kTail});
    // The engine is not told what the stream is; it must find type 144 from the bytes.
    CStreamAnalyzer engine(512000);
    ASSERT_EQ(SP_OK, engine.Init());
    ASSERT_EQ(SP_OK, engine.InputData(stream.data(), static_cast<int32_t>(stream.size())));
    EXPECT_EQ(144, engine.GetStreamType());
    int frames = 0;
    SPFrameInfo info{};
    // Frames are pulled until the result is no longer SP_OK. The numbers run on across groups,
    // from 1 to 30 * 2 = 60.
    while (engine.GetFrame(&info) == SP_OK) {
        ++frames;
        EXPECT_EQ(frames, info.frameSeq);
    }
    EXPECT_EQ(60, frames);
}
