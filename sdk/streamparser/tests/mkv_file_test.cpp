// The Matroska file parser on hand-made files: key frames classified by
// their first slice (parameter sets in front only when the block lacks
// them), blocks without a picture left out, lengths bounded by the block,
// AAC behind its ADTS header, MPEG-4 I-VOPs behind their VOL, unknown
// sizes, Tracks behind the Clusters, trailing bytes, a file cut after
// indexing, and read-backs while indexing runs.
#include "streamparser/mkv_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "file_test_util.h"
#include "streamparser/file_parse_base.h"
#include "streamparser/sp_result.h"
#include "streamparser/stream_type.h"
#include "testsupport/files.h"

using namespace Korvex::StreamParser;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Writes an element ID without its leading zero bytes: 0x4282 becomes 42 82 and 0xA3 a single
// byte. The shifted value is tested, not the single byte, so a zero inside an ID is kept, and ID 0
// still gives one byte.
Bytes IdBytes(uint32_t id) {
    Bytes out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if ((id >> shift) != 0 || shift == 0) {
            out.push_back(static_cast<uint8_t>(id >> shift));
        }
    }
    return out;
}

// An element with an 8-byte size field (all ones: unknown).
Bytes El(uint32_t id, const Bytes& data, bool unknown = false) {
    // The leading 0x01 announces an 8-byte size, of which seven bytes carry the value: five bytes
    // of data give 01 00 00 00 00 00 00 05. The fixed width makes each element exactly its ID plus
    // 8 bytes larger than its data, which the offsets and cuts in FileShapes depend on. With
    // unknown set the data still follows.
    Bytes out = IdBytes(id);
    out.push_back(0x01);
    for (int shift = 48; shift >= 0; shift -= 8) {
        out.push_back(unknown ? 0xFF : static_cast<uint8_t>(data.size() >> shift));
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Prefixes a NAL with a 4-byte big-endian length. Only the last byte is filled in, so the NAL must
// stay under 256 bytes.
Bytes Nal(const Bytes& nal) {
    Bytes out = {0, 0, 0, static_cast<uint8_t>(nal.size())};
    out.insert(out.end(), nal.begin(), nal.end());
    return out;
}

// The low five bits of the first byte give the NAL type, which is what classification goes by:
// 0x65 & 0x1F = 5 for the IDR slice, 0x41 & 0x1F = 1 for the other slice.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kSlice = {0x41, 0x9A, 0x02, 0x04};
const Bytes kSei = {0x06, 0x05, 0x01, 0x80};

// Builds the H.264 configuration record with one SPS and one PPS. The SPS length is a separate
// argument so that a test can write one that disagrees with the bytes that follow. The 0xFF
// announces 4-byte NAL lengths, matching Nal, and the low bits of 0xE1 the single SPS.
Bytes AvcC(const Bytes& sps, const Bytes& pps, uint16_t spsLengthField) {
    Bytes out = {1,
                 0x42,
                 0xC0,
                 0x1E,
                 0xFF,
                 0xE1,
                 static_cast<uint8_t>(spsLengthField >> 8),
                 static_cast<uint8_t>(spsLengthField)};
    out.insert(out.end(), sps.begin(), sps.end());
    out.push_back(1);
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(pps.size()));
    out.insert(out.end(), pps.begin(), pps.end());
    return out;
}

// Describes one track. An empty codecPrivate leaves the element out altogether instead of writing
// it with size zero. Each video track is 0x0140 = 320 wide and 0xF0 = 240 high; each audio track
// has two channels and the rate as a big-endian float, 0x45FA0000 = 8000.0.
Bytes Track(uint8_t number, const std::string& codec, const Bytes& codecPrivate, bool video) {
    Bytes entry =
        Cat({El(0xD7, {number}), El(0x83, {static_cast<uint8_t>(video ? 1 : 2)}), El(0x86, Str(codec))});
    if (!codecPrivate.empty()) {
        entry = Cat({entry, El(0x63A2, codecPrivate)});
    }
    if (video) {
        entry = Cat({entry, El(0xE0, Cat({El(0xB0, {0x01, 0x40}), El(0xBA, {0xF0})}))});
    } else {
        entry = Cat({entry, El(0xE1, Cat({El(0xB5, {0x45, 0xFA, 0x00, 0x00}), El(0x9F, {2})}))});
    }
    return El(0xAE, entry);
}

// A SimpleBlock with one frame and no lacing. The track number is a one-byte variable-length
// integer, hence the 0x80 marker and numbers below 127. The time is signed, 16 bits wide and
// relative to the Cluster.
Bytes Block(uint8_t track, int16_t time, bool key, const Bytes& frame) {
    Bytes data = {static_cast<uint8_t>(0x80 | track), static_cast<uint8_t>(time >> 8),
                  static_cast<uint8_t>(time), static_cast<uint8_t>(key ? 0x80 : 0)};
    data.insert(data.end(), frame.begin(), frame.end());
    return El(0xA3, data);
}

// The blocks are complete elements and are appended as they are. The Cluster time is written in
// two bytes, so it ranges from 0 to 65535.
Bytes Cluster(uint32_t time, const std::vector<Bytes>& blocks, bool unknown = false) {
    Bytes data = El(0xE7, {static_cast<uint8_t>(time >> 8), static_cast<uint8_t>(time)});
    for (const Bytes& b : blocks) {
        data.insert(data.end(), b.begin(), b.end());
    }
    return El(MKV_ID_CLUSTER, data, unknown);
}

// The smallest file the tests need: an EBML header that holds only the document type, then the
// Segment. Callers lay out the Segment's content themselves, so they control order and sizes.
Bytes File(const Bytes& segmentData, bool unknownSegment = false) {
    return Cat(
        {El(MKV_ID_EBML, El(0x4282, Str("matroska"))), El(MKV_ID_SEGMENT, segmentData, unknownSegment)});
}

// Keeps the parser together with what it reported, so that a test can read frames back after
// parsing. It is handed around by pointer, which keeps the address of collector that ParseFile
// received unchanged.
struct Parsed {
    int32_t result = -1;
    filetest::CIndexCollector collector;
    std::unique_ptr<IFileAnalzyer> parser;
};

// By default each call overwrites t.mkv in the test's folder; the cut-file test uses that name to
// change the file behind the parser's back.
std::unique_ptr<Parsed> Parse(const testsupport::TempDir& dir, const Bytes& bytes,
                              const char* name = "t.mkv") {
    auto p = std::make_unique<Parsed>();
    const auto path = dir.path() / name;
    testsupport::writeFile(path, bytes);
    p->parser.reset(CreateFileAnalyzerByType(SP_STREAM_MKV));
    p->result = p->parser->ParseFile(CreateFileManipulate(path.string().c_str(), 0), &p->collector);
    return p;
}

// On failure the returned bytes are empty, so a test that expects an error has to pass result to
// see which one it was.
Bytes ReadBack(IFileAnalzyer* parser, int32_t number, int32_t* result = nullptr) {
    SPIndexInfo index{};
    SPFrameInfo frame{};
    const int32_t r = parser->GetFrameByIndex(number, &index, &frame);
    if (result != nullptr) {
        *result = r;
    }
    return r == SP_OK ? Bytes(frame.frame, frame.frame + frame.frameLength) : Bytes();
}

// The expected form of H.264 output: the 4-byte length prefixes of the blocks are replaced by 00
// 00 00 01 start codes.
Bytes AnnexB(std::initializer_list<Bytes> nals) {
    Bytes out;
    for (const Bytes& n : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// Each test gets its own folder, and the fatal assertion in SetUp keeps the test body from running
// without one.
class MkvFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.make("qz_mkvfile_unit")); }
    testsupport::TempDir dir;
};

}  // namespace

TEST_F(MkvFile, H264BlocksAreClassifiedByTheirFirstSlice) {
    const Bytes tracks = El(MKV_ID_TRACKS, Track(1, "V_MPEG4/ISO/AVC", AvcC(kSps, kPps, 5), true));
    // The third NAL of the last block claims more bytes than the block has.
    Bytes cut = Cat({Nal(kSei), Nal(kSlice), {0, 0, 0, 50, 0x41, 1, 2}});
    const Bytes segment =
        Cat({tracks,
             Cluster(0, {Block(1, 0, true, Cat({Nal(kSps), Nal(kPps), Nal(kIdr)})),
                         Block(1, 40, false, Nal(kSlice)), Block(1, 80, true, Cat({Nal(kSei), Nal(kIdr)})),
                         Block(1, 120, false, Nal(kSei)), Block(1, 160, false, cut)})});
    auto p = Parse(dir, File(segment));
    ASSERT_EQ(SP_OK, p->result);
    const auto& got = p->collector.indexed;
    ASSERT_EQ(4u, got.size());  // the SEI-only block holds no picture
    const uint32_t subTypes[] = {0, 1, 0, 1};
    // The first block brings its own parameter sets and comes back with just one copy. The third
    // lacks them, so they go in front of everything, the SEI included. The slices that are not IDR
    // gain nothing.
    const Bytes want[] = {AnnexB({kSps, kPps, kIdr}), AnnexB({kSlice}), AnnexB({kSps, kPps, kSei, kIdr}),
                          AnnexB({kSei, kSlice})};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(subTypes[i], got[i].frame.frameSubType);
        EXPECT_EQ(want[i], got[i].bytes);
        // Index numbers stay consecutive over the block left out, so number 3 is the block at 160,
        // not the one at 120.
        EXPECT_EQ(want[i], ReadBack(p->parser.get(), i));
        EXPECT_EQ(4u, got[i].frame.encodeType);
        EXPECT_EQ(SP_STREAM_MKV, static_cast<int>(got[i].frame.streamType));
        EXPECT_EQ(320, got[i].frame.width);
        EXPECT_EQ(240, got[i].frame.height);
        // The frame times are 0, 40, 80 and 160; the gap is the SEI-only block at 120.
        EXPECT_EQ(static_cast<uint32_t>(i < 3 ? 40 * i : 160), got[i].frame.timeStamp);
    }
    EXPECT_EQ(2u, p->collector.fileInfo.keyFrameCount);
    EXPECT_EQ(4u, p->collector.fileInfo.videoCount);
}

TEST_F(MkvFile, ParameterSetLengthsPastTheConfigurationAreIgnored) {
    // The SPS length says 200 bytes; the record holds 5.
    const Bytes tracks = El(MKV_ID_TRACKS, Track(1, "V_MPEG4/ISO/AVC", AvcC(kSps, kPps, 200), true));
    auto p = Parse(dir, File(Cat({tracks, Cluster(0, {Block(1, 0, true, Nal(kIdr))})})));
    ASSERT_EQ(SP_OK, p->result);
    ASSERT_EQ(1u, p->collector.indexed.size());
    // The PPS sits behind the SPS, so with an unusable SPS length neither is taken, and the key
    // frame comes back with nothing in front.
    EXPECT_EQ(AnnexB({kIdr}), p->collector.indexed[0].bytes);
}

TEST_F(MkvFile, AacFramesGainAnAdtsHeader) {
    const Bytes tracks = El(MKV_ID_TRACKS, Track(2, "A_AAC", {0x12, 0x10}, false));
    const Bytes payload(300, 0x5A);
    auto p = Parse(dir, File(Cat({tracks, Cluster(0, {Block(2, 0, true, payload)})})));
    ASSERT_EQ(SP_OK, p->result);
    ASSERT_EQ(1u, p->collector.indexed.size());
    const auto& f = p->collector.indexed[0];
    EXPECT_EQ(2u, f.frame.frameType);
    EXPECT_EQ(26u, f.frame.encodeType);
    // This is the rate that Track writes into the audio element.
    EXPECT_EQ(8000, f.frame.samplesPerSec);
    EXPECT_EQ(2, f.frame.channels);
    ASSERT_EQ(307u, f.bytes.size());
    EXPECT_EQ(0xFF, f.bytes[0]);
    // The last bit of 0xF1 says that no checksum follows, which makes the header 7 bytes long.
    EXPECT_EQ(0xF1, f.bytes[1]);
    // 300 payload bytes and 7 header bytes make 307, stored as 0 in byte 3, 38 in byte 4 and 3 in
    // the top bits of byte 5: 38 * 8 + 3 = 307.
    EXPECT_EQ(307, ((f.bytes[3] & 3) << 11) | (f.bytes[4] << 3) | (f.bytes[5] >> 5));
    EXPECT_EQ(payload, Bytes(f.bytes.begin() + 7, f.bytes.end()));
    EXPECT_EQ(f.bytes, ReadBack(p->parser.get(), 0));
}

TEST_F(MkvFile, Mpeg4IVopsComeBackBehindTheirVol) {
    const Bytes vol = {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 0x89, 0, 0, 1, 0, 0, 0, 1, 0x20, 0x08, 0xC8};
    // The two bits after the 0xB6 start code give the VOP type: 0x10 begins with 00 for an I-VOP,
    // 0x51 with 01 for a P-VOP.
    const Bytes iVop = {0, 0, 1, 0xB6, 0x10, 0x60, 0x51, 0x82};
    const Bytes pVop = {0, 0, 1, 0xB6, 0x51, 0x60, 0x51, 0x82};
    const Bytes tracks = El(MKV_ID_TRACKS, Track(1, "V_MPEG4/ISO/ASP", vol, true));
    auto p =
        Parse(dir, File(Cat({tracks, Cluster(0, {Block(1, 0, true, iVop), Block(1, 40, false, pVop)})})));
    ASSERT_EQ(SP_OK, p->result);
    ASSERT_EQ(2u, p->collector.indexed.size());
    // The whole codec configuration goes in front of the I-VOP, while the P-VOP below is returned
    // as stored.
    EXPECT_EQ(Cat({vol, iVop}), ReadBack(p->parser.get(), 0));
    EXPECT_EQ(0u, p->collector.indexed[0].frame.frameSubType);
    EXPECT_EQ(pVop, ReadBack(p->parser.get(), 1));
    EXPECT_EQ(1u, p->collector.indexed[1].frame.frameSubType);
}

TEST_F(MkvFile, FileShapes) {
    const Bytes tracks = El(MKV_ID_TRACKS, Track(8, "A_MS/ACM", {}, false));
    const Bytes a = Block(8, 0, true, Bytes(160, 0xD5));
    const Bytes b = Block(8, 20, true, Bytes(160, 0x55));
    // A SeekHead pointing at Tracks written behind the Clusters.
    const Bytes cluster = Cluster(0, {a, b});
    // A seek position counts from the start of the Segment's data, so it depends on the size of
    // the SeekHead that holds it. The stub has the same shape with a zero position and is used
    // only for its size.
    const Bytes seekStub =
        El(MKV_ID_SEEKHEAD, El(0x4DBB, Cat({El(0x53AB, IdBytes(MKV_ID_TRACKS)), El(0x53AC, {0, 0, 0, 0})})));
    // Here 50 bytes of SeekHead and 369 of Cluster give 419, written below as 00 00 01 A3.
    const size_t behind = seekStub.size() + cluster.size();
    Bytes seek = El(MKV_ID_SEEKHEAD, El(0x4DBB, Cat({El(0x53AB, IdBytes(MKV_ID_TRACKS)),
                                                     El(0x53AC, {0, 0, static_cast<uint8_t>(behind >> 8),
                                                                 static_cast<uint8_t>(behind)})})));
    // The position is right only if filling it in left the SeekHead's size unchanged.
    ASSERT_EQ(seekStub.size(), seek.size());
    struct Shape {
        const char* name;
        Bytes file;
        int32_t result;
    } shapes[] = {
        {"plain", File(Cat({tracks, cluster})), SP_OK},
        {"tracks_behind", File(Cat({seek, cluster, tracks})), SP_OK},
        {"unknown_sizes", File(Cat({tracks, Cluster(0, {a}, true), Cluster(0, {b}, true)}), true), SP_OK},
        {"trailing_bytes", Cat({File(Cat({tracks, cluster})), Bytes(10, 0)}), SP_ERR_FORMAT},
        {"segment_cut",
         [&] {
             Bytes f = File(Cat({tracks, cluster, Cluster(40, {a})}));
             // The last Cluster takes 196 bytes, so cutting 100 ends the file inside its only
             // frame, and that frame must not be indexed.
             f.resize(f.size() - 100);
             return f;
         }(),
         SP_ERR_FORMAT},
        {"segment_cut_between_clusters",
         [&] {
             Bytes f = File(Cat({tracks, cluster, Cluster(40, {a})}));
             // This cut falls exactly between two Clusters, so everything left is whole. Only the
             // size written in the Segment header shows that something is absent.
             f.resize(f.size() - Cluster(40, {a}).size());
             return f;
         }(),
         SP_ERR_FORMAT},
        {"header_behind_a_segment_id",
         [&] {
             // Zeros with a lone Segment ID at offset 10 stand in front of the real file. The
             // parser must not start there but go on to the EBML header.
             Bytes f(1 << 20, 0);
             const Bytes id = IdBytes(MKV_ID_SEGMENT);
             f.insert(f.begin() + 10, id.begin(), id.end());
             // The insertion made the block longer; trimming it puts the real header exactly 1 MiB
             // into the file.
             f.resize(1 << 20);
             const Bytes file = File(Cat({tracks, cluster}));
             f.insert(f.end(), file.begin(), file.end());
             return f;
         }(),
         SP_OK},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.name);
        auto p = Parse(dir, s.file);
        EXPECT_EQ(s.result, p->result);
        // The same two frames are expected from each shape, also from those that end in
        // SP_ERR_FORMAT: an error at the end does not take back what was indexed.
        ASSERT_EQ(2u, p->collector.indexed.size());
        EXPECT_EQ(1, p->collector.infoCalls);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(14u, p->collector.indexed[i].frame.encodeType);
            EXPECT_EQ(Bytes(160, i == 0 ? 0xD5 : 0x55), ReadBack(p->parser.get(), i));
        }
        EXPECT_EQ(20u, p->collector.indexed[1].frame.timeStamp);
    }
}

TEST_F(MkvFile, NoHeaderAndNoFile) {
    // 5000 equal bytes hold no EBML header, so the search runs out of file and nothing is indexed.
    auto p = Parse(dir, Bytes(5000, 0x42));
    EXPECT_EQ(SP_ERR_FILE_READ, p->result);
    EXPECT_EQ(0u, p->collector.indexed.size());
    std::unique_ptr<IFileAnalzyer> parser(CreateFileAnalyzerByType(SP_STREAM_MKV));
    EXPECT_EQ(SP_ERR_ARGUMENT, parser->ParseFile(CSPSmartPtr<IFileManipulate>(), nullptr));
    EXPECT_EQ(SP_ERR_ARGUMENT, parser->GetProgress(nullptr));
    int32_t result = 0;
    // Nothing was parsed here, so even frame 0 does not exist.
    ReadBack(parser.get(), 0, &result);
    EXPECT_EQ(SP_ERR_NO_FRAME, result);
}

TEST_F(MkvFile, AFileCutAfterIndexingAnswersAReadFailure) {
    const Bytes tracks = El(MKV_ID_TRACKS, Track(8, "A_MS/ACM", {}, false));
    const Bytes file = File(
        Cat({tracks, Cluster(0, {Block(8, 0, true, Bytes(160, 1)), Block(8, 20, true, Bytes(160, 2))})}));
    auto p = Parse(dir, file);
    ASSERT_EQ(SP_OK, p->result);
    // Drops 50 of the second frame's 160 bytes and leaves the first frame whole. The index is from
    // before the cut, so only the read itself can notice.
    testsupport::writeFile(dir.path() / "t.mkv", Bytes(file.begin(), file.end() - 50));
    int32_t result = 0;
    // The first frame lies before the cut and must still be readable, so a shorter file does not
    // spoil the other entries.
    EXPECT_EQ(Bytes(160, 1), ReadBack(p->parser.get(), 0, &result));
    ReadBack(p->parser.get(), 1, &result);
    EXPECT_EQ(SP_ERR_READ, result);
}

TEST_F(MkvFile, ReadBacksWhileIndexingRuns) {
    const Bytes tracks = El(MKV_ID_TRACKS, Track(1, "V_MPEG4/ISO/AVC", AvcC(kSps, kPps, 5), true));
    Bytes segment = tracks;
    // 200 Clusters of 25 blocks make 5000 frames, with one key frame at the head of each Cluster.
    for (int c = 0; c < 200; ++c) {
        std::vector<Bytes> blocks;
        for (int i = 0; i < 25; ++i) {
            blocks.push_back(Block(1, static_cast<int16_t>(40 * i), i == 0, Nal(i == 0 ? kIdr : kSlice)));
        }
        segment = Cat({segment, Cluster(static_cast<uint32_t>(1000 * c), blocks)});
    }
    const auto path = dir.path() / "big.mkv";
    testsupport::writeFile(path, File(segment));
    CMKVFile parser;
    filetest::CIndexCollector collector;
    std::atomic<bool> done{false};
    // Polls the index while ParseFile runs on the main thread. A fatal assertion in here only
    // leaves the lambda, so the join below still succeeds.
    std::thread reader([&] {
        while (!done) {
            int32_t count = 0;
            parser.GetIndexCount(-1, &count);
            if (count > 0) {
                SPIndexInfo index{};
                SPFrameInfo frame{};
                // Asks for the newest entry, where a frame counted before its data was in place
                // would show up. Only indexNumber is filled in, so the lookup goes by the number.
                index.indexNumber = count - 1;
                ASSERT_EQ(SP_OK, parser.GetFrameByIndexInfo(&index, &frame));
                ASSERT_GT(frame.frameLength, 0);
            }
        }
    });
    // EXPECT rather than ASSERT: returning early would destroy a thread that has not been joined,
    // which ends the program.
    EXPECT_EQ(SP_OK, parser.ParseFile(CreateFileManipulate(path.string().c_str(), 0), &collector));
    // Set after parsing on success and failure alike, since the reader loops until it sees it. The
    // join then keeps parser alive until the last read is over.
    done = true;
    reader.join();
    EXPECT_EQ(5000u, collector.indexed.size());
    EXPECT_EQ(200u, collector.fileInfo.keyFrameCount);
    EXPECT_EQ(200u, collector.fileInfo.duration);
}
