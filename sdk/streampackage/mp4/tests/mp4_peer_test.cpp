// H.264 and H.265 with AAC, made by ffmpeg, written in every MP4 and MOV
// variant and read back by ffprobe, ffmpeg and GStreamer's qtdemux.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "mp4_test_support.h"
#include "streamparser/mp4_file.h"
#include "testsupport/es_bytes.h"
#include "testsupport/ffmpeg_stream.h"
#include "testsupport/ffprobe.h"
#include "testsupport/files.h"
#include "testsupport/gst_rtsp_server.h"
#include "testsupport/test_stream.h"

using namespace mp4_test;
namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::readText;
using testsupport::runProgram;

namespace {

// Runs real encoder output through the MP4 packager and lets independent readers judge the result.
// A clip of coded pictures and sound is generated, fed frame by frame into an in-memory file
// image, saved to a temporary directory and probed, decoded or demuxed. The clip held by the
// fixture is both the input and the source of the expected counts, key flags and payloads, so it
// has to be built before anything is written or compared. Further cases cover a reserved index,
// fragments cut short, sound that starts late and the kit's own reader. The same tests run once
// for H.264 and once for H.265.
struct Clip {
    std::vector<std::vector<uint8_t>> video;
    std::vector<bool> key;
    std::vector<std::vector<uint8_t>> audio;
};

// Looks for a random access picture by walking the start codes. A four-byte start code matches
// too, through its last three bytes. H.264 keeps the unit type in the low five bits, so 0x65 gives
// 5, an IDR slice. H.265 keeps it in the six bits above the lowest, so 0x26 gives 19, inside the
// 16 to 21 range of random access pictures.
bool hasKeyUnit(const std::vector<uint8_t>& au, bool hevc)
{
    // The bound is written as a sum because au.size() - 3 would wrap around for a buffer shorter
    // than three bytes. It also leaves room for the header byte read behind the start code.
    for (size_t i = 0; i + 3 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            const int type = hevc ? (au[i + 3] >> 1) & 0x3F : au[i + 3] & 0x1F;
            if (hevc ? (type >= 16 && type <= 21) : type == 5) {
                return true;
            }
        }
    }
    return false;
}

// Every MP4 and MOV variant with the file name it is written to.
const struct {
    // The fragmented type is not in this table: its box layout differs and it has tests of its
    // own.
    int type;
    const char* name;
} kVariants[] = {{PACKAGE_MP4, "out.mp4"},
                 {PACKAGE_MOV, "out.mov"},
                 {PACKAGE_MP464, "out64.mp4"},
                 {PACKAGE_MOV64, "out64.mov"},
                 {PACKAGE_MP4NOSEEK, "noseek.mp4"}};

// The parameter chooses the video codec: true for H.265, false for H.264.
class Mp4Peer : public ::testing::TestWithParam<bool> {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs without its directory.
    void SetUp() override { ASSERT_TRUE(m_dir.make("mp4_peer")); }

    // 3 s at 25 frames per second, a key frame every 25, no B frames; AAC at
    // 48 kHz in two channels.
    void makeClip(bool hevc)
    {
        // The file extension follows the codec. The ASSERT lines below only leave makeClip, not
        // the test that called it, which is why callers wrap the call in ASSERT_NO_FATAL_FAILURE.
        const fs::path video = dir() / (hevc ? "v.h265" : "v.h264");
        ASSERT_EQ(0, runProgram(testsupport::clipVideoArgs(hevc, video.string()), dir() / "ffmpeg_v.txt"))
            << readText(dir() / "ffmpeg_v.txt");
        const fs::path audio = dir() / "a.aac";
        ASSERT_EQ(0, runProgram(testsupport::clipAudioArgs(audio.string(), 2), dir() / "ffmpeg_a.txt"))
            << readText(dir() / "ffmpeg_a.txt");
        m_clip.video = testsupport::splitAccessUnits(readFile(video), hevc);
        // key runs parallel to video, one flag per access unit, and both are indexed with the same
        // number later. The flags are appended, so makeClip may run only once per fixture object.
        for (const auto& au : m_clip.video) {
            m_clip.key.push_back(hasKeyUnit(au, hevc));
        }
        m_clip.audio = testsupport::splitAdts(readFile(audio));
        // 3 s at 25 frames per second give 75 pictures. Other tests rely on this number and on the
        // first picture being a key frame.
        ASSERT_EQ(75u, m_clip.video.size());
        ASSERT_TRUE(m_clip.key[0]);
        ASSERT_GT(m_clip.audio.size(), 100u);
    }

    // The clip in time order through a packager of the type; the file.
    fs::path write(int type, bool hevc, const std::string& name, const SGStreamInfo* info = nullptr)
    {
        FileImage f(type, info);
        EXPECT_EQ(0, f.openCode);
        size_t v = 0;
        size_t a = 0;
        while (v < m_clip.video.size() || a < m_clip.audio.size()) {
            // Times in milliseconds that only decide the feeding order; they are not stored in the
            // frames here. Pictures fall at 0, 40, 80 and AAC frames of 1024 samples at 0, 21, 42,
            // 64, so the order starts picture 0, sound 0, sound 1, picture 1 (40 is before 42).
            const uint64_t vt = v * 40;
            const uint64_t at = a * 1024 * 1000 / 48000;
            // On equal times the picture goes first. Once one track has run out the other is
            // drained without comparing times, which also keeps both indexes inside their vectors.
            if (v < m_clip.video.size() && (a >= m_clip.audio.size() || vt <= at)) {
                SGFrameInfo frame = videoFrame(m_clip.video[v], hevc ? SG_ENC_H265 : SG_ENC_H264,
                                               m_clip.key[v] ? SG_SUBTYPE_I : SG_SUBTYPE_P, 25);
                EXPECT_EQ(0, f.feed(frame)) << "video " << v;
                ++v;
            } else {
                SGFrameInfo frame = audioFrame(m_clip.audio[a], SG_ENC_AAC, 48000, 2);
                EXPECT_EQ(0, f.feed(frame)) << "audio " << a;
                ++a;
            }
        }
        // The image is complete only after finish, so the bytes are saved after it and not before.
        EXPECT_EQ(0, f.finish());
        const fs::path file = dir() / name;
        testsupport::writeFile(file, f.bytes);
        return file;
    }

    std::map<std::string, std::string> probeStream(const fs::path& file, const char* select)
    {
        return testsupport::probeStream(
            file, select, "codec_name,profile,width,height,sample_rate,channels,nb_read_frames,duration",
            dir() / "probe.txt");
    }

    void expectReadable(const fs::path& file, bool hevc)
    {
        SCOPED_TRACE(file.filename().string());
        // The map is not const because operator[] adds an empty string for a missing key. A stream
        // that was not found therefore fails the comparisons below instead of crashing.
        auto v = probeStream(file, "v:0");
        EXPECT_EQ(hevc ? "hevc" : "h264", v["codec_name"]);
        EXPECT_EQ("320", v["width"]);
        EXPECT_EQ("240", v["height"]);
        EXPECT_EQ(std::to_string(m_clip.video.size()), v["nb_read_frames"]);
        EXPECT_EQ("3.000000", v["duration"]);
        EXPECT_EQ(hevc ? "Main" : "High", v["profile"]);
        auto a = probeStream(file, "a:0");
        EXPECT_EQ("aac", a["codec_name"]);
        EXPECT_EQ("LC", a["profile"]);
        EXPECT_EQ("48000", a["sample_rate"]);
        EXPECT_EQ("2", a["channels"]);
        EXPECT_EQ(std::to_string(m_clip.audio.size()), a["nb_read_frames"]);
        // Compared to the millisecond, as the first five characters. With 142 frames, for example,
        // 142 * 1024 / 48 / 1000 is 3.029333, and "3.029" has to match.
        EXPECT_EQ(std::to_string(m_clip.audio.size() * 1024 / 48.0 / 1000.0).substr(0, 5), a["duration"].substr(0, 5));

        const fs::path out = dir() / "decode.txt";
        // ffmpeg can report damaged frames and still exit with 0, so the output must be empty as
        // well as the exit code 0.
        EXPECT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"}, out));
        EXPECT_EQ("", readText(out));

        // This part runs only where the GStreamer Python bindings are present; the checks above do
        // not depend on it.
        if (testsupport::haveGstPython()) {
            const fs::path gst = dir() / "gst.txt";
            EXPECT_EQ(0, runProgram({"/usr/bin/python3", testsupport::peerScriptDir() + "/gst_demux_read.py", "--keys",
                                     "qtdemux", file.string()},
                                    gst));
            const std::string read = readText(gst);
            size_t keys = 0;
            for (bool k : m_clip.key) {
                keys += k ? 1 : 0;
            }
            // The line holds the picture count and then the key frame count. The closing newline
            // keeps a key count of 3 from also matching 30, and the space after the audio count
            // below does the same there.
            EXPECT_NE(std::string::npos, read.find(std::string("stream ") + (hevc ? "video/x-h265 " : "video/x-h264 ") +
                                                   std::to_string(m_clip.video.size()) + " " + std::to_string(keys) + "\n"))
                << read;
            EXPECT_NE(std::string::npos, read.find("stream audio/mpeg " + std::to_string(m_clip.audio.size()) + " "))
                << read;
            EXPECT_EQ(std::string::npos, read.find("warning ")) << read;
            EXPECT_NE(std::string::npos, read.find("done")) << read;
        }
    }

    const fs::path& dir() const { return m_dir.path(); }

    testsupport::TempDir m_dir;
    // Filled by makeClip; empty until then, in which case write would produce a file without
    // frames.
    Clip m_clip;
};

}  // namespace

TEST_P(Mp4Peer, EveryVariantReadsAndDecodes)
{
    const bool hevc = GetParam();
    ASSERT_NO_FATAL_FAILURE(makeClip(hevc));
    for (const auto& variant : kVariants) {
        expectReadable(write(variant.type, hevc, variant.name), hevc);
    }
}

TEST_P(Mp4Peer, ReservedIndexComesFirstAndStillReads)
{
    const bool hevc = GetParam();
    ASSERT_NO_FATAL_FAILURE(makeClip(hevc));
    // Zeroed first, so that apart from size and indexReserve the packager sees no leftover values.
    SGStreamInfo info = {};
    info.size = SG_STREAM_INFO_SIZE;
    info.indexReserve = 64 * 1024;
    for (int type : {PACKAGE_MP4, PACKAGE_MOV64}) {
        const fs::path file = write(type, hevc, type == PACKAGE_MP4 ? "reserve.mp4" : "reserve.mov", &info);
        const std::vector<uint8_t> bytes = readFile(file);
        std::vector<std::string> order;
        for (const Box& box : walk(bytes, 0, bytes.size())) {
            // walk gives size 0 to a box that does not fit its surroundings. Naming it "bad" keeps
            // a damaged box from passing on its type alone.
            order.push_back(box.size == 0 ? "bad" : box.type);
        }
        // The index has to stand ahead of the media, with the free box in front of it. A reader
        // going from the start then meets moov before any sample data.
        EXPECT_EQ((std::vector<std::string>{"ftyp", "free", "moov", "mdat"}), order);
        expectReadable(file, hevc);
    }
}

// A fragmented file: one moof and mdat pair per second (the clip's key
// frames), read whole, and read up to its last whole fragment when cut off
// anywhere in the next one, as a killed recording leaves it.
TEST_P(Mp4Peer, FragmentedFileReadsWholeAndWhenCut)
{
    const bool hevc = GetParam();
    ASSERT_NO_FATAL_FAILURE(makeClip(hevc));
    const fs::path file = write(PACKAGE_MP4FRAG, hevc, "frag.mp4");
    expectReadable(file, hevc);

    const std::vector<uint8_t> bytes = readFile(file);
    std::vector<std::string> order;
    std::vector<Box> boxes = walk(bytes, 0, bytes.size());
    for (const Box& box : boxes) {
        order.push_back(box.size == 0 ? "bad" : box.type);
    }
    // Fatal on a mismatch, because boxes[6] and boxes[7] are indexed below. Three pairs follow
    // from 75 pictures with a key frame every 25.
    ASSERT_EQ((std::vector<std::string>{"ftyp", "moov", "moof", "mdat", "moof", "mdat", "moof", "mdat"}), order);

    // Cut inside the third fragment's moof: exactly the first two seconds
    // read. Cut inside its mdat: readers also take the samples whose bytes
    // are there, never fewer than the two seconds.
    const Box& lastMoof = boxes[6];
    const Box& lastMdat = boxes[7];
    // The first cut falls 20 bytes into the last moof, the second halfway through the last mdat,
    // and the third drops just the final byte of the file. The minimum of 50 is two whole
    // fragments of 25 pictures.
    const struct {
        uint64_t cut;
        int fewest;
    } cuts[] = {{lastMoof.at + 20, 50}, {lastMdat.at + lastMdat.size / 2, 50}, {lastMdat.at + lastMdat.size - 1, 50}};
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.cut);
        // Decides the upper limit: without a complete moof the third fragment's samples are not
        // described, so no more than 50 pictures can show up; inside the mdat up to 75 may.
        const bool inMoof = c.cut < lastMdat.at;
        const fs::path part = dir() / "cut.mp4";
        testsupport::writeFile(part, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(c.cut)));
        auto v = probeStream(part, "v:0");
        EXPECT_EQ(hevc ? "hevc" : "h264", v["codec_name"]);
        // atoi turns an empty value into 0, which then fails the lower limit.
        const int video = std::atoi(v["nb_read_frames"].c_str());
        EXPECT_GE(video, c.fewest);
        EXPECT_LE(video, inMoof ? 50 : 75);
        auto a = probeStream(part, "a:0");
        EXPECT_EQ("aac", a["codec_name"]);
        // 2 * 48000 / 1024 is 93 in whole numbers, less 2 gives 91. The margin is there because
        // AAC frames do not end exactly on the two-second boundary.
        EXPECT_GE(std::atoi(a["nb_read_frames"].c_str()), 2 * 48000 / 1024 - 2);
        if (testsupport::haveGstPython()) {
            const fs::path gst = dir() / "gst_cut.txt";
            // The exit code is left out of the check, since a demuxer may report an error on a
            // truncated file; the picture count decides.
            runProgram({"/usr/bin/python3", testsupport::peerScriptDir() + "/gst_demux_read.py", "--keys", "qtdemux",
                        part.string()},
                       gst);
            const std::string read = readText(gst);
            const std::string label = std::string("stream ") + (hevc ? "video/x-h265 " : "video/x-h264 ");
            const size_t at = read.find(label);
            // Has to be fatal: the position is used as an offset into the text right after.
            ASSERT_NE(std::string::npos, at) << read;
            const int gstVideo = std::atoi(read.c_str() + at + label.size());
            EXPECT_GE(gstVideo, c.fewest) << read;
            EXPECT_LE(gstVideo, inMoof ? 50 : 75) << read;
        }
    }
}

// A fragmented file whose sound begins two seconds in, after the movie box
// went out: the movie box is written again with the sound track into the
// room kept behind it, and a cut before that still reads the pictures. The
// pictures come in decoding order (shown 0 3 1 2 6 4 5 ...) with 16-bit
// millisecond stamps that wrap about a second in: each keeps its time.
TEST_P(Mp4Peer, FragmentedLateSoundAndPicturesOutOfOrderAcrossTheStampWrap)
{
    const bool hevc = GetParam();
    ASSERT_NO_FATAL_FAILURE(makeClip(hevc));
    // The base is 64526. The picture shown 25th after the first gets 65526 and the next one 65566,
    // which wraps to 30, so the step over the wrap skips 0.
    const uint32_t base = 65536 - 1010;  // no picture at stamp 0, which means none
    std::vector<int> shows;  // presentation index of each picture, in decoding order
    // Each round adds three pictures, the last shown of them first: 3 1 2, then 6 4 5. Rounds 0 to
    // 23 plus the leading 0 make 73 entries, and the loop after this one appends 73 and 74 in
    // plain order.
    for (int g = 0; 1 + 3 * g + 3 <= 75; ++g) {
        if (g == 0) shows.push_back(0);
        shows.insert(shows.end(), {3 * g + 3, 3 * g + 1, 3 * g + 2});
    }
    while (shows.size() < 75) shows.push_back(static_cast<int>(shows.size()));
    const size_t soundFrom = 50;  // the picture at 2 s
    FileImage f(PACKAGE_MP4FRAG);
    ASSERT_EQ(0, f.openCode);
    size_t a = 0;
    size_t rewrites = 0;
    for (size_t v = 0; v < 75; ++v) {
        SGFrameInfo frame = videoFrame(m_clip.video[v], hevc ? SG_ENC_H265 : SG_ENC_H264,
                                       m_clip.key[v] ? SG_SUBTYPE_I : SG_SUBTYPE_P, 25);
        // Only the stamps are shuffled. The payloads stay in coded order and have no B frames, so
        // this test checks times and not decoded pictures.
        frame.timeStamp = (base + static_cast<uint32_t>(shows[v]) * 40) & 0xFFFF;
        EXPECT_EQ(0, f.feed(frame)) << "video " << v;
        // Sound catches up with the feeding position: at v = 51 the limit is 40 ms, so frame 1 at
        // 21 goes in and frame 2 at 42 waits. Testing v >= soundFrom first keeps the unsigned
        // difference from wrapping.
        while (v >= soundFrom && a < m_clip.audio.size() && a * 1024 * 1000 / 48000 <= (v - soundFrom) * 40) {
            SGFrameInfo sound = audioFrame(m_clip.audio[a], SG_ENC_AAC, 48000, 2);
            sound.timeStamp = (base + 2000 + static_cast<uint32_t>(a * 1024 * 1000 / 48000)) & 0xFFFF;
            // Remembers how many writes came before this feed, so the loop below looks only at
            // those the sound frame caused. A write ending within the first 4096 bytes counts as a
            // change to the head of the file.
            const size_t writes = f.writes.size();
            EXPECT_EQ(0, f.feed(sound)) << "audio " << a;
            for (size_t w = writes; w < f.writes.size(); ++w) {
                rewrites += f.writes[w].position + f.writes[w].length <= 4096 ? 1 : 0;
            }
            ++a;
        }
    }
    // The last picture allows sound up to 960 ms, which is frame 45, so 46 frames go in. The rest
    // of the clip's sound is never fed, and later checks must use this count rather than
    // m_clip.audio.size().
    const size_t sounds = a;
    EXPECT_EQ(0, f.finish());
    EXPECT_EQ(2u, rewrites) << "the movie box and the free box behind it, once";
    const fs::path file = dir() / "late.mp4";
    testsupport::writeFile(file, f.bytes);
    std::vector<std::string> order;
    for (const Box& box : walk(f.bytes, 0, f.bytes.size())) {
        order.push_back(box.size == 0 ? "bad" : box.type);
        // The first four boxes are enough to show that the rewritten moov and its free box still
        // lead up to the first fragment.
        if (order.size() == 4) break;
    }
    EXPECT_EQ((std::vector<std::string>{"ftyp", "moov", "free", "moof"}), order);

    // Packets in file order: the pictures' times as given, the sound from
    // its stamp on.
    std::vector<double> video;
    std::vector<double> audio;
    {
        const fs::path out = dir() / "packets.txt";
        EXPECT_EQ(0, runProgram({"ffprobe", "-v", "error", "-show_entries", "packet=codec_type,pts_time", "-of",
                                 "csv=p=0", file.string()},
                                out));
        std::istringstream lines(readText(out));
        std::string line;
        while (std::getline(lines, line)) {
            // A line reads as the codec type, a comma and the time in seconds. Lines without a
            // comma carry no time and are passed over.
            const size_t comma = line.find(',');
            if (comma == std::string::npos) continue;
            (line.compare(0, comma, "video") == 0 ? video : audio).push_back(std::atof(line.c_str() + comma + 1));
        }
    }
    // Fatal, because the loop and the sound check below index these vectors.
    ASSERT_EQ(75u, video.size());
    ASSERT_EQ(sounds, audio.size());
    for (size_t v = 0; v < 75; ++v) {
        // Measured from the first picture, which has presentation index 0, so a constant offset in
        // the file does not matter. Picture 1 in file order is shown at index 3 and must lie 0.120
        // s later; the tolerance leaves room for rounding to a millisecond.
        EXPECT_NEAR(shows[v] * 0.040, video[v] - video[0], 0.0015) << "picture " << v;
    }
    EXPECT_NEAR(2.0, audio[0] - video[0], 0.0015);
    auto sound = probeStream(file, "a:0");
    EXPECT_EQ("aac", sound["codec_name"]);
    EXPECT_EQ(std::to_string(sounds), sound["nb_read_frames"]);
    if (testsupport::haveGstPython()) {
        const fs::path gst = dir() / "gst_late.txt";
        EXPECT_EQ(0, runProgram({"/usr/bin/python3", testsupport::peerScriptDir() + "/gst_demux_read.py", "--times",
                                 "qtdemux", file.string()},
                                gst));
        const std::string read = readText(gst);
        EXPECT_NE(std::string::npos, read.find(std::string("stream ") + (hevc ? "video/x-h265 " : "video/x-h264 ") +
                                               "75 "))
            << read;
        EXPECT_NE(std::string::npos, read.find("stream audio/mpeg " + std::to_string(sounds) + " ")) << read;
        EXPECT_EQ(std::string::npos, read.find("warning ")) << read;
    }
}

namespace {

// What the kit's own MP4 reader delivers, in delivery order.
class CReadBack : public Korvex::StreamParser::IIndexCallBack {
public:
    // Copies the payload as well as the record, so the comparisons after parsing do not depend on
    // the reader's buffer. The vectors grow together, and one index addresses the same frame in
    // each.
    int32_t OnIndex(Korvex::StreamParser::SPIndexInfo* index, Korvex::StreamParser::SPFrameInfo* frame) override
    {
        frames.push_back(*frame);
        offsets.push_back(index->frameOffset);
        bytes.emplace_back(frame->frame, frame->frame + frame->frameLength);
        return 0;
    }
    int32_t OnFileInfo(Korvex::StreamParser::SPFileInfo*) override { return 0; }
    std::vector<Korvex::StreamParser::SPFrameInfo> frames;
    std::vector<int64_t> offsets;
    std::vector<std::vector<uint8_t>> bytes;
};

}  // namespace

// Every variant read back by the kit's reader: the same frames, key flags,
// times and payloads as were written, and video that decodes.
TEST_P(Mp4Peer, KitReaderGivesEveryFrameBack)
{
    const bool hevc = GetParam();
    ASSERT_NO_FATAL_FAILURE(makeClip(hevc));
    for (const auto& variant : kVariants) {
        SCOPED_TRACE(variant.name);
        const fs::path file = write(variant.type, hevc, variant.name);
        // The clip is far too small to need 64-bit chunk offsets and would read back just as well
        // with 32-bit ones. Only looking for the co64 table shows that these variants really use
        // them.
        if (variant.type == PACKAGE_MP464 || variant.type == PACKAGE_MOV64) {
            const std::vector<uint8_t> bytes = readFile(file);
            EXPECT_NE(std::string::npos, std::string(bytes.begin(), bytes.end()).find("co64"));
        }
        Korvex::StreamParser::CMP4File reader;
        CReadBack back;
        ASSERT_EQ(0, reader.ParseFile(Korvex::StreamParser::CreateFileManipulate(file.string().c_str(), 0), &back));
        // Pictures and sound arrive mixed in one list, so each track keeps its own position in the
        // clip.
        size_t v = 0;
        size_t a = 0;
        std::vector<uint8_t> video;
        for (size_t i = 0; i < back.frames.size(); ++i) {
            const auto& f = back.frames[i];
            if (f.frameType == 1) {
                ASSERT_LT(v, m_clip.video.size());
                EXPECT_EQ(m_clip.key[v], f.frameSubType == 0) << "video " << v;
                // Times must come back in milliseconds from 0: picture 3 at 120. The sound check
                // below expects the truncated value, 21 for frame 1 and 64 for frame 3.
                EXPECT_EQ(v * 40, f.timeStamp) << "video " << v;
                EXPECT_EQ(hevc ? 12u : 4u, f.encodeType);
                EXPECT_EQ(25, f.frameRate);
                video.insert(video.end(), back.bytes[i].begin(), back.bytes[i].end());
                ++v;
            } else {
                ASSERT_EQ(2u, f.frameType);
                ASSERT_LT(a, m_clip.audio.size());
                // The reader's ADTS header in front of the raw payload that
                // was written.
                const std::vector<uint8_t>& adts = m_clip.audio[a];
                ASSERT_EQ(adts.size(), back.bytes[i].size()) << "audio " << a;
                // The comparison starts at byte 7, the length of an ADTS header without CRC. The
                // header fields may differ from ffmpeg's, while the equal total size checked above
                // makes the payload lengths equal too.
                EXPECT_TRUE(std::equal(adts.begin() + 7, adts.end(), back.bytes[i].begin() + 7)) << "audio " << a;
                EXPECT_EQ(0xFF, back.bytes[i][0]);
                EXPECT_EQ(a * 1024 * 1000 / 48000, f.timeStamp) << "audio " << a;
                ++a;
            }
        }
        // The loop only looks at frames that were delivered; these two counts catch any that are
        // missing at the end.
        EXPECT_EQ(m_clip.video.size(), v);
        EXPECT_EQ(m_clip.audio.size(), a);
        const fs::path es = dir() / "read_back.es";
        testsupport::writeFile(es, video);
        const fs::path out = dir() / "read_back.txt";
        // The format is named outright because the .es extension does not tell ffmpeg which codec
        // the raw stream holds.
        EXPECT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-f", hevc ? "hevc" : "h264", "-i", es.string(), "-f", "null", "-"},
                                out));
        EXPECT_EQ("", readText(out));
    }
}

// The name function makes the test names end in H264 or H265 instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Codecs, Mp4Peer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "H265" : "H264"; });
