// The conversion manager's table, key check and parameters, the MP4
// converter's split and refusals, and the components' name tables and
// argument rules. Streams here are tiny hand-made H.264 units; the peer test
// feeds real ones.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "infra/error.h"
#include "streampackage_base/key_check.h"
#include "streampackage_convertor/stream_conv_manager.h"
#include "streampackage_convertor/stream_convertor.h"
#include "testsupport/files.h"

using namespace Korvex;
using namespace Korvex::StreamConvertor;
namespace fs = std::filesystem;

namespace {

// Tests the conversion manager through its numeric handles, the MP4 converter through hand-made
// frames, the name-created components through their argument rules, and the record that is filled
// from a parsed frame. The manager is one instance shared by the whole process, so a handle that a
// test leaves unreleased shows up in the live count another test checks. Converter output is
// either dropped or gathered by position in Chunks. Error codes go into one file-wide list, which
// a test has to clear before it provokes an error.
void ignoreStream(const uint8_t*, uint32_t, void*) {}

// Keeps the latest bytes written at each position: a second write at the same position replaces
// the first one whole, even if it is shorter. Chunks that start elsewhere stay separate entries,
// even where their ranges overlap.
struct Chunks {
    std::map<int64_t, std::vector<uint8_t>> at;
    // The user pointer must be a Chunks that outlives the converter's last callback. The bytes are
    // copied, so the converter may reuse its buffer afterwards.
    static void onFile(const uint8_t* data, uint32_t length, int64_t position, int64_t, void* user)
    {
        static_cast<Chunks*>(user)->at[position].assign(data, data + length);
    }
};

// File-wide because recordError ignores its user pointer; codes from an earlier test stay in it
// until someone clears it.
std::vector<int> g_errors;
void recordError(int code, void*)
{
    g_errors.push_back(code);
}

// The frame borrows the body's memory, so the vector must outlive each use of the frame; kKey and
// kP live as long as the program. The time stamp stays 0 unless the caller sets it.
SPFrameInfo videoFrame(const std::vector<uint8_t>& body, uint32_t subtype, int width, int height, uint32_t encode = 2)
{
    SPFrameInfo f = {};
    f.frameType = StreamParser::SP_FRAME_VIDEO;
    f.frameSubType = subtype;
    f.encodeType = encode;
    f.body = body.data();
    f.bodyLength = static_cast<int32_t>(body.size());
    f.width = width;
    f.height = height;
    f.frameRate = 25;
    return f;
}

// Three units behind four-byte start codes. The low five bits of the byte after each code give the
// H.264 unit type: 0x67 is 7 (SPS), 0x68 is 8 (PPS) and 0x65 is 5 (IDR slice).
const std::vector<uint8_t> kKey = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0xAB, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80,
                                   0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
// One unit of type 1 (0x41 & 0x1F), a slice of a picture that is not an IDR picture.
const std::vector<uint8_t> kP = {0, 0, 0, 1, 0x41, 0x9A, 0x22, 0x10};

}  // namespace

TEST(ConversionManager, HandlesRunFromOneUpToTheTableSize)
{
    CStreamConvManager& m = CStreamConvManager::instance();
    // The numbers below hold only for an empty table: with a single conversion left over, the last
    // creation in the loop would find no slot.
    ASSERT_EQ(0, m.liveCount());
    std::vector<int32_t> handles;
    // One less than the table size, because slot 0 is never handed out; a handle of 0 can
    // therefore mean "none".
    for (int i = 0; i < CStreamConvManager::kSlots - 1; ++i) {
        int32_t h = 0;
        ASSERT_EQ(0, m.createStreamConvertor(0, 0, ignoreStream, nullptr, &h)) << i;
        handles.push_back(h);
    }
    EXPECT_EQ(1, handles.front());
    EXPECT_EQ(4095, handles.back());
    // A value no creation would hand out, so the check after the refusal proves that a failed
    // creation leaves the caller's handle untouched.
    int32_t none = -5;
    EXPECT_EQ(CONV_MGR_BAD_HANDLE, m.createStreamConvertor(0, 0, ignoreStream, nullptr, &none));
    EXPECT_EQ(-5, none);
    // A released handle is the next one handed out.
    EXPECT_EQ(0, m.release(77));
    int32_t again = 0;
    ASSERT_EQ(0, m.createStreamConvertor(0, 1, ignoreStream, nullptr, &again));
    EXPECT_EQ(77, again);
    // The list still contains 77, which was released and handed out again, so this loop frees that
    // conversion too and "again" needs no release of its own.
    for (int32_t h : handles) {
        EXPECT_EQ(0, m.release(h));
    }
    EXPECT_EQ(0, m.liveCount());
}

TEST(ConversionManager, BadHandlesAndArguments)
{
    CStreamConvManager& m = CStreamConvManager::instance();
    const uint8_t byte = 0;
    struct Case {
        int32_t handle;
        int input;
        int stop;
        // Handle 0, one past the table's end, a negative one, and one inside the table that nobody
        // holds. Only inputData tells handle 0 apart, with 4 instead of 1.
        int release;
    } cases[] = {{0, 4, 1, 1}, {5000, 1, 1, 1}, {-3, 1, 1, 1}, {12, 1, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handle);
        EXPECT_EQ(c.input, m.inputData(c.handle, &byte, 1));
        EXPECT_EQ(c.stop, m.stop(c.handle));
        EXPECT_EQ(c.release, m.release(c.handle));
    }
    int32_t h = 0;
    EXPECT_EQ(4, m.createStreamConvertor(0, 0, nullptr, nullptr, &h));
    EXPECT_EQ(4, m.createStreamConvertor(0, 24, ignoreStream, nullptr, &h));  // no converter
    Chunks avi;
    ASSERT_EQ(0, m.createCallbackConvertor(13, Chunks::onFile, &avi, &h, 0));  // AVI
    m.release(h);
    // Target 24 has no converter for files either, while the next call names a real target and
    // fails because its directory does not exist. Both come back as 4.
    EXPECT_EQ(4, m.createFileConvertor(24, "/tmp/x", &h, 0));
    EXPECT_EQ(4, m.createFileConvertor(3, "/nonexistent-dir/x.mp4", &h, 0));
    ASSERT_EQ(0, m.createStreamConvertor(0, 0, ignoreStream, nullptr, &h));
    // A null pointer with a length and a valid pointer without one are both refused, on a handle
    // that is itself good.
    EXPECT_EQ(4, m.inputData(h, nullptr, 5));
    EXPECT_EQ(4, m.inputData(h, &byte, 0));
    EXPECT_EQ(4, m.setEncryptKey(h, 1, nullptr, 16));
    m.release(h);
    // For a free slot setEncryptKey answers 9, where inputData, stop and release answer 1.
    EXPECT_EQ(9, m.setEncryptKey(h, 1, &byte, 1));  // free slot
    // Also shows that the refused creations above gave back whatever slot they had taken.
    EXPECT_EQ(0, m.liveCount());
}

TEST(ConversionManager, KeyCheckAcceptsTheRightKeyAndReportsAWrongOne)
{
    CStreamConvManager& m = CStreamConvManager::instance();
    int32_t h = 0;
    ASSERT_EQ(0, m.createStreamConvertor(0, 0, ignoreStream, nullptr, &h));
    ASSERT_EQ(0, m.setErrorCallback(recordError, nullptr, h));
    const std::string right = "0123456789ABCDEF";
    // Differs from the right key in the last character only, so a check that looked at just the
    // beginning of the key would not notice.
    const std::string wrong = "0123456789ABCDEX";
    SPFrameInfo frame = {};
    frame.aux3Bytes[0] = 0x5A;
    frame.aux3Bytes[1] = 0x01;
    // The check value is computed from the key and the frame's own aux3Bytes, so those bytes must
    // be set before this line.
    frame.aux3Value = StreamPackage::keyCheckValue(reinterpret_cast<const uint8_t*>(right.data()), 16, frame.aux3Bytes);
    g_errors.clear();
    // No key stored: nothing to check against.
    EXPECT_EQ(0, m.checkKey(h, frame));
    ASSERT_EQ(0, m.setEncryptKey(h, 1, reinterpret_cast<const uint8_t*>(right.data()), 16));
    EXPECT_EQ(0, m.checkKey(h, frame));
    ASSERT_EQ(0, m.setEncryptKey(h, 1, reinterpret_cast<const uint8_t*>(wrong.data()), 16));
    EXPECT_EQ(14, m.checkKey(h, frame));
    // Exactly one entry: the failed check was reported once, and the two checks that passed before
    // it reported nothing.
    EXPECT_EQ(std::vector<int>{14}, g_errors);
    // A frame without a check value passes whatever the key.
    frame.aux3Value = 0;
    EXPECT_EQ(0, m.checkKey(h, frame));
    m.release(h);
}

TEST(ConversionManager, TransportStreamTimestampBase)
{
    CStreamConvManager& m = CStreamConvManager::instance();
    int32_t ts = 0;
    int32_t ps = 0;
    ASSERT_EQ(0, m.createStreamConvertor(0, 0, ignoreStream, nullptr, &ts));
    ASSERT_EQ(0, m.createStreamConvertor(0, 1, ignoreStream, nullptr, &ps));
    int64_t value = 123;
    EXPECT_EQ(0, m.getPackageParam(ts, "package_ts_timestamp_base", &value));
    // Before anything is set the parameter reads as -1, replacing the 123 put there to show that
    // the call really writes.
    EXPECT_EQ(-1, value);
    // Only the low 32 bits survive: 0x100000005 is 2^32 + 5 and reads back as 5.
    EXPECT_EQ(0, m.setPackageParam(ts, "package_ts_timestamp_base", 0x100000005LL));
    EXPECT_EQ(0, m.getPackageParam(ts, "package_ts_timestamp_base", &value));
    EXPECT_EQ(5, value);
    // Other converters and names change nothing.
    value = 42;
    EXPECT_EQ(0, m.setPackageParam(ps, "package_ts_timestamp_base", 9));
    EXPECT_EQ(0, m.getPackageParam(ps, "package_ts_timestamp_base", &value));
    // The calls on the other converter return 0 although they do nothing, so success alone does
    // not mean that value was filled in.
    EXPECT_EQ(42, value);
    EXPECT_EQ(0, m.setPackageParam(ts, "package_rtp_ssrc", 9));
    EXPECT_EQ(1, m.setPackageParam(0, "x", 1));
    m.release(ts);
    m.release(ps);
}

TEST(Mp4Converter, ConvertModeOneSplitsAtAFormatChangeAndNamesTheFiles)
{
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("mp4_split"));
    const std::string path = (dir.path() / "rec.mp4").string();
    CMP4StreamConv conv(3);
    ASSERT_EQ(0, conv.open(path.c_str(), 0));
    ASSERT_EQ(0, conv.setConvertMode(1));
    const SPFrameInfo k720 = videoFrame(kKey, 0, 1280, 720);
    const SPFrameInfo p720 = videoFrame(kP, 1, 1280, 720);
    const SPFrameInfo k1080 = videoFrame(kKey, 18, 1920, 1080);
    // The split comes at the first 1920x1080 key frame. The 1280x720 P frame after it does not
    // switch back, since only a key frame can start a file, and the last key frame matches the
    // current size: two files in all. Every key frame has the same body, so the change is seen in
    // the frame's width and height, not in the SPS. Subtype 18 counts as a key frame just as 0
    // does.
    for (const SPFrameInfo* f : {&k720, &p720, &k720, &p720, &k1080, &p720, &k1080}) {
        EXPECT_EQ(0, conv.inputFrame(f));
    }
    conv.stop();
    EXPECT_EQ(2, conv.fileCount());
    EXPECT_TRUE(fs::exists(dir.path() / "rec.mp4"));
    EXPECT_TRUE(fs::exists(dir.path() / "rec_1.mp4"));
    EXPECT_FALSE(fs::exists(dir.path() / "rec_2.mp4"));
    // Mode 0 never splits.
    CMP4StreamConv same(3);
    const std::string other = (dir.path() / "one").string();
    ASSERT_EQ(0, same.open(other.c_str(), 0));
    EXPECT_EQ(0, same.inputFrame(&k720));
    EXPECT_EQ(0, same.inputFrame(&k1080));
    same.stop();
    EXPECT_EQ(1, same.fileCount());
    EXPECT_FALSE(fs::exists(dir.path() / "one_1"));
}

TEST(Mp4Converter, SplitInCallbackModeWritesNoFileOfItsOwn)
{
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("mp4_split_cb"));
    const fs::path before = fs::current_path();
    // A file opened under a relative name would land in this empty directory and be caught by the
    // is_empty check. The working directory belongs to the whole process, so it is put back before
    // the test ends.
    fs::current_path(dir.path());
    Chunks chunks;
    CMP4StreamConv conv(3);
    // With a callback set, open accepts a null path and the output goes to the callback.
    conv.setFileCallback(Chunks::onFile, &chunks);
    ASSERT_EQ(0, conv.open(nullptr, 0));
    conv.setConvertMode(1);
    const SPFrameInfo k720 = videoFrame(kKey, 0, 1280, 720);
    const SPFrameInfo k1080 = videoFrame(kKey, 0, 1920, 1080);
    EXPECT_EQ(0, conv.inputFrame(&k720));
    EXPECT_EQ(0, conv.inputFrame(&k1080));
    conv.stop();
    // The split is counted as a second file even though nothing is written to disk.
    EXPECT_EQ(2, conv.fileCount());
    EXPECT_TRUE(fs::is_empty(dir.path()));
    fs::current_path(before);
    EXPECT_FALSE(chunks.at.empty());
}

TEST(Mp4Converter, UnsupportedEncodingsFailWithTwoAndTellTheErrorCallback)
{
    CMP4StreamConv conv(3);
    Chunks chunks;
    conv.setFileCallback(Chunks::onFile, &chunks);
    ASSERT_EQ(0, conv.open(nullptr, 0));
    conv.setErrorCallback(recordError, nullptr);
    g_errors.clear();
    const SPFrameInfo svac = videoFrame(kKey, 0, 640, 480, 5);
    EXPECT_EQ(2, conv.inputFrame(&svac));
    SPFrameInfo audio = {};
    audio.frameType = StreamParser::SP_FRAME_AUDIO;
    audio.encodeType = 9;
    audio.body = kP.data();
    audio.bodyLength = 8;
    EXPECT_EQ(2, conv.inputFrame(&audio));
    // One report for the refused video and one for the refused sound. The comparison stands before
    // the null frame, so that call's effect on the list is not part of the check.
    EXPECT_EQ((std::vector<int>{2, 2}), g_errors);
    EXPECT_EQ(-1, conv.inputFrame(nullptr));
    conv.stop();
}

// Sound that comes before the first key picture is held and written when
// it starts with that picture or within a second after it (ffmpeg's AVI puts
// its first sound packet first); what is older would put the tracks out of
// step, what is far later runs on another clock, and a long wait keeps only
// the latest.
TEST(Mp4Converter, SoundBeforeTheFirstPictureIsKeptFromThePicturesTime)
{
    // The sample count of the last sample size table: the sound track's.
    auto soundSamples = [](const std::vector<uint8_t>& file) -> int64_t {
        // Stays -1 when the file has no sample size table at all, which no case expects.
        int64_t count = -1;
        // A plain byte search instead of a walk through the boxes. From the type name on, the
        // table holds 4 bytes of name, 4 of version and flags, 4 of common sample size and 4 of
        // count, hence the 16 bytes needed and the count at offset 12.
        for (size_t at = 0; at + 16 <= file.size(); ++at) {
            if (std::memcmp(&file[at], "stsz", 4) == 0) {
                count = int64_t(file[at + 12]) << 24 | file[at + 13] << 16 | file[at + 14] << 8 | file[at + 15];
            }
        }
        return count;
    };
    struct Case {
        const char* name;
        std::vector<uint32_t> early;  // times of the sound before the picture
        uint32_t picture;
        int64_t samples;  // with the one sound frame after the picture
    };
    // Times 100 to 299, none older than the picture at 100 and all within a second of it, so only
    // the limit on held frames can drop any.
    std::vector<uint32_t> many;
    for (uint32_t i = 0; i < 200; ++i) {
        many.push_back(100 + i);
    }
    // The count is what was kept plus the one frame after the picture. In the wrap case 0xFFFFFFF0
    // is 8 before the picture and dropped, while 5 is 13 after it modulo 2^32 and kept: 1 + 1 = 2.
    // The long wait gives 129, so 128 frames are held. For the other clock 0 is kept, but 5000 and
    // 5023 lie more than a second ahead. The steps of 23 are about one AAC frame, 1024 samples at
    // 44100 Hz.
    const std::vector<Case> cases = {
        {"same time as the picture", {0, 23}, 0, 3},
        {"older ones dropped", {0, 23, 46}, 40, 2},
        {"all older", {0, 23}, 100, 1},
        {"held time wraps past the picture", {0xFFFFFFF0u, 5}, 0xFFFFFFF8u, 2},
        {"a long wait keeps the latest", many, 100, 129},
        {"another clock", {0, 5000, 5023}, 0, 2},
    };
    const std::vector<uint8_t> sound(20, 0x21);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Chunks chunks;
        CMP4StreamConv conv(3);
        conv.setFileCallback(Chunks::onFile, &chunks);
        ASSERT_EQ(0, conv.open(nullptr, 0));
        SPFrameInfo audio = {};
        audio.frameType = StreamParser::SP_FRAME_AUDIO;
        audio.encodeType = 26;
        audio.body = sound.data();
        audio.bodyLength = static_cast<int32_t>(sound.size());
        audio.samplesPerSec = 44100;
        audio.channels = 1;
        audio.bitsPerSample = 16;
        for (uint32_t t : c.early) {
            audio.timeStamp = t;
            EXPECT_EQ(0, conv.inputFrame(&audio));
        }
        SPFrameInfo key = videoFrame(kKey, 0, 320, 240);
        key.timeStamp = c.picture;
        EXPECT_EQ(0, conv.inputFrame(&key));
        // Later than any held time that is kept; in the long wait it is 300, right after the last
        // held 299. The sum may wrap, as it does in the wrap case.
        audio.timeStamp = c.picture + 200;
        EXPECT_EQ(0, conv.inputFrame(&audio));
        conv.stop();
        std::vector<uint8_t> file;
        // Rebuilds the file from its chunks in ascending position, growing it as needed; where two
        // chunks overlap, the one that starts later wins.
        for (const auto& chunk : chunks.at) {
            if (file.size() < static_cast<size_t>(chunk.first) + chunk.second.size()) {
                file.resize(static_cast<size_t>(chunk.first) + chunk.second.size());
            }
            std::copy(chunk.second.begin(), chunk.second.end(), file.begin() + chunk.first);
        }
        EXPECT_EQ(c.samples, soundSamples(file));
    }
}

TEST(ConvertorComponents, TargetNamesAndArgumentRules)
{
    init();
    struct Case {
        const char* name;
        int file;
        int stream;
    } cases[] = {{"MP4", 3, -1}, {"mp4", 3, -1},    {"Mp4", -1, -1},   {"mp4noseek", 10, -1}, {"MOV64", 19, -1},
                 {"kxps", 21, 22}, {"ts", -1, 0},   {"TS_NEW", -1, 15}, {"ps", -1, 1},        {"rtp", -1, 2}};
    // Names match in all capitals or all small letters, but not mixed, and -1 means no such
    // target. A name can be known to both lookups under different numbers, as kxps is with 21 and
    // 22.
    for (const Case& c : cases) {
        EXPECT_EQ(c.file, fileTargetOf(c.name)) << c.name;
        EXPECT_EQ(c.stream, streamTargetOf(c.name)) << c.name;
    }
    // Creating the object succeeds even with a name that has no target; the mistake first shows
    // when open is called.
    auto wrong = Component::createComponentObject<IStreamToFile>(Component::ClassID(), Component::defaultServerInfo(),
                                                                 std::string("UNKNOWN"), std::string("Mp4"));
    ASSERT_TRUE(wrong);
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("convertor_rules"));
    const std::string path = (dir.path() / "x.mp4").string();
    // The file could be made, the conversion not.
    EXPECT_FALSE(wrong->open(path.c_str()));

    auto c = Component::createComponentObject<IStreamToFile>(Component::ClassID(), Component::defaultServerInfo(),
                                                             std::string("UNKNOWN"), std::string("MP4"));
    ASSERT_TRUE(c);
    const uint8_t key[16] = {1};
    int64_t value = -1;
    EXPECT_TRUE(c->getParam("filecount", &value));
    EXPECT_EQ(0, value);
    EXPECT_FALSE(c->setParam("convertmode", 2));
    EXPECT_TRUE(c->setParam("convertmode", 1));  // before open: no effect
    EXPECT_FALSE(c->setParam("other", 1));
    EXPECT_FALSE(c->inputData(key, 16));          // not open
    EXPECT_FALSE(c->open(nullptr));
    ASSERT_TRUE(c->open(path.c_str()));
    EXPECT_FALSE(c->setExtInfo("encryptkey_aes", key, 0));
    EXPECT_FALSE(c->setExtInfo("other", key, 16));
    EXPECT_TRUE(c->setExtInfo("encryptkey_aes", key, 16));
    EXPECT_FALSE(c->inputData(nullptr, 4));
    EXPECT_TRUE(c->close());
    EXPECT_TRUE(c->close());
    // The count survives close, and it is 1 although no data was accepted: opening the output is
    // enough.
    EXPECT_TRUE(c->getParam("filecount", &value));
    EXPECT_EQ(1, value);

    auto s = Component::createComponentObject<IStreamToStream>(Component::ClassID(), Component::defaultServerInfo(),
                                                               std::string("UNKNOWN"), std::string("ts_new"));
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->inputData(key, 16));
    StreamConvertorDataPtr out;
    EXPECT_FALSE(s->getOutput(out));
    // Unlike the file component above, this one accepts a name it does not know; only a null name
    // is refused.
    EXPECT_TRUE(s->setExtInfo("other", key, 16));
    EXPECT_FALSE(s->setExtInfo(nullptr, key, 16));
    // Taken while the component objects still exist, so neither the refused open, the closed
    // converter nor the stream one may hold a slot.
    EXPECT_EQ(0, CStreamConvManager::instance().liveCount());
}

TEST(FrameRecord, SubtypesAndFieldsOfVideoAndAudio)
{
    struct Case {
        // 0, 18 and 20 all become 0, 1 and 19 become 1, and the other subtypes listed pass through
        // unchanged.
        uint32_t in;
        int32_t out;
    } cases[] = {{0, 0}, {18, 0}, {20, 0}, {1, 1}, {19, 1}, {2, 2}, {8, 8}, {5, 5}};
    for (const Case& c : cases) {
        const SPFrameInfo f = videoFrame(kKey, c.in, 640, 360);
        StreamPackage::SGFrameInfo r;
        fillFrameRecord(f, r);
        EXPECT_EQ(c.out, r.frameSubType) << c.in;
        EXPECT_EQ(StreamPackage::SG_FRAME_INFO_SIZE, r.size);
        // The record points at the frame's own body instead of a copy, so it is valid only as long
        // as that body is.
        EXPECT_EQ(kKey.data(), r.data);
        EXPECT_EQ(kKey.size(), r.length);
        EXPECT_EQ(640, r.width);
        EXPECT_EQ(25, r.frameRate);
    }
    SPFrameInfo a = {};
    a.frameType = StreamParser::SP_FRAME_AUDIO;
    a.frameSubType = 7;
    a.encodeType = 14;
    a.samplesPerSec = 8000;
    a.bitsPerSample = 8;
    a.channels = 1;
    a.width = 99;
    a.bodyLength = -4;  // a negative length never becomes a huge one
    StreamPackage::SGFrameInfo r;
    fillFrameRecord(a, r);
    // For sound the subtype and the picture size are cleared, although the frame carries 7 and 99.
    EXPECT_EQ(0, r.frameSubType);
    EXPECT_EQ(14, r.encodeType);
    EXPECT_EQ(8000, r.samplesPerSec);
    EXPECT_EQ(0, r.width);
    // Taken as unsigned 32 bits, -4 would be 4294967292 bytes.
    EXPECT_EQ(0u, r.length);
}
