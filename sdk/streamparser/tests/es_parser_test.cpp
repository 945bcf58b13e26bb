// Elementary-stream parsers and raw stream cutters on hand-made streams.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "es_test_util.h"
#include "streamparser/es_parser.h"
#include "streamparser/raw_es_stream.h"

using namespace Korvex::StreamParser;
using es_test::Append;
using es_test::BitWriter;
using es_test::Bytes;
using es_test::Nal;

namespace {

// ---- H.264 builders ----

struct SpsSpec {
    // Width counts 16-pixel macroblocks, so 120 gives 1920. Height counts map units of 16 lines
    // when frameMbsOnly is set, and of 32 lines when the stream may code fields: 68 * 16 and 34 *
    // 32 are both 1088.
    uint32_t profile = 66;
    uint32_t widthMbs = 120;
    uint32_t heightUnits = 68;
    bool frameMbsOnly = true;
    uint32_t unitsInTick = 0;  // 0: no timing information
    uint32_t timeScale = 0;
    bool scaling = false;
    // Added and subtracted in turn by SpsBody. The running scale starts at 8 and goes 9, 8, 9, 8
    // for a delta of 1. A scale of 0 would end a list early, so a new value has to avoid reaching
    // it.
    int32_t scalingDelta = 1;
    // The slice header's frame number is this value plus 4 bits wide. Pass the same width to
    // SliceBody as frameNumBits, or the fields after it are read out of step.
    uint32_t log2MaxFrameNumMinus4 = 0;
    uint32_t pocType = 0;
    uint32_t pocCycle = 0;
    uint32_t cropBottom = 0;  // frame_crop_bottom_offset; 0 writes no cropping
};

// Writes the fields in the order of the H.264 syntax, with no start code or escapes; Nal() adds
// those. Nearly all fields have variable length, so one field too many or too few shifts
// everything behind it, and the size and rate checks then fail.
Bytes SpsBody(const SpsSpec& s)
{
    BitWriter w;
    w.bits(0x67, 8).bits(s.profile, 8).bits(0, 8).bits(40, 8).ue(0);
    // These profiles carry chroma format, bit depths and scaling lists between the parameter set
    // id and the frame number length. The set of profiles here must agree with the one the parser
    // uses.
    if (s.profile == 100 || s.profile == 110 || s.profile == 122 || s.profile == 144) {
        w.ue(1).ue(0).ue(0).bits(0, 1).bits(s.scaling ? 1 : 0, 1);
        if (s.scaling) {
            // Six 4x4 lists of 16 entries and two 8x8 lists of 64 make 6 * 16 + 2 * 64 = 224
            // deltas, each list behind its own present flag.
            for (int i = 0; i < 8; ++i) {
                w.bits(1, 1);
                for (int j = 0; j < (i < 6 ? 16 : 64); ++j) {
                    w.se(j % 2 == 0 ? s.scalingDelta : -s.scalingDelta);  // never 0: the whole list is read
                }
            }
        }
    }
    w.ue(s.log2MaxFrameNumMinus4).ue(s.pocType);
    // The order count type decides what follows: type 0 has one length field, type 1 a flag, two
    // offsets, a count and that many offsets, and type 2 nothing at all.
    if (s.pocType == 0) {
        w.ue(2);
    } else if (s.pocType == 1) {
        w.bits(0, 1).se(0).se(0).ue(s.pocCycle);
        for (uint32_t i = 0; i < s.pocCycle; ++i) {
            w.se(1);
        }
    }
    w.ue(1).bits(0, 1).ue(s.widthMbs - 1).ue(s.heightUnits - 1).bits(s.frameMbsOnly ? 1 : 0, 1);
    // The macroblock-adaptive flag exists only when the frame-only flag is 0. Writing it for a
    // progressive stream would push the inference and cropping flags one bit along.
    if (!s.frameMbsOnly) {
        w.bits(0, 1);
    }
    w.bits(1, 1);           // direct_8x8_inference_flag
    if (s.cropBottom != 0) {
        // Left, right and top offsets are zero, so cropping changes the height alone.
        w.bits(1, 1).ue(0).ue(0).ue(0).ue(s.cropBottom);
    } else {
        w.bits(0, 1);
    }
    // Timing sits late in the VUI. The optional groups before it, except overscan, are switched on
    // so that the parser must step over each of them to find the rate. The VUI is not continued
    // past the timing fields.
    if (s.unitsInTick != 0) {
        w.bits(1, 1);                                  // vui
        w.bits(1, 1).bits(255, 8).bits(16, 16).bits(11, 16);  // aspect ratio, extended
        w.bits(0, 1).bits(1, 1).bits(5, 3).bits(0, 1).bits(1, 1).bits(1, 8).bits(1, 8).bits(1, 8);
        w.bits(1, 1).ue(0).ue(0);
        // The time scale counts fields, two per frame, so the frame rate is timeScale / (2 *
        // unitsInTick).
        w.bits(1, 1).bits(s.unitsInTick, 32).bits(s.timeScale, 32).bits(1, 1);
    } else {
        w.bits(0, 1);
    }
    return w.trailing().data();
}

// Both ids are 0, matching the SPS from SpsBody and the id that SliceBody refers to. The body
// stops after the slice group count, which is enough for a unit that is cut and carried along in a
// stream.
Bytes PpsBody()
{
    return BitWriter().bits(0x68, 8).ue(0).ue(0).bits(0, 1).bits(0, 1).ue(0).trailing().data();
}

// field: 0 frame, 1 top, 2 bottom (needs an SPS without frame_mbs_only).
Bytes SliceBody(bool idr, uint32_t firstMb, uint32_t sliceType, int field = 0, uint32_t frameNumBits = 4)
{
    BitWriter w;
    // The frame number has the value 1, written in frameNumBits bits. That width must be
    // log2MaxFrameNumMinus4 + 4 of the SPS the parser has read: 4 by default, 6 when the spec says
    // 2.
    w.bits(idr ? 0x65 : 0x41, 8).ue(firstMb).ue(sliceType).ue(0).bits(1, frameNumBits);
    // The field flags are present only in streams that allow fields. For a frame in such a stream
    // a zero flag would be needed, which this builder does not write; field 0 therefore belongs
    // with a frame-only SPS.
    if (field != 0) {
        w.bits(1, 1).bits(field == 2 ? 1 : 0, 1);
    }
    // The payload holds 00 00 01 and 00 00 00, which would be taken for start codes if they
    // reached the stream unescaped. A picture cut short here would show that the escaping or the
    // scan has gone wrong.
    w.bytes({0x9A, 0x00, 0x00, 0x01, 0x55, 0x00, 0x00, 0x00, 0x23, 0x77});  // escaped by Nal()
    return w.trailing().data();
}

TEST(H264Sps, SizesRateAndInterlace)
{
    struct Case {
        const char* what;
        SpsSpec spec;
        SPSInfo expect;
    };
    SpsSpec progressive;
    SpsSpec interlaced;
    interlaced.frameMbsOnly = false;
    interlaced.heightUnits = 34;
    SpsSpec timed;
    // 60000 / (2 * 1001) is 29.97, which the record holds as 29. Specs without timing are expected
    // to give 25, so a 29 also proves that the fields in front of the VUI were passed correctly.
    timed.unitsInTick = 1001;
    timed.timeScale = 60000;
    SpsSpec high = timed;
    high.profile = 100;
    high.scaling = true;
    SpsSpec p244 = timed;
    p244.profile = 244;  // no chroma or scaling fields for this profile
    SpsSpec poc1;
    poc1.pocType = 1;
    poc1.pocCycle = 3;
    SpsSpec poc1Long = poc1;
    poc1Long.pocCycle = 16;
    SpsSpec poc2;
    poc2.pocType = 2;
    // 1088 coded lines shown as 1080: the crop unit is two lines in a frame,
    // four when the stream may code fields.
    SpsSpec cropped;
    cropped.cropBottom = 4;
    SpsSpec croppedInterlaced = interlaced;
    // In field-capable streams the offset counts four lines, so 2 * 4 = 8 lines come off the 1088,
    // the same as 4 * 2 in the progressive case.
    croppedInterlaced.cropBottom = 2;
    const Case cases[] = {
        {"cropped 1080", cropped, {1920, 1080, 25, 0}},
        {"cropped interlaced 1080", croppedInterlaced, {1920, 1080, 25, 1}},
        {"progressive 1080", progressive, {1920, 1088, 25, 0}},
        {"interlaced 1080", interlaced, {1920, 1088, 25, 1}},
        {"timing 60000/1001", timed, {1920, 1088, 29, 0}},
        {"high profile with scaling lists", high, {1920, 1088, 29, 0}},
        {"profile 244", p244, {1920, 1088, 29, 0}},
        {"poc type 1", poc1, {1920, 1088, 25, 0}},
        {"poc cycle above 15 leaves the record zero", poc1Long, {0, 0, 0, 0}},
        {"poc type 2", poc2, {1920, 1088, 25, 0}},
    };
    for (const Case& c : cases) {
        // A new parser for each case keeps the parameter set of one row from leaking into the
        // next.
        CH264ESParser p;
        Bytes nal = Nal(SpsBody(c.spec));
        // The -7 values show whether a field was written. The row with the long order count cycle
        // expects zeros, so there the record has to be cleared, not left alone, and the call still
        // returns 0.
        SPSInfo info{-7, -7, -7, -7};
        EXPECT_EQ(p.ParseSPS(nal.data(), static_cast<int32_t>(nal.size()), &info), 0);
        EXPECT_EQ(info.width, c.expect.width) << c.what;
        EXPECT_EQ(info.height, c.expect.height) << c.what;
        EXPECT_EQ(info.rate, c.expect.rate) << c.what;
        EXPECT_EQ(info.interlaced, c.expect.interlaced) << c.what;
    }
}

// Slice headers can't be read on their own: the SPS gives the width of the frame number and says
// whether field flags follow. The parser keeps it from ParseSPS, so that call has to come first
// and on the same object.
TEST(H264Slice, TypesFieldsAndFrameNumber)
{
    CH264ESParser p;
    SpsSpec s;
    s.frameMbsOnly = false;
    s.log2MaxFrameNumMinus4 = 2;
    Bytes sps = Nal(SpsBody(s));
    SPSInfo si{};
    p.ParseSPS(sps.data(), static_cast<int32_t>(sps.size()), &si);
    // Six bits hold the frame number 000001. Read with a width of 4 it would come out as 0, and
    // the next bit, also 0, would pass for the field flag and turn this bottom field into a frame.
    Bytes slice = Nal(SliceBody(false, 0, 7, 2, 6));
    SliceHeaderInfo h{};
    EXPECT_EQ(p.ParseSliceHeader(slice.data(), static_cast<int32_t>(slice.size()), &h), 0);
    EXPECT_EQ(h.frameType, 0);
    EXPECT_EQ(h.sliceType, 7);
    EXPECT_EQ(h.frameNumber, 1);
    EXPECT_EQ(h.fieldType, 2);
    EXPECT_EQ(h.firstUnit, 0);

    Bytes top = Nal(SliceBody(false, 0, 5, 1, 6));
    Bytes both = top;
    // With a top and then a bottom slice in one buffer the answer is 2, the bottom field's value.
    // The parameter set holds no slice, and for it the answer is 0.
    Append(both, Nal(SliceBody(false, 0, 5, 2, 6)));
    EXPECT_EQ(p.GetFieldType(both.data(), static_cast<int32_t>(both.size())), 2);
    EXPECT_EQ(p.GetFieldType(top.data(), static_cast<int32_t>(top.size())), 1);
    EXPECT_EQ(p.GetFieldType(sps.data(), static_cast<int32_t>(sps.size())), 0);
}

// None of these questions needs an SPS: the slice type stands before the first field whose width
// depends on one.
TEST(H264Questions, FrameTypeNewFrameAndPicture)
{
    CH264ESParser p;
    // Slice types 5 to 9 mean the same as 0 to 4, so 7 and 2 are both I. I, P and B map to 0, 1
    // and 2; the switching types 3 and 4 have no mapping and give -1.
    const struct {
        uint32_t sliceType;
        int expect;
    } types[] = {{7, 0}, {2, 0}, {5, 1}, {0, 1}, {6, 2}, {1, 2}, {3, -1}, {4, -1}};
    for (const auto& t : types) {
        Bytes nal = Nal(SliceBody(false, 0, t.sliceType));
        EXPECT_EQ(p.GetFrameType(nal.data(), static_cast<int32_t>(nal.size())), t.expect) << t.sliceType;
    }
    // A first macroblock other than 0 marks a later slice of a picture already begun, so this unit
    // is picture data but no new frame.
    Bytes second = Nal(SliceBody(false, 3, 0));
    EXPECT_FALSE(p.IsNewFrame(second.data(), static_cast<int32_t>(second.size())));
    EXPECT_TRUE(p.HasPicture(second.data(), static_cast<int32_t>(second.size())));
    // The access unit delimiter is the opposite case: it starts a frame and carries no picture,
    // hence no frame type.
    const uint8_t aud[] = {0, 0, 1, 0x09, 0xF0};
    EXPECT_TRUE(p.IsNewFrame(aud, sizeof(aud)));
    EXPECT_FALSE(p.HasPicture(aud, sizeof(aud)));
    EXPECT_EQ(p.GetFrameType(aud, sizeof(aud)), -1);
    EXPECT_EQ(p.GetFrameType(nullptr, 10), -1);
    EXPECT_FALSE(p.HasPicture(nullptr, 10));
    EXPECT_FALSE(p.IsNewFrame(nullptr, 10));
    // A start code at the very end has no NAL type to look at.
    const uint8_t tail[] = {0x11, 0, 0, 1};
    EXPECT_FALSE(p.IsNewFrame(tail, sizeof(tail)));
}

TEST(H264Sps, OnlyTheFirst256BytesAreRead)
{
    // A VUI that begins past byte 256 is not seen: the rate stays 25.
    SpsSpec s;
    s.profile = 100;
    s.scaling = true;
    // A delta of 120 or -120 takes 15 bits, so the 224 deltas fill 224 * 15 / 8 = 420 bytes and
    // push the VUI beyond the limit. With the default delta of 1, at 3 bits each, they would take
    // 84 bytes and the VUI would be in reach.
    s.scalingDelta = 120;
    s.unitsInTick = 1;
    s.timeScale = 100;
    Bytes nal = Nal(SpsBody(s));
    ASSERT_GT(nal.size(), 256u);
    CH264ESParser p;
    SPSInfo info{};
    p.ParseSPS(nal.data(), static_cast<int32_t>(nal.size()), &info);
    // Had the timing been read, the rate would be 100 / (2 * 1) = 50.
    EXPECT_NE(info.rate, 50);
}

// ---- raw H.264 ----

Bytes ProgressiveStream(int pictures)
{
    // 20 * 16 by 15 * 16 gives 320x240, and 60 / (2 * 1) gives 30 frames a second. The tests below
    // expect these numbers, so a change here has to be carried over to them.
    SpsSpec s;
    s.widthMbs = 20;
    s.heightUnits = 15;
    s.unitsInTick = 1;
    s.timeScale = 60;
    Bytes out = Nal(SpsBody(s));
    // The false argument and the alternating one in the loop mix three-byte and four-byte start
    // codes, so the cutter has to cope with both in one stream.
    Append(out, Nal(PpsBody(), false));
    Append(out, Nal(SliceBody(true, 0, 7)));
    for (int i = 1; i < pictures; ++i) {
        Append(out, Nal(SliceBody(false, 0, 5), i % 2 == 0));
    }
    return out;
}

TEST(RawH264, FirstFrameWaitsForTheSecondPicture)
{
    CRawH264Stream parser;
    Bytes stream = ProgressiveStream(2);
    // The last argument, false, leaves the input open. The parser must then hold back what could
    // still grow, which is two pictures here: two fed give no frame, three give one.
    auto frames = es_test::Feed(parser, stream, {}, false);
    EXPECT_TRUE(frames.empty());
    CRawH264Stream again;
    frames = es_test::Feed(again, ProgressiveStream(3), {}, false);
    ASSERT_EQ(frames.size(), 1u);
    const auto& f = frames[0];
    EXPECT_EQ(f.offset, 0);
    EXPECT_EQ(f.info.frameSubType, 0u);
    EXPECT_EQ(f.info.width, 320);
    EXPECT_EQ(f.info.height, 240);
    EXPECT_EQ(f.info.frameRate, 30);
    EXPECT_EQ(f.info.frameType, static_cast<uint32_t>(SP_FRAME_VIDEO));
    EXPECT_EQ(f.info.encodeType, 4u);
    EXPECT_EQ(f.info.streamType, 22u);
    EXPECT_EQ(f.info.deinterlace, 2u);
    EXPECT_EQ(f.info.frameSeq, 1);
    EXPECT_EQ(f.info.bodyLength, f.info.frameLength);
    // SPS, PPS and the IDR picture.
    Bytes head = ProgressiveStream(1);
    EXPECT_EQ(f.bytes, head);
}

TEST(RawH264, LastPictureDeliveredAtTheEndAndSplitsDoNotMatter)
{
    Bytes stream = ProgressiveStream(8);
    CRawH264Stream open;
    // Until the end of the input neither the last unit nor the picture
    // before it is known to be complete.
    EXPECT_EQ(es_test::Feed(open, stream, {}, false).size(), 6u);
    CRawH264Stream whole;
    auto frames = es_test::Feed(whole, stream);
    ASSERT_EQ(frames.size(), 8u);
    // The last frame runs to the end of the input and no further.
    EXPECT_EQ(frames.back().offset + static_cast<int64_t>(frames.back().bytes.size()),
              static_cast<int64_t>(stream.size()));
    EXPECT_EQ(frames.back().info.valid, static_cast<uint32_t>(SP_VALID_OK));
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].info.frameSubType, 1u);
        EXPECT_EQ(frames[i].info.frameSeq, static_cast<int32_t>(i + 1));
        // Each frame starts where the one before it ends, so no byte is lost or delivered twice.
        EXPECT_EQ(frames[i].offset, frames[i - 1].offset + static_cast<int64_t>(frames[i - 1].bytes.size()));
    }
    // How the input is split into blocks must not show in the result. Start codes and headers fall
    // across block borders at different places for each seed, and the seed is printed to find a
    // failing split again.
    for (unsigned seed = 1; seed <= 20; ++seed) {
        CRawH264Stream pieces;
        auto split = es_test::Feed(pieces, stream, es_test::RandomPieces(stream.size(), seed, 9));
        EXPECT_EQ(split, frames) << "seed " << seed;
    }
}

TEST(RawH264, StreamHeadKeptWhenTheFirstBlockHoldsNoWholeFrame)
{
    // The first block ends inside the IDR picture, whose frame starts at
    // byte 0: all of it is kept for the next block, SPS and PPS included.
    Bytes stream = ProgressiveStream(4);
    CRawH264Stream parser;
    // The first block stops five bytes short of the end of the first picture, so its slice has
    // begun but isn't complete.
    auto frames = es_test::Feed(parser, stream, {ProgressiveStream(1).size() - 5});
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].offset, 0);
    EXPECT_EQ(frames[0].bytes, ProgressiveStream(1));
    EXPECT_EQ(frames[0].info.width, 320);
}

TEST(RawH264, PictureOfSeveralSlicesIsOneFrame)
{
    Bytes stream = ProgressiveStream(1);
    // Slices starting at macroblocks 40 and 80 continue the IDR picture. With the two P pictures
    // behind them, five slices make three frames.
    Append(stream, Nal(SliceBody(true, 40, 7)));
    Append(stream, Nal(SliceBody(true, 80, 7)));
    Append(stream, Nal(SliceBody(false, 0, 5)));
    Append(stream, Nal(SliceBody(false, 0, 5)));
    CRawH264Stream parser;
    auto frames = es_test::Feed(parser, stream);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].info.frameSubType, 0u);
    EXPECT_EQ(frames[1].offset, static_cast<int64_t>(frames[0].bytes.size()));
}

TEST(RawH264, FieldPairsAndAnUnpairedField)
{
    SpsSpec s;
    s.frameMbsOnly = false;
    // 45 * 16 is 720, and 18 map units of 32 lines are 576.
    s.widthMbs = 45;
    s.heightUnits = 18;
    Bytes stream = Nal(SpsBody(s));
    Append(stream, Nal(PpsBody()));
    // A pair is a top field followed by a bottom field. The sequence splits into 1 2, 1 2, 1 and 1
    // 2: the fifth field is followed by another top field, so it becomes a frame alone and is
    // marked SP_VALID_TRAILER_MISMATCH.
    const int fields[] = {1, 2, 1, 2, 1, 1, 2};
    for (int f : fields) {
        Append(stream, Nal(SliceBody(f == 1, 0, f == 1 ? 7 : 5, f)));
    }
    Append(stream, Nal(Bytes{0x09, 0xF0}));  // access unit delimiter ends the last pair
    CRawH264Stream parser;
    auto frames = es_test::Feed(parser, stream);
    ASSERT_EQ(frames.size(), 4u);
    const uint32_t valid[] = {SP_VALID_OK, SP_VALID_OK, SP_VALID_TRAILER_MISMATCH, SP_VALID_OK};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(frames[i].info.valid, valid[i]) << i;
        EXPECT_EQ(frames[i].info.width, 720);
        EXPECT_EQ(frames[i].info.height, 576);
        EXPECT_EQ(frames[i].info.frameSubType, 0u);
    }
    // The unpaired top field is a frame of one slice.
    EXPECT_EQ(frames[2].bytes, Nal(SliceBody(true, 0, 7, 1)));
    for (unsigned seed = 1; seed <= 10; ++seed) {
        CRawH264Stream pieces;
        EXPECT_EQ(es_test::Feed(pieces, stream, es_test::RandomPieces(stream.size(), seed, 7)), frames);
    }
}

// Here no further field proves that the last one is unpaired; the end of the input has to settle
// it. The field is still delivered, with the mark, and not dropped.
TEST(RawH264, FieldLeftAloneAtTheEndIsUnpaired)
{
    SpsSpec s;
    s.frameMbsOnly = false;
    s.widthMbs = 45;
    s.heightUnits = 18;
    Bytes stream = Nal(SpsBody(s));
    Append(stream, Nal(PpsBody()));
    Append(stream, Nal(SliceBody(true, 0, 7, 1)));
    Append(stream, Nal(SliceBody(false, 0, 5, 2)));
    const Bytes last = Nal(SliceBody(true, 0, 7, 1));
    Append(stream, last);
    CRawH264Stream parser;
    auto frames = es_test::Feed(parser, stream);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].info.valid, static_cast<uint32_t>(SP_VALID_OK));
    EXPECT_EQ(frames[1].info.valid, static_cast<uint32_t>(SP_VALID_TRAILER_MISMATCH));
    EXPECT_EQ(frames[1].bytes, last);
}

TEST(RawH264, NullArgumentsAndJunk)
{
    CRawH264Stream parser;
    CLogicData data;
    data.Init();
    es_test::Collector sink(&data);
    EXPECT_EQ(parser.ParseData(nullptr, &sink), 6);
    EXPECT_EQ(parser.ParseData(&data, nullptr), 6);
    // No byte here is zero, so there can be no start code, and even the end of the input must not
    // turn the block into a frame.
    Bytes junk(5000, 0x5A);
    auto frames = es_test::Feed(parser, junk);
    EXPECT_TRUE(frames.empty());
}

// ---- SVAC ----

Bytes SvacSequence(uint32_t wMbs, uint32_t hMbs, bool frameOnly, uint32_t num, uint32_t scale)
{
    // Sizes are in units of 16 pixels and lines. The rate is scale / num, without the factor of
    // two of the H.264 timing: num 1 and scale 30 mean 30. A num of 0 writes no timing.
    BitWriter w;
    w.bits(0x1C, 8);  // NAL type 7, one-byte header
    w.bits(1, 8).bits(2, 8).ue(0).bits(1, 2).ue(0).ue(0).ue(wMbs - 1).ue(hMbs - 1);
    w.bits(frameOnly ? 1 : 0, 1).bits(0, 1).bits(0, 1);
    if (num != 0) {
        w.bits(1, 1).bits(1, 1).bits(num, 32).bits(scale, 32).bits(1, 1);
    } else {
        w.bits(0, 1);
    }
    return w.trailing().data();
}

Bytes SvacSlice(bool idr, uint32_t firstUnit, uint32_t sliceType, int field = 0)
{
    BitWriter w;
    // The unit type is the middle four bits of the one-byte header, 2 for an IDR slice and 1 for
    // others. The 8-bit field with the value 5 is the frame number that the tests read back.
    w.bits(0, 2).bits(idr ? 2 : 1, 4).bits(0, 2).ue(0).bits(5, 8);
    if (idr) {
        w.ue(0);
    }
    if (field != 0) {
        w.bits(1, 1).bits(field == 2 ? 1 : 0, 1);
    }
    // Unlike in the H.264 builder, the first unit and the slice type come after the field flags,
    // so a reader has to know from the sequence header whether those flags are there.
    w.ue(firstUnit).ue(sliceType).bytes({0x41, 0x42, 0x43, 0x44});
    return w.trailing().data();
}

TEST(Svac, SequenceHeaderBothReads)
{
    // 68 * 16 is 1088. The free function reports it as the displayed 1080, while ParseSPS keeps
    // the coded 1088; the two results differ on purpose in these checks. The smaller case goes the
    // same way, 46 * 16 = 736 becoming 720.
    Bytes seq = SvacSequence(120, 68, true, 1, 30);
    int32_t w = 0, h = 0, r = 0;
    EXPECT_EQ(ParseSvacSequenceHeader(seq.data(), static_cast<int32_t>(seq.size()), &w, &h, &r), 0);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    EXPECT_EQ(r, 30);
    CSvacESParser p;
    Bytes nal = Nal(seq);
    SPSInfo info{};
    p.ParseSPS(nal.data(), static_cast<int32_t>(nal.size()), &info);
    EXPECT_EQ(info.width, 1920);
    EXPECT_EQ(info.height, 1088);
    EXPECT_EQ(info.rate, 30);

    Bytes hd = SvacSequence(80, 46, true, 0, 0);
    w = h = 0;
    r = -5;
    ParseSvacSequenceHeader(hd.data(), static_cast<int32_t>(hd.size()), &w, &h, &r);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    EXPECT_EQ(r, -5);  // no timing: rate not written
    // Cut inside the first fields: nothing written.
    w = h = 7;
    ParseSvacSequenceHeader(seq.data(), 3, &w, &h, &r);
    EXPECT_EQ(w, 7);
    EXPECT_EQ(h, 7);
}

TEST(Svac, QuestionsAndFrame)
{
    CSvacESParser p;
    const uint8_t none[] = {1, 2, 3, 4, 5, 6};
    // Without any start code this parser answers 1, where the H.264 and MPEG-4 parsers answer -1
    // when they find no type.
    EXPECT_EQ(p.GetFrameType(none, sizeof(none)), 1);
    Bytes idr = Nal(SvacSlice(true, 0, 2));
    EXPECT_EQ(p.GetFrameType(idr.data(), static_cast<int32_t>(idr.size())), 0);
    EXPECT_TRUE(p.HasPicture(idr.data(), static_cast<int32_t>(idr.size())));
    Bytes seq = Nal(SvacSequence(22, 18, true, 1, 25));
    EXPECT_FALSE(p.HasPicture(seq.data(), static_cast<int32_t>(seq.size())));
    EXPECT_TRUE(p.IsNewFrame(seq.data(), static_cast<int32_t>(seq.size())));
    // The sequence header read takes the bytes as they stand (no emulation
    // prevention removal), so this one is written without escapes.
    Bytes frame{0, 0, 0, 1};
    // 0x19000000 / 0x01000000 is 25, the same rate as 25 / 1 written with other bytes.
    Append(frame, SvacSequence(22, 18, true, 0x01000000, 0x19000000));
    Append(frame, idr);
    SPFrameInfo info{};
    EXPECT_EQ(p.ParseFrame(frame.data(), static_cast<int32_t>(frame.size()), &info), 0);
    EXPECT_EQ(info.frameSubType, 0u);
    EXPECT_EQ(info.width, 352);
    EXPECT_EQ(info.height, 288);
    EXPECT_EQ(info.frameRate, 25);
    SPSInfo sps{};
    p.ParseSPS(seq.data(), static_cast<int32_t>(seq.size()), &sps);
    EXPECT_EQ(sps.rate, 25);
    SliceHeaderInfo h{};
    p.ParseSliceHeader(idr.data(), static_cast<int32_t>(idr.size()), &h);
    EXPECT_EQ(h.frameType, 0);
    // The sequence read just before is frame-only, so the slice has no field flags, and the type
    // is 3 and not the 1 or 2 of a single field.
    EXPECT_EQ(h.fieldType, 3);
    EXPECT_EQ(h.frameNumber, 5);
}

TEST(RawSvac, FramesAndFields)
{
    Bytes stream = Nal(SvacSequence(45, 18, false, 1, 25));
    // The fields group as 1 2, 1 and 1 2, so the second frame is the unpaired one. The sequence
    // header appended after them closes the last pair and makes no frame itself.
    const int fields[] = {1, 2, 1, 1, 2};
    for (int f : fields) {
        Append(stream, Nal(SvacSlice(f == 1, 0, f == 1 ? 2 : 0, f)));
    }
    Append(stream, Nal(SvacSequence(45, 18, false, 1, 25)));
    CRawSvacStream parser;
    auto frames = es_test::Feed(parser, stream);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].info.valid, static_cast<uint32_t>(SP_VALID_OK));
    EXPECT_EQ(frames[1].info.valid, static_cast<uint32_t>(SP_VALID_TRAILER_MISMATCH));
    EXPECT_EQ(frames[2].info.valid, static_cast<uint32_t>(SP_VALID_OK));
    EXPECT_EQ(frames[0].info.streamType, 26u);
    EXPECT_EQ(frames[0].info.encodeType, 11u);
    EXPECT_EQ(frames[0].info.width, 720);
    // 18 * 16 lines: the height is not doubled for a stream with fields, as it is in H.264.
    EXPECT_EQ(frames[0].info.height, 288);
    EXPECT_EQ(frames[0].info.frameSubType, 0u);
    for (unsigned seed = 1; seed <= 10; ++seed) {
        CRawSvacStream pieces;
        EXPECT_EQ(es_test::Feed(pieces, stream, es_test::RandomPieces(stream.size(), seed, 6)), frames);
    }
}

// ---- H.265 questions ----

TEST(H265Questions, ParameterSetsAreNoPicture)
{
    CH265ESParser p;
    // The unit type is bits 1 to 6 of the first header byte: 0x40, 0x42 and 0x44 are the video,
    // sequence and picture parameter sets, 0x4E is a prefix SEI. Parameter sets open a new frame
    // although they hold no picture.
    const uint8_t sets[] = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 1, 0x42, 0x01, 0x01, 0, 0, 1, 0x44, 0x01, 0xC1,
                            0, 0, 1, 0x4E, 0x01, 0x05};
    EXPECT_FALSE(p.HasPicture(sets, sizeof(sets)));
    EXPECT_TRUE(p.IsNewFrame(sets, sizeof(sets)));
    // Prefix and suffix SEI, types 39 and 40, do not open a frame.
    const uint8_t sei[] = {0, 0, 1, 0x4E, 0x01, 0x05, 0, 0, 1, 0x50, 0x01};
    EXPECT_FALSE(p.IsNewFrame(sei, sizeof(sei)));
    const uint8_t trail[] = {0, 0, 1, 0x02, 0x01, 0xD0};
    EXPECT_TRUE(p.HasPicture(trail, sizeof(trail)));
    EXPECT_FALSE(p.HasPicture(nullptr, 6));
    EXPECT_EQ(p.GetEncodeType(), 12);
}

TEST(RawH265, PictureBoundariesAndPrefixSei)
{
    const Bytes vps{0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0xFF};
    const Bytes sps{0, 0, 0, 1, 0x42, 0x01, 0x01, 0x01, 0x60};
    const Bytes pps{0, 0, 0, 1, 0x44, 0x01, 0xC1, 0x72};
    const Bytes idr{0, 0, 1, 0x26, 0x01, 0xAF, 0x10, 0x22};
    const Bytes trail{0, 0, 1, 0x02, 0x01, 0xD0, 0x31, 0x44};
    // The first bit after the two header bytes tells whether a segment begins a picture. It is set
    // in 0xAF and 0xD0 and clear in 0x60, so this unit joins the picture before it.
    const Bytes secondSegment{0, 0, 1, 0x02, 0x01, 0x60, 0x31};  // not the first segment of its picture
    const Bytes sei{0, 0, 1, 0x4E, 0x01, 0x05, 0x02, 0x80};
    Bytes stream;
    for (const Bytes* b : {&vps, &sps, &pps, &idr, &trail, &secondSegment, &sei, &trail, &trail}) {
        Append(stream, *b);
    }
    CRawH265Stream open;
    // Four pictures give three frames while the input is open: one is held back here, not two as
    // in the H.264 cutter.
    EXPECT_EQ(es_test::Feed(open, stream, {}, false).size(), 3u);
    CRawH265Stream parser;
    auto frames = es_test::Feed(parser, stream);
    ASSERT_EQ(frames.size(), 4u);
    Bytes first = vps;
    for (const Bytes* b : {&sps, &pps, &idr}) {
        Append(first, *b);
    }
    Bytes second = trail;
    Append(second, secondSegment);
    Append(second, sei);  // the prefix SEI stays with the picture before it
    EXPECT_EQ(frames[0].bytes, first);
    EXPECT_EQ(frames[1].bytes, second);
    EXPECT_EQ(frames[2].bytes, trail);
    EXPECT_EQ(frames[3].bytes, trail);  // ended by the end of the input
    EXPECT_EQ(frames[0].info.streamType, 23u);
    EXPECT_EQ(frames[0].info.encodeType, 12u);
    for (unsigned seed = 1; seed <= 10; ++seed) {
        CRawH265Stream pieces;
        EXPECT_EQ(es_test::Feed(pieces, stream, es_test::RandomPieces(stream.size(), seed, 5)), frames);
    }
}

// ---- H.264 and H.265 start codes in long units ----

// Pictures of one slice each, long enough for the wide start-code scan, with
// bodies full of what comes close to a start code (01 after one 00, 00 01
// after a non-zero byte, 00 00 followed by an escape) and lengths that put
// the start codes at every offset within 64 bytes, three- and four-byte
// codes mixed. Each cut frame must begin exactly where its picture does.
TEST(RawNalCutting, LongUnitsCutExactlyWhereEachPictureBegins)
{
    struct Kind {
        const char* name;
        Bytes head;     // parameter sets before the first picture
        Bytes idr;      // slice header bytes, NAL header included
        Bytes trail;
        // Every run needs a parser without leftovers from the last one, so the table holds a way
        // to make it and not an object.
        std::unique_ptr<IStreamAnalzyer> (*make)();
    };
    const Kind kinds[] = {
        {"h264", [] {
             SpsSpec s;
             s.widthMbs = 20;
             s.heightUnits = 15;
             Bytes h = Nal(SpsBody(s));
             Append(h, Nal(PpsBody(), false));
             return h;
         }(),
         SliceBody(true, 0, 7), SliceBody(false, 0, 5),
         []() -> std::unique_ptr<IStreamAnalzyer> { return std::make_unique<CRawH264Stream>(); }},
        {"h265", Bytes{0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0xFF, 0, 0, 1, 0x44, 0x01, 0xC1, 0x72},
         Bytes{0x26, 0x01, 0xAF, 0x10}, Bytes{0x02, 0x01, 0xD0, 0x31},
         []() -> std::unique_ptr<IStreamAnalzyer> { return std::make_unique<CRawH265Stream>(); }},
    };
    const Bytes nearMisses[] = {{0x00, 0x01}, {0x07, 0x00, 0x01}, {0x01},
                                {0x00, 0x00, 0x02}, {0x00},       {0x80, 0x00, 0x00}};
    for (const Kind& k : kinds) {
        Bytes stream = k.head;
        std::vector<size_t> starts;  // where each picture's unit begins
        for (int picture = 0; picture < 150; ++picture) {
            Bytes body = picture % 40 == 0 ? k.idr : k.trail;
            // Units come out at least 64 bytes long before escaping, and the minimum varies from
            // 64 to 314: picture 0 has 64, picture 1 has 64 + 37 = 101.
            const int filler = 64 + (picture * 37) % 251;
            for (int i = 0; body.size() < static_cast<size_t>(filler); ++i) {
                const Bytes& m = nearMisses[(picture + i) % 6];
                body.insert(body.end(), m.begin(), m.end());
                // This byte runs from 0x11 to 0xA6 over the 150 pictures. It is never small enough
                // to complete a start code after two zeros, and as the last byte of a body it
                // keeps zeros from running into the next start code.
                body.push_back(static_cast<uint8_t>(0x11 + picture));
            }
            starts.push_back(stream.size());
            Append(stream, Nal(body, picture % 3 != 1));
            // The next picture's start code at the next offset.
            while (stream.size() % 64 != static_cast<size_t>(picture * 29 + 7) % 64) {
                stream.push_back(0x55);
            }
        }
        std::set<size_t> offsets;
        for (size_t at : starts) {
            offsets.insert(at % 64);
        }
        // Guards the test itself: if the lengths or the step are changed and an offset is no
        // longer covered, it fails here.
        ASSERT_EQ(offsets.size(), 64u) << k.name;
        const auto whole = es_test::Feed(*k.make(), stream);
        ASSERT_EQ(whole.size(), starts.size()) << k.name;
        for (size_t i = 0; i < whole.size(); ++i) {
            // The first frame begins at 0 and not at its slice, because the parameter sets go with
            // it.
            const size_t from = i == 0 ? 0 : starts[i];
            const size_t to = i + 1 < starts.size() ? starts[i + 1] : stream.size();
            EXPECT_EQ(whole[i].offset, static_cast<int64_t>(from)) << k.name << " frame " << i;
            EXPECT_EQ(whole[i].bytes.size(), to - from) << k.name << " frame " << i;
        }
        for (unsigned seed = 1; seed <= 8; ++seed) {
            EXPECT_EQ(es_test::Feed(*k.make(), stream, es_test::RandomPieces(stream.size(), seed, 700)), whole)
                << k.name << " seed " << seed;
        }
    }
}

// ---- MPEG-4 ----

Bytes Mpeg4Vol(bool fixedRate, uint32_t resolution, uint32_t increment, uint32_t width, uint32_t height)
{
    BitWriter w;
    w.bytes({0, 0, 1, 0xB0, 0x01});                         // visual object sequence
    w.bytes({0, 0, 1, 0xB5}).bits(0, 1).bits(1, 4).bits(0, 1).bits(1, 1).bits(0, 1);  // visual object, aligned
    w.bytes({0, 0, 1, 0x00});                               // video object
    w.bytes({0, 0, 1, 0x20}).bits(0, 1).bits(1, 8).bits(0, 1).bits(1, 4).bits(0, 1).bits(0, 2).bits(1, 1);
    w.bits(resolution, 16).bits(1, 1).bits(fixedRate ? 1 : 0, 1);
    if (fixedRate) {
        // A fixed increment takes as many bits as resolution - 1 needs, at least one. For 30000
        // the loop stops at 15, since 2^14 = 16384 is not above 29999 and 2^15 = 32768 is. A wrong
        // width would spoil the size fields behind it.
        unsigned bits = 1;
        while ((1u << bits) <= resolution - 1) {
            ++bits;
        }
        w.bits(increment, bits);
    }
    // Single 1 bits are markers around the 13-bit width and height; a reader has to skip them.
    w.bits(1, 1).bits(width, 13).bits(1, 1).bits(height, 13).bits(1, 1).bits(0, 2);
    return w.trailing().data();
}

TEST(Mpeg4Frame, VolSizeAndRate)
{
    CMPEG4ESParser p;
    Bytes fixed = Mpeg4Vol(true, 30000, 1001, 640, 360);
    Append(fixed, Bytes{0, 0, 1, 0xB6, 0x10, 0x20});
    SPFrameInfo info{};
    EXPECT_EQ(p.ParseFrame(fixed.data(), static_cast<int32_t>(fixed.size()), &info), 0);
    EXPECT_EQ(info.width, 640);
    EXPECT_EQ(info.height, 360);
    // 30000 / 1001 is 29.97, cut to 29. The second stream has no fixed increment and falls back to
    // 25.
    EXPECT_EQ(info.frameRate, 29);
    Bytes free = Mpeg4Vol(false, 30000, 0, 176, 144);
    SPFrameInfo info2{};
    EXPECT_EQ(p.ParseFrame(free.data(), static_cast<int32_t>(free.size()), &info2), 0);
    EXPECT_EQ(info2.frameRate, 25);
    EXPECT_EQ(info2.width, 176);
    const uint8_t vop[] = {0, 0, 1, 0xB6, 0x10, 0x20, 0x30};
    SPFrameInfo info3{};
    // A picture without a layer header has no size to report, so the call fails and the 99 must
    // survive.
    info3.width = 99;
    EXPECT_EQ(p.ParseFrame(vop, sizeof(vop), &info3), -1);
    EXPECT_EQ(info3.width, 99);
    // Cut inside the headers before the layer: -1.
    Bytes cut(fixed.begin(), fixed.begin() + 16);
    SPFrameInfo info4{};
    EXPECT_EQ(p.ParseFrame(cut.data(), static_cast<int32_t>(cut.size()), &info4), -1);
}

TEST(Mpeg4Questions, VopTypes)
{
    CMPEG4ESParser p;
    // The type is in the top two bits of the byte after the picture start code; here that byte is
    // absent.
    const uint8_t last[] = {0x55, 0, 0, 1, 0xB6};
    EXPECT_EQ(p.GetFrameType(last, sizeof(last)), -1);
    // Type bits 11 mean a sprite picture. It is reported as 1, like a P picture, and does not
    // start a new frame, whereas the B picture below does.
    const uint8_t svop[] = {0, 0, 1, 0xB6, 0xC5};
    EXPECT_EQ(p.GetFrameType(svop, sizeof(svop)), 1);
    EXPECT_FALSE(p.IsNewFrame(svop, sizeof(svop)));
    EXPECT_TRUE(p.HasPicture(svop, sizeof(svop)));
    const uint8_t bvop[] = {0, 0, 1, 0xB6, 0x85};
    EXPECT_EQ(p.GetFrameType(bvop, sizeof(bvop)), 2);
    EXPECT_TRUE(p.IsNewFrame(bvop, sizeof(bvop)));
}

TEST(Mpeg4Questions, GuessRateFromVolPatterns)
{
    CMPEG4ESParser p;
    struct Case {
        uint8_t bytes[11];
        int32_t rate;
        int found;
    };
    const Case cases[] = {
        {{0x00, 0xC8, 0x88, 0x00, 0x0F, 0x00, 0x00, 0x40, 0, 0, 0}, 30, 0},  // N = 30, D = 1
        {{0x00, 0x86, 0x00, 0x00, 0x3C, 0, 0, 0, 0, 0, 0}, 15, 0},
        {{0x00, 0x86, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0}, 25, 0},  // above 30
        {{0x00, 0xC8, 0x08, 0x80, 0x0C, 0x80, 0, 0, 0, 0, 0}, 25, 0},
        {{0x00, 0xCA, 0, 0, 0, 0xA8, 0, 0, 0, 0, 0}, 21, 1},
        {{0x11, 0x22, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 7, 0},  // unknown: unchanged
    };
    for (const Case& c : cases) {
        SPFrameInfo info{};
        // The starting value 7 tells a rate that was left alone from one that was set. The call
        // returns 0 either way, so callers learn of a match from the record and, for one pattern,
        // from the found flag.
        info.frameRate = 7;
        int found = 0;
        EXPECT_EQ(p.GuessRateFromVol(c.bytes, &info, &found), 0);
        EXPECT_EQ(info.frameRate, c.rate);
        EXPECT_EQ(found, c.found);
    }
}

// ---- MPEG-2 ----

Bytes Mpeg2Sequence(uint32_t rateCode, uint32_t aspect = 1)
{
    // The fields after the start code add up to 64 bits, so the next start code is byte-aligned
    // without any padding.
    return BitWriter().bytes({0, 0, 1, 0xB3}).bits(720, 12).bits(576, 12).bits(aspect, 4).bits(rateCode, 4)
        .bits(0x3FFFF, 18).bits(1, 1).bits(10, 10).bits(0, 3).data();
}

// f0 goes into both forward codes and f1 into both backward codes of the coding extension; 15
// means that the direction is not used.
Bytes Mpeg2Picture(uint32_t codingType, uint32_t f0, uint32_t f1)
{
    BitWriter w;
    w.bytes({0, 0, 1, 0x00}).bits(0, 10).bits(codingType, 3).bits(0xFFFF, 16).bits(0, 3);
    w.bytes({0, 0, 1, 0xB5}).bits(8, 4).bits(f0, 4).bits(f0, 4).bits(f1, 4).bits(f1, 4).bits(0, 12);
    w.bytes({0, 0, 1, 0x01, 0x12, 0x34});
    return w.data();
}

TEST(Mpeg2Frame, RatesAndCodingExtension)
{
    struct Case {
        uint32_t rateCode;
        uint32_t f0, f1;
        int32_t rate;
        uint32_t subtype;
    };
    // The pictures are all written with coding type 1, yet the subtypes differ: ParseFrame goes by
    // the extension. No direction used gives 0, forward alone 1, and a used backward code 2. Rate
    // codes 4 and 1 stand for 30000/1001 and 24000/1001, and the record keeps the numerator.
    const Case cases[] = {{4, 15, 15, 30000, 0}, {3, 1, 15, 25, 1}, {1, 1, 2, 24000, 2}, {12, 15, 3, 12, 2}};
    for (const Case& c : cases) {
        CMPEG2ESParser p;
        Bytes frame = Mpeg2Sequence(c.rateCode);
        Append(frame, Mpeg2Picture(1, c.f0, c.f1));
        SPFrameInfo info{};
        EXPECT_EQ(p.ParseFrame(frame.data(), static_cast<int32_t>(frame.size()), &info), 0);
        EXPECT_EQ(info.frameRate, c.rate);
        EXPECT_EQ(info.frameSubType, c.subtype);
        EXPECT_EQ(info.width, 720);
        EXPECT_EQ(info.height, 576);
    }
    CMPEG2ESParser p;
    SPFrameInfo info{};
    Bytes bad = Mpeg2Sequence(0);
    EXPECT_EQ(p.ParseFrame(bad.data(), static_cast<int32_t>(bad.size()), &info), -3);
    bad = Mpeg2Sequence(3, 0);
    EXPECT_EQ(p.ParseFrame(bad.data(), static_cast<int32_t>(bad.size()), &info), -2);
    CMPEG2ESParser fresh;
    Bytes ext = BitWriter().bytes({0, 0, 1, 0xB5}).bits(8, 4).bits(0, 28).data();
    EXPECT_EQ(fresh.ParseFrame(ext.data(), static_cast<int32_t>(ext.size()), &info), -4);
    Bytes pic = Mpeg2Picture(3, 1, 1);
    EXPECT_EQ(fresh.GetFrameType(pic.data(), static_cast<int32_t>(pic.size())), 2);
    // A picture header of type 1 follows the slice, but the slice comes first, so the type is
    // unknown while the picture data is still recognised.
    const uint8_t sliceFirst[] = {0, 0, 1, 0x05, 0, 0, 1, 0, 0, 0x08};
    EXPECT_EQ(fresh.GetFrameType(sliceFirst, sizeof(sliceFirst)), -1);
    EXPECT_TRUE(fresh.HasPicture(sliceFirst, sizeof(sliceFirst)));
    EXPECT_FALSE(fresh.HasPicture(nullptr, 4));
}

// ---- Sorenson H.263 ----

TEST(Flv1Frame, PictureSizes)
{
    struct Case {
        uint32_t size;
        int32_t width, height;
    };
    const Case cases[] = {{3, 176, 144}, {7, 0, 0}, {2, 352, 288}, {5, 320, 240}};
    for (const Case& c : cases) {
        CFLV1ESParser p;
        // GetFrameType ignores the buffer here and answers from the last ParseFrame: -1 on a new
        // parser, 1 after the inter picture below.
        EXPECT_EQ(p.GetFrameType(nullptr, 0), -1);
        Bytes pic = BitWriter().bits(1, 17).bits(0, 5).bits(0, 8).bits(c.size, 3).bits(1, 2).bits(0, 6)
                        .bits(0, 1).bits(0, 8).data();
        SPFrameInfo info{};
        // The return value is -1 even though the record is filled in, so these checks look at the
        // fields and not at the result.
        EXPECT_EQ(p.ParseFrame(pic.data(), static_cast<int32_t>(pic.size()), &info), -1);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.frameSubType, 1u);
        EXPECT_EQ(info.frameRate, 25);
        EXPECT_EQ(p.GetFrameType(nullptr, 0), 1);
        EXPECT_TRUE(p.HasPicture(pic.data(), static_cast<int32_t>(pic.size())));
    }
    // Size code 1 is followed by a 16-bit width and height, which moves the picture type 32 bits
    // back. The bits at the end are one extra information byte with its flag and the closing 0.
    Bytes custom = BitWriter().bits(1, 17).bits(0, 5).bits(0, 8).bits(1, 3).bits(1000, 16).bits(600, 16)
                       .bits(0, 2).bits(0, 6).bits(1, 1).bits(0xAB, 8).bits(0, 1).data();
    CFLV1ESParser p;
    SPFrameInfo info{};
    p.ParseFrame(custom.data(), static_cast<int32_t>(custom.size()), &info);
    EXPECT_EQ(info.width, 1000);
    EXPECT_EQ(info.height, 600);
    EXPECT_EQ(info.frameSubType, 0u);
}

// ---- raw MPEG-2 and MPEG-4 ----

TEST(RawMpeg2, WaitsForAHundredBytes)
{
    // The stream is 12 + 22 + 6 = 40 bytes long.
    Bytes stream = Mpeg2Sequence(3);
    Append(stream, Mpeg2Picture(1, 15, 15));
    Append(stream, Bytes{0, 0, 1, 0x00, 0x00, 0x50});
    ASSERT_LT(stream.size(), 100u);
    CRawMPEG2Stream parser;
    EXPECT_TRUE(es_test::Feed(parser, stream, {}, false).empty());
    // At the end no more bytes come: both short frames are cut as they are.
    CRawMPEG2Stream ended;
    auto shortFrames = es_test::Feed(ended, stream);
    ASSERT_EQ(shortFrames.size(), 2u);
    EXPECT_EQ(shortFrames[1].bytes, (Bytes{0, 0, 1, 0x00, 0x00, 0x50}));
    EXPECT_EQ(shortFrames[1].offset + 6, static_cast<int64_t>(stream.size()));
    Bytes big = Mpeg2Sequence(3);
    Append(big, Mpeg2Picture(1, 15, 15));
    // 120 bytes of filler lift each picture over the hundred-byte threshold, so frames can be cut
    // before the end.
    Append(big, Bytes(120, 0x44));
    Bytes second = Mpeg2Picture(2, 1, 15);
    Append(big, second);
    Append(big, Bytes(120, 0x44));
    Append(big, Mpeg2Picture(2, 1, 15));
    Append(big, Bytes(120, 0x44));
    CRawMPEG2Stream p2;
    auto frames = es_test::Feed(p2, big);
    ASSERT_EQ(frames.size(), 3u);  // the last picture ends with the input
    EXPECT_EQ(frames[0].info.frameSubType, 0u);
    EXPECT_EQ(frames[1].info.frameSubType, 1u);
    // The second picture has no sequence header of its own; its width is remembered from the
    // first.
    EXPECT_EQ(frames[1].info.width, 720);
    EXPECT_EQ(frames[0].info.streamType, 25u);
    EXPECT_EQ(frames[1].offset, static_cast<int64_t>(frames[0].bytes.size()));
    EXPECT_EQ(frames[2].offset + static_cast<int64_t>(frames[2].bytes.size()), static_cast<int64_t>(big.size()));
    EXPECT_EQ(frames[2].info.frameSubType, 1u);
}

TEST(RawMpeg4, ShortLastPictureDeliveredAtTheEnd)
{
    Bytes stream = Mpeg4Vol(false, 25, 0, 320, 240);
    Append(stream, Bytes{0, 0, 1, 0xB6, 0x10});
    Append(stream, Bytes(150, 0x21));
    const size_t last = stream.size();
    // 0x50 begins with the type bits 01, a P picture. With its filler the unit has 35 bytes, so it
    // stays back while the input is open and comes out at the end.
    Append(stream, Bytes{0, 0, 1, 0xB6, 0x50});
    Append(stream, Bytes(30, 0x21));  // fewer than a hundred bytes
    CRawMPEG4Stream open;
    EXPECT_EQ(es_test::Feed(open, stream, {}, false).size(), 1u);
    CRawMPEG4Stream parser;
    auto frames = es_test::Feed(parser, stream);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].offset, static_cast<int64_t>(last));
    EXPECT_EQ(frames[1].bytes, Bytes(stream.begin() + static_cast<long>(last), stream.end()));
    EXPECT_EQ(frames[1].info.frameSubType, 1u);
    EXPECT_EQ(frames[1].info.width, 320);
    for (unsigned seed = 1; seed <= 5; ++seed) {
        CRawMPEG4Stream pieces;
        EXPECT_EQ(es_test::Feed(pieces, stream, es_test::RandomPieces(stream.size(), seed, 40)), frames);
    }
}

Bytes Mpeg4AudioFrame(uint8_t encode, uint8_t rateIndex, uint16_t payload)
{
    // The eight-byte header ends with the payload length, low byte first: 20 is written as 14 00
    // in hex.
    Bytes f{0, 0, 1, 0xF0, encode, rateIndex, static_cast<uint8_t>(payload & 0xFF), static_cast<uint8_t>(payload >> 8)};
    f.resize(8 + payload, 0x33);
    return f;
}

TEST(RawMpeg4, UserDataRateAndAudioFrames)
{
    struct Case {
        uint8_t rateByte;
        int32_t rate;
    };
    // The byte after the six letters carries the rate. 30 is taken as it is, 0 and 150 fall back
    // to 25, and 255 becomes 1. The second picture has no user data and must still report the same
    // rate.
    const Case cases[] = {{30, 30}, {0, 25}, {255, 1}, {150, 25}};
    for (const Case& c : cases) {
        Bytes stream = Mpeg4Vol(false, 25, 0, 320, 240);
        Append(stream, Bytes{0, 0, 1, 0xB2, 'a', 'b', 'c', 'd', 'e', 'f', c.rateByte});
        Append(stream, Bytes{0, 0, 1, 0xB6, 0x10});
        Append(stream, Bytes(150, 0x21));
        Append(stream, Bytes{0, 0, 1, 0xB6, 0x50});
        Append(stream, Bytes(150, 0x21));
        CRawMPEG4Stream parser;
        auto frames = es_test::Feed(parser, stream);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].info.frameRate, c.rate);
        EXPECT_EQ(frames[0].info.width, 320);
        EXPECT_EQ(frames[0].info.height, 240);
        EXPECT_EQ(frames[0].info.frameSubType, 0u);
        EXPECT_EQ(frames[1].info.frameSubType, 1u);
        EXPECT_EQ(frames[1].info.frameRate, c.rate);
        EXPECT_EQ(frames[0].info.streamType, 21u);
    }

    Bytes stream = Mpeg4AudioFrame(7, 14, 20);
    Append(stream, Mpeg4AudioFrame(22, 4, 10));
    Append(stream, Mpeg4AudioFrame(22, 4, 10));
    // The third frame starts at 28 + 18 = 46 and announces 10 payload bytes but keeps 7. Its
    // length points to 64, while the next sync code is already at 61.
    stream.resize(stream.size() - 3);  // the last frame's payload runs short
    Append(stream, Mpeg4AudioFrame(22, 9, 4));
    const Bytes input = stream;
    CRawMPEG4Stream parser;
    auto frames = es_test::Feed(parser, stream);
    EXPECT_EQ(stream, input);  // the index byte is corrected in the record only
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0].info.frameType, static_cast<uint32_t>(SP_FRAME_AUDIO));
    EXPECT_EQ(frames[0].info.samplesPerSec, 8000);
    EXPECT_EQ(frames[0].info.bitsPerSample, 8);
    EXPECT_EQ(frames[0].info.bodyLength, 20);
    EXPECT_EQ(frames[0].info.streamType, 6u);
    EXPECT_EQ(frames[0].info.frameSeq, 1);
    EXPECT_EQ(frames[1].info.samplesPerSec, 16000);
    EXPECT_EQ(frames[1].info.bitsPerSample, 16);
    EXPECT_EQ(frames[1].info.frameSeq, 2);
    // The short frame is not followed by a sync code: damaged up to the next one.
    EXPECT_EQ(frames[2].info.valid, static_cast<uint32_t>(SP_VALID_DAMAGED));
    EXPECT_EQ(frames[2].bytes.size(), 8u + 10u - 3u);
}

}  // namespace
