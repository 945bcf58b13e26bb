// Matroska files from ffmpeg and mkvmerge (Xiph, EBML and fixed-size laces)
// indexed by the Matroska file parser: the frames equal ffprobe's packets in
// number, key flags and sizes (plus what the rebuild adds), every frame read
// back equals what indexing reported, and the read-back streams decode.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine_seen.h"
#include "file_test_util.h"
#include "mpeg2_peer_util.h"
#include "streamparser/file_analyzer.h"
#include "streamparser/file_parse_base.h"
#include "streamparser/mkv_file.h"
#include "streamparser/sp_result.h"
#include "streamparser/stream_type.h"
#include "testsupport/files.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"

using namespace Korvex::StreamParser;

namespace {

// One way of making a Matroska file. With mkvmerge null the ffmpeg output is itself the file under
// test; otherwise it is only the input for the remux, and the test also requires a laced audio
// track.
struct Case {
    const char* name;
    const char* ffmpeg;    // arguments making the source
    const char* source;    // its name
    const char* mkvmerge;  // arguments remuxing it into m.mkv ({dir}: the folder), or null
};

// gtest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A macro rather than a constant, because it has to join the string literal that follows it; the
// trailing space separates the two. Three seconds at 25 frames a second give 75 pictures, so -g 25
// yields at least three key frames.
#define AV "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 3 "

// mkvmerge laces audio from an MP4 or WAV source (not from ffmpeg's
// Matroska, whose tracks say "no lacing").
const Case kCases[] = {
    {"ffmpeg_h264_aac", AV "-c:v libx264 -g 25 -bf 2 -c:a aac", "src.mkv", nullptr},
    {"ffmpeg_h264_dump_extra_alaw", AV "-c:v libx264 -g 25 -bsf:v dump_extra -c:a pcm_alaw -ar 8000 -ac 1",
     "src.mkv", nullptr},
    {"ffmpeg_mpeg4_aac", AV "-c:v mpeg4 -g 12 -c:a aac", "src.mkv", nullptr},
    {"mkvmerge_xiph_laces", AV "-c:v libx264 -g 25 -bf 2 -c:a aac", "src.mp4",
     "--engage lacing_xiph {dir}/src.mp4"},
    {"mkvmerge_ebml_laces", AV "-c:v libx264 -g 25 -c:a aac", "src.mp4",
     "--engage lacing_ebml {dir}/src.mp4"},
    {"mkvmerge_fixed_laces_pcm", AV "-c:v libx264 -g 25 -bsf:v dump_extra -an", "src.mp4",
     "{dir}/src.mp4 {dir}/a.wav"},
};

// Returns what ffmpeg prints at error level, with stderr folded into the captured output, so an
// empty string means it reported no error. The file decode.<format> stays in the folder, and the
// frame count later in the test reads it from there.
std::string DecodeErrors(const std::filesystem::path& dir, const std::string& format,
                         const filetest::Bytes& bytes) {
    const auto path = dir / ("decode." + format);
    testsupport::writeFile(path, bytes);
    return testsupport::capture("ffmpeg -nostdin -v error -f " + format + " -i '" + path.string() +
                                "' -f null - 2>&1");
}

// Where the first VOP starts and whether a VOL comes before it.
bool VolBeforeVop(const filetest::Bytes& b) {
    // The first of the two start codes decides: 0xB6 begins a VOP, 0x20 to 0x2F a VOL. Other start
    // codes are passed over, and data with neither counts as false. Writing the bound as p + 3 <
    // size keeps it correct for buffers shorter than four bytes, where size - 3 would wrap.
    for (size_t p = 0; p + 3 < b.size(); ++p) {
        if (b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 1) {
            if (b[p + 3] == 0xB6) {
                return false;
            }
            if (b[p + 3] >= 0x20 && b[p + 3] <= 0x2F) {
                return true;
            }
        }
    }
    return false;
}

class MkvFilePeer : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(MkvFilePeer, IndexEqualsFfprobeAndReadBackDecodes) {
    const Case& c = GetParam();
    // mkvmerge is demanded only by the cases that remux, so the plain ffmpeg cases still run on a
    // machine without it.
    if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("ffmpeg") ||
        (c.mkvmerge != nullptr && !testsupport::haveProgram("mkvmerge"))) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg, ffprobe or mkvmerge not installed");
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_mkvfile"));
    std::string log;
    ASSERT_FALSE(mpeg2_peer::Make(dir.path(), c.source, "ffmpeg", c.ffmpeg, &log).empty()) << log;
    auto path = dir.path() / c.source;
    if (c.mkvmerge != nullptr) {
        // Made for every remuxing case, although only the PCM case names a.wav in its arguments.
        ASSERT_FALSE(mpeg2_peer::Make(dir.path(), "a.wav", "ffmpeg",
                                      "-f lavfi -i sine=sample_rate=48000:duration=3", &log)
                         .empty())
            << log;
        std::string args = c.mkvmerge;
        for (size_t at; (at = args.find("{dir}")) != std::string::npos;) {
            args.replace(at, 5, dir.path().string());
        }
        path = dir.path() / "m.mkv";
        // The exit status is not looked at; whether m.mkv exists decides, and the captured output
        // explains a failure.
        log = testsupport::capture("mkvmerge -q -o '" + path.string() + "' " + args + " 2>&1");
        ASSERT_TRUE(std::filesystem::exists(path)) << log;
        // The audio is laced: fewer blocks than frames.
        const auto info = testsupport::capture("mkvinfo -v '" + path.string() + "'");
        // Track 2 is the audio, and eight frames in one block prove the lacing. Without this check
        // a file that mkvmerge chose not to lace would pass without exercising the lace code.
        EXPECT_NE(std::string::npos, info.find("track number 2, 8 frame(s)")) << info.substr(0, 2000);
    }
    const auto streams = mpeg2_peer::Streams(path);
    const auto packets = mpeg2_peer::Packets(path);
    // One video and one audio stream: the loop below tells frames apart by frameType alone, which
    // would mix two streams of the same kind.
    ASSERT_EQ(2u, streams.size());

    std::unique_ptr<IFileAnalzyer> parser(CreateFileAnalyzerByType(SP_STREAM_MKV));
    ASSERT_TRUE(parser);
    filetest::CIndexCollector collector;
    // ParseFile returns when indexing is complete, so the collector and the progress can be
    // checked straight after it.
    ASSERT_EQ(SP_OK, parser->ParseFile(CreateFileManipulate(path.string().c_str(), 0), &collector));
    EXPECT_EQ(1, collector.infoCalls);
    int32_t progress = 0;
    EXPECT_EQ(SP_OK, parser->GetProgress(&progress));
    EXPECT_EQ(100, progress);
    EXPECT_EQ(packets.size(), collector.fileInfo.frameCount);

    for (const auto& s : streams) {
        SCOPED_TRACE(s.codec);
        const bool video = s.type == "video";
        // Indexed frames of both streams are interleaved. i is the position in the whole index,
        // which GetFrameByIndex needs, while k counts this stream's frames and picks the matching
        // ffprobe packet.
        const auto probed = mpeg2_peer::PacketsOf(packets, s.index);
        filetest::Bytes joined;
        std::set<long> keyExtra;  // what the rebuild put in front of key frames
        size_t k = 0;
        int keys = 0;
        for (size_t i = 0; i < collector.indexed.size(); ++i) {
            const auto& got = collector.indexed[i];
            if (got.frame.frameType != (video ? 1u : 2u)) {
                continue;
            }
            SCOPED_TRACE(i);
            // Stops before probed[k] is read past its end if the parser reports more frames than
            // ffprobe.
            ASSERT_LT(k, probed.size());
            const long size = probed[k].size;
            if (video) {
                const bool key = got.frame.frameSubType == 0;
                EXPECT_EQ(probed[k].key, key);
                keys += key ? 1 : 0;
                if (key) {
                    // Only the growth is stored, and the set folds equal values, so a single entry
                    // at the end means that each key frame grew by the same amount.
                    keyExtra.insert(got.frame.frameLength - size);
                } else {
                    EXPECT_EQ(size, got.frame.frameLength);
                }
                if (s.codec == "mpeg4") {
                    EXPECT_EQ(key, VolBeforeVop(got.bytes));
                }
            } else if (s.codec == "aac") {
                // The rebuild puts a 7-byte ADTS header in front of each AAC frame.
                ASSERT_EQ(size + 7, got.frame.frameLength);
                ASSERT_GE(got.bytes.size(), 7u);
                EXPECT_EQ(0xFF, got.bytes[0]);
                // The ADTS frame length has 13 bits and counts the header too: two bits in byte 3,
                // eight in byte 4 and the top three of byte 5.
                EXPECT_EQ(size + 7, ((got.bytes[3] & 3) << 11) | (got.bytes[4] << 3) | (got.bytes[5] >> 5));
            } else {
                EXPECT_EQ(size, got.frame.frameLength);
            }
            ++k;
            SPIndexInfo index{};
            SPFrameInfo frame{};
            ASSERT_EQ(SP_OK, parser->GetFrameByIndex(static_cast<int32_t>(i), &index, &frame));
            const filetest::Bytes back(frame.frame, frame.frame + frame.frameLength);
            EXPECT_EQ(got.bytes, back);
            // Joined in index order, the read-back frames form a bare elementary stream that
            // ffmpeg can open without the container.
            joined.insert(joined.end(), back.begin(), back.end());
        }
        // The loop only catches surplus frames; this catches missing ones.
        EXPECT_EQ(probed.size(), k);
        if (video) {
            // With a single key frame the check for one common amount below would prove nothing.
            EXPECT_GT(keys, 1);
            EXPECT_EQ(static_cast<uint32_t>(keys), collector.fileInfo.keyFrameCount);
            // One amount for every key frame: the parameter sets when the
            // block lacks them, nothing when it has them.
            EXPECT_EQ(1u, keyExtra.size());
            // dump_extra already repeats the parameter sets inside the stream, so the parser must
            // not add them a second time.
            if (std::string(c.ffmpeg).find("dump_extra") != std::string::npos) {
                EXPECT_EQ(0, *keyExtra.begin());
            } else {
                EXPECT_GT(*keyExtra.begin(), 0);
            }
        }
        // Maps the codec name to the format name given to ffmpeg. "pcm" is only a marker that
        // keeps the name from being empty, and an unlisted codec fails at the assertion below.
        const std::string format = s.codec == "h264"        ? "h264"
                                   : s.codec == "aac"       ? "aac"
                                   : s.codec == "mpeg4"     ? "m4v"
                                   : s.codec == "pcm_alaw"  ? "alaw"
                                   : s.codec == "pcm_s16le" ? "pcm"
                                                            : "";
        ASSERT_FALSE(format.empty());
        // Raw samples have no syntax that a decoder could reject, so for them the byte comparison
        // above is the whole check.
        if (format != "alaw" && format != "pcm") {
            EXPECT_EQ("", DecodeErrors(dir.path(), format, joined));
        }
        if (format == "h264" || format == "m4v") {
            // Relies on the file DecodeErrors has just written. A decoder may drop pictures
            // without an error message, so the number of decoded frames is compared as well.
            const auto decoded = testsupport::capture(
                "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of "
                "csv=p=0 '" +
                (dir.path() / ("decode." + format)).string() + "'");
            EXPECT_EQ(std::to_string(probed.size()), decoded.substr(0, decoded.find_first_of("\r\n")));
        }
    }
}

// gtest accepts only letters, digits and underscores in these names and wants them unique, which
// binds the name column of kCases.
INSTANTIATE_TEST_SUITE_P(Muxers, MkvFilePeer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The file engine, asked to detect the type, takes an ffmpeg Matroska file
// to this parser: every packet indexed, frames read back through it.
TEST(MkvFileEngine, DetectsAndIndexesMatroska) {
    if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("ffmpeg")) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg or ffprobe not installed");
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_mkvengine"));
    std::string log;
    ASSERT_FALSE(
        mpeg2_peer::Make(dir.path(), "e.mkv", "ffmpeg", AV "-c:v libx264 -g 25 -c:a aac", &log).empty())
        << log;
    const auto path = dir.path() / "e.mkv";
    const auto packets = mpeg2_peer::Packets(path);
    CFileAnalyzer engine;
    enginetest::Seen seen;
    ASSERT_EQ(SP_OK, engine.Start(0, path.string().c_str(), enginetest::onIndex, nullptr, &seen));
    // Start does not wait for the indexing; seen.ended marks its end, and the results are compared
    // only after that.
    ASSERT_TRUE(testsupport::waitUntil([&] { return seen.ended.load(); }, 60000));
    EXPECT_EQ(SP_STREAM_MKV, engine.StreamType());
    // The index callback fills seen, so its vectors are read under the same mutex.
    std::lock_guard<std::mutex> lock(seen.mutex);
    ASSERT_EQ(packets.size(), seen.frames.size());
    // Reading back every 17th frame samples the whole file at a fraction of the cost.
    for (size_t i = 0; i < seen.indexes.size(); i += 17) {
        // A copy is passed, so seen.indexes stays as reported whatever the call does with its
        // argument.
        SPIndexInfo index = seen.indexes[i];
        SPFrameInfo frame{};
        ASSERT_EQ(SP_OK, engine.GetFrameByIndexInfo(&index, &frame));
        EXPECT_EQ(seen.frames[i].frameLength, frame.frameLength);
    }
    engine.Stop();
}
