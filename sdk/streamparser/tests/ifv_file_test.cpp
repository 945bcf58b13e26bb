// The IFV file parser on IFV files the test writes around three H.264
// frames from ffmpeg: header objects, a frame table of kinds 3, 1, 1 and
// time unit 1000; broken headers and tables; an index callback that refuses
// frames; a file cut after indexing.
#include "streamparser/ifv_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "file_test_util.h"
#include "streamparser/file_parse_base.h"
#include "streamparser/sp_result.h"
#include "streamparser/stream_type.h"
#include "testsupport/files.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"

using namespace Korvex::StreamParser;
using Bytes = std::vector<uint8_t>;

namespace {

// Writes the first three parts low byte first and d high byte first, 16 bytes in all. A b of
// 0xCADF goes out as DF CA, while the top byte of d, 0xA4 in the table's identifier, lands at
// position 8.
Bytes Guid(uint32_t a, uint16_t b, uint16_t c, uint64_t d) {
    Bytes g;
    for (int i = 0; i < 4; ++i) g.push_back(static_cast<uint8_t>(a >> (8 * i)));
    for (int i = 0; i < 2; ++i) g.push_back(static_cast<uint8_t>(b >> (8 * i)));
    for (int i = 0; i < 2; ++i) g.push_back(static_cast<uint8_t>(c >> (8 * i)));
    for (int i = 7; i >= 0; --i) g.push_back(static_cast<uint8_t>(d >> (8 * i)));
    return g;
}

// Overwrites four existing bytes, low byte first, without growing the vector or checking its
// length, so at + 4 must not exceed its size. 1000 is stored as E8 03 00 00.
void Put32(Bytes* b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The size at offset 16 counts the whole object, identifier included; bytes a caller does not fill
// in later stay zero. size must be at least 20, or the two writes would run past the buffer.
Bytes Object(const Bytes& guid, size_t size) {
    Bytes o(size, 0);
    std::copy(guid.begin(), guid.end(), o.begin());
    Put32(&o, 16, static_cast<uint32_t>(size));
    return o;
}

// offset counts from the start of the file, not from the table. A kind of 3 must come back as
// frame subtype 0, a kind of 1 as subtype 1.
struct Entry {
    uint32_t offset;
    uint32_t length;
    uint32_t time;
    uint32_t kind;
};

// Puts a 48-byte head in front of 28-byte entries, so three entries make 48 + 84 = 132 bytes.
// chunkSize replaces the length Object has just stored at offset 16, which lets a caller state a
// size that disagrees with the real one.
Bytes Table(const std::vector<Entry>& entries, uint32_t chunkSize) {
    Bytes t = Object(Guid(0x1806D474, 0xCADF, 0x4509, 0xA4BA9AABCB96AAE8ULL), 48 + 28 * entries.size());
    Put32(&t, 16, chunkSize);
    Put32(&t, 28, static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const size_t at = 48 + 28 * i;
        Put32(&t, at, entries[i].offset);
        Put32(&t, at + 4, entries[i].length);
        Put32(&t, at + 8, entries[i].time);
        Put32(&t, at + 20, entries[i].kind);
    }
    return t;
}

// Header objects, then the frames, then one table over them (tables end
// where the file does).
Bytes MakeIfv(const std::vector<Bytes>& frames, const std::vector<uint32_t>& kinds, int64_t chunkSize = -1,
              bool badGuid = false) {
    // The four header objects take 68 + 56 + 48 + 28 = 200 bytes, so the table starts at 200.
    // BrokenFiles cuts and patches at offsets built on that number; if a size changes here, they
    // have to move too.
    Bytes h1 = Object(Guid(0xABD3D211, 0xA9BA, 0x11CF, 0x8EE600C00C205365ULL), 68);
    // One flipped bit makes the first identifier unknown while lengths and offsets stay right, so
    // a parse error can be put down to the identifier.
    if (badGuid) {
        h1[0] ^= 1;
    }
    Bytes h2 = Object(Guid(0x86D15241, 0x311D, 0x11D0, 0xA3A400A0C90348F6ULL), 56);
    Put32(&h2, 20, 1000);
    std::memcpy(h2.data() + 36, "H264", 4);
    Bytes h3 = Object(Guid(0x4B1ACBE3, 0x100B, 0x11D0, 0xA39B00A0C90348F6ULL), 48);
    std::memcpy(h3.data() + 32, "PCMA", 4);
    Bytes h4 = Object(Guid(0x4CFEDB20, 0x75F6, 0x11CF, 0x9C0F00A0C90349CBULL), 28);
    Bytes file;
    for (const Bytes* h : {&h1, &h2, &h3, &h4}) file.insert(file.end(), h->begin(), h->end());
    // Frames go in front of the header's end: the table comes first.
    std::vector<Entry> entries;
    const size_t tableAt = file.size();
    // The entries need frame offsets before the table exists, so its size is added in advance:
    // with three frames the first lands at 200 + 132 = 332 and each later one directly behind its
    // predecessor.
    size_t at = tableAt + 48 + 28 * frames.size();
    for (size_t i = 0; i < frames.size(); ++i) {
        entries.push_back(Entry{static_cast<uint32_t>(at), static_cast<uint32_t>(frames[i].size()),
                                static_cast<uint32_t>(40000 * i), kinds[i]});
        at += frames[i].size();
    }
    // A negative chunkSize asks for the true value, the table plus the frames behind it. Zero is
    // taken as given, so a test can write a chunk size of 0.
    Bytes table = Table(entries, static_cast<uint32_t>(chunkSize >= 0 ? chunkSize : int64_t(at - tableAt)));
    file.insert(file.end(), table.begin(), table.end());
    for (const Bytes& f : frames) file.insert(file.end(), f.begin(), f.end());
    Put32(&file, 60, static_cast<uint32_t>(tableAt));  // tables end: the last one starts here
    return file;
}

// Three access units (I P P) of a 64x48 clip, split at their delimiters.
std::vector<Bytes> H264Frames(const testsupport::TempDir& dir) {
    const auto path = dir.path() / "c.h264";
    testsupport::capture(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -frames:v 3 -c:v "
        "libx264 -g 3 -bf 0 -x264-params aud=1 -f h264 '" +
        path.string() + "' 2>&1");
    const Bytes all = testsupport::readFile(path);
    std::vector<Bytes> frames;
    // A four-byte start code followed by a NAL unit of type 9, the delimiter aud=1 asks for, opens
    // a new frame; the byte at p then goes to the newest frame. Bytes ahead of the first delimiter
    // are dropped.
    for (size_t p = 0; p + 5 <= all.size(); ++p) {
        if (all[p] == 0 && all[p + 1] == 0 && all[p + 2] == 0 && all[p + 3] == 1 &&
            (all[p + 4] & 0x1F) == 9) {
            frames.emplace_back();
        }
        if (!frames.empty()) {
            frames.back().push_back(all[p]);
        }
    }
    // The loop needs five bytes from p and so stops short of the end: with 100 bytes the last p is
    // 95, and bytes 96 to 99 are added here. Having a frame also proves that at least four bytes
    // exist.
    if (!frames.empty()) {
        frames.back().insert(frames.back().end(), all.end() - 4, all.end());
    }
    return frames;
}

class CRefuseFirst : public filetest::CIndexCollector {
public:
    // The record is stored before the size is tested, so the first call sees 1 and returns -1, and
    // later calls return 0. Without the null check, a missing frame with a non-zero length would
    // be read through a null pointer.
    int32_t OnIndex(SPIndexInfo* index, SPFrameInfo* frame) override {
        // Frames indexed after the refusal carry no bytes.
        indexed.push_back(filetest::Indexed{
            *index, *frame,
            frame->frame != nullptr ? Bytes(frame->frame, frame->frame + frame->frameLength) : Bytes()});
        return indexed.size() == 1 ? -1 : 0;
    }
};

class IfvFile : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::haveProgram("ffmpeg")) {
            QZ_SKIP_WITHOUT_PEER("ffmpeg not installed");
        }
        ASSERT_TRUE(dir.make("qz_ifvfile"));
        frames = H264Frames(dir);
        // The tests use frames[0] to frames[2] with three kinds, so any other count has to end the
        // test before its body runs.
        ASSERT_EQ(3u, frames.size());
    }
    // Each call overwrites t.ifv and replaces the parser, so a loop over several files starts
    // fresh every time. The parser stays in the fixture because tests call GetFrameByIndex on it
    // after parsing.
    int32_t Parse(const Bytes& file, filetest::CIndexCollector* collector) {
        path = dir.path() / "t.ifv";
        testsupport::writeFile(path, file);
        parser.reset(CreateFileAnalyzerByType(SP_STREAM_IFV));
        return parser->ParseFile(CreateFileManipulate(path.string().c_str(), 0), collector);
    }
    // Members are destroyed in reverse order, so a parser that still holds the file open lets go
    // of it before dir is destroyed.
    testsupport::TempDir dir;
    std::vector<Bytes> frames;
    std::filesystem::path path;
    std::unique_ptr<IFileAnalzyer> parser;
};

}  // namespace

TEST_F(IfvFile, ThreeEntriesOneKeyFrame) {
    filetest::CIndexCollector collector;
    ASSERT_EQ(SP_OK, Parse(MakeIfv(frames, {3, 1, 1}), &collector));
    ASSERT_EQ(3u, collector.indexed.size());
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& f = collector.indexed[i].frame;
        EXPECT_EQ(1u, f.frameType);
        EXPECT_EQ(i == 0 ? 0u : 1u, f.frameSubType);
        EXPECT_EQ(4u, f.encodeType);
        EXPECT_EQ(SP_STREAM_IFV, static_cast<int>(f.streamType));
        // The table holds the times 0, 40000 and 80000; with the time unit of 1000 in the second
        // header object they must come out as 0, 40 and 80.
        EXPECT_EQ(40u * i, f.timeStamp);
        // MakeIfv writes no picture size into the header objects, so 64x48 has to come from the
        // H.264 data.
        EXPECT_EQ(64, f.width);
        EXPECT_EQ(48, f.height);
        EXPECT_EQ(frames[i], collector.indexed[i].bytes);
        SPIndexInfo index{};
        SPFrameInfo frame{};
        ASSERT_EQ(SP_OK, parser->GetFrameByIndex(static_cast<int32_t>(i), &index, &frame));
        EXPECT_EQ(frames[i], Bytes(frame.frame, frame.frame + frame.frameLength));
    }
    EXPECT_EQ(1, collector.infoCalls);
    EXPECT_EQ(3u, collector.fileInfo.videoCount);
    EXPECT_EQ(3u, collector.fileInfo.frameCount);
    EXPECT_EQ(1u, collector.fileInfo.keyFrameCount);
    int32_t progress = 0;
    parser->GetProgress(&progress);
    EXPECT_EQ(100, progress);
    // PCMA, at offset 32 of the third header object, is the file's audio code, and 14 is the
    // number it must map to. The cast relies on the factory making a CIfvFile for SP_STREAM_IFV.
    EXPECT_EQ(14, static_cast<CIfvFile*>(parser.get())->AudioEncodeType());
}

TEST_F(IfvFile, BrokenFiles) {
    const Bytes whole = MakeIfv(frames, {3, 1, 1});
    // infoCalls separates the stages: 0 when the header objects fail, 1 once they have been
    // accepted. A cut at 100 falls inside the second object, 200 ends just before the table, and
    // 230 leaves 30 of the table head's 48 bytes. A chunk size of 20 is below the 132 bytes the
    // table needs.
    struct Shape {
        const char* name;
        Bytes file;
        int32_t result;
        size_t frames;
        int infoCalls;
    } shapes[] = {
        {"first_guid", MakeIfv(frames, {3, 1, 1}, 0, true), SP_ERR_FORMAT, 0, 0},
        {"chunk_size_zero", MakeIfv(frames, {3, 1, 1}, 0), SP_ERR_FORMAT, 0, 1},
        {"chunk_size_below_its_entries", MakeIfv(frames, {3, 1, 1}, 20), SP_ERR_FORMAT, 0, 1},
        {"headers_only", Bytes(whole.begin(), whole.begin() + 200), SP_OK, 0, 1},
        {"table_cut", Bytes(whole.begin(), whole.begin() + 230), SP_ERR_READ, 0, 1},
        {"last_frame_cut", Bytes(whole.begin(), whole.end() - 1), SP_OK, 2, 1},
        {"header_cut", Bytes(whole.begin(), whole.begin() + 100), SP_ERR_FORMAT, 0, 0},
    };
    // An entry pointing past the end of the file is left out.
    Bytes past = MakeIfv(frames, {3, 1, 1});
    // 200 is the table, 48 its head, 28 the first entry and 4 the length field, so byte 280 holds
    // the second frame's length. The entries on either side must still be indexed, hence the count
    // of 2 below.
    Put32(&past, 200 + 48 + 28 + 4, 0x7FFFFFF0);
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.name);
        filetest::CIndexCollector collector;
        EXPECT_EQ(s.result, Parse(s.file, &collector));
        EXPECT_EQ(s.frames, collector.indexed.size());
        EXPECT_EQ(s.infoCalls, collector.infoCalls);
    }
    filetest::CIndexCollector collector;
    EXPECT_EQ(SP_OK, Parse(past, &collector));
    EXPECT_EQ(2u, collector.indexed.size());
}

TEST_F(IfvFile, ARefusedFrameStopsTheFrameReads) {
    CRefuseFirst collector;
    ASSERT_EQ(SP_OK, Parse(MakeIfv(frames, {3, 1, 1}), &collector));
    ASSERT_EQ(3u, collector.indexed.size());
    // The first frame was analysed before its callback refused it, so it has a width. Later
    // entries are still reported, and the refusal does not turn the result of ParseFile into an
    // error.
    EXPECT_EQ(64, collector.indexed[0].frame.width);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(nullptr, collector.indexed[i].frame.frame);
        EXPECT_EQ(0, collector.indexed[i].frame.width);
    }
    // Read-back still reads them.
    SPIndexInfo index{};
    SPFrameInfo frame{};
    ASSERT_EQ(SP_OK, parser->GetFrameByIndex(2, &index, &frame));
    EXPECT_EQ(frames[2], Bytes(frame.frame, frame.frame + frame.frameLength));
}

TEST_F(IfvFile, RangesNullCallbackAndACutFile) {
    std::unique_ptr<IFileAnalzyer> p(CreateFileAnalyzerByType(SP_STREAM_IFV));
    const Bytes file = MakeIfv(frames, {3, 1, 1});
    path = dir.path() / "r.ifv";
    testsupport::writeFile(path, file);
    filetest::CIndexCollector collector;
    EXPECT_EQ(SP_OK, p->ParseFileRange(CreateFileManipulate(path.string().c_str(), 0), &collector, 0, 1000));
    EXPECT_EQ(0u, collector.indexed.size());
    // The two missing arguments give different codes: a null callback SP_ERR_MEMORY, an empty file
    // pointer SP_ERR_ARGUMENT.
    EXPECT_EQ(SP_ERR_MEMORY, p->ParseFile(CreateFileManipulate(path.string().c_str(), 0), nullptr));
    EXPECT_EQ(SP_ERR_ARGUMENT, p->ParseFile(CSPSmartPtr<IFileManipulate>(), &collector));

    ASSERT_EQ(SP_OK, Parse(file, &collector));
    // Parse has set path to t.ifv, so this shortens the file the live parser has indexed, not
    // r.ifv. Frame 0 lies before the cut and still reads; frame 2 ends the file and loses bytes,
    // so it must fail instead of coming back short.
    testsupport::writeFile(path, Bytes(file.begin(), file.end() - 10));
    SPIndexInfo index{};
    SPFrameInfo frame{};
    EXPECT_EQ(SP_OK, parser->GetFrameByIndex(0, &index, &frame));
    EXPECT_EQ(SP_ERR_READ, parser->GetFrameByIndex(2, &index, &frame));
}
