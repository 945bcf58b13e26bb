// The transformat base routes frames through its per-track parsers and the
// media adapter; the creator component picks the transformat by source type.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/error.h"
#include "testsupport/svrlog_capture.h"
#include "streamsvr_streamparser/streamparser.h"
#include "streamsvr_transformat/streamparsecreater.h"

using namespace Korvex::StreamSvr;
using Korvex::Memory::TSharedPtr;

namespace {

// The marker goes through a cast to one byte, so a test must use 0 to 255 to read it back with
// markerOf. Type 'P' is not arbitrary: the failure log line checked further down prints it.
CMediaFrame frameWith(int marker)
{
    CMediaFrame f(16, MEDIA_MEMORY_PACKET);
    const uint8_t b[4] = {static_cast<uint8_t>(marker), 0, 0, 0};
    f.putBuffer(b, 4);
    f.setType('P');
    return f;
}

// Gives -1 for an invalid or empty frame, a value no stored byte can have, so "emptied" stays
// distinct from marker 0.
int markerOf(const CMediaFrame& f)
{
    return f.valid() && f.size() > 0 ? f.getBuffer()[0] : -1;
}

// A parser that answers a scripted Input result and records what it saw.
class FakeParser : public CStreamParser {
public:
    // The pair 1 and 5 is the one the ParserCreation test uses for RTP to raw frames.
    FakeParser() : CStreamParser(1, 5) {}
    int Input(CMediaFrame& frame) override
    {
        // Recorded before the scripted result is returned, so inputs that end in failure are
        // counted as well.
        inputs.push_back(markerOf(frame));
        return result;
    }
    CMediaFrame& Output(CMediaFrame& frame) override
    {
        // The pending frame is handed out once. Its place is taken by an empty frame, so a second
        // Output without new data gives an invalid frame, which the transformat reports as -1.
        frame = pending;
        pending = CMediaFrame();
        return frame;
    }
    // Counted so that tests can check that a failed Input makes the transformat reset its parser.
    void Reset() override { ++resets; }

    int result = STREAM_PARSER_INPUT_READY;
    std::vector<int> inputs;
    CMediaFrame pending;
    int resets = 0;
};

// Answers a scripted result and hands out a frame marked 99.
class FakeAdapter : public IMediaAdapter {
public:
    int input(int mediaIndex, CMediaFrame& frame) override
    {
        // Keeps the index the transformat passed in, which is derived from the channel and is not
        // the track id.
        seen.push_back(mediaIndex);
        return result;
    }
    int output(int, CMediaFrame& frame) override
    {
        // With gives off the frame is left as it was, so whatever a test then finds in it was done
        // by the transformat.
        if (!gives) {
            return -1;
        }
        frame = frameWith(99);
        return 1;
    }
    // Deletes the object itself, so an adapter must come from new and never live on the stack.
    void destroy() override { delete this; }
    int result = 1;
    bool gives = true;
    std::vector<int> seen;
};

// A transformat with fake parsers installed the way subclasses install real
// ones.
class TestTransformat : public CTransformat {
public:
    explicit TestTransformat(int dst, int src = 2)
    {
        // The base takes no types in its constructor, so they are written to its members here,
        // before a test sends the first frame.
        m_dst_type = dst;
        m_src_type = src;
    }
    // The slot's shared pointer owns the parser. The raw pointer returned is for scripting and
    // inspection and is valid while the transformat keeps that slot. The index is not checked, so
    // it must lie inside the track table.
    FakeParser* install(int index)
    {
        FakeParser* p = new FakeParser;
        m_stream_parser[index] = TSharedPtr<CStreamParser>(p);
        return p;
    }
    int makeParser(int index, int src, int dst) { return createStreamParser(index, src, dst); }
    bool hasParser(int index) const { return static_cast<bool>(m_stream_parser[index]); }
    int packetSize() const { return m_pkt_size; }
    int sumOption() const { return m_optimizing_sum; }
    int srcType() const { return m_src_type; }
    int dstType() const { return m_dst_type; }
};

class TransformatTest : public ::testing::Test {
protected:
    // The capture belongs to the fixture, which gtest builds anew for each test, so counts do not
    // carry over from one test to the next.
    int countLogged(const std::string& text) const { return m_log.count(text); }
    testsupport::SvrLogCapture m_log;
};

// The three makers leave different source types behind (0, 1 and 100 + src), so the creator test
// can tell which of them was called and with what. Source 5, for example, shows up as 105.
ITransformat* makeKX(int dst)
{
    return new TestTransformat(dst, 0);
}
ITransformat* makeKXInterleave(int dst)
{
    return new TestTransformat(dst, 1);
}
ITransformat* makeRtpRaw(int dst, int src)
{
    return new TestTransformat(dst, 100 + src);
}

}  // namespace

// Sources 0 and 1 each have a maker of their own, 2 and 5 share the RTP one, and the rest give
// null. The gap at 3 and 4 and the values just outside, -1 and 6, are tried too.
TEST_F(TransformatTest, CreatorRoutesBySourceType)
{
    ASSERT_EQ(initStreamSvrParseCreaterComponent(), 0);
    EXPECT_EQ(countLogged("initStreamSvrParseCreaterComponent"), 1);
    auto creater = Korvex::Component::createComponentObject<IStreamParseCreater>();
    ASSERT_TRUE(creater);
    EXPECT_STREQ(creater->getVersion().name, "IStreamSvrStreamParseCreater");

    TransformatMakers table;
    table.makeKX = &makeKX;
    table.makeKXInterleave = &makeKXInterleave;
    table.makeRtpRaw = &makeRtpRaw;
    // The table is process-wide state. The ASSERTs stand before this line, so none of them can end
    // the test with the fake makers still installed.
    setTransformatMakers(table);
    struct Case {
        int src;
        int dst;
        bool made;
        int srcSeen;  // source type the transformat got: 0/1 KX kinds, 100 + src RTP
    } cases[] = {
        {0, 5, true, 0}, {1, 2, true, 1}, {2, 7, true, 102}, {5, 0, true, 105},
        {3, 5, false, 0}, {4, 5, false, 0}, {-1, 5, false, 0}, {6, 5, false, 0},
    };
    for (const Case& c : cases) {
        ITransformat* t = creater->createTransformat(c.src, c.dst);
        EXPECT_EQ(t != nullptr, c.made) << c.src;
        if (t != nullptr) {
            // The downcast holds because the makers in this table build nothing but
            // TestTransformat.
            TestTransformat* made = static_cast<TestTransformat*>(t);
            EXPECT_EQ(made->srcType(), c.srcSeen) << c.src;
            EXPECT_EQ(made->dstType(), c.dst) << c.src;
            // The caller owns what the creator returns and has to release it.
            t->release();
        }
    }
    EXPECT_EQ(countLogged("undefined src type: 3\n"), 1);
    // Without makers nothing is made, and it says so.
    setTransformatMakers(TransformatMakers());
    EXPECT_EQ(creater->createTransformat(0, 5), nullptr);
    EXPECT_EQ(countLogged("no transformat for src type: 0"), 1);
    // Puts the real makers back, since tests that run later in the same process create concrete
    // transformats through the same table.
    setTransformatMakers(defaultTransformatMakers());
}

TEST_F(TransformatTest, InterfaceDefaultRefusesCreation)
{
    // Leaves createTransformat alone, so the call below reaches the interface's own default.
    class Bare : public IStreamParseCreater {
    public:
        void destroy() override { delete this; }
        Korvex::Ravud::CVersion getVersion() const override
        {
            return Korvex::Ravud::CVersion("bare", 1, 0, 0, "", "");
        }
    };
    Bare* bare = new Bare;
    // Cleared first, so the code read afterwards must have been set by the call under test.
    Korvex::Ravud::setLastError(0);
    EXPECT_EQ(bare->createTransformat(0, 5), nullptr);
    EXPECT_EQ(Korvex::Ravud::getLastError(), 0x10030010u);
    bare->destroy();
}

TEST_F(TransformatTest, InputRoutesThroughTheParser)
{
    // The fake's result is translated for the caller: ready becomes 1, taken becomes 0, and both
    // failed and no data become -1.
    TestTransformat t(5);
    FakeParser* parser = t.install(2);
    CMediaFrame frame = frameWith(7);
    struct Case {
        int parserResult;
        int expected;
    } cases[] = {{STREAM_PARSER_INPUT_READY, 1}, {STREAM_PARSER_TAKEN, 0},
                 {STREAM_PARSER_FAILED, -1}, {STREAM_PARSER_NO_DATA, -1}};
    for (const Case& c : cases) {
        parser->result = c.parserResult;
        EXPECT_EQ(t.input(2, frame), c.expected) << c.parserResult;
    }
    // Two of the four results were failures and each caused one reset. The frame itself reached
    // the parser all four times.
    EXPECT_EQ(parser->resets, 2);
    EXPECT_EQ(parser->inputs, std::vector<int>(4, 7));

    CMediaFrame empty;
    EXPECT_EQ(t.input(2, empty), -1);
    EXPECT_EQ(countLogged("Mediaframe is NULL, igored"), 1);
    EXPECT_EQ(t.input(8, frame), -1);
    EXPECT_EQ(t.input(-1, frame), -1);
    EXPECT_EQ(countLogged("out of range"), 2);
    // Index 3 is inside the table but has no parser. That is answered with 0 and a log line,
    // unlike the -1 for an index out of range.
    EXPECT_EQ(t.input(3, frame), 0);
    EXPECT_EQ(countLogged("media index 3 no stream parser create."), 1);
}

TEST_F(TransformatTest, FrameAutoUsesTrackZero)
{
    TestTransformat t(CTransformat::kDstFrameAuto);
    FakeParser* zero = t.install(0);
    // Installed on the track the caller names, to show that it is passed over in favour of track 0
    // for both input and output.
    FakeParser* three = t.install(3);
    CMediaFrame frame = frameWith(3);
    EXPECT_EQ(t.input(3, frame), 1);
    EXPECT_EQ(zero->inputs.size(), 1u);
    EXPECT_TRUE(three->inputs.empty());
    zero->pending = frameWith(42);
    CMediaFrame out;
    EXPECT_EQ(t.output(3, out), 0);
    EXPECT_EQ(markerOf(out), 42);
}

TEST_F(TransformatTest, InputFailuresAreLoggedEvery256th)
{
    TestTransformat t(1);
    FakeParser* parser = t.install(0);
    parser->result = STREAM_PARSER_FAILED;
    CMediaFrame frame = frameWith(1);
    // 300 lies between 256 and 512, so one line is due. Logging the first failure as well would
    // give two, at the 1st and the 257th. The resets are not thinned out and follow every failure.
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(t.input(0, frame), -1);
    }
    EXPECT_EQ(countLogged("MediaFrame Input fail, ret:4, frame_type = P ."), 1);
    EXPECT_EQ(parser->resets, 300);
}

TEST_F(TransformatTest, AdapterFiltersRawFrameInput)
{
    struct Case {
        int dst;
        int adapterResult;
        bool gives;
        int expected;
        int parserSaw;  // marker of the frame the parser got; -2: none
    } cases[] = {
        {5, 1, true, 1, 99},   {5, 0, true, 1, 7},    {5, -1, true, 1, 7},
        {5, 2, true, 1, 7},    {5, 1, false, -1, -2}, {2, 1, true, 1, 7},
    };
    for (const Case& c : cases) {
        TestTransformat t(c.dst);
        // Channel 6 makes the adapter see index 6 / 2 = 3 while the track stays 1, so mixing up
        // the two numbers would show.
        t.setTrackEnable(1, 6);
        FakeParser* parser = t.install(1);
        auto* adapter = new FakeAdapter;
        adapter->result = c.adapterResult;
        adapter->gives = c.gives;
        t.setMediaAdapter(TSharedPtr<IMediaAdapter>(adapter));
        CMediaFrame frame = frameWith(7);
        EXPECT_EQ(t.input(1, frame), c.expected) << c.dst << "/" << c.adapterResult;
        if (c.parserSaw == -2) {
            EXPECT_TRUE(parser->inputs.empty());
        } else {
            ASSERT_EQ(parser->inputs.size(), 1u);
            EXPECT_EQ(parser->inputs[0], c.parserSaw) << c.dst << "/" << c.adapterResult;
        }
        if (c.dst == 5) {
            ASSERT_EQ(adapter->seen.size(), 1u);
            EXPECT_EQ(adapter->seen[0], 3);  // channel 6 / 2
        } else {
            EXPECT_TRUE(adapter->seen.empty());
        }
    }
    EXPECT_EQ(countLogged("decode ret = 2 for index = 1"), 1);
    // The number in this line is the adapter's index 3, whereas the line above it carries track 1.
    EXPECT_EQ(countLogged("get encrypted data failed for trackId[3]"), 1);
}

TEST_F(TransformatTest, AdapterFiltersPrivateFrameOutput)
{
    struct Case {
        int adapterResult;
        bool gives;
        int expected;
        // The parser's own frame, marked 11, does not reach the caller in any row.
        int outMarker;  // -1: emptied; 5: the caller's frame untouched
    } cases[] = {{1, true, 0, 99}, {0, true, 0, 5}, {-1, true, 0, 5}, {1, false, -1, -1}};
    for (const Case& c : cases) {
        TestTransformat t(CTransformat::kDstPrivateFrame);
        FakeParser* parser = t.install(0);
        auto* adapter = new FakeAdapter;
        adapter->result = c.adapterResult;
        adapter->gives = c.gives;
        t.setMediaAdapter(TSharedPtr<IMediaAdapter>(adapter));
        // Refilled for each transformat, because without a parser frame output already ends in -1.
        parser->pending = frameWith(11);
        CMediaFrame out = frameWith(5);
        EXPECT_EQ(t.output(0, out), c.expected) << c.adapterResult;
        EXPECT_EQ(markerOf(out), c.outMarker) << c.adapterResult;
    }
    // Nothing from the parser, or no parser at all.
    TestTransformat t(1);
    t.install(0);
    CMediaFrame out;
    EXPECT_EQ(t.output(0, out), -1);
    EXPECT_EQ(t.output(4, out), -1);
    EXPECT_EQ(t.output(9, out), -1);
    // Index 4 has a free slot and is logged this way; 9 is outside the table and adds no such
    // line.
    EXPECT_EQ(countLogged("m_stream_parser for index = 4 invalid"), 1);
    EXPECT_EQ(countLogged("get unencrpt data failed for mediaIndex[0]"), 1);
}

TEST_F(TransformatTest, TrackRecords)
{
    TestTransformat t(1);
    RtpHeaderInfo info;
    for (int id = 0; id < CTransformat::kMaxTracks; ++id) {
        ASSERT_EQ(t.getTrackInfo(id, info), 0);
        EXPECT_EQ(info.trackId, -1);
        EXPECT_LE(info.ssrc, 32767u);
    }
    // 0x104 is stored as channel 4, its low byte. The second call also returns 0 but changes
    // nothing.
    EXPECT_EQ(t.setTrackEnable(2, 0x104), 0);
    EXPECT_EQ(t.setTrackEnable(2, 6), 0);  // the first enabling stays
    ASSERT_EQ(t.getTrackInfo(2, info), 0);
    EXPECT_EQ(info.trackId, 2);
    EXPECT_EQ(info.channel, 4);
    // Ids outside the table are refused, not read.
    for (int id : {-1, 8, 1000}) {
        EXPECT_EQ(t.getTrackInfo(id, info), -1) << id;
        EXPECT_EQ(t.setTrackEnable(id, 0), -1) << id;
    }
    // Each transformat draws its own values.
    TestTransformat other(1);
    int same = 0;
    for (int id = 0; id < CTransformat::kMaxTracks; ++id) {
        RtpHeaderInfo a, b;
        t.getTrackInfo(id, a);
        other.getTrackInfo(id, b);
        same += a.ssrc == b.ssrc;
    }
    // Single values may coincide by chance, so the test fails only if all eight tracks match.
    EXPECT_LT(same, 8);
}

TEST_F(TransformatTest, Options)
{
    TestTransformat t(1);
    int value = 0;
    EXPECT_EQ(t.setOption(nullptr, &value, 4), -1);
    EXPECT_EQ(t.setOption("PKTSIZE", nullptr, 4), -1);
    EXPECT_EQ(countLogged("invalid parameter"), 2);
    // A zero size is refused by keeping 1460 and logging, yet the call still returns 0, as it does
    // for an unknown name. Only null arguments give -1.
    EXPECT_EQ(t.setOption("PKTSIZE", &value, 4), 0);
    EXPECT_EQ(t.packetSize(), 1460);
    EXPECT_EQ(countLogged("unrecognized option, type=PKTSIZE"), 1);
    value = 1200;
    EXPECT_EQ(t.setOption("PKTSIZE", &value, 4), 0);
    EXPECT_EQ(t.packetSize(), 1200);
    value = 1;
    EXPECT_EQ(t.setOption("setOptimizingForSumVerify", &value, 4), 0);
    EXPECT_EQ(t.sumOption(), 1);
    EXPECT_EQ(t.setOption("other", &value, 4), 0);
    EXPECT_EQ(countLogged("unrecognized option, type=other"), 1);

    EXPECT_EQ(t.setMediaAdapter(TSharedPtr<IMediaAdapter>(new FakeAdapter)), 0);
    EXPECT_EQ(countLogged("media adapter existed"), 0);
    // A second adapter is accepted with 0 as well; the log line is what tells the two calls apart.
    EXPECT_EQ(t.setMediaAdapter(TSharedPtr<IMediaAdapter>(new FakeAdapter)), 0);
    EXPECT_EQ(countLogged("media adapter existed"), 1);
}

TEST_F(TransformatTest, ParserCreation)
{
    TestTransformat t(1);
    EXPECT_EQ(t.makeParser(0, 1, 5), 0);  // RTP to raw frames
    EXPECT_TRUE(t.hasParser(0));
    // The slot is already filled, which counts as success and is logged. An unsupported pair fails
    // and leaves its slot empty.
    EXPECT_EQ(t.makeParser(0, 1, 5), 0);
    EXPECT_EQ(countLogged("stream parser for mediaIndex 0 not null"), 1);
    EXPECT_EQ(t.makeParser(1, 3, 5), -1);  // no such pair
    EXPECT_FALSE(t.hasParser(1));
    EXPECT_EQ(countLogged("transformat KX create streamparser failed!"), 1);
}
