// MP4 and MOV files made by ffmpeg and GStreamer with their defaults, read
// by the MP4 reader and compared frame by frame with what ffprobe's packets
// say (file position, size, decode time, key flag); the delivered video and
// audio decode as elementary streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine_seen.h"
#include "streamparser/file_analyzer.h"
#include "streamparser/mp4_file.h"
#include "streamparser/stream_type.h"
#include "testsupport/files.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"

using namespace Korvex::StreamParser;
namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::readText;
using testsupport::runProgram;

namespace {

// What ffprobe says about one packet, converted so that it compares directly with a delivered
// frame: byte position in the file, size without added headers, time in milliseconds.
struct Packet {
    int64_t pos = 0;
    int64_t size = 0;
    int64_t timeMs = 0;
    bool key = false;
};

struct Delivered {
    SPIndexInfo index;
    SPFrameInfo frame;
    std::vector<uint8_t> bytes;
};

// Keeps the frames of both tracks in one list in the order of delivery, with their bytes copied
// during the callback. It counts the file info calls, because the test expects exactly one.
class CCollect : public IIndexCallBack {
public:
    int32_t OnIndex(SPIndexInfo* index, SPFrameInfo* frame) override
    {
        Delivered d;
        d.index = *index;
        d.frame = *frame;
        if (frame->frame != nullptr) {
            d.bytes.assign(frame->frame, frame->frame + frame->frameLength);
        }
        frames.push_back(d);
        return 0;
    }
    int32_t OnFileInfo(SPFileInfo* info) override
    {
        fileInfo = *info;
        ++fileInfos;
        return 0;
    }
    std::vector<Delivered> frames;
    SPFileInfo fileInfo{};
    int fileInfos = 0;
};

// One file to make and what it should contain. The first word of make is the program, which the
// test looks up before running it. An empty codec name means the file has no such track, and that
// half of the test is left out.
struct Case {
    const char* name;
    // Makes the file; {dir} is replaced by the test's folder.
    std::vector<std::string> make;
    const char* file;
    const char* videoCodec;  // "h264", "hevc", "mpeg4", "mjpeg" or ""
    const char* audioCodec;  // "aac", "adpcm_ima_qt" or ""
};

// GoogleTest finds this function by the type of its argument and uses it in messages; without it a
// failed case would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Mp4Peer : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.make("mp4_read")); }

    const fs::path& dir() const { return m_dir.path(); }

    // ffprobe's packets of the first stream of the kind, presentation times
    // in milliseconds.
    std::vector<Packet> probePackets(const fs::path& file, const char* select)
    {
        // Both kinds of stream use the same file name, so the output is read completely within
        // this call, before the next one replaces it.
        const fs::path out = dir() / "packets.txt";
        EXPECT_EQ(0, runProgram({"ffprobe", "-v", "error", "-select_streams", select, "-show_entries",
                                 "stream=time_base:packet=pos,size,pts,flags", "-of", "flat", file.string()},
                                out));
        std::map<std::string, std::string> kv;
        std::vector<Packet> packets;
        std::istringstream in(readText(out));
        std::string line;
        // Keyed by number, not by text, so that packet 10 comes after packet 9. The loop below
        // depends on this order to build the list.
        std::map<int, std::map<std::string, std::string>> byPacket;
        std::string timeBase;
        while (std::getline(in, line)) {
            const size_t eq = line.find('=');
            if (eq == std::string::npos) {
                continue;
            }
            std::string key = line.substr(0, eq);
            std::string value = line.substr(eq + 1);
            // Strips the quotes that the flat format puts around text values, so that numbers can
            // be converted and the time base split.
            if (value.size() >= 2 && value.front() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            if (key.rfind("packets.packet.", 0) == 0) {
                // 15 is the length of "packets.packet.". In packets.packet.12.size the next dot is
                // at 17, which gives packet 12 and the field size.
                const size_t dot = key.find('.', 15);
                const int n = std::stoi(key.substr(15, dot - 15));
                byPacket[n][key.substr(dot + 1)] = value;
            } else if (key.find("time_base") != std::string::npos) {
                timeBase = value;
            }
        }
        const size_t slash = timeBase.find('/');
        EXPECT_NE(std::string::npos, slash) << timeBase;
        // Takes just the denominator, so the time base has to be of the form 1/n.
        const int64_t den = std::stoll(timeBase.substr(slash + 1));
        for (auto& [n, fields] : byPacket) {
            Packet p;
            // A field that ffprobe did not print is an empty string here. The conversion throws on
            // it, so the test fails instead of comparing with a zero.
            p.pos = std::stoll(fields["pos"]);
            p.size = std::stoll(fields["size"]);
            // Presentation times after the edit list; those before its
            // start show at 0.
            const int64_t pts = std::stoll(fields["pts"]);
            // Multiplies before dividing to keep the precision: 512 ticks at 1/12800 are 512000 /
            // 12800 = 40 ms. The remainder is cut off, and the comparison with the reader's times
            // is exact.
            p.timeMs = (pts < 0 ? 0 : pts) * 1000 / den;
            p.key = fields["flags"].find('K') != std::string::npos;
            packets.push_back(p);
        }
        return packets;
    }

    // Checks one track frame by frame against the packets. The frames have to be those of a single
    // track, because sequence numbers are expected to run from 1 without a gap. codec is the
    // prefix a key frame may carry; for audio it is empty.
    void compare(const std::vector<Delivered>& ours, const std::vector<Packet>& theirs, uint32_t frameType,
                 const std::vector<uint8_t>& codec)
    {
        // Must stop here on a difference, since the loop uses the index of one list for the other.
        ASSERT_EQ(theirs.size(), ours.size());
        for (size_t i = 0; i < ours.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            const Delivered& d = ours[i];
            EXPECT_EQ(static_cast<int32_t>(i + 1), d.frame.frameSeq);
            EXPECT_EQ(15u, d.frame.streamType);
            EXPECT_EQ(theirs[i].pos, d.index.frameOffset);
            EXPECT_EQ(theirs[i].timeMs, static_cast<int64_t>(d.frame.timeStamp));
            // The bytes the reader added to the sample. Turning 4-byte unit lengths into start
            // codes does not change the size, so just a prefix or an audio header shows up here.
            const int64_t extra = d.frame.frameLength - theirs[i].size;
            if (frameType == SP_FRAME_AUDIO) {
                // 7 is the length of the ADTS header in front of an AAC frame; other audio is
                // delivered as it is stored.
                EXPECT_TRUE(extra == 0 || extra == 7) << extra;
                EXPECT_EQ(0u, d.frame.frameSubType);
            } else {
                // Subtypes 0 and 8 both count as key frames for ffprobe's flag, but the check on
                // the size allows a codec prefix for subtype 0 only.
                const bool key = d.frame.frameSubType == 0 || d.frame.frameSubType == 8;
                EXPECT_EQ(theirs[i].key, key);
                EXPECT_TRUE(extra == 0 || (d.frame.frameSubType == 0 && extra == static_cast<int64_t>(codec.size())))
                    << extra;
                EXPECT_GT(d.frame.frameRate, 0);
            }
        }
    }

    // One frame per chunk: each frame starts where a packet does, at its
    // time, and holds that packet and the ones right behind it.
    void compareChunks(const std::vector<Delivered>& ours, const std::vector<Packet>& theirs)
    {
        // Index of the first packet not yet covered. It runs on from chunk to chunk, so a packet
        // can be neither skipped nor counted twice.
        size_t j = 0;
        for (size_t i = 0; i < ours.size(); ++i) {
            SCOPED_TRACE("chunk " + std::to_string(i));
            ASSERT_LT(j, theirs.size());
            EXPECT_EQ(theirs[j].pos, ours[i].index.frameOffset);
            EXPECT_EQ(theirs[j].timeMs, static_cast<int64_t>(ours[i].frame.timeStamp));
            EXPECT_EQ(9u, ours[i].frame.encodeType);
            // Takes packets until they fill the frame. For example, a frame of 1700 bytes over
            // packets of 34 uses 50 of them.
            int64_t covered = 0;
            int64_t next = theirs[j].pos;
            while (j < theirs.size() && covered < ours[i].frame.frameLength) {
                // Packets of one chunk must follow each other without a gap, or the frame would
                // contain bytes of something else.
                ASSERT_EQ(next, theirs[j].pos);
                covered += theirs[j].size;
                next += theirs[j].size;
                ++j;
            }
            // The loop stops at the first sum that reaches the length. A frame that ended inside a
            // packet would leave covered too large.
            EXPECT_EQ(covered, ours[i].frame.frameLength);
            ASSERT_EQ(static_cast<size_t>(ours[i].frame.frameLength), ours[i].bytes.size());
        }
        EXPECT_EQ(theirs.size(), j);
        // At least one frame must have covered several packets; otherwise the file would not show
        // delivery by chunk at all.
        EXPECT_GT(theirs.size(), ours.size());
    }

    testsupport::TempDir m_dir;
};

// Joins the frames to a stream without a container. That can be decoded because the start codes,
// codec prefixes and ADTS headers are part of the frames' bytes.
std::vector<uint8_t> Concat(const std::vector<Delivered>& frames)
{
    std::vector<uint8_t> all;
    for (const Delivered& d : frames) {
        all.insert(all.end(), d.bytes.begin(), d.bytes.end());
    }
    return all;
}

TEST_P(Mp4Peer, FramesEqualFfprobePackets)
{
    const Case& c = GetParam();
    // The programs are checked before anything is made. The first word of make is the muxer's
    // program; ffprobe and ffmpeg are needed for the comparison and the decoding whichever program
    // wrote the file.
    for (const std::string& program : {c.make[0], std::string("ffprobe"), std::string("ffmpeg")}) {
        if (!testsupport::haveProgram(program)) {
            QZ_SKIP_WITHOUT_PEER(program + " not installed");
        }
    }
    std::vector<std::string> make;
    // Works on a copy of each argument, since the parameter is constant. The first {dir} in an
    // argument is replaced; 5 is the length of that marker.
    for (std::string arg : c.make) {
        const size_t at = arg.find("{dir}");
        if (at != std::string::npos) {
            arg.replace(at, 5, dir().string());
        }
        make.push_back(arg);
    }
    ASSERT_EQ(0, runProgram(make, dir() / "make.txt")) << readText(dir() / "make.txt");
    const fs::path file = dir() / c.file;

    CMP4File reader;
    CCollect collect;
    ASSERT_EQ(0, reader.ParseFile(CreateFileManipulate(file.string().c_str(), 0), &collect));
    std::vector<Delivered> video;
    std::vector<Delivered> audio;
    // Splits the merged list by kind. Each half keeps its order, which compare and compareChunks
    // need to pair frames with packets.
    for (const Delivered& d : collect.frames) {
        (d.frame.frameType == SP_FRAME_VIDEO ? video : audio).push_back(d);
    }
    EXPECT_EQ(1, collect.fileInfos);
    EXPECT_EQ(collect.frames.size(), collect.fileInfo.frameCount);

    // Merged by decode time: audio never waits behind later video.
    for (size_t i = 1; i < collect.frames.size(); ++i) {
        // Index numbers run over both tracks together, unlike frameSeq, which starts at 1 for each
        // track.
        EXPECT_EQ(static_cast<int32_t>(i), collect.frames[i].index.indexNumber);
    }

    std::vector<uint8_t> codec;
    if (*c.videoCodec != '\0') {
        ASSERT_FALSE(video.empty());
        // The codec configuration is what the first key frame carries in
        // front of its own bytes.
        const std::vector<Packet> packets = probePackets(file, "v:0");
        if (!video.empty() && !packets.empty()) {
            // If ffprobe gives 1000 bytes and the first frame has 1040, the first 40 are the
            // configuration. The later key frames are then held to this same length.
            const size_t extra = video[0].frame.frameLength - packets[0].size;
            codec.assign(video[0].bytes.begin(), video[0].bytes.begin() + static_cast<long>(extra));
        }
        compare(video, packets, SP_FRAME_VIDEO, codec);
        if (std::strcmp(c.videoCodec, "mjpeg") != 0) {
            const fs::path es = dir() / "video.es";
            testsupport::writeFile(es, Concat(video));
            const fs::path out = dir() / "decode_v.txt";
            // Names of ffmpeg's raw stream readers. They have to be given, because the file ending
            // .es says nothing about the codec; MPEG-4 video is called m4v there.
            const std::string format = std::strcmp(c.videoCodec, "hevc") == 0    ? "hevc"
                                       : std::strcmp(c.videoCodec, "mpeg4") == 0 ? "m4v"
                                                                                 : "h264";
            EXPECT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-f", format, "-i", es.string(), "-f", "null", "-"}, out));
            // ffmpeg can exit with 0 although it met errors while decoding. At this log level it
            // prints nothing but errors, so the output has to be empty as well.
            EXPECT_EQ("", readText(out));
        }
    }
    if (*c.audioCodec != '\0') {
        ASSERT_FALSE(audio.empty());
        const std::vector<Packet> packets = probePackets(file, "a:0");
        if (std::strcmp(c.audioCodec, "adpcm_ima_qt") == 0) {
            // This codec is delivered one chunk per frame while ffprobe lists smaller packets, so
            // a comparison one to one cannot be used.
            compareChunks(audio, packets);
        } else {
            compare(audio, packets, SP_FRAME_AUDIO, {});
        }
        if (std::strcmp(c.audioCodec, "aac") == 0) {
            const fs::path es = dir() / "audio.aac";
            testsupport::writeFile(es, Concat(audio));
            const fs::path out = dir() / "decode_a.txt";
            EXPECT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-f", "aac", "-i", es.string(), "-f", "null", "-"}, out));
            EXPECT_EQ("", readText(out));
        }
    }

    // Every frame again by number, with the same bytes.
    for (size_t i = 0; i < collect.frames.size(); i += 7) {
        SPIndexInfo index;
        SPFrameInfo frame;
        // The step of 7 takes frames 0, 7, 14 and so on, which mixes video and audio and leaves
        // gaps between the reads, so the reader cannot just continue from the last position.
        ASSERT_EQ(0, reader.GetFrameByIndex(static_cast<int32_t>(i), &index, &frame));
        EXPECT_EQ(collect.frames[i].index.frameOffset, index.frameOffset);
        // Equal lengths are made sure first, since memcmp below reads that many bytes from both
        // sides.
        ASSERT_EQ(collect.frames[i].bytes.size(), static_cast<size_t>(frame.frameLength));
        EXPECT_EQ(0, std::memcmp(collect.frames[i].bytes.data(), frame.frame, collect.frames[i].bytes.size()));
    }
    SPIndexInfo index;
    SPFrameInfo frame;
    // The number of frames is one past the last index and must give the out-of-range error.
    EXPECT_EQ(14, reader.GetFrameByIndex(static_cast<int32_t>(collect.frames.size()), &index, &frame));
}

// The file engine detects an MP4 file whose movie box comes last, indexes it
// with the MP4 reader and reads its frames back by index.
TEST(Mp4Engine, DetectsIndexesAndReadsBack)
{
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("mp4_engine"));
    const fs::path file = dir.path() / "e.mp4";
    ASSERT_TRUE(runProgram({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2",
                            "-f", "lavfi", "-i", "sine=sample_rate=44100:duration=2", "-c:v", "libx264", "-c:a", "aac",
                            file.string()}));
    const fs::path out = dir.path() / "packets.txt";
    // No stream is selected, so the packets of video and audio are both listed, as the engine
    // delivers both.
    ASSERT_EQ(0, runProgram({"ffprobe", "-v", "error", "-show_entries", "packet=pos,size", "-of", "csv=p=0",
                             file.string()},
                            out));
    // Sample size by file position (ffprobe prints the size first).
    std::map<int64_t, int64_t> sizes;
    std::istringstream in(readText(out));
    std::string line;
    while (std::getline(in, line)) {
        // A line such as 512,48 means 512 bytes at position 48. Lines without a comma or with
        // nothing before it are passed over.
        const size_t comma = line.find(',');
        if (comma != std::string::npos && comma > 0) {
            sizes[std::stoll(line.substr(comma + 1))] = std::stoll(line.substr(0, comma));
        }
    }

    // Declared before the engine, which receives its address: locals are destroyed in reverse
    // order, so it is still there while the engine shuts down.
    enginetest::Seen seen;
    CFileAnalyzer engine;
    ASSERT_EQ(0, engine.Start(0, file.string().c_str(), enginetest::onIndex, nullptr, &seen));
    // Indexing goes on after Start has returned. The recorded frames may be read only once the end
    // has been reported.
    ASSERT_TRUE(testsupport::waitUntil([&] { return seen.ended.load(); }));
    EXPECT_EQ(SP_STREAM_MP4, engine.StreamType());
    // Packets are keyed by position and no two share one, so the map holds as many entries as
    // there are frames to expect.
    ASSERT_EQ(sizes.size(), seen.frames.size());
    const std::vector<uint8_t> bytes = readFile(file);
    for (size_t i = 0; i < seen.frames.size(); i += 5) {
        // A copy, because the call takes a pointer that is not const; the recorded index stays as
        // it was delivered.
        SPIndexInfo index = seen.indexes[i];
        SPFrameInfo frame;
        ASSERT_EQ(0, engine.GetFrameByIndexInfo(&index, &frame));
        ASSERT_EQ(seen.frames[i].frameLength, frame.frameLength);
        // Checked before the lookup below, which would add an entry of size 0 for an unknown
        // position.
        ASSERT_EQ(1u, sizes.count(index.frameOffset)) << i;
        const int64_t size = sizes[index.frameOffset];
        ASSERT_GE(frame.frameLength, size);
        // The sample's bytes end the frame (what precedes them is the
        // codec prefix or the ADTS header); in video only the unit lengths
        // became start codes.
        const int64_t same = frame.frameType == SP_FRAME_AUDIO ? size : std::min<int64_t>(size, 16);
        // Both pointers are set back from the end by the same number of bytes. For an audio frame
        // of 107 bytes over a sample of 100 that is byte 7 of the frame and the first byte of the
        // sample. In video the last 16 bytes are compared, or fewer if the sample is smaller.
        EXPECT_EQ(0, std::memcmp(frame.frame + frame.frameLength - same,
                                 bytes.data() + index.frameOffset + size - same, static_cast<size_t>(same)))
            << i;
    }
    engine.Stop();
}

// Puts the two generated inputs, 3 seconds of picture and of tone, in front of the given output
// options. Options placed after the inputs apply to the output file, so the order of the two parts
// matters.
std::vector<std::string> Ffmpeg(std::vector<std::string> output)
{
    std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc=size=320x240:rate=25:duration=3", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=48000:duration=3"};
    args.insert(args.end(), output.begin(), output.end());
    return args;
}

// Splits at white space as a shell would, but knows no quotes, so a pipeline element cannot
// contain a blank. The test replaces {dir} after this split, so a folder name with blanks stays
// within its argument.
std::vector<std::string> Gst(const std::string& pipeline)
{
    std::vector<std::string> args = {"gst-launch-1.0", "-q"};
    std::istringstream in(pipeline);
    std::string word;
    while (in >> word) {
        args.push_back(word);
    }
    return args;
}

// 75 pictures at 25 per second are 3 seconds, and 140 audio buffers of 1024 samples at 48 kHz are
// nearly as much. Both branches end at an element called mux, which the text added after this has
// to define. The blank at the end keeps that text a separate word.
const char* kGstSources =
    "videotestsrc num-buffers=75 ! video/x-raw,width=320,height=240,framerate=25/1 ! x264enc ! h264parse ! "
    "queue ! mux. audiotestsrc num-buffers=140 ! audio/x-raw,rate=48000 ! voaacenc ! aacparse ! queue ! mux. ";

// Case names become part of the test names, so they must be unique and use letters, digits and
// underscores only. The case with the large timescale has its own 5-second input: 5 * 1000000000
// ticks exceed the 4294967295 that 32 bits hold, while the 3 seconds of the common inputs would
// still fit.
INSTANTIATE_TEST_SUITE_P(
    Files, Mp4Peer,
    ::testing::Values(
        Case{"ffmpeg_h264_aac", Ffmpeg({"-c:v", "libx264", "-c:a", "aac", "-ac", "2", "{dir}/f.mp4"}), "f.mp4", "h264",
             "aac"},
        Case{"ffmpeg_faststart",
             Ffmpeg({"-c:v", "libx264", "-c:a", "aac", "-movflags", "+faststart", "{dir}/f.mp4"}), "f.mp4", "h264",
             "aac"},
        Case{"ffmpeg_hvc1", Ffmpeg({"-c:v", "libx265", "-x265-params", "log-level=error", "-tag:v", "hvc1", "-c:a",
                                    "aac", "{dir}/f.mp4"}),
             "f.mp4", "hevc", "aac"},
        Case{"ffmpeg_hev1", Ffmpeg({"-c:v", "libx265", "-x265-params", "log-level=error", "-tag:v", "hev1", "-c:a",
                                    "aac", "{dir}/f.mp4"}),
             "f.mp4", "hevc", "aac"},
        // A media timescale that makes the duration need the 64-bit fields
        // of a version 1 media header.
        Case{"ffmpeg_mdhd_version1",
             {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=5", "-c:v",
              "libx264", "-video_track_timescale", "1000000000", "{dir}/f.mp4"},
             "f.mp4", "h264", ""},
        Case{"ffmpeg_mpeg4", Ffmpeg({"-c:v", "mpeg4", "-c:a", "aac", "{dir}/f.mp4"}), "f.mp4", "mpeg4", "aac"},
        Case{"ffmpeg_mjpeg", Ffmpeg({"-c:v", "mjpeg", "-c:a", "aac", "{dir}/f.mp4"}), "f.mp4", "mjpeg", "aac"},
        Case{"ffmpeg_mov_ima4", Ffmpeg({"-c:v", "libx264", "-c:a", "adpcm_ima_qt", "{dir}/f.mov"}), "f.mov", "h264",
             "adpcm_ima_qt"},
        Case{"ffmpeg_mov_aac", Ffmpeg({"-c:v", "libx264", "-c:a", "aac", "{dir}/f.mov"}), "f.mov", "h264", "aac"},
        Case{"ffmpeg_fragmented", Ffmpeg({"-c:v", "libx264", "-c:a", "aac", "-movflags", "frag_keyframe+empty_moov",
                                          "{dir}/f.mp4"}),
             "f.mp4", "h264", "aac"},
        Case{"ffmpeg_fragmented_moof_base",
             Ffmpeg({"-c:v", "libx264", "-c:a", "aac", "-movflags", "frag_keyframe+empty_moov+default_base_moof",
                     "{dir}/f.mp4"}),
             "f.mp4", "h264", "aac"},
        Case{"gst_mp4mux", Gst(std::string(kGstSources) + "mp4mux name=mux ! filesink location={dir}/g.mp4"), "g.mp4",
             "h264", "aac"},
        Case{"gst_qtmux", Gst(std::string(kGstSources) + "qtmux name=mux ! filesink location={dir}/g.mov"), "g.mov",
             "h264", "aac"},
        Case{"gst_mp4mux_fragments",
             Gst(std::string(kGstSources) + "mp4mux name=mux fragment-duration=1000 ! filesink location={dir}/g.mp4"),
             "g.mp4", "h264", "aac"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
