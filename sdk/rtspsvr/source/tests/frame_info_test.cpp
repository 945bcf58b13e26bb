/*
 * Checks the readers of private frames against frames built by hand: the header check, the video
 * and audio facts from the extension blocks, and the parameter sets found in the body. frameWith()
 * lays out a frame, cat() and annexB() build its parts, and video() and audio() parse it into a
 * cleared result. Tables of refusals pair a bad frame with the log text it must cause, read
 * through a log capture that has to exist before the call.
 */
#include "rtspsvr_source/frame_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/svrlog_capture.h"

using namespace Korvex::StreamApp;

namespace {

typedef std::vector<uint8_t> Bytes;

// A private frame header of the given type with the extension blocks ext,
// then body (no trailer: the readers never look at it).
Bytes frameWith(uint8_t type, const Bytes& ext, const Bytes& body = Bytes(), uint8_t subType = 0)
{
    // The tag fills bytes 0 to 3, the type is byte 4 and the subtype byte 5; the extension blocks
    // start right behind the fixed header.
    Bytes f = {'K', 'X', 'A', 'V', type, subType, 0, 0};
    f.resize(kFrameHeaderLength, 0);
    // The extension length is a single byte, so ext can hold at most 255 bytes.
    f[22] = static_cast<uint8_t>(ext.size());
    f.insert(f.end(), ext.begin(), ext.end());
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// Clears info first, so a value left by an earlier call cannot satisfy a check. A negative length
// stands for the whole frame; another value makes the reader believe in a shorter one.
int video(const Bytes& f, VideoEncodeInfo& info, int length = -1)
{
    info = VideoEncodeInfo{};
    return parseVideoInfo(f.data(), &info, &f, length < 0 ? static_cast<int>(f.size()) : length);
}

int audio(const Bytes& f, AudioEncodeInfo& info)
{
    info.reset();
    return parseAudioInfo(f.data(), &f, static_cast<int>(f.size()), &info);
}

// The small size block counts in units of 8 pixels: 40 * 8 = 320 and 30 * 8 = 240.
const Bytes kSize320x240 = {0x80, 0, 40, 30};
// Behind the block type come the value read as firstValue (7), the encode code (2) and the frame
// rate (25).
const Bytes kH264At25 = {0x81, 7, 2, 25};

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

TEST(FrameHeader, ShortNullAndForeignFramesAreRefused)
{
    testsupport::SvrLogCapture log;
    const Bytes f = frameWith(0xFD, kH264At25);
    EXPECT_EQ(0, checkFrameHeader(f.data(), static_cast<int>(f.size())));
    EXPECT_EQ(-1, checkFrameHeader(nullptr, 100));
    EXPECT_TRUE(log.contains("invalid param!"));
    // The frame is 24 + 4 = 28 bytes, so 27 is one short of its own extension area.
    EXPECT_EQ(-1, checkFrameHeader(f.data(), static_cast<int>(f.size()) - 1));
    EXPECT_TRUE(log.contains("len is to short!,len=27, frame_head->ext_data_len=4"));
    // Ten bytes end ahead of byte 22, so the extension length itself cannot be read.
    EXPECT_EQ(-1, checkFrameHeader(f.data(), 10));
    Bytes foreign = f;
    // Changes just the last letter of the tag, so comparing the first three would not be enough.
    foreign[3] = 'W';
    EXPECT_EQ(-1, checkFrameHeader(foreign.data(), static_cast<int>(foreign.size())));
    EXPECT_TRUE(log.contains("invalid kxav tag"));
}

// The rate and size blocks may come in either size form and with other blocks behind them; the
// 0x88 block here changes none of the facts.
TEST(VideoFacts, SizeRateAndCodeFromTheBlocks)
{
    VideoEncodeInfo info;
    ASSERT_EQ(0, video(frameWith(0xFD, cat({kH264At25, kSize320x240, {0x88, 1, 2, 3, 4, 0, 0, 0}})), info));
    EXPECT_EQ(320, info.width);
    EXPECT_EQ(240, info.height);
    EXPECT_EQ(7, info.firstValue);
    EXPECT_EQ(2, info.encodeType);
    EXPECT_EQ(25, info.frameRate);
    EXPECT_EQ(0, info.scalable);
    EXPECT_EQ(0, info.h264Flag);

    // The large size block holds 16-bit little-endian width and height.
    ASSERT_EQ(0, video(frameWith(0xFB, cat({{0x81, 0, 12, 30}, {0x82, 1, 0, 0, 0x80, 0x07, 0x38, 0x04}})), info));
    // 0x80, 0x07 is 0x0780 = 1920, and 0x38, 0x04 is 0x0438 = 1080.
    EXPECT_EQ(1920, info.width);
    EXPECT_EQ(1080, info.height);
    EXPECT_EQ(12, info.encodeType);
}

// Codes 4 and 8 both map to type 2 and code 3 to type 1, while 2, 5 and 12 stay as they are. The
// flag needs subtype 1 together with type 2, so code 12 with subtype 1 leaves it at 0.
TEST(VideoFacts, EncodeTypesMapAndTheH264Flag)
{
    const struct {
        int code;
        uint8_t subType;
        int type;
        int flag;
    } rows[] = {{3, 0, 1, 0}, {4, 0, 2, 0}, {8, 0, 2, 0}, {8, 1, 2, 1}, {2, 1, 2, 1}, {12, 1, 12, 0}, {5, 0, 5, 0}};
    for (const auto& r : rows) {
        VideoEncodeInfo info;
        const Bytes f = frameWith(0xFD, cat({{0x81, 0, static_cast<uint8_t>(r.code), 25}, kSize320x240}), Bytes(),
                                  r.subType);
        ASSERT_EQ(0, video(f, info)) << r.code;
        EXPECT_EQ(r.type, info.encodeType) << r.code;
        EXPECT_EQ(r.flag, info.h264Flag) << r.code << "/" << int(r.subType);
    }
}

// A step past the end of the area finishes the walk without an error, provided the rate and size
// blocks were read before it. The frames also show that types 0xFC and 0xFE count as video.
TEST(VideoFacts, BlocksAreStepped)
{
    VideoEncodeInfo info;
    // 0x84 steps by bytes 2 and 3: 1, 0 is 256 bytes, past the whole area.
    ASSERT_EQ(0, video(frameWith(0xFD, cat({kH264At25, kSize320x240, {0x84, 0, 1, 0}, {0x12, 0x34}})), info));
    // A step of 6 over a block that holds two bytes more.
    ASSERT_EQ(0, video(frameWith(0xFC, cat({{0x84, 0, 0, 6, 9, 9}, kH264At25, kSize320x240})), info));
    // 0x94 marks scalable coding; 0x99 steps 8 + m * n * 16; 0xB1 by its byte 1.
    Bytes blocks = cat({{0x94, 0, 0, 0}, {0x99, 1, 1, 0, 0, 0, 0, 0}, Bytes(16, 0xEE), {0xB2, 3, 0}, kH264At25,
                        kSize320x240});
    // The 0x99 block covers 8 + 1 * 1 * 16 = 24 bytes, its own 8 and the 16 of filler, and the
    // 0xB2 block covers 3. A wrong step on the way would miss the rate and size blocks behind
    // them.
    ASSERT_EQ(0, video(frameWith(0xFE, blocks), info));
    EXPECT_EQ(1, info.scalable);
    EXPECT_EQ(320, info.width);
}

// The facts need both a rate and a size block, so one alone is refused. A step of 0 would keep the
// walk on the same block for ever, and a step of 3 would land inside the four-byte block it
// belongs to.
TEST(VideoFacts, RefusalsTable)
{
    testsupport::SvrLogCapture log;
    const struct {
        const char* what;
        uint8_t type;
        Bytes ext;
        const char* message;
    } rows[] = {
        {"audio frame", 0xF0, cat({kH264At25, kSize320x240}), "parseVideoInfo not supported frame type:240"},
        {"assist frame", 0xF1, cat({kH264At25, kSize320x240}), "not supported frame type:241"},
        {"one counted block", 0xFD, kH264At25, "invalid count:1"},
        {"unknown block", 0xFD, cat({kH264At25, {0x70, 0, 0, 0}, kSize320x240}),
         "parseVideoInfo error ext_type:0x70"},
        {"zero step", 0xFD, cat({kH264At25, {0x84, 0, 0, 0}, kSize320x240}), "ext_type:0x84 step:0"},
        {"step shorter than the block", 0xFD, cat({kH264At25, {0x84, 0, 0, 3}, kSize320x240}),
         "ext_type:0x84 step:3"},
        {"zero own length", 0xFD, cat({kH264At25, {0xB1, 0, 1, 2}, kSize320x240}), "ext_type:0xb1 step:0"},
        // The extension area ends (and so does the frame) two bytes into the block.
        {"size block past the length", 0xFD, cat({kH264At25, {0x82, 0}}), "parseVideoInfo error len:30"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        VideoEncodeInfo info;
        EXPECT_EQ(-1, video(frameWith(r.type, r.ext), info));
        if (r.message != nullptr) {
            EXPECT_TRUE(log.contains(r.message)) << log.all();
        }
    }
    // The same block whole, then with a length that ends inside it.
    const Bytes f = frameWith(0xFD, cat({kH264At25, {0x82, 0, 0, 0, 0x40, 0x01, 0xF0, 0x00}}));
    VideoEncodeInfo info;
    EXPECT_EQ(0, video(f, info));
    EXPECT_EQ(320, info.width);
    // The frame is 24 + 12 = 36 bytes. At 34 the header check already refuses it, before the walk
    // gets to the size block.
    EXPECT_EQ(-1, video(f, info, 34));
    EXPECT_TRUE(log.contains("len is to short!,len=34"));
}

// In the 0x83 block the bytes behind the type are the channel count, the encode type and a rate
// code; the codes used here are 2 for 8000, 4 for 16000 and 8 for 44100. In the track block 0x96
// they are the track count and the channel.
TEST(AudioFacts, FormatsFillTheNamedEntry)
{
    AudioEncodeInfo a;
    // No track block: entry 0, channel 0.
    ASSERT_EQ(0, audio(frameWith(0xF0, {0x83, 1, 14, 2}), a));
    EXPECT_EQ(1, a.count);
    EXPECT_EQ(1, a.entries[0].present);
    EXPECT_EQ(1, a.entries[0].ready);
    EXPECT_EQ(0, a.entries[0].channel);
    EXPECT_EQ(14, a.entries[0].encodeType);
    EXPECT_EQ(8000, a.entries[0].sampleRate);
    EXPECT_EQ(1, a.entries[0].channels);

    // The track block names entry 1 (after the format: the first walk finds it).
    ASSERT_EQ(0, audio(frameWith(0xF0, cat({{0x83, 2, 26, 8}, {0x96, 2, 1, 0}})), a));
    // The count comes from the track block, not from the formats read: two tracks are announced
    // but only entry 1 is filled.
    EXPECT_EQ(2, a.count);
    EXPECT_EQ(0, a.entries[0].present);
    EXPECT_EQ(1, a.entries[1].present);
    EXPECT_EQ(1, a.entries[1].channel);
    EXPECT_EQ(26, a.entries[1].encodeType);
    EXPECT_EQ(44100, a.entries[1].sampleRate);
    EXPECT_EQ(2, a.entries[1].channels);

    // The 8-byte format block with a bit rate; the track block ends the
    // second walk, so a format behind it is not read.
    ASSERT_EQ(0, audio(frameWith(0xF0, cat({{0x8C, 8, 1, 22, 4, 1, 0, 0}, {0x96, 1, 0, 0}, {0x83, 2, 14, 2}})), a));
    // The 0x8C block has its own length in byte 1, which moves the channel count, type and rate
    // code one byte back. Type 22 shows that the later 0x83 block with type 14 was not taken.
    EXPECT_EQ(22, a.entries[0].encodeType);
    EXPECT_EQ(16000, a.entries[0].sampleRate);
    EXPECT_EQ(1, a.entries[0].channels);

    // A track block with a count of 0 falls back to entry 0.
    ASSERT_EQ(0, audio(frameWith(0xF0, cat({{0x83, 1, 10, 2}, {0x96, 0, 3, 0}})), a));
    // With a count of 0 the channel 3 in the same block is ignored too.
    EXPECT_EQ(1, a.count);
    EXPECT_EQ(1, a.entries[0].ready);
    EXPECT_EQ(10, a.entries[0].encodeType);
}

// Covers a wrong frame type, a channel out of range, a rate code without a rate, and blocks that
// are unknown, cut off or stepped wrongly. A frame with valid blocks but no audio format is
// refused as well.
TEST(AudioFacts, RefusalsTable)
{
    testsupport::SvrLogCapture log;
    const struct {
        const char* what;
        uint8_t type;
        Bytes ext;
        const char* message;
    } rows[] = {
        {"video frame", 0xFD, {0x83, 1, 14, 2}, "frame type:253 is not equal 0xF0(AUDIO)"},
        {"channel 5", 0xF0, cat({{0x83, 1, 14, 2}, {0x96, 1, 5, 0}}), "parseAudioInfo error channel:5"},
        {"no format block", 0xF0, cat({kSize320x240, kH264At25}), nullptr},
        {"rate code without a rate", 0xF0, {0x83, 1, 14, 14}, "invalid audio frequency!"},
        {"unknown block", 0xF0, cat({{0x70, 0, 0, 0}, {0x83, 1, 14, 2}}), "parseAudioInfo error ext_type:0x70"},
        {"zero step", 0xF0, cat({{0x84, 0, 0, 0}, {0x83, 1, 14, 2}}), "ext_type:0x84 step:0"},
        {"format block shorter than it reads", 0xF0, cat({{0x8C, 3, 1, 14, 2}}), "ext_type:0x8c step:3"},
        {"format block past the end", 0xF0, {0x83, 1, 14}, "parseAudioInfo error len:"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The capture spans all rows, so a silent refusal is shown by an unchanged number of lines
        // and not by an empty log.
        const int before = log.count("\n");
        AudioEncodeInfo a;
        EXPECT_EQ(-1, audio(frameWith(r.type, r.ext), a));
        if (r.message != nullptr) {
            EXPECT_TRUE(log.contains(r.message)) << log.all();
        } else {
            EXPECT_EQ(before, log.count("\n")) << "refused without a message";
        }
    }
}

// Annex B units behind four-byte start codes.
Bytes annexB(std::initializer_list<Bytes> units)
{
    Bytes all;
    for (const Bytes& u : units) {
        all.insert(all.end(), {0, 0, 0, 1});
        all.insert(all.end(), u.begin(), u.end());
    }
    return all;
}

// The low five bits of the first byte give the unit type: 0x67 is 7 (SPS), 0x68 is 8 (PPS), 0x6F
// is 15 (subset SPS) and 0x65 is 5 (IDR).
TEST(ParamSets, H264PlainAndSubsetSps)
{
    const Bytes sps = {0x67, 0x4D, 0x40, 0x1F, 0xAA};
    const Bytes pps = {0x68, 0xEE, 0x3C, 0x80};
    const Bytes subset = {0x6F, 0x56, 0x00, 0x1F, 0xBB};
    const Bytes idr = {0x65, 0x88, 0x84, 0x00, 0x10};
    Bytes f = frameWith(0xFD, kH264At25, annexB({{0x09, 0x10}, sps, pps, idr}));
    ParamSets p;
    uint8_t scalable = 0;
    ASSERT_EQ(0, findH264ParamSets(&p, f.data(), nullptr, static_cast<int>(f.size()), &scalable));
    // A unit ends where the next start code begins, so the leading zero of
    // a four-byte start code stays with it.
    EXPECT_EQ(cat({sps, {0}}), Bytes(p.sps, p.sps + p.spsLength));
    EXPECT_EQ(cat({pps, {0}}), Bytes(p.pps, p.pps + p.ppsLength));

    testsupport::SvrLogCapture log;
    f = frameWith(0xFD, kH264At25, annexB({subset, pps, idr}));
    // The flag works both ways: going in, it says whether a subset SPS will do; coming out, it
    // says whether the SPS found was one.
    scalable = 0;
    EXPECT_EQ(-1, findH264ParamSets(&p, f.data(), nullptr, static_cast<int>(f.size()), &scalable));
    EXPECT_TRUE(log.contains("cannot find sps("));
    scalable = 1;
    ASSERT_EQ(0, findH264ParamSets(&p, f.data(), nullptr, static_cast<int>(f.size()), &scalable));
    EXPECT_EQ(0x6F, p.sps[0]);
    EXPECT_EQ(1, scalable);
    // A plain SPS clears the flag.
    f = frameWith(0xFD, kH264At25, annexB({sps, pps}));
    ASSERT_EQ(0, findH264ParamSets(&p, f.data(), nullptr, static_cast<int>(f.size()), &scalable));
    EXPECT_EQ(0, scalable);

    EXPECT_EQ(-1, findH264ParamSets(&p, nullptr, nullptr, 10, &scalable));
    EXPECT_TRUE(log.contains("invalid input para P((nil)), len(10)"));
    // A length of 0 is refused even with a valid pointer.
    EXPECT_EQ(-1, findH264ParamSets(&p, f.data(), nullptr, 0, &scalable));
}

// The type sits in bits 1 to 6 of the first byte: 0x40 is 32 (VPS), 0x42 is 33 (SPS), 0x44 is 34
// (PPS) and 0x26 is 19 (IDR).
TEST(ParamSets, H265AllThreeOrNothing)
{
    const Bytes vps = {0x40, 0x01, 0x0C, 0x01};
    const Bytes sps = {0x42, 0x01, 0x01, 0x60};
    const Bytes pps = {0x44, 0x01, 0xC1, 0x72};
    const Bytes idr = {0x26, 0x01, 0xAF, 0x00, 0x11};
    Bytes f = frameWith(0xFD, {0x81, 0, 12, 25}, annexB({{0x46, 0x01, 0x10}, vps, sps, pps, idr}));
    ParamSets p;
    ASSERT_EQ(0, findH265ParamSets(f.data(), &p, nullptr, static_cast<int>(f.size())));
    // Three zero bytes end a unit before the next start code.
    EXPECT_EQ(vps, Bytes(p.vps, p.vps + p.vpsLength));
    EXPECT_EQ(sps, Bytes(p.sps, p.sps + p.spsLength));
    EXPECT_EQ(pps, Bytes(p.pps, p.pps + p.ppsLength));

    testsupport::SvrLogCapture log;
    f = frameWith(0xFD, {0x81, 0, 12, 25}, annexB({sps, pps, idr}));
    // SPS and PPS are there, but without the VPS the whole search fails.
    EXPECT_EQ(-1, findH265ParamSets(f.data(), &p, nullptr, static_cast<int>(f.size())));
    EXPECT_TRUE(log.contains("cannot find sps pps and vps in IDR frame!"));
    // The units are looked for behind the extensions only.
    Bytes hidden = frameWith(0xFD, cat({{0x81, 0, 12, 25}, {0x88, 0, 0, 1, 0x40, 0, 0, 0}}),
                             annexB({sps, pps, idr}));
    // The 0x88 block holds 00 00 01 40, which looks like a start code with a VPS. A search that
    // began at the extensions would find all three sets and return 0.
    EXPECT_EQ(-1, findH265ParamSets(hidden.data(), &p, nullptr, static_cast<int>(hidden.size())));
}

// The header runs from 00 00 01 B0 up to the picture at 00 00 01 B6. The two 0x77 bytes ahead show
// that it need not start the body, and the 0x5A filler cannot form a start code by chance.
TEST(ParamSets, Mpeg4VosUpTo1023Bytes)
{
    for (const int n : {8, 1023, 1024}) {
        SCOPED_TRACE(n);
        Bytes vos = {0, 0, 1, 0xB0, 0x01};
        vos.resize(static_cast<size_t>(n), 0x5A);
        const Bytes vop = {0, 0, 1, 0xB6, 0x10, 0x20};
        Bytes body = {0x77, 0x77};
        body.insert(body.end(), vos.begin(), vos.end());
        body.insert(body.end(), vop.begin(), vop.end());
        const Bytes f = frameWith(0xFD, {0x81, 0, 1, 25}, body);
        testsupport::SvrLogCapture log;
        const uint8_t* at = nullptr;
        int length = 0;
        const int r = findMpeg4Vos(&at, f.data(), static_cast<int>(f.size()), nullptr, &length);
        if (n < 1024) {
            ASSERT_EQ(0, r);
            EXPECT_EQ(vos, Bytes(at, at + length));
        } else {
            EXPECT_EQ(-1, r);
            EXPECT_TRUE(log.contains("voslen is too large! len: 1024"));
        }
    }
    testsupport::SvrLogCapture log;
    // A body that begins with its picture has no stream header to find.
    const Bytes none = frameWith(0xFD, {0x81, 0, 1, 25}, {0, 0, 1, 0xB6, 1, 2});
    const uint8_t* at = nullptr;
    int length = 0;
    EXPECT_EQ(-1, findMpeg4Vos(&at, none.data(), static_cast<int>(none.size()), nullptr, &length));
    EXPECT_TRUE(log.contains("cannot find vos!"));
}

TEST(ParamSets, SvacStartCodesOfBothKinds)
{
    // SVAC unit types sit in bits 2-5 of the first byte: 7 << 2 and 8 << 2.
    const Bytes sps = {0x1C, 0x11, 0x22};
    const Bytes pps = {0x20, 0x33};
    // The SPS stands behind 00 00 00 01 and the PPS behind 80 00 00 01. The 0x80 belongs to the
    // start code, so it must not show up at the end of the SPS.
    Bytes body = {0, 0, 0, 1};
    body.insert(body.end(), sps.begin(), sps.end());
    body.insert(body.end(), {0x80, 0, 0, 1});
    body.insert(body.end(), pps.begin(), pps.end());
    // 0x04 is type 1, a unit that is neither set; its start code ends the PPS.
    body.insert(body.end(), {0, 0, 0, 1, 0x04, 0x99, 0x98, 0x97});
    ParamSets p;
    ASSERT_EQ(0, findSvacParamSets(body.data(), static_cast<int>(body.size()), &p));
    EXPECT_EQ(sps, Bytes(p.sps, p.sps + p.spsLength));
    EXPECT_EQ(pps, Bytes(p.pps, p.pps + p.ppsLength));
    // Nine bytes are the first start code, the SPS and half of the second start code (4 + 3 + 2),
    // so no PPS is in reach and the call fails.
    EXPECT_EQ(-1, findSvacParamSets(body.data(), 9, &p));
}

}  // namespace
