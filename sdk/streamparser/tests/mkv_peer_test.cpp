// Matroska files from ffmpeg, mkvmerge (laced audio, fixed-size PCM laces)
// and GStreamer's matroskamux walked element by element with the Matroska
// readers: the SeekHead positions equal mkvinfo's, the frames of every
// track (count, sizes) equal mkvinfo's and ffprobe's packets, and each
// frame's bytes hash as ffprobe's packet data does.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "streamparser/mkv_reader.h"
#include "testsupport/files.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"

using namespace Korvex::StreamParser;
namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::readText;
using testsupport::runProgram;

namespace {

// Filled by Walk and compared piece by piece with mkvinfo and ffprobe. The sizes and crcs maps
// grow together, so entry i under a track number describes the same frame in both.
struct Walked {
    std::string docType;
    std::vector<CMKVSeekHead::Entry> seeks;  // positions from the file's start
    std::vector<MKVTrackInfo> tracks;
    std::map<int, std::vector<uint32_t>> sizes;  // by track number, file order
    std::map<int, std::vector<uint32_t>> crcs;
    // Values are the flags byte masked with 0x06: 0 is no lacing, 2 Xiph, 4 fixed-size, 6 EBML.
    std::set<int> lacings;  // lacing bits of the blocks met
};

// The element header at bytes[at]: ID, data start and size (bounded by the
// file; unknown sizes run to its end).
bool Header(const std::vector<uint8_t>& bytes, uint64_t at, uint32_t* id, uint64_t* data, uint64_t* size)
{
    // The caller must pass an offset no greater than bytes.size(), because the remaining length is
    // an unsigned subtraction. Walk keeps to this, since each next offset comes from a size
    // already clamped here.
    int idLength = 0;
    *id = ReadEbmlId(bytes.data() + at, bytes.size() - at, &idLength);
    if (idLength == 0) {
        return false;
    }
    uint64_t value = 0;
    // The size field starts right after the ID. A length of 0 means it is missing or cut off, and
    // then data and size keep their old values.
    const int n = ReadEbmlVint(bytes.data() + at + idLength, bytes.size() - at - idLength, &value);
    if (n == 0) {
        return false;
    }
    *data = at + idLength + n;
    *size = std::min<uint64_t>(value, bytes.size() - *data);
    return true;
}

// What the Matroska file parser does with the readers: header, SeekHead,
// Tracks, then each Cluster read into a buffer of at most 2 MB.
Walked Walk(const std::vector<uint8_t>& bytes)
{
    // Checks in this function are EXPECTs because ASSERT macros need a function returning void. A
    // failed one is recorded and the walk carries on with whatever was read.
    Walked w;
    uint32_t id = 0;
    uint64_t data = 0;
    uint64_t size = 0;
    EXPECT_TRUE(Header(bytes, 0, &id, &data, &size));
    EXPECT_EQ(MKV_ID_EBML, id);
    CMKVEbmlHeader header;
    header.Parse(bytes.data() + data, size);
    // strnlen stops at the end of the array, so a DocType that fills it without a terminating zero
    // is still copied correctly.
    w.docType.assign(header.docType, strnlen(header.docType, sizeof(header.docType)));
    // The Segment begins where the EBML header's payload ends. Its size is clamped to the file by
    // Header, so a Segment of unknown size is walked up to the last byte.
    EXPECT_TRUE(Header(bytes, data + size, &id, &data, &size));
    EXPECT_EQ(MKV_ID_SEGMENT, id);
    const uint64_t segment = data;
    const uint64_t end = data + size;
    CMKVTrackObject tracks;
    // One object serves all Clusters. Parse drops the frames of the previous Cluster, so they have
    // to be copied out within the same loop pass.
    CMKVCluster cluster;
    // Elements with other IDs are skipped by their size alone. Each pass moves forward by at least
    // one ID byte and one size byte, so even empty elements cannot stall the loop.
    for (uint64_t at = segment; at < end;) {
        uint64_t childData = 0;
        uint64_t childSize = 0;
        if (!Header(bytes, at, &id, &childData, &childSize)) {
            break;
        }
        if (id == MKV_ID_SEEKHEAD) {
            CMKVSeekHead seek;
            EXPECT_EQ(0, seek.Parse(bytes.data() + childData, childSize));
            // Entries are stored as parsed, without adding the Segment's offset, because the test
            // compares them directly with the numbers mkvinfo prints.
            for (CMKVSeekHead::Entry e : seek.Entries()) {
                w.seeks.push_back(e);
            }
        } else if (id == MKV_ID_TRACKS) {
            // ParseTracks wants the element with its own header, so it starts at the element
            // itself, whereas the SeekHead and Cluster parsers are given only the payload.
            EXPECT_EQ(0, tracks.ParseTracks(bytes.data() + at, bytes.size() - at));
        } else if (id == MKV_ID_CLUSTER) {
            // Only the parsed length is capped, at 0x200000 = 2097152 bytes; the loop still steps
            // over the whole Cluster. Frames beyond the cap would be absent here and show up as a
            // mismatch with mkvinfo.
            const uint64_t length = std::min<uint64_t>(childSize, 0x200000);
            EXPECT_EQ(0, cluster.Parse(bytes.data() + childData, length));
            for (const MKVFrameRecord& f : cluster.Frames()) {
                // Frame positions count from the Cluster's payload, which is why childData is
                // added before hashing.
                EXPECT_LE(f.position + f.size, length);
                w.sizes[f.trackNumber].push_back(f.size);
                w.crcs[f.trackNumber].push_back(
                    static_cast<uint32_t>(crc32(0, bytes.data() + childData + f.position, f.size)));
            }
            // The lacing of each SimpleBlock, from its flags byte.
            WalkEbmlChildren(bytes.data() + childData, length,
                             [&](uint32_t child, const uint8_t* block, uint64_t blockSize, uint64_t) {
                                 uint64_t track = 0;
                                 const int t = ReadEbmlVint(block, blockSize, &track);
                                 // A SimpleBlock (0xA3) is the track number in t bytes, two
                                 // timecode bytes, then the flags at index t + 2. With a one-byte
                                 // track number that is index 3, so the block needs at least 4
                                 // bytes. For example, flags 0x84 masked with 0x06 give 4,
                                 // fixed-size lacing.
                                 if (child == 0xA3 && t > 0 && blockSize > static_cast<uint64_t>(t) + 2) {
                                     w.lacings.insert(block[t + 2] & 0x06);
                                 }
                             });
        }
        at = childData + childSize;
    }
    w.tracks = tracks.Tracks();
    return w;
}

// mkvinfo's frame sizes by track number, from "-v" output.
std::map<int, std::vector<uint32_t>> MkvinfoFrames(const std::string& text)
{
    std::map<int, std::vector<uint32_t>> sizes;
    std::istringstream in(text);
    std::string line;
    // Stays -1 until the first block line, so frame lines met before any block are ignored.
    int track = -1;
    while (std::getline(in, line)) {
        const size_t t = line.find("track number ");
        // Requiring the word "block" keeps other lines that mention a track number from changing
        // the current track. The 13 is the length of "track number ", and stoi stops at the first
        // character after the digits.
        if (t != std::string::npos && (line.find("block") != std::string::npos)) {
            track = std::stoi(line.substr(t + 13));
        }
        const size_t f = line.find("Frame with size ");
        // A frame line names no track, so its size goes to the track of the latest block line. A
        // laced block adds several sizes this way, in file order.
        if (f != std::string::npos && track >= 0) {
            sizes[track].push_back(static_cast<uint32_t>(std::stoul(line.substr(f + 16))));
        }
    }
    return sizes;
}

// mkvinfo's seek entries as (ID, position from the Segment's data).
std::vector<std::pair<uint32_t, uint64_t>> MkvinfoSeeks(const std::string& text)
{
    std::vector<std::pair<uint32_t, uint64_t>> seeks;
    std::istringstream in(text);
    std::string line;
    // Kept across lines, since the ID and its position are printed on separate lines and the
    // position line completes the pair.
    uint32_t id = 0;
    while (std::getline(in, line)) {
        const size_t i = line.find("Seek ID: ");
        if (i != std::string::npos) {
            std::istringstream hex(line.substr(i + 9));
            std::string byte;
            id = 0;
            // The ID is printed byte by byte, so "0x15 0x49 0xa9 0x66" is shifted together into
            // 0x1549A966. The first word without a 0x prefix, such as a name after the bytes, ends
            // it.
            while (hex >> byte && byte.rfind("0x", 0) == 0) {
                id = (id << 8) | static_cast<uint32_t>(std::stoul(byte, nullptr, 16));
            }
        }
        const size_t p = line.find("Seek position: ");
        if (p != std::string::npos) {
            seeks.emplace_back(id, std::stoull(line.substr(p + 15)));
        }
    }
    return seeks;
}

struct Case {
    const char* name;
    // Each inner vector is a program and its arguments. Order matters, since a later command may
    // read the file an earlier one wrote.
    std::vector<std::vector<std::string>> make;  // commands; {dir} is the test's folder
    const char* file;
    // The reader's codec numbers: 4 for H.264, 26 for AAC, 7 for integer PCM.
    std::vector<uint8_t> encodeTypes;  // in track order
    int lacing;  // a lacing that some block must use (2 Xiph, 4 fixed), or 0
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a raw
// dump of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MkvPeer : public ::testing::TestWithParam<Case> {};

TEST_P(MkvPeer, FramesEqualMkvinfoAndFfprobe)
{
    const Case& c = GetParam();
    // All five programs are required for every case, even for one that never starts
    // gst-launch-1.0.
    for (const char* program : {"ffmpeg", "ffprobe", "mkvinfo", "mkvmerge", "gst-launch-1.0"}) {
        if (!testsupport::haveProgram(program)) {
            QZ_SKIP_WITHOUT_PEER(std::string(program) + " not installed");
        }
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("mkv_read"));
    // Taken by value because the parameter is const and the placeholder is replaced in place. Only
    // the first {dir} in an argument is replaced, which also works in the middle of one, as in
    // location={dir}/g.mkv.
    for (std::vector<std::string> command : c.make) {
        for (std::string& arg : command) {
            const size_t at = arg.find("{dir}");
            if (at != std::string::npos) {
                arg.replace(at, 5, dir.path().string());
            }
        }
        ASSERT_EQ(0, runProgram(command, dir.path() / "make.txt")) << readText(dir.path() / "make.txt");
    }
    const fs::path file = dir.path() / c.file;
    const std::vector<uint8_t> bytes = readFile(file);
    const Walked w = Walk(bytes);
    EXPECT_TRUE(w.docType == "matroska" || w.docType == "webm") << w.docType;

    // Must be an ASSERT, as the loop below indexes encodeTypes by the walked track count.
    ASSERT_EQ(c.encodeTypes.size(), w.tracks.size());
    for (size_t i = 0; i < w.tracks.size(); ++i) {
        EXPECT_EQ(c.encodeTypes[i], w.tracks[i].encodeType) << i;
        // Type 1 is video and anything else must be 2, audio. The 320x240 picture and 48000 Hz
        // rate are those requested in the commands, so a new case has to keep them or change these
        // checks.
        if (w.tracks[i].trackType == 1) {
            EXPECT_EQ(320u, w.tracks[i].pixelWidth);
            EXPECT_EQ(240u, w.tracks[i].pixelHeight);
            EXPECT_GT(w.tracks[i].codecPrivateLength, 0u);
        } else {
            EXPECT_EQ(2, w.tracks[i].trackType);
            EXPECT_EQ(48000.0, w.tracks[i].samplingFrequency);
        }
    }

    const fs::path out = dir.path() / "mkvinfo.txt";
    ASSERT_EQ(0, runProgram({"mkvinfo", "-v", "-a", file.string()}, out));
    const std::string info = readText(out);
    // Comparing whole maps covers the set of track numbers, the frame count of each and the order
    // of sizes at once.
    EXPECT_EQ(MkvinfoFrames(info), w.sizes);
    const auto seeks = MkvinfoSeeks(info);
    ASSERT_EQ(seeks.size(), w.seeks.size());
    for (size_t i = 0; i < seeks.size(); ++i) {
        EXPECT_EQ(seeks[i].first, w.seeks[i].id);
        EXPECT_EQ(seeks[i].second, w.seeks[i].position);
    }

    // ffprobe: one packet per frame, laced frames too, with the same bytes.
    for (size_t i = 0; i < w.tracks.size(); ++i) {
        SCOPED_TRACE("track " + std::to_string(i));
        const fs::path probe = dir.path() / "probe.txt";
        // ffprobe selects a stream by its index i, while the walked maps are keyed by the Matroska
        // track number, hence the lookup through trackNumber below.
        ASSERT_EQ(0, runProgram({"ffprobe", "-v", "error", "-select_streams", std::to_string(i), "-show_data_hash",
                                 "crc32", "-show_entries", "packet=size,data_hash", "-of", "csv=p=0", file.string()},
                                probe));
        std::vector<uint32_t> sizes;
        std::vector<uint32_t> crcs;
        std::istringstream in(readText(probe));
        std::string line;
        while (std::getline(in, line)) {
            // A line such as "143,CRC32:1a2b3c4d" yields size 143 and checksum 0x1a2b3c4d. Lines
            // without the marker are passed over.
            const size_t comma = line.find(",CRC32:");
            if (comma != std::string::npos) {
                sizes.push_back(static_cast<uint32_t>(std::stoul(line.substr(0, comma))));
                crcs.push_back(static_cast<uint32_t>(std::stoul(line.substr(comma + 7), nullptr, 16)));
            }
        }
        const int number = w.tracks[i].trackNumber;
        // Without this stop, at() would throw for a track that yielded no frames.
        ASSERT_TRUE(w.sizes.count(number));
        EXPECT_EQ(sizes, w.sizes.at(number));
        EXPECT_EQ(crcs, w.crcs.at(number));
    }
    // Proves that the muxer really produced the lacing the case is meant to cover; otherwise
    // matching frames could come from unlaced blocks alone.
    if (c.lacing != 0) {
        EXPECT_EQ(1u, w.lacings.count(c.lacing));
    }
}

// Builds a two-second clip, 50 pictures at 25 per second plus a sine tone. ffmpeg picks the
// container from the extension of out, so the same helper makes the .mkv and the .mp4 source.
std::vector<std::string> FfmpegClip(const std::string& audioCodec, const std::string& out)
{
    return {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f",
            "lavfi", "-i", "sine=sample_rate=48000:duration=2", "-c:v", "libx264", "-c:a", audioCodec, out};
}

// Splits on whitespace only and knows no quoting, so no argument may contain a space. Each "!" of
// a pipeline becomes an argument of its own.
std::vector<std::string> Words(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string w;
    while (in >> w) {
        out.push_back(w);
    }
    return out;
}

// The case name becomes part of the test name, so it may hold only letters, digits and
// underscores. The PCM case has a single audio track and therefore one encode type.
INSTANTIATE_TEST_SUITE_P(
    Files, MkvPeer,
    ::testing::Values(
        Case{"ffmpeg", {FfmpegClip("aac", "{dir}/f.mkv")}, "f.mkv", {4, 26}, 0},
        Case{"mkvmerge_laced",
             {FfmpegClip("aac", "{dir}/src.mp4"), {"mkvmerge", "-q", "-o", "{dir}/m.mkv", "{dir}/src.mp4"}},
             "m.mkv",
             {4, 26},
             2},
        Case{"mkvmerge_pcm_fixed_laces",
             {{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=2", "{dir}/a.wav"},
              {"mkvmerge", "-q", "-o", "{dir}/p.mkv", "{dir}/a.wav"}},
             "p.mkv",
             {7},
             4},
        Case{"gst_matroskamux",
             {Words("gst-launch-1.0 -q videotestsrc num-buffers=50 ! video/x-raw,width=320,height=240,framerate=25/1 "
                    "! x264enc ! h264parse ! queue ! mux. audiotestsrc num-buffers=90 ! audio/x-raw,rate=48000 ! "
                    "voaacenc ! aacparse ! queue ! mux. matroskamux name=mux ! filesink location={dir}/g.mkv")},
             "g.mkv",
             {4, 26},
             0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
