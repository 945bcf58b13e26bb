// The replay adapter: the extension bytes of every packet (NTP time, C, E, D,
// CSeq), frames that pass through, the RTP state it takes and reports, and
// the factory's choice by URL.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "streamsvr/mediaframe.h"
#include "streamsvr_mediaadapter/mediaadapter.h"
#include "streamsvr_mediaadapter/onviffileplaybackmediaadapter.h"
#include "streamsvr_mediasession/rtcp_parser.h"
#include "streamsvr_streamparser/kxframe.h"
#include "testsupport/svrlog_capture.h"

namespace {

using namespace Korvex::StreamSvr;
using Bytes = std::vector<uint8_t>;

// Track ids 0 and 1 are also the media indexes the tests pass to input(): 0 is the H.264 video, 1
// the PCMA audio. Index 3 has no track here, which the error table relies on.
const char* kSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=replay\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n"
    "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=1\r\n";

// Builds one private frame around a filler body. The type and the body length go in first, because
// expand_len() derives from them the total size and the place where the body starts; only then can
// the buffer be allocated.
Bytes privateFrame(int letter, size_t bodySize)
{
    KxFrameBuilder b;
    kxframe_build_header(&b);
    kxframe_type_from_frame(&b, letter);
    Bytes body(bodySize, 0x5A);
    // Video bodies open with an Annex-B start code and a NAL header byte: 0x65 is an IDR slice,
    // 0x41 a non-IDR slice, so 'J' frames carry 0x41 too. Audio bodies, and bodies under 5 bytes,
    // stay plain filler.
    if (letter != 'A' && bodySize >= 5) {
        const uint8_t nal[5] = {0, 0, 0, 1, static_cast<uint8_t>(letter == 'I' ? 0x65 : 0x41)};
        std::memcpy(body.data(), nal, 5);
    }
    int headerLength = 0;
    const uint32_t total = expand_len(&b, static_cast<int>(body.size()), &headerLength);
    Bytes kx(total);
    std::memcpy(kx.data() + headerLength, body.data(), body.size());
    kxframe_write_header(&b, kx.data(), total);
    return kx;
}

// time is in seconds while the time stamp is in milliseconds: 1000.5 becomes 1000500.
CMediaFrame frameOf(const Bytes& bytes, int letter, double time)
{
    CMediaFrame f(static_cast<int>(bytes.size()), MEDIA_MEMORY_PACKET);
    f.putBuffer(bytes.data(), static_cast<int>(bytes.size()));
    f.setType(letter);
    f.setTime(time);
    f.setTimeStamp(static_cast<uint64_t>(time * 1000), 0);
    return f;
}

struct Packet {
    uint8_t channel;
    uint16_t sequence;
    uint32_t rtpTime;
    uint32_t ssrc;
    bool hasExtension;
    Bytes extension;  // 16 bytes
};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The '$'-framed RTP packets of one output frame.
std::vector<Packet> packetsOf(CMediaFrame& out)
{
    std::vector<Packet> packets;
    const uint8_t* p = out.getBuffer();
    size_t left = out.size();
    // A packet needs the 4 interleave bytes and the fixed 12-byte RTP header. A shorter rest ends
    // the loop and fails the check of left below, so trailing bytes do not go unnoticed.
    while (left >= 4 + 12) {
        EXPECT_EQ(p[0], '$');
        const size_t n = size_t(p[2]) << 8 | p[3];
        if (n + 4 > left || n < 12) {
            ADD_FAILURE() << "bad interleave length " << n;
            break;
        }
        const uint8_t* r = p + 4;
        Packet k{p[1], static_cast<uint16_t>(r[2] << 8 | r[3]), be32(r + 4), be32(r + 8), (r[0] & 0x10) != 0, {}};
        // The extension is read right after the fixed header, which holds only for packets without
        // CSRC entries. Its 16 bytes end at offset 28; in a shorter packet the vector stays empty
        // even though hasExtension is true.
        if (k.hasExtension && n >= 28) k.extension.assign(r + 12, r + 28);
        packets.push_back(k);
        p += 4 + n;
        left -= 4 + n;
    }
    EXPECT_EQ(left, 0u);
    return packets;
}

struct Flags {
    int c, e, d, cseq;
};

// The top three bits of byte 12 are C, E and D, and byte 13 is the low byte of the CSeq: 0xA0 0x05
// gives {1, 0, 1, 5}. The bytes are indexed unchecked, so the extension must have been filled.
Flags flagsOf(const Packet& k)
{
    return {k.extension[12] >> 7 & 1, k.extension[12] >> 6 & 1, k.extension[12] >> 5 & 1, k.extension[13]};
}

// Adapters end through destroy(), so the smart pointer must not use its default delete.
struct AdapterDeleter {
    void operator()(IMediaAdapter* a) const { a->destroy(); }
};
using AdapterPtr = std::unique_ptr<COnvifFilePlaybackMediaAdapter, AdapterDeleter>;

class OnvifAdapterTest : public ::testing::Test {
protected:
    // Every test of this fixture starts with CSeq 5, end flag 0 and zone 13, the values the
    // expectations below build on.
    void SetUp() override { ASSERT_EQ(attach(adapter, 5, 0, 13), 0); }

    // Static, so that tests can also attach adapters of their own. info and p end with this call,
    // while the adapter goes on working afterwards.
    static int attach(AdapterPtr& a, int playSeq, int endFlag, int zone, const char* sdp = kSdp)
    {
        Korvex::StreamApp::SdpInfo info;
        info.set(sdp, 0);
        COnvifFilePlaybackMediaAdapterParameter p(info, playSeq, endFlag, zone);
        return a->setParameter(&p);
    }

    // One frame through input and output: its packets.
    std::vector<Packet> send(int media, int letter, double time, size_t body = 100)
    {
        CMediaFrame f = frameOf(privateFrame(letter, body), letter, time);
        EXPECT_EQ(adapter->input(media, f), 1);
        CMediaFrame out;
        EXPECT_EQ(adapter->output(media, out), 1);
        // Gets the same out that is parsed next, so a refused output() must also leave the earlier
        // frame in it untouched.
        EXPECT_EQ(adapter->output(media, out), -1) << "one output per input";
        return out.valid() ? packetsOf(out) : std::vector<Packet>();
    }

    // Declared before the adapter and therefore destroyed after it, so the capture is still there
    // while the adapter is torn down.
    testsupport::SvrLogCapture log;
    AdapterPtr adapter{new COnvifFilePlaybackMediaAdapter()};
};

TEST_F(OnvifAdapterTest, NtpTimeOfTheFrameInEveryPacket)
{
    // A frame cut into several packets carries the same extension in each.
    const std::vector<Packet> packets = send(0, 'I', 1500000000.25, 4000);
    ASSERT_GE(packets.size(), 3u);
    for (const Packet& k : packets) {
        ASSERT_TRUE(k.hasExtension);
        EXPECT_EQ(k.channel, 0);
        const Bytes& x = k.extension;
        EXPECT_EQ(x[0], 0xAB);
        EXPECT_EQ(x[1], 0xAC);
        EXPECT_EQ(x[2], 0);
        // The length counts 32-bit words after the 4-byte extension header: 4 + 3 * 4 = 16 bytes.
        EXPECT_EQ(x[3], 3);
        EXPECT_EQ(be32(&x[4]), 3708960000u);  // 1500000000 + 2208988800 - 28800
        // A quarter of a second as a 32-bit binary fraction: 0.25 * 2^32 = 0x40000000. The test
        // times use fractions that a double holds exactly, so equality can be checked.
        EXPECT_EQ(be32(&x[8]), 0x40000000u);
        // The five bits below C, E and D must stay zero.
        EXPECT_EQ(x[12] & 0x1F, 0);
        EXPECT_EQ(x[14], 0);
        EXPECT_EQ(x[15], 0);
    }
}

TEST_F(OnvifAdapterTest, ZoneIndexOutsideTheTableTakesTheDefaultZone)
{
    // 0 and 32 are the two ends of the table and use their own offsets; -1, 33 and 1000 lie
    // outside and fall back to 28800 seconds, which is eight hours.
    struct Case {
        int zone;
        int offset;
    } cases[] = {{-1, 28800}, {33, 28800}, {1000, 28800}, {0, CRtcpParser::timeZoneOffset(0)},
                 {32, CRtcpParser::timeZoneOffset(32)}};
    for (const Case& c : cases) {
        AdapterPtr a(new COnvifFilePlaybackMediaAdapter());
        ASSERT_EQ(attach(a, 1, 0, c.zone), 0);
        CMediaFrame f = frameOf(privateFrame('I', 100), 'I', 1500000000.5);
        ASSERT_EQ(a->input(0, f), 1) << c.zone;
        // The sum is done in 64 bits because 3708988800 is beyond a signed 32-bit value.
        // extension() is read right after input(), without fetching any output.
        EXPECT_EQ(a->extension(0).ntpSeconds, static_cast<uint32_t>(1500000000LL + 2208988800LL - c.offset))
            << "zone " << c.zone;
        EXPECT_EQ(a->extension(0).ntpFraction, 0x80000000u);
    }
}

TEST_F(OnvifAdapterTest, CleanPointEndAndDiscontinuityBits)
{
    // The steps run in order on one adapter, and each builds on the times and flags left by those
    // before it, so reordering or inserting one changes later expectations. D follows the gap to
    // the previous frame of the same media: 0.5 s leaves it clear, 1.5 s sets it. With the new
    // PLAY it is set although the gap is only 0.04 s, and the frame after that has it clear again.
    // CSeq 300 shows as 44, since 300 - 256 = 44.
    struct Step {
        const char* what;
        int media;
        int letter;
        double time;
        int endFlag;  // -2: no new parameter
        int playSeq;
        Flags want;
    } steps[] = {
        {"first video frame: previous time 0", 0, 'I', 1000.0, -2, 0, {1, 0, 1, 5}},
        {"0.5 s later", 0, 'P', 1000.5, -2, 0, {0, 0, 0, 5}},
        {"1.5 s later", 0, 'P', 1002.0, -2, 0, {0, 0, 1, 5}},
        {"picture is a clean point", 0, 'J', 1002.04, -2, 0, {1, 0, 0, 5}},
        {"audio has its own previous time", 1, 'A', 1002.1, -2, 0, {0, 0, 1, 5}},
        {"audio 0.02 s later", 1, 'A', 1002.12, -2, 0, {0, 0, 0, 5}},
        {"played to the end", 0, 'P', 1002.2, 1, 5, {0, 1, 0, 5}},
        {"end flag -1 keeps E", 0, 'P', 1002.24, -1, 5, {0, 1, 0, 5}},
        {"new PLAY with CSeq 300", 0, 'P', 1002.28, 0, 300, {0, 0, 1, 44}},
        {"same PLAY goes on", 0, 'P', 1002.32, -2, 0, {0, 0, 0, 44}},
    };
    for (const Step& s : steps) {
        // -2 is a marker of this table only and never reaches the adapter; -1 is passed on and
        // means that the end flag keeps its value.
        if (s.endFlag != -2) {
            ASSERT_EQ(attach(adapter, s.playSeq, s.endFlag, 13), 0) << s.what;
        }
        const std::vector<Packet> packets = send(s.media, s.letter, s.time);
        ASSERT_FALSE(packets.empty()) << s.what;
        for (const Packet& k : packets) {
            ASSERT_TRUE(k.hasExtension) << s.what;
            // Each media takes an even channel: video 0 goes on 0, audio 1 on 2.
            EXPECT_EQ(k.channel, 2 * s.media) << s.what;
            const Flags f = flagsOf(k);
            EXPECT_EQ(f.c, s.want.c) << s.what;
            EXPECT_EQ(f.e, s.want.e) << s.what;
            EXPECT_EQ(f.d, s.want.d) << s.what;
            EXPECT_EQ(f.cseq, s.want.cseq) << s.what;
        }
    }
}

TEST_F(OnvifAdapterTest, FramesThatAreNotPrivateFramesPassUnchanged)
{
    // Begins like an RTCP sender report (packet type 200) and has no private frame header, so it
    // must come out byte for byte, with no '$' framing added.
    const Bytes rtcp = {0x80, 200, 0, 6, 1, 2, 3, 4, 5, 6, 7, 8};
    CMediaFrame f(static_cast<int>(rtcp.size()), MEDIA_MEMORY_PACKET);
    f.putBuffer(rtcp.data(), static_cast<int>(rtcp.size()));
    ASSERT_EQ(adapter->input(1, f), 1);
    CMediaFrame out;
    ASSERT_EQ(adapter->output(1, out), 1);
    EXPECT_EQ(Bytes(out.getBuffer(), out.getBuffer() + out.size()), rtcp);
    EXPECT_EQ(adapter->output(1, out), -1);
    EXPECT_FALSE(adapter->streaming()) << "a passed frame does not start the stream";
}

TEST_F(OnvifAdapterTest, RtpStateIsSetBeforeStreamingAndReportedAfter)
{
    uint16_t seq = 1000;
    uint32_t rtpTime = 5000;
    // Before streaming the call takes the values in: the first packet must carry exactly this
    // sequence, time and SSRC. The same call further down writes to its pointers instead.
    adapter->syncRtpInfo(0, &seq, &rtpTime, 0x12345678);
    std::vector<Packet> first = send(0, 'I', 2000.0, 3000);
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0].sequence, 1000);
    EXPECT_EQ(first[0].rtpTime, 5000u);
    EXPECT_EQ(first[0].ssrc, 0x12345678u);
    EXPECT_EQ(first[1].sequence, 1001);

    const std::vector<Packet> second = send(0, 'P', 2000.04);
    ASSERT_FALSE(second.empty());
    uint16_t reportedSeq = 0;
    uint32_t reportedTime = 0;
    adapter->syncRtpInfo(0, &reportedSeq, &reportedTime, 0xDEAD);
    // The cast wraps the sum to 16 bits, as sequence numbers do: after 65535 comes 0.
    EXPECT_EQ(reportedSeq, static_cast<uint16_t>(second.back().sequence + 1)) << "the next sequence";
    EXPECT_EQ(reportedTime, second.back().rtpTime);
    // Once streaming the SSRC argument changes nothing and the stream goes on.
    const std::vector<Packet> third = send(0, 'P', 2000.08);
    ASSERT_FALSE(third.empty());
    EXPECT_EQ(third[0].ssrc, 0x12345678u);
    EXPECT_EQ(third[0].sequence, reportedSeq);
}

TEST_F(OnvifAdapterTest, SecondParameterKeepsEncodersAndStates)
{
    const std::vector<Packet> before = send(0, 'I', 3000.0);
    Korvex::StreamApp::SdpInfo other;
    // Codec and payload type differ from the first SDP on purpose. The SSRC and the running
    // sequence must survive, while the new CSeq 9 must show in the next packet.
    other.set("v=0\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 97\r\na=rtpmap:97 H265/90000\r\na=control:trackID=0\r\n", 0);
    COnvifFilePlaybackMediaAdapterParameter p(other, 9, 0, 13);
    ASSERT_EQ(adapter->setParameter(&p), 0);
    const std::vector<Packet> after = send(0, 'P', 3000.04);
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0].ssrc, before[0].ssrc);
    EXPECT_EQ(after[0].sequence, static_cast<uint16_t>(before.back().sequence + 1));
    EXPECT_EQ(flagsOf(after[0]).cseq, 9);
}

TEST(OnvifAdapterErrors, RefusedInputAndParameters)
{
    testsupport::SvrLogCapture log;
    // attachResult belongs to setParameter() and inputResult to the input() after it. The first
    // three cases attach well and fail only on the media index; in the others no usable track
    // exists, so input() has to fail as well.
    struct Case {
        const char* what;
        const char* sdp;
        int media;
        int attachResult;
        int inputResult;
        const char* message;
    } cases[] = {
        {"index 8", kSdp, 8, 0, -1, "media index[8] out of range[8]"},
        {"index -1", kSdp, -1, 0, -1, "out of range"},
        {"track without encoder", kSdp, 3, 0, -1, "stream parser is not create"},
        {"empty SDP", "", 0, -1, -1, "get total medianum is 0"},
        {"SDP without media", "v=0\r\ns=x\r\nt=0 0\r\n", 0, -1, -1, "get total medianum is 0"},
        {"track id 9", "v=0\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=9\r\n",
         0, -1, -1, "track id error! trackid=9"},
    };
    for (const Case& c : cases) {
        AdapterPtr a(new COnvifFilePlaybackMediaAdapter());
        Korvex::StreamApp::SdpInfo info;
        info.set(c.sdp, 0);
        COnvifFilePlaybackMediaAdapterParameter p(info, 1, 0, 13);
        EXPECT_EQ(a->setParameter(&p), c.attachResult) << c.what;
        CMediaFrame f = frameOf(privateFrame('I', 100), 'I', 10.0);
        EXPECT_EQ(a->input(c.media, f), c.inputResult) << c.what;
        // Looks through everything captured so far, as one log serves all cases.
        EXPECT_NE(log.all().find(c.message), std::string::npos) << c.what;
    }
    // A fresh adapter without any parameter: each call must be refused or merely logged, even with
    // an invalid frame, a null parameter or an index beyond the range.
    AdapterPtr a(new COnvifFilePlaybackMediaAdapter());
    CMediaFrame invalid;
    EXPECT_EQ(a->input(0, invalid), -1);
    EXPECT_EQ(a->setParameter(nullptr), -1);
    CMediaFrame out;
    EXPECT_EQ(a->output(9, out), -1);
    uint16_t seq = 1;
    uint32_t ts = 1;
    a->syncRtpInfo(8, &seq, &ts, 1);  // logged, nothing else
    a->syncRtpInfo(0, &seq, &ts, 1);  // no encoder yet: logged
    EXPECT_NE(log.all().find("stream parser [0] is not create."), std::string::npos);
}

// The sending thread and the server session call in at once.
TEST(OnvifAdapterConcurrency, SessionCallsDuringSending)
{
    testsupport::SvrLogCapture log(SVR_LOG_ERR);
    AdapterPtr a(new COnvifFilePlaybackMediaAdapter());
    Korvex::StreamApp::SdpInfo info;
    info.set(kSdp, 0);
    COnvifFilePlaybackMediaAdapterParameter p(info, 1, 0, 13);
    ASSERT_EQ(a->setParameter(&p), 0);
    std::atomic<bool> done{false};
    // Keeps replacing the parameter and reading the RTP state while the main thread sends. seq % 2
    // switches the end flag back and forth, starting with 0 for seq 2. The lambda captures by
    // reference, so info, a and done must outlive the thread.
    std::thread session([&] {
        int seq = 2;
        while (!done.load()) {
            COnvifFilePlaybackMediaAdapterParameter q(info, seq, seq % 2, 13);
            ++seq;
            a->setParameter(&q);
            uint16_t s = 0;
            uint32_t t = 0;
            a->syncRtpInfo(0, &s, &t, 0);
        }
    });
    const Bytes kx = privateFrame('P', 2000);
    int packets = 0;
    for (int i = 0; i < 300; ++i) {
        CMediaFrame f = frameOf(kx, 'P', 100 + i * 0.04);
        ASSERT_EQ(a->input(0, f), 1);
        CMediaFrame out;
        ASSERT_EQ(a->output(0, out), 1);
        // packetsOf() checks the framing of each output, so packets damaged by the parallel calls
        // would show up here.
        packets += static_cast<int>(packetsOf(out).size());
    }
    done = true;
    session.join();
    // Each of the 300 frames must give at least one packet.
    EXPECT_GE(packets, 300);
}

// The parameter name token decides, at any place in the query and in lower case only: Token=abc
// gives no adapter. The path plays no part, as /other/path is accepted.
TEST(MediaAdapterFactory, UrlTable)
{
    testsupport::SvrLogCapture log;
    struct Case {
        const char* url;
        bool adapter;
    } cases[] = {
        {"rtsp://127.0.0.1:554/cam/playback?token=abc123", true},
        {"rtsp://127.0.0.1/other/path?x=1&token=", true},
        {"rtsp://127.0.0.1/cam/playback?Token=abc", false},
        {"rtsp://127.0.0.1/cam/realmonitor?channel=1", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        IMediaAdapter* a = createMediaAdapter(c.url);
        // The conditional keeps the null URL out of the failure message.
        EXPECT_EQ(a != nullptr, c.adapter) << (c.url ? c.url : "null");
        if (a != nullptr) {
            // The factory returns the interface type, so the cast checks which class was really
            // made.
            EXPECT_NE(dynamic_cast<COnvifFilePlaybackMediaAdapter*>(a), nullptr);
            a->destroy();
        }
    }
    EXPECT_NE(log.all().find("is not support."), std::string::npos);
    // Covers accepted and refused URLs alike, since both abc123 and Token=abc contain the text.
    EXPECT_EQ(log.all().find("abc"), std::string::npos) << "the token is never logged";
}

}  // namespace
