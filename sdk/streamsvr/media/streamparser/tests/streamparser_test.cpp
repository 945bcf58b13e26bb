/*
 * Exercises the parser factories, the defaults of the parser base class and the frame statistics
 * that turn timestamps, sizes and sequence numbers into rates. Factory and default tests compare
 * both the returned object and the log text, so a log capture is opened first and drained before
 * each step whose lines matter. Ownership is checked through the live-object count kept by the
 * base class. The statistics tests feed a synthetic stream whose clock and sequence can be altered
 * between batches, then read the window fields directly.
 */
#include "streamsvr_streamparser/streamparser.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <memory>
#include <string>

#include "testsupport/svrlog_capture.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr_streamparser/streamdec_rtp.h"
#include "streamsvr_streamparser/streamdec_ts.h"
#include "streamsvr_streamparser/streamenc.h"

using namespace Korvex::StreamSvr;

namespace {

TEST(PacketTypeName, NamesAndUnknownValues)
{
    // Covers both edges of the named range, 0 and 9, and the smallest int. That value is spelled
    // -2147483647 - 1 because 2147483648 does not fit an int literal before the minus is applied.
    const struct {
        int type;
        const char* name;
    } cases[] = {{-1, "Unknown"},        {0, "Unknown"},   {1, "RTP"},        {2, "TS"},
                 {3, "PS"},              {4, "Private"},   {5, "Raw Frame"},  {6, "Private Frame"},
                 {7, "Frame Auto"},      {8, "Ts Over Rtp"}, {9, "Unknown"}, {1000, "Unknown"},
                 {-2147483647 - 1, "Unknown"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(c.name, packet_type_name(c.type)) << c.type;
    }
}

enum Kind { kNone, kRtp, kTs, kEnc };

// Finds the concrete class by dynamic_cast. A null pointer and a parser outside the three classes
// both give kNone.
Kind kindOf(CStreamParser* parser)
{
    if (parser == nullptr) return kNone;
    if (dynamic_cast<CStreamDecRtp*>(parser) != nullptr) return kRtp;
    if (dynamic_cast<CStreamDecTs*>(parser) != nullptr) return kTs;
    if (dynamic_cast<CStreamEnc*>(parser) != nullptr) return kEnc;
    return kNone;
}

TEST(StreamParserCreate, TableBySourceAndDestination)
{
    testsupport::SvrLogCapture capture(Korvex::StreamSvr::SVR_LOG_INFO);
    // Sources 1 and 2 must reach the decoder factory and source 7 the encoder factory. Rows with a
    // bad destination name it in the log, while rows with a bad source look just for the word
    // unsupported.
    const struct {
        int src, dst;
        Kind kind;
        const char* logged;  // a line that must appear
    } cases[] = {
        {1, 1, kRtp, "CStreamDec::Create [RTP] -> [RTP]"},
        {1, 5, kRtp, "CStreamDec::Create [RTP] -> [Raw Frame]"},
        {1, 6, kRtp, "CStreamDec::Create [RTP] -> [Private Frame]"},
        {2, 1, kTs, "CStreamDec::Create [TS] -> [RTP]"},
        {2, 5, kTs, "[TS] -> [Raw Frame]"},
        {2, 6, kTs, "[TS] -> [Private Frame]"},
        {1, 2, kNone, "CStreamDec::Create dst_type[TS] unsupported!"},
        {2, 8, kNone, "CStreamDec::Create dst_type[Ts Over Rtp] unsupported!"},
        {1, 0, kNone, "CStreamDec::Create dst_type[Unknown] unsupported!"},
        {7, 1, kEnc, "CStreamEnc::Create [Frame Auto] -> [RTP]"},
        {7, 2, kEnc, "[Frame Auto] -> [TS]"},
        {7, 3, kEnc, "[Frame Auto] -> [PS]"},
        {7, 8, kEnc, "CStreamEnc::Create [Frame Auto] -> [Ts Over Rtp]"},
        {7, 5, kNone, "CStreamEnc::Create dst_type[Raw Frame] unsupported!"},
        {7, 7, kNone, "CStreamEnc::Create dst_type[Frame Auto] unsupported!"},
        {3, 1, kNone, "unsupported"},
        {0, 1, kNone, "unsupported"},
        {4, 6, kNone, "unsupported"},
        {5, 6, kNone, "unsupported"},
        {6, 1, kNone, "unsupported"},
        {8, 1, kNone, "unsupported"},
        {-1, 1, kNone, "unsupported"},
    };
    for (const auto& c : cases) {
        // Drops the lines of the previous row, so a match below can come only from this Create
        // call.
        capture.take();
        std::unique_ptr<CStreamParser> parser(CStreamParser::Create(c.src, c.dst));
        EXPECT_EQ(c.kind, kindOf(parser.get())) << c.src << " -> " << c.dst;
        // Refused pairs give null, so the type getters are checked just for the rows that produce
        // a parser.
        if (parser) {
            EXPECT_EQ(c.src, parser->getSrcType());
            EXPECT_EQ(c.dst, parser->getDstType());
        }
        EXPECT_TRUE(capture.saw(c.logged)) << c.src << " -> " << c.dst << ": " << c.logged;
    }
}

TEST(StreamParserCreate, SubFactoriesCheckTheSourceFirst)
{
    testsupport::SvrLogCapture capture(Korvex::StreamSvr::SVR_LOG_INFO);
    // In the rows 2 to 9 and 3 to 0 both ends are unsupported. The one logged line must name the
    // source, which shows that the source is tested first and that the destination is not reported
    // as well.
    const struct {
        bool encoder;
        int src, dst;
        const char* logged;
    } cases[] = {
        {true, 1, 1, "CStreamEnc::Create src_type[RTP] unsupported!"},
        {true, 2, 9, "CStreamEnc::Create src_type[TS] unsupported!"},
        {false, 7, 1, "CStreamDec::Create src_type[Frame Auto] unsupported!"},
        {false, 3, 0, "CStreamDec::Create src_type[PS] unsupported!"},
    };
    for (const auto& c : cases) {
        capture.take();
        // The conditional operator needs one common type, hence the casts to the base pointer. The
        // result is expected to be null, so nothing is deleted.
        CStreamParser* parser = c.encoder ? static_cast<CStreamParser*>(CStreamEnc::Create(c.src, c.dst))
                                          : static_cast<CStreamParser*>(CStreamDec::Create(c.src, c.dst));
        EXPECT_EQ(nullptr, parser);
        const std::vector<std::string> lines = capture.take();
        // Must be fatal, because lines[0] is read next and would be out of range on an empty
        // capture.
        ASSERT_EQ(1u, lines.size()) << c.logged;
        EXPECT_NE(std::string::npos, lines[0].find(c.logged)) << lines[0];
        EXPECT_NE(std::string::npos, lines[0].find("ERR")) << lines[0];
    }
}

TEST(StreamParserCreate, SharedPointerOwnsTheParser)
{
    // The count is shared by the whole process, so the test compares against its starting value
    // and does not assume zero.
    const size_t before = CStreamParser::liveCount();
    {
        Korvex::Memory::TSharedPtr<CStreamParser> parser = create_stream_parser(1, 6);
        ASSERT_TRUE(static_cast<bool>(parser));
        EXPECT_EQ(before + 1, CStreamParser::liveCount());
        EXPECT_TRUE(CStreamParser::isLive(parser.get()));
        Korvex::Memory::TSharedPtr<CStreamParser> copy = parser;
        // Dropping the first pointer must leave the object alive through the copy. The count falls
        // back only when the copy leaves the inner scope.
        parser.reset();
        EXPECT_EQ(before + 1, CStreamParser::liveCount());
    }
    EXPECT_EQ(before, CStreamParser::liveCount());
    // An unsupported source gives an empty shared pointer and leaves no parser behind in the
    // count.
    EXPECT_FALSE(static_cast<bool>(create_stream_parser(3, 1)));
    EXPECT_EQ(before, CStreamParser::liveCount());
}

// A parser that keeps every default of the base.
class DefaultParser : public CStreamParser {
public:
    // Calls the base constructor directly, bypassing the factory, so the calls in the tests below
    // run the base implementations.
    DefaultParser() : CStreamParser(PACKET_TYPE_TS, PACKET_TYPE_RAW_FRAME) {}
};

TEST(StreamParserDefaults, UnsupportedOperationsLogWithAddressAndAnswerOne)
{
    testsupport::SvrLogCapture capture(Korvex::StreamSvr::SVR_LOG_INFO);
    std::unique_ptr<CStreamParser> parser(new DefaultParser);
    ASSERT_TRUE(parser);
    // Discards whatever construction logged, so the single-line check after GetStatis counts that
    // call alone.
    capture.take();
    char address[32];
    // Builds the expected prefix with the same %p formatting the log is expected to use. The cast
    // is needed because %p takes a void pointer.
    snprintf(address, sizeof(address), "[%p], tid:", static_cast<void*>(parser.get()));

    StreamStatis statis = {};
    EXPECT_EQ(STREAM_PARSER_UNSUPPORTED, parser->GetStatis(statis));
    std::vector<std::string> lines = capture.take();
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("GetStatis Unsup!")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find(address)) << lines[0];

    // PrintInfoOf reaches the other parser's PrintInfo.
    std::unique_ptr<CStreamParser> other(CStreamParser::Create(7, 2));
    // Create logs a line of its own for the 7 to 2 pair, which has to go before the lines are
    // counted.
    capture.take();
    parser->PrintInfoOf(other.get());
    lines = capture.take();
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("PrintInfo Unsup!"));
    // The call was made on parser, but the line must carry the address of other. That proves
    // PrintInfo ran on the argument and not on the caller.
    snprintf(address, sizeof(address), "[%p]", static_cast<void*>(other.get()));
    EXPECT_NE(std::string::npos, lines[0].find(address)) << lines[0];

    // Reset and a null argument to PrintInfoOf must both do nothing visible, so the capture stays
    // empty.
    parser->Reset();
    parser->PrintInfoOf(nullptr);
    EXPECT_TRUE(capture.take().empty());
}

TEST(StreamParserDefaults, InputAndOutputOfTheBaseAreRefusedAndOutputEndsTheLoop)
{
    testsupport::SvrLogCapture capture(Korvex::StreamSvr::SVR_LOG_INFO);
    std::unique_ptr<CStreamParser> parser(new DefaultParser);
    ASSERT_TRUE(parser);
    CMediaFrame frame(64, 0);
    ASSERT_TRUE(frame.valid());
    EXPECT_EQ(STREAM_PARSER_UNSUPPORTED, parser->Input(frame));
    // A caller loops on Output until it hands out an empty frame.
    EXPECT_FALSE(parser->Output(frame).valid());
    // The caller's own frame is emptied too, so a loop that tests either the argument or the
    // returned value ends.
    EXPECT_FALSE(frame.valid());
}

// A stream of frames spaced by a fixed step with consecutive sequence numbers.
struct Stream {
    Stream(uint64_t start, uint32_t firstSequence) : t(start), seq(firstSequence) {}
    // Leaves t and seq at the values of the next frame. A test can therefore change either between
    // two calls to imitate a lost frame or a clock jump.
    void frames(int count, uint64_t step, uint32_t size)
    {
        for (int i = 0; i < count; ++i) {
            frame_statis_update(s, t, size, seq);
            t += step;
            ++seq;
        }
    }
    // Zeroed statistics mean that the first frame opens a window at its own time and is not
    // counted.
    FrameStatis s = {};
    uint64_t t;
    uint32_t seq;
};

TEST(FrameStatistics, TwentySixFramesInASecondGiveTwentyFive)
{
    Stream st(5000, 1);
    st.frames(25, 40, 1000);  // up to 960 ms after the first
    // 25 frames were fed, but the opening one is not counted, which leaves 24. At 960 ms the
    // window is still short of a second, so no rate exists yet.
    EXPECT_EQ(24, st.s.m_frame_count);
    EXPECT_EQ(0.0f, st.s.m_frame_rate);
    EXPECT_EQ(5000u, st.s.m_window_start);
    st.frames(1, 40, 1000);  // the frame 1000 ms after the first
    EXPECT_FLOAT_EQ(25.0f, st.s.m_frame_rate);
    // The first frame opens the window, yet its bytes count.
    EXPECT_FLOAT_EQ(26 * 1000 * 8.0f, st.s.m_bit_rate);
    // The frame that closes a window also opens the next one, at 5000 + 1000 = 6000, and its count
    // starts again from 0.
    EXPECT_EQ(6000u, st.s.m_window_start);
    EXPECT_EQ(0, st.s.m_frame_count);
    EXPECT_EQ(25, st.s.m_whole_rate);
    EXPECT_FLOAT_EQ(0.0f, st.s.m_fraction);
    EXPECT_EQ(26u, st.s.m_last_sequence);

    // The next full window at the same pace gives 25 again.
    st.frames(25, 40, 1000);
    EXPECT_FLOAT_EQ(25.0f, st.s.m_frame_rate);
}

TEST(FrameStatistics, SequenceSkipRestartsWithoutANewRate)
{
    Stream st(1000, 10);
    st.frames(20, 40, 100);
    // Sequences 10 to 29 have been sent and 30 is skipped, so the next frame is 31 at time 1800
    // and the window restarts there.
    st.seq += 1;  // one frame lost
    st.frames(1, 40, 100);
    EXPECT_EQ(0.0f, st.s.m_frame_rate);
    EXPECT_EQ(1000u + 20 * 40, st.s.m_window_start);
    EXPECT_EQ(0, st.s.m_frame_count);
    // A restart drops the bytes of the restarting frame, unlike the very first frame, whose bytes
    // are counted.
    EXPECT_EQ(0u, st.s.m_byte_count);
    EXPECT_EQ(31u, st.s.m_last_sequence);

    // A skip at a whole second still gives no rate.
    Stream whole(1000, 10);
    whole.frames(25, 40, 100);
    // The next frame comes exactly 1000 ms after the first and would otherwise have closed the
    // window at 25 fps. The sequence check has to win over the elapsed time.
    whole.seq += 3;
    whole.frames(1, 40, 100);
    EXPECT_EQ(0.0f, whole.s.m_frame_rate);
    EXPECT_EQ(2000u, whole.s.m_window_start);
}

TEST(FrameStatistics, TimeGoingBackRestartsTheWindow)
{
    Stream st(90000, 1);
    st.frames(10, 40, 100);
    // Just the clock jumps back here. The sequence stays consecutive, so the restart is due to
    // time alone.
    st.t = 500;
    st.frames(1, 100, 100);
    EXPECT_EQ(500u, st.s.m_window_start);
    EXPECT_EQ(0, st.s.m_frame_count);
    EXPECT_EQ(0u, st.s.m_byte_count);
    // From there a second of 10 fps frames gives 10.
    st.frames(10, 100, 100);
    EXPECT_FLOAT_EQ(10.0f, st.s.m_frame_rate);
}

TEST(FrameStatistics, SlowStreamsAndSmoothing)
{
    // One frame every 2 s: 0.5 fps has integer part 0 and grows by one.
    Stream slow(100, 1);
    slow.frames(2, 2000, 10);
    EXPECT_FLOAT_EQ(1.5f, slow.s.m_frame_rate);
    // The stored whole part is that of the raw 0.5, not of the reported 1.5.
    EXPECT_EQ(0, slow.s.m_whole_rate);

    // 12.5 fps (80 ms); the fraction of that window scales the next one.
    Stream st(100, 1);
    // The 13th frame is 960 ms after the first, which is too early, so the 14th closes the window
    // at 13 * 80 = 1040 ms.
    st.frames(14, 80, 10);  // 13 counted at 1040 ms
    const float first = 13 * 1000.0f / 1040;
    EXPECT_FLOAT_EQ(first, st.s.m_frame_rate);
    EXPECT_EQ(12, st.s.m_whole_rate);
    st.frames(13, 80, 10);  // 13 more at 1040 ms
    const float fraction = first - 12;
    // The raw rate is 12.5 again. The earlier fraction 0.5 over the whole part 12 adds 12.5 * 0.5
    // / 12, giving about 13.02.
    EXPECT_FLOAT_EQ(first + first * fraction / 12, st.s.m_frame_rate);
}

}  // namespace
