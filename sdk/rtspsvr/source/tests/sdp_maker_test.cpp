/*
 * Feeds hand-built private frames to CSdpMaker and compares the SDP text it writes, line by line,
 * for video, audio, assist, metadata and back-channel sections. Data takes two steps:
 * initVideoInfo and initAudioInfo read a frame into the StreamFacts shared with the test, then the
 * add calls turn those facts into media sections of the current session. Each test that adds a
 * section calls initSession first, which also clears the sections of an earlier round. The refusal
 * tests check the return value together with the log text and, in places, that no media section
 * was left behind.
 */
#include "rtspsvr_source/sdp_maker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streamsvr/sdpparser.h"
#include "streamsvr_streamparser/kxframe.h"
#include "private_frames.h"
#include "testsupport/svrlog_capture.h"

using namespace Korvex;
using namespace Korvex::StreamApp;

namespace {

using rtspsvrtest::Bytes;

const Bytes kStart = {0, 0, 0, 1};

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// A key frame as the device writes it: video and size blocks, checksum.
Bytes keyFrame(int code, int fps, int width, int height, const Bytes& body, bool svc = false)
{
    const Bytes f = rtspsvrtest::privateFrame(rtspsvrtest::videoSpec('I', code, fps, width, height), body);
    // Byte 22 holds the length of the extension blocks, which follow a fixed header of 24 bytes. A
    // value of 16 there makes a header of 40 bytes, and the body starts at offset 40.
    const int headerLength = 24 + f[22];
    if (svc) {
        // Scalable coding: the frame builder writes no 0x94 block, so it is
        // put in front of the others.
        Bytes g(f.begin(), f.begin() + 24);
        Bytes ext = {0x94, 0, 0, 0};
        ext.insert(ext.end(), f.begin() + 24, f.begin() + headerLength);
        // The extension length must grow with the added block, here by 4, or a parser would take
        // the last four header bytes for the start of the body.
        g[22] = static_cast<uint8_t>(ext.size());
        g.insert(g.end(), ext.begin(), ext.end());
        g.insert(g.end(), f.begin() + headerLength, f.end());
        return g;
    }
    return f;
}

// The rate is a code, not a frequency: the tests below get 11025 Hz from code 3 and 44100 Hz from
// code 8. The track is what the maker matches against the channel of an audio entry.
Bytes audioFrame(int code, int channels, int rateCode, int track)
{
    return rtspsvrtest::privateFrame(rtspsvrtest::audioSpec(code, channels, rateCode, 2, track), Bytes(64, 0xD5));
}

// What follows the session lines: the media sections.
std::string media(CSdpMaker& maker)
{
    const std::string text = maker.getSdp()->getSdpText();
    // The search takes the first "m=" anywhere in the text, so this works only while no session
    // line contains those two characters. A session without media gives an empty string.
    const size_t m = text.find("m=");
    return m == std::string::npos ? std::string() : text.substr(m);
}

// The three bytes after the unit header, 4D 40 1F, are the ones that must come back as
// profile-level-id=4D401F. The 12 bytes make 16 base64 characters without padding, while the four
// bytes of kPps need "==" at the end.
const Bytes kSps = {0x67, 0x4D, 0x40, 0x1F, 0x9A, 0x66, 0x02, 0x80, 0x2D, 0xD8, 0x08, 0x80};
const Bytes kPps = {0x68, 0xEE, 0x3C, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};

class SdpMakerTest : public ::testing::Test {
protected:
    // The maker works on the fixture's own facts, so a test can read what a frame left there, or
    // write facts by hand and skip the parsing. They are declared before the maker and therefore
    // constructed first.
    SdpMakerTest() : maker(facts) {}
    StreamFacts facts;
    CSdpMaker maker;
};

TEST_F(SdpMakerTest, SessionLinesInOrder)
{
    ASSERT_EQ(0, maker.initSession());
    ASSERT_EQ(0, maker.setLiveRange());
    const std::string text = maker.getSdp()->getSdpText();
    EXPECT_NE(std::string::npos, text.find("s=Media Server\r\n")) << text;
    EXPECT_NE(std::string::npos,
              text.find("a=control:*\r\na=packetization-supported:KX\r\na=rtppayload-supported:KX\r\n"
                        "a=range:npt=now-\r\n"))
        << text;
    // A new session forgets the old one; playback sources give a duration.
    ASSERT_EQ(0, maker.initSession());
    // The duration is printed with six decimals, so 12.5 becomes 12.500000. The search for "now-"
    // below shows that the live range of the first session did not survive the second initSession.
    ASSERT_EQ(0, maker.setVodRange(12.5));
    const std::string vod = maker.getSdp()->getSdpText();
    EXPECT_NE(std::string::npos, vod.find("a=rtppayload-supported:KX\r\na=range:npt=0-12.500000\r\n")) << vod;
    EXPECT_EQ(std::string::npos, vod.find("now-"));
}

TEST_F(SdpMakerTest, H264Section)
{
    // The delimiter unit 09 10 in front and the IDR slice at the end must stay out of keyInfo.
    // What is left is 4 + 12 + 4 + 4 = 24 bytes, the length given to the expected string, which
    // needs it because the start codes contain zero bytes.
    const Bytes f = keyFrame(2, 25, 640, 360, cat({kStart, {0x09, 0x10}, kStart, kSps, kStart, kPps, kStart, kIdr}));
    ASSERT_EQ(0, maker.initVideoInfo(f.data(), static_cast<int>(f.size())));
    EXPECT_TRUE(facts.videoReady);
    EXPECT_EQ(640, facts.video.width);
    // Exactly the units, each behind a four-byte start code.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cat({kStart, kSps, kStart, kPps}).data()), 24),
              facts.keyInfo);
    ASSERT_EQ(0, maker.initSession());
    ASSERT_EQ(0, maker.addVideoMedia());
    // The base64 text covers the units without their start codes: 67 4D 40 gives "Z01A", the first
    // four characters. A start code left in front would make the text begin with "AAAA".
    EXPECT_EQ("m=video 0 RTP/AVP 96\r\n"
              "a=control:trackID=0\r\n"
              "a=framerate:25.000000\r\n"
              "a=rtpmap:96 H264/90000\r\n"
              "a=fmtp:96 packetization-mode=1;profile-level-id=4D401F;sprop-parameter-sets=Z01AH5pmAoAt2AiA,aO48gA==\r\n"
              "a=recvonly\r\n",
              media(maker));
}

TEST_F(SdpMakerTest, H265Section)
{
    const Bytes vps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF};
    const Bytes sps = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00};
    const Bytes pps = {0x44, 0x01, 0xC1, 0x72, 0xB4};
    const Bytes idr = {0x26, 0x01, 0xAF, 0x00, 0x11};
    // An extra zero byte stands between the SPS and the next start code. Trailing zeros do not
    // belong to a unit, and the SPS itself ends in 00, so both go: the expected "QgEBAWA=" decodes
    // to the five bytes 42 01 01 01 60.
    const Bytes f = keyFrame(12, 30, 1920, 1080, cat({kStart, vps, kStart, sps, {0}, kStart, pps, kStart, idr}));
    ASSERT_EQ(0, maker.initVideoInfo(f.data(), static_cast<int>(f.size())));
    ASSERT_EQ(0, maker.initSession());
    ASSERT_EQ(0, maker.addVideoMedia());
    // H.265 uses payload type 98 where the other dynamic video types here use 96. The VPS comes
    // first in the frame but last in the fmtp line.
    EXPECT_EQ("m=video 0 RTP/AVP 98\r\n"
              "a=control:trackID=0\r\n"
              "a=framerate:30.000000\r\n"
              "a=rtpmap:98 H265/90000\r\n"
              "a=fmtp:98 profile-id=1;sprop-sps=QgEBAWA=;sprop-pps=RAHBcrQ=;sprop-vps=QAEMAf//\r\n"
              "a=recvonly\r\n",
              media(maker));
}

TEST_F(SdpMakerTest, Mpeg4SectionHoldsA1023ByteHeader)
{
    // The header starts with the code 00 00 01 B0, and the byte after it is the profile and level:
    // F5 is 245 in the fmtp line. The filler AB can form no further start code, so the header runs
    // on until the 00 00 01 B6 of the picture.
    Bytes vos = {0, 0, 1, 0xB0, 0xF5};
    vos.resize(1023, 0xAB);
    const Bytes f = keyFrame(1, 15, 352, 288, cat({vos, {0, 0, 1, 0xB6, 0x10, 0x20}}));
    ASSERT_EQ(0, maker.initVideoInfo(f.data(), static_cast<int>(f.size())));
    ASSERT_EQ(1023u, facts.keyInfo.size());
    ASSERT_EQ(0, maker.initSession());
    ASSERT_EQ(0, maker.addVideoMedia());
    // The expected config has two hex digits a byte: 10 digits for the first five bytes and 2 x
    // 1018 for the filler, 2046 in all. A line buffer that is too small would show up as a cut
    // config or a failed add.
    std::string hex = "000001B0F5";
    for (int i = 5; i < 1023; ++i) {
        hex += "AB";
    }
    EXPECT_EQ("m=video 0 RTP/AVP 96\r\n"
              "a=control:trackID=0\r\n"
              "a=framerate:15.000000\r\n"
              "a=rtpmap:96 MP4V-ES/90000\r\n"
              "a=fmtp:96 profile-level-id=245;config=" + hex + "\r\n"
              "a=recvonly\r\n",
              media(maker));
}

TEST_F(SdpMakerTest, JpegSvacAndScalableSections)
{
    Bytes f = keyFrame(5, 0, 1280, 720, {0xFF, 0xD8, 0xFF, 0xD9});
    f[4] = StreamSvr::KXFRAME_TYPE_JPEG;
    ASSERT_EQ(0, maker.initVideoInfo(f.data(), static_cast<int>(f.size())));
    // A JPEG stream has no parameter sets, so an empty keyInfo is no error here, and the section
    // gets no fmtp line. The frame rate of 0 is passed on as it is.
    EXPECT_TRUE(facts.keyInfo.empty());
    ASSERT_EQ(0, maker.initSession());
    ASSERT_EQ(0, maker.addVideoMedia());
    EXPECT_EQ("m=video 0 RTP/AVP 26\r\n"
              "a=control:trackID=0\r\n"
              "a=framerate:0.000000\r\n"
              "a=rtpmap:26 JPEG/90000\r\n"
              "a=recvonly\r\n",
              media(maker));

    const Bytes svacSps = {0x1C, 0x4D, 0x40, 0x1F};
    const Bytes svacPps = {0x20, 0x33};
    // Here the SPS is followed by 0x80 and a three-byte start code. The expected "HE1AHw=="
    // decodes to the four bytes 1C 4D 40 1F, so the 0x80 must not be counted as part of the unit.
    f = keyFrame(11, 25, 704, 576, cat({kStart, svacSps, {0x80, 0, 0, 1}, svacPps, kStart, {0x04, 0x99}}));
    ASSERT_EQ(0, maker.initVideoInfo(f.data(), static_cast<int>(f.size())));
    ASSERT_EQ(0, maker.initSession());
    ASSERT_EQ(0, maker.addVideoMedia());
    EXPECT_NE(std::string::npos, media(maker).find("a=rtpmap:96 SVAC/90000\r\n"
                                                   "a=fmtp:96 packetization-mode=1;profile-level-id=4D401F;"
                                                   "sprop-parameter-sets=HE1AHw==,IDM=\r\n"))
        << media(maker);

    // Scalable H.264: the subset SPS counts and the encoding is H264-SVC.
    const Bytes subset = {0x6F, 0x53, 0x00, 0x1E, 0x44};
    f = keyFrame(2, 25, 640, 480, cat({kStart, subset, kStart, kPps, kStart, kIdr}), true);
    ASSERT_EQ(0, maker.initVideoInfo(f.data(), static_cast<int>(f.size())));
    // The encode code is 2, as for plain H.264; the 0x94 block is what sets this flag, and the
    // flag in turn selects the encoding name.
    EXPECT_EQ(1, facts.video.scalable);
    ASSERT_EQ(0, maker.initSession());
    ASSERT_EQ(0, maker.addVideoMedia());
    EXPECT_NE(std::string::npos, media(maker).find("a=rtpmap:96 H264-SVC/90000\r\n"
                                                   "a=fmtp:96 packetization-mode=1;profile-level-id=53001E;"))
        << media(maker);
}

TEST_F(SdpMakerTest, VideoRefusals)
{
    testsupport::SvrLogCapture log;
    // An encode type the server cannot send.
    Bytes f = keyFrame(9, 25, 640, 480, {0, 0, 1, 0xB3, 1, 2});
    // The frame is well formed, so reading it succeeds. The encode type is refused only when a
    // section is to be written for it, and the session must then still have no media.
    ASSERT_EQ(0, maker.initVideoInfo(f.data(), static_cast<int>(f.size())));
    ASSERT_EQ(0, maker.initSession());
    EXPECT_EQ(-1, maker.addVideoMedia());
    EXPECT_TRUE(log.contains("encode_type:9 not support by rtsp"));
    EXPECT_EQ(0, maker.getSdp()->getMediaCount());

    // A key frame without its parameter sets.
    f = keyFrame(2, 25, 640, 480, cat({kStart, kIdr}));
    EXPECT_EQ(-1, maker.initVideoInfo(f.data(), static_cast<int>(f.size())));
    EXPECT_TRUE(log.contains("cann't find h264 sps and pps info!"));
    EXPECT_TRUE(log.contains("parser key info failed!"));
    // SPS and PPS are there and only the VPS is missing: H.265 needs all three before the key info
    // is accepted.
    f = keyFrame(12, 25, 640, 480, cat({kStart, {0x42, 1, 1, 1}, kStart, {0x44, 1, 1}}));
    EXPECT_EQ(-1, maker.initVideoInfo(f.data(), static_cast<int>(f.size())));
    EXPECT_TRUE(log.contains("cann't find h265 sps, pps and vps info!"));
    f = keyFrame(1, 25, 640, 480, {0, 0, 1, 0xB6, 1});
    EXPECT_EQ(-1, maker.initVideoInfo(f.data(), static_cast<int>(f.size())));
    EXPECT_TRUE(log.contains("No VOS in I frame"));

    // Shorter than its header.
    EXPECT_EQ(-1, maker.initVideoInfo(f.data(), 30));
    // The buffer really holds the whole frame and only the size passed in is short. The header
    // length is 24 + 16 = 40, so it has to be checked against 30 before any block is read.
    EXPECT_TRUE(log.contains("header_len:40 > media_frame.size:30"));
    // A parameter set too long for its line.
    facts.video.encodeType = 2;
    // Writing the facts directly gets a parameter set to addVideoMedia that no frame supplied.
    // Base64 turns 800 bytes into 4 x 267 = 1068 characters, the second number in the log line.
    facts.keyInfo = std::string("\0\0\0\1", 4) + std::string(800, 'S') + std::string("\0\0\0\1", 4) + "P";
    EXPECT_EQ(-1, maker.addVideoMedia());
    EXPECT_TRUE(log.contains("encode h264 key info failed for sps(800: 1068)"));
}

TEST_F(SdpMakerTest, AudioPayloadTable)
{
    // The encode code alone does not fix the payload type: code 9 is DVI4 in both rows, but 16000
    // Hz gives 6 and 11025 Hz gives 5. Several codecs share the dynamic type 97 and are told apart
    // by name only.
    const struct {
        int code;
        int rate;
        int payload;
        const char* name;
    } rows[] = {{14, 8000, 8, "PCMA"},    {10, 8000, 0, "PCMU"},           {7, 8000, 8, "PCMA"},
                {9, 16000, 6, "DVI4"},    {9, 11025, 5, "DVI4"},           {26, 44100, 97, "MPEG4-GENERIC"},
                {31, 44100, 14, "MPA"},   {34, 16000, 97, "G7221"},        {30, 8000, 97, "G726-16"}};
    for (const auto& r : rows) {
        // Both results are reset for each row, so a value left from the previous row cannot
        // satisfy the checks.
        int payload = -1;
        const char* name = nullptr;
        ASSERT_TRUE(audioPayload(r.code, r.rate, &payload, &name)) << r.code;
        EXPECT_EQ(r.payload, payload) << r.code << "@" << r.rate;
        EXPECT_STREQ(r.name, name) << r.code;
    }
    int payload = -1;
    const char* name = nullptr;
    EXPECT_FALSE(audioPayload(22, 8000, &payload, &name));
}

TEST_F(SdpMakerTest, AudioSectionsPerReadyEntry)
{
    facts.audio.count = 2;
    facts.audio.entries[0].present = 1;
    facts.audio.entries[0].channel = 0;
    facts.audio.entries[1].present = 1;
    facts.audio.entries[1].channel = 1;
    // The frame of channel 1 fills entry 1 although entry 0 is still open.
    Bytes f = audioFrame(26, 2, 8, 1);
    ASSERT_EQ(0, maker.initAudioInfo(f.data(), static_cast<int>(f.size())));
    EXPECT_EQ(1, facts.audio.entries[1].ready);
    EXPECT_EQ(0, facts.audio.entries[0].ready);
    // The stream's audio counts as ready only when both announced entries have been filled,
    // whatever the order in which their frames arrive.
    EXPECT_FALSE(facts.audioReady);
    f = audioFrame(9, 1, 3, 0);
    ASSERT_EQ(0, maker.initAudioInfo(f.data(), static_cast<int>(f.size())));
    EXPECT_TRUE(facts.audioReady);

    ASSERT_EQ(0, maker.initSession());
    ASSERT_EQ(0, maker.addAudioMedia());
    ASSERT_EQ(0, maker.addAssistMedia());
    ASSERT_EQ(0, maker.addMetadataMedia());
    ASSERT_EQ(0, maker.addBackChannelMedia());
    // Track numbers start at 1 although this session has no video, since 0 belongs to the video
    // section. The back channel repeats the codec of entry 0 but is sendonly. In the AAC line,
    // config 1210 packs object type 2, frequency index 4 (44100 Hz) and two channels: 00010 0100
    // 0010 000.
    EXPECT_EQ("m=audio 0 RTP/AVP 5\r\n"
              "a=control:trackID=1\r\n"
              "a=rtpmap:5 DVI4/11025\r\n"
              "a=recvonly\r\n"
              "m=audio 0 RTP/AVP 97\r\n"
              "a=control:trackID=2\r\n"
              "a=rtpmap:97 MPEG4-GENERIC/44100\r\n"
              "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
              "indexdeltalength=3;config=1210\r\n"
              "a=recvonly\r\n"
              "m=application 0 RTP/AVP 100\r\n"
              "a=control:trackID=3\r\n"
              "a=rtpmap:100 stream-assist-frame/90000\r\n"
              "a=recvonly\r\n"
              "m=application 0 RTP/AVP 107\r\n"
              "a=control:trackID=4\r\n"
              "a=rtpmap:107 vnd.onvif.metadata/90000\r\n"
              "a=recvonly\r\n"
              "m=audio 0 RTP/AVP 5\r\n"
              "a=control:trackID=5\r\n"
              "a=rtpmap:5 DVI4/11025\r\n"
              "a=sendonly\r\n",
              media(maker));
}

TEST_F(SdpMakerTest, AudioRefusals)
{
    testsupport::SvrLogCapture log;
    const Bytes f = audioFrame(14, 1, 2, 0);
    facts.audio.count = 0;
    EXPECT_EQ(-1, maker.initAudioInfo(f.data(), static_cast<int>(f.size())));
    EXPECT_TRUE(log.contains("ChannelCount:0 invalid"));
    facts.audio.count = 5;
    EXPECT_EQ(-1, maker.initAudioInfo(f.data(), static_cast<int>(f.size())));

    // A ready entry on channel 2 has no track; an unknown code has no payload.
    facts.audio.reset();
    facts.audio.count = 2;
    // The third value of an entry is its channel, the fourth the encode code and the fifth the
    // sample rate.
    facts.audio.entries[0] = AudioEncodeEntry{1, 1, 2, 14, 8000, 1};
    facts.audio.entries[1] = AudioEncodeEntry{1, 1, 1, 22, 8000, 1};
    ASSERT_EQ(0, maker.initSession());
    // One call logs both messages, so the first bad entry does not end the walk over the others;
    // with no usable entry the result is -1.
    EXPECT_EQ(-1, maker.addAudioMedia());
    EXPECT_TRUE(log.contains("AudioChannel:2 invalid"));
    EXPECT_TRUE(log.contains("get_audio_playload failed"));
    // The back channel takes its codec from entry 0, so the unknown code has to be placed there to
    // reach this refusal.
    facts.audio.entries[0].encodeType = 22;
    EXPECT_EQ(-1, maker.addBackChannelMedia());
    EXPECT_TRUE(log.contains("get_audio_playload fail, freq:8000"));
    EXPECT_EQ(0, maker.getSdp()->getMediaCount());
}

}  // namespace
