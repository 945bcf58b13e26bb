// The talker base and builder without a network: the capture ring, the
// chunk and block sizes per format, the order of start, capture and stop,
// the description's talker kinds, and the device format choice.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kxplay/kxplay_test.h"
#include "talk/talkers.h"
#include "testsupport/files.h"
#include "testsupport/wait.h"

namespace {

// Four 1024-byte blocks fill the 4096-byte ring exactly. Taking 640 bytes out and putting 640 in
// makes the contents cross the ring's end, and the last full read checks that their order survives
// the wrap.
TEST(TalkRing, WholeBlocksOnlyAndWrapping)
{
    CcircleBuffer ring(4096);
    std::vector<char> block(1024);
    for (int i = 0; i < 4; ++i) {
        // A letter of its own for each block, 'a' to 'd', shows later which block a byte came
        // from.
        std::memset(block.data(), 'a' + i, block.size());
        ASSERT_TRUE(ring.write(block.data(), 1024)) << i;
    }
    // Full: the next block is dropped whole, not split.
    EXPECT_FALSE(ring.write(block.data(), 1024));
    EXPECT_EQ(4096, ring.filled());
    std::vector<char> chunk(640);
    ASSERT_TRUE(ring.read(chunk.data(), 640));
    EXPECT_EQ('a', chunk[0]);
    EXPECT_EQ('a', chunk[639]);
    // 640 free now: a 1024-byte block still does not fit, 640 does and wraps.
    EXPECT_FALSE(ring.write(block.data(), 1024));
    std::memset(block.data(), 'z', 640);
    ASSERT_TRUE(ring.write(block.data(), 640));
    std::vector<char> all(4096);
    ASSERT_TRUE(ring.read(all.data(), 4096));
    EXPECT_EQ('a', all[0]);
    // 640 bytes of the first block are already read, so 1024 - 640 = 384 bytes of 'a' remain and
    // 'b' starts at offset 384.
    EXPECT_EQ('b', all[1024 - 640]);
    // The old data ends at 4096 - 640 = 3456: offset 3455 is the last 'd', and 'z' runs from 3456
    // to 4095.
    EXPECT_EQ('d', all[4096 - 640 - 1]);
    EXPECT_EQ('z', all[4096 - 640]);
    EXPECT_EQ('z', all[4095]);
    EXPECT_FALSE(ring.read(all.data(), 1)) << "empty";
}

// A talker whose transport records what it is asked to send.
class RecordingTalker : public Talker {
public:
    RecordingTalker() { registerTalker(this); }
    ~RecordingTalker() override { unregisterTalker(this); }
    // There is no connection to wait for, so the talk is prepared within this call and the result
    // of that is passed on.
    int getStream() override { return talkPrepare(); }
    int closeStream() override
    {
        // Counted so that the tests can tell a stop that closes the stream once from one that must
        // not close it at all.
        ++closes;
        return 1;
    }
    int sendAudioData(const char* data, int, int len) override
    {
        std::lock_guard<std::mutex> g(lock);
        // The bytes are copied because the tests compare them after the call has returned.
        // Returning len reports the whole frame as sent.
        frames.emplace_back(data, data + len);
        return len;
    }
    size_t frameCount()
    {
        std::lock_guard<std::mutex> g(lock);
        return frames.size();
    }
    std::mutex lock;
    std::vector<std::vector<char>> frames;
    int closes = 0;

protected:
    const char* dumpTag() const override { return "RecordingTalker"; }
};

// Copies the play library's call log into a zeroed 1 MiB buffer and counts the places where
// fragment occurs. The search resumes one character after each hit, so overlapping hits count too.
// The fragment must not be empty: strstr matches an empty one everywhere and the loop would not
// end at the terminator.
int countCalls(const char* fragment)
{
    std::vector<char> text(1 << 20);
    KXPLAY_TestCalls(text.data(), static_cast<int>(text.size()));
    int n = 0;
    for (const char* at = std::strstr(text.data(), fragment); at != nullptr; at = std::strstr(at + 1, fragment)) ++n;
    return n;
}

// Chunk = depth x rate / 200 (40 ms), the capture block 1024 below 32 kHz
// and 2048 from there; every frame carries one chunk.
TEST(Talker, ChunkAndCaptureBlockFollowTheFormat)
{
    struct Case {
        int rate;
        int encodeType;
        int packType;
        int chunk;
        int block;
        int frameBytes;
    };
    // At 8000 Hz a chunk is 16 x 8000 / 200 = 640 bytes. G.711 turns each 16-bit sample into one
    // byte, which leaves 320, while the PCM rows keep their size. Pack type 0 then adds 36 bytes
    // to a frame and type 1 adds 8. The 32000 row sits exactly on the rate where the capture block
    // changes.
    const Case cases[] = {
        {8000, TALK_ENCODE_G711A, 0, 640, 1024, 320 + 36},
        {16000, TALK_ENCODE_G711U, 1, 1280, 1024, 640 + 8},
        {48000, TALK_ENCODE_PCM, 0, 3840, 2048, 3840 + 36},
        {32000, TALK_ENCODE_PCM_ALT, 1, 2560, 2048, 2560 + 8},
    };
    ASSERT_EQ(1, KXPLAY_SetCaptureTone(1000, 8000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        // The counts below are for one case alone, so calls logged by the previous case have to be
        // gone.
        KXPLAY_TestReset();
        RecordingTalker t;
        t.encodeType = c.encodeType;
        t.sampleRate = c.rate;
        t.sampleDepth = 16;
        t.packType = c.packType;
        EXPECT_EQ(c.chunk, t.chunkBytes());
        // Capture asked for before the talk is prepared starts with it.
        EXPECT_EQ(1, t.startSampleAudio());
        EXPECT_EQ(0, countCalls("PLAY_OpenAudioRecord"));
        ASSERT_EQ(1, t.startTalk());
        const std::string open = "PLAY_OpenAudioRecord(-1,16," + std::to_string(c.rate) + "," + std::to_string(c.block) + ")";
        EXPECT_EQ(1, countCalls(open.c_str())) << open;
        // Three frames need more than one capture block. At 8000 Hz the second chunk covers bytes
        // 640 to 1279 and so crosses the block boundary at 1024.
        ASSERT_TRUE(testsupport::waitUntil([&] { return t.frameCount() >= 3; }));
        EXPECT_EQ(1, t.stopTalk());
        const size_t sent = t.frameCount();
        // frameCount() takes this same lock, so sent is read before the guard and the size is read
        // directly below.
        std::lock_guard<std::mutex> g(t.lock);
        for (const auto& f : t.frames) ASSERT_EQ(static_cast<size_t>(c.frameBytes), f.size());
        EXPECT_EQ(sent, t.frames.size()) << "nothing sent after the stop";
        EXPECT_EQ(1, t.closes);
    }
}

// With a save directory the frames sent go to a "..._Send.kav" dump as
// they were sent, closed at the stop; nothing received, no receive dump.
TEST(Talker, SendDumpHoldsTheFramesSent)
{
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("talk_dump"));
    ASSERT_EQ(1, KXPLAY_SetCaptureTone(1000, 8000));
    RecordingTalker t;
    t.encodeType = TALK_ENCODE_G711A;
    t.sampleRate = 8000;
    t.sampleDepth = 16;
    t.packType = 0;
    t.streamSaveDirectory = dir.path().string() + "/";
    ASSERT_EQ(1, t.startSampleAudio());
    ASSERT_EQ(1, t.startTalk());
    ASSERT_TRUE(testsupport::waitUntil([&] { return t.frameCount() >= 3; }));
    EXPECT_EQ(1, t.stopTalk());
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    // A receive dump would show up as a second name. The check also has to stop the test before
    // names[0] is used on an empty list.
    ASSERT_EQ(1u, names.size());
    EXPECT_NE(std::string::npos, names[0].find("_Send.kav")) << names[0];
    std::vector<char> sent;
    {
        std::lock_guard<std::mutex> g(t.lock);
        // Joined in sending order and with their pack headers, since the dump is compared byte for
        // byte with what sendAudioData() was given.
        for (const auto& f : t.frames) sent.insert(sent.end(), f.begin(), f.end());
    }
    const std::vector<uint8_t> dumped = testsupport::readFile(dir.path() / names[0]);
    ASSERT_EQ(sent.size(), dumped.size());
    EXPECT_EQ(0, std::memcmp(sent.data(), dumped.data(), sent.size()));
}

// Stopping a talker that was never prepared reports success, yet neither closes the stream nor
// touches the recorder. A start with an unusable format must fail and leave no play port behind.
TEST(Talker, StopBeforePrepareChangesNothingAndUnusableFormatsFail)
{
    KXPLAY_TestReset();
    RecordingTalker idle;
    EXPECT_EQ(1, idle.stopTalk());
    EXPECT_EQ(0, idle.closes);
    EXPECT_EQ(0, countCalls("closeAudioRecord"));

    struct Case {
        int rate;
        int depth;
        int encodeType;
    };
    // A zero chunk would spin the work thread; one above the ring never
    // fills; an unknown encode type has no encoder.
    for (const Case& c : {Case{0, 16, 14}, Case{8000, 0, 14}, Case{192000, 16, 14}, Case{8000, 16, 5}}) {
        RecordingTalker t;
        t.encodeType = c.encodeType;
        t.sampleRate = c.rate;
        t.sampleDepth = c.depth;
        t.packType = 0;
        EXPECT_EQ(-1, t.startTalk()) << c.rate << "/" << c.depth << "/" << c.encodeType;
        EXPECT_EQ(0, KXPLAY_TestPortCount());
    }
}

TEST(TalkerBuilder, DescriptionsMakeTheirTalkers)
{
    struct Case {
        const char* json;
        const char* kind;  // "rtsp", "device" or null for none
    };
    // A leading comment and a negative login handle written as a string are accepted. An unknown
    // talker type, a type given as a string, a handle with trailing letters, an array, a cut-off
    // object and empty text each give no talker.
    const Case cases[] = {
        {"{\"talkerType\":0,\"url\":\"rtsp://127.0.0.1:1/t\",\"isEncrypt\":true,\"psk\":\"k\",\"encodeType\":14,"
         "\"sampleRate\":8000,\"sampleDepth\":16,\"packType\":0}",
         "rtsp"},
        {"/* comment */ {\"talkerType\":1,\"loginHandle\":\"-42\",\"isTalkWithChannel\":false,\"talkChannel\":0,"
         "\"isAutoDecideParam\":true,\"encodeType\":14,\"sampleRate\":8000,\"sampleDepth\":16,\"packType\":1}",
         "device"},
        {"{\"talkerType\":2}", nullptr},
        {"{\"talkerType\":\"0\"}", nullptr},
        {"{\"talkerType\":1,\"loginHandle\":\"12ab\"}", nullptr},
        {"[1,2]", nullptr},
        {"{\"talkerType\":0", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        // The builder returns a raw pointer that the caller owns, hence the unique_ptr.
        std::unique_ptr<Talker> t(CAudioTalkerBuilder::createAudioTalker(c.json));
        if (c.kind == nullptr) {
            EXPECT_EQ(nullptr, t) << c.json;
            continue;
        }
        ASSERT_NE(nullptr, t) << c.json;
        EXPECT_EQ(std::string(c.kind) == "rtsp", dynamic_cast<RTSPTalker*>(t.get()) != nullptr) << c.json;
        EXPECT_EQ(14, t->encodeType);
        EXPECT_EQ(8000, t->sampleRate);
        EXPECT_EQ(16, t->sampleDepth);
        // The two descriptions differ in packType, which shows that the value comes from the text
        // and not from a fixed default.
        EXPECT_EQ(std::string(c.kind) == "rtsp" ? 0 : 1, t->packType);
    }
    EXPECT_EQ(nullptr, CAudioTalkerBuilder::createAudioTalker(nullptr));
}

// The rate an RTSP talk sends at: the back channel's clock rate, else the
// audio's; 8000 when there is none or the pipeline cannot carry it (a peer's
// 0 would give empty chunks, 192000 chunks the capture ring never holds).
TEST(RtspTalkerRate, BackChannelRateOrEightThousand)
{
    auto sdp = [](const std::string& media) {
        return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=talk\r\nt=0 0\r\n" + media;
    };
    // Directions are written from the client's side, as ONVIF does: recvonly is the server's own
    // audio, sendonly the back channel the talker sends on.
    const std::string forward = "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=recvonly\r\n";
    auto back = [](const std::string& rate) {
        return "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/" + rate + "\r\na=sendonly\r\n";
    };
    struct Case {
        std::string text;
        int rate;
    };
    // 12000 would give a chunk of 960 bytes, which is smaller than others in use, and still falls
    // back, so chunk size is not the only test. The 44100 row puts the back channel first to show
    // that media order does not matter. A video clock of 90000 is not taken for an audio rate.
    const Case cases[] = {
        {sdp(forward + back("16000")), 16000},
        {sdp(forward + back("192000")), 8000},
        {sdp(forward + back("0")), 8000},
        {sdp(forward + back("12000")), 8000},
        {sdp(back("44100") + forward), 44100},
        {sdp("m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/16000\r\n"), 16000},
        {sdp("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"), 8000},
        {"not a description", 8000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rate, RTSPTalker::talkRateOf(c.text.c_str(), 16)) << c.text;
    }
    EXPECT_EQ(8000, RTSPTalker::talkRateOf(nullptr, 16));
    // 16000 is accepted at depth 16 above; with depth 0 the chunk would be 0 bytes, so the
    // fallback applies.
    EXPECT_EQ(8000, RTSPTalker::talkRateOf(sdp(back("16000")).c_str(), 0)) << "depth 0";
}

TEST(DeviceTalkerFormat, PreferenceOrderElseTheFirstEntry)
{
    struct Case {
        std::vector<TalkFormatEntry> offered;
        int chosen;
    };
    // Entries read encode type, depth, rate. Type 2 wins over 4 at the same rate, and 8000 wins
    // over 16000 within a type. With {1, 11025} and {2, 32000} nothing preferred is offered, so
    // index 0 is taken. Of two equal matches the earlier wins, and an empty list gives -1.
    const Case cases[] = {
        {{{4, 16, 16000}, {2, 16, 16000}}, 1},
        {{{2, 16, 16000}, {2, 16, 8000}}, 1},
        {{{1, 16, 16000}, {4, 16, 8000}, {4, 16, 16000}}, 1},
        {{{1, 16, 8000}, {1, 16, 16000}}, 0},
        {{{4, 16, 8192}, {2, 16, 8192}}, 1},
        {{{1, 16, 11025}, {2, 16, 32000}}, 0},
        {{{2, 8, 8000}, {2, 16, 44100}}, 0},
        {{{7, 16, 8000}, {2, 16, 8000}, {2, 16, 8000}}, 1},
        {{}, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.chosen, DeviceTalker::chooseFormat(c.offered)) << c.offered.size();
    }
    struct Map {
        int device;
        int encodeType;
        int back;
    };
    // Types 1, 2 and 4 survive the round trip. 3 and 0 both become encode type 7, which maps back
    // to 1, so the mapping cannot be reversed for them.
    for (const Map& m : {Map{1, 16, 1}, Map{2, 14, 2}, Map{4, 22, 4}, Map{3, 7, 1}, Map{0, 7, 1}}) {
        EXPECT_EQ(m.encodeType, DeviceTalker::encodeTypeOfDevice(m.device)) << m.device;
        EXPECT_EQ(m.back, DeviceTalker::deviceTypeOfEncode(m.encodeType)) << m.device;
    }
}

TEST(DeviceTalkerFormat, FormatListIsReadWithinItsBuffer)
{
    // The count and 64 entries take 4 + 64 x 76 = 4868 bytes, which fits; a 65th entry would end
    // at 4944, past the buffer.
    std::vector<char> buffer(4932, 0);
    auto put = [&](int offset, int32_t v) { std::memcpy(buffer.data() + offset, &v, 4); };
    // The count comes first, then entry i starts at 4 + 76 x i with encode type, depth and rate as
    // its first three 32-bit values.
    put(0, 2);
    put(4, 4);
    put(8, 16);
    put(12, 16000);
    put(4 + 76, 2);
    put(8 + 76, 16);
    put(12 + 76, 8000);
    auto entries = DeviceTalker::parseFormatList(buffer.data(), static_cast<int>(buffer.size()));
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ(4, entries[0].encodeType);
    EXPECT_EQ(16000, entries[0].sampleRate);
    EXPECT_EQ(2, entries[1].encodeType);
    // A count beyond 64, or beyond the bytes given, stops at what is there.
    put(0, 1000000);
    EXPECT_EQ(64u, DeviceTalker::parseFormatList(buffer.data(), static_cast<int>(buffer.size())).size());
    // 155 bytes are one short of two entries, and a partly present entry is not returned.
    EXPECT_EQ(1u, DeviceTalker::parseFormatList(buffer.data(), 4 + 76 + 75).size());
    // A negative count gives an empty list, as do 3 bytes, which cannot even hold the count.
    put(0, -5);
    EXPECT_TRUE(DeviceTalker::parseFormatList(buffer.data(), static_cast<int>(buffer.size())).empty());
    EXPECT_TRUE(DeviceTalker::parseFormatList(buffer.data(), 3).empty());
}

}  // namespace
