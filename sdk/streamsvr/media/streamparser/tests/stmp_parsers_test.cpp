/*
 * Tests the header readers for H.264, H.265, MPEG-4 Visual, MPEG-2 video and Vorbis configuration.
 * Builder functions write headers bit by bit from small records whose defaults describe a valid
 * stream, and each test changes the few fields it is about. The bytes are then copied into an
 * exact-size heap buffer and read either through the function table or by a direct call. Many
 * builders can be cut at any length, which shows that a reader fails or leaves its outputs alone
 * without reading on. Tests that expect messages start a log capture before the call and end it
 * afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "stmp_bit_writer.h"
#include "streamsvr_streamparser/stmp.h"
#include "testsupport/svrlog_capture.h"

namespace {

using stmp_test::BitWriter;
using stmp_test::ExactBuffer;
using Bytes = std::vector<uint8_t>;

const stmp_function_table_t& T = stmp_function_table;

// The parsers report through the toolkit log: captureLog() starts taking its
// lines, capturedLog() ends and gives their messages without the prefixes.
std::unique_ptr<testsupport::SvrLogCapture> g_capture;
// Pair each call with capturedLog(): reset() builds the new capture before it destroys one that is
// still there.
void captureLog() {
    g_capture.reset(new testsupport::SvrLogCapture);
}
std::string capturedLog() {
    // The text is copied out before the capture is destroyed; without a capture the result is
    // empty.
    const std::string all = g_capture ? g_capture->all() : std::string();
    g_capture.reset();
    // Matches a time, two bracketed fields and a level, so "|12:00:00|[a][b]|ERROR text" becomes
    // "text" and whole messages can be compared. It is static because building a regex is slow.
    static const std::regex prefix("\\|[0-9]{2}:[0-9]{2}:[0-9]{2}\\|\\[[^\\]]*\\]\\[[^\\]]*\\]\\|[A-Z]+ ");
    return std::regex_replace(all, prefix, "");
}

// A default record changed by f: one row of a case table.
template <typename Record, typename F>
Record with(F f) {
    // Record cannot be deduced from the arguments, so callers name it, as in with<Vol>(...).
    Record r;
    f(r);
    return r;
}

// ---------------------------------------------------------------- H.264

struct H264Sps {
    // Below 100, so the default SPS has no chroma or scaling fields, whatever the members below
    // say.
    uint8_t profile = 66;
    uint32_t chroma = 1;
    bool scaling = false;
    uint32_t log2_max_frame_num_minus4 = 0;
    uint32_t poc_type = 0;
    uint32_t width_mbs = 120;
    // A map unit is 16 lines in a frame-only stream and 32 otherwise. The defaults give 120 * 16 =
    // 1920 by 68 * 16 = 1088; an interlaced picture of that height needs 34.
    uint32_t height_map_units = 68;
    bool frame_mbs_only = true;
    bool crop = false;
    // Counted in crop units, whose size in pixels depends on the chroma format and on
    // frame_mbs_only.
    uint32_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
};

// Returns the SPS NAL unit; *needed is the bit count up to the last field read.
Bytes buildH264Sps(const H264Sps& s, size_t* needed = nullptr) {
    BitWriter w;
    w.bytes({0x67}).bits(s.profile, 8).bits(0, 8).bits(40, 8).ue(0);
    // The reader must make the same choice of profiles: fields expected but not written, or the
    // reverse, shift everything after them.
    if (s.profile >= 100 || s.profile == 83) {
        w.ue(s.chroma);
        // The separate colour plane flag exists for 4:4:4 only.
        if (s.chroma == 3) w.bits(0, 1);
        w.ue(0).ue(0).bits(0, 1).bits(s.scaling, 1);
        if (s.scaling) {
            // The next scale starts at 8, and 8 - 8 = 0 ends the list after a single delta.
            w.bits(1, 1).se(-8);  // list 0: first next scale 0, the list ends at once
            w.bits(1, 1);         // list 1: sixteen explicit deltas
            // Going 8, 6, 9, 7, 10 and so on up to 16, the scale never reaches 0, so all sixteen
            // deltas have to be read.
            for (int j = 0; j < 16; ++j) w.se(j % 2 ? 3 : -2);
            for (int i = 2; i < 6; ++i) w.bits(0, 1);
            w.bits(1, 1);  // list 6: 64 deltas of 0
            for (int j = 0; j < 64; ++j) w.se(0);
            // The other lists of 64: one more, four more with 4:4:4 chroma.
            for (int i = 7; i < (s.chroma == 3 ? 12 : 8); ++i) w.bits(0, 1);
        }
    }
    w.ue(s.log2_max_frame_num_minus4).ue(s.poc_type);
    if (s.poc_type == 0) w.ue(2);
    // The flag, two offsets, a cycle length of 3 and then that many offsets; a reader has to loop
    // over the count to find the next field.
    if (s.poc_type == 1) w.bits(0, 1).se(-1).se(2).ue(3).se(1).se(-1).se(4);
    // Width and height are coded minus one, so 120 macroblocks are written as 119.
    w.ue(1).bits(0, 1).ue(s.width_mbs - 1).ue(s.height_map_units - 1).bits(s.frame_mbs_only, 1);
    // The macroblock-adaptive flag is present only when field coding is possible.
    if (!s.frame_mbs_only) w.bits(1, 1);
    w.bits(1, 1).bits(s.crop, 1);
    if (s.crop) w.ue(s.crop_left).ue(s.crop_right).ue(s.crop_top).ue(s.crop_bottom);
    // Taken before the VUI flag, so the tests that cut the data know how many bits a reader needs
    // for the size.
    if (needed) *needed = w.bitCount();
    w.bits(0, 1).trailing();  // no VUI
    return w.data();
}

struct SpsResult {
    // On success ret is the coded log2_max_frame_num_minus4 plus 4, the width of frame_num that
    // GetH264FieldPicFlag takes as its argument.
    int32_t ret, width, height, frame_mbs_only;
};

SpsResult parseH264Sps(const Bytes& sps) {
    ExactBuffer b(sps);
    // -7 is no possible result, so an output left unwritten on success would show.
    SpsResult r{0, -7, -7, -7};
    int32_t reserved = 0;
    r.ret = T.ParseH264Sps(b.data(), b.len(), &r.width, &r.height, &reserved, &r.frame_mbs_only);
    return r;
}

TEST(StmpH264Sps, SizesAndFlags) {
    struct Case {
        const char* name;
        H264Sps sps;
        SpsResult want;
    };
    H264Sps cropped;
    cropped.crop = true;
    // Four units of 2 lines remove 8 from 1088, leaving 1080.
    cropped.crop_bottom = 4;
    H264Sps interlaced;
    interlaced.frame_mbs_only = false;
    interlaced.height_map_units = 34;
    H264Sps interlacedCropped = interlaced;
    interlacedCropped.crop = true;
    // With field coding a 4:2:0 unit is 4 lines, so two units remove the same 8 lines.
    interlacedCropped.crop_bottom = 2;
    H264Sps high;
    high.profile = 100;
    high.scaling = true;
    // 5 + 4 gives the 9 that these cases expect as the return value.
    high.log2_max_frame_num_minus4 = 5;
    high.width_mbs = 80;
    high.height_map_units = 45;
    H264Sps high444 = high;
    high444.profile = 244;
    high444.chroma = 3;
    // Crop units follow the chroma format: 1 x 1 for 4:4:4 and monochrome,
    // 2 x 1 for 4:2:2 (2 x 2 when interlaced).
    H264Sps cropped444 = high444;
    cropped444.width_mbs = 120;
    cropped444.height_map_units = 68;
    cropped444.crop = true;
    // With 1 x 1 units this removes 2 columns and 8 lines: 1918 x 1080. In the 4:2:2 copy below, a
    // unit is 2 columns wide, so the width becomes 1916.
    cropped444.crop_right = 2;
    cropped444.crop_bottom = 8;
    H264Sps cropped422 = cropped444;
    cropped422.chroma = 2;
    H264Sps cropped422i = cropped422;
    cropped422i.frame_mbs_only = false;
    cropped422i.height_map_units = 34;
    // Half as many units as before, because each covers 2 lines when interlaced: 4 * 2 = 8.
    cropped422i.crop_bottom = 4;
    H264Sps croppedMono = cropped444;
    croppedMono.chroma = 0;
    H264Sps poc1;
    poc1.poc_type = 1;
    poc1.crop = true;
    // Both sides count: (1 + 3) * 2 = 8 columns, and the top crop removes 2 * 2 = 4 lines.
    poc1.crop_left = 1;
    poc1.crop_right = 3;
    poc1.crop_top = 2;
    H264Sps poc2;
    poc2.poc_type = 2;
    // 640x360 in 4:4:4 with a scaling matrix: twelve list flags.
    H264Sps small444 = high444;
    // 40 * 16 = 640 and 23 * 16 - 8 = 360. A reader that took eight list flags instead of twelve
    // would find the later fields four bits early.
    small444.width_mbs = 40;
    small444.height_map_units = 23;
    small444.crop = true;
    small444.crop_bottom = 8;
    H264Sps scalingIgnoredBelow100 = high;
    scalingIgnoredBelow100.profile = 77;  // no chroma/scaling fields at all
    const Case cases[] = {
        {"1080p cropped", cropped, {4, 1920, 1080, 1}},
        {"interlaced", interlaced, {4, 1920, 1088, 0}},
        {"interlaced cropped", interlacedCropped, {4, 1920, 1080, 0}},
        {"high with scaling lists", high, {9, 1280, 720, 1}},
        {"high 4:4:4", high444, {9, 1280, 720, 1}},
        {"4:4:4 cropped", cropped444, {9, 1918, 1080, 1}},
        {"4:2:2 cropped", cropped422, {9, 1916, 1080, 1}},
        {"4:2:2 interlaced cropped", cropped422i, {9, 1916, 1080, 0}},
        {"monochrome cropped", croppedMono, {9, 1918, 1080, 1}},
        {"poc type 1 and side crops", poc1, {4, 1920 - 8, 1088 - 4, 1}},
        {"poc type 2", poc2, {4, 1920, 1088, 1}},
        {"main profile", scalingIgnoredBelow100, {9, 1280, 720, 1}},
        {"4:4:4 640x360 with scaling lists", small444, {9, 640, 360, 1}},
    };
    // Each SPS is built and parsed afresh, so no case depends on the one before.
    for (const Case& c : cases) {
        SpsResult r = parseH264Sps(buildH264Sps(c.sps));
        EXPECT_EQ(r.ret, c.want.ret) << c.name;
        EXPECT_EQ(r.width, c.want.width) << c.name;
        EXPECT_EQ(r.height, c.want.height) << c.name;
        EXPECT_EQ(r.frame_mbs_only, c.want.frame_mbs_only) << c.name;
    }
}

TEST(StmpH264Sps, PocTypeThreeFails) {
    H264Sps s;
    // Only types 0 to 2 are defined, so the layout after the value is unknown and the reader has
    // to give up.
    s.poc_type = 3;
    EXPECT_EQ(parseH264Sps(buildH264Sps(s)).ret, -1);
}

TEST(StmpH264Sps, CutShortFailsWithoutReadingOn) {
    // Three layouts: the plain one, one with scaling lists and one with a POC cycle and cropping,
    // so cuts fall inside each optional part.
    H264Sps variants[3];
    variants[1].profile = 100;
    variants[1].scaling = true;
    variants[2].poc_type = 1;
    variants[2].crop = true;
    variants[2].crop_bottom = 4;
    for (const H264Sps& s : variants) {
        size_t needed = 0;
        Bytes sps = buildH264Sps(s, &needed);
        // Takes each whole-byte length that lacks at least one needed bit. With 61 bits needed,
        // lengths 1 to 7 must fail.
        for (size_t len = 1; len * 8 < needed; ++len) {
            ExactBuffer b(sps, len);
            int32_t w = 0, h = 0, flag = -1;
            EXPECT_EQ(T.ParseH264Sps(b.data(), b.len(), &w, &h, nullptr, &flag), -1) << len;
            EXPECT_EQ(flag, 1) << "the flag is preset to 1";
        }
        // Rounded up to whole bytes, this is the shortest input that must succeed, even if the VUI
        // flag is cut off.
        ExactBuffer whole(sps, (needed + 7) / 8);
        int32_t w = 0, h = 0;
        // At least 4, since the result is a log2 value with 4 as its minimum; the null flag
        // pointer is accepted.
        EXPECT_GE(T.ParseH264Sps(whole.data(), whole.len(), &w, &h, nullptr, nullptr), 4);
    }
}

TEST(StmpH264Sps, ImpossibleSizesFail) {
    H264Sps s;
    s.crop = true;
    // 1000 units of 2 columns are 2000, more than the width of 1920.
    s.crop_left = 1000;  // more than the picture
    EXPECT_EQ(parseH264Sps(buildH264Sps(s)).ret, -1);
    H264Sps huge;
    // Times 16 this does not fit in 32 bits, so the size must be refused and not wrapped into a
    // plausible one.
    huge.width_mbs = 0xFFFFFFFF;  // (2^32 - 1) macroblocks
    EXPECT_EQ(parseH264Sps(buildH264Sps(huge)).ret, -1);
    EXPECT_EQ(T.ParseH264Sps(nullptr, 10, nullptr, nullptr, nullptr, nullptr), -1);
}

// Starts at first_mb, without a NAL header byte. frame_num_bits must equal the log2 value later
// given to the reader, or the field flag is read from the wrong place.
Bytes h264Slice(uint32_t first_mb, uint32_t slice_type, unsigned frame_num_bits, uint32_t field_pic) {
    BitWriter w;
    w.ue(first_mb).ue(slice_type).ue(0).bits(3, frame_num_bits).bits(field_pic, 1).bits(0, 1).trailing();
    return w.data();
}

TEST(StmpH264Slice, TypeAndFieldPicFlag) {
    // Values from 5 up must come back as coded, not reduced to 0-4.
    for (uint32_t type : {0u, 1u, 2u, 5u, 7u, 9u}) {
        ExactBuffer b(h264Slice(3, type, 4, 0));
        EXPECT_EQ(T.GetH264SliceType(b.data(), b.len()), int32_t(type));
    }
    for (uint32_t field : {0u, 1u}) {
        for (unsigned log2 : {4u, 9u, 16u}) {
            ExactBuffer b(h264Slice(0, 7, log2, field));
            EXPECT_EQ(T.GetH264FieldPicFlag(b.data(), b.len(), int32_t(log2)), int32_t(field)) << log2;
        }
    }
    // Cut before the values: no value, and nothing read past the end.
    Bytes longCode = BitWriter().ue(100000).ue(2).data();
    // The code for 100000 is 33 bits long, 16 of them leading zeros, so two bytes hold nothing but
    // zeros.
    ExactBuffer cut(longCode, 2);
    EXPECT_EQ(T.GetH264SliceType(cut.data(), cut.len()), -1);
    // Three one-bit codes and a 16-bit frame_num put the flag behind bit 19; two bytes end at bit
    // 16.
    ExactBuffer shortSlice(h264Slice(0, 0, 16, 1), 2);
    EXPECT_EQ(T.GetH264FieldPicFlag(shortSlice.data(), shortSlice.len(), 16), -1);
    EXPECT_EQ(T.GetH264SliceType(nullptr, 0), -1);
}

// ---------------------------------------------------------------- H.264 elementary stream

TEST(StmpH264Es, FrameLetter) {
    struct Case {
        const char* name;
        Bytes bytes;
        int32_t want;
    } cases[] = {
        {"IDR behind a 4-byte code", {0, 0, 0, 1, 0x65, 0x88}, 'I'},
        {"IDR behind a 3-byte code", {0, 0, 1, 0x65, 0x88}, 'I'},
        {"IDR after SPS, PPS, SEI", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x65, 0xB8},
         'I'},
        {"P slice first", {0, 0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x65}, 'P'},
        {"P slice behind a 3-byte code", {0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x41, 0x9A}, 'P'},
        {"no slice", {0, 0, 0, 1, 0x67, 0x42}, 'P'},
        {"start code at the very end", {0x11, 0, 0, 1}, 'P'},
        {"empty", {}, 'P'},
    };
    for (const Case& c : cases) {
        ExactBuffer b(c.bytes);
        EXPECT_EQ(stmp_es_h264_frame_letter(b.data(), b.len()), c.want) << c.name;
    }
}

TEST(StmpH264Es, SizeFromTheFirstSps) {
    H264Sps s;
    s.crop = true;
    s.crop_bottom = 4;
    Bytes sps = buildH264Sps(s);
    // An access unit delimiter comes first, so the SPS must be searched for and not expected at
    // the start.
    Bytes es = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1};
    es.insert(es.end(), sps.begin(), sps.end());
    es.insert(es.end(), {0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80, 0, 0, 1, 0x65});
    es.resize(80, 0xAA);
    ExactBuffer b(es);
    int32_t w = 0, h = 0, flag = -1;
    EXPECT_EQ(stmp_es_h264_size(b.data(), b.len(), &w, &h, &flag), 4);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    EXPECT_EQ(flag, 1);
    // The SPS ends well before byte 64, so it is the input's length alone that makes this call
    // fail.
    ExactBuffer small(es, 64);
    EXPECT_EQ(stmp_es_h264_size(small.data(), small.len(), &w, &h, &flag), -1);
    Bytes noSps(100, 0x55);
    ExactBuffer none(noSps);
    EXPECT_EQ(stmp_es_h264_size(none.data(), none.len(), &w, &h, &flag), -1);
}

// ---------------------------------------------------------------- emulation prevention

TEST(StmpNal, EmulationPreventionRemoval) {
    struct Case {
        const char* name;
        Bytes in, want;
    } cases[] = {
        {"escapes", {0x40, 0, 0, 3, 1, 0x20, 0, 0, 3, 0, 0x7F}, {0x40, 0, 0, 1, 0x20, 0, 0, 0, 0x7F}},
        {"ends at a 3-byte code", {0x42, 0x01, 0, 0, 1, 0x44}, {0x42, 0x01}},
        {"ends at a 4-byte code", {0x42, 0x01, 0, 0, 0, 1, 0x44}, {0x42, 0x01}},
        {"last two bytes as they are", {0x11, 0, 0}, {0x11, 0, 0}},
        {"escape at the end", {0x11, 0, 0, 3}, {0x11, 0, 0}},
        {"one byte", {0x26}, {0x26}},
    };
    for (const Case& c : cases) {
        ExactBuffer b(c.in);
        stmp_buffer out{};
        // The output is one NAL unit: a 3 after two zeros is dropped, so 0 0 3 1 becomes 0 0 1,
        // and the copy ends at the next start code with that code's zeros left out.
        ASSERT_EQ(stmp_remove_emulation_prevention(b.data(), b.len(), &out), 0) << c.name;
        EXPECT_EQ(Bytes(out.data, out.data + out.len), c.want) << c.name;
        // On success the caller owns the buffer and releases it with free().
        std::free(out.data);
    }
    stmp_buffer out{};
    uint8_t x = 0;
    EXPECT_EQ(stmp_remove_emulation_prevention(nullptr, 3, &out), -1);
    EXPECT_EQ(stmp_remove_emulation_prevention(&x, 0, &out), -1);
}

// ---------------------------------------------------------------- H.265

struct H265Sps {
    uint32_t max_sub_layers_minus1 = 0;
    bool sub_profile = true;
    bool sub_level = true;
    uint32_t sps_id = 0;
    uint32_t chroma = 1;
    uint32_t width = 1920;
    uint32_t height = 1080;
    bool conformance = false;
    uint32_t bit_depth_minus8 = 0;
    // The defaults give log2 values of 4 + 4 = 8 for the picture order count, 3 for the smallest
    // coding block and 3 + 3 = 6 for the CTB, that is 64 x 64.
    uint32_t poc_minus4 = 4;
    bool ordering_all = true;
    uint32_t min_cb_minus3 = 0;
    uint32_t diff = 3;
};

// Without the NAL header; *needed counts the bits the full reader takes.
Bytes buildH265Sps(const H265Sps& s, size_t* needed = nullptr) {
    BitWriter w;
    w.bits(0, 4).bits(s.max_sub_layers_minus1, 3).bits(1, 1);
    w.bits(0x01600000, 32).bits(0x0090000000000000ull >> 8, 56).bits(120, 8);  // general PTL, level 4
    // All flag pairs come first and the data they announce follows later, so a reader has to
    // remember them.
    for (uint32_t i = 0; i < s.max_sub_layers_minus1; ++i) w.bits(s.sub_profile, 1).bits(s.sub_level, 1);
    if (s.max_sub_layers_minus1 > 0) {
        // When there are sub-layers the flags are padded to eight pairs: two real pairs and six of
        // zeros make 16 bits. Without sub-layers there is no padding.
        for (uint32_t i = s.max_sub_layers_minus1; i < 8; ++i) w.bits(0, 2);
    }
    for (uint32_t i = 0; i < s.max_sub_layers_minus1; ++i) {
        // 88 profile bits and 8 level bits per sub-layer, each present only if its flag is set.
        if (s.sub_profile) w.bits(0, 44).bits(0, 44);
        if (s.sub_level) w.bits(90, 8);
    }
    w.ue(s.sps_id).ue(s.chroma);
    if (s.chroma == 3) w.bits(0, 1);
    w.ue(s.width).ue(s.height).bits(s.conformance, 1);
    if (s.conformance) w.ue(0).ue(0).ue(0).ue(4);
    w.ue(s.bit_depth_minus8).ue(s.bit_depth_minus8).ue(s.poc_minus4).bits(s.ordering_all, 1);
    // Without the flag only one group of three values is written, for the highest sub-layer.
    for (uint32_t i = s.ordering_all ? 0 : s.max_sub_layers_minus1; i <= s.max_sub_layers_minus1; ++i)
        w.ue(4).ue(2).ue(0);
    w.ue(s.min_cb_minus3).ue(s.diff);
    // The full reader needs nothing beyond the coding block sizes, so the cut tests stop counting
    // here.
    if (needed) *needed = w.bitCount();
    w.ue(0).ue(3).ue(4).ue(4).ue(1).ue(1).bits(0, 1).trailing();  // transform sizes and depths, scaling off
    return w.data();
}

// The table entry expects this two-byte header, type 33 from 0x42 >> 1, while stmp_h265_parse_sps
// starts behind it.
Bytes withH265Header(const Bytes& sps) {
    Bytes out = {0x42, 0x01};
    out.insert(out.end(), sps.begin(), sps.end());
    return out;
}

TEST(StmpH265Sps, TableEntryGivesTheCodedSize) {
    struct Case {
        const char* name;
        H265Sps sps;
        int32_t ret, width, height;
    };
    H265Sps base;
    H265Sps subLayers;
    subLayers.max_sub_layers_minus1 = 2;
    H265Sps subLayersNoInfo = subLayers;
    subLayersNoInfo.sub_profile = false;
    subLayersNoInfo.sub_level = false;
    H265Sps chroma444;
    chroma444.chroma = 3;
    chroma444.width = 1280;
    chroma444.height = 720;
    H265Sps cropped;
    cropped.conformance = true;
    // The window's bottom offset of 4 counts 2-line units in 4:2:0: 1088 - 8 = 1080. With 4:4:4 a
    // unit is one line, so 720 becomes 716.
    cropped.height = 1088;
    H265Sps cropped444 = chroma444;
    cropped444.conformance = true;
    H265Sps croppedAway = cropped;
    // 4 * 2 = 8 lines removed from 8 leave nothing, which must be an error and not a height of 0.
    croppedAway.height = 8;
    H265Sps badLayers;
    badLayers.max_sub_layers_minus1 = 7;
    H265Sps badId;
    // Valid ids run from 0 to 31, so this is the first one refused.
    badId.sps_id = 32;
    const Case cases[] = {
        {"1080p", base, 0, 1920, 1080},
        {"sub-layers", subLayers, 0, 1920, 1080},
        {"sub-layers without their PTL", subLayersNoInfo, 0, 1920, 1080},
        {"4:4:4", chroma444, 0, 1280, 720},
        {"conformance window applied", cropped, 0, 1920, 1080},
        {"4:4:4 window in luma samples", cropped444, 0, 1280, 716},
        {"window as large as the picture", croppedAway, -1, 0, 0},
        {"seven sub-layers", badLayers, -1, 0, 0},
        {"sps id 32", badId, -1, 0, 0},
    };
    for (const Case& c : cases) {
        ExactBuffer b(withH265Header(buildH265Sps(c.sps)));
        int32_t w = 0, h = 0;
        // A capture per case keeps the messages apart, so the text checked below belongs to this
        // input.
        captureLog();
        EXPECT_EQ(T.ParseH265Sps(b.data(), b.len(), &w, &h), c.ret) << c.name;
        std::string out = capturedLog();
        if (c.ret == 0) {
            EXPECT_EQ(w, c.width) << c.name;
            EXPECT_EQ(h, c.height) << c.name;
        }
        if (std::string(c.name) == "seven sub-layers") {
            EXPECT_NE(out.find("sps max_sub_layers_minus1(7) out of range."), std::string::npos);
        }
    }
}

TEST(StmpH265Sps, ShortProfileTierLevelFails) {
    // 88 general bits present, but 23 or fewer bits follow them.
    Bytes sps = BitWriter().bytes({0x42, 0x01}).bits(0x01, 8).bits(0, 88).bits(0, 16).data();
    ExactBuffer b(sps);
    int32_t w = 0, h = 0;
    captureLog();
    EXPECT_EQ(T.ParseH265Sps(b.data(), b.len(), &w, &h), -1);
    EXPECT_EQ(capturedLog(), "parse ptl failed for max_sub_layers_minus1(0)\n");
    // A sub-layer's profile that does not fit.
    H265Sps s;
    s.max_sub_layers_minus1 = 1;
    Bytes full = buildH265Sps(s);
    // One byte, 11 of general profile and one of level leave 8. The padded flags take 2, so 6
    // bytes, 48 bits, remain for a sub-layer profile of 88.
    ExactBuffer cut(full, 1 + 11 + 1 + 8);
    captureLog();
    // A null output structure gives -1 too. Both calls write to the same capture, so the check
    // below searches the log instead of comparing all of it.
    EXPECT_EQ(stmp_h265_parse_sps(cut.data(), cut.len(), nullptr), -1);
    stmp_h265_sps out{};
    EXPECT_EQ(stmp_h265_parse_sps(cut.data(), cut.len(), &out), -1);
    std::string log = capturedLog();
    EXPECT_NE(log.find("PTL information for sublayer 0 too short"), std::string::npos) << log;
}

TEST(StmpH265Sps, FullReaderKeepsSliceParsingValues) {
    H265Sps s;
    s.max_sub_layers_minus1 = 1;
    // Only one ordering group follows although there are two sub-layers; reading two would
    // misplace the coding block sizes checked below.
    s.ordering_all = false;
    s.bit_depth_minus8 = 2;
    ExactBuffer b(buildH265Sps(s));
    stmp_h265_sps out{};
    ASSERT_EQ(stmp_h265_parse_sps(b.data(), b.len(), &out), 0);
    EXPECT_EQ(out.chroma_format_idc, 1);
    EXPECT_EQ(out.bit_depth_luma, 10);
    EXPECT_EQ(out.log2_max_pic_order_cnt_lsb, 8);
    EXPECT_EQ(out.max_sub_layers, 2);
    EXPECT_EQ(out.log2_min_luma_coding_block_size, 3);
    EXPECT_EQ(out.log2_diff_max_min_luma_coding_block_size, 3);
    EXPECT_EQ(out.log2_ctb_size, 6);
    EXPECT_EQ(out.width, 1920);
    EXPECT_EQ(out.height, 1080);
    // The CTB counts round up: 1920 / 64 = 30 exactly, while 1080 / 64 = 16.9 becomes 17.
    EXPECT_EQ(out.pic_width_in_ctbs, 30);
    EXPECT_EQ(out.pic_height_in_ctbs, 17);
}

TEST(StmpH265Sps, CodingBlockLimits) {
    struct Case {
        uint32_t min_cb_minus3, diff;
        int32_t ret;
        const char* message;
    } cases[] = {
        {27, 0, 0, ""},
        {28, 0, -1, "parse failed for log2_min_luma_coding_block_size(31)\n"},
        {0, 30, 0, ""},
        {0, 31, -1, "parse failed for log2_diff_max_min_coding_block_size(31)\n"},
    };
    // Each pair of rows straddles a limit: a log2 size of 27 + 3 = 30 is accepted and 31 refused,
    // and the same holds for the difference.
    for (const Case& c : cases) {
        H265Sps s;
        s.min_cb_minus3 = c.min_cb_minus3;
        s.diff = c.diff;
        ExactBuffer b(buildH265Sps(s));
        stmp_h265_sps out{};
        captureLog();
        EXPECT_EQ(stmp_h265_parse_sps(b.data(), b.len(), &out), c.ret);
        EXPECT_EQ(capturedLog(), c.message);
        if (c.ret == 0) {
            // Even a CTB far larger than the picture must count as one, because slice addresses
            // are checked against this size.
            EXPECT_GE(out.pic_width_in_ctbs, 1);
        }
    }
}

TEST(StmpH265Sps, CutShortFails) {
    H265Sps s;
    s.max_sub_layers_minus1 = 1;
    size_t needed = 0;
    Bytes sps = buildH265Sps(s, &needed);
    for (size_t len = 1; len * 8 < needed; ++len) {
        ExactBuffer b(sps, len);
        stmp_h265_sps out{};
        captureLog();
        EXPECT_EQ(stmp_h265_parse_sps(b.data(), b.len(), &out), -1) << len;
        // The text is not needed; the call ends this capture before the next round starts another.
        capturedLog();
    }
    Bytes withHeader = withH265Header(sps);
    // 18 bytes behind the header still end inside the profile and level data. Length 0 is tried as
    // well, with a pointer that is not null.
    for (size_t len = 0; len < 2 + 18; ++len) {
        ExactBuffer b(withHeader, len);
        int32_t w = 0, h = 0;
        captureLog();
        EXPECT_EQ(T.ParseH265Sps(b.data(), b.len(), &w, &h), -1) << len;
        capturedLog();
    }
}

TEST(StmpH265Sps, ZeroExpGolombCodeYieldsZeroWithAMessage) {
    // sps_seq_parameter_set_id written as 32 zero bits: read as 0, then the
    // rest of the values come from what follows.
    BitWriter w;
    w.bits(0, 4).bits(0, 3).bits(1, 1).bits(0, 88).bits(120, 8);
    w.bits(0, 32).bits(1, 1);  // a code that reads as zero, then a 1 bit
    w.ue(1).ue(640).ue(480).trailing();
    ExactBuffer b(withH265Header(w.data()));
    int32_t width = 0, height = 0;
    captureLog();
    EXPECT_EQ(T.ParseH265Sps(b.data(), b.len(), &width, &height), 0);
    // Only success and the message are checked here, not the size that was read.
    EXPECT_NE(capturedLog().find("parse error for H265_get_bits_long("), std::string::npos);
}

TEST(StmpH265Pps, DependentSlicesAndExtraBits) {
    // In order: PPS id, SPS id, the dependent slice flag, an output flag and the three-bit count
    // of extra slice header bits.
    Bytes pps = BitWriter().ue(0).ue(0).bits(1, 1).bits(0, 1).bits(5, 3).bits(1, 1).trailing().data();
    ExactBuffer b(pps);
    stmp_h265_pps out{};
    ASSERT_EQ(stmp_h265_parse_pps(b.data(), b.len(), &out), 0);
    EXPECT_EQ(out.dependent_slice_segments_enabled_flag, 1);
    EXPECT_EQ(out.num_extra_slice_header_bits, 5);
    ExactBuffer cut(pps, 0);
    EXPECT_EQ(stmp_h265_parse_pps(cut.data(), 1, nullptr), -1);
    Bytes shortPps = BitWriter().ue(3).ue(0).bits(1, 1).data();  // 5 bits: no room for the extra bits
    // The codes and the flag take seven bits of the single byte, while the output flag and the
    // count need four more.
    ExactBuffer s(shortPps);
    EXPECT_EQ(stmp_h265_parse_pps(s.data(), s.len(), &out), -1);
}

struct SliceSpec {
    int32_t nal_type = 1;
    bool first = true;
    uint32_t pps_id = 0;
    bool dependent = false;
    uint32_t address = 0;
    // Must match the picture: 510 CTBs need 9 bits, since 2^8 is 256 and 2^9 is 512.
    unsigned address_bits = 9;
    // Has to agree with the PPS given to the reader, or the slice type is read from the wrong
    // bits.
    unsigned extra_bits = 0;
    uint32_t slice_type = 1;
};

Bytes buildH265Slice(const SliceSpec& s, bool pps_dependent) {
    BitWriter w;
    w.bits(s.first, 1);
    if (s.nal_type >= 16 && s.nal_type <= 23) w.bits(0, 1);
    w.ue(s.pps_id);
    if (!s.first) {
        // The dependent flag is coded only if the PPS allows such segments, and never in the first
        // segment.
        if (pps_dependent) w.bits(s.dependent, 1);
        w.bits(s.address, s.address_bits);
    }
    w.bits(0, s.extra_bits).ue(s.slice_type).bits(1, 1).trailing();
    return w.data();
}

TEST(StmpH265Slice, FrameTypes) {
    stmp_h265_sps sps{};
    sps.pic_width_in_ctbs = 30;  // 1920 x 1080 in 64 x 64 CTBs: 510, a 9-bit address
    sps.pic_height_in_ctbs = 17;
    stmp_h265_pps plain{0, 0, 0};
    // The PPS that allows dependent segments and announces two extra header bits; the cases using
    // it set extra_bits to match.
    stmp_h265_pps rich{1, 2, 0};
    struct Case {
        const char* name;
        SliceSpec slice;
        const stmp_h265_pps* pps;
        const stmp_h265_sps* sps;
        int32_t want;
    };
    // Results are 1 for I, 2 for P, 3 for B and 0 for no decision, while the coded types are 2, 1
    // and 0. Address 509 is the last of the 510 CTBs; 510 still fits in 9 bits but lies outside.
    // Without an SPS the address width is unknown, so a later segment gives 0, whereas a first
    // segment can be read without either parameter set.
    const Case cases[] = {
        {"I", with<SliceSpec>([](SliceSpec& s) { s.slice_type = 2; s.nal_type = 19; }), &plain, &sps, 1},
        {"P", with<SliceSpec>([](SliceSpec& s) { s.slice_type = 1; }), &plain, &sps, 2},
        {"B", with<SliceSpec>([](SliceSpec& s) { s.slice_type = 0; }), &plain, &sps, 3},
        {"unknown slice type", with<SliceSpec>([](SliceSpec& s) { s.slice_type = 3; }), &plain, &sps, 0},
        {"not VCL", with<SliceSpec>([](SliceSpec& s) { s.nal_type = 13; }), &plain, &sps, 0},
        {"parameter set", with<SliceSpec>([](SliceSpec& s) { s.nal_type = 33; }), &plain, &sps, 0},
        {"pps id 256", with<SliceSpec>([](SliceSpec& s) { s.pps_id = 256; }), &plain, &sps, 0},
        {"later segment", with<SliceSpec>([](SliceSpec& s) { s.first = false; s.address = 509; }), &plain, &sps, 2},
        {"address out of picture", with<SliceSpec>([](SliceSpec& s) { s.first = false; s.address = 510; }), &plain, &sps, 0},
        {"size unknown", with<SliceSpec>([](SliceSpec& s) { s.first = false; s.address = 3; }), &plain, nullptr, 0},
        {"dependent segment",
         with<SliceSpec>([](SliceSpec& s) { s.first = false; s.dependent = true; s.address = 4; s.extra_bits = 2; }), &rich,
         &sps, 0},
        {"independent with extra bits",
         with<SliceSpec>([](SliceSpec& s) { s.first = false; s.address = 4; s.extra_bits = 2; s.slice_type = 0; }), &rich,
         &sps, 3},
        {"no PPS yet", with<SliceSpec>([](SliceSpec& s) { s.slice_type = 2; }), nullptr, nullptr, 1},
    };
    for (const Case& c : cases) {
        // The builder must follow the same PPS as the reader; a null PPS counts as not allowing
        // dependent segments.
        bool pps_dependent = c.pps && c.pps->dependent_slice_segments_enabled_flag;
        ExactBuffer b(buildH265Slice(c.slice, pps_dependent));
        EXPECT_EQ(stmp_h265_slice_type(b.data(), b.len(), c.slice.nal_type, c.pps, c.sps), c.want) << c.name;
    }
    // Cut short: no decision.
    SliceSpec later;
    later.first = false;
    later.address = 509;
    Bytes bytes = buildH265Slice(later, false);
    // One byte holds the first-segment flag, the one-bit PPS id and six of the nine address bits.
    ExactBuffer cut(bytes, 1);
    EXPECT_EQ(stmp_h265_slice_type(cut.data(), cut.len(), 1, &plain, &sps), 0);
}

// ---------------------------------------------------------------- MPEG-4 Visual

struct Vol {
    bool identifier = false;
    // Written only when identifier is set, though putVol() also consults it for the grayscale
    // extension.
    uint32_t verid = 1;
    uint32_t aspect = 1;
    bool control = false;
    bool vbv = false;
    uint32_t shape = 0;
    uint32_t resolution = 25;
    bool fixed_rate = false;
    uint32_t width = 352;
    uint32_t height = 288;
};

void nextStartCode(BitWriter& w) {
    // Writes a 0 and then ones up to the byte boundary. At least one bit is added, so an already
    // aligned position gets a whole byte, 0x7F.
    w.bits(0, 1);
    while (w.bitCount() % 8) w.bits(1, 1);
}

void putVol(BitWriter& w, const Vol& v) {
    w.bytes({0, 0, 1, 0x20}).bits(0, 1).bits(1, 8).bits(v.identifier, 1);
    if (v.identifier) w.bits(v.verid, 4).bits(1, 3);
    w.bits(v.aspect, 4);
    // Aspect code 15 means that an explicit pair of 8-bit values follows, here 12 and 11.
    if (v.aspect == 15) w.bits(12, 8).bits(11, 8);
    w.bits(v.control, 1);
    if (v.control) {
        w.bits(1, 2).bits(1, 1).bits(v.vbv, 1);
        // 79 bits with marker bits between the parts; a reader that skips a wrong number loses
        // every field behind them.
        if (v.vbv) w.bits(0x5555, 15).bits(1, 1).bits(0x2AAA, 15).bits(1, 1).bits(0x1234, 15).bits(1, 1).bits(5, 3)
                       .bits(0x3FF, 11).bits(1, 1).bits(0x7FFF, 15).bits(1, 1);
    }
    w.bits(v.shape, 2);
    // Four extra bits, present only for grayscale shape with a version other than 1.
    if (v.shape == 3 && v.verid != 1) w.bits(0, 4);
    w.bits(1, 1).bits(v.resolution, 16).bits(1, 1).bits(v.fixed_rate, 1);
    if (v.fixed_rate) {
        // The increment field is as wide as resolution - 1 needs, with one bit as the minimum:
        // 30000 gives 15 bits, 25 gives 5, and 1 gives 1.
        int bits = 0;
        for (uint32_t x = v.resolution - 1; x > 0; x >>= 1) ++bits;
        w.bits(1, bits < 1 ? 1 : bits);
    }
    // Only a rectangular layer (shape 0) carries its width and height.
    if (v.shape == 0) w.bits(1, 1).bits(v.width, 13).bits(1, 1).bits(v.height, 13).bits(1, 1);
    w.bits(0, 1).bits(1, 1);  // interlaced, obmc_disable
    nextStartCode(w);
}

Bytes mpeg4Config(const Vol& v, uint32_t visual_type = 1, bool gov_and_user_data = false) {
    BitWriter w;
    // The chain is sequence, visual object, video object, optional user data and group header,
    // layer and then a VOP. Each part starts on a byte boundary, which is what nextStartCode() is
    // for.
    w.bytes({0, 0, 1, 0xB0, 0x01});
    w.bytes({0, 0, 1, 0xB5}).bits(1, 1).bits(2, 4).bits(1, 3).bits(visual_type, 4).bits(1, 1).bits(5, 3).bits(1, 1)
        .bits(1, 1).bits(0x010101, 24);
    nextStartCode(w);
    w.bytes({0, 0, 1, 0x00});
    if (gov_and_user_data) {
        w.bytes({0, 0, 1, 0xB2, 'a', 'b'});
        w.bytes({0, 0, 1, 0xB3}).bits(0, 18).bits(1, 1).bits(0, 1);
        nextStartCode(w);
    }
    putVol(w, v);
    w.bytes({0, 0, 1, 0xB6, 0x10, 0x20});
    return w.data();
}

TEST(StmpMpeg4, VideoObjectLayerSizes) {
    struct Case {
        const char* name;
        Vol vol;
        int32_t ret;
    };
    const Case cases[] = {
        {"plain", Vol{}, 0},
        {"identifier, extended aspect", with<Vol>([](Vol& v) { v.identifier = true; v.verid = 2; v.aspect = 15; }), 0},
        {"control and vbv", with<Vol>([](Vol& v) { v.control = true; v.vbv = true; }), 0},
        {"control without vbv", with<Vol>([](Vol& v) { v.control = true; }), 0},
        {"fixed rate 30000", with<Vol>([](Vol& v) { v.fixed_rate = true; v.resolution = 30000; v.width = 1920; v.height = 1080; }), 0},
        {"fixed rate 1", with<Vol>([](Vol& v) { v.fixed_rate = true; v.resolution = 1; }), 0},
        {"binary shape", with<Vol>([](Vol& v) { v.shape = 1; }), -1},
        {"grayscale shape", with<Vol>([](Vol& v) { v.shape = 3; v.identifier = true; v.verid = 2; }), -1},
    };
    // The two shapes other than rectangular must fail because no size is coded for them; the valid
    // rows must also return the time resolution as written.
    for (const Case& c : cases) {
        ExactBuffer b(mpeg4Config(c.vol));
        int32_t w = 0, h = 0, res = 0;
        EXPECT_EQ(T.ParseMpeg4Header(b.data(), b.len(), &w, &h, &res), c.ret) << c.name;
        if (c.ret == 0) {
            EXPECT_EQ(w, int32_t(c.vol.width)) << c.name;
            EXPECT_EQ(h, int32_t(c.vol.height)) << c.name;
            EXPECT_EQ(res, int32_t(c.vol.resolution)) << c.name;
        }
    }
}

TEST(StmpMpeg4, StreamStructure) {
    int32_t w = 0, h = 0;
    ExactBuffer withGov(mpeg4Config(Vol{}, 1, true));
    // The group header and user data ahead of the layer must be skipped; the null resolution
    // pointer is accepted.
    EXPECT_EQ(T.ParseMpeg4Header(withGov.data(), withGov.len(), &w, &h, nullptr), 0);
    EXPECT_EQ(w, 352);
    ExactBuffer still(mpeg4Config(Vol{}, 2));
    EXPECT_EQ(T.ParseMpeg4Header(still.data(), still.len(), &w, &h, nullptr), -1) << "not a video object";
    Bytes vopFirst = {0, 0, 1, 0xB6, 0x10, 0x20, 0, 0};
    Bytes tail = mpeg4Config(Vol{});
    // A complete configuration follows the VOP, so the failure can only come from the search
    // ending there.
    vopFirst.insert(vopFirst.end(), tail.begin(), tail.end());
    ExactBuffer vop(vopFirst);
    EXPECT_EQ(T.ParseMpeg4Header(vop.data(), vop.len(), &w, &h, nullptr), -1) << "a VOP ends the search";
    // A binary-only layer has no size; the next layer gives it.
    BitWriter two;
    Vol binaryOnly;
    binaryOnly.shape = 2;
    Vol second;
    second.width = 176;
    second.height = 144;
    putVol(two, binaryOnly);
    putVol(two, second);
    ExactBuffer layers(two.data());
    EXPECT_EQ(T.ParseMpeg4Header(layers.data(), layers.len(), &w, &h, nullptr), 0);
    EXPECT_EQ(w, 176);
    EXPECT_EQ(h, 144);
}

TEST(StmpMpeg4, CutShortFails) {
    Bytes config = mpeg4Config(Vol{});
    // The six bytes are the VOP's start code and its two data bytes.
    size_t vol_end = config.size() - 6 - 1;  // before the VOP and the stuffing
    for (size_t len = 0; len < vol_end; ++len) {
        ExactBuffer b(config, len);
        int32_t w = 0, h = 0;
        EXPECT_EQ(T.ParseMpeg4Header(b.data(), b.len(), &w, &h, nullptr), -1) << len;
    }
}

TEST(StmpMpeg4Es, FrameLetterAndSize) {
    struct Case {
        Bytes bytes;
        int32_t want;
    } letters[] = {
        {{0, 0, 1, 0xB6, 0x10}, 'I'}, {{0, 0, 1, 0xB6, 0x50}, 'P'}, {{0, 0, 1, 0xB6, 0x90}, 'P'},
        {{0, 0, 1, 0xB6}, 'P'},       {{0, 0, 1, 0xB3, 0, 0, 1, 0xB6, 0x3F}, 'I'}, {{1, 2, 3}, 'P'},
    };
    for (const Case& c : letters) {
        // The top two bits behind 0xB6 are the coding type: 0x10 and 0x3F have 00 and give I, 0x50
        // has 01 and 0x90 has 10 and give P. With no byte behind the code the answer is P as well.
        ExactBuffer b(c.bytes);
        EXPECT_EQ(stmp_es_mpeg4_frame_letter(b.data(), b.len()), c.want);
    }
    // Two stray bytes in front force a search for the first start code.
    Bytes es = {0xFF, 0x00};
    Bytes config = mpeg4Config(Vol{});
    es.insert(es.end(), config.begin(), config.end());
    es.resize(100, 0x5A);
    ExactBuffer b(es);
    int32_t w = 0, h = 0, res = 0;
    EXPECT_EQ(stmp_es_mpeg4_size(b.data(), b.len(), &w, &h, &res), 0);
    EXPECT_EQ(w, 352);
    EXPECT_EQ(res, 25);
    // The configuration lies wholly within the first 64 bytes, so this fails because of the length
    // alone.
    ExactBuffer small(es, 64);
    EXPECT_EQ(stmp_es_mpeg4_size(small.data(), small.len(), &w, &h, &res), -1);
}

// ---------------------------------------------------------------- MPEG-2 video

Bytes mpeg2Sequence(uint32_t w, uint32_t h, uint32_t rate_code, bool intra_matrix) {
    BitWriter b;
    b.bytes({0, 0, 1, 0xB3}).bits(w, 12).bits(h, 12).bits(2, 4).bits(rate_code, 4).bits(5000, 18).bits(1, 1)
        .bits(112, 10).bits(0, 1).bits(intra_matrix, 1);
    if (intra_matrix) {
        // The 64 matrix bytes put the end of the header at a variable place, which the reader has
        // to work out from the flag before them.
        for (int i = 0; i < 64; ++i) b.bits(i == 0 ? 8 : 16 + i, 8);
    }
    b.bits(0, 1).align();
    return b.data();
}

Bytes mpeg2Picture(uint32_t type) {
    return BitWriter().bytes({0, 0, 1, 0x00}).bits(5, 10).bits(type, 3).bits(0xFFFF, 16).bits(0, 3).data();
}

TEST(StmpMpeg2, SequenceAndPictureHeaders) {
    // The sequence header gives the size and rate, the picture header the letter; the extension
    // and GOP between them have to be passed over.
    Bytes es = mpeg2Sequence(720, 576, 3, true);
    es.insert(es.end(), {0, 0, 1, 0xB5, 0x14, 0x8A});                 // sequence extension (part)
    es.insert(es.end(), {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x00});     // GOP
    Bytes pic = mpeg2Picture(3);
    es.insert(es.end(), pic.begin(), pic.end());
    es.insert(es.end(), {0, 0, 1, 0x01, 0x22, 0x33});                 // slice
    ExactBuffer b(es);
    int32_t w = 0, h = 0, rate = 0, letter = 0;
    ASSERT_EQ(stmp_es_mpeg2_analyse(b.data(), b.len(), &w, &h, &rate, &letter), 0);
    EXPECT_EQ(w, 720);
    EXPECT_EQ(h, 576);
    EXPECT_EQ(rate, 25);
    EXPECT_EQ(letter, 'B');
    for (uint32_t type : {1u, 2u, 3u, 4u}) {
        ExactBuffer p(mpeg2Picture(type));
        letter = 0;
        ASSERT_EQ(stmp_es_mpeg2_analyse(p.data(), p.len(), &w, &h, &rate, &letter), 0);
        // Type 4 falls under P together with type 2; a picture without a sequence header is still
        // a success.
        EXPECT_EQ(letter, type == 1 ? 'I' : type == 3 ? 'B' : 'P') << type;
    }
}

TEST(StmpMpeg2, FrameRateCodes) {
    // Fractional rates are rounded up, so codes 1, 4 and 7 give 24, 30 and 60. Code 0 gives 0, and
    // the codes above 8 fall back to 25.
    const int32_t want[16] = {0, 24, 24, 25, 30, 30, 50, 60, 60, 25, 25, 25, 25, 25, 25, 25};
    for (uint32_t code = 0; code < 16; ++code) {
        ExactBuffer b(mpeg2Sequence(1920, 1080, code, false));
        int32_t w = 0, h = 0, rate = -1, letter = 0;
        ASSERT_EQ(stmp_es_mpeg2_analyse(b.data(), b.len(), &w, &h, &rate, &letter), 0);
        EXPECT_EQ(rate, want[code]) << code;
        // With a sequence header and no picture behind it, the letter is I.
        EXPECT_EQ(letter, 'I');
        EXPECT_EQ(w, 1920);
        EXPECT_EQ(h, 1080);
    }
}

TEST(StmpMpeg2, BadArgumentsAndCutHeaders) {
    int32_t w = -1, h = -1, rate = -1, letter = -1;
    uint8_t four[4] = {0, 0, 1, 0xB3};
    EXPECT_EQ(stmp_es_mpeg2_analyse(four, 4, &w, &h, &rate, &letter), -1);
    EXPECT_EQ(stmp_es_mpeg2_analyse(nullptr, 10, &w, &h, &rate, &letter), -1);
    EXPECT_EQ(stmp_es_mpeg2_analyse(four, 4, nullptr, &h, &rate, &letter), -1);
    // A sequence header cut inside its matrix changes nothing.
    Bytes seq = mpeg2Sequence(720, 576, 3, true);
    ExactBuffer cut(seq, 40);
    // The whole header takes 76 bytes, so 40 end inside the matrix. That is no error: the call
    // returns 0, and a caller must check whether the outputs changed.
    EXPECT_EQ(stmp_es_mpeg2_analyse(cut.data(), cut.len(), &w, &h, &rate, &letter), 0);
    EXPECT_EQ(w, -1);
    EXPECT_EQ(letter, -1);
}

// ---------------------------------------------------------------- Vorbis

// length_delta shifts the length field from the whole input's length;
// headersOnly makes it count the headers alone.
Bytes packedVorbis(uint32_t count, const Bytes& ident, const Bytes& comment, const Bytes& setup, int length_delta = 0,
                   bool headersOnly = false) {
    // Four bytes of packed header count, a three-byte ident, a two-byte length and then the header
    // lengths. The setup header's own length is not written; a reader gets it from what remains.
    Bytes out = {0, 0, 0, 1, 0xFE, 0xCD, 0xBA, 0, 0, uint8_t(count), uint8_t(ident.size())};
    if (count >= 2) out.push_back(uint8_t(comment.size()));
    out.insert(out.end(), ident.begin(), ident.end());
    out.insert(out.end(), comment.begin(), comment.end());
    out.insert(out.end(), setup.begin(), setup.end());
    size_t headers = ident.size() + comment.size() + setup.size();
    // With headers of 30, 5 and 300 bytes the whole input is 12 + 335 = 347 bytes, and the headers
    // alone are 335.
    uint32_t len = uint32_t(int(headersOnly ? headers : out.size()) + length_delta);
    out[7] = uint8_t(len >> 8);
    out[8] = uint8_t(len);
    return out;
}

TEST(StmpVorbis, PackedConfigurationToLengthPrefixedHeaders) {
    Bytes ident(30, 0x11), comment(5, 0x33), setup(300, 0x55);
    ExactBuffer b(packedVorbis(2, ident, comment, setup));
    auto out = std::make_unique<stmp_vorbis_config>();
    ASSERT_EQ(T.VorbisAnalyse(b.data(), b.len(), out.get()), 0);
    EXPECT_EQ(out->ident, 0xFECDBAu);
    // Each header gets a two-byte length in front: 32 + 7 + 302 = 341.
    ASSERT_EQ(out->config_len, 2 + 30 + 2 + 5 + 2 + 300);
    const uint8_t* c = out->config;
    EXPECT_EQ(Bytes(c, c + 2), (Bytes{30, 0}));
    EXPECT_EQ(Bytes(c + 2, c + 32), ident);
    EXPECT_EQ(Bytes(c + 32, c + 34), (Bytes{5, 0}));
    EXPECT_EQ(Bytes(c + 34, c + 39), comment);
    // The prefixes are little-endian, low byte first: 300 is 44 and then 1. The length field in
    // the input is big-endian.
    EXPECT_EQ(Bytes(c + 39, c + 41), (Bytes{300 & 0xFF, 300 >> 8}));
    EXPECT_EQ(Bytes(c + 41, c + 341), setup);

    // The length may count the headers alone.
    ExactBuffer rfc(packedVorbis(2, ident, comment, setup, 0, true));
    ASSERT_EQ(T.VorbisAnalyse(rfc.data(), rfc.len(), out.get()), 0);
    EXPECT_EQ(out->config_len, 2 + 30 + 2 + 5 + 2 + 300);
    EXPECT_EQ(Bytes(out->config + 41, out->config + 341), setup);

    // One header length only: no comment header in the output.
    ExactBuffer one(packedVorbis(1, ident, {}, setup));
    ASSERT_EQ(T.VorbisAnalyse(one.data(), one.len(), out.get()), 0);
    // 32 + 302 = 334: a missing comment header leaves no zero-length prefix behind.
    EXPECT_EQ(out->config_len, 2 + 30 + 2 + 300);
    // An empty comment header is left out too.
    ExactBuffer noComment(packedVorbis(2, ident, {}, setup));
    ASSERT_EQ(T.VorbisAnalyse(noComment.data(), noComment.len(), out.get()), 0);
    EXPECT_EQ(out->config_len, 2 + 30 + 2 + 300);
}

TEST(StmpVorbis, RefusedInputs) {
    Bytes ident(30, 0x11), comment(5, 0x33), setup(10, 0x55);
    auto out = std::make_unique<stmp_vorbis_config>();
    captureLog();
    // The input is 12 + 30 + 5 + 10 = 57 bytes and its length field says 58, the two numbers in
    // the message.
    Bytes wrongLength = packedVorbis(2, ident, comment, setup, 1);
    ExactBuffer b(wrongLength);
    EXPECT_EQ(T.VorbisAnalyse(b.data(), b.len(), out.get()), -1);
    EXPECT_EQ(capturedLog(), "korvex_stmp_VorbisAnalyse fail length:58 buf_len:57\n");

    // The headers alone are 45 bytes, so the field says 44 or 46; a length has to match one of the
    // two accepted counts exactly.
    for (int delta : {-1, 1}) {
        Bytes offHeaders = packedVorbis(2, ident, comment, setup, delta, true);
        ExactBuffer off(offHeaders);
        captureLog();
        EXPECT_EQ(T.VorbisAnalyse(off.data(), off.len(), out.get()), -1);
        EXPECT_NE(capturedLog().find("korvex_stmp_VorbisAnalyse fail length:"),
                  std::string::npos);
    }

    Bytes noHeaders = packedVorbis(2, ident, comment, setup);
    // Byte 3 is the low byte of the packed header count, so the count becomes 0.
    noHeaders[3] = 0;
    Bytes zeroIdent = packedVorbis(2, {}, comment, setup);
    Bytes headersTooLong = packedVorbis(2, ident, comment, {});
    // Byte 11 is the comment length, which claims 200 while only 5 bytes follow the identification
    // header.
    headersTooLong[11] = 200;  // comment claims more than there is
    Bytes oversize(6145, 0);
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"no packed headers", noHeaders},
        {"empty identification header", zeroIdent},
        {"header lengths past the end", headersTooLong},
        {"eight bytes", Bytes{0, 0, 0, 1, 0xFE, 0xCD, 0xBA, 0, 8}},
        {"lengths cut off", Bytes{0, 0, 0, 1, 0xFE, 0xCD, 0xBA, 0, 11, 2, 30}},
        {"over 6144 bytes", oversize},
    };
    for (const Case& c : cases) {
        ExactBuffer in(c.bytes);
        captureLog();
        EXPECT_EQ(T.VorbisAnalyse(in.data(), in.len(), out.get()), -1) << c.name;
        capturedLog();
    }
    EXPECT_EQ(T.VorbisAnalyse(b.data(), b.len(), nullptr), -1);
}

}  // namespace
