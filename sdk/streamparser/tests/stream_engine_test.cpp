// The stream engine, the handle functions and the "StreamParser" component.
// Engine and handle tests bring a small parser of the maker's frame header
// that counts its creations, keys and parameters; the component's player
// loop runs the library's own private-frame parser.
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "component/component.h"
#include "infra/error.h"
#include "kav_stream.h"
#include "kxav_frames.h"
#include "streamparser/frame_properties.h"
#include "streamparser/sp_aes.h"
#include "streamparser/sp_result.h"
#include "streamparser/stream_analyzer.h"
#include "streamparser/stream_parser.h"
#include "streamparser/stream_parser_api.h"

using namespace Korvex;
using namespace Korvex::StreamParser;

namespace {

typedef std::vector<uint8_t> Bytes;

// Borrowed pointer to the parser made last. No test deletes it, and SetUp clears it so that a test
// cannot read a parser left by an earlier one.
kav::CKavTestParser* g_lastParser = nullptr;
int g_created = 0;
// Copied into a parser when it is created, so a change here affects parsers made later and not one
// that already exists.
bool g_failInit = false;

// Stands in for the library's own choice of parser. A type other than SP_STREAM_KXAV gets nullptr
// and leaves g_created alone, so the count covers parsers really made.
IStreamAnalzyer* kavCreator(int type)
{
    if (type != SP_STREAM_KXAV) {
        return nullptr;
    }
    ++g_created;
    g_lastParser = new kav::CKavTestParser();
    g_lastParser->failInit = g_failInit;
    return g_lastParser;
}

IStreamAnalzyer* noParser(int) { return nullptr; }

// A parser that waits for ever: it keeps all it was given.
class CHoardingParser : public IStreamAnalzyer {
public:
    // Consuming 0 bytes leaves the whole input in the engine's buffer, so KeptBytes grows by the
    // full size of each block.
    int ParseData(CLogicData* data, IFrameCallBack*) override { return data->Consume(0); }
    int GetStreamType() override { return SP_STREAM_KXAV; }
};
IStreamAnalzyer* hoarder(int) { return new CHoardingParser(); }

struct Fetched {
    int32_t seq;
    std::string bytes;
    bool operator==(const Fetched& o) const { return seq == o.seq && bytes == o.bytes; }
};

// Fetches until GetFrame returns anything but SP_OK, so an error ends the loop just as an empty
// queue does. The bytes are copied into strings, which lets a test compare them after later inputs
// or after the engine is gone.
std::vector<Fetched> drain(CStreamAnalyzer& engine)
{
    std::vector<Fetched> out;
    SPFrameInfo info{};
    while (engine.GetFrame(&info) == SP_OK) {
        out.push_back({info.frameSeq, std::string(reinterpret_cast<const char*>(info.frame), info.frameLength)});
    }
    return out;
}

// The creators are plain functions, so they report through globals. SetUp restores these before
// each test, which keeps counts and the failure switch from leaking into the next one.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_lastParser = nullptr;
        g_created = 0;
        g_failInit = false;
    }
};

}  // namespace

TEST_F(EngineTest, DetectionCompletesOnTheSecondBlockAndFramesOfBothArrive)
{
    Bytes stream = kav::makeStream(30, 200);  // 224-byte frames
    CStreamAnalyzer engine(512000, kavCreator);
    ASSERT_EQ(SP_OK, engine.Init());
    // 3000 bytes lie below the 4096 that detection waits for; the next 2000 bring the total to
    // 5000 and pass it. The first block must be kept, since the frames are expected from offset 0.
    EXPECT_EQ(SP_ERR_NOT_DETECTED, engine.InputData(stream.data(), 3000));
    EXPECT_EQ(SP_ERR_NOT_DETECTED, engine.GetLastError());
    EXPECT_EQ(0u, engine.QueuedFrames());
    EXPECT_EQ(SP_OK, engine.InputData(stream.data() + 3000, 2000));
    EXPECT_EQ(SP_STREAM_KXAV, engine.GetStreamType());
    std::vector<Fetched> frames = drain(engine);
    // Every frame that ends inside the 5000 bytes, from the first one on.
    ASSERT_GE(frames.size(), 5000u / 224 - 1);
    // Frame i starts at i * 224 and carries sequence number i, so a lost, doubled or shifted frame
    // shows up at its own index. 5000 / 224 is 22, and one less is demanded because the parser may
    // hold back the last whole frame.
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(static_cast<int32_t>(i), frames[i].seq);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&stream[i * 224]), 224), frames[i].bytes);
    }
}

TEST_F(EngineTest, JunkBeforeTheStreamIsKeptForTheParserWhichSkipsIt)
{
    Bytes input(2500, 0x5A);
    Bytes stream = kav::makeStream(20, 200);
    input.insert(input.end(), stream.begin(), stream.end());
    CStreamAnalyzer engine(512000, kavCreator);
    ASSERT_EQ(SP_OK, engine.Init());
    // 2500 junk bytes and the first frames: detection waits for 4096 bytes.
    EXPECT_EQ(SP_ERR_NOT_DETECTED, engine.InputData(input.data(), 3000));
    // The rest is 2500 + 20 * 224 - 3000 = 3980 bytes, which takes the total to 6980. At least 19
    // of the 20 frames must come out, as the last has no following header to confirm its end.
    EXPECT_EQ(SP_OK, engine.InputData(input.data() + 3000, static_cast<int32_t>(input.size() - 3000)));
    std::vector<Fetched> frames = drain(engine);
    ASSERT_GE(frames.size(), 19u);
    EXPECT_EQ(0, frames.front().seq);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.data()), 224), frames.front().bytes);
}

TEST_F(EngineTest, UndetectableInputIsCutToItsLastFourBytesAboveOneMegabyte)
{
    // One block is 614400 bytes and stays whole. Two make 1228800, above the limit of 1048576, and
    // trigger the cut. Both inputs return the same code, so KeptBytes is what tells the two cases
    // apart.
    Bytes junk(600 * 1024, 0x5A);
    CStreamAnalyzer engine(512000, kavCreator);
    ASSERT_EQ(SP_OK, engine.Init());
    EXPECT_EQ(SP_ERR_NOT_DETECTED, engine.InputData(junk.data(), static_cast<int32_t>(junk.size())));
    EXPECT_EQ(static_cast<int32_t>(junk.size()), engine.KeptBytes());
    EXPECT_EQ(SP_ERR_NOT_DETECTED, engine.InputData(junk.data(), static_cast<int32_t>(junk.size())));
    EXPECT_EQ(4, engine.KeptBytes());
    EXPECT_EQ(0, engine.GetStreamType());
}

TEST_F(EngineTest, UnfetchedFramesAreDroppedByTheNextInput)
{
    Bytes stream = kav::makeStream(8, 100);  // 124-byte frames
    CStreamAnalyzer engine(512000, kavCreator);
    // With the type given there is no detection, so the 526 bytes of the first input are parsed at
    // once instead of waiting for 4096.
    ASSERT_EQ(SP_OK, engine.InitWithType(SP_STREAM_KXAV));
    // Four frames and the head of the fifth: the base delivers the first
    // three or four; fetch one and feed the rest.
    ASSERT_EQ(SP_OK, engine.InputData(stream.data(), 124 * 4 + 30));
    ASSERT_GE(engine.QueuedFrames(), 3u);
    SPFrameInfo info{};
    ASSERT_EQ(SP_OK, engine.GetFrame(&info));
    EXPECT_EQ(0, info.frameSeq);
    // Read after frame 0 was fetched, so it counts the frames about to be lost. With four
    // delivered, left is 3 and the next input starts at sequence 4; with three delivered, left is
    // 2 and it starts at 3. The check at the end holds either way.
    const size_t left = engine.QueuedFrames();
    ASSERT_EQ(SP_OK, engine.InputData(stream.data() + 124 * 4 + 30, static_cast<int32_t>(stream.size() - 124 * 4 - 30)));
    std::vector<Fetched> after = drain(engine);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(static_cast<int32_t>(1 + left), after.front().seq);  // seq 1..left are gone
}

TEST_F(EngineTest, AParserThatKeepsMoreThan32MegabytesIsCutBack)
{
    Bytes block(1 << 20, 0x11);
    CStreamAnalyzer engine(0, hoarder);
    ASSERT_EQ(SP_OK, engine.InitWithType(SP_STREAM_KXAV));
    int result = SP_OK;
    int blocks = 0;
    // The bound of 40 ends the loop if the limit never acts. 32 blocks of 1 MB fill the limit
    // exactly and are still accepted; the 33rd goes over it and is the one refused.
    while (result == SP_OK && blocks < 40) {
        result = engine.InputData(block.data(), static_cast<int32_t>(block.size()));
        ++blocks;
    }
    EXPECT_EQ(SP_ERR_OVERFLOW, result);
    EXPECT_EQ(33, blocks);
    EXPECT_EQ(4, engine.KeptBytes());
    // The engine stays usable after the overflow: the four bytes it kept and the 100 new ones make
    // 104.
    EXPECT_EQ(SP_OK, engine.InputData(block.data(), 100));
    EXPECT_EQ(104, engine.KeptBytes());
}

TEST_F(EngineTest, EmptyQueueLeavesTheRecordUntouched)
{
    CStreamAnalyzer engine(0, kavCreator);
    ASSERT_EQ(SP_OK, engine.Init());
    SPFrameInfo info{};
    // A marker value. If it is still there after the failed fetch, the record was not written, not
    // even cleared.
    info.frameSeq = 1234;
    EXPECT_EQ(SP_ERR_NO_FRAME, engine.GetFrame(&info));
    EXPECT_EQ(1234, info.frameSeq);
}

TEST_F(EngineTest, KeyReachesTheParserAtTheNextInput)
{
    Bytes stream = kav::makeStream(4, 100);
    CStreamAnalyzer engine(0, kavCreator);
    ASSERT_EQ(SP_OK, engine.InitWithType(SP_STREAM_KXAV));
    ASSERT_EQ(SP_OK, engine.InputData(stream.data(), 200));
    ASSERT_NE(nullptr, g_lastParser);
    EXPECT_EQ("", g_lastParser->lastKey);
    const uint8_t key[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    EXPECT_EQ(SP_OK, engine.SetKey(1, key, 16));
    // SetKey returns SP_OK but hands nothing to the parser yet; the engine holds the key until the
    // next InputData. A caller that sets a key between two inputs changes the data from the second
    // one on.
    EXPECT_EQ("", g_lastParser->lastKey);
    // Taken just before the input, so that key calls made earlier do not count. The input must
    // then add exactly one.
    const int calls = g_lastParser->keyCalls;
    ASSERT_EQ(SP_OK, engine.InputData(stream.data() + 200, 100));
    EXPECT_EQ(calls + 1, g_lastParser->keyCalls);
    EXPECT_EQ("0123456789abcdef", g_lastParser->lastKey);
}

TEST_F(EngineTest, ResetKeepsTheParserAndSkipsDetection)
{
    Bytes stream = kav::makeStream(30, 200);
    CStreamAnalyzer engine(0, kavCreator);
    ASSERT_EQ(SP_OK, engine.Init());
    // 5000 bytes in a single block are enough for detection, so this input finds the type and
    // creates the parser that the reset has to keep.
    ASSERT_EQ(SP_OK, engine.InputData(stream.data(), 5000));
    EXPECT_EQ(SP_OK, engine.Reset());
    EXPECT_EQ(0u, engine.QueuedFrames());
    // A short block after the reset is parsed at once: no 4096-byte wait.
    ASSERT_EQ(SP_OK, engine.InputData(stream.data(), 224 * 2 + 4));
    // Still one creation: the reset cleared the queue but reused the parser together with the
    // detected type.
    EXPECT_EQ(1, g_created);
    EXPECT_GE(drain(engine).size(), 1u);
}

TEST_F(EngineTest, ParametersBeforeInputNeedTheType)
{
    CStreamAnalyzer engine(0, kavCreator);
    ASSERT_EQ(SP_OK, engine.Init());
    int64_t value = 7;
    // Without a type there is no parser to take the parameter. The call fails with the detection
    // error, and the matching read leaves value at 7.
    EXPECT_FALSE(engine.SetParam("rtp_payload_type", 1));
    EXPECT_EQ(SP_ERR_NOT_DETECTED, engine.GetLastError());
    EXPECT_FALSE(engine.GetParam("rtp_payload_type", &value));
    EXPECT_EQ(7, value);

    CStreamAnalyzer fixed(0, kavCreator);
    ASSERT_EQ(SP_OK, fixed.InitWithType(SP_STREAM_KXAV));
    EXPECT_TRUE(fixed.SetParam("rtp_payload_type", 1));
    EXPECT_TRUE(fixed.GetParam("rtp_payload_type", &value));
    // The test parser answers 96 whatever was set: 1 was stored here, and the RTP test below
    // stores 2 and reads 96 as well.
    EXPECT_EQ(96, value);
}

TEST_F(EngineTest, TypeWithoutParserAcceptsInputAndDeliversNothing)
{
    Bytes stream = kav::makeStream(30, 200);
    CStreamAnalyzer engine(0, noParser);
    ASSERT_EQ(SP_OK, engine.Init());
    // The 6720 bytes pass the detection limit, so the type is found although the creator then
    // returns nullptr. A missing parser is not an input error; it shows in the empty queue and in
    // the parameter calls that fail.
    EXPECT_EQ(SP_OK, engine.InputData(stream.data(), static_cast<int32_t>(stream.size())));
    EXPECT_EQ(SP_STREAM_KXAV, engine.GetStreamType());
    EXPECT_EQ(0u, engine.QueuedFrames());
    int64_t value = 0;
    EXPECT_FALSE(engine.SetParam("x", 1));
    EXPECT_FALSE(engine.GetParam("x", &value));
}

TEST_F(EngineTest, FailedParserInitIsRetriedAtTheNextInput)
{
    Bytes stream = kav::makeStream(4, 100);
    g_failInit = true;
    CStreamAnalyzer engine(0, kavCreator);
    ASSERT_EQ(SP_OK, engine.InitWithType(SP_STREAM_KXAV));
    EXPECT_EQ(SP_ERR_MEMORY, engine.InputData(stream.data(), 300));
    // The parser that failed holds its own copy of the flag, so clearing the global can help only
    // a new one. That is why g_created must reach 2: the engine drops the failed parser and asks
    // the creator again.
    g_failInit = false;
    EXPECT_EQ(SP_OK, engine.InputData(stream.data(), 300));
    EXPECT_EQ(2, g_created);
}

TEST_F(EngineTest, NullInputAndClosedEngine)
{
    CStreamAnalyzer engine(0, kavCreator);
    ASSERT_EQ(SP_OK, engine.InitWithType(SP_STREAM_KXAV));
    // A null pointer with a positive length is reported as SP_ERR_MEMORY, not as an argument
    // error. The component test below sees the same case as public code 9.
    EXPECT_EQ(SP_ERR_MEMORY, engine.InputData(nullptr, 10));
    EXPECT_EQ(SP_ERR_MEMORY, engine.GetLastError());
    Bytes stream = kav::makeStream(4, 100);
    ASSERT_EQ(SP_OK, engine.InputData(stream.data(), 300));
    EXPECT_EQ(SP_OK, engine.Close());
    // After Close the engine still answers SP_OK but queues nothing, so the return code does not
    // tell a caller that the engine is closed.
    EXPECT_EQ(SP_OK, engine.InputData(stream.data(), 300));
    EXPECT_EQ(0u, engine.QueuedFrames());
}

// ---- handle functions ----

TEST(StreamParserHandles, LowestFreeHandleFirstAndDoubleDestroy)
{
    const int32_t first = stream_parser_create(0x100000);
    EXPECT_EQ(1, first);
    const int32_t second = stream_parser_create_with_type(SP_STREAM_RTP, 0x100000);
    EXPECT_EQ(2, second);
    EXPECT_EQ(SP_OK, stream_parser_destroy(first));
    EXPECT_EQ(SP_ERR_HANDLE, stream_parser_destroy(first));
    // Slot 1 is given out again while 2 is still in use. Handles are recycled, so an old number
    // kept after destroy can come to name another engine.
    EXPECT_EQ(1, stream_parser_create(0));
    EXPECT_EQ(SP_OK, stream_parser_destroy(1));
    EXPECT_EQ(SP_OK, stream_parser_destroy(second));
}

TEST(StreamParserHandles, BadHandlesAreRefusedByEveryFunction)
{
    const int32_t destroyed = stream_parser_create(0);
    ASSERT_EQ(SP_OK, stream_parser_destroy(destroyed));
    const uint8_t byte = 0;
    SPFrameInfo info{};
    SPRtpParams params{};
    int32_t size = 48;
    // Covers zero, a negative number, 4096 as the first value past the last slot, one far outside,
    // one already destroyed, and 4000, which is in range but unused. The other arguments are well
    // formed, so the handle is the reason for the refusal.
    for (int32_t h : {0, -1, 4095 + 1, 100000, destroyed, 4000}) {
        EXPECT_EQ(SP_ERR_HANDLE, stream_parser_input_data(h, &byte, 1)) << h;
        EXPECT_EQ(SP_ERR_HANDLE, stream_parser_get_frame(h, &info)) << h;
        EXPECT_EQ(SP_ERR_HANDLE, stream_parser_set_key(h, 1, &byte, 1)) << h;
        EXPECT_EQ(SP_ERR_HANDLE, stream_parser_set_rtp_params(h, 0, &params, 48)) << h;
        EXPECT_EQ(SP_ERR_HANDLE, stream_parser_get_rtp_params(h, 0, &params, &size)) << h;
        EXPECT_EQ(SP_ERR_HANDLE, stream_parser_destroy(h)) << h;
    }
}

TEST(StreamParserHandles, InputGetFrameAndRecordSizes)
{
    const int32_t h = stream_parser_create(0x100000);
    ASSERT_NE(0, h);
    Bytes junk(3000, 0x33);
    EXPECT_EQ(SP_ERR_NOT_DETECTED, stream_parser_input_data(h, junk.data(), 3000));
    // A null record is refused before the queue is looked at: the queue is empty here, yet the
    // answer is SP_ERR_ARGUMENT and not SP_ERR_NO_FRAME.
    EXPECT_EQ(SP_ERR_ARGUMENT, stream_parser_get_frame(h, nullptr));
    SPFrameInfo info{};
    EXPECT_EQ(SP_ERR_NO_FRAME, stream_parser_get_frame(h, &info));

    SPRtpParams params{};
    int32_t size = 48;
    EXPECT_EQ(SP_ERR_ARGUMENT, stream_parser_get_rtp_params(h, 0, nullptr, &size));
    EXPECT_EQ(SP_ERR_ARGUMENT, stream_parser_get_rtp_params(h, 0, &params, nullptr));
    // With 1 as the second argument the call succeeds and sets size to 0, so size has to be filled
    // in again before the next call.
    EXPECT_EQ(SP_OK, stream_parser_get_rtp_params(h, 1, &params, &size));
    EXPECT_EQ(0, size);
    size = 40;
    EXPECT_EQ(SP_ERR_ARGUMENT, stream_parser_get_rtp_params(h, 0, &params, &size));
    EXPECT_EQ(SP_ERR_ARGUMENT, stream_parser_set_rtp_params(h, 0, nullptr, 48));
    EXPECT_EQ(SP_ERR_ARGUMENT, stream_parser_set_rtp_params(h, 0, &params, 47));
    // The length is checked for 0 as the second argument, where 47 is refused, but not for 1,
    // where 0 is accepted.
    EXPECT_EQ(SP_OK, stream_parser_set_rtp_params(h, 1, &params, 0));
    EXPECT_EQ(SP_OK, stream_parser_destroy(h));
}

TEST(CHandleMgr, TableHoldsFourThousandNinetyFiveEngines)
{
    CHandleMgr table;
    // Slot 0 is never given out, so the handles run from 1 to kSlots - 1, which is 4095. On
    // success the table takes over the engine.
    for (int32_t i = 1; i < CHandleMgr::kSlots; ++i) {
        ASSERT_EQ(i, table.Allocate(new CStreamAnalyzer(0), CHandleMgr::kStreamEngine));
    }
    CStreamAnalyzer* extra = new CStreamAnalyzer(0);
    // A refused Allocate leaves the engine with the caller, who has to delete it. Slot 77 is then
    // the only free one, so the next Allocate must return it.
    EXPECT_EQ(-1, table.Allocate(extra, CHandleMgr::kStreamEngine));
    delete extra;
    EXPECT_TRUE(table.Destroy(77));
    EXPECT_EQ(77, table.Allocate(new CStreamAnalyzer(0), CHandleMgr::kStreamEngine));
    // The table frees what is left when it goes.
}

TEST(StreamParserHandles, FullTableRefusesTheNextCreation)
{
    // Fill the process table with engines that were never initialised (no
    // buffers), then ask the functions for one more.
    std::vector<int32_t> taken;
    // Fills the table through CHandleMgr directly and stops at the first negative handle. The
    // count of 4095 also shows that no earlier test left an engine behind.
    for (;;) {
        CStreamAnalyzer* engine = new CStreamAnalyzer(0);
        int32_t h = CHandleMgr::instance().Allocate(engine, CHandleMgr::kStreamEngine);
        if (h < 0) {
            delete engine;
            break;
        }
        taken.push_back(h);
    }
    EXPECT_EQ(4095u, taken.size());
    // The create functions report failure as 0, while Allocate reports it as -1. Callers must test
    // for the value that belongs to the layer they use.
    EXPECT_EQ(0, stream_parser_create(0x100000));
    EXPECT_EQ(0, stream_parser_create_with_type(SP_STREAM_RTP, 0x100000));
    // The table belongs to the process, so every slot must be given back or later tests could not
    // create an engine.
    for (int32_t h : taken) {
        ASSERT_EQ(SP_OK, stream_parser_destroy(h));
    }
    EXPECT_EQ(1, stream_parser_create(0));
    EXPECT_EQ(SP_OK, stream_parser_destroy(1));
}

// Lock marks the engine as in use, and Destroy during that time only closes the handle to others.
// The engine is let go by the Release that ends the call, and not until then can the slot be used
// again.
TEST(CHandleMgr, DestroyDuringACallLeavesTheEngineToThatCall)
{
    CHandleMgr table;
    const int32_t h = table.Allocate(new CStreamAnalyzer(0), CHandleMgr::kStreamEngine);
    CStreamAnalyzer* engine = table.Lock(h);
    ASSERT_NE(nullptr, engine);
    EXPECT_TRUE(table.Destroy(h));
    // Refused for new calls and for a second destroy, alive for the caller.
    EXPECT_EQ(nullptr, table.Lock(h));
    EXPECT_FALSE(table.Destroy(h));
    // Uses the engine after Destroy to show that the memory still belongs to the caller holding
    // the lock.
    EXPECT_EQ(0, engine->GetStreamType());
    EXPECT_TRUE(table.Release(h));
    // The first Release ended the call and freed the slot, so a second one finds nothing to
    // release.
    EXPECT_FALSE(table.Release(h));
    EXPECT_EQ(h, table.Allocate(new CStreamAnalyzer(0), CHandleMgr::kStreamEngine));
}

TEST(StreamParserHandles, ConcurrentFeedAndDestroy)
{
    Bytes junk(2000, 0x21);
    for (int round = 0; round < 20; ++round) {
        const int32_t h = stream_parser_create(0);
        ASSERT_NE(0, h);
        std::atomic<bool> go{false};
        std::thread feeder([&] {
            // The feeder spins until the main thread is ready to destroy, so that input and
            // destroy overlap as closely as possible. Over 20 rounds the destroy may fall before,
            // during or after an input.
            while (!go.load()) {
            }
            for (int i = 0; i < 50; ++i) {
                int32_t r = stream_parser_input_data(h, junk.data(), 2000);
                // The junk is never recognised, so other error codes are expected and ignored. A
                // refused handle is the one result that ends the feeding early.
                if (r == SP_ERR_HANDLE) {
                    break;
                }
            }
        });
        go = true;
        // EXPECT and not ASSERT: a return from here would destroy a thread that is still joinable
        // and end the whole process.
        EXPECT_EQ(SP_OK, stream_parser_destroy(h));
        feeder.join();
        EXPECT_EQ(SP_ERR_HANDLE, stream_parser_input_data(h, junk.data(), 2000));
    }
}

TEST_F(EngineTest, RtpParametersInOrderAndUnansweredNamesReadZero)
{
    CStreamAnalyzer engine(0, kavCreator);
    ASSERT_EQ(SP_OK, engine.InitWithType(SP_STREAM_KXAV));
    // The first field is the record's size. The fields do not follow the order of sending: encode
    // type 1 stands before payload type 2, yet the parser must receive the payload type first. The
    // -1 at the end arrives as 0xFFFFFFFF, widened without its sign.
    SPRtpParams in{48, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -1};
    ASSERT_EQ(SP_OK, SetRtpParams(&engine, in));
    ASSERT_NE(nullptr, g_lastParser);
    const std::vector<std::pair<std::string, int64_t>> expected = {
        {"rtp_payload_type", 2},       {"rtp_encode_type", 1},       {"rtp_audio_sample", 3},
        {"rtp_audio_channels", 4},     {"rtp_channel_count", 5},     {"rtp_channel_id", 6},
        {"rtp_discard_flag", 7},       {"rtp_audio_payload_type", 8}, {"rtp_audio_encode_type", 9},
        {"rtp_deinter_lace", 10},      {"rtp_frame_rate", 0xFFFFFFFFll}};
    EXPECT_EQ(expected, g_lastParser->params);

    SPRtpParams out;
    // Fills the record with a pattern, so that a 0 read back was written by GetRtpParams and is
    // not left over.
    std::memset(&out, 0x55, sizeof(out));
    ASSERT_EQ(SP_OK, GetRtpParams(&engine, &out));
    EXPECT_EQ(96, out.payloadType);
    // Names the parser does not answer read 0, not the previous value.
    EXPECT_EQ(0, out.encodeType);
    EXPECT_EQ(0, out.deinterlace);
    EXPECT_EQ(25, out.frameRate);
}

// ---- component ----

namespace {

struct ComponentFrame {
    int64_t frameType;
    int64_t subType;
    std::string body;
    bool operator==(const ComponentFrame& o) const
    {
        return frameType == o.frameType && subType == o.subType && body == o.body;
    }
};

// The player's loop: input, then frames until none, dropping everything
// before the first video I frame.
void playerLoop(IStreamParser* parser, const uint8_t* data, int32_t length, bool& waiting,
                std::vector<ComponentFrame>& out)
{
    // While detection is still waiting, inputData returns false and there is nothing to fetch. The
    // data is not lost, as the engine keeps it for the next block.
    if (!parser->inputData(data, length)) {
        return;
    }
    PropertyMap bag;
    Memory::TSharedPtr<IStreamParserData> frame;
    // Must run until it fails, because frames still queued are dropped by the next input.
    while (parser->getFrame(bag, frame)) {
        if (waiting) {
            if (bag.get("framesubtype", -1) != 1 || bag.get("frametype", -1) != 86) {
                continue;
            }
            waiting = false;
        }
        const int64_t headerLength = bag.get("headerlen", -1);
        const int64_t bodyLength = bag.get("framebodylen", -1);
        ASSERT_NE(nullptr, frame.get());
        ASSERT_GE(headerLength, 0);
        ASSERT_LE(headerLength + bodyLength, frame->getLength());
        // The body starts headerlen bytes into the frame. It is copied into a string because the
        // frame and the caller's block do not outlive the loop.
        out.push_back({bag.get("frametype"), bag.get("framesubtype"),
                       std::string(reinterpret_cast<const char*>(frame->getData() + headerLength),
                                   static_cast<size_t>(bodyLength))});
    }
}

}  // namespace

TEST(StreamParserComponent, RegisteredByNameWithTexts)
{
    registerStreamParserComponents();
    // A second registration must do no harm, since several tests here register and may run in any
    // order.
    registerStreamParserComponents();
    Component::TComPtr<IStreamParser> parser = Component::createComponentObject<IStreamParser>(
        Component::ClassID(), Component::defaultServerInfo(), "UNKNOWN");
    ASSERT_FALSE(parser.empty());
    std::string text;
    ASSERT_TRUE(Ravud::getErrorMessage(2, text));
    EXPECT_EQ("\xC2\xEB\xC1\xF7\xC0\xE0\xD0\xCD\xB2\xBB\xD6\xA7\xB3\xD6\xBD\xE2\xCE\xF6", text);
    ASSERT_TRUE(Ravud::getErrorMessage(0, text));
    EXPECT_EQ("\xB3\xC9\xB9\xA6", text);
    // "file open failure, perhaps opened exclusively" in GBK.
    ASSERT_TRUE(Ravud::getErrorMessage(5, text));
    EXPECT_EQ(30u, text.size());
    EXPECT_EQ("\xCE\xC4\xBC\xFE", text.substr(0, 4));
    EXPECT_EQ("\xB4\xF2\xBF\xAA", text.substr(26));

    Bytes junk(3000, 0x44);
    EXPECT_FALSE(parser->inputData(junk.data(), 3000));
    EXPECT_EQ(2u, Ravud::getLastError());
    int64_t type = -1;
    EXPECT_TRUE(parser->getParam("streamtype", type));
    EXPECT_EQ(0, type);

    // getFrame with nothing queued returns false but leaves the last error alone, so a player can
    // end its loop without hiding an earlier error.
    Ravud::setLastError(77);
    PropertyMap bag;
    Memory::TSharedPtr<IStreamParserData> data;
    EXPECT_FALSE(parser->getFrame(bag, data));
    EXPECT_EQ(77u, Ravud::getLastError());

    const char key[16] = {0};
    EXPECT_FALSE(parser->setKey("encryptkey", key, 16));
    EXPECT_FALSE(parser->setKey(nullptr, key, 16));
    EXPECT_FALSE(parser->setKey("encryptkey_aes", nullptr, 16));
    // The key name has to match, and a null name or null key is refused. Success also sets the
    // last error back to 0 after the three failures.
    EXPECT_TRUE(parser->setKey("encryptkey_aes", key, 16));
    EXPECT_EQ(0u, Ravud::getLastError());

    EXPECT_FALSE(parser->reserved7());
    EXPECT_EQ(Component::errNotSupported, Ravud::getLastError());

    Ravud::CVersion version = parser->getVersion();
    EXPECT_STREQ("Application", version.name);
    EXPECT_EQ(1, version.major);
    EXPECT_EQ(23572, version.svnRevision);
    EXPECT_EQ(2016, version.year);
    EXPECT_EQ(12, version.month);
    EXPECT_EQ(1, version.day);
}

TEST(StreamParserComponent, NamesAndPublicCodes)
{
    // Names are compared whole and by case: "h264", "kxav" and "TS " with a trailing space give 0,
    // as do unknown names. Several names may share a code, as H263, H264 and AVC do with 22.
    const struct {
        const char* name;
        int32_t code;
    } names[] = {{"UNKNOWN", 0}, {"", 0},          {"h264", 0},     {"H263", 22},  {"H264", 22},
                 {"AVC", 22},    {"HEVC", 23},     {"PS", 7},       {"PSSTD", 7},  {"KXAV", 8},
                 {"KXSTD", 8},   {"TS", 12},       {"RTP", 20},     {"3GP", 15},   {"RMVB", 30},
                 {"KXPS", 31},   {"HIKPRIV", 144}, {"HIKPS", 145},  {"KAER", 148}, {"264DV", 141},
                 {"FENGDA", 136}, {"kxav", 0},     {"TS ", 0}};
    for (const auto& n : names) {
        EXPECT_EQ(n.code, StreamTypeNameToCode(n.name)) << n.name;
    }
    EXPECT_EQ(0, StreamTypeNameToCode(nullptr));
    // Indexed by the internal code. Several codes fold into one, as 2, 3 and 15 all give 2, so a
    // public code cannot be turned back. Codes from 16 up and negative ones give 0.
    const int32_t publicOf[18] = {0, 1, 2, 2, 3, 3, 4, 4, 6, 7, 6, 5, 8, 9, 10, 2, 0, 0};
    for (int32_t code = 0; code < 18; ++code) {
        EXPECT_EQ(publicOf[code], ErrorCodeToPublic(code)) << code;
    }
    EXPECT_EQ(0, ErrorCodeToPublic(-1));
}

TEST(StreamParserComponent, FixedTypeWithoutParserTakesInputAndGivesNoFrames)
{
    registerStreamParserComponents();
    Component::TComPtr<IStreamParser> parser = Component::createComponentObject<IStreamParser>(
        Component::ClassID(), Component::defaultServerInfo(), "FENGDA");
    ASSERT_FALSE(parser.empty());
    Bytes block(1000, 0x47);
    // The type comes from the component's name, so 1000 bytes are taken without waiting for
    // detection even though no parser exists for them.
    EXPECT_TRUE(parser->inputData(block.data(), 1000));
    EXPECT_EQ(0u, Ravud::getLastError());
    PropertyMap bag;
    Memory::TSharedPtr<IStreamParserData> data;
    EXPECT_FALSE(parser->getFrame(bag, data));
    int64_t type = 0;
    EXPECT_TRUE(parser->getParam("streamtype", type));
    EXPECT_EQ(PublicStreamType(SP_STREAM_FENGDA), type);
    EXPECT_FALSE(parser->setParam("rtp_payload_type", 96));
    EXPECT_TRUE(parser->reset());
    EXPECT_FALSE(parser->inputData(nullptr, 10));
    EXPECT_EQ(9u, Ravud::getLastError());  // 13, out of memory
}

TEST(StreamParserComponent, PlayerLoopOverRandomCutsGivesTheSameFramesAsOneBlock)
{
    // Private frames as a device sends them: an I frame every tenth, some
    // bodies encrypted with the stream's key, audio in between.
    const uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    CSPAes aes;
    ASSERT_TRUE(aes.SetKey(key, 16));
    Bytes stream;
    std::vector<ComponentFrame> expected;
    // The fixed seed gives the same body sizes and cuts on every run, so a failure can be
    // repeated.
    std::mt19937 random(42);
    for (uint32_t i = 0; i < 60; ++i) {
        kxav::Spec video;
        video.type = i % 10 == 0 ? 0xFD : 0xFC;
        video.seq = i;
        video.ext = {0x80, 1, 88, 72};
        const Bytes plain = kxav::body(50 + random() % 900, static_cast<uint8_t>(i));
        video.body = plain;
        if (i % 3 == 1) {
            // Encryption covers whole 16-byte blocks and the rest of the body stays plain: of 100
            // bytes, 96 are encrypted and 4 are not. The extra header block carries that length
            // low byte first, so 800 is stored as 0x20, 0x03.
            const int32_t whole = static_cast<int32_t>(plain.size()) / 16 * 16;
            const Bytes block95 = {0x95, 0, 0, 0, static_cast<uint8_t>(whole), static_cast<uint8_t>(whole >> 8), 0, 0};
            video.ext.insert(video.ext.end(), block95.begin(), block95.end());
            int capacity = whole;
            ASSERT_TRUE(aes.Encrypt(plain.data(), whole, video.body.data(), &capacity));
        }
        kxav::Spec audio;
        audio.type = 0xF0;
        audio.seq = i;
        audio.ext = {0x83, 1, 14, 0};
        audio.body = kxav::body(160, static_cast<uint8_t>(i + 100));
        const Bytes v = kxav::make(video);
        const Bytes a = kxav::make(audio);
        stream.insert(stream.end(), v.begin(), v.end());
        stream.insert(stream.end(), a.begin(), a.end());
        expected.push_back({86, i % 10 == 0 ? 1 : 2, std::string(plain.begin(), plain.end())});
        // The -1 pair means that the types are not compared for audio; its body still is.
        expected.push_back({-1, -1, std::string(audio.body.begin(), audio.body.end())});
    }
    // The end marker lets the last frame complete.
    kxav::Spec marker;
    marker.type = 0xF1;
    marker.body = kxav::body(40);
    const Bytes m = kxav::make(marker);
    stream.insert(stream.end(), m.begin(), m.end());

    registerStreamParserComponents();
    // The key is set before any input, when an "UNKNOWN" component has no parser yet, so it must
    // be kept until one exists. EXPECT is used because ASSERT cannot return from a function that
    // gives back a value.
    auto create = [&](const char* name) {
        Component::TComPtr<IStreamParser> parser = Component::createComponentObject<IStreamParser>(
            Component::ClassID(), Component::defaultServerInfo(), name);
        EXPECT_FALSE(parser.empty());
        EXPECT_TRUE(parser->setKey("encryptkey_aes", key, 16));
        return parser;
    };
    // The player detects the type ("UNKNOWN"); a fixed "KXAV" must agree.
    for (const char* name : {"UNKNOWN", "KXAV"}) {
        SCOPED_TRACE(name);
        std::vector<ComponentFrame> whole;
        {
            Component::TComPtr<IStreamParser> parser = create(name);
            bool waiting = true;
            playerLoop(parser.get(), stream.data(), static_cast<int32_t>(stream.size()), waiting, whole);
        }
        ASSERT_EQ(expected.size() + 1, whole.size());
        for (size_t k = 0; k < expected.size(); ++k) {
            if (expected[k].frameType != -1) {
                EXPECT_EQ(expected[k].frameType, whole[k].frameType) << k;
                EXPECT_EQ(expected[k].subType, whole[k].subType) << k;
            }
            EXPECT_TRUE(expected[k].body == whole[k].body) << k;
        }

        for (int trial = 0; trial < 20; ++trial) {
            Component::TComPtr<IStreamParser> parser = create(name);
            bool waiting = true;
            std::vector<ComponentFrame> cut;
            size_t at = 0;
            while (at < stream.size()) {
                // Cuts of 1 to 700 bytes split headers and bodies anywhere. With "UNKNOWN" at
                // least six blocks pass before the 4096 bytes for detection are reached.
                size_t n = std::min<size_t>(1 + random() % 700, stream.size() - at);
                // The caller's block lives only for its own input and fetches.
                Bytes block(stream.begin() + at, stream.begin() + at + n);
                playerLoop(parser.get(), block.data(), static_cast<int32_t>(n), waiting, cut);
                at += n;
            }
            // Compared with the one-block result and not with expected, so the audio types that
            // were left out above must agree here too.
            EXPECT_EQ(whole, cut) << "trial " << trial;
        }
    }
}
