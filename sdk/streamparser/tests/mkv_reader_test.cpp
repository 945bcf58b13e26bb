// The EBML primitives and the Matroska element readers over hand-made
// elements: the variable-length integer tables, the EBML header, SeekHead
// and Tracks, and blocks with every kind of lacing, including laces that
// do not fit their block.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "streamparser/mkv_reader.h"

using namespace Korvex::StreamParser;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// An element with a one- to four-byte ID and an 8-byte size field.
Bytes Element(uint32_t id, const Bytes& payload)
{
    Bytes out;
    // Leading zero bytes of the ID are left out, so 0x4286 is written as 42 86 and 0xA3 as a
    // single byte.
    for (int shift = 24; shift >= 0; shift -= 8) {
        if ((id >> shift) != 0) {
            out.push_back(static_cast<uint8_t>(id >> shift));
        }
    }
    // The marker 0x01 announces an eight-byte size whose value is in the next seven bytes, high
    // byte first. A payload of 5 bytes gives 01 00 00 00 00 00 00 05, so every header here is the
    // ID's length plus 8.
    out.push_back(0x01);
    for (int i = 6; i >= 0; --i) {
        out.push_back(static_cast<uint8_t>(payload.size() >> (8 * i)));
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The terminating zero is not included, so the payload ends with the last character.
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

TEST(Ebml, VariableLengthIntegers)
{
    // The leading zero bits of the first byte give the length, and the marker bit is removed from
    // the value: 0x1A is 00011010, so four bytes are read and 0x1A45DFA3 becomes 0x0A45DFA3.
    // Length 0 stands for failure.
    const struct {
        Bytes bytes;
        int length;
        uint64_t value;
    } unsignedCases[] = {
        {{0x81}, 1, 1},
        {{0x40, 0x02}, 2, 2},
        {{0x1A, 0x45, 0xDF, 0xA3}, 4, 0x0A45DFA3},
        {{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 8, 0x00FFFFFFFFFFFFFFull},
        {{0x00, 0x81}, 0, 77},   // no marker in the first byte
        {{0x40}, 0, 77},         // longer than the bytes given
        {{0x10, 0x00, 0x00}, 0, 77},
    };
    for (const auto& c : unsignedCases) {
        // The preset 77 shows that a failed read leaves the output untouched, which is why the
        // failing rows expect 77.
        uint64_t value = 77;
        EXPECT_EQ(c.length, ReadEbmlVint(c.bytes.data(), c.bytes.size(), &value));
        EXPECT_EQ(c.value, value);
    }
    // A null pointer is refused even though the stated size is 4.
    uint64_t value = 0;
    EXPECT_EQ(0, ReadEbmlVint(nullptr, 4, &value));

    // An ID keeps its marker bit, unlike a size. With only three of the four bytes present, both
    // the ID and the length come back as 0.
    const Bytes ebml = {0x1A, 0x45, 0xDF, 0xA3};
    int length = 0;
    EXPECT_EQ(0x1A45DFA3u, ReadEbmlId(ebml.data(), ebml.size(), &length));
    EXPECT_EQ(4, length);
    EXPECT_EQ(0u, ReadEbmlId(ebml.data(), 3, &length));
    EXPECT_EQ(0, length);

    // A signed value is the unsigned one minus a bias of 2^(7n-1) - 1 for n bytes. One byte has
    // bias 63, so 0xBF gives 63 - 63 = 0, 0x80 gives -63 and 0xFF gives 127 - 63 = 64. Two bytes
    // have bias 8191, so 0x5FFF is 0 again.
    const struct {
        Bytes bytes;
        int64_t value;
    } signedCases[] = {
        {{0xBF}, 0},
        {{0x80}, -63},
        {{0xFF}, 64},
        {{0x5F, 0xFF}, 0},
        {{0x10, 0x00, 0x00, 0x00}, -0x7FFFFFF},
        {{0x08, 0x00, 0x00, 0x00, 0x00}, -0x3FFFFFFFFll},
    };
    for (const auto& c : signedCases) {
        int64_t v = 1234;
        EXPECT_EQ(static_cast<int>(c.bytes.size()), ReadEbmlSignedVint(c.bytes.data(), c.bytes.size(), &v));
        EXPECT_EQ(c.value, v);
    }
}

TEST(Ebml, HeaderDocTypeAndSeekHead)
{
    CMKVEbmlHeader header;
    const Bytes matroska = Cat({Element(0x4286, {1}), Element(0x4282, Text("matroska"))});
    EXPECT_EQ(0, header.Parse(matroska.data(), matroska.size()));
    // The bytes after a short DocType must be zero, so ten are compared rather than eight.
    EXPECT_EQ(0, std::memcmp(header.docType, "matroska\0\0", 10));
    // Twelve characters are cut to the first ten. The same header object is reused, so this parse
    // must also overwrite the earlier text.
    const Bytes longer = Element(0x4282, Text("abcdefghijkl"));
    header.Parse(longer.data(), longer.size());
    EXPECT_EQ(0, std::memcmp(header.docType, "abcdefghij", 10));

    CMKVSeekHead seek;
    // Each Seek entry (0x4DBB) pairs a target ID (0x53AB) with a position (0x53AC). Positions are
    // big-endian and of varying width: 10 00 is 0x1000 and 01 00 00 is 0x10000.
    const Bytes entries =
        Cat({Element(0x4DBB, Cat({Element(0x53AB, {0x15, 0x49, 0xA9, 0x66}), Element(0x53AC, {0x10, 0x00})})),
             Element(0x4DBB, Cat({Element(0x53AB, {0x16, 0x54, 0xAE, 0x6B}), Element(0x53AC, {0x20, 0x00})})),
             Element(0x4DBB, Cat({Element(0x53AB, {0x1C, 0x53, 0xBB, 0x6B}), Element(0x53AC, {0x01, 0x00, 0x00})}))});
    EXPECT_EQ(0, seek.Parse(entries.data(), entries.size()));
    ASSERT_EQ(3u, seek.Entries().size());
    EXPECT_EQ(0x1549A966u, seek.Entries()[0].id);
    EXPECT_EQ(0x1000, seek.FindPosition(0x1549A966));
    EXPECT_EQ(0x2000, seek.FindPosition(MKV_ID_TRACKS));
    EXPECT_EQ(0x10000, seek.FindPosition(0x1C53BB6B));
    // An ID that is not listed gives -1, which stays distinct from position 0.
    EXPECT_EQ(-1, seek.FindPosition(MKV_ID_CLUSTER));

    // A child whose size claims more than the buffer ends the walk there.
    Bytes cut = entries;
    // Bytes 0 and 1 are the ID 4D BB and byte 2 is the size marker, so byte 5 is a high byte of
    // the size. Setting it to 0x7F claims over 0x7F00000000 bytes. Parse still returns 0 but keeps
    // no entry.
    cut[5] = 0x7F;
    CMKVSeekHead short_;
    EXPECT_EQ(0, short_.Parse(cut.data(), cut.size()));
    EXPECT_TRUE(short_.Entries().empty());
}

// The extra bytes must be complete child elements already, since they are appended as they are
// after the number (0xD7) and codec (0x86).
Bytes TrackEntry(uint8_t number, const char* codec, const Bytes& extra)
{
    return Element(0xAE, Cat({Element(0xD7, {number}), Element(0x86, Text(codec)), extra}));
}

TEST(Matroska, TracksCodecsAndParameters)
{
    const Bytes frequency = {0x48, 0x3B, 0x80, 0x00};           // 192000.0 as a float
    const Bytes frequency8 = {0x40, 0xE7, 0x70, 0, 0, 0, 0, 0};  // 48000.0 as a double
    const Bytes tracks = Element(
        MKV_ID_TRACKS,
        Cat({TrackEntry(1, "V_MPEG4/ISO/AVC",
                        Cat({Element(0x83, {1}), Element(0xE0, Cat({Element(0xB0, {0x05, 0x00}), Element(0xBA, {0x02, 0xD0})})),
                             Element(0x63A2, {1, 2, 3, 4, 5})})),
             TrackEntry(2, "A_AAC/MPEG2/MAIN", Element(0xE1, Cat({Element(0xB5, frequency), Element(0x9F, {2})}))),
             TrackEntry(3, "A_AAC", Element(0xE1, Element(0xB5, frequency8))),
             TrackEntry(4, "V_MPEG4", {}), TrackEntry(5, "V_MPEGH/ISO/HEVC", {}), TrackEntry(6, "A_MS/ACM", {}),
             TrackEntry(7, "A_MPEG/L3", {}), TrackEntry(8, "A_PCM/INT/LIT", {}), TrackEntry(9, "V_MPEG4/ISO/ASP", {})}));
    CMKVTrackObject object;
    ASSERT_EQ(0, object.ParseTracks(tracks.data(), tracks.size()));
    ASSERT_EQ(9u, object.Tracks().size());
    const MKVTrackInfo video = object.FindTrack(1);
    EXPECT_EQ(1, video.trackType);
    EXPECT_EQ(4, video.encodeType);
    // The width bytes 05 00 are 0x500 = 1280 and the height bytes 02 D0 are 0x2D0 = 720.
    EXPECT_EQ(1280u, video.pixelWidth);
    EXPECT_EQ(720u, video.pixelHeight);
    ASSERT_EQ(5u, video.codecPrivateLength);
    // The offset counts from the start of the buffer given to ParseTracks, including the Tracks
    // element's own header.
    EXPECT_EQ(0, std::memcmp(tracks.data() + video.codecPrivateOffset, "\1\2\3\4\5", 5));
    const MKVTrackInfo audio = object.FindTrack(2);
    // This entry has no track type element (0x83), yet type 2 is expected.
    EXPECT_EQ(2, audio.trackType);
    EXPECT_EQ(26, audio.encodeType);
    // The 192000.0 stored for this track is not what comes back; 8000.0 is expected instead, while
    // the 48000.0 of track 3 is returned as stored.
    EXPECT_EQ(8000.0, audio.samplingFrequency);
    EXPECT_EQ(2, audio.channels);
    // No bit depth is stored for this track, so 16 is a default, as is the single channel expected
    // for track 3.
    EXPECT_EQ(16, audio.bitDepth);
    EXPECT_EQ(48000.0, object.FindTrack(3).samplingFrequency);
    EXPECT_EQ(1, object.FindTrack(3).channels);
    // V_MPEG4 alone gives 4 but V_MPEG4/ISO/ASP gives 1, so matching only the shared prefix would
    // mix them up. HEVC has no type here and gives 0.
    EXPECT_EQ(4, object.FindTrack(4).encodeType);
    EXPECT_EQ(0, object.FindTrack(5).encodeType);
    EXPECT_EQ(14, object.FindTrack(6).encodeType);
    EXPECT_EQ(33, object.FindTrack(7).encodeType);
    EXPECT_EQ(7, object.FindTrack(8).encodeType);
    EXPECT_EQ(1, object.FindTrack(9).encodeType);
    // An unknown number yields a record whose trackNumber is 0, so callers can test that field.
    EXPECT_EQ(0, object.FindTrack(42).trackNumber);

    const Bytes notTracks = Element(MKV_ID_CLUSTER, {});
    // The wrong element ID is refused with 3, and the nine tracks from the earlier parse stay in
    // place.
    EXPECT_EQ(3, object.ParseTracks(notTracks.data(), notTracks.size()));
    EXPECT_EQ(9u, object.Tracks().size());
}

// Block data: track number 1 (one byte), timecode 7, the flags, then body.
Bytes Block(uint8_t flags, const Bytes& body, const Bytes& track = {0x81})
{
    return Cat({track, Bytes{0x00, 0x07, flags}, body});
}

// Offsets count from the block's first byte. Empty lists mean that the block must yield no frame
// at all.
struct Lace {
    const char* name;
    Bytes block;
    std::vector<uint32_t> sizes;
    std::vector<uint64_t> offsets;
};

TEST(Matroska, BlockLacing)
{
    // The first byte, 2, is the frame count minus one. Sizes are sums of bytes up to one below
    // 0xFF: 255 + 45 = 300, then 16, and the last frame takes the rest, 392 - 316 = 76. Four
    // header and four lacing bytes put the first frame at 8.
    Bytes xiph = Block(0x02, Cat({Bytes{2, 0xFF, 0x2D, 0x10}, Bytes(392, 0)}));
    // A count byte of 3 means four frames, so 400 bytes split into 100 each, starting at offset 5.
    Bytes fixed = Block(0x04, Cat({Bytes{3}, Bytes(400, 0)}));
    // The first size, 0x4100, is 256 and the next is a signed difference, 0xBF = 0, giving 256
    // again. The last frame takes what is left: 608 - 8 - 512 = 88 bytes.
    Bytes ebml = Block(0x06, Cat({Bytes{2, 0x41, 0x00, 0xBF}, Bytes(600, 0)}));
    // The failing rows each break one rule. In the delta row, 0x81 is size 1 and 0x80 is -63, so
    // the second size would be -62. In the last EBML row, 0x40FF asks for 255 bytes where 10
    // remain.
    const std::vector<Lace> laces = {
        {"none", Block(0x80, Bytes(1000, 0)), {1000}, {4}},
        {"two-byte track", Block(0x00, Bytes(20, 0), {0x40, 0xC8}), {20}, {5}},
        {"xiph", xiph, {300, 16, 76}, {8, 308, 324}},
        {"fixed", fixed, {100, 100, 100, 100}, {5, 105, 205, 305}},
        {"ebml", ebml, {256, 256, static_cast<uint32_t>(ebml.size() - 8 - 512)}, {8, 264, 520}},
        {"one laced frame", Block(0x02, Cat({Bytes{0}, Bytes(9, 0)})), {9}, {5}},
        // Laces that do not fit their block: nothing from it.
        {"xiph sizes past the block", Block(0x02, Bytes{2, 0xFF, 0xFF}), {}, {}},
        {"xiph sizes larger than the block", Block(0x02, Cat({Bytes{1, 200}, Bytes(10, 0)})), {}, {}},
        {"ebml delta below zero", Block(0x06, Cat({Bytes{2, 0x81, 0x80}, Bytes(10, 0)})), {}, {}},
        {"ebml sizes larger than the block", Block(0x06, Cat({Bytes{1, 0x40, 0xFF}, Bytes(10, 0)})), {}, {}},
        {"lace count without bytes", Block(0x04, {}), {}, {}},
        {"header cut short", Bytes{0x81, 0x00}, {}, {}},
    };
    for (const Lace& lace : laces) {
        SCOPED_TRACE(lace.name);
        CMKVCluster cluster;
        // The call returns 0 for malformed blocks too, so only the empty frame list reveals them.
        // The last argument, 1000, is a base that is added to every frame position.
        EXPECT_EQ(0, cluster.ParseSimpleBlock(lace.block.data(), lace.block.size(), 1000));
        ASSERT_EQ(lace.sizes.size(), cluster.Frames().size());
        for (size_t i = 0; i < lace.sizes.size(); ++i) {
            EXPECT_EQ(lace.sizes[i], cluster.Frames()[i].size);
            EXPECT_EQ(1000 + lace.offsets[i], cluster.Frames()[i].position);
            EXPECT_EQ(7, cluster.Frames()[i].timecode);
            EXPECT_EQ(0u, cluster.Frames()[i].reserved);
        }
    }
    CMKVCluster cluster;
    // The track bytes 40 C8 lose their marker bit and leave 0xC8 = 200.
    const Bytes wide = Block(0x00, Bytes(20, 0), {0x40, 0xC8});
    cluster.ParseSimpleBlock(wide.data(), wide.size(), 0);
    EXPECT_EQ(200, cluster.Frames()[0].trackNumber);
}

TEST(Matroska, ClusterWalk)
{
    const Bytes simple = Block(0x80, Bytes(10, 1));
    // A BlockGroup wraps its Block (0xA1) between other children, so the walk has to go one level
    // deeper and ignore the rest. Track byte 0x82 is track 2.
    const Bytes group = Element(0xA0, Cat({Element(0x9B, {40}), Element(0xA1, Block(0x00, Bytes(6, 2), {0x82})),
                                            Element(0xFB, {0xFF})}));
    // The Cluster timecode bytes 03 E8 are 1000.
    const Bytes body = Cat({Element(0xE7, {0x03, 0xE8}), Element(0xA3, simple), group});
    CMKVCluster cluster;
    EXPECT_EQ(0, cluster.Parse(body.data(), body.size()));
    EXPECT_EQ(1000u, cluster.Timecode());
    ASSERT_EQ(2u, cluster.Frames().size());
    EXPECT_EQ(1, cluster.Frames()[0].trackNumber);
    EXPECT_EQ(10u, cluster.Frames()[0].size);
    // Comparing the bytes at the reported position shows that positions count from the start of
    // the Cluster's payload, also for the block nested in the group.
    EXPECT_EQ(0, std::memcmp(body.data() + cluster.Frames()[0].position, Bytes(10, 1).data(), 10));
    EXPECT_EQ(2, cluster.Frames()[1].trackNumber);
    EXPECT_EQ(6u, cluster.Frames()[1].size);
    EXPECT_EQ(0, std::memcmp(body.data() + cluster.Frames()[1].position, Bytes(6, 2).data(), 6));

    // A second parse keeps only the new Cluster's frames.
    const Bytes other = Element(0xA3, Block(0x80, Bytes(3, 0)));
    cluster.Parse(other.data(), other.size());
    EXPECT_EQ(1u, cluster.Frames().size());
    // Cut anywhere, the walk stays inside the bytes given.
    for (size_t n = 0; n < body.size(); ++n) {
        // The copy holds exactly n bytes, starting with none at all, so each cut falls at a
        // different point of a header or payload.
        const Bytes cut(body.begin(), body.begin() + static_cast<long>(n));
        cluster.Parse(cut.data(), cut.size());
        for (const MKVFrameRecord& f : cluster.Frames()) {
            // A frame that is cut off may be dropped or shortened, but it must not reach beyond
            // the n bytes supplied.
            EXPECT_LE(f.position + f.size, n);
        }
    }
}

}  // namespace
