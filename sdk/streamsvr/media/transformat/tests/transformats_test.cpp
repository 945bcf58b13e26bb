// The concrete transformats: which SDP sections become tracks, the decoder
// and encoder set-up they derive, and frames through a send and a receive
// transformat back to back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <string.h>

#include "testsupport/svrlog_capture.h"
#include "streamsvr_streamparser/kxframe.h"
#include "streamsvr_streamparser/streamparser.h"
#include "streamsvr_transformat/streamparsecreater.h"
#include "streamsvr/sdphelper.h"
#include "streamsvr/sdpparser.h"
#include "streamsvr_transformat/transformats.h"

using namespace Korvex::StreamSvr;

namespace {

typedef std::vector<uint8_t> Bytes;

// Releases a transformat at the end of a scope.
struct Held {
    // Takes over one reference, so that a failing ASSERT, which leaves the test early, still
    // releases the transformat. A copy would release it twice, so pass the object by reference if
    // at all.
    explicit Held(ITransformat* t) : t(t) {}
    ~Held()
    {
        if (t != nullptr) t->release();
    }
    ITransformat* t;
};

Korvex::StreamApp::SdpInfo describe(const std::string& text, int mode)
{
    Korvex::StreamApp::SdpInfo sdp;
    sdp.set(text.c_str(), 0);
    // The mode travels in the valid field and is written after set(), so it stands whatever set()
    // leaves there. With 1 the tracks are numbered by section position, with 0 by the trackID in
    // a=control.
    sdp.valid = mode;
    return sdp;
}

// Holds the session lines without any m= line, so used alone it is a description with zero media.
const char* const kHead = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=t\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";

// Section 0 sendonly (track 3), 1 recvonly (track 1), 2 sendrecv (track 5),
// 3 sendonly (track 2).
std::string fourSections()
{
    // Apart from section 1, position and trackID differ, so the expected lists show which
    // numbering was used. Section 2 carries no direction line, which SDP treats as sendrecv.
    return std::string(kHead) +
           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=sendonly\r\na=control:trackID=3\r\n"
           "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=recvonly\r\na=control:trackID=1\r\n"
           "m=video 0 RTP/AVP 97\r\na=rtpmap:97 H265/90000\r\na=control:trackID=5\r\n"
           "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=sendonly\r\na=control:trackID=2\r\n";
}

// Collects indexes in ascending order, whatever order the sections came in, so the expected lists
// must be sorted.
std::vector<int> tracksWithParser(const CTransformat& t)
{
    std::vector<int> out;
    for (int i = 0; i < CTransformat::kMaxTracks; ++i) {
        if (t.streamParser(i) != nullptr) out.push_back(i);
    }
    return out;
}

// The length must be at least 1 for the header byte. Neighbouring body bytes differ by 7 modulo
// 256 (8, 15, 22 and so on), so two zeros never stand side by side and the body cannot contain a
// start code that would split the unit.
Bytes unit(uint8_t header, size_t length)
{
    Bytes b(length, 0);
    b[0] = header;
    for (size_t i = 1; i < length; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

Bytes withCode(const Bytes& u)
{
    // The four-byte Annex B start code, by which the H.264 units in one buffer are told apart.
    Bytes b = {0, 0, 0, 1};
    b.insert(b.end(), u.begin(), u.end());
    return b;
}

// SPS, PPS and an IDR slice of several packets.
Bytes idrFrame()
{
    // The low five bits of the header give the H.264 unit type: 0x67 is 7 (SPS), 0x68 is 8 (PPS)
    // and 0x65 is 5 (IDR slice). With start codes the frame is 16 + 8 + 5004 = 5028 bytes, well
    // above the default packet size of 1460.
    Bytes b = withCode(unit(0x67, 12));
    const Bytes pps = withCode(unit(0x68, 4));
    const Bytes slice = withCode(unit(0x65, 5000));
    b.insert(b.end(), pps.begin(), pps.end());
    b.insert(b.end(), slice.begin(), slice.end());
    return b;
}

// The time is in milliseconds, which the sender turns into RTP clock ticks; the pause test relies
// on that conversion.
CMediaFrame frameOf(const Bytes& bytes, int type, uint64_t ms)
{
    CMediaFrame f(static_cast<int>(bytes.size()), MEDIA_MEMORY_PACKET);
    f.putBuffer(bytes.data(), static_cast<int>(bytes.size()));
    f.setType(type);
    f.setTimeStamp(ms, 0);
    return f;
}

std::vector<CMediaFrame> drain(ITransformat& t, int track)
{
    std::vector<CMediaFrame> out;
    // Ends at the first output that is not 0. The bound turns a transformat that never runs dry
    // into a failed expectation instead of a hanging test.
    for (int i = 0; i < 10000; ++i) {
        CMediaFrame f;
        if (t.output(track, f) != 0) break;
        out.push_back(f);
    }
    return out;
}

// Reads the big-endian sequence number in bytes 2 and 3 of an RTP header. The pointer must already
// be past the 4-byte interleave head; the same goes for timeOf.
uint16_t seqOf(const uint8_t* rtp) { return static_cast<uint16_t>((rtp[2] << 8) | rtp[3]); }
uint32_t timeOf(const uint8_t* rtp)
{
    // Widened before shifting, because a byte of 0x80 or more moved up by 24 bits would not fit a
    // signed int.
    return (uint32_t(rtp[4]) << 24) | (uint32_t(rtp[5]) << 16) | (uint32_t(rtp[6]) << 8) | rtp[7];
}

class TransformatsTest : public ::testing::Test {
protected:
    // A fresh capture per test keeps the exact log counts independent of test order.
    testsupport::SvrLogCapture log;
};

TEST_F(TransformatsTest, SectionsChosenByModeAndDirection)
{
    struct Case {
        const char* name;
        bool receiver;
        int mode;
        std::vector<int> tracks;
    } cases[] = {
        // A client's receiver takes what the server does not only receive,
        // numbered by position; a server's receiver what the client sends,
        // by control.
        {"receiver, mode 1: not sendonly, by index", true, 1, {1, 2}},
        {"receiver, mode 0: sendonly, by control", true, 0, {2, 3}},
        {"sender, mode 1: sendonly, by index", false, 1, {0, 3}},
        {"sender, mode 0: recvonly, by control", false, 0, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both branches need the cast to the common base, since the conditional operator finds no
        // common type for pointers to two sibling classes.
        CTransformat* t = c.receiver ? static_cast<CTransformat*>(new CTransformatRtpRaw(0, 2))
                                     : static_cast<CTransformat*>(new CTransformatKX(2));
        Held held(t);
        ASSERT_EQ(0, t->setParameter(describe(fourSections(), c.mode)));
        EXPECT_EQ(c.tracks, tracksWithParser(*t));
    }
}

TEST_F(TransformatsTest, TrackIdOutsideTheTableFailsTheCall)
{
    const std::string sdp = std::string(kHead) +
                            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=sendonly\r\na=control:trackID=0\r\n"
                            "m=audio 0 RTP/AVP 0\r\na=sendonly\r\na=control:trackID=9\r\n";
    CTransformatRtpRaw* raw = new CTransformatRtpRaw(0, 2);
    Held h1(raw);
    // Sections are handled in order: track 0 gets its parser, then id 9 fails the call. Nothing is
    // rolled back, so a caller that sees -1 may still hold a partly set up transformat.
    EXPECT_EQ(-1, raw->setParameter(describe(sdp, 0)));
    EXPECT_EQ(1, log.count("track id error! trackid=9"));
    EXPECT_NE(nullptr, raw->streamParser(0)) << "what was made stays";
    CTransformatKX* kx = new CTransformatKX(2);
    Held h2(kx);
    // 8 is the first id past the table, whose tracks run from 0 to 7.
    EXPECT_EQ(-1, kx->setParameter(describe(std::string(kHead) + "m=video 0 RTP/AVP 96\r\na=recvonly\r\n"
                                                                     "a=control:trackID=8\r\n",
                                            0)));
    EXPECT_EQ(-1, kx->setParameter(describe("not an sdp", 1)));
    // The head alone parses but offers no media, which is an error too rather than an empty
    // success.
    EXPECT_EQ(-1, kx->setParameter(describe(kHead, 1)));
    EXPECT_GE(log.count("CTransformatKX getMediaTotal is 0"), 1);
}

TEST_F(TransformatsTest, ReceiverDecodeParameters)
{
    const std::string sdp = std::string(kHead) +
                            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                            "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAKeKQFAe2AtwEBAaQeJEV,aM48gA==\r\n"
                            "a=sendonly\r\na=control:trackID=0\r\n"
                            "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/16000/2\r\na=sendonly\r\na=control:trackID=1\r\n";
    struct Case {
        int src;
        int videoType;
        int audioType;
    } cases[] = {{2, RTP_ENCODE_H264, RTP_ENCODE_L16}, {5, RTP_ENCODE_PRIVATE_VIDEO, RTP_ENCODE_PRIVATE_AUDIO}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.src);
        CTransformatRtpRaw* t = new CTransformatRtpRaw(0, c.src);
        Held held(t);
        // Channel and checksum option are set before setParameter, because that call builds the
        // decode parameters read below. 0x103 shows again as channel 3.
        ASSERT_EQ(0, t->setTrackEnable(1, 0x103));
        int noSum = 1;
        ASSERT_EQ(0, t->setOption("setOptimizingForSumVerify", &noSum, 4));
        ASSERT_EQ(0, t->setParameter(describe(sdp, 0)));
        const RtpDecodeParam& v = t->decodeParam(0);
        EXPECT_EQ(c.videoType, v.encodeType);
        EXPECT_EQ(96, v.payloadType);
        EXPECT_EQ(25, v.video.frameRate);
        EXPECT_EQ(90000u, v.video.clockRate);
        EXPECT_EQ(1, v.dropOnLoss);
        EXPECT_EQ(1, v.noChecksum);
        const RtpDecodeParam& a = t->decodeParam(1);
        EXPECT_EQ(c.audioType, a.encodeType);
        EXPECT_EQ(97, a.payloadType);
        EXPECT_EQ(3, a.channel) << "low byte of the enabled channel";
        EXPECT_EQ(1, a.audio.trackCount);
        EXPECT_EQ(0, a.audio.trackIndex);
        // L16/16000/2 is one audio track of two channels, not two tracks, hence a track count of 1
        // with index 0.
        EXPECT_EQ(2, a.audio.pairs[0].channels);
        EXPECT_EQ(sdp_sample_rate_to_code(16000), a.audio.pairs[0].sampleRateCode);
    }
}

TEST_F(TransformatsTest, ReceiverTakesItsParametersOnce)
{
    const std::string sdp = std::string(kHead) + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    CTransformatRtpRaw* wrong = new CTransformatRtpRaw(2, 2);
    Held h1(wrong);
    EXPECT_EQ(-1, wrong->setParameter(describe(sdp, 1)));
    EXPECT_EQ(1, log.count("RtpRaw transformat do not support type: 2"));
    // The failed call has used up the one time the parameters are taken, so this one returns 0
    // without trying type 2 again.
    EXPECT_EQ(0, wrong->setParameter(describe(sdp, 1)));

    CTransformatRtpRaw* t = new CTransformatRtpRaw(0, 2);
    Held h2(t);
    ASSERT_EQ(0, t->setParameter(describe(sdp, 1)));
    // Ignored although it reports success: had it been applied, mode 1 would have chosen tracks 1
    // and 2 from these sections.
    EXPECT_EQ(0, t->setParameter(describe(fourSections(), 1)));
    EXPECT_EQ(std::vector<int>{0}, tracksWithParser(*t));
    // Before any packet the record holds the stand-in values.
    for (int track : {0}) {
        // Zeroed first, so the values expected below can only have been written by getTrackInfo.
        RtpHeaderInfo info = {};
        ASSERT_EQ(0, t->getTrackInfo(track, info));
        EXPECT_EQ(0x1234u, info.ssrc);
        EXPECT_EQ(0x1234, info.sequence);
    }
    RtpHeaderInfo info = {};
    EXPECT_EQ(-1, t->getTrackInfo(8, info));
}

TEST_F(TransformatsTest, SenderDestinations)
{
    const std::string sdp = std::string(kHead) +
                            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=sendonly\r\n"
                            "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendonly\r\n";
    struct Case {
        int dst;
        int parserDst;          // stream-parser type of track 0's encoder
        std::vector<int> tracks;
        int pt0;                // payload type of track 0's packets
        // The row with destination 3 gives each track its own mux, with -1 for the kind of media
        // it lacks. Destination 7 puts both kinds into the mux of track 0, so track 1 gets no
        // parser. The third member is not compared.
        TsMuxParam ts0, ts1;    // -2: no mux set-up
        bool interleaved;
    } cases[] = {
        {2, PACKET_TYPE_RTP, {0, 1}, 96, {-2, -2, 0}, {-2, -2, 0}, true},
        {3, PACKET_TYPE_TS_OVER_RTP, {0, 1}, 33, {RTP_ENCODE_H264, -1, 7}, {-1, RTP_ENCODE_AUDIO, 7}, true},
        {5, PACKET_TYPE_RTP, {0, 1}, 96, {-2, -2, 0}, {-2, -2, 0}, true},
        {7, PACKET_TYPE_TS, {0}, -1, {RTP_ENCODE_H264, RTP_ENCODE_AUDIO, 7}, {-2, -2, 0}, false},
    };
    const Bytes idr = idrFrame();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dst);
        CTransformatKX* t = new CTransformatKX(c.dst);
        Held held(t);
        // Enabled before setParameter so that channel 4 ends up in the interleave head checked
        // below.
        ASSERT_EQ(0, t->setTrackEnable(0, 4));
        ASSERT_EQ(0, t->setParameter(describe(sdp, 1)));
        EXPECT_EQ(c.tracks, tracksWithParser(*t));
        EXPECT_EQ(c.parserDst, t->streamParser(0)->getDstType());
        EXPECT_EQ(c.ts0.videoEncodeType, t->tsParam(0).videoEncodeType);
        EXPECT_EQ(c.ts0.audioEncodeType, t->tsParam(0).audioEncodeType);
        EXPECT_EQ(c.ts1.videoEncodeType, t->tsParam(1).videoEncodeType);
        EXPECT_EQ(c.ts1.audioEncodeType, t->tsParam(1).audioEncodeType);

        CMediaFrame f = frameOf(idr, 'I', 1000);
        ASSERT_EQ(1, t->input(0, f));
        const std::vector<CMediaFrame> out = drain(*t, 0);
        ASSERT_FALSE(out.empty());
        const uint8_t* b = out[0].getBuffer();
        if (c.interleaved) {
            EXPECT_EQ('$', b[0]);
            EXPECT_EQ(4, b[1]) << "the enabled channel";
            // The interleave head takes bytes 0 to 3: '$', the channel and a two-byte length. Byte
            // 5 is thus the second RTP byte, and the mask removes its marker bit.
            EXPECT_EQ(c.pt0, b[5] & 0x7f);
        } else {
            // 0x47 is the transport stream sync byte; there is no interleave or RTP head in front
            // of it.
            EXPECT_EQ(0x47, b[0]) << "plain TS";
        }
    }
    CTransformatKX* bad = new CTransformatKX(4);
    Held held(bad);
    EXPECT_EQ(-1, bad->setParameter(describe(sdp, 1)));
    EXPECT_EQ(1, log.count("KX transformat do not support type: 4"));
}

// Frames of one track through a sender and a receiver transformat.
std::vector<CMediaFrame> relay(ITransformat& sender, ITransformat& receiver, std::vector<CMediaFrame> frames,
                               int track)
{
    // Each frame's packets are drained and passed on before the next frame goes in. A receiver
    // answer other than 1 means that no frame can be fetched yet, so the last frame may stay
    // inside the receiver and be absent from the result.
    std::vector<CMediaFrame> got;
    for (CMediaFrame& f : frames) {
        if (sender.input(track, f) != 1) continue;
        for (CMediaFrame& packet : drain(sender, track)) {
            if (receiver.input(track, packet) == 1) {
                for (CMediaFrame& out : drain(receiver, track)) got.push_back(out);
            }
        }
    }
    return got;
}

Bytes bodyOf(const CMediaFrame& f)
{
    int body = 0;
    // The call returns the header length and stores the body length. Cutting at both ends leaves
    // the payload alone, without anything that might follow it.
    const int head = kxframe_header_length(f.getBuffer(), f.size(), &body);
    return Bytes(f.getBuffer() + head, f.getBuffer() + head + body);
}

TEST_F(TransformatsTest, FramesRoundTripThroughRtpAndWholePrivateFrames)
{
    const std::string sdp = std::string(kHead) +
                            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=sendonly\r\na=control:trackID=0\r\n";
    ITransformat* kx = new CTransformatKX(2);
    Held h1(kx);
    ITransformat* raw = new CTransformatRtpRaw(0, 2);
    Held h2(raw);
    // Both ends arrive at track 0 by different routes: the sender by section position, the
    // receiver by trackID=0.
    ASSERT_EQ(0, kx->setParameter(describe(sdp, 1)));
    ASSERT_EQ(0, raw->setParameter(describe(sdp, 0)));
    const Bytes idr = idrFrame();
    const Bytes p = withCode(unit(0x41, 3000));
    // An IDR frame, two P frames and another IDR frame, 40 ms apart. The index test with i % 3
    // below depends on this order, as it picks the IDR data for 0 and 3.
    std::vector<CMediaFrame> es = {frameOf(idr, 'I', 1000), frameOf(p, 'P', 1040), frameOf(p, 'P', 1080),
                                   frameOf(idr, 'I', 1120)};
    std::vector<CMediaFrame> privateFrames = relay(*kx, *raw, es, 0);
    // The last frame ends when the next begins.
    ASSERT_GE(privateFrames.size(), 3u);
    for (size_t i = 0; i < privateFrames.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(0, memcmp(privateFrames[i].getBuffer(), "KXAV", 4));
        // The decoder may put the stream's parameter sets in front.
        const Bytes& sent = i % 3 == 0 ? idr : p;
        const Bytes body = bodyOf(privateFrames[i]);
        ASSERT_GE(body.size(), sent.size());
        // Compares the tail only, since extra parameter sets would sit in front. The cast keeps
        // the offset signed.
        EXPECT_EQ(sent, Bytes(body.end() - static_cast<long>(sent.size()), body.end()));
    }

    // The private frames again, carried whole: they come back byte for byte.
    ITransformat* whole = new CTransformatKX(5);
    Held h3(whole);
    ITransformat* unwrap = new CTransformatRtpRaw(0, 5);
    Held h4(unwrap);
    ASSERT_EQ(0, whole->setParameter(describe(sdp, 1)));
    ASSERT_EQ(0, unwrap->setParameter(describe(sdp, 0)));
    std::vector<CMediaFrame> again = relay(*whole, *unwrap, privateFrames, 0);
    // The final frame may again be held back for want of a successor, so one fewer is accepted.
    ASSERT_GE(again.size(), privateFrames.size() - 1);
    for (size_t i = 0; i < again.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bodyOf(privateFrames[i]), bodyOf(again[i]));
    }
}

TEST_F(TransformatsTest, SequenceAndTimeContinueAcrossPauseAndPlay)
{
    const std::string sdp = std::string(kHead) + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=sendonly\r\n";
    CTransformatKX* t = new CTransformatKX(2);
    Held held(t);
    ASSERT_EQ(0, t->setParameter(describe(sdp, 1)));
    RtpHeaderInfo start = {};
    // Read before any frame is sent, because the record supplies the sequence number and time of
    // the first packet.
    ASSERT_EQ(0, t->getTrackInfo(0, start));
    const Bytes p = withCode(unit(0x41, 200));
    // The 204-byte frame fits in one packet, so one output per input is expected. The first 4
    // bytes, the interleave head, are dropped so that seqOf and timeOf can read from the start.
    auto send = [&](uint64_t ms) {
        CMediaFrame f = frameOf(p, 'P', ms);
        EXPECT_EQ(1, t->input(0, f));
        std::vector<CMediaFrame> out = drain(*t, 0);
        EXPECT_EQ(1u, out.size());
        return out.empty() ? Bytes() : Bytes(out[0].getBuffer() + 4, out[0].getBuffer() + out[0].size());
    };
    const Bytes first = send(10000);
    EXPECT_EQ(start.sequence, seqOf(first.data())) << "the first packet starts from the record";
    EXPECT_EQ(start.rtpTime, timeOf(first.data()));
    const Bytes second = send(10040);
    // PAUSE: the source asks for the state; after PLAY the frames restart from
    // a time far from the old one.
    RtpHeaderInfo paused = {};
    ASSERT_EQ(0, t->getTrackInfo(0, paused));
    // The record names the next sequence number but the last time sent. The cast lets 65535 + 1
    // wrap to 0 as RTP does.
    EXPECT_EQ(static_cast<uint16_t>(seqOf(second.data()) + 1), paused.sequence);
    EXPECT_EQ(timeOf(second.data()), paused.rtpTime);
    // Has to come before the first frame after the pause. The source clock jumps from 10040 to
    // 500000 ms, which would otherwise add 489960 * 90 = 44096400 ticks to the RTP time.
    ASSERT_EQ(0, t->getTrackAttr(0));
    const Bytes resumed = send(500000);
    EXPECT_EQ(paused.sequence, seqOf(resumed.data()));
    EXPECT_EQ(paused.rtpTime, timeOf(resumed.data())) << "the paused time goes on";
    const Bytes next = send(500040);
    // 40 ms at 90 kHz is 40 * 90 = 3600 ticks; the cast allows for a wrap at 32 bits.
    EXPECT_EQ(static_cast<uint32_t>(paused.rtpTime + 3600), timeOf(next.data()));
    EXPECT_EQ(-1, t->getTrackAttr(8));

    RtpHeaderInfo counted = {};
    ASSERT_EQ(0, t->getTrackInfo(0, counted));
    EXPECT_GT(counted.octets, 0u);
}

TEST_F(TransformatsTest, SecondSetParameterOnlyChangesTheOutput)
{
    const std::string sdp = std::string(kHead) + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=sendonly\r\n";
    CTransformatKX* t = new CTransformatKX(2);
    Held held(t);
    ASSERT_EQ(0, t->setParameter(describe(sdp, 1)));
    const CStreamParser* before = t->streamParser(0);
    int size = 600;
    ASSERT_EQ(0, t->setOption("PKTSIZE", &size, 4));
    // A new packet size takes effect through this repeated call, which updates the output settings
    // and keeps the parser and its state.
    ASSERT_EQ(0, t->setParameter(describe(sdp, 1)));
    EXPECT_EQ(before, t->streamParser(0)) << "not recreated";
    CMediaFrame f = frameOf(withCode(unit(0x41, 3000)), 'P', 0);
    ASSERT_EQ(1, t->input(0, f));
    std::vector<CMediaFrame> out = drain(*t, 0);
    ASSERT_EQ(1u, out.size());
    RtpHeaderInfo info = {};
    ASSERT_EQ(0, t->getTrackInfo(0, info));
    EXPECT_EQ(static_cast<uint32_t>(out[0].size()), info.octets);
    // Rounds the size up to whole packets of 600 bytes, heads included: 3100 bytes would give 3699
    // / 600 = 6. All packets of the frame come out in one buffer, so its size is also the octet
    // count.
    EXPECT_EQ((out[0].size() + 599u) / 600u, info.packets);
}

TEST_F(TransformatsTest, InterleaveHeadsAreSkipped)
{
    const std::string sdp = std::string(kHead) + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=sendonly\r\n";
    CTransformatKXInterleave* t = new CTransformatKXInterleave(2);
    Held held(t);
    ASSERT_EQ(0, t->setParameter(describe(sdp, 1)));
    // Six bytes of '$' stand for an interleave head arriving as a frame of its own. It is answered
    // with 0, no error, and yields no output, while an empty frame is -1.
    CMediaFrame head = frameOf(Bytes(6, 0x24), 'P', 0);
    EXPECT_EQ(0, t->input(0, head));
    EXPECT_TRUE(drain(*t, 0).empty());
    CMediaFrame empty;
    EXPECT_EQ(-1, t->input(0, empty));
    CMediaFrame f = frameOf(withCode(unit(0x41, 100)), 'P', 0);
    EXPECT_EQ(1, t->input(0, f));
}

TEST_F(TransformatsTest, CreatorMakesTheConcreteTransformats)
{
    EXPECT_FALSE(getStreamParseCreater(Korvex::Component::ClassID("Remote"))) << "no such factory";
    ASSERT_EQ(0, initStreamSvrParseCreaterComponent());
    Korvex::Component::TComPtr<IStreamParseCreater> creater = getStreamParseCreater();
    ASSERT_TRUE(creater);
    // Repeated after registration, to show that an unknown class id does not fall back to the
    // registered creator.
    EXPECT_FALSE(getStreamParseCreater(Korvex::Component::ClassID("Remote")));
    struct Case {
        int src, dst;
        const char* created;
    } cases[] = {{0, 2, "create CTransformatKX, dstPktType=2"},
                 {1, 3, "create CTransformatKXInterleave, dstPktType=3"},
                 {2, 0, "create CTransformatRtpRaw, dstPktType=0"},
                 {5, 0, "create CTransformatRtpRaw, dstPktType=0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.created);
        // The last two rows expect the same text, so a line left from the row before could satisfy
        // the check. The rows also need the default makers to be installed.
        log.take();
        ITransformat* t = creater->createTransformat(c.src, c.dst);
        ASSERT_NE(nullptr, t);
        EXPECT_TRUE(log.contains(c.created));
        t->release();
    }
}

TEST_F(TransformatsTest, TransformatsMadeTogetherDiffer)
{
    CTransformatKX* a = new CTransformatKX(2);
    Held h1(a);
    CTransformatKX* b = new CTransformatKX(2);
    Held h2(b);
    int same = 0;
    for (int t = 0; t < CTransformat::kMaxTracks; ++t) {
        RtpHeaderInfo x = {}, y = {};
        a->getTrackInfo(t, x);
        b->getTrackInfo(t, y);
        // A track counts as equal only when both ssrc and sequence match. One chance match is
        // tolerated; two would point to shared start values.
        same += x.ssrc == y.ssrc && x.sequence == y.sequence ? 1 : 0;
    }
    EXPECT_LT(same, 2);
}

}  // namespace
