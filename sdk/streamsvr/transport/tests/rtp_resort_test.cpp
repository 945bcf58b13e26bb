// The RTP reordering component and its use by the UDP transport: the
// component's release order (runs, gaps, wrap, duplicates, jumps, flush),
// the channels that get it, and H.264 frames decoded from datagrams that
// arrived out of order.
#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "component/component.h"
#include "streamsvr/sdphelper.h"
#include "streamsvr_streamparser/kxframe.h"
#include "streamsvr_streamparser/streamdec_rtp.h"
#include "streamsvr_transport/rtp_resort.h"
#include "streamsvr_transport/transport.h"
#include "streamsvr_transport/transport_channel.h"
#include "transport_test_util.h"

using namespace Korvex;
using namespace Korvex::StreamSvr;
using namespace trtest;

namespace {

// The RTP sequence number sits in bytes 2 and 3, high byte first: FF FE reads as 65534.
uint16_t seqOf(const CMediaFrame& f)
{
    return static_cast<uint16_t>((f.getBuffer()[2] << 8) | f.getBuffer()[3]);
}

// Creates the component through the registry, as unregistered code would find it; the result is
// empty when nothing is registered.
Component::TComPtr<IRtpResort> makeResort()
{
    return Component::createComponentObject<IRtpResort>(Component::ClassID("Local"),
                                                        Component::defaultServerInfo());
}

// Offers one packet as the transport does; the sequence numbers handed out,
// space separated, or "." when none.
std::string offer(IRtpResort& r, const Bytes& bytes, bool* flushed = nullptr)
{
    RtpResortPacket p;
    p.frame = frameOf(bytes);
    // Asked first, so that a datagram which is not RTP does not reach input(), where its bytes
    // would be taken for a sequence number.
    if (r.bypass(p)) {
        return "bypass";
    }
    int status = IRtpResort::statusHeld;
    r.input(p, status);
    if (flushed) {
        *flushed = status == IRtpResort::statusFlush;
    }
    std::ostringstream out;
    if (status != IRtpResort::statusHeld) {
        RtpResortPacket o;
        // One input can free a whole run, so output is drained until it returns false. Passing the
        // flush flag lets it hand out packets behind gaps as well.
        while (r.output(o, status == IRtpResort::statusFlush)) {
            EXPECT_GT(o.first, 0);
            out << (out.tellp() > 0 ? " " : "") << seqOf(o.frame);
            // Each round starts from an empty packet, so nothing of the previous one is carried
            // into the next output call.
            o = RtpResortPacket();
        }
    }
    return out.tellp() > 0 ? out.str() : ".";
}

class ResortTest : public ::testing::Test {
protected:
    void SetUp() override { quietLog(); }
    void TearDown() override
    {
        // The registration is global and would otherwise decide whether channels in the next test
        // reorder.
        unregisterRtpResortComponent();
        EXPECT_TRUE(waitFor([] { return CTransport::liveCount() == 0; }));
    }
};

TEST_F(ResortTest, ReleasesInSequenceOrder)
{
    struct Case {
        const char* name;
        // Counted in sequence numbers from the missing packet, not in packets held. With window 4
        // and 2 missing, the arrival of 6 (2 + 4) gives the gap up, even in the two-gap case where
        // just 3, 5 and 6 are held.
        int window;
        // The first packet is held until a second one settles where the stream starts: 2 then 1
        // releases "1 2", while 1 then 3 releases 1 and keeps 3 waiting for 2.
        std::vector<int> seqs;
        std::vector<std::string> released;  // after each packet
    } cases[] = {
        {"in order", 4, {1, 2, 3}, {".", "1 2", "3"}},
        {"the first packet waits for an older second", 4, {2, 1, 3}, {".", "1 2", "3"}},
        {"an older second with a gap before the first", 4, {5, 3, 4, 6}, {".", "3", "4 5", "6"}},
        {"swapped pairs", 4, {1, 3, 2, 5, 4}, {".", "1", "2 3", ".", "4 5"}},
        {"reversed within the window", 4, {10, 13, 12, 11}, {".", "10", ".", "11 12 13"}},
        {"a gap that never fills goes at the window end", 4, {1, 3, 4, 5, 6, 7},
         {".", "1", ".", ".", "3 4 5 6", "7"}},
        {"a packet after the given-up gap is dropped", 4, {1, 3, 4, 5, 6, 2, 7},
         {".", "1", ".", ".", "3 4 5 6", ".", "7"}},
        {"two gaps: only the oldest is given up", 4, {1, 3, 5, 6, 4}, {".", "1", ".", "3", "4 5 6"}},
        {"wrap at 65535", 4, {65534, 0, 65535, 1}, {".", "65534", "65535 0", "1"}},
        {"gap across the wrap", 3, {65534, 0, 1, 2}, {".", "65534", ".", "0 1 2"}},
        {"duplicates", 4, {1, 2, 2, 4, 4, 3, 3}, {".", "1 2", ".", ".", ".", "3 4", "."}},
        {"a jump forward is a new stream", 4, {1, 3, 1000, 1001}, {".", "1", "3 1000", "1001"}},
        {"a jump back is a new stream", 4, {1000, 1002, 5, 6}, {".", "1000", "1002 5", "6"}},
    };
    for (const Case& c : cases) {
        // Registering again applies this case's window, and the component created next starts with
        // no history from the case before.
        registerRtpResortComponent(c.window);
        Component::TComPtr<IRtpResort> r = makeResort();
        ASSERT_TRUE(r) << c.name;
        for (size_t i = 0; i < c.seqs.size(); ++i) {
            EXPECT_EQ(offer(*r.get(), rtpPacket(4, 1, static_cast<uint16_t>(c.seqs[i]))), c.released[i])
                << c.name << ", packet " << i;
        }
    }
}

TEST_F(ResortTest, FlushHandsOutEverythingHeldInOrder)
{
    registerRtpResortComponent(8);
    Component::TComPtr<IRtpResort> r = makeResort();
    ASSERT_TRUE(r);
    bool flushed = false;
    EXPECT_EQ(offer(*r.get(), rtpPacket(4, 1, 1)), ".");
    EXPECT_EQ(offer(*r.get(), rtpPacket(4, 1, 6)), "1");
    EXPECT_EQ(offer(*r.get(), rtpPacket(4, 1, 4)), ".");
    // 9000 is too far from 2, the number awaited, to be the same stream. The held 4 and 6 come out
    // first, without waiting for 2, 3 or 5, and then 9000 itself.
    EXPECT_EQ(offer(*r.get(), rtpPacket(4, 1, 9000), &flushed), "4 6 9000");
    EXPECT_TRUE(flushed);

    // 9001 is awaited after the flush, so 9003 and then 9002 are held.
    EXPECT_EQ(offer(*r.get(), rtpPacket(4, 1, 9003)), ".");
    EXPECT_EQ(offer(*r.get(), rtpPacket(4, 1, 9002)), ".");
    std::vector<int> out;
    RtpResortPacket o;
    // Flushing also works without a new packet: output with true empties the component, in order,
    // and then returns false.
    while (r->output(o, true)) {
        out.push_back(seqOf(o.frame));
    }
    EXPECT_EQ(out, (std::vector<int>{9002, 9003}));
    EXPECT_FALSE(r->output(o, true));
    EXPECT_EQ(offer(*r.get(), rtpPacket(4, 1, 9004)), "9004") << "goes on after the flushed packets";
}

TEST_F(ResortTest, NonRtpDatagramsBypass)
{
    registerRtpResortComponent();
    Component::TComPtr<IRtpResort> r = makeResort();
    ASSERT_TRUE(r);
    EXPECT_EQ(offer(*r.get(), Bytes{0x80, 1, 2}), "bypass") << "shorter than a header";
    Bytes v1 = rtpPacket(4, 1, 5);
    // The version is in the top two bits, so 0x40 means version 1.
    v1[0] = 0x40;
    EXPECT_EQ(offer(*r.get(), v1), "bypass") << "not version 2";
    // Held like any first packet: the bypassed datagram above also carried 5, yet left no trace in
    // the component.
    EXPECT_EQ(offer(*r.get(), rtpPacket(4, 1, 5)), ".");
    EXPECT_EQ(offer(*r.get(), rtpPacket(4, 1, 6)), "5 6");
}

TEST_F(ResortTest, NoComponentWithoutRegistration)
{
    // Registered first, so the empty result below shows that unregistering removes the component.
    registerRtpResortComponent();
    unregisterRtpResortComponent();
    EXPECT_FALSE(makeResort());
}

// Keeps the delivered frames in arrival order. The lock is needed because the test polls size()
// while datagrams are still coming in.
class Received {
public:
    void onMedia(int, CMediaFrame& frame)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_frames.push_back(frame);
    }
    void onException(int) {}
    std::vector<CMediaFrame> frames()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_frames;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_frames.size();
    }

private:
    std::mutex m_lock;
    std::vector<CMediaFrame> m_frames;
};

// A UDP channel receiving on its own port.
struct Listening {
    int fd;
    uint16_t port;
    CTransportChannelIndepent* ch;
    Received rec;
    explicit Listening(int channel)
    {
        fd = udpSocket();
        port = localPort(fd);
        ch = CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendRecv);
        // The callbacks are in place before addDataChannel gives the channel its socket, so the
        // first datagram already has a receiver.
        ch->setMediaCallback(ChannelMediaProc(&Received::onMedia, &rec));
        ch->setExceptionCallback(ChannelExceptionProc(&Received::onException, &rec));
        EXPECT_EQ(ch->addDataChannel(fd, channel, nullptr, 0, true), 0);
    }
    // The body runs before the members are destroyed, so the channel is gone before rec, which its
    // callbacks point to.
    ~Listening() { ch->destroy(); }
};

std::vector<int> sequences(const std::vector<CMediaFrame>& frames)
{
    std::vector<int> out;
    for (const CMediaFrame& f : frames) {
        out.push_back(seqOf(f));
    }
    return out;
}

TEST_F(ResortTest, OnlyEvenChannelsOfARegisteredFactoryReorder)
{
    int peer = udpSocket();
    // One swapped pair. In a reordering channel 12 releases 10, 11 releases itself and 12, and 13
    // follows at once, so nothing is left held and waiting for the full count below is enough.
    const std::vector<int> sent = {10, 12, 11, 13};
    struct Case {
        bool registered;
        int channel;
        std::vector<int> got;
    } cases[] = {
        {true, 2, {10, 11, 12, 13}},
        {true, 0, {10, 11, 12, 13}},
        {true, 3, sent},  // RTCP port
        {false, 2, sent},
    };
    for (const Case& c : cases) {
        // Set before the channel is created, as it decides whether the channel has a component to
        // reorder with.
        if (c.registered) {
            registerRtpResortComponent();
        } else {
            unregisterRtpResortComponent();
        }
        Listening l(c.channel);
        for (int s : sent) {
            sendTo(peer, l.port, rtpPacket(8, 7, static_cast<uint16_t>(s)));
        }
        ASSERT_TRUE(waitFor([&] { return l.rec.size() == sent.size(); })) << c.channel;
        EXPECT_EQ(sequences(l.rec.frames()), c.got) << "channel " << c.channel << " registered " << c.registered;
    }
    close(peer);
}

// H.264 over RTP: an IDR frame (parameter sets and a slice cut into FU-A
// fragments) and P frames of three fragments each, 40 ms apart.
struct H264Stream {
    std::vector<Bytes> packets;
    explicit H264Stream(int frames, uint16_t firstSeq)
    {
        const Bytes sps = {0x67, 0x42, 0xC0, 0x0D, 0xD9, 0x01, 0x41, 0xFB, 0x01, 0x10, 0x00, 0x00,
                           0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xF1, 0x42, 0x99, 0x20};
        const Bytes pps = {0x68, 0xCB, 0x83, 0xCB, 0x20};
        uint16_t seq = firstSeq;
        for (int f = 0; f < frames; ++f) {
            // 3600 ticks of the 90000 Hz video clock are 40 ms.
            const uint32_t ts = 1000 + static_cast<uint32_t>(f) * 3600;
            // The low five bits of the first byte are the NAL type: 0x65 is type 5, an IDR slice,
            // and 0x41 is type 1, a non-IDR slice.
            Bytes slice = f == 0 ? Bytes{0x65, 0x88, 0x84, 0x00, 0x33} : Bytes{0x41, 0xE0, 0x11, 0x22};
            for (int i = 0; i < 300; ++i) {
                // The value depends on position and frame, so a fragment put in the wrong place or
                // frame changes the decoded body.
                slice.push_back(static_cast<uint8_t>(i * 13 + f));
            }
            if (f == 0) {
                add(seq++, ts, false, sps);
                add(seq++, ts, false, pps);
            }
            const size_t piece = 100;
            // Starts at 1 because the NAL header byte is not sent as payload; the two FU bytes
            // carry its bits. A slice of 305 bytes leaves 304, cut into pieces of 100, 100, 100
            // and 4.
            for (size_t from = 1; from < slice.size(); from += piece) {
                const size_t to = std::min(slice.size(), from + piece);
                const bool end = to == slice.size();
                // The first byte keeps the top three bits and sets type 28 (FU-A); the second
                // holds start bit, end bit and the real type. For 0x65 that is 7C 85 on the first
                // piece, 7C 05 in the middle and 7C 45 on the last.
                Bytes fu = {static_cast<uint8_t>((slice[0] & 0xE0) | 28),
                            static_cast<uint8_t>((from == 1 ? 0x80 : 0) | (end ? 0x40 : 0) | (slice[0] & 0x1F))};
                fu.insert(fu.end(), slice.begin() + static_cast<long>(from), slice.begin() + static_cast<long>(to));
                // Only the last fragment gets the marker bit, which ends the frame. The 16-bit seq
                // wraps from 65535 to 0 by itself.
                add(seq++, ts, end, fu);
            }
        }
    }
    void add(uint16_t seq, uint32_t ts, bool marker, const Bytes& payload)
    {
        // Starts from a bare 12-byte header; the payload type and the big-endian timestamp in
        // bytes 4 to 7 are then overwritten.
        Bytes b = rtpPacket(0, 0x5A5A0001, seq);
        b[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | 96);
        for (int s = 0; s < 4; ++s) {
            b[4 + s] = static_cast<uint8_t>(ts >> (24 - 8 * s));
        }
        b.insert(b.end(), payload.begin(), payload.end());
        packets.push_back(b);
    }
};

// Equality covers body, type and time, so a frame assembled correctly but stamped wrongly still
// counts as different.
struct DecodedFrame {
    Bytes body;
    int type;
    uint64_t ms;
    bool operator==(const DecodedFrame& o) const { return body == o.body && type == o.type && ms == o.ms; }
};

// Runs packets through the RTP decoder in the given order and unwraps each private frame it
// yields. Both the expected and the tested sequence pass through here, so a difference can only
// come from the packet order.
std::vector<DecodedFrame> decode(const std::vector<CMediaFrame>& packets)
{
    CStreamDecRtp dec(PACKET_TYPE_RTP, PACKET_TYPE_PRIVATE_FRAME);
    RtpDecodeParam p = {};
    p.encodeType = RTP_ENCODE_H264;
    p.payloadType = 96;
    p.encodeCode = 2;
    p.video.frameRate = 25;
    p.video.clockRate = 90000;
    EXPECT_EQ(dec.SetParam(p), 0);
    std::vector<CMediaFrame> kept = packets;  // the decoder refers to their bytes
    std::vector<DecodedFrame> out;
    for (CMediaFrame& f : kept) {
        if (dec.Input(f) != STREAM_PARSER_INPUT_READY) {
            continue;
        }
        // Drained until an invalid frame comes back, since one input may complete more than one
        // frame.
        for (;;) {
            CMediaFrame o;
            dec.Output(o);
            if (!o.valid()) {
                break;
            }
            KxFrameInfo info;
            EXPECT_EQ(kxframe_parse(o.getBuffer(), static_cast<int>(o.size()), &info), KXFRAME_OK);
            // The body is copied because o is gone after this round.
            out.push_back({Bytes(o.getBuffer() + info.headerLength,
                                 o.getBuffer() + info.headerLength + info.bodyLength),
                           o.getType(), o.getTimeStamp(0)});
        }
    }
    return out;
}

TEST_F(ResortTest, ReorderedH264PacketsDecodeToTheInOrderFrames)
{
    // Across the sequence wrap, so that the wrap is on the path too.
    H264Stream stream(6, 65530);
    std::vector<CMediaFrame> inOrder;
    for (const Bytes& b : stream.packets) {
        inOrder.push_back(frameOf(b));
    }
    // The reference result. The IDR frame's six packets take 65530 to 65535, so the first P frame
    // starts at sequence number 0.
    const std::vector<DecodedFrame> expected = decode(inOrder);
    ASSERT_EQ(expected.size(), 6u);
    EXPECT_EQ(expected[0].type, 'I');
    EXPECT_EQ(expected[5].type, 'P');
    EXPECT_EQ(expected[5].ms - expected[4].ms, 40u);

    // Swap neighbours, move one packet three places later and one fragment
    // to the end of its frame's successor: all within the window.
    std::vector<Bytes> shuffled = stream.packets;
    // Swaps 0 with 1, 4 with 5 and so on. The stream's first packet therefore arrives second,
    // which works because the component holds back the first arrival.
    for (size_t i = 0; i + 1 < shuffled.size(); i += 4) {
        std::swap(shuffled[i], shuffled[i + 1]);
    }
    std::rotate(shuffled.begin() + 6, shuffled.begin() + 7, shuffled.begin() + 10);
    // Index 9 now holds the packet that the line above moved there from 6, so sequence number 0
    // ends up at 16, ten places late. Sequence number 11 arrives before it, and the default window
    // has to reach beyond that.
    std::rotate(shuffled.begin() + 9, shuffled.begin() + 10, shuffled.begin() + 17);
    ASSERT_NE(shuffled, stream.packets);
    std::vector<CMediaFrame> direct;
    for (const Bytes& b : shuffled) {
        direct.push_back(frameOf(b));
    }
    EXPECT_NE(decode(direct), expected) << "the shuffle must hurt an unordered path";

    registerRtpResortComponent();
    int peer = udpSocket();
    // An even channel, so its packets are reordered.
    Listening l(2);
    for (const Bytes& b : shuffled) {
        sendTo(peer, l.port, b);
    }
    // All 26 packets must come out without a flush. The last two arrive swapped, and the second of
    // them releases both.
    ASSERT_TRUE(waitFor([&] { return l.rec.size() == stream.packets.size(); }));
    const std::vector<CMediaFrame> got = l.rec.frames();
    EXPECT_EQ(decode(got), expected);
    close(peer);
}

}  // namespace
