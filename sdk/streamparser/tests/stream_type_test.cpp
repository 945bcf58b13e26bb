// Stream-type detection over hand-made byte fixtures: thresholds, what is
// kept, the order of the tests and counters that persist across calls.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <memory>

#include "kav_stream.h"
#include "streamsvr_streamparser/kxframe.h"
#include "streamparser/sp_result.h"
#include "streamparser/stream_type.h"

using namespace Korvex::StreamParser;

namespace {

typedef std::vector<uint8_t> Bytes;

// Filler that forms no magic and no start code.
Bytes filler(size_t n) { return Bytes(n, 0x5A); }

void put(Bytes& b, size_t at, const std::string& text) { std::memcpy(&b[at], text.data(), text.size()); }
void put(Bytes& b, size_t at, std::initializer_list<uint8_t> bytes) { std::copy(bytes.begin(), bytes.end(), b.begin() + at); }
void putLe32(Bytes& b, size_t at, uint32_t v)
{
    put(b, at, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}
void putLe16(Bytes& b, size_t at, uint16_t v) { put(b, at, {uint8_t(v), uint8_t(v >> 8)}); }

struct Result {
    int type;
    int32_t kept;
};

// One Detect call over bytes in a fresh buffer with the given detector.
Result detectWith(CStreamTypeDetector& detector, const Bytes& bytes)
{
    CLogicData data;
    EXPECT_EQ(SP_OK, data.Init());
    EXPECT_EQ(SP_OK, data.Attach(bytes.data(), static_cast<int32_t>(bytes.size())));
    int type = detector.Detect(&data);
    return {type, data.KeptSize()};
}

Result detect(const Bytes& bytes)
{
    CStreamTypeDetector detector;
    return detectWith(detector, bytes);
}

}  // namespace

TEST(CStreamTypeDetector, KavStreamNeeds4096Bytes)
{
    Bytes stream = kav::makeStream(40, 200);
    Bytes short4095(stream.begin(), stream.begin() + 4095);
    Result r = detect(short4095);
    EXPECT_EQ(0, r.type);
    EXPECT_EQ(4095, r.kept);

    Bytes exact4096(stream.begin(), stream.begin() + 4096);
    r = detect(exact4096);
    EXPECT_EQ(SP_STREAM_KXAV, r.type);
    EXPECT_EQ(4096, r.kept);  // kept from the deciding window at 0
}

TEST(CStreamTypeDetector, BadHeaderSumIsSkippedAndTheNextHeaderDecides)
{
    Bytes b;
    kav::appendFrame(b, 0, 100, 0x80, false);
    const size_t second = b.size();
    kav::appendFrame(b, 1, 5000);
    Result r = detect(b);
    EXPECT_EQ(SP_STREAM_KXAV, r.type);
    EXPECT_EQ(static_cast<int32_t>(b.size() - second), r.kept);
}

TEST(CStreamTypeDetector, KavHeaderChecks)
{
    Bytes h;
    kav::appendFrame(h, 0, 0);
    EXPECT_TRUE(IsValidKavHeader(h.data()));
    for (uint8_t kind : {0x80, 0xF0, 0xF1, 0xFB, 0xFC, 0xFD, 0xFE}) {
        Bytes k;
        kav::appendFrame(k, 0, 0, kind);
        EXPECT_TRUE(IsValidKavHeader(k.data())) << int(kind);
    }
    Bytes wrongKind;
    kav::appendFrame(wrongKind, 0, 0, 0x81);
    EXPECT_FALSE(IsValidKavHeader(wrongKind.data()));
    // Length above 10 MiB (checksum fixed up).
    Bytes big = h;
    putLe32(big, 12, 10485761);
    uint8_t sum = 0;
    for (int i = 0; i < 23; ++i) {
        sum = uint8_t(sum + big[i]);
    }
    big[23] = sum;
    EXPECT_FALSE(IsValidKavHeader(big.data()));
    putLe32(big, 12, 10485760);
    big[23] = uint8_t(big[23] - 1);  // 0x...01 -> 0x...00 in byte 12
    EXPECT_TRUE(IsValidKavHeader(big.data()));
}

// One magic placed into 5000 bytes of filler.
struct MagicCase {
    const char* what;
    size_t at;
    Bytes magic;
    int expected;
};

TEST(CStreamTypeDetector, MagicTable)
{
    auto s = [](const std::string& t) { return Bytes(t.begin(), t.end()); };
    Bytes riffAvi = s("RIFF....AVI LIST");
    Bytes riffWav = s("RIFF....WAVEfmt ");
    Bytes mkv = {0x1A, 0x45, 0xDF, 0xA3};
    Bytes asf = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11, 0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
    Bytes ifv = {0x11, 0xD2, 0xD3, 0xAB, 0xBA, 0xA9, 0xCF, 0x11, 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
    Bytes ifvWrong = ifv;
    ifvWrong[15] = 0x66;
    const std::vector<MagicCase> cases = {
        {"RIFF AVI", 0, riffAvi, SP_STREAM_AVI},
        {"RIFF WAVE later", 700, riffWav, SP_STREAM_WAV},
        {"KXII at 0", 0, s("KXII"), SP_STREAM_KXAV},
        {"KXII elsewhere", 100, s("KXII"), 0},
        {"MKV at 0", 0, mkv, SP_STREAM_MKV},
        {"MKV elsewhere", 10, mkv, 0},
        {"4HKH at 0", 0, s("4HKH"), SP_STREAM_ZEV_PRIVATE},
        {"FLV at 0", 0, s("FLV\x01"), SP_STREAM_FLV},
        {"FLV elsewhere", 9, s("FLV\x01"), 0},
        {"HHDV at 0", 0, s("HHDV"), SP_STREAM_HUANGHE},
        {"KAER at 0", 0, s("KAER"), SP_STREAM_KAER},
        {"KAER elsewhere", 4, s("KAER"), 0},
        {"MDVR without X", 300, s("MDVRY"), SP_STREAM_H264},
        {"MDVR with X", 300, s("MDVRX"), SP_STREAM_MDVRX},
        {"DALI264", 50, s("DALI264"), SP_STREAM_DALI},
        {"DALI other", 50, s("DALI265"), 0},
        {"LAUNCHDIGITAL", 50, s("LAUNCHDIGITAL"), SP_STREAM_LANGCHI},
        {"ASF guid", 20, asf, SP_STREAM_ASF},
        {"IFV guid", 20, ifv, SP_STREAM_IFV},
        {"IFV guid wrong", 20, ifvWrong, 0},
    };
    for (const MagicCase& c : cases) {
        Bytes b = filler(5000);
        std::copy(c.magic.begin(), c.magic.end(), b.begin() + c.at);
        EXPECT_EQ(c.expected, detect(b).type) << c.what;
    }
}

TEST(CStreamTypeDetector, ImkhHeaderKinds)
{
    const struct {
        uint16_t at8;
        uint16_t at10;
        int expected;
    } cases[] = {{1, 0, SP_STREAM_ZEV_PRIVATE}, {2, 0, SP_STREAM_ZEV_PS}, {5, 0, SP_STREAM_MP4},
                 {6, 0, SP_STREAM_ASF},         {0, 3, SP_STREAM_MPEG4},  {0, 256, SP_STREAM_H264},
                 {0, 7, 0},                     {9, 0, 0}};
    for (const auto& c : cases) {
        Bytes b = filler(5000);
        put(b, 100, "IMKH");
        putLe16(b, 108, c.at8);
        putLe16(b, 110, c.at10);
        EXPECT_EQ(c.expected, detect(b).type) << c.at8 << "/" << c.at10;
    }
    // IMKH ends the test of its window: a later decisive magic still wins
    // only because the scan goes on to it.
    Bytes truncated = filler(4100);
    put(truncated, 4090, "IMKH");  // its 40 bytes are not all there
    EXPECT_EQ(0, detect(truncated).type);
}

TEST(CStreamTypeDetector, ZevGroupHeaderWithoutFileHeader)
{
    Bytes b = filler(5000);
    const size_t g = 200;
    putLe32(b, g, 1);
    putLe32(b, g + 4, 0);
    putLe32(b, g + 12, 0x1001);
    putLe32(b, g + 16, 4096 + 2);
    putLe16(b, g + 20, 352);
    putLe16(b, g + 22, 288);
    putLe32(b, g + 24, 0x1001);
    putLe16(b, g + 48, 0x1001);  // an audio frame
    putLe32(b, g + 48 + 16, 320);
    EXPECT_EQ(SP_STREAM_ZEV_PRIVATE, detect(b).type);

    putLe32(b, g + 48 + 16, 1025);  // audio frames hold at most 1024 bytes
    EXPECT_EQ(0, detect(b).type);
}

TEST(CStreamTypeDetector, TransportStreamNeedsElevenSyncBytesInTheData)
{
    Bytes b = filler(5000);
    const size_t first = 5000 - 1880;  // the eleventh packet would start at the end
    for (int k = 0; k < 10; ++k) {
        b[first + 188 * k] = 0x47;
    }
    EXPECT_EQ(0, detect(b).type);

    Bytes c = filler(5000);
    for (int k = 0; k <= 10; ++k) {
        c[first - 1 + 188 * k] = 0x47;
    }
    Result r = detect(c);
    EXPECT_EQ(SP_STREAM_TS, r.type);
    EXPECT_EQ(static_cast<int32_t>(5000 - (first - 1)), r.kept);
}

TEST(CStreamTypeDetector, OldFormatStartDecidesAtTheFirstWindow)
{
    for (uint8_t code : {0xF0, 0xFA, 0xFB, 0xFC, 0xFD}) {
        Bytes b = filler(4096);
        put(b, 0, {0x00, 0x00, 0x01, code});
        Result r = detect(b);
        EXPECT_EQ(SP_STREAM_KX_OLD, r.type) << int(code);
        EXPECT_EQ(4096, r.kept);
    }
    Bytes other = filler(4096);
    put(other, 0, {0x00, 0x00, 0x01, 0xF9});
    EXPECT_NE(SP_STREAM_KX_OLD, detect(other).type);
}

TEST(CStreamTypeDetector, OldFormatLayoutAHeaderChain)
{
    // An FA header of 8 bytes whose payload starts with a start code and is
    // followed by the next old-format header.
    Bytes b = filler(6000);
    const size_t at = 1000;
    put(b, at, {0x00, 0x00, 0x01, 0xFA});
    putLe32(b, at + 4, 0x07000020);  // top byte is not part of the length
    put(b, at + 8, {0x00, 0x00, 0x00, 0x01});
    put(b, at + 8 + 0x20, {0x00, 0x00, 0x01, 0xFB});
    Result r = detect(b);
    EXPECT_EQ(SP_STREAM_KX_OLD, r.type);
    EXPECT_EQ(static_cast<int32_t>(6000 - at), r.kept);
}

TEST(CStreamTypeDetector, JunkKeepsThreeBytesAndCountersPersist)
{
    CStreamTypeDetector detector;
    Bytes b = filler(5000);
    put(b, 1000, "LVFF");
    Result r = detectWith(detector, b);
    EXPECT_EQ(0, r.type);
    EXPECT_EQ(3, r.kept);
    // The second marker arrives in a later call.
    r = detectWith(detector, b);
    EXPECT_EQ(SP_STREAM_LVFF, r.type);
}

TEST(CStreamTypeDetector, RepeatedMarkersAndTheirThresholds)
{
    const struct {
        const char* what;
        Bytes marker;
        int needed;
        int expected;
    } cases[] = {
        {"pu80", {'p', 'u', '8', '0'}, 3, SP_STREAM_PU8000},
        {"STAR", {'S', 'T', 'A', 'R'}, 3, SP_STREAM_STAR},
        {"FGGF", {'F', 'G', 'G', 'F'}, 2, SP_STREAM_STAR},
        {"H3C", {0x57, 0x13, 0x00, 0x00}, 6, SP_STREAM_H3C},
        {"55AAAA55", {0x55, 0xAA, 0xAA, 0x55}, 6, SP_STREAM_DALI},
        {"JVS", {'J', 'V', 'S', '1'}, 6, SP_STREAM_ZWSJ},
        {"DVR", {0x10, 0x00, 0x09, 0x02}, 5, SP_STREAM_DVR},
        {"moov", {'m', 'o', 'o', 'v'}, 2, SP_STREAM_MP4},
    };
    for (const auto& c : cases) {
        Bytes few = filler(5000);
        for (int i = 0; i < c.needed - 1; ++i) {
            std::copy(c.marker.begin(), c.marker.end(), few.begin() + 100 + 50 * i);
        }
        EXPECT_EQ(0, detect(few).type) << c.what;
        Bytes enough = few;
        std::copy(c.marker.begin(), c.marker.end(), enough.begin() + 100 + 50 * (c.needed - 1));
        EXPECT_EQ(c.expected, detect(enough).type) << c.what;
    }
}

// Whether more bytes could change the answer: the statistics speak only for
// what was seen while a repeating marker is below its count, and a test that
// ran out of bytes before the deciding window might have decided first.
TEST(CStreamTypeDetector, SaysWhenMoreBytesCouldChangeItsAnswer)
{
    auto vops = [](Bytes b) {
        for (size_t at = 1000; at < 1120; at += 40) {
            put(b, at, {0x00, 0x00, 0x01, 0xB6});
        }
        return b;
    };
    Bytes dvr3 = filler(5000);
    Bytes dvr5 = filler(5000);
    for (int i = 0; i < 5; ++i) {
        if (i < 3) {
            put(dvr3, 100 + 50 * static_cast<size_t>(i), {0x10, 0x00, 0x09, 0x02});
        }
        put(dvr5, 100 + 50 * static_cast<size_t>(i), {0x10, 0x00, 0x09, 0x02});
    }
    // An SSAV record whose successor lies past the data, before an IMKH
    // media header that decides.
    Bytes cutThenHeader = filler(5000);
    put(cutThenHeader, 100, "SSAV");
    putLe32(cutThenHeader, 121, 100000);
    put(cutThenHeader, 400, "IMKH");
    putLe16(cutThenHeader, 408, 2);
    Bytes header = filler(5000);
    put(header, 400, "IMKH");
    putLe16(header, 408, 2);
    const struct {
        const char* what;
        Bytes bytes;
        int type;
        bool tentative;
    } cases[] = {
        {"too short", Bytes(100, 0x5A), 0, true},
        {"nothing found", filler(5000), 0, true},
        {"plain MPEG-4", vops(filler(5000)), SP_STREAM_MPEG4, false},
        {"MPEG-4 behind three DVR markers", vops(dvr3), SP_STREAM_MPEG4, true},
        {"five DVR markers", vops(dvr5), SP_STREAM_DVR, false},
        {"IMKH", header, SP_STREAM_ZEV_PS, false},
        {"IMKH after an SSAV cut short", cutThenHeader, SP_STREAM_ZEV_PS, true},
        {"FGGF once, then H.264", [] {
             Bytes b = filler(5000);
             put(b, 50, "FGGF");
             size_t at = 200;
             for (uint8_t c : {0x67, 0x68, 0x65, 0x41, 0x41, 0x41, 0x41}) {
                 put(b, at, {0x00, 0x00, 0x01, c});
                 at += 40;
             }
             return b;
         }(), SP_STREAM_H264, true},
    };
    for (const auto& c : cases) {
        CStreamTypeDetector detector;
        EXPECT_EQ(c.type, detectWith(detector, c.bytes).type) << c.what;
        EXPECT_EQ(c.tentative, detector.Tentative()) << c.what;
    }
}

TEST(CStreamTypeDetector, FramedVendorHeaders)
{
    {
        Bytes b = filler(5000);  // SSAV: a 25-byte record, payload, next record
        put(b, 100, "SSAV");
        putLe32(b, 121, 30);
        put(b, 100 + 25 + 30, "SSAV");
        EXPECT_EQ(SP_STREAM_SSAV, detect(b).type);
    }
    {
        Bytes b = filler(5000);  // NWJK ... nwjk, byte 11 is 0x40
        put(b, 100, "NWJK");
        putLe32(b, 104, 10);
        b[111] = 0x40;
        put(b, 100 + 16 + 10, "nwjk");
        EXPECT_EQ(SP_STREAM_LIYUAN, detect(b).type);
        b[111] = 0x41;
        EXPECT_EQ(0, detect(b).type);
    }
    {
        Bytes b = filler(5000);  // RealMedia: a chunk whose size leads to another
        put(b, 0, ".RMF");
        put(b, 4, {0, 0, 0, 18});
        put(b, 18, "PROP");
        EXPECT_EQ(SP_STREAM_RM, detect(b).type);
    }
    {
        Bytes b = filler(5000);  // HUANGHE start code form
        put(b, 200, {0x00, 0x00, 0x01, 0x0B});
        put(b, 212, {0x09, 0x08, 0x07, 0x06});
        put(b, 240, {0x0D, 0x0C, 0x0B, 0x0A});
        EXPECT_EQ(SP_STREAM_HUANGHE, detect(b).type);
    }
}

TEST(CStreamTypeDetector, ElementaryStreamFallback)
{
    auto withCodes = [](std::initializer_list<uint8_t> codes) {
        Bytes b = filler(5000);
        size_t at = 10;
        for (uint8_t c : codes) {
            put(b, at, {0x00, 0x00, 0x01, c});
            at += 40;
        }
        return b;
    };
    // Three VOP start codes and nothing else.
    Result r = detect(withCodes({0xB6, 0xB6, 0xB6}));
    EXPECT_EQ(SP_STREAM_MPEG4, r.type);
    EXPECT_EQ(3, r.kept);
    EXPECT_EQ(0, detect(withCodes({0xB6, 0xB6})).type);
    // H.264: SPS then PPS, then slices.
    EXPECT_EQ(SP_STREAM_H264, detect(withCodes({0x67, 0x68, 0x65, 0x41, 0x41, 0x41, 0x41})).type);
    EXPECT_EQ(0, detect(withCodes({0x68, 0x67, 0x65, 0x41, 0x41, 0x41, 0x41})).type);
    // H.265: VPS, SPS and PPS in a row; slices after them do not undo it.
    EXPECT_EQ(SP_STREAM_H265, detect(withCodes({0x40, 0x42, 0x44})).type);
    EXPECT_EQ(SP_STREAM_H265, detect(withCodes({0x40, 0x42, 0x44, 0x26, 0x02, 0x02})).type);
    EXPECT_EQ(0, detect(withCodes({0x40, 0x42, 0x4E, 0x44, 0x26})).type);
    // MPEG-2: sequence header, extension, GOP, pictures.
    EXPECT_EQ(SP_STREAM_MPEG2,
              detect(withCodes({0xB3, 0xB5, 0xB8, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01,
                                0x00, 0x01, 0x00, 0x01, 0xB3, 0xB5}))
                  .type);
    // One pair short of ten.
    EXPECT_EQ(0, detect(withCodes({0xB3, 0xB5, 0xB8, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01,
                                   0x00, 0x01, 0x00, 0x01}))
                     .type);
}

TEST(CStreamTypeDetector, StartCodeStatisticsAccumulateAcrossCalls)
{
    CStreamTypeDetector detector;
    Bytes b = filler(5000);
    put(b, 100, {0x00, 0x00, 0x01, 0xB6});
    EXPECT_EQ(0, detectWith(detector, b).type);
    EXPECT_EQ(0, detectWith(detector, b).type);
    EXPECT_EQ(SP_STREAM_MPEG4, detectWith(detector, b).type);
}

TEST(CStreamTypeDetector, JunkFullOfUnchainedStartCodesEndsQuickly)
{
    // PES headers whose lengths never lead to another header: every window
    // starts a walk; the walk must stay bounded.
    Bytes b;
    while (b.size() < (1u << 20)) {
        const uint8_t pes[] = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x7F};
        b.insert(b.end(), pes, pes + sizeof(pes));
    }
    Result r = detect(b);
    EXPECT_EQ(0, r.type);
}

namespace {

// Private frames as the media toolkit writes them: I every tenth, P between,
// audio after each video frame.
Bytes toolkitFrames(int count)
{
    using namespace Korvex::StreamSvr;
    Bytes out;
    for (int i = 0; i < count; ++i) {
        for (int audio = 0; audio < 2; ++audio) {
            KxFrameBuilder b;
            kxframe_build_header(&b);
            kxframe_set_channel(&b, 1);
            kxframe_type_from_frame(&b, audio ? 'A' : (i % 10 == 0 ? 'I' : 'P'));
            kxframe_set_sequence(&b, static_cast<uint32_t>(i));
            kxframe_set_time(&b, 1700000000u + i);
            if (audio) {
                kxframe_set_encode(&b, 14);
                kxframe_set_audio(&b, 1, 0);
            } else {
                kxframe_set_encode(&b, 22);
                if (i % 10 == 0) {
                    kxframe_set_size(&b, 704, 576);
                    kxframe_set_frame_rate(&b, 25);
                }
            }
            const Bytes body(audio ? 160 : 700, static_cast<uint8_t>(0x30 + i % 16));
            int header = 0;
            const uint32_t total = expand_len(&b, static_cast<int>(body.size()), &header);
            Bytes frame(total, 0);
            std::copy(body.begin(), body.end(), frame.begin() + header);
            EXPECT_EQ(header, kxframe_write_header(&b, frame.data(), total));
            out.insert(out.end(), frame.begin(), frame.end());
        }
    }
    return out;
}

}  // namespace

TEST(CStreamTypeDetector, PrivateFramesOfTheMediaToolkit)
{
    Bytes stream = toolkitFrames(20);
    Result r = detect(stream);
    EXPECT_EQ(SP_STREAM_KXAV, r.type);
    EXPECT_EQ(static_cast<int32_t>(stream.size()), r.kept);

    // Joined in the middle of a frame: the next whole header decides.
    Bytes late(stream.begin() + 100, stream.end());
    r = detect(late);
    EXPECT_EQ(SP_STREAM_KXAV, r.type);
    const uint32_t firstTotal = stream[12] | (stream[13] << 8) | (stream[14] << 16);
    EXPECT_EQ(static_cast<int32_t>(stream.size() - firstTotal), r.kept);
}

TEST(CreateStreamAnalyzerByType, BuiltCodesMakeTheirParsers)
{
    for (int code : {SP_STREAM_MPEG4, SP_STREAM_H264, SP_STREAM_H265, SP_STREAM_MPEG2, SP_STREAM_SVAC, SP_STREAM_KXAV,
                     SP_STREAM_ZEV_PRIVATE}) {
        std::unique_ptr<IStreamAnalzyer> parser(CreateStreamAnalyzerByType(code));
        ASSERT_NE(nullptr, parser) << code;
        EXPECT_EQ(code, parser->GetStreamType()) << code;
    }
}

TEST(CreateStreamAnalyzerByType, CodesWithoutAStreamParserMakeNothing)
{
    for (int code : {0, 2, 3, 4, 5, 6, 9, 10, 11, 13, 15, 16, 19, 24, 27, 29, 136, 141, 151, 193, 195, -1}) {
        EXPECT_EQ(nullptr, CreateStreamAnalyzerByType(code)) << code;
    }
}
