// Streams made by ffmpeg through the convertor components and the MP4
// converter, the results read by ffprobe and decoded by ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "infra/error.h"
#include "streampackage_base/key_check.h"
#include "streampackage_convertor/stream_conv.h"
#include "streampackage_convertor/stream_conv_manager.h"
#include "streampackage_convertor/stream_convertor.h"
#include "streamparser/mp4_file.h"
#include "testsupport/ffmpeg_stream.h"
#include "testsupport/ffprobe.h"
#include "testsupport/files.h"
#include "testsupport/gst_rtsp_server.h"
#include "testsupport/test_stream.h"
#include "testsupport/wait.h"
#include "streamsvr_streamparser/kxframe.h"

using namespace Korvex;
using namespace Korvex::StreamConvertor;
namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::readText;
using testsupport::runProgram;

namespace {


// gtest builds a new fixture object for each test, so a test starts with its own empty set of file
// names under dir(). The helpers write their logs to fixed names there (ffmpeg.txt, probe.txt,
// decode.txt) and a later call writes the same name again, so a log has to be read before the next
// call of the same helper.
class ConversionPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Runs in SetUp, before a test body creates its first component or converter.
        init();
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use dir()
        // without looking at it again.
        ASSERT_TRUE(m_dir.make("conversion_peer"));
    }
    const fs::path& dir() const { return m_dir.path(); }

    // A raw H.264 stream: frames pictures at width x height, 25 per second,
    // a key frame every 25, no B frames, a delimiter before each picture.
    std::vector<uint8_t> h264(const std::string& name, int width, int height, int frames)
    {
        const fs::path out = dir() / name;
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        // EXPECT and not ASSERT, because ASSERT macros return without a value and so compile only
        // in void functions. After a failure the helper still returns what readFile gives, and the
        // caller's own checks on the bytes or on the output then speak.
        EXPECT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "testsrc=size=" + size + ":rate=25", "-frames:v", std::to_string(frames), "-pix_fmt",
                                 "yuv420p", "-c:v", "libx264", "-bf", "0", "-g", "25", "-x264-params", "aud=1", "-f",
                                 "h264", out.string()},
                                dir() / "ffmpeg.txt"))
            << readText(dir() / "ffmpeg.txt");
        return readFile(out);
    }

    // Gives ffprobe's fields of one stream by name; select is a stream specifier such as "v:0".
    // Callers read the map of an output with operator[], where a missing stream gives "" and a
    // plain mismatch in the EXPECT. The sources are read with at(), which throws, so a bad source
    // cannot pass as an empty expectation.
    std::map<std::string, std::string> probe(const fs::path& file, const char* select)
    {
        return testsupport::probeStream(file, select,
                                        "codec_name,width,height,sample_rate,channels,nb_read_frames",
                                        dir() / "probe.txt");
    }

    void expectCleanDecode(const fs::path& file)
    {
        const fs::path out = dir() / "decode.txt";
        // Two checks are needed: ffmpeg can conceal a damaged picture, print an error and still
        // end with 0. The null muxer throws the decoded pictures away, so what is left in the
        // output file is ffmpeg's complaints. At level "error" its warnings do not count here;
        // decodeWarnings is the stricter form.
        EXPECT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"}, out));
        EXPECT_EQ("", readText(out)) << file;
    }

    // Feeds bytes in blocks of varying size.
    template <class Feed>
    static void inBlocks(const std::vector<uint8_t>& bytes, Feed feed)
    {
        size_t at = 0;
        size_t step = 1000;
        while (at < bytes.size()) {
            // The last block is cut to what is left. For empty input the loop body does not run
            // and feed is not called.
            const size_t n = std::min(step, bytes.size() - at);
            feed(bytes.data() + at, static_cast<int32_t>(n));
            at += n;
            // The remainder is 0 to 8999, so a step is 500 to 9499 and the loop always moves on.
            // From 1000 the steps go 7500, 8000, 2500, 9000, 500, 4000 and so on through the
            // eighteen multiples of 500 up to 9000, then start again. Block ends therefore fall at
            // changing places inside pictures, headers and start codes, and the sequence is the
            // same on each run.
            step = step * 7 % 9000 + 500;
        }
    }

    // Video access units of a 320x240 stream and one second of G.711 audio
    // (ffmpeg's "alaw" or "mulaw").
    void avSources(int pictures, std::vector<std::vector<uint8_t>>* units, std::vector<uint8_t>* g711,
                   const std::string& format = "alaw")
    {
        *units = testsupport::splitAccessUnits(h264("pf.h264", 320, 240, pictures), false);
        // Callers take the index of a unit as its time (index times 40 ms), so one unit per
        // picture is a precondition for them. The ASSERTs only leave this helper; a test has to
        // wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_EQ(static_cast<size_t>(pictures), units->size());
        const fs::path audioFile = dir() / ("pf." + format);
        ASSERT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "sine=frequency=440:sample_rate=8000", "-t", "1", "-ac", "1", "-f", format,
                                 audioFile.string()},
                                dir() / "ffmpeg_a.txt"));
        *g711 = readFile(audioFile);
        // G.711 has one byte a sample: 8000 bytes are one second, or 50 blocks of 160 bytes. That
        // is exactly two blocks for each of 25 pictures, which is the count the tests call with.
        ASSERT_EQ(8000u, g711->size());
    }

    // A parsed 320x240 H.264 picture at 25 a second.
    static SPFrameInfo videoRecord(const std::vector<uint8_t>& unit, bool key)
    {
        // Fields not set below stay zero, timeStamp and frameSeq among them; a test that needs
        // them fills them in afterwards. The record only points at the unit's bytes, so the vector
        // must live and stay unchanged until inputFrame has returned.
        SPFrameInfo f = {};
        f.frameType = StreamParser::SP_FRAME_VIDEO;
        f.frameSubType = key ? 0 : 1;
        f.encodeType = 2;
        f.body = unit.data();
        f.bodyLength = static_cast<int32_t>(unit.size());
        f.width = 320;
        f.height = 240;
        f.frameRate = 25;
        return f;
    }

    // A parsed 20 ms G.711 frame (8000 Hz, one channel) of the encoding.
    static SPFrameInfo g711Record(const uint8_t* bytes, uint32_t encode)
    {
        // The caller guarantees 160 readable bytes at the pointer: 8000 samples a second times
        // 0.020 s at one byte each. Like the video record it borrows the bytes. The tests pass 14
        // with A-law data and 22 with mu-law data, and nothing here checks that the number and the
        // bytes belong together.
        SPFrameInfo s = {};
        s.frameType = StreamParser::SP_FRAME_AUDIO;
        s.encodeType = encode;
        s.body = bytes;
        s.bodyLength = 160;
        s.samplesPerSec = 8000;
        s.bitsPerSample = 8;
        s.channels = 1;
        return s;
    }

    // An MP4 of 25 H.264 pictures and one second of 8000 Hz mono audio made
    // AAC (7 frames of 1024 samples with the encoder's delay), which ffmpeg
    // decodes without a fault.
    void expectH264AndAacSecond(const fs::path& file)
    {
        auto v = probe(file, "v:0");
        auto s = probe(file, "a:0");
        EXPECT_EQ("h264", v["codec_name"]);
        EXPECT_EQ("25", v["nb_read_frames"]);
        EXPECT_EQ("aac", s["codec_name"]);
        EXPECT_EQ("8000", s["sample_rate"]);
        EXPECT_EQ("1", s["channels"]);
        // A floor and not an exact count: 8000 samples at 1024 a frame are 7.8 frames, and how the
        // encoder's delay and the unfilled last frame are counted may move the number by one.
        EXPECT_GE(std::stoi(s["nb_read_frames"]), 6);
        expectCleanDecode(file);
    }

    // Sources, outputs and logs of a test all lie in here; dir() is of use only after make() in
    // SetUp.
    testsupport::TempDir m_dir;
};

// A live private-frame stream: ffmpeg H.264 pictures (25 a second) and
// 8000 Hz A-law audio (two 20 ms frames per picture) wrapped by the kit's
// frame builder. With a key, each picture's first 32 bytes are AES-ECB
// encrypted (by openssl) and the frame says so, and carries the key's check
// value.
struct ErrorSink {
    // In the order reported; the key test takes front() as the first error of the conversion.
    std::vector<int> codes;
    // Handed to ConvertorErrorCallback as a member function together with the address of the sink,
    // so the sink has to outlive the feeding and the close of the conversion that reports to it.
    void onError(int code) { codes.push_back(code); }
};

// The stream's bytes, video and audio frames mixed in time order, with the number of frames of
// each kind that were really written. A test can so check that its audio was used up before it
// trusts the output.
struct PrivateAv {
    std::vector<uint8_t> bytes;
    int pictures = 0;
    int audioFrames = 0;
};

// Writes the low n bytes of v, lowest first, over bytes that must already exist; it does not make
// the vector longer. n may be at most 4, as a shift of a 32-bit value by 32 or more is undefined.
void putLe(std::vector<uint8_t>& b, size_t at, uint32_t v, int n)
{
    for (int i = 0; i < n; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Appends extension blocks to a built frame and mends its lengths and sum.
std::vector<uint8_t> withBlocks(const std::vector<uint8_t>& frame, const std::vector<uint8_t>& blocks)
{
    // Byte 22 holds the length of the extension area behind the 24 fixed header bytes, so this is
    // where the body starts. New blocks go in there, behind extensions the builder has already
    // written.
    const size_t headerLength = 24 + frame[22];
    std::vector<uint8_t> out(frame.begin(), frame.begin() + static_cast<long>(headerLength));
    out.insert(out.end(), blocks.begin(), blocks.end());
    out.insert(out.end(), frame.begin() + static_cast<long>(headerLength), frame.end());
    // A single byte: old extensions and new blocks together may not exceed 255 bytes. The
    // encrypted pictures add 16.
    out[22] = static_cast<uint8_t>(frame[22] + blocks.size());
    // The total length stands twice, at byte 12 and in the last four bytes of the frame, and both
    // must tell the new size. It has to be written before the sum below, which covers bytes 12 to
    // 15 and byte 22.
    putLe(out, 12, static_cast<uint32_t>(out.size()), 4);
    putLe(out, out.size() - 4, static_cast<uint32_t>(out.size()), 4);
    uint8_t sum = 0;
    // The header sum is bytes 0 to 22 added modulo 256, with the result in byte 23. Any later
    // change to those 23 bytes would need it made again.
    for (int i = 0; i < 23; ++i) {
        sum = static_cast<uint8_t>(sum + out[i]);
    }
    out[23] = sum;
    return out;
}

PrivateAv privateAv(const std::vector<std::vector<uint8_t>>& units, const std::vector<uint8_t>& alaw,
                    const std::vector<uint8_t>& key = {})
{
    using namespace Korvex::StreamSvr;
    PrivateAv out;
    // One counter for both kinds of frame, so the numbers run without a gap through the mixed
    // stream: picture 0, sound 1 and 2, picture 3 and so on.
    uint32_t sequence = 0;
    size_t a = 0;
    for (size_t v = 0; v < units.size(); ++v) {
        std::vector<uint8_t> body = units[v];
        KxFrameBuilder b;
        kxframe_build_header(&b);
        // Agrees with "-g 25" in h264(), which puts a key frame at each 25th picture. The type
        // letter comes from this count and not from the bytes, so units made with another key
        // distance would be labelled wrongly.
        kxframe_type_from_frame(&b, v % 25 == 0 ? 'I' : 'P');
        kxframe_set_sequence(&b, sequence++);
        // 40 ms a picture. The stamp has 16 bits and would wrap from the 1639th picture on (1639 *
        // 40 = 65560); the 25 pictures used here end at 960. kxframe_set_time carries whole
        // seconds only, one more after 25 pictures.
        kxframe_set_ms_stamp(&b, static_cast<uint16_t>(v * 40));
        kxframe_set_time(&b, 1700000000u + v / 25);
        kxframe_set_encode(&b, 2);
        kxframe_set_frame_rate(&b, 25);
        kxframe_set_size(&b, 320, 240);
        if (!key.empty()) {
            kxframe_set_no_checksum(&b, 1);
            // The first 32 bytes of a picture are two AES blocks. ECB over whole blocks gives as
            // many bytes as it takes, which the check on the cipher's size confirms, so they are
            // put back in place and the body keeps its length. A unit must have at least 32 bytes.
            const std::vector<uint8_t> plain(body.begin(), body.begin() + 32);
            const std::vector<uint8_t> cipher = testsupport::opensslAesEcb(key, plain);
            EXPECT_EQ(32u, cipher.size());
            std::copy(cipher.begin(), cipher.end(), body.begin());
        }
        int headerLength = 0;
        // The builder's fields are complete by now. The result is the size of the whole frame and
        // headerLength the offset of the body in it. The EXPECT below checks that the header
        // written really ends where the body was put.
        const uint32_t total = expand_len(&b, static_cast<int>(body.size()), &headerLength);
        std::vector<uint8_t> frame(total);
        std::copy(body.begin(), body.end(), frame.begin() + headerLength);
        EXPECT_EQ(headerLength, kxframe_write_header(&b, frame.data(), total));
        if (!key.empty()) {
            // AES over bytes 0..31 of the body; the key's check value.
            std::vector<uint8_t> blocks = {0x95, 0, 0, 0, 0, 0, 0, 0, 0xB3, 8, 0, 0, 0x12, 0x34, 0, 0};
            // Bytes 4 to 7 of the first block: how many body bytes are encrypted. It must match
            // the 32 bytes taken for plain above.
            putLe(blocks, 4, 32, 4);
            // The same two bytes stand at offsets 12 and 13 of the blocks. The check value is made
            // from the key and these bytes, so a change in one place needs the same change in the
            // other.
            const uint8_t beside[2] = {0x12, 0x34};
            const uint32_t check = Korvex::StreamPackage::keyCheckValue(key.data(), static_cast<uint32_t>(key.size()), beside);
            // The 32-bit check value is split around those two bytes: low half at 10, high half at
            // 14, both little-endian. A value of 0xAABBCCDD gives DD CC at 10 and BB AA at 14.
            putLe(blocks, 10, check & 0xFFFF, 2);
            putLe(blocks, 14, check >> 16, 2);
            frame = withBlocks(frame, blocks);
        }
        out.bytes.insert(out.bytes.end(), frame.begin(), frame.end());
        ++out.pictures;
        // a runs on through the pictures, so the sound is handed out two blocks at a time until
        // fewer than 160 bytes are left. Pictures after that get no sound. From 8000 bytes, 25
        // pictures take 50 blocks.
        for (int k = 0; k < 2 && a + 160 <= alaw.size(); ++k, a += 160) {
            KxFrameBuilder s;
            kxframe_build_header(&s);
            kxframe_type_from_frame(&s, 'A');
            kxframe_set_sequence(&s, sequence++);
            kxframe_set_ms_stamp(&s, static_cast<uint16_t>(v * 40 + k * 20));
            kxframe_set_time(&s, 1700000000u + v / 25);
            kxframe_set_encode(&s, 14);
            kxframe_set_audio(&s, 1, 0);
            // headerLength is written again here for the sound frame, whose header need not be as
            // long as the picture's.
            const uint32_t audioTotal = expand_len(&s, 160, &headerLength);
            std::vector<uint8_t> af(audioTotal);
            std::copy(alaw.begin() + static_cast<long>(a), alaw.begin() + static_cast<long>(a + 160),
                      af.begin() + headerLength);
            EXPECT_EQ(headerLength, kxframe_write_header(&s, af.data(), audioTotal));
            out.bytes.insert(out.bytes.end(), af.begin(), af.end());
            ++out.audioFrames;
        }
    }
    return out;
}

}  // namespace

// The whole way of IStreamToFile with a raw stream: a reserved header area, input in odd blocks,
// the index read before close, then the file as ffprobe and ffmpeg see it and its box layout byte
// by byte.
TEST_F(ConversionPeer, StreamToFileWritesAnMp4FromARawStream)
{
    const std::vector<uint8_t> es = h264("in.h264", 320, 240, 50);
    // The source type is named UNKNOWN in all these tests, for raw, private-frame, TS and file
    // input alike; what tells them apart is the bytes alone.
    auto c = Component::createComponentObject<IStreamToFile>(Component::ClassID(), Component::defaultServerInfo(),
                                                             std::string("UNKNOWN"), std::string("MP4"));
    ASSERT_TRUE(c);
    const fs::path out = dir() / "rec.mp4";
    // Room for the index in front of the media data, in bytes and without the 8-byte box header;
    // the last check of this test counts with 32 + 8 + 16384.
    ASSERT_TRUE(c->setParam("preheaderlen", 16384));
    ASSERT_TRUE(c->open(out.string().c_str()));
    bool ok = true;
    // inputData stands before "&& ok" so that it is called for every block. The other way round,
    // one failure would end the feeding and the later checks would see a short stream.
    inBlocks(es, [&](const uint8_t* d, int32_t n) { ok = c->inputData(d, n) && ok; });
    EXPECT_TRUE(ok);
    StreamConvertorDataPtr index;
    PropertyMap where;
    // Asked while the conversion is still open; the file is finished only by the close below.
    ASSERT_TRUE(c->getOutput(index, where));
    EXPECT_GT(index->getLength(), 0);
    EXPECT_EQ(0, where.get("seektype"));
    ASSERT_TRUE(c->close());
    auto v = probe(out, "v:0");
    EXPECT_EQ("h264", v["codec_name"]);
    EXPECT_EQ("320", v["width"]);
    // The last picture, which the parser holds until the next one begins,
    // comes out at close.
    EXPECT_EQ("50", v["nb_read_frames"]);
    expectCleanDecode(out);
    // The index went into the reserved room in front of the media data:
    // ftyp (32 bytes), the shortened free box, moov, mdat.
    const std::vector<uint8_t> bytes = readFile(out);
    ASSERT_GT(bytes.size(), 64u);
    EXPECT_EQ(0, std::memcmp(&bytes[36], "free", 4));
    // MP4 box sizes are big-endian. The free box starts at 32 with its size in bytes 32 to 35 and
    // its type at 36, so start plus size is where the next box begins.
    const size_t moov = 32 + ((size_t(bytes[32]) << 24) | (bytes[33] << 16) | (bytes[34] << 8) | bytes[35]);
    // Keeps the reads of the moov box's size and type inside the file if the free box tells a
    // wrong length.
    ASSERT_LT(moov + 8, bytes.size());
    EXPECT_EQ(0, std::memcmp(&bytes[moov + 4], "moov", 4));
    // The end of moov must be the end of the room reserved at the start: 32 + 8 + 16384 = 16424.
    // What moov takes, the free box gives up: a moov of 1500 bytes leaves a free box of 14892. So
    // the media data has not moved and the offsets in the index hold.
    EXPECT_EQ(32u + 8 + 16384, moov + ((size_t(bytes[moov]) << 24) | (bytes[moov + 1] << 16) | (bytes[moov + 2] << 8) | bytes[moov + 3]));
}

// With convertmode 1 a change of picture size ends the running file and starts a second one named
// after the first with "_1" before the extension.
TEST_F(ConversionPeer, ConvertModeOneWritesASecondFileAtAResolutionChange)
{
    std::vector<uint8_t> es = h264("a.h264", 1280, 720, 30);
    const std::vector<uint8_t> second = h264("b.h264", 1920, 1080, 30);
    // The two streams are joined without a mark, so the change falls somewhere inside a block and
    // has to be found in the stream itself.
    es.insert(es.end(), second.begin(), second.end());
    auto c = Component::createComponentObject<IStreamToFile>(Component::ClassID(), Component::defaultServerInfo(),
                                                             std::string("UNKNOWN"), std::string("MP4"));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->open((dir() / "rec.mp4").string().c_str()));
    ASSERT_TRUE(c->setParam("convertmode", 1));
    inBlocks(es, [&](const uint8_t* d, int32_t n) { EXPECT_TRUE(c->inputData(d, n)); });
    ASSERT_TRUE(c->close());
    int64_t files = 0;
    // Read after close, when the second file is finished and counted too.
    ASSERT_TRUE(c->getParam("filecount", &files));
    EXPECT_EQ(2, files);
    auto first = probe(dir() / "rec.mp4", "v:0");
    auto next = probe(dir() / "rec_1.mp4", "v:0");
    EXPECT_EQ("1280", first["width"]);
    // All 30 pictures of the first size: the last of them is held by the parser when the new size
    // arrives and has to go into the old file, not the new one.
    EXPECT_EQ("30", first["nb_read_frames"]);
    EXPECT_EQ("1920", next["width"]);
    EXPECT_EQ("1080", next["height"]);
    expectCleanDecode(dir() / "rec.mp4");
    expectCleanDecode(dir() / "rec_1.mp4");
}

TEST_F(ConversionPeer, G711AudioComesOutAsAac)
{
    // Video access units and A-law audio (8000 Hz, 20 ms a frame) fed to the
    // MP4 converter as parsed frames.
    std::vector<std::vector<uint8_t>> units;
    std::vector<uint8_t> alaw;
    ASSERT_NO_FATAL_FAILURE(avSources(25, &units, &alaw));
    const fs::path out = dir() / "av.mp4";
    // The converter class is driven directly, without the component and its parser, so what is
    // tested is the handling of ready frames with G.711 sound.
    CMP4StreamConv conv(3);
    ASSERT_EQ(0, conv.open(out.string().c_str(), 0));
    size_t a = 0;
    for (size_t v = 0; v < units.size(); ++v) {
        SPFrameInfo f = videoRecord(units[v], v % 25 == 0);
        ASSERT_EQ(0, conv.inputFrame(&f));
        // Two 20 ms audio frames per 40 ms picture.
        for (int k = 0; k < 2 && a + 160 <= alaw.size(); ++k, a += 160) {
            SPFrameInfo s = g711Record(alaw.data() + a, 14);
            ASSERT_EQ(0, conv.inputFrame(&s));
        }
    }
    // Must come before the file is read: the index and the samples still held are written at the
    // end of the conversion.
    conv.stop();
    expectH264AndAacSecond(out);
}

// Conversion runs on after start() has returned, so the test polls the progress and keeps the
// values it sees.
TEST_F(ConversionPeer, FileToFileReportsProgressToTheEnd)
{
    const std::vector<uint8_t> es = h264("in.h264", 320, 240, 100);
    ASSERT_GT(es.size(), 10240u * 3);
    auto c = Component::createComponentObject<IFileToFile>(Component::ClassID(), Component::defaultServerInfo(),
                                                           std::string("UNKNOWN"), std::string("mp4"));
    ASSERT_TRUE(c);
    const fs::path out = dir() / "out.mp4";
    ASSERT_TRUE(c->open((dir() / "in.h264").string().c_str(), out.string().c_str()));
    // An empty callback: nobody is told of errors, and a conversion that stalls shows up as the
    // wait running out.
    ASSERT_TRUE(c->start(ConvertorErrorCallback()));
    int32_t progress = -1;
    std::vector<int32_t> seen;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            c->getProgress(&progress);
            // Only changes are kept. A value that goes back is a change too, so it lands in the
            // list and fails the check on neighbours below. The final 100 is added before the
            // lambda returns true.
            if (seen.empty() || seen.back() != progress) {
                seen.push_back(progress);
            }
            return progress == 100;
        },
        60000));
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_LE(seen[i - 1], seen[i]);
        // Together with the order check this says that 100 means finished: whatever was seen
        // before it is 99 or less.
        if (seen[i] != 100) {
            EXPECT_LE(seen[i], 99);
        }
    }
    // Stopping after the end still succeeds once. A second stop, at the end of this test, finds
    // nothing to stop and returns false; close() of IStreamToFile behaves differently and may be
    // repeated.
    ASSERT_TRUE(c->stop());
    int64_t files = 0;
    c->getParam("filecount", &files);
    EXPECT_EQ(1, files);
    auto v = probe(out, "v:0");
    EXPECT_EQ("h264", v["codec_name"]);
    EXPECT_EQ("100", v["nb_read_frames"]);
    EXPECT_FALSE(c->stop());
}

// An MP4 file from ffmpeg (B frames, AAC) converted to MP4 and MOV by
// FileToFile, and its frames, as the MP4 reader finds them, to TS: every
// picture and every sound frame of the source comes out.
TEST_F(ConversionPeer, FileToFileReadsMp4FramesThroughItsIndex)
{
    const fs::path source = dir() / "in.mp4";
    ASSERT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3",
                             "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=3", "-c:v", "libx264", "-c:a", "aac",
                             "-ac", "2", source.string()},
                            dir() / "make.txt"))
        << readText(dir() / "make.txt");
    const auto sourceVideo = probe(source, "v:0");
    // Every AAC packet of the source, the priming one that the edit list
    // hides from decoding too.
    const std::string sourceAudio =
        testsupport::probeStream(source, "a:0", "nb_read_packets", dir() / "packets.txt", "-count_packets")
            .at("nb_read_packets");
    for (const char* target : {"mp4", "mov"}) {
        SCOPED_TRACE(target);
        // A new component for each target; source and expected counts are shared by both rounds.
        auto c = Component::createComponentObject<IFileToFile>(Component::ClassID(), Component::defaultServerInfo(),
                                                               std::string("UNKNOWN"), std::string(target));
        ASSERT_TRUE(c);
        const fs::path out = dir() / (std::string("out.") + target);
        ASSERT_TRUE(c->open(source.string().c_str(), out.string().c_str()));
        ASSERT_TRUE(c->start(ConvertorErrorCallback()));
        int32_t progress = 0;
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                c->getProgress(&progress);
                return progress == 100;
            },
            60000));
        ASSERT_TRUE(c->stop());
        auto v = probe(out, "v:0");
        EXPECT_EQ("h264", v["codec_name"]);
        EXPECT_EQ("320", v["width"]);
        // B frames make the file's order differ from the order of display, so a picture dropped in
        // reordering or at the end of the file would show in this count.
        EXPECT_EQ(sourceVideo.at("nb_read_frames"), v["nb_read_frames"]);
        auto a = probe(out, "a:0");
        EXPECT_EQ("aac", a["codec_name"]);
        EXPECT_EQ("2", a["channels"]);
        // Decoded frames of the output against packets of the source. The numbers agree only if
        // the priming packet is carried over and no edit list hides it in the output.
        EXPECT_EQ(sourceAudio, a["nb_read_frames"]);
    }

    // Joins the MP4 reader to a converter: ParseFile calls OnIndex with one frame after the other,
    // and each is passed on at once to the converter behind handle.
    struct Sink : StreamParser::IIndexCallBack {
        int32_t OnIndex(StreamParser::SPIndexInfo*, StreamParser::SPFrameInfo* frame) override
        {
            // A refused frame is recorded as a failure, but 0 goes back to the reader so that it
            // carries on and the counts at the end still say how much is missing.
            EXPECT_EQ(0, CStreamConvManager::instance().inputFrame(handle, frame));
            return 0;
        }
        int32_t OnFileInfo(StreamParser::SPFileInfo*) override { return 0; }
        // Static, as the manager takes a plain function and a user pointer. The pointer is the ts
        // vector below, which therefore has to live until the converter is released.
        static void collect(const uint8_t* data, uint32_t length, void* user)
        {
            auto* bytes = static_cast<std::vector<uint8_t>*>(user);
            bytes->insert(bytes->end(), data, data + length);
        }
        int32_t handle = 0;
    } sink;
    std::vector<uint8_t> ts;
    CStreamConvManager& m = CStreamConvManager::instance();
    // Fills in sink.handle, so it has to come before ParseFile, which starts calling OnIndex at
    // once. Target 0 is TS.
    ASSERT_EQ(0, m.createStreamConvertor(0, 0, &Sink::collect, &ts, &sink.handle));
    StreamParser::CMP4File reader;
    ASSERT_EQ(0, reader.ParseFile(StreamParser::CreateFileManipulate(source.string().c_str(), 0), &sink));
    // Stop before release, and both before the bytes are written out: the stop still sends what
    // the converter holds to collect, and without it the end of the stream could be missing from
    // ts.
    m.stop(sink.handle);
    m.release(sink.handle);
    const fs::path out = dir() / "out.ts";
    testsupport::writeFile(out, ts);
    auto v = probe(out, "v:0");
    EXPECT_EQ("h264", v["codec_name"]);
    EXPECT_EQ(sourceVideo.at("nb_read_frames"), v["nb_read_frames"]);
    auto a = probe(out, "a:0");
    EXPECT_EQ("aac", a["codec_name"]);
    // The TS has no way to hide the priming frame, so here too the decoded frames equal the
    // source's packets.
    EXPECT_EQ(sourceAudio, a["nb_read_frames"]);
    expectCleanDecode(out);
}

// An FLV file from ffmpeg (B frames, AAC) to MP4 by FileToFile: the frames
// decode and none is lost.
TEST_F(ConversionPeer, FileToFileWritesMp4FromFlv)
{
    const fs::path source = dir() / "in.flv";
    ASSERT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3",
                             "-f", "lavfi", "-i", "sine=sample_rate=44100:duration=3", "-c:v", "libx264", "-g", "25",
                             "-bf", "2", "-c:a", "aac", "-ac", "2", source.string()},
                            dir() / "make.txt"))
        << readText(dir() / "make.txt");
    const auto sourceVideo = probe(source, "v:0");
    // Packets and not decoded frames, so that a frame the decoder drops at the start of the source
    // still counts as one that must come out.
    const std::string sourceAudio =
        testsupport::probeStream(source, "a:0", "nb_read_packets", dir() / "packets.txt", "-count_packets")
            .at("nb_read_packets");
    auto c = Component::createComponentObject<IFileToFile>(Component::ClassID(), Component::defaultServerInfo(),
                                                           std::string("UNKNOWN"), std::string("mp4"));
    ASSERT_TRUE(c);
    const fs::path out = dir() / "out.mp4";
    ASSERT_TRUE(c->open(source.string().c_str(), out.string().c_str()));
    ASSERT_TRUE(c->start(ConvertorErrorCallback()));
    int32_t progress = 0;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            c->getProgress(&progress);
            return progress == 100;
        },
        60000));
    ASSERT_TRUE(c->stop());
    auto v = probe(out, "v:0");
    EXPECT_EQ("h264", v["codec_name"]);
    EXPECT_EQ("320", v["width"]);
    EXPECT_EQ(sourceVideo.at("nb_read_frames"), v["nb_read_frames"]);
    auto a = probe(out, "a:0");
    EXPECT_EQ("aac", a["codec_name"]);
    EXPECT_EQ("2", a["channels"]);
    EXPECT_EQ(sourceAudio, a["nb_read_frames"]);
    expectCleanDecode(out);
}

// An ASF file from ffmpeg (H.264, PCM) to MP4 by FileToFile: the pictures
// read back through the ASF index decode and none is lost; the sound
// becomes AAC.
TEST_F(ConversionPeer, FileToFileReadsAsfFramesThroughItsIndex)
{
    const fs::path source = dir() / "in.asf";
    // The tag option fixes the four-character code by which the ASF file names its video codec.
    // The sound is 16-bit PCM, 3 s at 16000 Hz.
    ASSERT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3",
                             "-f", "lavfi", "-i", "sine=sample_rate=16000:duration=3", "-c:v", "libx264", "-g", "25",
                             "-bf", "0", "-vtag", "H264", "-c:a", "pcm_s16le", "-ac", "1", source.string()},
                            dir() / "make.txt"))
        << readText(dir() / "make.txt");
    const auto sourceVideo = probe(source, "v:0");
    auto c = Component::createComponentObject<IFileToFile>(Component::ClassID(), Component::defaultServerInfo(),
                                                           std::string("UNKNOWN"), std::string("mp4"));
    ASSERT_TRUE(c);
    const fs::path out = dir() / "from_asf.mp4";
    ASSERT_TRUE(c->open(source.string().c_str(), out.string().c_str()));
    ASSERT_TRUE(c->start(ConvertorErrorCallback()));
    int32_t progress = 0;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            c->getProgress(&progress);
            return progress == 100;
        },
        60000));
    ASSERT_TRUE(c->stop());
    auto v = probe(out, "v:0");
    EXPECT_EQ("h264", v["codec_name"]);
    EXPECT_EQ("320", v["width"]);
    EXPECT_EQ(sourceVideo.at("nb_read_frames"), v["nb_read_frames"]);
    auto a = probe(out, "a:0");
    // Only the codec is checked and not the number of frames: PCM packets and AAC frames cut the
    // sound differently. 48000 samples make about 47 AAC frames of 1024, whatever the number of
    // packets in the source was.
    EXPECT_EQ("aac", a["codec_name"]);
    expectCleanDecode(out);
}

namespace {

// Overwrites four existing bytes, lowest first; the caller has to make the vector long enough
// before.
void PutLe32(std::vector<uint8_t>* b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// An IFV recording around the access units of a raw H.264 stream (split at
// its delimiters): four header objects, one frame table, the frames.
std::vector<uint8_t> IfvAround(const std::vector<uint8_t>& h264)
{
    std::vector<std::vector<uint8_t>> frames;
    for (size_t p = 0; p < h264.size(); ++p) {
        // A four-byte start code followed by a NAL unit of type 9 (the low five bits of its first
        // byte), the access unit delimiter, opens a new frame. The test on p + 5 keeps the
        // look-ahead inside the data; the last bytes of the stream fail it and are still added to
        // the frame that is open.
        if (p + 5 <= h264.size() && h264[p] == 0 && h264[p + 1] == 0 && h264[p + 2] == 0 && h264[p + 3] == 1 &&
            (h264[p + 4] & 0x1F) == 9) {
            frames.emplace_back();
        }
        // Bytes ahead of the first delimiter belong to no frame and are dropped. A stream made
        // without delimiters would give no frames at all.
        if (!frames.empty()) {
            frames.back().push_back(h264[p]);
        }
    }
    // The first four mark the header objects, in the order of the sizes below; the fifth marks the
    // frame table.
    const uint8_t guids[5][16] = {
        {0x11, 0xD2, 0xD3, 0xAB, 0xBA, 0xA9, 0xCF, 0x11, 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65},
        {0x41, 0x52, 0xD1, 0x86, 0x1D, 0x31, 0xD0, 0x11, 0xA3, 0xA4, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0xF6},
        {0xE3, 0xCB, 0x1A, 0x4B, 0x0B, 0x10, 0xD0, 0x11, 0xA3, 0x9B, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0xF6},
        {0x20, 0xDB, 0xFE, 0x4C, 0xF6, 0x75, 0xCF, 0x11, 0x9C, 0x0F, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB},
        {0x74, 0xD4, 0x06, 0x18, 0xDF, 0xCA, 0x09, 0x45, 0xA4, 0xBA, 0x9A, 0xAB, 0xCB, 0x96, 0xAA, 0xE8}};
    // Together 200 bytes, so the frame table starts at 200. The fixed offsets below count on these
    // sizes: 60 lies in the first object, 68 + 20 and 68 + 36 in the second.
    const size_t sizes[4] = {68, 56, 48, 28};
    std::vector<uint8_t> file;
    for (int i = 0; i < 4; ++i) {
        const size_t at = file.size();
        // resize comes first and fills with zeros, so fields that are not set below are zero. An
        // object begins with its 16-byte identifier and has its own length behind it at 16.
        file.resize(at + sizes[i], 0);
        std::memcpy(file.data() + at, guids[i], 16);
        PutLe32(&file, at + 16, static_cast<uint32_t>(sizes[i]));
    }
    PutLe32(&file, 68 + 20, 1000);
    std::memcpy(file.data() + 68 + 36, "H264", 4);
    const size_t table = file.size();
    // The first object points to the table; the position is known only after the four objects have
    // been laid down.
    PutLe32(&file, 60, static_cast<uint32_t>(table));
    // A table header of 48 bytes and 28 bytes per frame. All entries get their room now, since
    // frame data is appended behind them: for 75 frames the table takes 48 + 2100 = 2148 bytes and
    // the first data lies at 2348.
    file.resize(table + 48 + 28 * frames.size(), 0);
    std::memcpy(file.data() + table, guids[4], 16);
    PutLe32(&file, table + 28, static_cast<uint32_t>(frames.size()));
    // The frames lie in the file last first: only the table puts them in
    // order.
    for (size_t i = frames.size(); i-- > 0;) {
        // i runs from the last frame down to 0 while the entry's place follows i. Data is appended
        // backwards, but the entries read forwards in time.
        const size_t entry = table + 48 + 28 * i;
        // The offset is the present end of the file, so it must be taken before the frame is
        // appended below.
        PutLe32(&file, entry, static_cast<uint32_t>(file.size()));
        PutLe32(&file, entry + 4, static_cast<uint32_t>(frames[i].size()));
        // The time goes up by 40000 a picture in table order, so it falls along the file. Someone
        // reading the data in file order would get the pictures backwards.
        PutLe32(&file, entry + 8, static_cast<uint32_t>(40000 * i));
        // Marks the key pictures, each 25th, and fits only a source encoded with "-g 25".
        PutLe32(&file, entry + 20, i % 25 == 0 ? 3 : 1);
        file.insert(file.end(), frames[i].begin(), frames[i].end());
    }
    // The table's length runs to the end of the file, frame data included, and so can be written
    // only when the last frame is in.
    PutLe32(&file, table + 16, static_cast<uint32_t>(file.size() - table));
    return file;
}

}  // namespace

// Matroska from ffmpeg and from mkvmerge (laced audio), and an IFV
// recording, to MP4 by FileToFile: every picture, clean decode.
TEST_F(ConversionPeer, FileToFileReadsMatroskaAndIfvThroughTheirIndex)
{
    const std::vector<std::string> clip = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3", "-f",
                                           "lavfi", "-i", "sine=sample_rate=44100:duration=3", "-c:v", "libx264",
                                           "-g", "25", "-bf", "2", "-c:a", "aac"};
    // args is taken by value because the program and the output name are added to it; clip is used
    // for two files and must stay as it is.
    auto ffmpeg = [&](std::vector<std::string> args, const fs::path& out) {
        args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
        args.push_back(out.string());
        return runProgram(args, dir() / "make.txt");
    };
    ASSERT_EQ(0, ffmpeg(clip, dir() / "f.mkv")) << readText(dir() / "make.txt");
    ASSERT_EQ(0, ffmpeg(clip, dir() / "m.mp4")) << readText(dir() / "make.txt");
    // Made from m.mp4, which has to exist first. mkvmerge returns 1 when it has only warned, so
    // warnings fail this check too.
    ASSERT_EQ(0, runProgram({"mkvmerge", "-q", "-o", (dir() / "m.mkv").string(), (dir() / "m.mp4").string()},
                            dir() / "make.txt"))
        << readText(dir() / "make.txt");
    // The delimiters (aud=1) are what IfvAround cuts at, and "-g 25" is what its key marks rely
    // on.
    ASSERT_EQ(0, ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3", "-c:v", "libx264", "-g",
                         "25", "-bf", "0", "-x264-params", "aud=1", "-f", "h264"},
                        dir() / "v.h264"))
        << readText(dir() / "make.txt");
    testsupport::writeFile(dir() / "v.ifv", IfvAround(readFile(dir() / "v.h264")));
    for (const char* name : {"f.mkv", "m.mkv", "v.ifv"}) {
        SCOPED_TRACE(name);
        const fs::path source = dir() / name;
        const bool sound = std::string(name) != "v.ifv";
        // For Matroska the expected count comes from ffprobe. The IFV file is built here from 3 s
        // at 25 pictures a second, hence the fixed 75, and has no sound.
        const std::string frames = sound ? probe(source, "v:0").at("nb_read_frames") : "75";
        auto c = Component::createComponentObject<IFileToFile>(Component::ClassID(), Component::defaultServerInfo(),
                                                               std::string("UNKNOWN"), std::string("mp4"));
        ASSERT_TRUE(c);
        const fs::path out = dir() / (std::string(name) + ".mp4");
        ASSERT_TRUE(c->open(source.string().c_str(), out.string().c_str()));
        ASSERT_TRUE(c->start(ConvertorErrorCallback()));
        int32_t progress = 0;
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                c->getProgress(&progress);
                return progress == 100;
            },
            60000));
        ASSERT_TRUE(c->stop());
        auto v = probe(out, "v:0");
        EXPECT_EQ("h264", v["codec_name"]);
        EXPECT_EQ("320", v["width"]);
        EXPECT_EQ(frames, v["nb_read_frames"]);
        if (sound) {
            EXPECT_EQ("aac", probe(out, "a:0")["codec_name"]);
        }
        expectCleanDecode(out);
    }
}

// A KAER recording (one packet per access unit of an ffmpeg H.264 stream)
// and a STAR recording of the same units to MP4 by FileToFile: every
// picture, clean decode.
TEST_F(ConversionPeer, FileToFileTurnsKaerAndStarFilesIntoMp4)
{
    ASSERT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc=size=320x240:rate=25:duration=3", "-c:v", "libx264", "-g", "25", "-bf", "0",
                             "-x264-params", "aud=1", "-f", "h264", (dir() / "k.h264").string()},
                            dir() / "make.txt"))
        << readText(dir() / "make.txt");
    const std::vector<uint8_t> h264 = readFile(dir() / "k.h264");
    std::vector<size_t> starts;
    for (size_t p = 0; p + 5 <= h264.size(); ++p) {
        // The same cut at four-byte start codes with a type 9 NAL unit as in IfvAround, but
        // offsets are kept and not copies, as two containers are built from the same units.
        if (h264[p] == 0 && h264[p + 1] == 0 && h264[p + 2] == 0 && h264[p + 3] == 1 && (h264[p + 4] & 0x1F) == 9) {
            starts.push_back(p);
        }
    }
    // The end of the stream as a last mark: unit i is then starts[i] to starts[i + 1] for the last
    // unit too, without a special case.
    starts.push_back(h264.size());
    std::vector<uint8_t> kaer = {'K', 'A', 'E', 'R'};
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
        const size_t length = starts[i + 1] - starts[i];
        // The packet header has two bytes for the length, so a longer unit could not be described.
        // The bound stays below the 65535 that fit.
        ASSERT_LT(length, 60000u);
        const uint16_t id = static_cast<uint16_t>(100 + i);
        // Twelve bytes in front of each unit: the packet number low byte first, starting at 100,
        // then zeros, then at byte 8 a count in steps of 4 that runs 0, 4 up to 96 and starts
        // again after 25 pictures, and at byte 10 the unit's length, low byte first.
        std::vector<uint8_t> packet = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 0, 0, 0, 0, 0, 0,
                                       static_cast<uint8_t>((i * 4) % 100), 0x00,
                                       static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
        packet.insert(packet.end(), h264.begin() + static_cast<long>(starts[i]),
                      h264.begin() + static_cast<long>(starts[i + 1]));
        kaer.insert(kaer.end(), packet.begin(), packet.end());
    }
    // STAR: blocks announcing five frames each ("x264", kind 3 for I), then
    // the frames.
    std::vector<uint8_t> star;
    // Appends n bytes to the end, lowest first, unlike putLe and PutLe32, which overwrite.
    auto le = [](std::vector<uint8_t>* b, uint32_t v, int n) {
        for (int k = 0; k < n; ++k) {
            b->push_back(static_cast<uint8_t>(v >> (8 * k)));
        }
    };
    // The end mark is not a unit.
    const size_t units = starts.size() - 1;
    for (size_t at = 0; at < units; at += 5) {
        // The last block may announce fewer than five frames; 75 units make 15 full blocks.
        const size_t n = std::min<size_t>(5, units - at);
        std::vector<uint8_t> block = {'F', 'G', 'G', 'F', 0, 0, 0, 0};
        // The time of the block, to which each frame adds its own distance below. Frame 7 lies in
        // the block that starts at 5: 1000 + 5 * 40 = 1200, plus 2 * 40, gives 1280, the same as
        // 1000 + 7 * 40.
        le(&block, static_cast<uint32_t>(1000 + at * 40), 4);
        le(&block, 0, 4);
        le(&block, static_cast<uint32_t>(n), 2);
        le(&block, 0, 2);
        // First the 20-byte descriptions of all frames of the block, then their data in one piece.
        // The lengths given here are the only thing that divides the data again.
        for (size_t k = 0; k < n; ++k) {
            le(&block, static_cast<uint32_t>(starts[at + k + 1] - starts[at + k]), 4);
            le(&block, static_cast<uint32_t>(k * 40), 4);
            block.insert(block.end(), {'x', '2', '6', '4', 0, 0});
            le(&block, 320, 2);
            le(&block, 240, 2);
            le(&block, (at + k) % 25 == 0 ? 3 : 2, 2);
        }
        // The units lie one behind the other in the raw stream, so a single copy takes the whole
        // block. at + n is at most units, and starts has an entry there thanks to the end mark.
        block.insert(block.end(), h264.begin() + static_cast<long>(starts[at]),
                     h264.begin() + static_cast<long>(starts[at + n]));
        star.insert(star.end(), block.begin(), block.end());
    }
    for (const auto& made : {std::make_pair(std::string("kaer"), kaer), std::make_pair(std::string("star"), star)}) {
        SCOPED_TRACE(made.first);
        const fs::path source = dir() / ("in." + made.first);
        testsupport::writeFile(source, made.second);
        auto c = Component::createComponentObject<IFileToFile>(Component::ClassID(), Component::defaultServerInfo(),
                                                               std::string("UNKNOWN"), std::string("mp4"));
        ASSERT_TRUE(c);
        const fs::path out = dir() / ("from_" + made.first + ".mp4");
        ASSERT_TRUE(c->open(source.string().c_str(), out.string().c_str()));
        ASSERT_TRUE(c->start(ConvertorErrorCallback()));
        int32_t progress = 0;
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                c->getProgress(&progress);
                return progress == 100;
            },
            60000));
        ASSERT_TRUE(c->stop());
        auto v = probe(out, "v:0");
        EXPECT_EQ("h264", v["codec_name"]);
        EXPECT_EQ("75", v["nb_read_frames"]);
        expectCleanDecode(out);
    }
}

// An AVI file from ffmpeg (H.264, AAC), a recording in the maker's old NEW
// layout (ffmpeg's MPEG-4 frames behind their headers), the maker's PS from
// the kit's packager and a ZLAV stream to MP4 by FileToFile: every picture,
// clean decode. Without B frames: these sources carry no presentation times,
// and with B frames the MP4 written now ends with decoding times that go
// backwards.
TEST_F(ConversionPeer, FileToFileWritesMp4FromAviNewKxpsAndZlavFiles)
{
    const fs::path avi = dir() / "in.avi";
    ASSERT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3",
                             "-f", "lavfi", "-i", "sine=sample_rate=44100:duration=3", "-c:v", "libx264", "-g", "25",
                             "-bf", "0", "-c:a", "aac", avi.string()},
                            dir() / "make.txt"))
        << readText(dir() / "make.txt");
    // With B frames: AVI has no presentation times, the pictures' order
    // counts give them.
    const fs::path aviB = dir() / "in_b.avi";
    ASSERT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3",
                             "-f", "lavfi", "-i", "sine=sample_rate=44100:duration=3", "-c:v", "libx264", "-g", "25",
                             "-bf", "2", "-c:a", "aac", aviB.string()},
                            dir() / "make.txt"))
        << readText(dir() / "make.txt");
    testsupport::TempStreams tmp;
    ASSERT_TRUE(tmp.Ok());
    // NEW, without and with B frames (the layout marks only key pictures;
    // it has no times either).
    for (const char* bf : {"0", "2"}) {
        const std::string name = std::string("s") + bf + ".m4v";
        const std::vector<uint8_t> m4v = tmp.Encode(
            name, std::string("-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 60 -c:v mpeg4 -bf ") + bf +
                      " -g 12 -f m4v");
        // Encode put the stream in its own directory. It is written here as well because the
        // comparison of pictures at the end has ffmpeg read it from dir().
        testsupport::writeFile(dir() / name, m4v);
        const auto packets = tmp.Packets(name, "m4v");
        // One packet per picture is a precondition for the loop below, which puts one NEW header
        // in front of each.
        ASSERT_EQ(60u, packets.size());
        // NEW: I frames behind 00 00 01 FB (rate, size in 8-pixel units,
        // date), the others behind FA, the frame length little-endian.
        std::vector<uint8_t> old;
        for (const auto& p : packets) {
            ASSERT_LE(static_cast<size_t>(p.pos + p.size), m4v.size());
            // Only key pictures get the long header of 16 bytes with rate and size; the others
            // have 8 bytes, the start code and the length.
            std::vector<uint8_t> h = {0, 0, 1, static_cast<uint8_t>(p.key ? 0xFB : 0xFA)};
            h.resize(p.key ? 16 : 8, 0);
            if (p.key) {
                h[5] = 25;
                // 320 / 8 = 40 and 240 / 8 = 30: in units of 8 pixels both fit into a byte.
                h[6] = 320 / 8;
                h[7] = 240 / 8;
                const uint32_t date = 25u << 26 | 6u << 22 | 1u << 17 | 12u << 12;
                std::memcpy(&h[8], &date, 4);
            }
            const uint32_t length = static_cast<uint32_t>(p.size);
            // The length ends the header, at 12 in the long one and at 4 in the short one. memcpy
            // takes the number as the machine holds it, so the layout is little-endian on a
            // little-endian host; the same goes for the date above.
            std::memcpy(&h[p.key ? 12 : 4], &length, 4);
            old.insert(old.end(), h.begin(), h.end());
            old.insert(old.end(), m4v.begin() + p.pos, m4v.begin() + p.pos + p.size);
        }
        testsupport::writeFile(dir() / (std::string("in") + bf + ".new"), old);
    }
    // The maker's PS (KXPS) as the kit's own packager writes it: each unit
    // in a PES of its own, x264's long SEI between the parameter sets and
    // the first picture.
    {
        const std::vector<uint8_t> es = h264("k.h264", 320, 240, 50);
        auto c = Component::createComponentObject<IStreamToStream>(
            Component::ClassID(), Component::defaultServerInfo(), std::string("UNKNOWN"), std::string("kxps"));
        ASSERT_TRUE(c);
        std::vector<uint8_t> all;
        inBlocks(es, [&](const uint8_t* d, int32_t n) {
            EXPECT_TRUE(c->inputData(d, n));
            StreamConvertorDataPtr out;
            // One block of input may finish more than one picture, so the output is fetched until
            // there is none.
            while (c->getOutput(out)) {
                all.insert(all.end(), out->getData(), out->getData() + out->getLength());
            }
        });
        // The input is never ended here and the parser keeps its last picture. For this reason the
        // number of pictures expected further down is asked of the finished file and not set to
        // 50.
        testsupport::writeFile(dir() / "in.kxps", all);
    }
    // ZLAV: the kit's private frames of a picture stream under ZLAV's magic
    // words (header sum made again).
    int zlavFrames = 0;
    {
        const std::vector<uint8_t> es = h264("z.h264", 320, 240, 50);
        auto c = Component::createComponentObject<IStreamToStream>(
            Component::ClassID(), Component::defaultServerInfo(), std::string("UNKNOWN"), std::string("kav"));
        ASSERT_TRUE(c);
        std::vector<uint8_t> kav;
        inBlocks(es, [&](const uint8_t* d, int32_t n) {
            EXPECT_TRUE(c->inputData(d, n));
            StreamConvertorDataPtr out;
            while (c->getOutput(out)) {
                kav.insert(kav.end(), out->getData(), out->getData() + out->getLength());
            }
        });
        std::vector<uint8_t> zlav;
        // The step is inside the loop: one byte until a frame is found, then a whole frame at a
        // time. The bound of 24 bytes covers a complete fixed header, so the reads up to at + 15
        // stay inside.
        for (size_t at = 0; at + 24 <= kav.size();) {
            if (std::memcmp(&kav[at], "KXAV", 4) != 0) {
                ++at;  // a file header before the first frame
                continue;
            }
            // The total length at byte 12, little-endian, as withBlocks writes it. The top byte is
            // made unsigned before the shift, as a value of 128 or more would not fit a signed
            // int.
            const uint32_t total = kav[at + 12] | kav[at + 13] << 8 | kav[at + 14] << 16 | uint32_t(kav[at + 15]) << 24;
            ASSERT_LE(at + total, kav.size());
            // 24 header bytes and 8 at the end. This keeps f[total - 8] behind the header and
            // makes sure that the loop moves forward.
            ASSERT_GE(total, 32u);
            std::vector<uint8_t> f(kav.begin() + static_cast<long>(at), kav.begin() + static_cast<long>(at + total));
            std::memcpy(f.data(), "ZLAV", 4);
            // The new magic word changes bytes 0 to 3, which the header sum covers, so the sum is
            // made again over bytes 0 to 22.
            uint8_t sum = 0;
            for (int i = 0; i < 23; ++i) {
                sum = static_cast<uint8_t>(sum + f[i]);
            }
            f[23] = sum;
            // The closing magic word stands in front of the repeated length, which fills the last
            // four bytes; it is renamed only where the frame has one.
            if (std::memcmp(&f[total - 8], "kxav", 4) == 0) {
                std::memcpy(&f[total - 8], "zlav", 4);
            }
            zlav.insert(zlav.end(), f.begin(), f.end());
            ++zlavFrames;
            at += total;
        }
        // 50 pictures went in and the parser may still hold the last, so 49 is the least. The
        // exact count is kept as the number the conversion has to reach.
        ASSERT_GE(zlavFrames, 49);
        testsupport::writeFile(dir() / "in.zlav", zlav);
    }
    struct Source {
        const char* name;
        const char* codec;
        std::string frames;
        bool sound;
        const char* pictures;  // a file ffmpeg reads with the same pictures, or none
    };
    // The counts are taken while this list is built, so the files named in it have to be complete
    // by here.
    const std::vector<Source> sources = {
        {"in.avi", "h264", probe(avi, "v:0").at("nb_read_frames"), true, "in.avi"},
        {"in_b.avi", "h264", probe(aviB, "v:0").at("nb_read_frames"), true, "in_b.avi"},
        {"in0.new", "mpeg4", "60", false, "s0.m4v"},
        {"in2.new", "mpeg4", "60", false, "s2.m4v"},
        {"in.kxps", "h264", probe(dir() / "in.kxps", "v:0").at("nb_read_frames"), false, "in.kxps"},
        {"in.zlav", "h264", std::to_string(zlavFrames), false, nullptr},
    };
    // The pictures as ffmpeg shows them, one digest each.
    auto pictureDigests = [&](const fs::path& file) {
        const fs::path out = dir() / "digests.txt";
        EXPECT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-f", "framemd5", "-"},
                                out));
        std::vector<std::string> digests;
        std::istringstream lines(readText(out));
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line[0] != '#') {
                // A framemd5 line ends with the checksum behind the last comma; lines starting
                // with '#' are its header. Stream times stand in the earlier fields and are left
                // out, so two files compare equal when they show the same pictures in the same
                // order, even at other times.
                digests.push_back(line.substr(line.find_last_of(',') + 1));
            }
        }
        return digests;
    };
    for (const Source& src : sources) {
        SCOPED_TRACE(src.name);
        const fs::path source = dir() / src.name;
        auto c = Component::createComponentObject<IFileToFile>(Component::ClassID(), Component::defaultServerInfo(),
                                                               std::string("UNKNOWN"), std::string("mp4"));
        ASSERT_TRUE(c);
        const fs::path out = dir() / (std::string(src.name) + ".mp4");
        ASSERT_TRUE(c->open(source.string().c_str(), out.string().c_str()));
        ASSERT_TRUE(c->start(ConvertorErrorCallback()));
        int32_t progress = 0;
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                c->getProgress(&progress);
                return progress == 100;
            },
            60000));
        ASSERT_TRUE(c->stop());
        auto v = probe(out, "v:0");
        EXPECT_EQ(src.codec, v["codec_name"]);
        EXPECT_EQ("320", v["width"]);
        EXPECT_EQ(src.frames, v["nb_read_frames"]);
        if (src.sound) {
            // ffmpeg's AVI puts the first sound packet before the first
            // picture; it must not be lost.
            auto a = probe(out, "a:0");
            EXPECT_EQ("aac", a["codec_name"]);
            EXPECT_EQ(probe(source, "a:0").at("nb_read_frames"), a["nb_read_frames"]);
        }
        expectCleanDecode(out);
        if (testsupport::haveGstPython()) {
            // GStreamer's reader finds every picture and, without a
            // warning, the end.
            const fs::path gst = dir() / "gst.txt";
            // The exit code is not looked at; the text the script prints is judged below.
            runProgram({"/usr/bin/python3", testsupport::peerScriptDir() + "/gst_demux_read.py", "qtdemux",
                        out.string()},
                       gst);
            const std::string read = readText(gst);
            // codec is a plain char pointer, so one side is made a std::string to compare the
            // letters and not the addresses. The label ends in a blank, and the number atoi reads
            // follows right behind it.
            const std::string label = std::string("stream video/") + (src.codec == std::string("h264") ? "x-h264 " : "mpeg ");
            const size_t at = read.find(label);
            ASSERT_NE(std::string::npos, at) << read;
            EXPECT_EQ(std::stoi(src.frames), std::atoi(read.c_str() + at + label.size())) << read;
            EXPECT_EQ(std::string::npos, read.find("warning")) << read;
            EXPECT_NE(std::string::npos, read.find("done")) << read;
        }
        if (src.pictures != nullptr) {
            // In the order they show: B frames in their place.
            const auto want = pictureDigests(dir() / src.pictures);
            // The reference is counted first. Two files that both fail to decode would give two
            // empty lists, and these would compare equal.
            EXPECT_EQ(std::stoul(src.frames), want.size());
            EXPECT_EQ(want, pictureDigests(out));
        }
    }
}

// An MP4 file and an FLV file from ffmpeg (B frames, AAC) to AVI by
// FileToFile: every picture and every sound frame, decoded without a word.
TEST_F(ConversionPeer, FileToFileWritesAviFromMp4AndFlv)
{
    for (const char* from : {"mp4", "flv"}) {
        SCOPED_TRACE(from);
        const fs::path source = dir() / (std::string("in.") + from);
        ASSERT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "testsrc=size=320x240:rate=25:duration=3", "-f", "lavfi", "-i",
                                 "sine=sample_rate=44100:duration=3", "-c:v", "libx264", "-g", "25", "-bf", "2",
                                 "-c:a", "aac", "-ac", "2", source.string()},
                                dir() / "make.txt"))
            << readText(dir() / "make.txt");
        const auto sourceVideo = probe(source, "v:0");
        const std::string sourceAudio =
            testsupport::probeStream(source, "a:0", "nb_read_packets", dir() / "packets.txt", "-count_packets")
                .at("nb_read_packets");
        auto c = Component::createComponentObject<IFileToFile>(Component::ClassID(), Component::defaultServerInfo(),
                                                               std::string("UNKNOWN"), std::string("avi"));
        ASSERT_TRUE(c);
        const fs::path out = dir() / (std::string("out_") + from + ".avi");
        ASSERT_TRUE(c->open(source.string().c_str(), out.string().c_str()));
        ASSERT_TRUE(c->start(ConvertorErrorCallback()));
        int32_t progress = 0;
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                c->getProgress(&progress);
                return progress == 100;
            },
            60000));
        ASSERT_TRUE(c->stop());
        auto v = probe(out, "v:0");
        EXPECT_EQ("h264", v["codec_name"]);
        EXPECT_EQ("320", v["width"]);
        // Decoded frames on both sides, while the sound below is compared by packets on both
        // sides.
        EXPECT_EQ(sourceVideo.at("nb_read_frames"), v["nb_read_frames"]);
        auto a = probe(out, "a:0");
        EXPECT_EQ("aac", a["codec_name"]);
        EXPECT_EQ("2", a["channels"]);
        // The MP4 source's priming packet is among them.
        EXPECT_EQ(sourceAudio, testsupport::probeStream(out, "a:0", "nb_read_packets", dir() / "packets.txt",
                                                        "-count_packets")
                                   .at("nb_read_packets"));
        expectCleanDecode(out);
    }
}

TEST_F(ConversionPeer, StreamToStreamTransportStreamReadsBack)
{
    const std::vector<uint8_t> es = h264("in.h264", 320, 240, 50);
    for (const char* target : {"ts", "PS"}) {
        SCOPED_TRACE(target);
        auto c = Component::createComponentObject<IStreamToStream>(
            Component::ClassID(), Component::defaultServerInfo(), std::string("UNKNOWN"), std::string(target));
        ASSERT_TRUE(c);
        std::vector<uint8_t> all;
        inBlocks(es, [&](const uint8_t* d, int32_t n) {
            EXPECT_TRUE(c->inputData(d, n)) << Ravud::getLastError();
            StreamConvertorDataPtr out;
            // One getOutput for each input is enough for these two targets: the check after the
            // feeding expects nothing to be left.
            if (c->getOutput(out)) {
                all.insert(all.end(), out->getData(), out->getData() + out->getLength());
            }
        });
        StreamConvertorDataPtr out;
        EXPECT_FALSE(c->getOutput(out));
        const fs::path file = dir() / (std::string("out.") + (target[0] == 't' ? "ts" : "mpg"));
        testsupport::writeFile(file, all);
        auto v = probe(file, "v:0");
        EXPECT_EQ("h264", v["codec_name"]);
        // 50 pictures less the one the parser holds until a next one begins. IStreamToStream is
        // not closed in this test, so that one does not come out.
        EXPECT_EQ("49", v["nb_read_frames"]);
        expectCleanDecode(file);
    }
    // The components went out of scope at the end of their rounds. A count of zero shows that each
    // gave its conversion back to the manager, which lives on as a single instance for the whole
    // program.
    EXPECT_EQ(0, CStreamConvManager::instance().liveCount());
}

// The FLV and ASF stream targets through StreamToStream: raw H.264 in,
// a stream every reader takes out.
TEST_F(ConversionPeer, StreamToStreamFlvAndAsfReadBack)
{
    const std::vector<uint8_t> es = h264("in.h264", 320, 240, 50);
    for (const char* target : {"flv", "asf"}) {
        SCOPED_TRACE(target);
        auto c = Component::createComponentObject<IStreamToStream>(
            Component::ClassID(), Component::defaultServerInfo(), std::string("UNKNOWN"), std::string(target));
        ASSERT_TRUE(c);
        std::vector<uint8_t> all;
        inBlocks(es, [&](const uint8_t* d, int32_t n) {
            EXPECT_TRUE(c->inputData(d, n)) << Ravud::getLastError();
            StreamConvertorDataPtr out;
            // Fetched until empty, as an input can leave more than one piece of output waiting;
            // what is not fetched would be missing from the file.
            while (c->getOutput(out)) {
                all.insert(all.end(), out->getData(), out->getData() + out->getLength());
            }
        });
        const fs::path file = dir() / (std::string("stream.") + target);
        testsupport::writeFile(file, all);
        auto v = probe(file, "v:0");
        EXPECT_EQ("h264", v["codec_name"]);
        EXPECT_EQ("320", v["width"]);
        // One less than went in, for the same reason as with TS and PS: without an end of input
        // the last picture stays in the parser.
        EXPECT_EQ("49", v["nb_read_frames"]);
        expectCleanDecode(file);
    }
    EXPECT_EQ(0, CStreamConvManager::instance().liveCount());
}

// An FLV file from ffmpeg (H.264, G.711 A-law) to ASF by FileToFile: every
// picture, and the sound as 16 kHz PCM of the same length.
TEST_F(ConversionPeer, FileToFileWritesAsfWithTheSoundAsPcm)
{
    const fs::path source = dir() / "alaw.flv";
    ASSERT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc=size=320x240:rate=25:duration=3", "-f", "lavfi", "-i",
                             "sine=sample_rate=8000:duration=3", "-c:v", "libx264", "-g", "25", "-bf", "0", "-c:a",
                             "pcm_alaw", "-ar", "5512", "-ac", "1", source.string()},
                            dir() / "make.txt"))
        << readText(dir() / "make.txt");
    // Only the pictures are counted against the source. The sound is changed from A-law to PCM at
    // another rate, so its packets have no common measure.
    const auto sourceVideo = probe(source, "v:0");
    auto c = Component::createComponentObject<IFileToFile>(Component::ClassID(), Component::defaultServerInfo(),
                                                           std::string("UNKNOWN"), std::string("asf"));
    ASSERT_TRUE(c);
    const fs::path out = dir() / "out.asf";
    ASSERT_TRUE(c->open(source.string().c_str(), out.string().c_str()));
    ASSERT_TRUE(c->start(ConvertorErrorCallback()));
    int32_t progress = 0;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            c->getProgress(&progress);
            return progress == 100;
        },
        60000));
    ASSERT_TRUE(c->stop());
    auto v = probe(out, "v:0");
    EXPECT_EQ("h264", v["codec_name"]);
    EXPECT_EQ(sourceVideo.at("nb_read_frames"), v["nb_read_frames"]);
    auto a = probe(out, "a:0");
    EXPECT_EQ("pcm_s16le", a["codec_name"]);
    EXPECT_EQ("16000", a["sample_rate"]);
    EXPECT_EQ("1", a["channels"]);
    expectCleanDecode(out);
}

// Drives the stream converters straight from createConverter, with ready frames that carry times
// and numbers. Targets 0, 1 and 22 must each turn mu-law sound into AAC.
TEST_F(ConversionPeer, StreamConvertersCarryG711AsAac)
{
    std::vector<std::vector<uint8_t>> units;
    std::vector<uint8_t> mulaw;
    ASSERT_NO_FATAL_FAILURE(avSources(25, &units, &mulaw, "mulaw"));
    struct Case {
        int target;
        const char* file;
        const char* audioCodec;
    } cases[] = {{0, "g711.ts", "aac"}, {1, "g711.mpg", "aac"}, {22, "g711_kxps.mpg", "aac"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        std::unique_ptr<IStreamConv> conv(createConverter(c.target));
        ASSERT_TRUE(conv);
        std::vector<uint8_t> out;
        // The lambda captures nothing, so it can be passed as a plain function; the vector it
        // fills comes back through the user pointer.
        conv->setStreamCallback(
            [](const uint8_t* d, uint32_t n, void* user) {
                auto* v = static_cast<std::vector<uint8_t>*>(user);
                v->insert(v->end(), d, d + n);
            },
            &out);
        // Targets other than 0 are opened through CPSStreamConv. The cast is not checked at run
        // time, so a target added to the table must either be of that class or be left out here,
        // as 0 is.
        if (c.target != 0) {
            ASSERT_EQ(0, static_cast<CPSStreamConv*>(conv.get())->open(nullptr, 0));
        }
        size_t a = 0;
        int32_t seq = 0;
        for (size_t v = 0; v < units.size(); ++v) {
            // 25 pictures are a single group with "-g 25", so the first is the only key picture.
            SPFrameInfo f = videoRecord(units[v], v == 0);
            f.timeStamp = static_cast<uint32_t>(1000 + v * 40);
            f.frameSeq = static_cast<int32_t>(v + 1);
            ASSERT_EQ(0, conv->inputFrame(&f)) << v;
            for (int k = 0; k < 2 && a + 160 <= mulaw.size(); ++k, a += 160) {
                SPFrameInfo s = g711Record(mulaw.data() + a, 22);
                // Eight bytes of sound are one millisecond: block 3 starts at a = 480 and gets
                // 1000 + 60. Pictures count from the same 1000 in steps of 40, which keeps both on
                // one clock.
                s.timeStamp = static_cast<uint32_t>(1000 + a / 8);
                // Sound has its own numbers from 1, apart from those of the pictures.
                s.frameSeq = ++seq;
                ASSERT_EQ(0, conv->inputFrame(&s)) << a;
            }
        }
        // Before the bytes are written to the file, so that what the converter still holds is in
        // them.
        conv->stop();
        const fs::path file = dir() / c.file;
        testsupport::writeFile(file, out);
        EXPECT_EQ("h264", probe(file, "v:0")["codec_name"]);
        EXPECT_EQ(c.audioCodec, probe(file, "a:0")["codec_name"]);
        expectCleanDecode(file);
    }
}

TEST_F(ConversionPeer, PackageConversionPutsTheFramesIntoTheCallersPacket)
{
    const std::vector<uint8_t> es = h264("in.h264", 320, 240, 25);
    const std::vector<std::vector<uint8_t>> units = testsupport::splitAccessUnits(es, false);
    auto c = Component::createComponentObject<IStreamToStream>(Component::ClassID(), Component::defaultServerInfo(),
                                                               std::string("UNKNOWN"), std::string("ts_new"));
    ASSERT_TRUE(c);
    // This target works in another way: inputData is refused. The caller gives the picture with
    // inputRawData and then fetches the result with inputPacket into a packet of its own.
    EXPECT_FALSE(c->inputData(es.data(), 100));
    std::vector<uint8_t> all;
    for (const auto& unit : units) {
        ASSERT_TRUE(c->inputRawData(unit.data(), static_cast<int32_t>(unit.size())));
        // A new packet with room for 1 MiB for each unit. After inputPacket its size() is the
        // number of bytes filled in, and the check that this is below the room shows that the
        // output was not cut off at the limit.
        Memory::CPacket packet(1 << 20, 0);
        ASSERT_TRUE(c->inputPacket(packet));
        ASSERT_LT(packet.size(), 1u << 20);
        all.insert(all.end(), packet.getBuffer(), packet.getBuffer() + packet.size());
    }
    // TS packets are 188 bytes long, so the results joined together must be a whole number of
    // them.
    EXPECT_EQ(0u, all.size() % 188);
    const fs::path file = dir() / "package.ts";
    testsupport::writeFile(file, all);
    auto v = probe(file, "v:0");
    EXPECT_EQ("h264", v["codec_name"]);
    // One block per access unit: the raw parser hands a picture out when the
    // next one begins, so the last stays behind.
    EXPECT_EQ("24", v["nb_read_frames"]);
    expectCleanDecode(file);
}

TEST_F(ConversionPeer, PrivateFrameStreamWithG711BecomesH264AndAac)
{
    std::vector<std::vector<uint8_t>> units;
    std::vector<uint8_t> alaw;
    ASSERT_NO_FATAL_FAILURE(avSources(25, &units, &alaw));
    const PrivateAv live = privateAv(units, alaw);
    // 8000 bytes in blocks of 160. Fewer would mean that privateAv had run out of pictures before
    // the sound was used up.
    ASSERT_EQ(50, live.audioFrames);
    auto c = Component::createComponentObject<IStreamToFile>(Component::ClassID(), Component::defaultServerInfo(),
                                                             std::string("UNKNOWN"), std::string("MP4"));
    ASSERT_TRUE(c);
    const fs::path out = dir() / "live.mp4";
    ASSERT_TRUE(c->open(out.string().c_str()));
    inBlocks(live.bytes, [&](const uint8_t* d, int32_t n) { EXPECT_TRUE(c->inputData(d, n)) << Ravud::getLastError(); });
    ASSERT_TRUE(c->close());
    // Closing once more is allowed and reports success.
    EXPECT_TRUE(c->close());
    auto v = probe(out, "v:0");
    EXPECT_EQ("320", v["width"]);
    EXPECT_EQ("240", v["height"]);
    // A private frame is whole when it arrives: every picture is in the file.
    expectH264AndAacSecond(out);
}

// The same live private-frame stream (H.264, A-law) to FLV, AVI and ASF by
// StreamToFile: every picture, and the sound as each target carries it
// (AAC in FLV, A-law as it came in AVI, 16 kHz PCM in ASF).
TEST_F(ConversionPeer, PrivateFrameStreamToFlvAviAndAsf)
{
    std::vector<std::vector<uint8_t>> units;
    std::vector<uint8_t> alaw;
    ASSERT_NO_FATAL_FAILURE(avSources(25, &units, &alaw));
    const PrivateAv live = privateAv(units, alaw);
    struct Target {
        const char* name;
        const char* file;
        const char* audioCodec;
        const char* sampleRate;
    } targets[] = {{"FLV", "live.flv", "aac", "8000"}, {"AVI", "live.avi", "pcm_alaw", "8000"},
                   {"ASF", "live.asf", "pcm_s16le", "16000"}};
    for (const Target& t : targets) {
        // The same bytes go to each target, so differences in the sound come from the target
        // alone.
        SCOPED_TRACE(t.name);
        auto c = Component::createComponentObject<IStreamToFile>(Component::ClassID(), Component::defaultServerInfo(),
                                                                 std::string("UNKNOWN"), std::string(t.name));
        ASSERT_TRUE(c);
        const fs::path out = dir() / t.file;
        ASSERT_TRUE(c->open(out.string().c_str()));
        inBlocks(live.bytes,
                 [&](const uint8_t* d, int32_t n) { EXPECT_TRUE(c->inputData(d, n)) << Ravud::getLastError(); });
        ASSERT_TRUE(c->close());
        auto v = probe(out, "v:0");
        EXPECT_EQ("h264", v["codec_name"]);
        EXPECT_EQ("320", v["width"]);
        EXPECT_EQ("25", v["nb_read_frames"]);
        auto a = probe(out, "a:0");
        EXPECT_EQ(t.audioCodec, a["codec_name"]);
        EXPECT_EQ(t.sampleRate, a["sample_rate"]);
        EXPECT_EQ("1", a["channels"]);
        expectCleanDecode(out);
    }
}

TEST_F(ConversionPeer, EncryptedPrivateFramesNeedTheRightKey)
{
    std::vector<std::vector<uint8_t>> units;
    std::vector<uint8_t> alaw;
    ASSERT_NO_FATAL_FAILURE(avSources(25, &units, &alaw));
    const std::vector<uint8_t> key(16, 0x3C);
    std::vector<uint8_t> wrong = key;
    // One bit of the last byte differs, so a comparison that looks at only part of the key would
    // let it through.
    wrong[15] ^= 1;
    const PrivateAv sealed = privateAv(units, alaw, key);
    struct Case {
        const char* name;
        const std::vector<uint8_t>* key;
    };
    // The cases hold pointers to the two vectors above; which case is running is told further down
    // by comparing the address with &key.
    for (const Case& k : {Case{"right", &key}, Case{"wrong", &wrong}}) {
        SCOPED_TRACE(k.name);
        auto c = Component::createComponentObject<IStreamToFile>(
            Component::ClassID(), Component::defaultServerInfo(), std::string("UNKNOWN"), std::string("MP4"));
        ASSERT_TRUE(c);
        const fs::path out = dir() / (std::string(k.name) + ".mp4");
        ASSERT_TRUE(c->open(out.string().c_str()));
        // The error callback needs the conversion that open makes.
        ErrorSink sink;
        std::vector<int>& errors = sink.codes;
        ASSERT_TRUE(c->setCallback(ConvertorErrorCallback(&ErrorSink::onError, &sink)));
        // Set after open and before the first input, as the very first picture of the stream is
        // already encrypted.
        ASSERT_TRUE(c->setExtInfo("encryptkey_aes", k.key->data(), static_cast<int32_t>(k.key->size())));
        bool allOk = true;
        uint32_t lastError = 0;
        inBlocks(sealed.bytes, [&](const uint8_t* d, int32_t n) {
            // Feeding goes on after a refusal, which shows that later blocks do no harm. The error
            // is read straight after the failing call, before another call can change it.
            if (!c->inputData(d, n)) {
                allOk = false;
                lastError = Ravud::getLastError();
            }
        });
        ASSERT_TRUE(c->close());
        if (k.key == &key) {
            EXPECT_TRUE(allOk) << lastError;
            EXPECT_TRUE(errors.empty());
            auto v = probe(out, "v:0");
            EXPECT_EQ("h264", v["codec_name"]);
            EXPECT_EQ("25", v["nb_read_frames"]);
            EXPECT_EQ("aac", probe(out, "a:0")["codec_name"]);
            // Decrypted pictures decode without a fault.
            expectCleanDecode(out);
        } else {
            EXPECT_FALSE(allOk);
            EXPECT_EQ(14u, lastError);
            // front() on an empty vector is undefined, so the test stops here if nothing was
            // reported.
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(14, errors.front());
            // Nothing of the stream was converted.
            EXPECT_EQ("", probe(out, "v:0")["codec_name"]);
        }
    }
}

// ---- what real tools make, through every target, read back ----

namespace {

// ffprobe's facts of one stream (packets counted), by name.
std::map<std::string, std::string> streamFacts(const fs::path& file, const char* select, const fs::path& scratch)
{
    // Packets are counted and nothing is decoded, so pictures a decoder would drop are counted
    // too.
    return testsupport::probeStream(file, select,
                                    "codec_name,width,height,duration,r_frame_rate,avg_frame_rate,nb_read_packets",
                                    scratch / "probe.txt", "-count_packets");
}

double seconds(const std::string& text)
{
    // Some streams have no duration in ffprobe's output. They give -1, which lies outside the
    // tolerance of any real duration, where stod would throw on the text.
    return text.empty() || text == "N/A" ? -1.0 : std::stod(text);
}

// What ffmpeg says while it decodes the whole file (warnings and worse).
std::string decodeWarnings(const fs::path& file, const fs::path& scratch)
{
    const fs::path out = scratch / "warnings.txt";
    // One level stricter than expectCleanDecode: time stamps that run backwards, for instance, may
    // bring only a warning. The exit code is not checked; callers compare the text with "".
    runProgram({"ffmpeg", "-v", "warning", "-i", file.string(), "-f", "null", "-"}, out);
    return readText(out);
}

// gst-discoverer-1.0's lines naming the streams ("video #1: ...").
std::string discoveredStreams(const fs::path& file, const fs::path& scratch)
{
    const fs::path out = scratch / "discover.txt";
    runProgram({"gst-discoverer-1.0", file.string()}, out);
    std::istringstream lines(readText(out));
    std::string line;
    std::string kinds;
    while (std::getline(lines, line)) {
        // Other lines of the tool's report are passed over. The result keeps the order in which
        // the streams are named, with a blank after each word, so callers compare with "video
        // audio " including the last blank.
        if (line.find("video #") != std::string::npos) {
            kinds += "video ";
        } else if (line.find("audio #") != std::string::npos) {
            kinds += "audio ";
        }
    }
    return kinds;
}

// The decoded pictures' checksums in presentation order.
std::vector<std::string> pictureSums(const fs::path& file, const fs::path& scratch)
{
    const fs::path out = scratch / "framemd5.txt";
    // The exit code is not checked; a file without decodable pictures gives an empty list. Times
    // stand in other fields of the line and are dropped, so the lists compare pictures and their
    // order only.
    runProgram({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-f", "framemd5", "-"}, out);
    std::vector<std::string> sums;
    std::istringstream lines(readText(out));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != '#') {
            sums.push_back(line.substr(line.find_last_of(',') + 1));
        }
    }
    return sums;
}

// The payload offset of the first box of that type at or after from in an
// MP4 file, or 0.
size_t findBox(const std::vector<uint8_t>& bytes, const char* type, size_t from = 0)
{
    // A plain search for the four letters, without following the box structure, so the same
    // letters elsewhere in the file are a hit too; from lets a caller skip such places. It starts
    // at 4 because a type has its size in front of it. A hit therefore returns at least 8, and 0
    // is free to mean not found.
    for (size_t i = std::max<size_t>(from, 4); i + 4 <= bytes.size(); ++i) {
        if (std::memcmp(&bytes[i], type, 4) == 0) {
            return i + 4;
        }
    }
    return 0;
}

uint32_t be32(const std::vector<uint8_t>& b, size_t at)
{
    // The bytes are widened before the shift, so a first byte of 128 or more does not run into the
    // sign of an int. The caller must have checked that at + 3 lies inside the vector.
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

}  // namespace

// Adds sources that have B frames, sound and time stamps of their own, and two ways out: toMp4
// through the component and toStreamFile through the conversion manager. Tests join one source to
// several outputs and compare with expectSameTimeline.
class ToolStreams : public ConversionPeer {
protected:
    // A 4-second TS made by ffmpeg with its defaults (libx264 with B frames,
    // AAC with several ADTS frames per PES) at the rate given.
    fs::path ffmpegTs(int rate)
    {
        const fs::path out = dir() / ("ffmpeg" + std::to_string(rate) + ".ts");
        EXPECT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "testsrc=size=320x240:rate=" + std::to_string(rate), "-f", "lavfi", "-i",
                                 "sine=frequency=440:sample_rate=44100", "-t", "4", "-pix_fmt", "yuv420p", "-c:v",
                                 "libx264", "-c:a", "aac", "-f", "mpegts", out.string()},
                                dir() / "ffmpeg.txt"))
            << readText(dir() / "ffmpeg.txt");
        return out;
    }

    // A 4-second TS made by GStreamer's x264enc and mpegtsmux (extra: more
    // x264enc properties) with AAC sound.
    fs::path gstTs(const std::string& name, const std::string& extra)
    {
        // Both branches last about four seconds: 120 pictures at 30 a second, and 172 buffers of
        // 1024 samples (the default of audiotestsrc), which at 44100 Hz are 3.99 s. If one count
        // changes the other should follow, or the streams end at different times.
        const fs::path out = dir() / name;
        const std::string line = "gst-launch-1.0 -q videotestsrc num-buffers=120 ! video/x-raw,width=320,height=240,"
                                 "framerate=30/1 ! x264enc " + extra + " ! h264parse ! queue ! mpegtsmux name=m ! "
                                 "filesink location=" + out.string() + " audiotestsrc num-buffers=172 ! "
                                 "audio/x-raw,rate=44100 ! voaacenc ! aacparse ! queue ! m.";
        // The pipeline is one text with its own separators, so it goes through the shell, which
        // also sends both output channels to the log shown on failure.
        EXPECT_EQ(0, std::system((line + " > " + (dir() / "gst.txt").string() + " 2>&1").c_str()))
            << readText(dir() / "gst.txt");
        return out;
    }

    // The bytes converted by StreamToFile into an MP4 file.
    fs::path toMp4(const std::vector<uint8_t>& bytes, const std::string& name)
    {
        auto c = Component::createComponentObject<IStreamToFile>(Component::ClassID(), Component::defaultServerInfo(),
                                                                 std::string("UNKNOWN"), std::string("MP4"));
        EXPECT_TRUE(c);
        const fs::path out = dir() / name;
        // The test on c comes first, so open is not called on an empty pointer. The function has a
        // return value and cannot use ASSERT; it records the failure and returns the path all the
        // same, and later checks then work on a file that may not exist.
        if (!c || !c->open(out.string().c_str())) {
            ADD_FAILURE() << "open " << out;
            return out;
        }
        inBlocks(bytes, [&](const uint8_t* d, int32_t n) { EXPECT_TRUE(c->inputData(d, n)); });
        // The end of the input: the last picture and the index reach the file here, so it must
        // come before a caller reads the path.
        EXPECT_TRUE(c->close());
        return out;
    }

    // The bytes converted by the conversion manager into a file of the
    // target (0 TS, 1 PS), the end of the input included.
    fs::path toStreamFile(const std::vector<uint8_t>& bytes, int target, const std::string& name)
    {
        const fs::path file = dir() / name;
        CStreamConvManager& m = CStreamConvManager::instance();
        int32_t handle = 0;
        // The manager creates the file itself and gives back a handle by which the later calls
        // find the conversion.
        EXPECT_EQ(0, m.createFileConvertor(target, file.string().c_str(), &handle, 0));
        inBlocks(bytes, [&](const uint8_t* d, int32_t n) { m.inputData(handle, d, n); });
        // stop ends the input and lets out the picture still held; release gives the handle back.
        // The file is complete once both are done.
        EXPECT_EQ(0, m.stop(handle));
        EXPECT_EQ(0, m.release(handle));
        return file;
    }

    // Output lasts what the input lasts (within one frame), at its rate,
    // with every picture; decoding warns of nothing.
    void expectSameTimeline(const fs::path& in, const fs::path& out, int rate, bool allPictures)
    {
        SCOPED_TRACE(out.filename().string());
        auto a = streamFacts(in, "v:0", dir());
        auto b = streamFacts(out, "v:0", dir());
        EXPECT_EQ("h264", b["codec_name"]);
        EXPECT_EQ(a["r_frame_rate"], b["r_frame_rate"]);
        // The tolerance is one picture plus a millisecond for rounding: 0.041 s at 25 a second,
        // 0.034 s at 30. A single lost picture at the end would pass here and is caught by the
        // packet count below.
        EXPECT_NEAR(seconds(a["duration"]), seconds(b["duration"]), 1.0 / rate + 1e-3)
            << a["duration"] << " " << b["duration"];
        if (allPictures) {
            EXPECT_EQ(a["nb_read_packets"], b["nb_read_packets"]);
        }
        EXPECT_EQ("", decodeWarnings(out, dir()));
    }
};

TEST_F(ToolStreams, FfmpegTransportStreamKeepsEveryAacFrameAndItsTimelineInMp4)
{
    const fs::path in = ffmpegTs(25);
    const fs::path out = toMp4(readFile(in), "ffmpeg.mp4");
    // Several ADTS frames per PES: every one becomes a sample.
    auto a = streamFacts(in, "a:0", dir());
    auto b = streamFacts(out, "a:0", dir());
    EXPECT_EQ("aac", b["codec_name"]);
    ASSERT_FALSE(a["nb_read_packets"].empty());
    // Makes sure that the source really tests the case: 4 s at 44100 Hz are about 172 frames of
    // 1024 samples. Comparing two small but equal numbers would prove little.
    EXPECT_GT(std::stoi(a["nb_read_packets"]), 150);
    EXPECT_EQ(a["nb_read_packets"], b["nb_read_packets"]);
    expectSameTimeline(in, out, 25, true);
    // B frames come out in presentation order: the same pictures.
    EXPECT_EQ(pictureSums(in, dir()), pictureSums(out, dir()));
    EXPECT_EQ("video audio ", discoveredStreams(out, dir()));
}

TEST_F(ToolStreams, TransportStreamsWithBFramesKeepTheirTimelineInEveryTarget)
{
    struct Source {
        fs::path file;
        int rate;
    };
    // The list is built by running the tools, so all four sources exist before the first round.
    // Two encoders at two rates, with their own defaults and once with B frames asked for by name.
    const Source sources[] = {{ffmpegTs(25), 25},
                              {ffmpegTs(30), 30},
                              {gstTs("gst.ts", ""), 30},
                              {gstTs("gst_b.ts", "bframes=2"), 30}};
    for (const Source& s : sources) {
        SCOPED_TRACE(s.file.filename().string());
        const std::vector<uint8_t> bytes = readFile(s.file);
        ASSERT_FALSE(bytes.empty());
        const std::string stem = s.file.stem().string();
        expectSameTimeline(s.file, toMp4(bytes, stem + ".mp4"), s.rate, true);
        // "_out" keeps the result apart from the source, which lies in the same directory under
        // the same stem and would otherwise be overwritten.
        const fs::path ts = toStreamFile(bytes, 0, stem + "_out.ts");
        expectSameTimeline(s.file, ts, s.rate, true);
        // The first PMT lists both streams.
        EXPECT_EQ("video audio ", discoveredStreams(ts, dir()));
        expectSameTimeline(s.file, toStreamFile(bytes, 1, stem + "_out.mpg"), s.rate, true);
    }
}

TEST_F(ToolStreams, EveryPictureOfARawStreamComesOutAtClose)
{
    // 100 pictures with and without delimiters, H.264 and H.265, no B frames:
    // the parser holds the last one until the input ends.
    struct Case {
        const char* name;
        const char* codec;
        const char* params;
    } cases[] = {{"aud.h264", "libx264", "aud=1:bframes=0"},
                 {"plain.h264", "libx264", "bframes=0"},
                 {"plain.h265", "libx265", "bframes=0:log-level=error"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = dir() / c.name;
        // The encoder decides the name of the private options and the raw format ffmpeg is asked
        // for.
        const bool hevc = std::string(c.codec) == "libx265";
        ASSERT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                                 "-frames:v", "100", "-pix_fmt", "yuv420p", "-c:v", c.codec,
                                 hevc ? "-x265-params" : "-x264-params", c.params, "-f", hevc ? "hevc" : "h264",
                                 in.string()},
                                dir() / "ffmpeg.txt"))
            << readText(dir() / "ffmpeg.txt");
        const std::vector<uint8_t> bytes = readFile(in);
        const fs::path mp4 = toMp4(bytes, std::string(c.name) + ".mp4");
        // 99 here would mean that the picture held by the parser was not let out at close. The TS
        // below goes through the manager, where stop has to do the same.
        EXPECT_EQ("100", streamFacts(mp4, "v:0", dir())["nb_read_packets"]);
        EXPECT_EQ("", decodeWarnings(mp4, dir()));
        const fs::path ts = toStreamFile(bytes, 0, std::string(c.name) + ".ts");
        EXPECT_EQ("100", streamFacts(ts, "v:0", dir())["nb_read_packets"]);
    }
}

TEST_F(ToolStreams, RawStreamsWithBFramesComeOutInPresentationOrder)
{
    struct Case {
        const char* name;
        const char* codec;
    } cases[] = {{"b.h264", "libx264"}, {"b.h265", "libx265"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = dir() / c.name;
        const bool hevc = std::string(c.codec) == "libx265";
        // No B frame option is given, so both encoders use their own default, which has them. The
        // raw streams carry no times; the order of display has to come from the pictures
        // themselves.
        std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "testsrc=size=320x240:rate=25", "-frames:v", "60", "-pix_fmt", "yuv420p",
                                         "-c:v", c.codec};
        if (hevc) {
            args.insert(args.end(), {"-x265-params", "log-level=error"});
        }
        args.insert(args.end(), {"-f", hevc ? "hevc" : "h264", in.string()});
        ASSERT_EQ(0, runProgram(args, dir() / "ffmpeg.txt")) << readText(dir() / "ffmpeg.txt");
        const std::vector<uint8_t> bytes = readFile(in);
        const std::vector<std::string> sums = pictureSums(in, dir());
        // A known count, so that the comparisons below cannot succeed on two empty lists.
        ASSERT_EQ(60u, sums.size());
        // Composition offsets in MP4, PTS with DTS in TS and PS.
        const fs::path outs[] = {toMp4(bytes, std::string(c.name) + ".mp4"),
                                 toStreamFile(bytes, 0, std::string(c.name) + ".ts"),
                                 toStreamFile(bytes, 1, std::string(c.name) + ".mpg")};
        for (const fs::path& out : outs) {
            SCOPED_TRACE(out.filename().string());
            EXPECT_EQ("", decodeWarnings(out, dir()));
            // Decoded in order of display, the output must give the source's pictures one for one;
            // a wrong composition offset or PTS would exchange neighbours.
            EXPECT_EQ(sums, pictureSums(out, dir()));
        }
    }
}

TEST_F(ToolStreams, H264InMp4CarriesTheDisplayedSize)
{
    // Coded in whole macroblocks (368 and 1088 lines), shown cropped.
    struct Case {
        int width;
        int height;
        const char* format;
    } cases[] = {{640, 360, "h264"}, {1920, 1080, "h264"}, {640, 360, "mpegts"}};
    for (const Case& c : cases) {
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(size + " " + c.format);
        const fs::path in = dir() / (size + "." + c.format);
        ASSERT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25",
                                 "-frames:v", "10", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
                                 "-f", c.format, in.string()},
                                dir() / "ffmpeg.txt"))
            << readText(dir() / "ffmpeg.txt");
        // The name has no format in it, so the third case writes the MP4 of the first again. This
        // does no harm, as a round reads its file before the next begins.
        const fs::path mp4 = toMp4(readFile(in), size + ".mp4");
        auto v = streamFacts(mp4, "v:0", dir());
        EXPECT_EQ(std::to_string(c.width), v["width"]);
        EXPECT_EQ(std::to_string(c.height), v["height"]);
        // The track header (16.16 fixed point) and the sample entry.
        const std::vector<uint8_t> bytes = readFile(mp4);
        const size_t tkhd = findBox(bytes, "tkhd");
        // (ftyp names the brand "avc1" too: the entry is inside stsd.)
        const size_t avc1 = findBox(bytes, "avc1", findBox(bytes, "stsd"));
        ASSERT_NE(0u, tkhd);
        ASSERT_NE(0u, avc1);
        // be32 reads up to avc1 + 27, so this keeps the read of the sample entry inside the file.
        ASSERT_LT(avc1 + 28, bytes.size());
        // In a version 0 track header 76 bytes come before the width: version, times and track
        // number, layer and volume, and the 36-byte matrix. In 16.16 fixed point 640 is
        // 0x02800000; the height follows in the next four bytes.
        EXPECT_EQ(uint32_t(c.width) << 16, be32(bytes, tkhd + 76));
        EXPECT_EQ(uint32_t(c.height) << 16, be32(bytes, tkhd + 80));
        // The sample entry has 24 bytes before the size, then width and height with 16 bits each,
        // read here as one number: 640 by 360 is 0x02800168. The coded 368 lines would give
        // 0x02800170.
        EXPECT_EQ(uint32_t(c.width) << 16 | uint32_t(c.height), be32(bytes, avc1 + 24));
    }
}
