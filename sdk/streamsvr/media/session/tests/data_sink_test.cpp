// The data sink with scripted transformats: pending destinations, pass-through,
// fan-out in type order, the creator component's pairs, loss counting.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include "streamsvr_mediasession/data_sink.h"
#include "streamsvr/sdphelper.h"
#include "streamsvr_streamparser/kxframe.h"
#include "streamsvr_streamparser/streamenc.h"
#include "streamsvr_transformat/streamparsecreater.h"
#include "testsupport/svrlog_capture.h"

namespace Korvex {
namespace StreamSvr {
namespace {

// A transformat that yields `outputs` frames per packet, each the packet's
// first byte plus its number; every call is recorded.
class ScriptedTransformat : public ITransformat {
public:
    // The second argument is what setParameter returns, so a test can script a transformat that
    // refuses its track description by passing -1.
    explicit ScriptedTransformat(int outputsPerPacket, int parameterResult = 0)
        : outputs(outputsPerPacket), parameter(parameterResult) {}
    int setParameter(const StreamApp::SdpInfo& sdp) override {
        sdpText = sdp.text;
        return parameter;
    }
    // Restarts the script for each packet: pending goes back to the full number of outputs, so
    // frames left unread from the packet before are dropped. The result is 1 when output has
    // something to give and 0 when it has not.
    int input(int mediaIndex, CMediaFrame& frame) override {
        inputs.push_back(mediaIndex);
        first = frame.getBuffer()[0];
        pending = outputs;
        return outputs > 0 ? 1 : 0;
    }
    int output(int, CMediaFrame& frame) override {
        // The negative result tells the caller that the packet is used up; without it a loop that
        // drains the transformat would not end.
        if (pending == 0) return -1;
        frame = CMediaFrame(16, MEDIA_MEMORY_PACKET);
        // The outputs are numbered from the packet's first byte. With outputs = 2 and first =
        // 0x80, pending runs 2, 1 and the bytes are 0x80 + 0 and 0x80 + 1, so a test can check
        // both order and origin.
        const uint8_t byte = static_cast<uint8_t>(first + (outputs - pending));
        frame.putBuffer(&byte, 1);
        --pending;
        return 0;
    }
    void release() override {
        // Counted before the object deletes itself. The counter is static, so it can still be read
        // when the transformat is gone.
        ++*released;
        delete this;
    }
    int setOption(const char* name, int* value, int length) override {
        optionName = name;
        // A wrong length is recorded as -1, while the initial -2 means that no option was ever
        // set, so a test can tell the two apart.
        sumVerify = length == 4 ? *value : -1;
        return 0;
    }
    int setMediaAdapter(const Memory::TSharedPtr<IMediaAdapter>& a) override {
        // Keeps the bare address for comparison and takes no share in the adapter, so it must not
        // be used once the adapter's owners are gone.
        adapter = a.get();
        return 0;
    }

    int outputs;
    int parameter;
    int pending = 0;
    uint8_t first = 0;
    std::vector<int> inputs;
    std::string sdpText, optionName;
    int sumVerify = -2;
    IMediaAdapter* adapter = nullptr;
    int* released = &releasedCount;
    static int releasedCount;
};
int ScriptedTransformat::releasedCount = 0;

// One delivery as the consumer saw it. The bytes are copied because the frame belongs to the
// caller; buffer is the address at that moment, good for an identity check but not to be read
// later.
struct Received {
    int type;
    int mediaIndex;
    std::vector<uint8_t> bytes;
    const unsigned char* buffer;
};

class Consumer {
public:
    // The callback carries the media index and the frame but not the destination type, so each
    // type gets a member of its own that adds the number. This is how a test sees in which order
    // the destinations were served.
    int type0(int i, CMediaFrame& f) { return add(0, i, f); }
    int type2(int i, CMediaFrame& f) { return add(2, i, f); }
    int type7(int i, CMediaFrame& f) { return add(7, i, f); }
    int add(int type, int index, CMediaFrame& f) {
        got.push_back({type, index, std::vector<uint8_t>(f.getBuffer(), f.getBuffer() + f.size()), f.getBuffer()});
        return 0;
    }
    std::vector<Received> got;
};

// Factory of the consumer's own pairs.
class Factory {
public:
    // The request is noted before the failure switch is looked at, so refused pairs show up in
    // asked too. The caller takes over the new transformat and ends it with release(); made is a
    // plain pointer to the latest one and dangles after that.
    ITransformat* make(int src, int dst) {
        asked.push_back({src, dst});
        if (fail) return nullptr;
        made = new ScriptedTransformat(outputs);
        return made;
    }
    std::vector<std::pair<int, int>> asked;
    bool fail = false;
    int outputs = 2;
    ScriptedTransformat* made = nullptr;
};

// A bare 12-byte RTP header without payload: version 2 in the top bits of 0x80, payload type 96,
// timestamp 1 and SSRC 2. The sequence number goes in high byte first, so 500 becomes 0x01 0xF4.
CMediaFrame rtp(uint16_t sequence, uint8_t first = 0x80) {
    CMediaFrame f(64, MEDIA_MEMORY_PACKET);
    const uint8_t bytes[12] = {first, 96, uint8_t(sequence >> 8), uint8_t(sequence), 0, 0, 0, 1, 0, 0, 0, 2};
    f.putBuffer(bytes, sizeof(bytes));
    return f;
}

class DataSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        sink = CDataSink::create();
        ASSERT_NE(nullptr, sink);
        sdp.set("v=0\r\nm=video 0 RTP/AVP 96\r\n", 0);
    }
    // GoogleTest runs TearDown even when an assertion in SetUp failed, hence the null check. The
    // sink goes here, before the consumer and factory members that its callbacks point to.
    void TearDown() override {
        if (sink != nullptr) sink->destroy();
    }
    CDataSink::TransformatCreateProc factoryProc() { return CDataSink::TransformatCreateProc(&Factory::make, &factory); }

    testsupport::SvrLogCapture quiet{Korvex::StreamSvr::SVR_LOG_ERR};
    CDataSink* sink = nullptr;
    StreamApp::SdpInfo sdp;
    Consumer consumer;
    Factory factory;
};

// Source type and destination type are both 2, so no transformat is needed: the consumer gets the
// very buffer that was put in, with the media index unchanged, and the factory is not asked.
TEST_F(DataSinkTest, SameTypePassesThePacketItself) {
    ASSERT_EQ(0, sink->attach(2, CDataSink::DataProc(&Consumer::type2, &consumer)));
    ASSERT_EQ(0, sink->init(2, sdp, factoryProc(), false));
    CMediaFrame packet = rtp(1);
    ASSERT_EQ(0, sink->putPacket(3, packet));
    ASSERT_EQ(1u, consumer.got.size());
    EXPECT_EQ(3, consumer.got[0].mediaIndex);
    EXPECT_EQ(packet.getBuffer(), consumer.got[0].buffer) << "not copied";
    EXPECT_TRUE(factory.asked.empty());
}

// Follows destinations attached before init. They wait without a transformat until the source type
// is known, and init then asks the factory for the pairs that need one.
TEST_F(DataSinkTest, PendingDestinationsGetTheirTransformatsAtInit) {
    ASSERT_EQ(0, sink->attach(7, CDataSink::DataProc(&Consumer::type7, &consumer)));
    ASSERT_EQ(0, sink->attach(2, CDataSink::DataProc(&Consumer::type2, &consumer)));
    EXPECT_EQ(-1, sink->attach(7, CDataSink::DataProc(&Consumer::type7, &consumer))) << "twice while pending";
    CMediaFrame packet = rtp(1, 0x80);
    EXPECT_EQ(-1, sink->putPacket(0, packet)) << "not initialised";
    EXPECT_TRUE(factory.asked.empty());
    ASSERT_EQ(0, sink->init(2, sdp, factoryProc(), false));
    // One request, from 2 to 7: destination 2 equals the source and needs none, and the refused
    // second attach of 7 left no extra entry behind.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{2, 7}}), factory.asked);
    EXPECT_EQ(-1, sink->attach(7, CDataSink::DataProc(&Consumer::type7, &consumer))) << "twice when active";
    // The call reports success but its arguments have no effect: the source type stays 2, as the
    // pass-through to type 2 below shows, and the RTCP flag stays false, as getTrackInfo shows at
    // the end.
    EXPECT_EQ(0, sink->init(5, sdp, factoryProc(), true)) << "a second init changes nothing";

    ASSERT_EQ(0, sink->putPacket(1, packet));
    // Ascending types: 2 (as it came), then 7 (two outputs).
    ASSERT_EQ(3u, consumer.got.size());
    EXPECT_EQ(2, consumer.got[0].type);
    EXPECT_EQ(7, consumer.got[1].type);
    EXPECT_EQ(0x80, consumer.got[1].bytes[0]);
    EXPECT_EQ(0x81, consumer.got[2].bytes[0]);
    // The transformat was fed once, with media index 1; the two frames of type 7 come from
    // draining it after that single input.
    EXPECT_EQ(std::vector<int>{1}, factory.made->inputs);
    RtpHeaderInfo info = {};
    EXPECT_EQ(-1, sink->getTrackInfo(0, info)) << "RTCP is off";
}

// Checks both moments at which a missing transformat shows: in init for a destination that was
// waiting, and in attach when the sink is already initialised.
TEST_F(DataSinkTest, FailedTransformatFailsInitAndDropsPackets) {
    factory.fail = true;
    ASSERT_EQ(0, sink->attach(7, CDataSink::DataProc(&Consumer::type7, &consumer)));
    EXPECT_EQ(-1, sink->init(2, sdp, factoryProc(), false));
    EXPECT_FALSE(sink->initialised());
    CMediaFrame packet = rtp(1);
    EXPECT_EQ(-1, sink->putPacket(0, packet));
    EXPECT_TRUE(consumer.got.empty());
    // Without a factory, a pair the creator does not make cannot be had.
    CDataSink* bare = CDataSink::create();
    // With no destination waiting there is nothing to create, so init succeeds even with an empty
    // proc; the failure comes with the attach that follows.
    ASSERT_EQ(0, bare->init(2, sdp, CDataSink::TransformatCreateProc(), false));
    EXPECT_EQ(-1, bare->attach(7, CDataSink::DataProc(&Consumer::type7, &consumer)));
    bare->destroy();
}

TEST_F(DataSinkTest, DetachReleasesTheTransformat) {
    // The counter is shared by all tests in the process, so the check is made against its value at
    // the start and not against zero.
    const int before = ScriptedTransformat::releasedCount;
    ASSERT_EQ(0, sink->init(2, sdp, factoryProc(), false));
    // Attached after init, so the transformat has to be created within this call; detach below
    // then has one to release.
    ASSERT_EQ(0, sink->attach(7, CDataSink::DataProc(&Consumer::type7, &consumer)));
    EXPECT_EQ(0, sink->detach(7));
    EXPECT_EQ(before + 1, ScriptedTransformat::releasedCount);
    EXPECT_EQ(-1, sink->detach(7));
    CMediaFrame packet = rtp(1);
    // A sink without destinations still accepts packets: the result is 0 and nothing is delivered.
    ASSERT_EQ(0, sink->putPacket(0, packet));
    EXPECT_TRUE(consumer.got.empty());
}

// The creator component's pairs, with the concrete transformats replaced by
// scripted ones.
TEST_F(DataSinkTest, CreatorPairsAreConfiguredBeforeUse) {
    ASSERT_EQ(0, initStreamSvrParseCreaterComponent());
    // Both are static so that the lambda below can use them without a capture. It reads
    // parameterResult each time it runs, so a later change applies to the next transformat made.
    static int parameterResult = 0;
    static ScriptedTransformat* last = nullptr;
    TransformatMakers makers;
    makers.makeRtpRaw = [](int, int) -> ITransformat* { return last = new ScriptedTransformat(1, parameterResult); };
    setTransformatMakers(makers);

    int sumVerify = 3;
    // Set while no transformat exists yet. The sink has to keep the value and hand it over when
    // init creates one, which the checks on last confirm. An unknown option number or a null value
    // is refused.
    ASSERT_EQ(0, sink->setOption(0, &sumVerify, sizeof(sumVerify)));
    EXPECT_EQ(-1, sink->setOption(1, &sumVerify, sizeof(sumVerify)));
    EXPECT_EQ(-1, sink->setOption(0, nullptr, 4));
    ASSERT_EQ(0, sink->attach(0, CDataSink::DataProc(&Consumer::type0, &consumer)));
    ASSERT_EQ(0, sink->init(2, sdp, CDataSink::TransformatCreateProc(), false));
    ASSERT_NE(nullptr, last);
    // The option, its value and the track description must all have reached the transformat by the
    // time init returns, before any packet is put in.
    EXPECT_EQ("setOptimizingForSumVerify", last->optionName);
    EXPECT_EQ(3, last->sumVerify);
    EXPECT_EQ(sdp.text, last->sdpText);

    class Adapter : public IMediaAdapter {
        int input(int, CMediaFrame&) override { return 0; }
        int output(int, CMediaFrame&) override { return -1; }
        void destroy() override { delete this; }
    };
    Memory::TSharedPtr<IMediaAdapter> adapter = shareMediaAdapter(new Adapter);
    EXPECT_EQ(0, sink->setMediaAdapter(adapter));
    // The sink passes the adapter on to the transformat that already exists. A second call is
    // refused, even with the same adapter.
    EXPECT_EQ(adapter.get(), last->adapter);
    EXPECT_EQ(-1, sink->setMediaAdapter(adapter)) << "once";

    // A transformat that refuses the track description is released.
    parameterResult = -1;
    const int before = ScriptedTransformat::releasedCount;
    CDataSink* other = CDataSink::create();
    ASSERT_EQ(0, other->attach(0, CDataSink::DataProc(&Consumer::type0, &consumer)));
    // Source type 5 gets its transformat for destination 0 from the same maker. It now answers
    // setParameter with -1, so init fails and must release it, which raises the counter by exactly
    // one; last must not be used from here on.
    EXPECT_EQ(-1, other->init(5, sdp, CDataSink::TransformatCreateProc(), false));
    EXPECT_EQ(before + 1, ScriptedTransformat::releasedCount);
    other->destroy();
    parameterResult = 0;
    // The makers are global, not part of a sink. They are emptied for the next check and set back
    // to the defaults at the end, so that later tests don't run with scripted transformats.
    setTransformatMakers(TransformatMakers());
    // Without the concrete transformats the pair is not available.
    CDataSink* none = CDataSink::create();
    ASSERT_EQ(0, none->init(2, sdp, CDataSink::TransformatCreateProc(), false));
    EXPECT_EQ(-1, none->attach(0, CDataSink::DataProc(&Consumer::type0, &consumer)));
    none->destroy();
    setTransformatMakers(defaultTransformatMakers());
}

// Each case feeds one track and checks the loss derived from the gaps between sequence numbers,
// counted modulo 65536. For 10 then 13 the missing ones are 11 and 12; for 65533 then 2 they are
// 65534, 65535, 0 and 1, which makes 4. A first packet has no predecessor and loses nothing,
// whatever its number. In the late case all of 10 to 13 arrive, yet the total is 2: an arrival out
// of order does not take a counted loss back.
TEST_F(DataSinkTest, LossTable) {
    struct Case {
        const char* name;
        std::vector<uint16_t> sequences;
        int lost;
        uint16_t last;
    } cases[] = {
        {"first packet", {500}, 0, 500},
        {"65535 then 0", {65534, 65535, 0, 1}, 0, 1},
        {"10 then 13", {10, 13}, 2, 13},
        {"a late packet counts as a loss and a jump", {10, 12, 11, 13}, 2, 13},
        {"duplicate", {10, 10, 11}, 0, 11},
        {"from 0 on", {0, 3}, 2, 3},
        {"across the wrap", {65533, 2}, 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sink for each case, so that counters and the last sequence number start afresh.
        CDataSink* s = CDataSink::create();
        ASSERT_EQ(0, s->attach(2, CDataSink::DataProc(&Consumer::type2, &consumer)));
        // The last argument turns the RTCP statistics on; without it getTrackInfo returns -1, as
        // an earlier test shows.
        ASSERT_EQ(0, s->init(2, sdp, CDataSink::TransformatCreateProc(), true));
        for (uint16_t sequence : c.sequences) {
            CMediaFrame packet = rtp(sequence);
            ASSERT_EQ(0, s->putPacket(4, packet));
        }
        RtpHeaderInfo info = {};
        ASSERT_EQ(0, s->getTrackInfo(4, info));
        EXPECT_EQ(c.lost, info.lostRecent);
        EXPECT_EQ(c.lost, info.lostTotal);
        EXPECT_EQ(c.last, info.sequence);
        EXPECT_EQ(c.sequences.size(), info.packets);
        // Reading starts a new interval: the recent loss and the packet count go back to 0, while
        // the total loss is kept. On the first reading both loss figures are the same because
        // nothing was read before.
        ASSERT_EQ(0, s->getTrackInfo(4, info));
        EXPECT_EQ(0, info.lostRecent);
        EXPECT_EQ(c.lost, info.lostTotal);
        EXPECT_EQ(0u, info.packets);
        // No packet came in for media index 8, so there is no track to report on.
        EXPECT_EQ(-1, s->getTrackInfo(8, info));
        s->destroy();
    }
}

// One buffer may hold several RTP packets, each behind a 4-byte head of '$', channel and 16-bit
// length. The statistics must walk from head to head and count each packet, even though source and
// destination types are equal and no transformat takes the buffer apart.
TEST_F(DataSinkTest, InterleavedRunsCountEveryPacket) {
    ASSERT_EQ(0, sink->attach(1, CDataSink::DataProc(&Consumer::type2, &consumer)));
    ASSERT_EQ(0, sink->init(1, sdp, CDataSink::TransformatCreateProc(), true));
    // '$' 0 len=12 | RTP seq 20 | '$' 0 len=12 | RTP seq 23
    std::vector<uint8_t> run;
    for (uint16_t sequence : {20, 23}) {
        const uint8_t head[] = {'$', 0, 0, 12, 0x80, 96, uint8_t(sequence >> 8), uint8_t(sequence), 0, 0, 0, 1,
                                0,   0, 0, 2};
        run.insert(run.end(), head, head + sizeof(head));
    }
    // A last header claiming more than is there, and too short to read.
    const uint8_t tail[] = {'$', 0, 0xff, 0xff, 0x80, 96, 0, 99};
    run.insert(run.end(), tail, tail + sizeof(tail));
    CMediaFrame packet(static_cast<int>(run.size()), MEDIA_MEMORY_PACKET);
    packet.putBuffer(run.data(), static_cast<int>(run.size()));
    ASSERT_EQ(0, sink->putPacket(0, packet));
    RtpHeaderInfo info = {};
    ASSERT_EQ(0, sink->getTrackInfo(0, info));
    EXPECT_EQ(2u, info.packets);
    EXPECT_EQ(2, info.lostRecent);
    EXPECT_EQ(23, info.sequence);
    EXPECT_EQ(2u, info.ssrc) << "the sender's SSRC, for the receiver report";
    // A header in the middle of a run claiming more than is left: the count
    // stops there instead of reading past the packet.
    std::vector<uint8_t> overlong = {'$', 0, 0xff, 0xf0, 0x80, 96, 0, 30, 0, 0, 0, 1, 0, 0, 0, 2};
    overlong.resize(40, 0x24);
    CMediaFrame exact(static_cast<int>(overlong.size()), MEDIA_MEMORY_PACKET);
    exact.putBuffer(overlong.data(), static_cast<int>(overlong.size()));
    ASSERT_EQ(0, sink->putPacket(0, exact));
    ASSERT_EQ(0, sink->getTrackInfo(0, info));
    // Zero and not 2, because the reading before this one reset the count.
    EXPECT_EQ(0u, info.packets);
    // Short packets count nothing.
    CMediaFrame tiny(8, MEDIA_MEMORY_PACKET);
    // Two bytes look like the start of an RTP header but hold no sequence number; the packet is
    // accepted with result 0 and left out of the count.
    tiny.putBuffer("\x80\x60", 2);
    ASSERT_EQ(0, sink->putPacket(0, tiny));
    ASSERT_EQ(0, sink->getTrackInfo(0, info));
    EXPECT_EQ(0u, info.packets);
}

// The creator's own pairs with the real transformats: RTP in, private
// frames out, and private frames back into RTP.
std::vector<uint8_t> esFrame(uint8_t nal, size_t length) {
    std::vector<uint8_t> b(length, 0);
    b[3] = 1;
    b[4] = nal;
    for (size_t i = 5; i < length; ++i) b[i] = static_cast<uint8_t>(i * 11 + nal);
    return b;
}

// Single RTP packets of the frames, as a UDP receiver hands them in.
std::vector<CMediaFrame> rtpPackets(const std::vector<std::vector<uint8_t>>& frames, uint32_t flags) {
    CStreamEnc enc(PACKET_TYPE_FRAME_AUTO, PACKET_TYPE_RTP);
    enc.SetParam(CRtpSendState(flags != 0 ? RTP_ENCODE_PRIVATE_VIDEO : RTP_ENCODE_H264, 96, 100, 0, 0x1234567, 90000,
                               flags, 0, nullptr));
    enc.SetParam(PacketOutputParam{0, '$', 0, 0, 1460});
    std::vector<CMediaFrame> out;
    uint64_t ms = 1000;
    for (const std::vector<uint8_t>& bytes : frames) {
        CMediaFrame f(static_cast<int>(bytes.size()), MEDIA_MEMORY_PACKET);
        f.putBuffer(bytes.data(), static_cast<int>(bytes.size()));
        // The low five bits of the NAL byte are its type: 0x65 gives 5, an IDR slice, and so 'I';
        // 0x41 gives 1 and so 'P'.
        f.setType(bytes.size() > 4 && (bytes[4] & 0x1f) == 5 ? 'I' : 'P');
        f.setTimeStamp(ms += 40, 0);
        // EXPECT and not ASSERT, because GoogleTest's fatal assertions can be used only in
        // functions that return void.
        EXPECT_EQ(STREAM_PARSER_INPUT_READY, enc.Input(f));
        // Output is called until it gives no valid frame, so that nothing is left inside when the
        // next frame goes in. p is replaced by an empty frame each time, so a call does not start
        // from the packet just stored.
        for (CMediaFrame p; enc.Output(p).valid(); p = CMediaFrame()) out.push_back(p);
    }
    return out;
}

// Cuts out what follows the private header, using the header and body lengths that the parser
// reports. The frame must start with a complete header, as the results are used unchecked.
std::vector<uint8_t> bodyOf(const std::vector<uint8_t>& frame) {
    int body = 0;
    const int head = kxframe_header_length(frame.data(), static_cast<int>(frame.size()), &body);
    return std::vector<uint8_t>(frame.begin() + head, frame.begin() + head + body);
}

TEST_F(DataSinkTest, BuiltInPairsWithTheRealTransformats) {
    ASSERT_EQ(0, initStreamSvrParseCreaterComponent());
    setTransformatMakers(defaultTransformatMakers());
    const char* text =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=t\r\nt=0 0\r\n"
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=sendonly\r\na=control:trackID=0\r\n";
    // The receiving side takes the sender's sections by control, the
    // sending side its own by position.
    StreamApp::SdpInfo receiving, sending;
    receiving.set(text, 0);
    receiving.valid = 0;
    sending.set(text, 0);
    sending.valid = 1;
    const std::vector<std::vector<uint8_t>> frames = {esFrame(0x65, 4000), esFrame(0x41, 900), esFrame(0x41, 1200),
                                                      esFrame(0x65, 100)};

    // 2 -> 0: RTP to private frames, each ended by its marker bit.
    CDataSink* in = CDataSink::create();
    Consumer privateFrames;
    ASSERT_EQ(0, in->attach(0, CDataSink::DataProc(&Consumer::type0, &privateFrames)));
    ASSERT_EQ(0, in->init(2, receiving, CDataSink::TransformatCreateProc(), false));
    for (CMediaFrame& p : rtpPackets(frames, 0)) ASSERT_EQ(0, in->putPacket(0, p));
    // The sink can go before the results are checked, since the consumer holds copies of the
    // bytes.
    in->destroy();
    ASSERT_EQ(frames.size(), privateFrames.got.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(0, memcmp(privateFrames.got[i].bytes.data(), "KXAV", 4));
        const std::vector<uint8_t> body = bodyOf(privateFrames.got[i].bytes);
        // The body may be longer than the original frame, so the original is looked for at its
        // end. The size check must come first: with a shorter body the start of the comparison
        // would lie before the buffer.
        ASSERT_GE(body.size(), frames[i].size());
        EXPECT_TRUE(std::equal(frames[i].begin(), frames[i].end(), body.end() - static_cast<long>(frames[i].size())));
    }

    // 0 -> 2 and 1 -> 2: those private frames back into interleaved RTP; the
    // interleaved source skips its 6-byte heads.
    for (int src : {0, 1}) {
        SCOPED_TRACE(src);
        CDataSink* out = CDataSink::create();
        Consumer rtpOut;
        ASSERT_EQ(0, out->attach(2, CDataSink::DataProc(&Consumer::type2, &rtpOut)));
        ASSERT_EQ(0, out->init(src, sending, CDataSink::TransformatCreateProc(), false));
        for (const Received& r : privateFrames.got) {
            if (src == 1) {
                CMediaFrame head(6, MEDIA_MEMORY_PACKET);
                // The length is given explicitly because the string contains zero bytes.
                head.putBuffer("\x24\0\0\0\0\0", 6);
                ASSERT_EQ(0, out->putPacket(0, head));
            }
            CMediaFrame f(static_cast<int>(r.bytes.size()), MEDIA_MEMORY_PACKET);
            f.putBuffer(r.bytes.data(), static_cast<int>(r.bytes.size()));
            f.setType('P');
            ASSERT_EQ(0, out->putPacket(0, f));
        }
        out->destroy();
        // Also shows that the 6-byte heads of source type 1 yield no output: twice as many packets
        // go in there, but the number of buffers stays the same.
        ASSERT_EQ(frames.size(), rtpOut.got.size()) << "one interleaved buffer per frame";
        for (const Received& r : rtpOut.got) {
            EXPECT_EQ('$', r.bytes[0]);
            // Byte 5 is the second byte of the RTP header after the 4-byte interleaved head. Its
            // top bit is the marker, so it is masked off to leave payload type 96.
            EXPECT_EQ(96, r.bytes[5] & 0x7f);
        }
    }

    // 5 -> 0: private frames carried whole come out whole.
    std::vector<std::vector<uint8_t>> whole;
    for (const Received& r : privateFrames.got) whole.push_back(r.bytes);
    CDataSink* unwrap = CDataSink::create();
    Consumer again;
    ASSERT_EQ(0, unwrap->attach(0, CDataSink::DataProc(&Consumer::type0, &again)));
    ASSERT_EQ(0, unwrap->init(5, receiving, CDataSink::TransformatCreateProc(), false));
    // The flag makes rtpPackets choose the private encoding, which matches source type 5; the
    // frames put in are the private frames received above, headers included.
    for (CMediaFrame& p : rtpPackets(whole, RTP_SEND_FLAG_PRIVATE_FRAMES)) ASSERT_EQ(0, unwrap->putPacket(0, p));
    unwrap->destroy();
    ASSERT_EQ(frames.size(), again.got.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        // Just the bodies are compared; the test makes no demand that the private headers be equal
        // byte for byte.
        EXPECT_EQ(bodyOf(privateFrames.got[i].bytes), bodyOf(again.got[i].bytes));
    }
}

}  // namespace
}  // namespace StreamSvr
}  // namespace Korvex
