// The RTP reader on hand-made packets: refusals, header forms, H.264
// fragments, AAC, JPEG, loss handling and the parameters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streamparser/logic_data.h"
#include "streamparser/rtp_stream.h"
#include "streamparser/stream_parser_api.h"

using namespace Korvex::StreamParser;

namespace {

using Bytes = std::vector<uint8_t>;

// The defaults describe a well-formed plain packet, so a test sets only what it is about. Packet()
// puts the fields into their bytes unchecked: pt has to stay below 128, because bit 7 of its byte
// is the marker, and csrc can hold at most 15 entries, because its size fills the low four bits of
// the first byte.
struct Header {
    uint8_t pt = 96;
    bool marker = false;
    uint16_t seq = 1;
    uint32_t ts = 1000;
    std::vector<uint32_t> csrc;
    Bytes extension;  // whole 32-bit words
    uint8_t padding = 0;
};

Bytes Packet(const Header& h, const Bytes& payload)
{
    // 0x80 is version 2 in the top two bits. Two CSRC entries and an extension give 0x80 | 0x10 |
    // 2 = 0x92, and padding raises that to 0xB2. Numbers go out high byte first, and the bytes 1,
    // 2, 3, 4 are a fixed SSRC.
    Bytes p = {static_cast<uint8_t>(0x80 | (h.padding ? 0x20 : 0) | (h.extension.empty() ? 0 : 0x10) | h.csrc.size()),
               static_cast<uint8_t>((h.marker ? 0x80 : 0) | h.pt), static_cast<uint8_t>(h.seq >> 8),
               static_cast<uint8_t>(h.seq), static_cast<uint8_t>(h.ts >> 24), static_cast<uint8_t>(h.ts >> 16),
               static_cast<uint8_t>(h.ts >> 8), static_cast<uint8_t>(h.ts), 1, 2, 3, 4};
    for (uint32_t c : h.csrc) {
        p.insert(p.end(), {static_cast<uint8_t>(c >> 24), static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8),
                           static_cast<uint8_t>(c)});
    }
    if (!h.extension.empty()) {
        // The length field counts 32-bit words after its own four-byte header, so 8 bytes are
        // written as 2. A size that is not a multiple of four would be rounded down and shift the
        // payload.
        const size_t words = h.extension.size() / 4;
        p.insert(p.end(), {0xBE, 0xDE, static_cast<uint8_t>(words >> 8), static_cast<uint8_t>(words)});
        p.insert(p.end(), h.extension.begin(), h.extension.end());
    }
    p.insert(p.end(), payload.begin(), payload.end());
    for (uint8_t i = 0; i < h.padding; ++i) {
        p.push_back(i + 1 == h.padding ? h.padding : 0);
    }
    return p;
}

// info is a plain copy of what the callback got, so its pointers still lead to the parser's
// memory. Tests compare bytes, which was copied while the callback ran.
struct Frame {
    SPFrameInfo info;
    Bytes bytes;
};

struct Harness : IFrameCallBack {
    CRTPStream parser;
    CLogicData data;
    std::vector<Frame> frames;
    Harness() { data.Init(); }
    int OnFrame(SPFrameInfo* info) override
    {
        frames.push_back({*info, Bytes(info->frame, info->frame + info->frameLength)});
        return 0;
    }
    // Attaches one packet as the whole input and returns what ParseData answers. Finished pictures
    // come through OnFrame() before this returns, so tests may look at frames straight after the
    // call.
    int Feed(const Bytes& packet)
    {
        data.Attach(packet.data(), static_cast<int32_t>(packet.size()));
        return parser.ParseData(&data, this);
    }
    // Setting the encode type makes the video container, and until then packets are refused.
    // Setting it again makes a new container, so values kept in the old one, such as the channel
    // id, have to be set after this call.
    void Video(int encodeType, int payloadType = 96)
    {
        parser.SetParam("rtp_payload_type", payloadType);
        parser.SetParam("rtp_encode_type", encodeType);
    }
};

// The low five bits of the first byte are the H.264 unit type: 0x65 gives 5 (IDR slice), 0x67
// gives 7 (SPS) and 0x68 gives 8 (PPS).
const Bytes kIdr = {0x65, 0x88, 0x84, 0x21, 0x43};
const Bytes kSps = {0x67, 0x42, 0x00, 0x1E};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};

Bytes WithStartCode(const Bytes& nal)
{
    Bytes out = {0, 0, 0, 1};
    out.insert(out.end(), nal.begin(), nal.end());
    return out;
}

TEST(RtpStream, RefusedPackets)
{
    Harness h;
    EXPECT_EQ(h.parser.GetStreamType(), 20);
    EXPECT_EQ(h.parser.ParseData(nullptr, &h), 6);
    EXPECT_EQ(h.Feed(Packet({}, {1})), 6);  // no container yet
    h.Video(4);
    EXPECT_EQ(h.Feed(Bytes(11, 0x80)), 6);  // shorter than a header
    Bytes v1 = Packet({}, {1});
    v1[0] = 0x40;
    EXPECT_EQ(h.Feed(v1), 6);  // version 1
    Header other;
    other.pt = 8;
    EXPECT_EQ(h.Feed(Packet(other, {1})), 6);  // neither payload type
    EXPECT_EQ(h.Feed(Packet({}, kIdr)), 0);
}

TEST(RtpStream, FragmentedPictureAndParameterSets)
{
    Harness h;
    h.Video(4);
    Header p;
    // Parameter sets alone with the marker set: nothing yet, they lead the
    // next picture.
    p.marker = true;
    h.Feed(Packet(p, kSps));
    p.seq = 2;
    h.Feed(Packet(p, kPps));
    EXPECT_TRUE(h.frames.empty());
    // An IDR in three FU-A fragments, the marker on the last.
    const Bytes body = {0x88, 0x84, 0x21, 0x43, 0x11, 0x22, 0x33, 0x44, 0x55};
    p.marker = false;
    p.seq = 3;
    // 0x7C is an FU-A indicator (type 28). In the FU header 0x80 marks the start, 0x40 the end,
    // and the low five bits hold the unit type, so the three packets carry 0x85, 0x05 and 0x45.
    // The unit's own first byte is rebuilt from both: (0x7C & 0xE0) | (0x85 & 0x1F) = 0x65.
    h.Feed(Packet(p, {0x7C, 0x85, body[0], body[1], body[2]}));
    p.seq = 4;
    h.Feed(Packet(p, {0x7C, 0x05, body[3], body[4], body[5]}));
    p.seq = 5;
    p.marker = true;
    h.Feed(Packet(p, {0x7C, 0x45, body[6], body[7], body[8]}));
    ASSERT_EQ(h.frames.size(), 1u);
    Bytes expected = WithStartCode(kSps);
    const Bytes pps = WithStartCode(kPps);
    expected.insert(expected.end(), pps.begin(), pps.end());
    expected.insert(expected.end(), {0, 0, 0, 1, 0x65});
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(h.frames[0].bytes, expected);
    EXPECT_EQ(h.frames[0].info.frameType, static_cast<uint32_t>(SP_FRAME_VIDEO));
    EXPECT_EQ(h.frames[0].info.streamType, 20u);
    EXPECT_EQ(h.frames[0].info.frameSeq, 1);
    EXPECT_EQ(h.frames[0].info.timeStamp, 0u);
    // The next picture 3600 ticks on; bytes split over two calls are not
    // joined (each call is a packet of its own).
    p.seq = 6;
    // Video runs on a 90 kHz clock: 3600 / 90 = 40 ms. The parameter sets are not repeated before
    // this picture.
    p.ts = 1000 + 3600;
    h.Feed(Packet(p, {0x41, 0x9A, 0x01}));
    ASSERT_EQ(h.frames.size(), 2u);
    EXPECT_EQ(h.frames[1].bytes, Bytes({0, 0, 0, 1, 0x41, 0x9A, 0x01}));
    EXPECT_EQ(h.frames[1].info.timeStamp, 40u);
    EXPECT_EQ(h.frames[1].info.frameSeq, 2);
}

TEST(RtpStream, AggregatedUnitsAreSplit)
{
    Harness h;
    h.Video(4);
    Header p;
    p.marker = true;
    // A STAP-A packet (0x78, type 24) puts a 16-bit size before each unit, here 00 04 and 00 05.
    // The sizes must vanish and each unit get its start code, still as one frame because one
    // marker ends it.
    Bytes stap = {0x78, 0, static_cast<uint8_t>(kSps.size())};
    stap.insert(stap.end(), kSps.begin(), kSps.end());
    stap.insert(stap.end(), {0, static_cast<uint8_t>(kIdr.size())});
    stap.insert(stap.end(), kIdr.begin(), kIdr.end());
    h.Feed(Packet(p, stap));
    ASSERT_EQ(h.frames.size(), 1u);
    Bytes expected = WithStartCode(kSps);
    const Bytes idr = WithStartCode(kIdr);
    expected.insert(expected.end(), idr.begin(), idr.end());
    EXPECT_EQ(h.frames[0].bytes, expected);
}

TEST(RtpStream, HeaderFormsLocateThePayload)
{
    struct Case {
        const char* name;
        Header header;
        int result;
    };
    Header csrcAndExtension;
    csrcAndExtension.csrc = {0x11111111, 0x22222222};
    // With two CSRC entries and two extension words the payload starts at 12 + 8 + 4 + 8 = 32.
    csrcAndExtension.extension = {9, 9, 9, 9, 8, 8, 8, 8};
    Header padded;
    padded.padding = 3;
    Header all = csrcAndExtension;
    all.padding = 2;
    const Case cases[] = {
        {"plain", Header{}, 0},
        {"csrc_then_extension", csrcAndExtension, 0},
        {"padding", padded, 0},
        {"all", all, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.Video(4);
        Header p = c.header;
        p.marker = true;
        EXPECT_EQ(h.Feed(Packet(p, kIdr)), c.result);
        ASSERT_EQ(h.frames.size(), 1u);
        EXPECT_EQ(h.frames[0].bytes, WithStartCode(kIdr));
    }
    // Padding that eats the whole payload: the packet carries nothing.
    Harness h;
    h.Video(4);
    Header p;
    p.marker = true;
    Bytes packet = Packet(p, {0x65});
    // The single payload byte is overwritten below with a padding count of 5, more than the one
    // byte behind the header, so nothing is left to gather although the marker is set.
    packet[0] |= 0x20;
    packet.back() = 5;
    h.Feed(packet);
    EXPECT_TRUE(h.frames.empty());
}

TEST(RtpStream, AacUnitsGetAdtsHeaders)
{
    Harness h;
    h.parser.SetParam("rtp_audio_payload_type", 97);
    h.parser.SetParam("rtp_audio_encode_type", 26);
    h.parser.SetParam("rtp_audio_sample", 44100);
    h.parser.SetParam("rtp_audio_channels", 2);
    Header p;
    p.pt = 97;
    p.ts = 5000;
    // One unit: AU-headers-length 16 bits, size 5.
    h.Feed(Packet(p, {0x00, 0x10, 0x00, 0x28, 1, 2, 3, 4, 5}));
    // Two units of 2 and 3 bytes in one packet.
    p.seq = 2;
    p.ts = 5000 + 1024;
    // 0x0020 announces 32 bits, two headers of 16. Each holds a 13-bit size above a 3-bit index:
    // 0x0010 >> 3 = 2 and 0x0018 >> 3 = 3.
    h.Feed(Packet(p, {0x00, 0x20, 0x00, 0x10, 0x00, 0x18, 6, 7, 8, 9, 10}));
    // Too short for the AU header section: nothing.
    p.seq = 3;
    EXPECT_EQ(h.Feed(Packet(p, {0x00, 0x10, 0x00})), 0);
    ASSERT_EQ(h.frames.size(), 2u);
    const Bytes& a = h.frames[0].bytes;
    ASSERT_EQ(a.size(), 12u);
    EXPECT_EQ(a[0], 0xFF);
    EXPECT_EQ(a[1], 0xF1);
    EXPECT_EQ((a[2] >> 2) & 0xF, 4);                       // 44100
    EXPECT_EQ(((a[2] & 1) << 2) | (a[3] >> 6), 2);         // channels
    // The 13-bit ADTS length counts its own 7-byte header: 12 is stored as 1 in a[4] and 4 in the
    // top three bits of a[5].
    EXPECT_EQ(((a[3] & 3) << 11) | (a[4] << 3) | (a[5] >> 5), 12);  // 7 + 5
    EXPECT_EQ(Bytes(a.begin() + 7, a.end()), Bytes({1, 2, 3, 4, 5}));
    EXPECT_EQ(h.frames[0].info.frameType, static_cast<uint32_t>(SP_FRAME_AUDIO));
    EXPECT_EQ(h.frames[0].info.samplesPerSec, 44100);
    EXPECT_EQ(h.frames[0].info.channels, 2);
    EXPECT_EQ(h.frames[0].info.timeStamp, 0u);
    const Bytes& b = h.frames[1].bytes;
    ASSERT_EQ(b.size(), 7u + 2 + 7 + 3);
    EXPECT_EQ(Bytes(b.begin() + 7, b.begin() + 9), Bytes({6, 7}));
    EXPECT_EQ(Bytes(b.begin() + 16, b.end()), Bytes({8, 9, 10}));
    EXPECT_EQ(h.frames[1].info.timeStamp, 1024u * 1000 / 44100);
    EXPECT_EQ(h.frames[1].info.frameSeq, 2);
}

TEST(RtpStream, AudioTimeAfterTenMinutes)
{
    Harness h;
    h.parser.SetParam("rtp_audio_payload_type", 8);
    h.parser.SetParam("rtp_audio_encode_type", 14);
    h.parser.SetParam("rtp_audio_sample", 8000);
    Header p;
    p.pt = 8;
    p.ts = 0xFFFFF000u;  // the 32-bit time stamp wraps on the way
    h.Feed(Packet(p, Bytes(160, 0xD5)));
    // After 4800000 ticks the stamp has wrapped to 4795904, and an unsigned 32-bit difference
    // gives 4800000 back. Times 1000 that no longer fits 32 bits, so the scaling needs a wider
    // type before dividing by 8000 yields 600000.
    p.ts += 8000u * 600;
    p.seq = 2;
    h.Feed(Packet(p, Bytes(160, 0xD5)));
    ASSERT_EQ(h.frames.size(), 2u);
    EXPECT_EQ(h.frames[1].info.timeStamp, 600000u);
    EXPECT_EQ(h.frames[1].bytes, Bytes(160, 0xD5));
    EXPECT_EQ(h.frames[1].info.encodeType, 14u);
}

TEST(RtpStream, JpegNeedsAFrameHeader)
{
    Harness h;
    h.Video(3, 26);
    Header p;
    p.pt = 26;
    p.marker = true;
    // Start marker, a quantisation table segment and end marker, with no SOF segment to give the
    // size. The RTP marker does not make a frame of it, but the bytes stay gathered.
    const Bytes noSof = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x04, 1, 2, 0xFF, 0xD9};
    h.Feed(Packet(p, noSof));
    EXPECT_TRUE(h.frames.empty());
    h.parser.SetParam("rtp_frame_rate", 15);
    // The FF C0 segment holds the precision 08, then height 00 F0 = 240 and width 01 40 = 320.
    Bytes image = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0xF0, 0x01, 0x40, 3, 0, 0, 0, 0, 0, 0, 0xFF, 0xD9};
    h.Feed(Packet(p, image));
    ASSERT_EQ(h.frames.size(), 1u);
    EXPECT_EQ(h.frames[0].info.width, 320);
    EXPECT_EQ(h.frames[0].info.height, 240);
    EXPECT_EQ(h.frames[0].info.frameSubType, 8u);
    EXPECT_EQ(h.frames[0].info.frameRate, 15);
    // The earlier bytes without a frame header stay in front.
    Bytes expected = noSof;
    expected.insert(expected.end(), image.begin(), image.end());
    EXPECT_EQ(h.frames[0].bytes, expected);
}

TEST(RtpStream, LossDropsTheNextFrameWhenAsked)
{
    Harness h;
    h.Video(4);
    h.parser.SetParam("rtp_discard_flag", 1);
    Header p;
    p.marker = true;
    // Each packet is a whole picture. Packet 4 follows the gap, so its picture is dropped although
    // it is complete itself; packet 5 shows that the dropping ends after one frame.
    for (uint16_t seq : {1, 2, 4, 5}) {
        p.seq = seq;
        h.Feed(Packet(p, kIdr));
    }
    ASSERT_EQ(h.frames.size(), 3u);
    // Frame 3 (after the gap) is dropped; the counter still counts it.
    EXPECT_EQ(h.frames[0].info.frameSeq, 1);
    EXPECT_EQ(h.frames[1].info.frameSeq, 2);
    EXPECT_EQ(h.frames[2].info.frameSeq, 4);
}

TEST(RtpStream, ParametersAndContainerReplacement)
{
    Harness h;
    int64_t v = -1;
    h.parser.GetParam("rtp_channel_id", &v);
    EXPECT_EQ(v, -1);  // no container: untouched
    h.Video(4);
    h.parser.SetParam("rtp_channel_id", 3);
    h.parser.SetParam("rtp_deinter_lace", 1);
    h.parser.SetParam("rtp_audio_encode_type", 26);
    EXPECT_TRUE(h.parser.GetParam("rtp_encode_type", &v));
    EXPECT_EQ(v, 4);
    h.parser.GetParam("rtp_channel_id", &v);
    EXPECT_EQ(v, 3);  // the video container's
    h.parser.GetParam("rtp_deinter_lace", &v);
    EXPECT_EQ(v, 1);
    // A picture being gathered is lost when the encode type is set again.
    Header p;
    h.Feed(Packet(p, kIdr));
    // The same value as before still replaces the container, so the IDR gathered without a marker
    // is gone, and channel 3 with it.
    h.parser.SetParam("rtp_encode_type", 4);
    p.marker = true;
    p.seq = 2;
    h.Feed(Packet(p, {0x41, 0x9A}));
    ASSERT_EQ(h.frames.size(), 1u);
    EXPECT_EQ(h.frames[0].bytes, Bytes({0, 0, 0, 1, 0x41, 0x9A}));
    EXPECT_EQ(h.frames[0].info.maCurrentChannel, 0u);  // the new container starts from 0
    // Other encode types gather data frames.
    Harness d;
    d.Video(99);
    Header q;
    q.marker = true;
    d.Feed(Packet(q, {5, 6}));
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.frames[0].info.frameType, static_cast<uint32_t>(SP_FRAME_DATA));
    EXPECT_EQ(d.frames[0].bytes, Bytes({5, 6}));
}

// The handle functions set the parameters in their own order: the audio
// container is made after the channel values, so it keeps them at 0.
TEST(RtpStream, HandleFunctionsDriveTheParser)
{
    const int32_t handle = stream_parser_create_with_type(SP_STREAM_RTP, 0x100000);
    ASSERT_GT(handle, 0);
    SPRtpParams params{};
    params.size = 48;
    params.payloadType = 96;
    params.encodeType = 4;
    // Payload type 0 is a real type here, not an unset field: the audio packet below is sent with
    // pt 0 and gives a frame.
    params.audioPayloadType = 0;
    params.audioEncodeType = 14;
    params.audioSample = 8000;
    params.audioChannels = 1;
    params.channelId = 5;
    ASSERT_EQ(stream_parser_set_rtp_params(handle, 0, &params, 48), 0);
    SPRtpParams back{};
    int32_t size = 48;
    ASSERT_EQ(stream_parser_get_rtp_params(handle, 0, &back, &size), 0);
    EXPECT_EQ(back.encodeType, 4);
    EXPECT_EQ(back.audioSample, 8000);
    EXPECT_EQ(back.channelId, 5);  // the video container's
    Header p;
    p.marker = true;
    const Bytes video = Packet(p, kIdr);
    EXPECT_EQ(stream_parser_input_data(handle, video.data(), static_cast<int32_t>(video.size())), 0);
    SPFrameInfo info{};
    ASSERT_EQ(stream_parser_get_frame(handle, &info), 0);
    EXPECT_EQ(info.frameType, static_cast<uint32_t>(SP_FRAME_VIDEO));
    EXPECT_EQ(info.maCurrentChannel, 5u);
    Header a;
    a.pt = 0;
    const Bytes audio = Packet(a, Bytes(160, 0xD5));
    EXPECT_EQ(stream_parser_input_data(handle, audio.data(), static_cast<int32_t>(audio.size())), 0);
    ASSERT_EQ(stream_parser_get_frame(handle, &info), 0);
    EXPECT_EQ(info.frameType, static_cast<uint32_t>(SP_FRAME_AUDIO));
    EXPECT_EQ(info.maCurrentChannel, 0u);
    EXPECT_EQ(info.frameLength, 160);
    EXPECT_EQ(stream_parser_destroy(handle), 0);
}

}  // namespace
