// The ASF packet walk over hand-made packets (error correction data,
// single and multiple payloads, compressed and broken replicated data,
// padding), and the file parser's answers to files it cannot read.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "asf_test_util.h"
#include "file_test_util.h"
#include "streamparser/asf_file.h"
#include "streamparser/sp_result.h"
#include "streamparser/stream_type.h"
#include "testsupport/files.h"

using namespace Korvex::StreamParser;
using filetest::Bytes;
using namespace asf_test;

namespace {

// Checks ParseAsfPacket on single packets built byte by byte, and the ASF file parser on whole
// files built by MakeAsf. The packet tests go through Walk, which places each packet at file
// position 5000, so that expected positions are 5000 plus an offset in the packet. The file tests
// write to a temporary directory, index with ParseFile, and compare the collected frames and those
// from GetFrameByIndex with the pictures that went in. Pictures and PrivatePicture supply these,
// with sizes and fill bytes that show a mixed-up or cut frame.
std::vector<ASFPayloadInfo> Walk(const Bytes& packet, bool* ok = nullptr)
{
    std::vector<ASFPayloadInfo> payloads;
    const bool result = ParseAsfPacket(packet.data(), static_cast<uint32_t>(packet.size()), 5000, &payloads);
    if (ok != nullptr) {
        *ok = result;
    }
    return payloads;
}

}  // namespace

TEST(AsfPacketWalk, SinglePayloadLengthFromThePacketSize)
{
    // Error correction data (3 bytes), padding as a byte (100), send time
    // and duration: 9 bytes of parsing information, 15 of payload header.
    Bytes p = {0x82, 0, 0, 0x08, 0x5D, 100};
    Le(p, 1234, 4);
    Le(p, 0, 2);
    // In the stream byte 0x81 the low bits give stream 1 and the top bit marks a key frame. The
    // object size of 3073 equals the payload length worked out below, so this payload holds its
    // whole object.
    PayloadHeader(p, 0x81, 7, 0, 3073, 80);
    // Only the packet size ends a single payload, since no length is stored with it: 3200 - 3 - 9
    // - 15 - 100 = 3073 bytes.
    p.resize(3200, 0xAB);
    bool ok = false;
    const auto payloads = Walk(p, &ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(1u, payloads.size());
    EXPECT_EQ(5000 + 27, payloads[0].position);
    EXPECT_EQ(3200u - 100 - 9 - 15 - 3, payloads[0].payloadLength);
    EXPECT_EQ(1u, payloads[0].streamNumber);
    EXPECT_EQ(1u, payloads[0].keyFrame);
    EXPECT_EQ(7u, payloads[0].mediaObjectNumber);
    EXPECT_EQ(3073u, payloads[0].mediaObjectSize);
    EXPECT_EQ(80u, payloads[0].presentationTime);

    // Without error correction data the first byte is the length flags.
    Bytes q(p.begin() + 3, p.end());
    // Dropping three leading bytes moves the payload from 5027 to 5024, but leaves its length at
    // 3073, because the packet itself is three bytes shorter.
    const auto again = Walk(q, &ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(1u, again.size());
    EXPECT_EQ(5000 + 24, again[0].position);
    EXPECT_EQ(3200u - 3 - 100 - 9 - 15, again[0].payloadLength);
}

TEST(AsfPacketWalk, MultiplePayloadsWithWordLengths)
{
    Bytes p = {0x82, 0, 0, 0x09, 0x5D, 0};  // multiple payloads, padding byte 0
    Le(p, 0, 4);
    Le(p, 0, 2);
    // The low six bits hold the payload count and the top two the width of the length fields: 0x83
    // is binary 10 000011, so words and three payloads.
    p.push_back(0x83);  // three payloads, lengths as words
    const uint32_t lengths[3] = {100, 7, 300};
    for (int i = 0; i < 3; ++i) {
        // The middle payload goes to stream 2, which shows that the stream number is read for each
        // payload and not once for the packet.
        PayloadHeader(p, static_cast<uint8_t>(i == 1 ? 2 : 1), static_cast<uint8_t>(i), 0, lengths[i], 40u * i);
        Le(p, lengths[i], 2);
        // Each payload is filled with its own number, so the byte at a reported position tells
        // which payload it belongs to.
        p.insert(p.end(), lengths[i], static_cast<uint8_t>(i));
    }
    const size_t used = p.size();
    // The padding length stands near the start of the packet but is settled last, so its byte is
    // written over once the 50 bytes have been added.
    p.resize(used + 50, 0);
    p[5] = 50;  // the rest is padding
    bool ok = false;
    const auto payloads = Walk(p, &ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(3u, payloads.size());
    // The first payload starts behind error correction data, parsing information, the count byte,
    // its header and its length word, at 5030. Each next one lies the payload length plus 17
    // further on: 5147, then 5171.
    int64_t at = 5000 + 3 + 9 + 1 + 15 + 2;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lengths[i], payloads[i].payloadLength);
        EXPECT_EQ(at, payloads[i].position);
        EXPECT_EQ(p[size_t(at - 5000)], static_cast<uint8_t>(i));
        at += lengths[i] + 15 + 2;
    }
    EXPECT_EQ(2u, payloads[1].streamNumber);
}

TEST(AsfPacketWalk, BrokenPacketsEndTheirWalkInsideThePacket)
{
    // replicated is the length byte of the replicated data. A value of 1 marks a compressed
    // payload, which is passed over without an error, while 0 and 4 leave too little for the
    // object size and time and fail the walk.
    struct Case {
        const char* name;
        uint8_t replicated;
        uint8_t padding;
        bool ok;
        size_t payloads;
    } cases[] = {
        {"compressed payload", 1, 0, true, 0},
        {"replicated data too short", 4, 0, false, 0},
        {"no replicated data", 0, 0, false, 0},
        {"padding past the packet", 8, 250, false, 0},
        {"sound", 8, 0, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes p = {0x82, 0, 0, 0x08, 0x5D, c.padding};
        Le(p, 0, 4);
        Le(p, 0, 2);
        p.push_back(0x02);
        p.push_back(1);
        Le(p, 0, 4);
        p.push_back(c.replicated);
        // The fields so far take 19 bytes. The rest is filled up to 200, so the sound case finds
        // eight replicated bytes and a payload of 173, while a padding of 250 exceeds the whole
        // packet.
        p.resize(200, 0x11);
        // Starts as the opposite of the expected answer, so the check below passes only if the
        // walk's result really arrived.
        bool ok = !c.ok;
        EXPECT_EQ(c.payloads, Walk(p, &ok).size());
        EXPECT_EQ(c.ok, ok);
    }
    // A stated packet length shorter than the fields before it.
    Bytes p = {0x82, 0, 0, 0x48, 0x5D, 4, 0};  // packet length as a word: 4
    // The buffer is far longer than the stated four bytes, so only the stated length can make the
    // walk fail.
    p.resize(100, 0);
    bool ok = true;
    EXPECT_TRUE(Walk(p, &ok).empty());
    EXPECT_FALSE(ok);
    // 0x82 announces two bytes of error correction data, but the packet ends right after it.
    EXPECT_TRUE(Walk(Bytes{0x82}, &ok).empty());
    EXPECT_FALSE(ok);
}

TEST(AsfFile, FilesItCannotReadGiveFormatErrors)
{
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_asf"));
    const uint8_t header[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
    // A header object takes 30 bytes before its first child: GUID 16, size 8, count 4 and two
    // reserved. A size of 10 is thus too small for itself, and 30 is a valid but empty header,
    // without the properties that state a packet size.
    struct Case {
        const char* name;
        uint64_t headerSize;
        bool dataGuid;
    } cases[] = {
        {"header larger than the file", 1ull << 32, true},
        {"header below its own size", 10, true},
        {"no packet size", 30, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes f(header, header + 16);
        // The 64-bit size is written as two halves, low one first. For 1ull << 32 the low half is
        // zero, so a parser that looked at 32 bits alone would see a size of 0.
        Le(f, static_cast<uint32_t>(c.headerSize), 4);
        Le(f, static_cast<uint32_t>(c.headerSize >> 32), 4);
        Le(f, 0, 4);
        f.push_back(1);
        f.push_back(2);
        f.resize(400, 0);
        const auto path = dir.path() / "f.asf";
        testsupport::writeFile(path, f);
        std::unique_ptr<IFileAnalzyer> parser(CreateFileAnalyzerByType(SP_STREAM_ASF));
        filetest::CIndexCollector collector;
        EXPECT_EQ(SP_ERR_FORMAT, parser->ParseFile(CreateFileManipulate(path.string().c_str(), 0), &collector));
        // A file refused for its format must not report file information, nor leave entries in the
        // index.
        EXPECT_EQ(0, collector.infoCalls);
        // Starts at -1, so the 0 expected below must have been written by the call.
        int32_t count = -1;
        parser->GetIndexCount(-1, &count);
        EXPECT_EQ(0, count);
    }
    std::unique_ptr<IFileAnalzyer> parser(CreateFileAnalyzerByType(SP_STREAM_ASF));
    // An empty file handle is a mistake of the caller and gets an error of its own, apart from the
    // format error for unreadable content.
    EXPECT_EQ(SP_ERR_ARGUMENT, parser->ParseFile(CSPSmartPtr<IFileManipulate>(), nullptr));
}

namespace {

// Makes n pictures that look like H.264: a start code, then 0x65 for every tenth and 0x41 for the
// others. Sizes run from 120 to 719 bytes, as 120 + (i * 37) % 600, so picture 3 has 231 bytes and
// picture 16 has 712. With 229 payload bytes in a 256-byte packet, pictures take one to four
// packets.
std::vector<Bytes> Pictures(size_t n)
{
    std::vector<Bytes> pictures;
    for (size_t i = 0; i < n; ++i) {
        Bytes p = {0, 0, 0, 1, static_cast<uint8_t>(i % 10 == 0 ? 0x65 : 0x41)};
        p.resize(120 + (i * 37) % 600, static_cast<uint8_t>(i));
        pictures.push_back(p);
    }
    return pictures;
}

}  // namespace

TEST(AsfFile, ObjectsOverSeveralPacketsAndTheLastOneComeWhole)
{
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_asf"));
    const auto pictures = Pictures(30);
    const auto path = dir.path() / "v.asf";
    testsupport::writeFile(path, MakeAsf(pictures));
    std::unique_ptr<IFileAnalzyer> parser(CreateFileAnalyzerByType(SP_STREAM_ASF));
    filetest::CIndexCollector collector;
    ASSERT_EQ(SP_OK, parser->ParseFile(CreateFileManipulate(path.string().c_str(), 0), &collector));
    ASSERT_EQ(pictures.size(), collector.indexed.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& got = collector.indexed[i];
        EXPECT_EQ(pictures[i], got.bytes);
        EXPECT_EQ(i % 10 == 0 ? 0u : 1u, got.frame.frameSubType);
        // MakeAsf gives picture n the time n * 40 milliseconds.
        EXPECT_EQ(static_cast<uint32_t>(i * 40), got.frame.timeStamp);
        EXPECT_EQ(25, got.frame.frameRate);
        EXPECT_EQ(4u, got.frame.encodeType);
        EXPECT_EQ(320, got.frame.width);
    }
    EXPECT_EQ(30u, collector.fileInfo.videoCount);
    // Pictures 0, 10 and 20 are the key frames.
    EXPECT_EQ(3u, collector.fileInfo.keyFrameCount);

    // A piece that no longer belongs to its picture loses that picture
    // only: the fourth picture's second packet says another object.
    Bytes cut = MakeAsf(pictures);
    // The packets begin behind the header object's 30 bytes, the file properties (104), the stream
    // properties (129) and the 50 bytes that open the data object, at 313.
    const size_t packetsStart = 30 + 104 + 129 + 50;
    // Pictures 0 to 2 fit in one packet each and picture 3 needs two, so packet 4 holds its second
    // piece. Adding 3 + 9 + 1 passes error correction data, parsing information and stream byte to
    // reach the object number, which changes from 3 to 67.
    cut[packetsStart + 4 * 256 + 3 + 9 + 1] ^= 0x40;
    std::unique_ptr<IFileAnalzyer> second(CreateFileAnalyzerByType(SP_STREAM_ASF));
    const auto damaged = dir.path() / "d.asf";
    testsupport::writeFile(damaged, cut);
    filetest::CIndexCollector partial;
    ASSERT_EQ(SP_OK, second->ParseFile(CreateFileManipulate(damaged.string().c_str(), 0), &partial));
    ASSERT_EQ(pictures.size() - 1, partial.indexed.size());
    EXPECT_EQ(pictures[2], partial.indexed[2].bytes);
    // With picture 3 gone, every later picture moves down by one, so picture 4 stands at index 3.
    EXPECT_EQ(pictures[4], partial.indexed[3].bytes);
}

// Frames are read back while the indexing thread is still at work.
TEST(AsfFile, ReadBackWhileIndexingRuns)
{
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_asf"));
    // The object number in a packet is a single byte, so with 3000 pictures it wraps round many
    // times and numbers repeat.
    const auto pictures = Pictures(3000);
    const auto path = dir.path() / "t.asf";
    testsupport::writeFile(path, MakeAsf(pictures));
    std::unique_ptr<IFileAnalzyer> parser(CreateFileAnalyzerByType(SP_STREAM_ASF));
    std::atomic<bool> done{false};
    // No callback is given here: the reading side learns of new frames only by asking for the
    // count.
    std::thread indexing([&] {
        parser->ParseFile(CreateFileManipulate(path.string().c_str(), 0), nullptr);
        done = true;
    });
    size_t checked = 0;
    // Failures end the loop through this flag and not through an ASSERT. An ASSERT would return
    // from the test while the thread is still joinable, and destroying such a thread ends the
    // program.
    bool equal = true;
    for (bool last = false; !last && equal;) {
        // done is read before the count. Once it is true the index is complete, and the pass that
        // follows takes all that is left. Read the other way round, frames added between the two
        // reads could be missed.
        last = done;
        int32_t count = 0;
        parser->GetIndexCount(-1, &count);
        // Goes on where the last pass stopped, so each frame is read back once, however often the
        // count is asked for.
        for (int32_t i = static_cast<int32_t>(checked); i < count && equal; ++i) {
            SPIndexInfo index{};
            SPFrameInfo frame{};
            equal = parser->GetFrameByIndex(i, &index, &frame) == SP_OK &&
                    pictures.at(static_cast<size_t>(i)) == Bytes(frame.frame, frame.frame + frame.frameLength);
            EXPECT_TRUE(equal) << i;
            checked = static_cast<size_t>(i) + 1;
        }
    }
    // The thread uses parser, path and done by reference, so it has to end before they go out of
    // scope.
    indexing.join();
    EXPECT_EQ(pictures.size(), checked);
}

TEST(AsfFile, StopEndsTheWalkAndTheSummaryStillComes)
{
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_asf"));
    const auto path = dir.path() / "s.asf";
    testsupport::writeFile(path, MakeAsf(Pictures(20)));
    std::unique_ptr<IFileAnalzyer> parser(CreateFileAnalyzerByType(SP_STREAM_ASF));
    // Stop comes before ParseFile here, and the request must still hold when parsing begins.
    // Parsing then succeeds with no frames, gives its summary once and reports full progress.
    parser->Stop();
    filetest::CIndexCollector collector;
    ASSERT_EQ(SP_OK, parser->ParseFile(CreateFileManipulate(path.string().c_str(), 0), &collector));
    EXPECT_TRUE(collector.indexed.empty());
    EXPECT_EQ(1, collector.infoCalls);
    int32_t percent = -1;
    EXPECT_EQ(SP_OK, parser->GetProgress(&percent));
    EXPECT_EQ(100, percent);
}

namespace {

// Overwrites four bytes in place, low byte first, where Le appends. There is no bounds check: at +
// 4 must not exceed the size of b.
void Put32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// A camera picture behind a private header: a group header (key pictures
// only) and a 20-byte frame header of the given kind.
Bytes PrivatePicture(bool key, uint16_t kind, const Bytes& data)
{
    Bytes out;
    if (key) {
        // The group header has a fixed 48 bytes, and tests that look for the picture's body skip
        // exactly that many on key pictures.
        Bytes g(48, 0);
        Put32(g, 0, 1);
        Put32(g, 12, 0x1000);
        Put32(g, 16, 4096 + 1);
        // Width goes in the low 16 bits and height in the high 16, which is where the 320 and 240
        // the test expects come from.
        Put32(g, 20, 320u | (240u << 16));
        Put32(g, 24, 0x1001);
        Put32(g, 28, 4096 + 25);
        out = g;
    }
    Bytes f(20, 0);
    f[0] = static_cast<uint8_t>(kind);
    f[1] = static_cast<uint8_t>(kind >> 8);
    // The data length fills the last four of the 20 bytes, so the picture data starts right behind
    // this field.
    Put32(f, 16, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), f.begin(), f.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace

TEST(AsfFile, CameraPicturesBehindAPrivateHeader)
{
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_asf"));
    const auto data = Pictures(12);
    std::vector<Bytes> pictures;
    std::vector<bool> keys;
    for (size_t i = 0; i < data.size(); ++i) {
        // Every sixth picture is a key, unlike the every tenth of MakeAsf's default, so the flags
        // are passed to it explicitly.
        keys.push_back(i % 6 == 0);
        pictures.push_back(PrivatePicture(keys.back(), keys.back() ? 0x1003 : 0x1004, data[i]));
    }
    // A frame header of no known kind: that picture only is lost.
    const size_t broken = 8;
    // Picture 8 is no key, so it has no group header and its first byte is the low byte of the
    // kind: 0x1004 becomes 0x1077. In a key picture this byte would belong to the group header.
    pictures[broken][0] = 0x77;
    const auto path = dir.path() / "p.asf";
    testsupport::writeFile(path, MakeAsf(pictures, 256, "hkh4", keys));
    std::unique_ptr<IFileAnalzyer> parser(CreateFileAnalyzerByType(SP_STREAM_ASF));
    filetest::CIndexCollector collector;
    ASSERT_EQ(SP_OK, parser->ParseFile(CreateFileManipulate(path.string().c_str(), 0), &collector));
    ASSERT_EQ(pictures.size() - 1, collector.indexed.size());
    // k counts indexed frames and i the pictures written. They part at the broken picture, so
    // picture 9 is frame 8.
    size_t k = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        if (i == broken) {
            continue;
        }
        SCOPED_TRACE(i);
        const auto& got = collector.indexed[k];
        EXPECT_EQ(pictures[i], got.bytes);
        EXPECT_EQ(keys[i] ? 0u : 1u, got.frame.frameSubType);
        EXPECT_EQ(129u, got.frame.encodeType);
        EXPECT_EQ(320, got.frame.width);
        EXPECT_EQ(240, got.frame.height);
        EXPECT_EQ(25, got.frame.frameRate);
        // The body: the frame header and its data, behind the group header.
        const int32_t bodyAt = keys[i] ? 48 : 0;
        EXPECT_EQ(static_cast<int32_t>(pictures[i].size()) - bodyAt, got.frame.bodyLength);
        SPIndexInfo index{};
        SPFrameInfo frame{};
        ASSERT_EQ(SP_OK, parser->GetFrameByIndex(static_cast<int32_t>(k), &index, &frame));
        EXPECT_EQ(pictures[i], Bytes(frame.frame, frame.frame + frame.frameLength));
        // The frame pointer covers the group header and the body pointer does not, so both views
        // are compared.
        EXPECT_EQ(Bytes(pictures[i].begin() + bodyAt, pictures[i].end()),
                  Bytes(frame.body, frame.body + frame.bodyLength));
        ++k;
    }

    // Pictures that are neither a program stream nor behind a private
    // header are taken as they stand.
    const auto plain = dir.path() / "q.asf";
    testsupport::writeFile(plain, MakeAsf(data, 256, "HKH4"));
    std::unique_ptr<IFileAnalzyer> second(CreateFileAnalyzerByType(SP_STREAM_ASF));
    filetest::CIndexCollector asIs;
    ASSERT_EQ(SP_OK, second->ParseFile(CreateFileManipulate(plain.string().c_str(), 0), &asIs));
    ASSERT_EQ(data.size(), asIs.indexed.size());
    for (size_t i = 0; i < data.size(); ++i) {
        EXPECT_EQ(data[i], asIs.indexed[i].bytes);
        // The same kind of stream gives 130 when the private header is not found and 129 when it
        // is, which is how the two cases are told apart here.
        EXPECT_EQ(130u, asIs.indexed[i].frame.encodeType);
    }

    // The kind is learnt from the first picture that shows one; pictures
    // before it stay as they were indexed, also when read back.
    std::vector<Bytes> mixed = {data[0], data[1], pictures[0], pictures[1]};
    const auto late = dir.path() / "l.asf";
    testsupport::writeFile(late, MakeAsf(mixed, 256, "HKH4", {true, false, true, false}));
    std::unique_ptr<IFileAnalzyer> third(CreateFileAnalyzerByType(SP_STREAM_ASF));
    filetest::CIndexCollector learnt;
    ASSERT_EQ(SP_OK, third->ParseFile(CreateFileManipulate(late.string().c_str(), 0), &learnt));
    ASSERT_EQ(mixed.size(), learnt.indexed.size());
    for (size_t i = 0; i < mixed.size(); ++i) {
        SCOPED_TRACE(i);
        const int32_t bodyAt = i == 2 ? 48 : 0;
        EXPECT_EQ(i < 2 ? 130u : 129u, learnt.indexed[i].frame.encodeType);
        SPIndexInfo index{};
        SPFrameInfo frame{};
        // By now the parser has learnt the private header. Reading frames 0 and 1 must still treat
        // them as plain pictures, with a body that starts at their first byte.
        ASSERT_EQ(SP_OK, third->GetFrameByIndex(static_cast<int32_t>(i), &index, &frame));
        EXPECT_EQ(mixed[i], Bytes(frame.frame, frame.frame + frame.frameLength));
        EXPECT_EQ(Bytes(mixed[i].begin() + bodyAt, mixed[i].end()), Bytes(frame.body, frame.body + frame.bodyLength));
    }
}

// A small H.264 key frame is kept as the parameter sets for the key frames
// after it; a key frame before it stays without them, whatever the order
// of reads.
TEST(AsfFile, ParameterSetFrameHoldsForLaterFramesOnly)
{
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_asf"));
    auto picture = [](size_t n, uint8_t type, uint8_t fill) {
        Bytes p = {0, 0, 0, 1, type};
        p.resize(n, fill);
        return p;
    };
    // The 60-byte picture of type 0x67 is the parameter set frame. It stands between two key
    // frames, so the first must come back unchanged and the third with the sets in front.
    const std::vector<Bytes> pictures = {picture(150, 0x65, 1), picture(60, 0x67, 2), picture(150, 0x65, 3),
                                         picture(120, 0x41, 4)};
    const auto path = dir.path() / "ps.asf";
    testsupport::writeFile(path, MakeAsf(pictures, 256, "H264", {true, true, true, false}));
    std::unique_ptr<IFileAnalzyer> parser(CreateFileAnalyzerByType(SP_STREAM_ASF));
    filetest::CIndexCollector collector;
    ASSERT_EQ(SP_OK, parser->ParseFile(CreateFileManipulate(path.string().c_str(), 0), &collector));
    ASSERT_EQ(pictures.size(), collector.indexed.size());
    // The expected third frame is 60 + 150 = 210 bytes long. The parameter set frame itself is
    // still reported as a frame of its own.
    Bytes withSets = pictures[1];
    withSets.insert(withSets.end(), pictures[2].begin(), pictures[2].end());
    Bytes marked = pictures[3];
    marked[3] = 0x61;
    const std::vector<Bytes> want = {pictures[0], pictures[1], withSets, marked};
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(want[i], collector.indexed[i].bytes) << i;
    }
    // Reads run from last to first, so frame 0 is fetched after frames that use the sets. Testing
    // i before lowering it ends the loop at 0 without wrapping the unsigned counter in the body.
    for (size_t i = want.size(); i-- > 0;) {
        SPIndexInfo index{};
        SPFrameInfo frame{};
        ASSERT_EQ(SP_OK, parser->GetFrameByIndex(static_cast<int32_t>(i), &index, &frame));
        EXPECT_EQ(want[i], Bytes(frame.frame, frame.frame + frame.frameLength)) << i;
    }
}
