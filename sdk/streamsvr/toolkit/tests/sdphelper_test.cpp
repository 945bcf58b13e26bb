// The SDP codec helper on hand-written sections, and the debug trace filter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/base64.h"
#include "streamsvr/debugfilter.h"
#include "streamsvr/sdphelper.h"
#include "streamsvr/sdpparser.h"
#include "testsupport/svrlog_capture.h"

namespace {

using namespace Korvex::StreamSvr;

// The text ends with the line break after t=, so a media section can be appended directly. It
// holds no attribute lines, so the attributes a test reads come from the section under test.
const char kHead[] = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=t\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";

std::string sdpOf(const std::string& media) { return std::string(kHead) + media; }

// The expected answers for one media section: type is the return value of getEncodeType, kind and
// code are what it writes through its pointers. A channels value of -1 is a filler, since the
// count is compared only where kind is 0.
struct EncodeCase {
    const char* media;
    int type;
    int kind;  // -7: left alone
    int code;
    int clock;
    int channels;
};

// Each row becomes a description with a single section, read at index 0. The rtpmap name decides
// where there is one; without it the payload type on the m= line does, so audio type 0 alone gives
// code 10 at 8000 Hz and video type 98 alone reads as H265.
TEST(SdpHelperTest, EncodeTypeCodeClockAndChannelsPerSection)
{
    // Several rows mark the edges of the name match. G711U gives 7 but PCMU gives 10, and OPUS is
    // accepted with 10 as well. H2640 is not taken for H264: it returns type 0 with kind 1 and
    // code 0. The text section returns -1 and leaves kind at -7, yet code becomes 0 and the clock
    // rate of 1000 is still read from its rtpmap.
    const EncodeCase cases[] = {
        // No rtpmap: the static payload types.
        {"m=audio 0 RTP/AVP 0\r\n", RTP_ENCODE_AUDIO, 0, 10, 8000, 1},
        {"m=audio 0 RTP/AVP 8\r\n", RTP_ENCODE_AUDIO, 0, 14, 8000, 1},
        {"m=audio 0 RTP/AVP 14\r\n", RTP_ENCODE_MPA, 0, 31, 90000, 1},
        {"m=video 0 RTP/AVP 98\r\n", RTP_ENCODE_H265, 1, 12, 90000, -1},
        {"m=video 0 RTP/AVP 26\r\n", RTP_ENCODE_JPEG, 1, 5, 90000, -1},
        {"m=video 0 RTP/AVP 33\r\n", RTP_ENCODE_MP2T, 1, 9, 90000, -1},
        // Audio codes by the first matching prefix.
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 G711U/8000\r\n", RTP_ENCODE_AUDIO, 0, 7, 8000, 1},
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 PCMU/8000\r\n", RTP_ENCODE_AUDIO, 0, 10, 8000, 1},
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 G.711Mu/8000\r\n", RTP_ENCODE_AUDIO, 0, 10, 8000, 1},
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 PCM16/16000\r\n", RTP_ENCODE_AUDIO, 0, 16, 16000, 1},
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 G7221/16000\r\n", RTP_ENCODE_AUDIO, 0, 34, 16000, 1},
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 G726-32/8000\r\n", RTP_ENCODE_AUDIO, 0, 28, 8000, 1},
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 OPUS/48000/2\r\n", RTP_ENCODE_AUDIO, 0, 10, 48000, 2},
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPA/90000\r\n", RTP_ENCODE_MPA, 0, 31, 90000, 1},
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/44100/2\r\n", RTP_ENCODE_L16, 0, 16, 44100, 2},
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 vorbis/44100/2\r\n", RTP_ENCODE_VORBIS, 0, 32, 44100, 2},
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/48000/2\r\n", RTP_ENCODE_AAC, 0, 26, 48000, 2},
        // Video names are whole and case-insensitive.
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 h264/90000\r\n", RTP_ENCODE_H264, 1, 2, 90000, -1},
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264-SVC/90000\r\n", RTP_ENCODE_H264_SVC, 1, 2, 90000, -1},
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\n", RTP_ENCODE_MPEG4, 1, 1, 90000, -1},
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 MPEG4/90000\r\n", RTP_ENCODE_MPEG4, 1, 1, 90000, -1},
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n", RTP_ENCODE_H265, 1, 12, 90000, -1},
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H2640/90000\r\n", 0, 1, 0, 90000, -1},
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n", 0, 1, 0, 90000, -1},
        // Application data.
        {"m=application 0 RTP/AVP 107\r\na=rtpmap:107 stream-assist-frame/90000\r\n", RTP_ENCODE_ASSIST, 3, 0,
         90000, -1},
        {"m=application 0 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000\r\n", RTP_ENCODE_APPDATA, 3, 0,
         90000, -1},
        // Other kinds are refused and leave the kind alone.
        {"m=text 0 RTP/AVP 98\r\na=rtpmap:98 t140/1000\r\n", -1, -7, 0, 1000, -1},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.media);
        // The helper is given the parser's address, so the parser is declared first and is
        // destroyed last.
        CSdpParser parser;
        ASSERT_EQ(parser.attach(sdpOf(c.media).c_str()), 0);
        CSdpHelper helper(&parser);
        // No codec or kind in the table is numbered -7, so a value still at -7 after the call
        // shows that the helper did not write it.
        int kind = -7;
        int code = -7;
        EXPECT_EQ(helper.getEncodeType(0, &kind, &code), c.type);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(helper.getClockRate(0), c.clock);
        if (c.kind == 0) {
            EXPECT_EQ(helper.getAudioToneNum(0), c.channels);
        }
    }
}

// Failure takes two forms: -1 when the section or its payload name cannot be found, and 0 when the
// kind is known but the codec is not. Each form leaves its own message in the log, and the
// messages are matched as text, so rewording one in the helper breaks this test.
TEST(SdpHelperTest, RefusalsAreLogged)
{
    testsupport::SvrLogCapture log;
    CSdpParser parser;
    // Section 0 has no rtpmap and a payload type without a static meaning. Section 1 has an
    // rtpmap, but one that names an unsupported codec.
    ASSERT_EQ(parser.attach(sdpOf("m=video 0 RTP/AVP 100\r\n"
                                  "m=video 0 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n")
                                .c_str()),
              0);
    CSdpHelper helper(&parser);
    int kind = -7;
    int code = -7;
    // Neither output is written when the payload name is missing. That differs from the refused
    // text section in the table, where code ends as 0.
    EXPECT_EQ(helper.getEncodeType(0, &kind, &code), -1);
    EXPECT_EQ(kind, -7);
    EXPECT_EQ(code, -7);
    EXPECT_TRUE(log.contains("get payload name  failed, index=0"));
    // Neither rtpmap nor static type: the video default.
    EXPECT_EQ(helper.getClockRate(0), 90000);
    EXPECT_TRUE(log.contains("getSample error"));
    // VP8 is reported with 0, not -1, so a caller that tests only for a negative result would take
    // it as supported.
    EXPECT_EQ(helper.getEncodeType(1, &kind, &code), 0);
    EXPECT_TRUE(log.contains("Not Support Video ForMat:VP8"));
    // No such section.
    EXPECT_EQ(helper.getEncodeType(5, &kind, &code), -1);
    EXPECT_TRUE(log.contains("get payload type  failed, index=5"));

    // A helper without a parser answers like one whose parser has no media: direction 3 is also
    // what a missing section gives, and the count is 0.
    CSdpHelper unbound(nullptr);
    EXPECT_EQ(unbound.getMediaDirection(0), 3);
    EXPECT_EQ(unbound.getMediaCount(), 0);
    EXPECT_EQ(unbound.getEncodeType(0, &kind, &code), -1);
}

// The kind numbers are those getEncodeType writes: 0 for audio, 1 for video and 3 for application.
// Counting is by the m= line, so audio sections without an rtpmap count too.
TEST(SdpHelperTest, CountsSectionsByKindAndReadsDirections)
{
    CSdpParser parser;
    ASSERT_EQ(parser.attach(sdpOf("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=recvonly\r\n"
                                  "m=audio 0 RTP/AVP 0\r\na=sendonly\r\n"
                                  "m=audio 0 RTP/AVP 8\r\n")
                                .c_str()),
              0);
    CSdpHelper helper(&parser);
    EXPECT_EQ(helper.getMediaCount(), 3);
    EXPECT_EQ(helper.getMediaCountByType(0), 2);
    EXPECT_EQ(helper.getMediaCountByType(1), 1);
    EXPECT_EQ(helper.getMediaCountByType(3), 0);
    // Directions are numbered 0 for both ways, 1 for sendonly, 2 for recvonly and 3 for no such
    // section. The third section has no direction line and therefore reads as 0.
    EXPECT_EQ(helper.getMediaDirection(0), 2);
    EXPECT_EQ(helper.getMediaDirection(1), 1);
    EXPECT_EQ(helper.getMediaDirection(2), 0);
    EXPECT_EQ(helper.getMediaDirection(3), 3);
    // 0 is a real payload type here, PCMU, so a missing section has to answer -1.
    EXPECT_EQ(helper.getPayloadType(1), 0);
    EXPECT_EQ(helper.getPayloadType(7), -1);
}

// One fmtp value and what its config should yield; rate and channels are not compared when result
// is -1.
struct AacCase {
    const char* fmtp;
    int result;
    int rate;
    int channels;
};

// The config is four hex digits holding, from the top, 5 bits of object type, 4 bits of rate index
// and 4 bits of channel count. 1210 is 00010 0100 0010 000: index 4 for 44100 Hz and 2 channels.
// 1588 has index 11 and 1 channel, and is read as 8000 Hz.
TEST(SdpHelperTest, AacConfigGivesRateAndChannels)
{
    const AacCase cases[] = {
        {"streamtype=5; profile-level-id=15; mode=AAC-hbr; config=1210; SizeLength=13", 0, 44100, 2},
        {"config=1190", 0, 48000, 2},
        {"config=1588;", 0, 8000, 1},   // index 11 is reserved
        {"config=1608", 0, 7350, 1},    // index 12
        {"config=121056E500", -1, 0, 0},  // more than 2 bytes
        {"config=12G0", -1, 0, 0},
        {"config=", -1, 0, 0},
        {"mode=AAC-hbr", -1, 0, 0},  // no config at all
    };
    for (const AacCase& c : cases) {
        SCOPED_TRACE(c.fmtp);
        CSdpParser parser;
        // The rtpmap carries 32000 and 6, which no config in the table gives, so each answer below
        // shows whether it came from the rtpmap or from the config.
        const std::string media = std::string("m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/32000/6\r\n") +
                                  "a=fmtp:97 " + c.fmtp + "\r\n";
        ASSERT_EQ(parser.attach(sdpOf(media).c_str()), 0);
        CSdpHelper helper(&parser);
        int rate = 0;
        int channels = 0;
        EXPECT_EQ(helper.parseAACSdp(&rate, &channels), c.result);
        if (c.result == 0) {
            EXPECT_EQ(rate, c.rate);
            EXPECT_EQ(channels, c.channels);
            // The channel count of an AAC section comes from its config.
            EXPECT_EQ(helper.getAudioToneNum(0), c.channels);
        } else {
            // A config that is refused leaves the rtpmap's count.
            EXPECT_EQ(helper.getAudioToneNum(0), 6);
        }
        // The rtpmap's rate wins over the config.
        EXPECT_EQ(helper.getClockRate(0), 32000);
    }
}

// Encodes bytes for use in an fmtp value. The buffer is sized by base64EncodeLen and then cut at
// the first NUL, so the encoder has to leave one inside it: without one, find returns npos and
// resize throws.
std::string b64(const std::vector<uint8_t>& bytes)
{
    std::string out(static_cast<size_t>(Korvex::Utils::base64EncodeLen(static_cast<int>(bytes.size()))), '\0');
    Korvex::Utils::base64Encode(&out[0], reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(out.find('\0'));
    return out;
}

// Each comma-separated part is decoded and written behind a 00 00 00 01 start code, in the order
// given. The parts are an SPS of 10 bytes, a PPS of 4 and an SEI of 4, which makes 3 * 4 + 18 = 30
// bytes in all.
TEST(SdpHelperTest, SpropParameterSetsBecomeAnnexBBytes)
{
    const std::vector<uint8_t> sps = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0, 0x47, 0xFE, 0xC8};
    const std::vector<uint8_t> pps = {0x68, 0xCE, 0x3C, 0x80};
    const std::vector<uint8_t> sei = {0x06, 0x05, 0x01, 0x80};
    CSdpParser parser;
    // The attribute stands between two others and after a space. Its parts end in = padding (10
    // bytes encode to 16 characters, the last two being =), so the value must not be split at a
    // later = sign.
    const std::string media = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;"
                              " sprop-parameter-sets=" + b64(sps) + "," + b64(pps) + "," + b64(sei) +
                              "; profile-level-id=42C01E\r\n";
    ASSERT_EQ(parser.attach(sdpOf(media).c_str()), 0);
    CSdpHelper helper(&parser);
    uint8_t buffer[256];
    SdpH264Config config = {nullptr, 0, nullptr, 0};
    const int n = helper.getSpropParameterSets(buffer, sizeof(buffer), &config);
    std::vector<uint8_t> expect = {0, 0, 0, 1};
    expect.insert(expect.end(), sps.begin(), sps.end());
    expect.insert(expect.end(), {0, 0, 0, 1});
    expect.insert(expect.end(), pps.begin(), pps.end());
    expect.insert(expect.end(), {0, 0, 0, 1});
    expect.insert(expect.end(), sei.begin(), sei.end());
    ASSERT_EQ(n, static_cast<int>(expect.size()));
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + n), expect);
    ASSERT_EQ(config.spsLength, static_cast<int>(sps.size()));
    ASSERT_EQ(config.ppsLength, static_cast<int>(pps.size()));
    // The config points into the caller's buffer, just behind the start codes, and is valid only
    // as long as that buffer. The PPS starts at 4 + 10 + 4 = 18. The SEI is in the bytes but has
    // no entry in the config.
    EXPECT_EQ(config.sps, buffer + 4);
    EXPECT_EQ(config.pps, buffer + 8 + sps.size());

    // Too small a buffer, or none: nothing.
    SdpH264Config untouched = {nullptr, 0, nullptr, 0};
    // One byte short, 29 for 30, already yields 0 instead of a shortened result, and the config
    // keeps its null pointers.
    EXPECT_EQ(helper.getSpropParameterSets(buffer, n - 1, &untouched), 0);
    EXPECT_EQ(helper.getSpropParameterSets(nullptr, 256, &untouched), 0);
    EXPECT_EQ(helper.getSpropParameterSets(buffer, 0, &untouched), 0);
    EXPECT_EQ(untouched.sps, nullptr);
}

// 3000 bytes encode to 4000 characters. The length in the message, 3000, is thus the decoded size,
// checked against a limit of 2048 per part even though the caller offers 8192 bytes.
TEST(SdpHelperTest, OverlongSpropPartIsRefusedBeforeDecoding)
{
    testsupport::SvrLogCapture log;
    std::vector<uint8_t> huge(3000, 0x41);
    huge[0] = 0x67;
    CSdpParser parser;
    const std::string media =
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 sprop-parameter-sets=" + b64(huge) + "\r\n";
    ASSERT_EQ(parser.attach(sdpOf(media).c_str()), 0);
    CSdpHelper helper(&parser);
    std::vector<uint8_t> buffer(8192);
    SdpH264Config config = {nullptr, 0, nullptr, 0};
    EXPECT_EQ(helper.getSpropParameterSets(buffer.data(), static_cast<int>(buffer.size()), &config), 0);
    EXPECT_TRUE(log.contains("base64len:3000 is too long, buflen:2048"));
}

TEST(SdpHelperTest, Mpeg4ConfigIsReadAsHexPairs)
{
    testsupport::SvrLogCapture log;
    CSdpParser parser;
    // The audio section comes first and has a config of its own, so the helper must pick the fmtp
    // of the MP4V-ES section. That value mixes upper and lower case digits and ends at the
    // semicolon: 22 digits make the 11 bytes returned.
    ASSERT_EQ(parser.attach(sdpOf("m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
                                  "a=fmtp:97 config=1210\r\n"
                                  "m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\n"
                                  "a=fmtp:96 profile-level-id=1; config=000001B001000001b58913;\r\n")
                                .c_str()),
              0);
    CSdpHelper helper(&parser);
    uint8_t buffer[64];
    SdpConfigBlob blob = {nullptr, 0};
    ASSERT_EQ(helper.getMpeg4Config(buffer, sizeof(buffer), &blob), 11);
    const std::vector<uint8_t> expect = {0x00, 0x00, 0x01, 0xB0, 0x01, 0x00, 0x00, 0x01, 0xB5, 0x89, 0x13};
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 11), expect);
    EXPECT_EQ(blob.data, buffer);
    EXPECT_EQ(blob.length, 11);

    EXPECT_EQ(helper.getMpeg4Config(buffer, 10, &blob), 0);
    EXPECT_TRUE(log.contains("mpeg4 config attr size is short, need size:11, actual: 10"));
    EXPECT_EQ(helper.getMpeg4Config(nullptr, 64, &blob), 0);
    EXPECT_TRUE(log.contains("invlaid param! size: 64 buf is NULL sdpParser is Valid Param"));

    CSdpParser shortConfig;
    // A single digit does not make a pair, so the decoded size is 0 and the call is refused.
    ASSERT_EQ(shortConfig.attach(sdpOf("m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\n"
                                       "a=fmtp:96 config=0\r\n")
                                     .c_str()),
              0);
    CSdpHelper shortHelper(&shortConfig);
    EXPECT_EQ(shortHelper.getMpeg4Config(buffer, sizeof(buffer), &blob), 0);
    EXPECT_TRUE(log.contains("mpeg4 config size is zero!"));
}

TEST(SdpHelperTest, VorbisConfigurationIsDecodedWithinTheBuffer)
{
    testsupport::SvrLogCapture log;
    const std::vector<uint8_t> packed = {0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x00, 0x05, 0x02, 0x1E, 0x2D,
                                         0x01, 0x76, 0x6F, 0x72, 0x62, 0x69, 0x73, 0x05, 0x76, 0x6F};
    CSdpParser parser;
    const std::string media = "m=audio 0 RTP/AVP 98\r\na=rtpmap:98 vorbis/44100/2\r\n"
                              "a=fmtp:98 configuration=" + b64(packed) + ";\r\n";
    ASSERT_EQ(parser.attach(sdpOf(media).c_str()), 0);
    CSdpHelper helper(&parser);
    uint8_t buffer[64];
    SdpConfigBlob blob = {nullptr, 0};
    // Here the return value is only 0 or -1; the number of bytes is found in blob.length, unlike
    // the two calls above, which return it.
    ASSERT_EQ(helper.getVorbisConfig(buffer, sizeof(buffer), &blob), 0);
    EXPECT_EQ(blob.length, packed.size());
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + packed.size()), packed);
    // Decoding must not start when the bytes do not fit.
    uint8_t small[8] = {0};
    // The size passed is the exact decoded length, 21, and it is still refused, so a caller has to
    // offer more than that. The array really has 8 bytes, so a decoder that started anyway would
    // write past its end.
    EXPECT_EQ(helper.getVorbisConfig(small, static_cast<int>(packed.size()), &blob), -1);
    EXPECT_TRUE(log.contains("is larger than size"));
    EXPECT_EQ(helper.getVorbisConfig(nullptr, 64, &blob), -1);

    CSdpParser none;
    ASSERT_EQ(none.attach(sdpOf("m=audio 0 RTP/AVP 98\r\na=rtpmap:98 vorbis/44100/2\r\n"
                                "a=fmtp:98 configuration=;\r\n")
                              .c_str()),
              0);
    CSdpHelper noneHelper(&none);
    EXPECT_EQ(noneHelper.getVorbisConfig(buffer, sizeof(buffer), &blob), -1);
    EXPECT_TRUE(log.contains("configuration is null"));
    CSdpParser pcm;
    // An audio section without vorbis gives a different message from a vorbis section with an
    // empty configuration, so the log tells the two cases apart.
    ASSERT_EQ(pcm.attach(sdpOf("m=audio 0 RTP/AVP 0\r\n").c_str()), 0);
    CSdpHelper pcmHelper(&pcm);
    EXPECT_EQ(pcmHelper.getVorbisConfig(buffer, sizeof(buffer), &blob), -1);
    EXPECT_TRUE(log.contains("not find vorbis fmtp attrubite"));
}

struct FilterCase {
    const char* file;
    const char* function;
    bool selects;
};

// The file filter matches as a part of the source path, the function filter only as the whole
// qualified name. An empty or null filter sets no condition, but when both are unset nothing is
// selected.
TEST(DebugFilterTest, SelectsByFileAndFunction)
{
    const char* source = "/src/sdk/rtp2frame.cpp";
    const char* function = "Korvex::StreamSvr::CRtp2Frame::PutPacket";
    const FilterCase cases[] = {
        {"", "", false},  // nothing set: no trace at all
        {"rtp2frame", "", true},
        {"rtp2frame", "Korvex::StreamSvr::CRtp2Frame::PutPacket", true},
        {"rtp2frame", "PutPacket", false},  // the function must be whole
        {"", "Korvex::StreamSvr::CRtp2Frame::PutPacket", true},
        {"ts2frame", "", false},
        {nullptr, nullptr, false},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(std::string(c.file ? c.file : "(null)") + " / " + (c.function ? c.function : "(null)"));
        debugFilterSet(c.file, c.function);
        EXPECT_EQ(debugFilterSelects(source, function), c.selects);
    }
    const std::string longName(100, 'x');
    // The filter stores at most DEBUG_FILTER_MAX - 1 characters and a terminator, so the longer
    // name is cut, not refused.
    debugFilterSet(longName.c_str(), "f");
    // debugFilterGet is given no sizes, so both arrays need the full DEBUG_FILTER_MAX.
    char file[DEBUG_FILTER_MAX];
    char proc[DEBUG_FILTER_MAX];
    debugFilterGet(file, proc);
    EXPECT_EQ(std::string(file), std::string(DEBUG_FILTER_MAX - 1, 'x'));
    EXPECT_EQ(std::string(proc), "f");
    // The filter is shared by the whole process; clearing it keeps the setting from reaching tests
    // that run later.
    debugFilterSet(nullptr, nullptr);
}

}  // namespace
