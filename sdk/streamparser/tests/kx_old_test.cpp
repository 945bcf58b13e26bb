// Hand-made streams of the maker's older layouts and of its program-stream
// flavour: header fields, damaged lengths, the chooser's audio phase, HB
// restarts and the pack clocks.
#include <gtest/gtest.h>

#include <memory>
#include <tuple>

#include "es_test_util.h"
#include "kx_old_test_util.h"
#include "streamparser/kx_old_stream.h"
#include "streamparser/kxps_stream.h"
#include "streamparser/sp_result.h"
#include "streamparser/stream_type.h"

using namespace Korvex::StreamParser;
using es_test::Bytes;
using es_test::Delivered;
using namespace kx_old_test;

namespace {

// A minimal MPEG-4 I picture (no layer header) and a P picture.
const Bytes kIPicture = {0, 0, 1, 0xB6, 0x10, 0x22, 0x33, 0x44, 0x55, 0x66};
const Bytes kPPicture = {0, 0, 1, 0xB6, 0x50, 0x22, 0x33, 0x44};

// The parts are joined in order with nothing between them, so a part's offset in the stream is the
// sum of the sizes before it. The offset checks below rely on this.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) {
        es_test::Append(out, p);
    }
    return out;
}

struct YearCase {
    int header;
    int year;
    uint32_t expected;
};

// The same packed date goes through two header lengths, because only the 16-byte header corrects
// the year. 2025 is expected back as 2009 from 16 bytes but stays 2025 from 20 bytes.
TEST(NewStream, SixteenByteHeadersMendTheYear)
{
    // 2052 and 2025 are moved to 2010 and 2009, while 2019 must pass unchanged, so the correction
    // has to pick out certain years rather than shift them all. PackDate keeps the year as an
    // offset from 2000, and 52 still fits the six bits above the month.
    const YearCase cases[] = {{16, 2052, 2010}, {16, 2025, 2009}, {16, 2019, 2019}, {20, 2025, 2025}};
    for (const auto& c : cases) {
        CNewStream parser(c.header == 16 ? SP_OLD_NEW_A : SP_OLD_NEW_C);
        const Bytes stream =
            NewFrame(0xFB, c.header, 12, kIPicture, 320, 240, 25, PackDate(c.year, 3, 4, 5, 6, 7));
        const auto frames = es_test::Feed(parser, stream);
        ASSERT_EQ(frames.size(), 1u) << c.year;
        EXPECT_EQ(frames[0].info.year, c.expected) << c.year;
        EXPECT_EQ(frames[0].info.month, 3u);
        EXPECT_EQ(frames[0].info.second, 7u);
    }
}

// The rate byte holds two values. 25 | 0x20 is 57: its low five bits give 25 frames per second and
// its top three bits give 1, the deinterlace value. With the top bits at 0, the result depends on
// the picture size or, for H.264, on the media flag.
TEST(NewStream, DeinterlaceAndEncodingFromTheHeader)
{
    struct Case {
        uint8_t code;
        int width, height;
        uint8_t rateByte;
        uint8_t mediaFlag;
        uint32_t deinterlace;
        uint32_t encode;
    } cases[] = {
        {0xFB, 704, 576, 25, 0, 0, 1},        // a broadcast size keeps 0
        {0xFB, 640, 480, 25, 0, 2, 1},        // any other size: not given
        {0xFB, 352, 480, 25 | 0x20, 0, 1, 1}, // top bits say 1
        {0xFD, 640, 480, 25, 2, 1, 4},        // H.264 with media flag 2
    };
    for (const auto& c : cases) {
        CNewStream parser(SP_OLD_NEW_A);
        // The body is the same MPEG-4 picture in each case, so the expected encoding 4 for code FD
        // can only come from the header. The sizes are multiples of 8 because NewFrame stores
        // width / 8 and height / 8 in one byte each.
        const auto frames =
            es_test::Feed(parser, NewFrame(c.code, 16, 12, kIPicture, c.width, c.height, c.rateByte, 0, c.mediaFlag));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].info.deinterlace, c.deinterlace) << c.width;
        EXPECT_EQ(frames[0].info.encodeType, c.encode);
        EXPECT_EQ(frames[0].info.frameRate, 25);
        EXPECT_EQ(frames[0].info.width, c.width);
    }
}

TEST(NewStream, LayoutBReadsTheICodeAsAPFrame)
{
    // FD carries an 8-byte P header in layout B.
    CNewStream parser(SP_OLD_NEW_B);
    const Bytes stream = Cat({NewFrame(0xFA, 16, 12, kIPicture, 320, 240), NewFrame(0xFD, 8, 4, kPPicture)});
    const auto frames = es_test::Feed(parser, stream);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].info.frameSubType, 1u);
    EXPECT_EQ(frames[1].info.width, 320);
    EXPECT_EQ(frames[1].info.frameSeq, 2);
    EXPECT_EQ(frames[1].bytes.size(), kPPicture.size() + 8);
}

TEST(NewStream, APFrameBeforeAnyIFrameIsDeliveredUnnumbered)
{
    CNewStream parser(SP_OLD_NEW_A);
    const Bytes stream = Cat({NewFrame(0xFA, 8, 4, kPPicture), NewFrame(0xFB, 16, 12, kIPicture)});
    const auto frames = es_test::Feed(parser, stream);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].info.width, 0);
    EXPECT_EQ(frames[0].info.frameSeq, 0);
    EXPECT_EQ(frames[1].info.frameSeq, 1);
}

TEST(NewStream, ZeroLengthsAreDamagedAndTheNextFrameIsFound)
{
    // A length of 0 would otherwise make a frame of the header alone; the
    // stream must go on either way, and the caller's bytes stay as they are.
    Bytes bad = NewFrame(0xFB, 16, 12, {});
    Bytes stream = Cat({bad, NewFrame(0xFB, 16, 12, kIPicture), NewFrame(0xFA, 8, 4, kPPicture)});
    CNewStream parser(SP_OLD_NEW_A);
    const auto frames = FeedReadOnly(parser, stream);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].info.valid, static_cast<uint32_t>(SP_VALID_DAMAGED));
    EXPECT_EQ(frames[0].bytes.size(), bad.size());
    EXPECT_EQ(frames[1].info.valid, 0u);
    EXPECT_EQ(frames[1].offset, static_cast<int64_t>(bad.size()));
    EXPECT_EQ(frames[2].info.valid, 0u);
}

TEST(NewStream, TheLengthsTopByteIsIgnoredWithoutTouchingTheInput)
{
    Bytes frame = NewFrame(0xFB, 16, 12, kIPicture);
    // The length is little-endian in bytes 12 to 15, so this makes it 0x7F00000A. Only the low 24
    // bits may count, which gives the true body length of 10. The delivered copy must still show
    // 0x7F, so the parser may not clear the byte in place.
    frame[15] = 0x7F;
    CNewStream parser(SP_OLD_NEW_A);
    const auto frames = FeedReadOnly(parser, frame);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].info.bodyLength, static_cast<int32_t>(kIPicture.size()));
    EXPECT_EQ(frames[0].bytes[15], 0x7F);
}

TEST(NewStream, AFrameFollowedByGarbageIsDamagedUpToTheNextSyncCode)
{
    const Bytes garbage = {9, 9, 9, 9, 9};
    const Bytes stream = Cat({NewFrame(0xFB, 16, 12, kIPicture), garbage, NewFrame(0xFA, 8, 4, kPPicture)});
    CNewStream parser(SP_OLD_NEW_A);
    const auto frames = es_test::Feed(parser, stream);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].info.valid, static_cast<uint32_t>(SP_VALID_DAMAGED));
    // The damaged frame takes in the garbage instead of losing it: 16 header bytes + 10 picture
    // bytes + 5 garbage bytes = 31. The P frame behind it is then read as valid.
    EXPECT_EQ(frames[0].bytes.size(), 16 + kIPicture.size() + garbage.size());
    EXPECT_EQ(frames[1].info.valid, 0u);
}

TEST(NewStream, DataFramesEndAtTheNextSyncCode)
{
    Bytes data = {0, 0, 1, 0xF1, 5};
    data.resize(30, 0x42);
    const Bytes stream = Cat({data, NewFrame(0xFB, 16, 12, kIPicture)});
    CNewStream parser(SP_OLD_NEW_A);
    const auto frames = es_test::Feed(parser, stream);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].info.frameType, static_cast<uint32_t>(SP_FRAME_DATA));
    EXPECT_EQ(frames[0].info.frameLength, 30);
    EXPECT_EQ(frames[0].info.bodyLength, 14);
    EXPECT_EQ(frames[0].info.frameSeq, 1);
}

// B2 is the MPEG-4 user data start code. The rate byte sits after six letters, at index 10 of the
// result, and moving it would break the rate test below.
Bytes KxptIPicture(uint8_t userRate)
{
    Bytes b = {0, 0, 1, 0xB2, 'a', 'b', 'c', 'd', 'e', 'f', userRate, 'g'};
    es_test::Append(b, kIPicture);
    return b;
}

TEST(KxptStream, UserDataRateAndDefaultSize)
{
    const struct {
        uint8_t byte;
        int rate;
    } cases[] = {{255, 1}, {150, 25}, {30, 30}};
    for (const auto& c : cases) {
        CKXPTStream parser;
        const auto frames = es_test::Feed(parser, Cat({KxptRecord(KxptIPicture(c.byte)), KxptRecord(kPPicture)}));
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].info.frameRate, c.rate) << int(c.byte);
        // No layer header: the default size.
        EXPECT_EQ(frames[0].info.width, 352);
        EXPECT_EQ(frames[0].info.height, 288);
        EXPECT_EQ(frames[1].info.frameSubType, 1u);
        EXPECT_EQ(frames[1].info.width, 352);
        EXPECT_EQ(frames[1].info.frameRate, c.rate);
    }
}

TEST(KxptStream, NegativeAndHugeLengthsAreDamaged)
{
    // Read as a signed number, 0xFFFFFFF0 is -16. 0x7FFFFFFF is positive, but adding the 8-byte
    // record header to it overflows 32 signed bits. Each bad record is just those 8 bytes, so the
    // next good record must be found at offset 8, not waited for or skipped.
    for (uint32_t length : {0xFFFFFFF0u, 0u, 0x7FFFFFFFu}) {
        Bytes bad = {'K', 'X', 'P', 'T'};
        PutLe32(bad, length);
        const Bytes stream = Cat({bad, KxptRecord(KxptIPicture(25)), KxptRecord(kPPicture)});
        CKXPTStream parser;
        const auto frames = FeedReadOnly(parser, stream);
        ASSERT_EQ(frames.size(), 3u) << length;
        EXPECT_EQ(frames[0].info.valid, static_cast<uint32_t>(SP_VALID_DAMAGED));
        EXPECT_EQ(frames[1].offset, 8);
        EXPECT_EQ(frames[1].info.valid, 0u);
        EXPECT_EQ(frames[2].info.valid, 0u);
    }
}

// Audio frames look alike up to the length field, so the header size has to be worked out from
// where the next frame starts. With 100-byte bodies the frames lie 108 or 116 bytes apart, and a
// wrong guess would miss the next start code.
TEST(KxOldChooser, AudioAloneIsNumberedByTheChosenLayout)
{
    for (int header : {8, 16}) {
        Bytes stream;
        for (int i = 0; i < 4; ++i) {
            es_test::Append(stream, AudioFrame(header, 7, 4, Bytes(100, 0x33)));
        }
        CKXOldStream chooser;
        const auto frames = es_test::Feed(chooser, stream);
        // The last frame waits for what follows it.
        ASSERT_EQ(frames.size(), 3u) << header;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].info.frameSeq, static_cast<int32_t>(i + 1));
            EXPECT_EQ(frames[i].info.streamType, header == 8 ? 4u : 5u);
            EXPECT_EQ(frames[i].info.bodyLength, 100);
            EXPECT_EQ(frames[i].info.valid, 0u);
            EXPECT_EQ(frames[i].offset, static_cast<int64_t>(i * (100 + header)));
        }
        EXPECT_EQ(chooser.AudioLayout(), header == 8 ? 0 : 1);
        // Audio settles only the audio header length. The stream type stays 0 because no video
        // header has been seen to decide the layout.
        EXPECT_EQ(chooser.GetStreamType(), 0);
    }
}

TEST(KxOldChooser, APictureStartBeforeAnyOldHeaderDropsTheInput)
{
    const Bytes stream = Cat({AudioFrame(8, 7, 4, Bytes(50, 0x33)), kIPicture, Bytes(40, 0x44)});
    CKXOldStream chooser;
    CLogicData data;
    data.Init();
    es_test::Collector sink(&data);
    data.Attach(stream.data(), static_cast<int32_t>(stream.size()));
    // The parser is called directly, without ParseEnd, so that KeptSize shows what this one call
    // left behind. 0 means the audio frame in front of the bare picture was given up too, not held
    // for a later block.
    EXPECT_EQ(chooser.ParseData(&data, &sink), 0);
    EXPECT_TRUE(sink.frames.empty());
    EXPECT_EQ(data.KeptSize(), 0);
    EXPECT_EQ(chooser.GetStreamType(), 0);
}

TEST(KxOldChooser, AHeaderCutAtTheBlockEndWaitsForTheRest)
{
    const Bytes stream = Cat({AudioFrame(8, 7, 4, Bytes(50, 0x33)), NewFrame(0xFB, 16, 12, kIPicture),
                              NewFrame(0xFA, 8, 4, kPPicture)});
    // Cut inside the I-frame header, before its start code after 16 bytes.
    const size_t cut = 58 + 6;
    CKXOldStream chooser;
    const auto frames = es_test::Feed(chooser, stream, {cut});
    EXPECT_EQ(chooser.Kind(), SP_OLD_NEW_A);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].info.frameType, static_cast<uint32_t>(SP_FRAME_AUDIO));
    EXPECT_EQ(frames[1].info.frameSubType, 0u);
    EXPECT_EQ(frames[2].info.frameSubType, 1u);
}

TEST(HbStream, APictureSizeChangeRestartsAtTheNextIFrame)
{
    // Elementary stream: I P P I P P ..., picture i 600 bytes filled with
    // 0x40 + i.
    Bytes es;
    for (int i = 0; i < 12; ++i) {
        Bytes pic = i % 3 == 0 ? kIPicture : kPPicture;
        // Resizing keeps the picture's header bytes and fills the rest with a value unique to the
        // picture, so its last byte identifies it after parsing.
        pic.resize(600, static_cast<uint8_t>(0x40 + i));
        es_test::Append(es, pic);
    }
    Bytes stream;
    // The sequence numbers run on without a gap, so the change of picture size is the only thing
    // that can cause the restart.
    uint32_t sequence = 1;
    for (size_t at = 0; at < es.size(); at += 1024, ++sequence) {
        const bool wide = at >= 3 * 1024;
        es_test::Append(stream, HbChunk(es, at, sequence, wide ? 352 : 320, 240));
    }
    CHBStream parser;
    ASSERT_EQ(parser.Init(), 0);
    const auto frames = es_test::Feed(parser, stream);
    std::vector<int> got;
    for (const auto& f : frames) {
        ASSERT_EQ(f.info.frameType, static_cast<uint32_t>(SP_FRAME_VIDEO));
        // Only a lower bound is checked, since the last picture may also carry the zero padding of
        // its chunk. The bound also makes reading byte 599 valid.
        ASSERT_GE(f.bytes.size(), 600u);
        got.push_back(f.bytes[599] - 0x40);
    }
    // Chunk 3 (from 3072) changes the size and is dropped; chunk 4 (from
    // 4096) goes on, and delivery waits for picture 9, the first I picture
    // that starts there. The last picture ends with the chunk's padding.
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 9, 10, 11})) << ::testing::PrintToString(got);
}

// ---- KXPS ----

TEST(KxpsStream, DescriptorValuesMapFlagAndOneFramePerPack)
{
    const uint32_t date = PackDate(2025, 12, 31, 23, 59, 59);
    Bytes stream;
    // An I pack, then P packs 400 ms apart: the clock passes the year end.
    es_test::Append(stream, Cat({PackHeader(), StreamMap(640, 480, 25, 0, date), Pes(0xE0, 90000, kIPicture)}));
    const size_t firstPack = stream.size();
    for (int i = 1; i <= 3; ++i) {
        // PTS values count at 90 kHz, so 36000 ticks are 400 ms. The third P pack is 1200 ms after
        // the start date of 23:59:59, which lands on 1 January 2026 at 00:00:00.200.
        es_test::Append(stream, Cat({PackHeader(), Pes(0xE0, 90000 + 36000 * i, kPPicture)}));
    }
    es_test::Append(stream, Cat({PackHeader(), Pes(0xC0, 90000, Bytes(64, 0x11))}));
    CKXPSStream parser;
    // Split inside the second pack: it is delivered once, in the second call.
    const auto frames = FeedReadOnly(parser, stream);
    // The first pack is 14 bytes of pack header, 64 of stream map and 24 of video packet, 102 in
    // all, so the cut at 100 comes two bytes before its end. The temporary pointer keeps its
    // parser alive until the whole statement is done.
    const auto cut = es_test::Feed(*std::make_unique<CKXPSStream>(), stream, {100});
    ASSERT_EQ(frames.size(), 5u);
    ASSERT_EQ(cut.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(cut[i] == frames[i]) << i;
    }
    const auto& i0 = frames[0].info;
    EXPECT_EQ(i0.frameType, static_cast<uint32_t>(SP_FRAME_VIDEO));
    EXPECT_EQ(i0.frameSubType, 0u);
    EXPECT_EQ(i0.width, 640);
    EXPECT_EQ(i0.height, 480);
    EXPECT_EQ(i0.frameRate, 25);
    EXPECT_EQ(i0.encodeType, 1u);
    EXPECT_EQ(i0.streamType, 31u);
    // 90000 ticks at 90 kHz are 1000 ms.
    EXPECT_EQ(i0.timeStamp, 1000u);
    EXPECT_EQ(i0.year, 2025u);
    EXPECT_EQ(i0.second, 59u);
    // The frame's bytes are the payload, and its length says so.
    EXPECT_EQ(frames[0].bytes, kIPicture);
    EXPECT_EQ(i0.frameLength, static_cast<int32_t>(kIPicture.size()));
    EXPECT_EQ(frames[1].info.frameSubType, 1u);
    // The offset points at the start of the pack, although the delivered bytes hold only the
    // payload.
    EXPECT_EQ(frames[1].offset, static_cast<int64_t>(firstPack));
    const auto& p3 = frames[3].info;
    EXPECT_EQ(p3.frameSeq, 4);
    EXPECT_EQ(p3.year, 2026u);
    EXPECT_EQ(p3.month, 1u);
    EXPECT_EQ(p3.day, 1u);
    EXPECT_EQ(p3.hour, 0u);
    EXPECT_EQ(p3.second, 0u);
    EXPECT_EQ(p3.millisecond, 200u);
    const auto& a = frames[4].info;
    EXPECT_EQ(a.frameType, static_cast<uint32_t>(SP_FRAME_AUDIO));
    // The audio values come from the stream map in the first pack, so they must be kept across
    // packs that have no map. StreamMap adds 0x1234 to them, which the parser has to take off
    // again.
    EXPECT_EQ(a.samplesPerSec, 8000);
    EXPECT_EQ(a.bitsPerSample, 16);
    EXPECT_EQ(a.channels, 1);
    // Audio is numbered apart from video: four video frames came before, yet this is 1.
    EXPECT_EQ(a.frameSeq, 1);
    EXPECT_EQ(frames[4].bytes, Bytes(64, 0x11));
}

TEST(KxpsStream, RateFromTheDescriptor)
{
    const struct {
        int num, den, rate;
    } cases[] = {{25, 0, 25}, {30000, 1001, 29}, {50, 2, 25}};
    // A denominator of 0 must not be divided by; the numerator is then the rate. Otherwise the
    // quotient is cut down, not rounded: 30000 / 1001 is 29.97 and gives 29.
    for (const auto& c : cases) {
        const Bytes stream =
            Cat({PackHeader(), StreamMap(5300 - 0x1234, 288, c.num, c.den, 0), Pes(0xE0, 0, kIPicture)});
        CKXPSStream parser;
        const auto frames = es_test::Feed(parser, stream);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].info.frameRate, c.rate);
    }
}

// A lone pack has no following pack to mark its end, so without the end call nothing may come out.
// A second parser is used for the ended run, so that nothing buffered by the first can affect it.
TEST(KxpsStream, TheLastPackComesOnlyAtTheEnd)
{
    const Bytes stream = Cat({PackHeader(), StreamMap(320, 240, 25, 1, 0), Pes(0xE0, 0, kIPicture)});
    CKXPSStream parser;
    EXPECT_TRUE(es_test::Feed(parser, stream, {}, false).empty());
    CKXPSStream ended;
    EXPECT_EQ(es_test::Feed(ended, stream).size(), 1u);
}

// The cases make the milliseconds carry through every larger field. 2024 has a 29 February, while
// 2023 and 2100 do not, 2100 being a century year not divisible by 400. 3600000 ms is a full hour,
// so the carry must handle more than one second at a time.
TEST(KxpsStream, ClockNormalisation)
{
    const struct {
        SPDateTime in;
        SPDateTime out;
    } cases[] = {
        {{2024, 2, 28, 23, 59, 59, 1500}, {2024, 2, 29, 0, 0, 0, 500}},
        {{2023, 2, 28, 23, 59, 59, 1000}, {2023, 3, 1, 0, 0, 0, 0}},
        {{2025, 4, 30, 23, 0, 0, 3600000}, {2025, 5, 1, 0, 0, 0, 0}},
        {{2025, 12, 31, 23, 59, 59, 1000}, {2026, 1, 1, 0, 0, 0, 0}},
        {{2100, 2, 28, 23, 59, 59, 1000}, {2100, 3, 1, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // NormalizeClock changes its argument in place and the table is const, so it works on a
        // copy.
        SPDateTime d = c.in;
        CKXPSStream::NormalizeClock(&d);
        EXPECT_EQ(std::tie(d.year, d.month, d.day, d.hour, d.minute, d.second, d.millisecond),
                  std::tie(c.out.year, c.out.month, c.out.day, c.out.hour, c.out.minute, c.out.second,
                           c.out.millisecond))
            << c.in.year << "-" << c.in.month;
    }
}

}  // namespace
