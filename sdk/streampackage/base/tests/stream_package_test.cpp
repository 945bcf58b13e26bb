// The handle interface over packagers of every class, with a recording
// packager standing in for the format writers, and the base's output
// emission and callbacks.
#include "streampackage_base/package.h"
#include "streampackage_base/stream_convertor_data.h"
#include "streampackage_base/stream_package.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace Korvex::StreamPackage;

namespace {

// One global record holds what the packagers did, because a packager is gone after
// stream_package_destroy while the tests still have to read which steps ran and whether the
// destructor did.
struct Calls {
    std::vector<std::string> names;
    // Holds the caller's address and not a copy of the record, so compare it with an address and
    // do not read through it once the caller's SGStreamInfo has gone out of scope.
    const SGStreamInfo* headerInfo = nullptr;
    int destroyed = 0;
};

// Shared by every recording packager in the process. A test that uses several in turn and wants
// separate lists must assign a fresh Calls() between them.
Calls g_calls;

// Answers chosen per test.
struct Answers {
    // The order of these fields matters: OpenAndCloseReportEitherStepFailing fills the struct by
    // position as open, header, frame, tail, close, index, so moving a field would silently make
    // another step fail.
    int open = SG_OK;
    int header = SG_OK;
    int frame = SG_OK;
    int tail = SG_OK;
    int close = SG_OK;
    // Serves twice in getIndexData, as the returned value and as the length written to the output
    // record.
    int index = 0;
};

// Read when a step runs and not when the packager is built, so a test may change an answer while a
// handle is open.
Answers g_answers;

// Packager whose steps log their name and return the answer the test chose. Only inputFrame does
// real work, passing the payload unchanged to the base's outputBytes, so the bytes a sink receives
// can be compared with the bytes put in.
class CRecordingPackage : public CPackage {
public:
    CRecordingPackage(PackagerClass packagerClass, int type, const SGPackageCallbacks* callbacks)
        : CPackage(type, callbacks), m_class(packagerClass)
    {
        // Allocation goes through the base so that the caller's functions are exercised. It has to
        // wait for the constructor body, because the CPackage part must hold the callbacks first.
        // The result may be null, and construction succeeds even then.
        m_work = static_cast<uint8_t*>(allocate(kWorkSize));
    }
    ~CRecordingPackage() override
    {
        // Hands back the same size that was asked for, since a release function receives the size
        // as well as the pointer. m_work is null here when the allocator refused.
        release(m_work, kWorkSize);
        ++g_calls.destroyed;
    }

    int open() override { return note("open", g_answers.open); }
    int close() override { return note("close", g_answers.close); }
    // Remembers which record arrived, so a test can tell that the caller's own SGStreamInfo came
    // through the handle interface. A null info is accepted, as it is only stored.
    int writeHeader(const SGStreamInfo* info, Korvex::Memory::CPacket*) override
    {
        g_calls.headerInfo = info;
        return note("header", g_answers.header);
    }
    int inputFrame(const SGFrameInfo* frame, void*) override
    {
        // Checked ahead of the frame kind, so a packager without its buffer answers
        // SG_BAD_ARGUMENT even for a video frame it would otherwise take.
        if (m_work == nullptr) {
            return note("frame", SG_BAD_ARGUMENT);
        }
        // The refusal is still logged as "frame". An empty log therefore means that the call was
        // stopped before it reached the packager.
        if (!isSupported(frame)) {
            return note("frame", SG_REFUSED);
        }
        // The bytes go out before the answer is looked up, so a frame that a test makes fail
        // through g_answers.frame has still produced output. The number of bytes the sink took is
        // not looked at here.
        outputBytes(frame->data, frame->length);
        return note("frame", g_answers.frame);
    }
    int writeTail(void*, void*) override { return note("tail", g_answers.tail); }
    int getIndexData(SGIndexData* out) override
    {
        out->length = static_cast<uint32_t>(g_answers.index);
        return note("index", g_answers.index);
    }
    // Reads through the frame without a null check. It relies on stream_package_input_frame
    // turning a null frame away, and direct callers of inputFrame must pass a real one.
    bool isSupported(const SGFrameInfo* frame) override { return frame->frameType == SG_FRAME_VIDEO; }
    int getEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) override
    {
        // Static because the caller is given a pointer into the table instead of a copy, so the
        // entries must outlive the call. The counts 2 and 1 passed below have to follow the array
        // sizes by hand.
        static const SGEncodeTypeInfo video[] = {{SG_ENC_H264, 0, 0, 0, {}}, {SG_ENC_H265, 0, 0, 0, {}}};
        static const SGEncodeTypeInfo audio[] = {{SG_ENC_AAC, 8000, 0, 1, {}}};
        return pickEncodeTypes(kind, list, count, video, 2, audio, 1);
    }
    int getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) override
    {
        return getEncodeTypes(kind, list, count);
    }

    // Emission helpers opened up for the tests.
    uint32_t at(const uint8_t* data, uint32_t length, uint64_t position) { return outputBytesAt(data, length, position); }
    // Adds at the end without naming a position; the entry is marked SG_OUTPUT_APPEND but still
    // moves the running total forward.
    uint32_t append(const uint8_t* data, uint32_t length) { return outputBytesAppend(data, length); }

    // Tells which creator built the object. The type number cannot show that, because several
    // types share one class.
    PackagerClass packagerClass() const { return m_class; }
    bool hasWork() const { return m_work != nullptr; }

    // 0x300000 is 3145728 bytes, or 3 MiB. Allocation, release and the test's expected freed size
    // use this one constant, so they cannot drift apart.
    static constexpr uint32_t kWorkSize = 0x300000;

private:
    // Each step ends here, which lets it log and answer in a single return statement and keeps the
    // log in call order.
    int note(const char* name, int answer)
    {
        g_calls.names.push_back(name);
        return answer;
    }

    PackagerClass m_class;
    uint8_t* m_work = nullptr;
};

// Adds the parameter interface as a second base, so of the recording packagers only the RTP one
// can take RTP parameters. Whatever was set last is handed back on reading.
class CRecordingRtpPackage : public CRecordingPackage, public IRtpPackageParams {
public:
    using CRecordingPackage::CRecordingPackage;
    void setRtpParam(const RtpPackageParam& param) override
    {
        m_param = param;
        // Counts arrivals so that a test can prove a rejected or ignored call did not get this
        // far, which the stored values alone might not show.
        ++m_sets;
    }
    void getRtpParam(RtpPackageParam& param) override { param = m_param; }

    RtpPackageParam m_param = {};
    int m_sets = 0;
};

// A creator is given the type and the callbacks but no class, so the class is baked in as a
// template argument. Each class thus registers its own function, and the object made can report
// which of them ran.
template <PackagerClass C>
CPackage* makeRecording(int type, const SGPackageCallbacks* callbacks)
{
    if (C == PACKAGER_RTP) {
        return new CRecordingRtpPackage(C, type, callbacks);
    }
    return new CRecordingPackage(C, type, callbacks);
}

// Puts a recording creator behind each class before a test and removes them afterwards. The
// creators are process-wide state, so one left behind would change what later tests can create.
class StreamPackageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setPackageCreator(PACKAGER_MP4, makeRecording<PACKAGER_MP4>);
        setPackageCreator(PACKAGER_ASF, makeRecording<PACKAGER_ASF>);
        setPackageCreator(PACKAGER_AVI, makeRecording<PACKAGER_AVI>);
        setPackageCreator(PACKAGER_KAV, makeRecording<PACKAGER_KAV>);
        setPackageCreator(PACKAGER_FLV, makeRecording<PACKAGER_FLV>);
        setPackageCreator(PACKAGER_RTP, makeRecording<PACKAGER_RTP>);
        setPackageCreator(PACKAGER_TS, makeRecording<PACKAGER_TS>);
        setPackageCreator(PACKAGER_PS, makeRecording<PACKAGER_PS>);
        setPackageCreator(PACKAGER_MKV, makeRecording<PACKAGER_MKV>);
        setPackageCreator(PACKAGER_WAV, makeRecording<PACKAGER_WAV>);
        // Clears what an earlier test left in the globals, so each test starts with an empty log
        // and with steps that succeed.
        g_calls = Calls();
        g_answers = Answers();
    }
    void TearDown() override
    {
        // Runs strictly between PACKAGER_NONE and PACKAGER_CLASS_COUNT, the two values
        // setPackageCreator refuses. A class added to the enum between them is cleared without a
        // change here.
        for (int c = PACKAGER_NONE + 1; c < PACKAGER_CLASS_COUNT; ++c) {
            setPackageCreator(static_cast<PackagerClass>(c), nullptr);
        }
    }
};

// Builds the smallest record the handle interface lets through: the size field must be right and
// the type must be video. The payload is borrowed, so it has to stay alive until the frame has
// been put in.
SGFrameInfo videoFrame(const uint8_t* data, uint32_t length)
{
    SGFrameInfo frame = {};
    frame.size = SG_FRAME_INFO_SIZE;
    frame.data = data;
    frame.length = length;
    frame.frameType = SG_FRAME_VIDEO;
    return frame;
}

// Collects output in two forms. The bytes are copied, whereas the data pointers inside infos still
// refer to the sender's memory and should not be followed later.
struct Sink {
    std::vector<SGOutputInfo> infos;
    std::vector<uint8_t> bytes;
    uint32_t take = UINT32_MAX;  // lowers the length when below it
};

// The record is saved before its length is lowered. A 200-byte output with take at 50 therefore
// shows up in infos as 200, and the sender alone sees the 50.
void collect(SGOutputInfo* info, void* user)
{
    Sink* sink = static_cast<Sink*>(user);
    sink->infos.push_back(*info);
    sink->bytes.insert(sink->bytes.end(), info->data, info->data + info->length);
    // Only ever lowers the length; with take at UINT32_MAX the condition cannot hold and
    // everything counts as taken.
    if (info->length > sink->take) {
        info->length = sink->take;
    }
}

}  // namespace

// Walks the type numbers with their neighbours on both sides, checking the mapping by itself and
// then the object that creation really yields.
TEST_F(StreamPackageTest, TypeNumbersSelectTheirPackagerClass)
{
    const struct {
        int type;
        PackagerClass expected;
    } table[] = {
        {-1, PACKAGER_NONE},    {0, PACKAGER_MP4},  {1, PACKAGER_ASF},  {2, PACKAGER_AVI},   {3, PACKAGER_KAV},
        {4, PACKAGER_FLV},      {5, PACKAGER_ASF},  {6, PACKAGER_MP4},  {7, PACKAGER_NONE},  {8, PACKAGER_FLV},
        {9, PACKAGER_RTP},      {10, PACKAGER_TS},  {11, PACKAGER_PS},  {12, PACKAGER_MP4},  {13, PACKAGER_MKV},
        {14, PACKAGER_MP4},     {15, PACKAGER_MP4}, {16, PACKAGER_WAV}, {17, PACKAGER_PS},   {18, PACKAGER_PS},
        {19, PACKAGER_KAV},     {20, PACKAGER_PS},  {21, PACKAGER_MP4},  {22, PACKAGER_NONE}, {1000, PACKAGER_NONE},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.type);
        EXPECT_EQ(row.expected, packagerClassOf(row.type));
        StreamPackageHandle handle = stream_package_create(row.type, nullptr);
        if (row.expected == PACKAGER_NONE) {
            EXPECT_EQ(nullptr, handle);
            continue;
        }
        ASSERT_NE(nullptr, handle);
        // The downcast holds because each registered creator returns a CRecordingPackage or a
        // class derived from it. It would be undefined behaviour with a real format writer
        // registered.
        CRecordingPackage* package = static_cast<CRecordingPackage*>(static_cast<CPackage*>(handle));
        EXPECT_EQ(row.expected, package->packagerClass());
        EXPECT_EQ(row.type, package->packageType());
        EXPECT_EQ(SG_OK, stream_package_destroy(handle));
    }
    // The table has 25 rows, of which -1, 7, 22 and 1000 create nothing, leaving 21 packagers to
    // be destroyed.
    EXPECT_EQ(21, g_calls.destroyed);
}

TEST_F(StreamPackageTest, ThirdGenerationPhoneFilesAreMadeOnlyThroughTheClass)
{
    // Refused although the MP4 class has a creator registered, so the refusal comes from the type
    // number and not from an empty slot.
    EXPECT_EQ(nullptr, stream_package_create(PACKAGE_3GP, nullptr));
    // Naming the class skips the lookup by type, and the package keeps the type number it was
    // handed.
    CPackage* package = createPackageOfClass(PACKAGER_MP4, PACKAGE_3GP, nullptr);
    ASSERT_NE(nullptr, package);
    EXPECT_EQ(PACKAGE_3GP, package->packageType());
    delete package;
    // The reverse case: a type that can be created does not help when the class given is
    // PACKAGER_NONE.
    EXPECT_EQ(nullptr, createPackageOfClass(PACKAGER_NONE, PACKAGE_MP4, nullptr));
}

TEST_F(StreamPackageTest, SecondKavNumberRunsTheSameRoadAsTheFirst)
{
    const uint8_t payload[] = {1, 2, 3, 4, 5};
    std::vector<std::vector<std::string>> calls;
    std::vector<std::vector<uint8_t>> outputs;
    for (int type : {PACKAGE_KAV, PACKAGE_KAV2}) {
        // Each round needs its own log, otherwise the second list would begin with the first
        // round's names and the comparison would fail.
        g_calls = Calls();
        Sink sink;
        SGPackageCallbacks callbacks = {};
        callbacks.size = sizeof(callbacks);
        callbacks.user = &sink;
        callbacks.output = collect;
        StreamPackageHandle handle = stream_package_create(type, &callbacks);
        ASSERT_NE(nullptr, handle);
        SGFrameInfo frame = videoFrame(payload, sizeof(payload));
        EXPECT_EQ(SG_OK, stream_package_open(handle, nullptr));
        EXPECT_EQ(SG_OK, stream_package_input_frame(handle, &frame));
        EXPECT_EQ(SG_OK, stream_package_close(handle));
        EXPECT_EQ(SG_OK, stream_package_destroy(handle));
        calls.push_back(g_calls.names);
        outputs.push_back(sink.bytes);
    }
    EXPECT_EQ(calls[0], calls[1]);
    EXPECT_EQ(outputs[0], outputs[1]);
    // Five steps come from three calls: open runs open then header, and close runs tail then
    // close. The order is part of what is checked.
    EXPECT_EQ((std::vector<std::string>{"open", "header", "frame", "tail", "close"}), calls[0]);
}

TEST_F(StreamPackageTest, ClassWithoutCreatorMakesNothing)
{
    // Undoes one registration from SetUp. The type still maps to a class, but there is nothing to
    // build it with.
    setPackageCreator(PACKAGER_TS, nullptr);
    EXPECT_EQ(nullptr, stream_package_create(PACKAGE_TS, nullptr));
    // Both ends of the enum lie outside the usable range, and the false return is how a caller
    // learns that nothing was registered.
    EXPECT_FALSE(setPackageCreator(PACKAGER_NONE, makeRecording<PACKAGER_TS>));
    EXPECT_FALSE(setPackageCreator(PACKAGER_CLASS_COUNT, makeRecording<PACKAGER_TS>));
}

// The other arguments are present and correctly sized, so the null handle is what decides the
// answer.
TEST_F(StreamPackageTest, NullHandleAnswersOneEverywhere)
{
    SGFrameInfo frame = videoFrame(nullptr, 0);
    SGIndexData index = {};
    RtpPackageParam param = {};
    uint32_t size = sizeof(param);
    EXPECT_EQ(SG_NULL_HANDLE, stream_package_destroy(nullptr));
    EXPECT_EQ(SG_NULL_HANDLE, stream_package_open(nullptr, nullptr));
    EXPECT_EQ(SG_NULL_HANDLE, stream_package_input_frame(nullptr, &frame));
    EXPECT_EQ(SG_NULL_HANDLE, stream_package_close(nullptr));
    EXPECT_EQ(SG_NULL_HANDLE, stream_package_get_index_data(nullptr, &index));
    EXPECT_EQ(SG_NULL_HANDLE, stream_package_set_rtp_param(nullptr, 0, &param, size));
    EXPECT_EQ(SG_NULL_HANDLE, stream_package_get_rtp_param(nullptr, 0, &param, &size));
}

TEST_F(StreamPackageTest, FrameRecordMustCarryItsSize)
{
    const uint8_t payload[] = {9, 9};
    StreamPackageHandle handle = stream_package_create(PACKAGE_TS, nullptr);
    ASSERT_NE(nullptr, handle);
    SGFrameInfo frame = videoFrame(payload, sizeof(payload));
    // The size has to match exactly: 257 and 296 are turned away just like 0 and 255, so a bigger
    // record is not taken as a newer one.
    for (uint32_t size : {0u, 255u, 257u, 296u}) {
        frame.size = size;
        EXPECT_EQ(SG_BAD_ARGUMENT, stream_package_input_frame(handle, &frame)) << size;
    }
    EXPECT_EQ(SG_BAD_ARGUMENT, stream_package_input_frame(handle, nullptr));
    // Five bad calls have been made by now, four wrong sizes and a null frame. An empty log shows
    // that the handle layer stopped them itself.
    EXPECT_TRUE(g_calls.names.empty()) << "the packager was called";

    frame.size = SG_FRAME_INFO_SIZE;
    EXPECT_EQ(SG_OK, stream_package_input_frame(handle, &frame));
    // The packager's own refusal comes through as it is.
    frame.frameType = SG_FRAME_AUDIO;
    EXPECT_EQ(SG_REFUSED, stream_package_input_frame(handle, &frame));
    // 7 is an arbitrary value that must arrive unchanged. Frames differ here from open and close,
    // which turn a step's failure into SG_BAD_ARGUMENT.
    g_answers.frame = 7;
    frame.frameType = SG_FRAME_VIDEO;
    EXPECT_EQ(7, stream_package_input_frame(handle, &frame));
    stream_package_destroy(handle);
}

TEST_F(StreamPackageTest, OpenAndCloseReportEitherStepFailing)
{
    // Each failing row breaks one step. A header answer of 4 makes open report SG_BAD_ARGUMENT,
    // and a tail answer of 5 does the same for close, so the step's own number is lost in both
    // cases.
    const struct {
        Answers answers;
        int open;
        int close;
    } table[] = {
        {Answers(), SG_OK, SG_OK},
        {{SG_REFUSED, SG_OK, SG_OK, SG_OK, SG_OK, 0}, SG_BAD_ARGUMENT, SG_OK},
        {{SG_OK, 4, SG_OK, SG_OK, SG_OK, 0}, SG_BAD_ARGUMENT, SG_OK},
        {{SG_OK, SG_OK, SG_OK, 5, SG_OK, 0}, SG_OK, SG_BAD_ARGUMENT},
        {{SG_OK, SG_OK, SG_OK, SG_OK, -1, 0}, SG_OK, SG_BAD_ARGUMENT},
    };
    for (const auto& row : table) {
        g_answers = row.answers;
        g_calls = Calls();
        StreamPackageHandle handle = stream_package_create(PACKAGE_MP4, nullptr);
        ASSERT_NE(nullptr, handle);
        SGStreamInfo info = {};
        info.size = SG_STREAM_INFO_SIZE;
        EXPECT_EQ(row.open, stream_package_open(handle, &info));
        // Close is called even where open failed, and it reports only its own two steps: the
        // second row expects SG_BAD_ARGUMENT from open and SG_OK from close.
        EXPECT_EQ(row.close, stream_package_close(handle));
        stream_package_destroy(handle);
        // The header pointer is checked only when the open step succeeded. The row whose header
        // step fails with 4 is included, because the pointer is stored before the answer is given.
        if (row.answers.open == SG_OK) {
            EXPECT_EQ(&info, g_calls.headerInfo);
        }
        // Closing always reaches close, so the packager can let go.
        EXPECT_EQ("close", g_calls.names.back());
    }
}

TEST_F(StreamPackageTest, IndexDataPassesThrough)
{
    StreamPackageHandle handle = stream_package_create(PACKAGE_MP4, nullptr);
    ASSERT_NE(nullptr, handle);
    SGIndexData index = {};
    g_answers.index = 1234;
    // The return value and the length both come from g_answers.index, so this covers the result
    // and the output record in one call.
    EXPECT_EQ(1234, stream_package_get_index_data(handle, &index));
    EXPECT_EQ(1234u, index.length);
    // Has to be stopped before the packager, whose getIndexData writes through the pointer
    // unchecked.
    EXPECT_EQ(SG_BAD_ARGUMENT, stream_package_get_index_data(handle, nullptr));
    stream_package_destroy(handle);
}

TEST_F(StreamPackageTest, RtpParametersReachOnlyTheRtpPackagerWithKindZero)
{
    RtpPackageParam param = {};
    uint32_t size = sizeof(param);

    // Not RTP: accepted, nothing done, size 0 back.
    StreamPackageHandle ts = stream_package_create(PACKAGE_TS, nullptr);
    ASSERT_NE(nullptr, ts);
    param.ssrc = 77;
    EXPECT_EQ(SG_OK, stream_package_set_rtp_param(ts, 0, &param, sizeof(param)));
    EXPECT_EQ(SG_OK, stream_package_get_rtp_param(ts, 0, &param, &size));
    // The size is the only sign that nothing was filled in, since the call itself answers SG_OK.
    // Callers must look at it before using the record.
    EXPECT_EQ(0u, size);
    // Missing pointers are refused even where the parameters would have been ignored, so arguments
    // are checked for every kind of packager.
    EXPECT_EQ(SG_BAD_ARGUMENT, stream_package_set_rtp_param(ts, 0, nullptr, sizeof(param)));
    EXPECT_EQ(SG_BAD_ARGUMENT, stream_package_get_rtp_param(ts, 0, &param, nullptr));
    stream_package_destroy(ts);

    StreamPackageHandle rtp = stream_package_create(PACKAGE_RTP, nullptr);
    ASSERT_NE(nullptr, rtp);
    // Needed to read m_sets, which is not part of the handle interface. Valid only because the RTP
    // creator builds this very class.
    CRecordingRtpPackage* packager = static_cast<CRecordingRtpPackage*>(static_cast<CPackage*>(rtp));

    // A fresh packager reads a maximum packet length of 1000.
    RtpPackageParam read = {};
    // The size works both ways: it gives the room available on entry and the bytes filled on
    // return. It is set again before each read, as a call may have changed it to 0.
    size = sizeof(read);
    EXPECT_EQ(SG_OK, stream_package_get_rtp_param(rtp, 0, &read, &size));
    EXPECT_EQ(1000u, read.maxPacketLength);
    EXPECT_EQ(static_cast<uint32_t>(RTP_PACKAGE_PARAM_SIZE), read.size);
    EXPECT_EQ(static_cast<uint32_t>(RTP_PACKAGE_PARAM_SIZE), size);

    // Kind 1 or a short record changes nothing.
    EXPECT_EQ(SG_OK, stream_package_set_rtp_param(rtp, 1, &param, sizeof(param)));
    size = sizeof(read);
    EXPECT_EQ(SG_OK, stream_package_get_rtp_param(rtp, 1, &read, &size));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(SG_BAD_ARGUMENT, stream_package_set_rtp_param(rtp, 0, &param, 72));
    // One byte short is refused as well as 72, so the whole record is required.
    EXPECT_EQ(SG_BAD_ARGUMENT, stream_package_set_rtp_param(rtp, 0, &param, sizeof(param) - 1));
    size = 72;
    EXPECT_EQ(SG_BAD_ARGUMENT, stream_package_get_rtp_param(rtp, 0, &read, &size));
    // Three set calls have gone by, one with kind 1 and two with short records, and none may have
    // reached the packager.
    EXPECT_EQ(0, packager->m_sets);

    // Three different values, so that mixed-up fields show. 1400 also has to replace the 1000 that
    // a fresh packager reported.
    param.maxPacketLength = 1400;
    param.ssrc = 0xDEADBEEF;
    param.audioSsrc = 0x01020304;
    EXPECT_EQ(SG_OK, stream_package_set_rtp_param(rtp, 0, &param, sizeof(param)));
    EXPECT_EQ(1, packager->m_sets);
    size = sizeof(read);
    EXPECT_EQ(SG_OK, stream_package_get_rtp_param(rtp, 0, &read, &size));
    EXPECT_EQ(1400u, read.maxPacketLength);
    EXPECT_EQ(0xDEADBEEFu, read.ssrc);
    EXPECT_EQ(0x01020304u, read.audioSsrc);
    stream_package_destroy(rtp);
}

TEST_F(StreamPackageTest, CallbacksWithOnlyOutputStillAllocateAndFreeByDefault)
{
    Sink sink;
    SGPackageCallbacks callbacks = {};
    callbacks.size = 20;
    callbacks.user = &sink;
    // The allocate and release members stay null, which must make the base fall back on its own
    // pair for the work buffer.
    callbacks.output = collect;
    CPackage* package = createPackage(PACKAGE_PS, &callbacks);
    ASSERT_NE(nullptr, package);
    EXPECT_TRUE(static_cast<CRecordingPackage*>(package)->hasWork());
    delete package;  // the default release frees the work buffer (the leak check would say otherwise)
}

namespace {

// SetUp does not clear these counters. The expected count of 1 rests on a single test using
// countingAllocate, so another user of it would have to reset them first.
int g_allocations = 0;
uint32_t g_freedSize = 0;

// Uses new[] because countingRelease frees with delete[]; the two must be changed together.
void* countingAllocate(uint32_t size)
{
    ++g_allocations;
    return new uint8_t[size];
}

void countingRelease(void* pointer, uint32_t size)
{
    g_freedSize = size;
    delete[] static_cast<uint8_t*>(pointer);
}

// Acts as an allocator that has run out of memory, to reach the state where m_work stays null.
void* refusingAllocate(uint32_t)
{
    return nullptr;
}

}  // namespace

TEST_F(StreamPackageTest, WorkBuffersGoThroughTheGivenFunctions)
{
    SGPackageCallbacks callbacks = {};
    callbacks.allocate = countingAllocate;
    callbacks.release = countingRelease;
    StreamPackageHandle handle = stream_package_create(PACKAGE_TS, &callbacks);
    ASSERT_NE(nullptr, handle);
    // One allocation right after creation, because the packager asks for its buffer in the
    // constructor and not at the first frame.
    EXPECT_EQ(1, g_allocations);
    stream_package_destroy(handle);
    EXPECT_EQ(CRecordingPackage::kWorkSize, g_freedSize);

    // No work buffer: every frame answers 3.
    callbacks.allocate = refusingAllocate;
    handle = stream_package_create(PACKAGE_TS, &callbacks);
    // Creation still succeeds without the buffer; the shortage shows up only when a frame is put
    // in.
    ASSERT_NE(nullptr, handle);
    const uint8_t payload[] = {1};
    SGFrameInfo frame = videoFrame(payload, 1);
    EXPECT_EQ(SG_BAD_ARGUMENT, stream_package_input_frame(handle, &frame));
    stream_package_destroy(handle);
}

TEST_F(StreamPackageTest, OutputCarriesRunningPositionsAndTheLengthTheSinkLeaves)
{
    Sink sink;
    SGPackageCallbacks callbacks = {};
    callbacks.user = &sink;
    callbacks.output = collect;
    CRecordingPackage* package = static_cast<CRecordingPackage*>(createPackage(PACKAGE_WAV, &callbacks));
    ASSERT_NE(nullptr, package);
    // One buffer serves every call below, so no length used with it may exceed 300.
    std::vector<uint8_t> bytes(300, 0xAB);
    SGFrameInfo frame = videoFrame(bytes.data(), 100);
    ASSERT_EQ(SG_OK, package->inputFrame(&frame, nullptr));
    frame.length = 300;
    ASSERT_EQ(SG_OK, package->inputFrame(&frame, nullptr));
    // A rewrite at an earlier position leaves the running position.
    EXPECT_EQ(44u, package->at(bytes.data(), 44, 0));
    // The sink takes only 50 of the next 200 bytes.
    sink.take = 50;
    frame.length = 200;
    // Sent at position 400 with 200 bytes, but the sink lowers the length to 50. The running
    // position therefore moves to 450, not 600.
    ASSERT_EQ(SG_OK, package->inputFrame(&frame, nullptr));
    sink.take = UINT32_MAX;
    // Append reports position 0 in its record yet still counts: 450 plus 10 puts the next frame at
    // 460.
    EXPECT_EQ(10u, package->append(bytes.data(), 10));
    frame.length = 1;
    ASSERT_EQ(SG_OK, package->inputFrame(&frame, nullptr));

    // The length column holds what was offered, so the fourth entry says 200. What was taken shows
    // only in the positions that follow it.
    const struct {
        uint32_t length;
        uint32_t kind;
        uint64_t position;
    } expected[] = {
        {100, SG_OUTPUT_AT_POSITION, 0},   {300, SG_OUTPUT_AT_POSITION, 100}, {44, SG_OUTPUT_AT_POSITION, 0},
        {200, SG_OUTPUT_AT_POSITION, 400}, {10, SG_OUTPUT_APPEND, 0},         {1, SG_OUTPUT_AT_POSITION, 460},
    };
    ASSERT_EQ(6u, sink.infos.size());
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sizeof(SGOutputInfo), sink.infos[i].size);
        EXPECT_EQ(expected[i].length, sink.infos[i].length);
        EXPECT_EQ(expected[i].kind, sink.infos[i].positionKind);
        EXPECT_EQ(expected[i].position, sink.infos[i].position);
        EXPECT_EQ(static_cast<uint32_t>(expected[i].position), sink.infos[i].positionLow);
    }
    // 100 + 300 + 50 + 10 + 1 = 461. The 44 bytes rewritten at position 0 are left out, as they
    // replace bytes already counted.
    EXPECT_EQ(461u, package->outputTotal());
    // Positions past 4 GiB keep their high half in the 64-bit field only.
    package->at(bytes.data(), 1, 0x100000010ULL);
    EXPECT_EQ(0x100000010ULL, sink.infos.back().position);
    // 0x100000010 is 4 GiB plus 16, and cutting it to 32 bits leaves 0x10.
    EXPECT_EQ(0x10u, sink.infos.back().positionLow);
    delete package;
}

TEST_F(StreamPackageTest, WithoutOutputFunctionBytesAreDroppedAndCounted)
{
    CRecordingPackage* package = static_cast<CRecordingPackage*>(createPackage(PACKAGE_FLV, nullptr));
    ASSERT_NE(nullptr, package);
    const uint8_t payload[] = {1, 2, 3};
    SGFrameInfo frame = videoFrame(payload, 3);
    EXPECT_EQ(SG_OK, package->inputFrame(&frame, nullptr));
    // The total grows with nobody listening, so positions stay right if a sink is attached later.
    EXPECT_EQ(3u, package->outputTotal());
    // setCallback replaces the sink.
    Sink sink;
    EXPECT_EQ(SG_OK, package->setCallback(collect, &sink));
    EXPECT_EQ(SG_OK, package->inputFrame(&frame, nullptr));
    // Just one entry: the three bytes dropped earlier are not replayed to the new sink, though its
    // first position of 3 accounts for them.
    ASSERT_EQ(1u, sink.infos.size());
    EXPECT_EQ(3u, sink.infos[0].position);
    delete package;
}

TEST_F(StreamPackageTest, EncodeTypeListsByKind)
{
    CPackage* package = createPackage(PACKAGE_RIZORI, nullptr);
    ASSERT_NE(nullptr, package);
    const SGEncodeTypeInfo* list = nullptr;
    uint32_t count = 0;
    // Kind 0 selects the video list and kind 1 the audio list. The pointer leads into the
    // packager's static table, so the caller has nothing to free.
    EXPECT_EQ(SG_OK, package->getEncodeTypes(0, &list, &count));
    ASSERT_EQ(2u, count);
    EXPECT_EQ(SG_ENC_H264, list[0].encodeType);
    EXPECT_EQ(SG_OK, package->getEncodeTypes(1, &list, &count));
    ASSERT_EQ(1u, count);
    EXPECT_EQ(8000, list[0].sampleRate);
    EXPECT_EQ(1, list[0].channels);
    // 2 is the first number past the two known kinds and is refused, instead of giving an empty
    // list.
    EXPECT_EQ(SG_BAD_ARGUMENT, package->getEncodeTypes(2, &list, &count));
    EXPECT_EQ(SG_BAD_ARGUMENT, package->getEncodeTypes(0, nullptr, &count));
    EXPECT_EQ(SG_BAD_ARGUMENT, package->getEncodeTypes(0, &list, nullptr));
    // The base's optional slots answer 0 and do nothing.
    EXPECT_EQ(SG_OK, package->setParamData(nullptr, 0));
    EXPECT_EQ(SG_OK, package->setEncryptKey(0, nullptr, 0));
    Korvex::Memory::CPacket packet;
    // A null frame is accepted here because the recording packager does not override inputFrameTo
    // and the base's version looks at nothing.
    EXPECT_EQ(SG_OK, package->inputFrameTo(nullptr, &packet));
    delete package;
}

TEST(StreamConvertorData, HandsOutTheBytesItWasGivenWithoutOwningThem)
{
    using namespace Korvex::StreamConvertor;
    std::vector<uint8_t> bytes = {1, 2, 3, 4};
    // The object gets a bare pointer and a length, so the vector must outlive it and must not
    // reallocate in the meantime.
    StreamConvertorDataPtr data(new CStreamConvertorDataImpl(bytes.data(), 4));
    StreamConvertorDataPtr copy = data;
    // Drops the first handle while the second still refers to the object, which has to stay alive
    // for the reads below.
    data = StreamConvertorDataPtr();
    EXPECT_EQ(bytes.data(), copy->getData());
    EXPECT_EQ(4, copy->getLength());
    copy = StreamConvertorDataPtr();
    EXPECT_EQ(4u, bytes.size());  // the bytes outlive every handle
}
