// The data sink with scripted transformats: pending destinations, pass-through,
// fan-out in type order, the creator component's pairs, loss counting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streamsvr_mediasession/data_sink.h"
#include "streamsvr_transformat/streamparsecreater.h"
#include "testsupport/svrlog_capture.h"

namespace Korvex {
namespace StreamSvr {
namespace {

// A transformat that yields `outputs` frames per packet, each the packet's
// first byte plus its number; every call is recorded.
class ScriptedTransformat : public ITransformat {
public:
    explicit ScriptedTransformat(int outputsPerPacket, int parameterResult = 0)
        : outputs(outputsPerPacket), parameter(parameterResult) {}
    int setParameter(const StreamApp::SdpInfo& sdp) override {
        sdpText = sdp.text;
        return parameter;
    }
    int input(int mediaIndex, CMediaFrame& frame) override {
        inputs.push_back(mediaIndex);
        first = frame.getBuffer()[0];
        pending = outputs;
        return outputs > 0 ? 1 : 0;
    }
    int output(int, CMediaFrame& frame) override {
        if (pending == 0) return -1;
        frame = CMediaFrame(16, MEDIA_MEMORY_PACKET);
        const uint8_t byte = static_cast<uint8_t>(first + (outputs - pending));
        frame.putBuffer(&byte, 1);
        --pending;
        return 0;
    }
    void release() override {
        ++*released;
        delete this;
    }
    int setOption(const char* name, int* value, int length) override {
        optionName = name;
        sumVerify = length == 4 ? *value : -1;
        return 0;
    }
    int setMediaAdapter(const Memory::TSharedPtr<IMediaAdapter>& a) override {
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

struct Received {
    int type;
    int mediaIndex;
    std::vector<uint8_t> bytes;
    const unsigned char* buffer;
};

class Consumer {
public:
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

TEST_F(DataSinkTest, PendingDestinationsGetTheirTransformatsAtInit) {
    ASSERT_EQ(0, sink->attach(7, CDataSink::DataProc(&Consumer::type7, &consumer)));
    ASSERT_EQ(0, sink->attach(2, CDataSink::DataProc(&Consumer::type2, &consumer)));
    EXPECT_EQ(-1, sink->attach(7, CDataSink::DataProc(&Consumer::type7, &consumer))) << "twice while pending";
    CMediaFrame packet = rtp(1, 0x80);
    EXPECT_EQ(-1, sink->putPacket(0, packet)) << "not initialised";
    EXPECT_TRUE(factory.asked.empty());
    ASSERT_EQ(0, sink->init(2, sdp, factoryProc(), false));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{2, 7}}), factory.asked);
    EXPECT_EQ(-1, sink->attach(7, CDataSink::DataProc(&Consumer::type7, &consumer))) << "twice when active";
    EXPECT_EQ(0, sink->init(5, sdp, factoryProc(), true)) << "a second init changes nothing";

    ASSERT_EQ(0, sink->putPacket(1, packet));
    // Ascending types: 2 (as it came), then 7 (two outputs).
    ASSERT_EQ(3u, consumer.got.size());
    EXPECT_EQ(2, consumer.got[0].type);
    EXPECT_EQ(7, consumer.got[1].type);
    EXPECT_EQ(0x80, consumer.got[1].bytes[0]);
    EXPECT_EQ(0x81, consumer.got[2].bytes[0]);
    EXPECT_EQ(std::vector<int>{1}, factory.made->inputs);
    RtpHeaderInfo info = {};
    EXPECT_EQ(-1, sink->getTrackInfo(0, info)) << "RTCP is off";
}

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
    ASSERT_EQ(0, bare->init(2, sdp, CDataSink::TransformatCreateProc(), false));
    EXPECT_EQ(-1, bare->attach(7, CDataSink::DataProc(&Consumer::type7, &consumer)));
    bare->destroy();
}

TEST_F(DataSinkTest, DetachReleasesTheTransformat) {
    const int before = ScriptedTransformat::releasedCount;
    ASSERT_EQ(0, sink->init(2, sdp, factoryProc(), false));
    ASSERT_EQ(0, sink->attach(7, CDataSink::DataProc(&Consumer::type7, &consumer)));
    EXPECT_EQ(0, sink->detach(7));
    EXPECT_EQ(before + 1, ScriptedTransformat::releasedCount);
    EXPECT_EQ(-1, sink->detach(7));
    CMediaFrame packet = rtp(1);
    ASSERT_EQ(0, sink->putPacket(0, packet));
    EXPECT_TRUE(consumer.got.empty());
}

// The creator component's pairs, with the concrete transformats replaced by
// scripted ones.
TEST_F(DataSinkTest, CreatorPairsAreConfiguredBeforeUse) {
    ASSERT_EQ(0, initStreamSvrParseCreaterComponent());
    static int parameterResult = 0;
    static ScriptedTransformat* last = nullptr;
    TransformatMakers makers;
    makers.makeRtpRaw = [](int, int) -> ITransformat* { return last = new ScriptedTransformat(1, parameterResult); };
    setTransformatMakers(makers);

    int sumVerify = 3;
    ASSERT_EQ(0, sink->setOption(0, &sumVerify, sizeof(sumVerify)));
    EXPECT_EQ(-1, sink->setOption(1, &sumVerify, sizeof(sumVerify)));
    EXPECT_EQ(-1, sink->setOption(0, nullptr, 4));
    ASSERT_EQ(0, sink->attach(0, CDataSink::DataProc(&Consumer::type0, &consumer)));
    ASSERT_EQ(0, sink->init(2, sdp, CDataSink::TransformatCreateProc(), false));
    ASSERT_NE(nullptr, last);
    EXPECT_EQ("setOptimizingForSumVerify", last->optionName);
    EXPECT_EQ(3, last->sumVerify);
    EXPECT_EQ(sdp.text, last->sdpText);

    class Adapter : public IMediaAdapter {
        int input(int, CMediaFrame&) override { return 0; }
        int output(int, CMediaFrame&) override { return -1; }
    };
    Memory::TSharedPtr<IMediaAdapter> adapter(new Adapter);
    EXPECT_EQ(0, sink->setMediaAdapter(adapter));
    EXPECT_EQ(adapter.get(), last->adapter);
    EXPECT_EQ(-1, sink->setMediaAdapter(adapter)) << "once";

    // A transformat that refuses the track description is released.
    parameterResult = -1;
    const int before = ScriptedTransformat::releasedCount;
    CDataSink* other = CDataSink::create();
    ASSERT_EQ(0, other->attach(0, CDataSink::DataProc(&Consumer::type0, &consumer)));
    EXPECT_EQ(-1, other->init(5, sdp, CDataSink::TransformatCreateProc(), false));
    EXPECT_EQ(before + 1, ScriptedTransformat::releasedCount);
    other->destroy();
    parameterResult = 0;
    setTransformatMakers(TransformatMakers());
    // Without the concrete transformats the pair is not available.
    CDataSink* none = CDataSink::create();
    ASSERT_EQ(0, none->init(2, sdp, CDataSink::TransformatCreateProc(), false));
    EXPECT_EQ(-1, none->attach(0, CDataSink::DataProc(&Consumer::type0, &consumer)));
    none->destroy();
}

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
        CDataSink* s = CDataSink::create();
        ASSERT_EQ(0, s->attach(2, CDataSink::DataProc(&Consumer::type2, &consumer)));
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
        ASSERT_EQ(0, s->getTrackInfo(4, info));
        EXPECT_EQ(0, info.lostRecent);
        EXPECT_EQ(c.lost, info.lostTotal);
        EXPECT_EQ(0u, info.packets);
        EXPECT_EQ(-1, s->getTrackInfo(8, info));
        s->destroy();
    }
}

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
    // Short packets count nothing.
    CMediaFrame tiny(8, MEDIA_MEMORY_PACKET);
    tiny.putBuffer("\x80\x60", 2);
    ASSERT_EQ(0, sink->putPacket(0, tiny));
    ASSERT_EQ(0, sink->getTrackInfo(0, info));
    EXPECT_EQ(0u, info.packets);
}

}  // namespace
}  // namespace StreamSvr
}  // namespace Korvex
