// The file parsers whose frames need rework on read-back: KAER frames over
// several packets, KXPS packs of several PES packets, ZLAV bodies decrypted
// only with the key, AAC in AVI behind its ADTS header, and the old formats
// (an HB frame ends the parse). Every read-back equals what indexing
// reported; a file cut after indexing answers a read failure.
#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "es_test_util.h"
#include "file_test_util.h"
#include "kx_old_test_util.h"
#include "kxav_frames.h"
#include "streamparser/file_parse_base.h"
#include "streamparser/sp_aes.h"
#include "streamparser/sp_result.h"
#include "streamparser/stream_type.h"
#include "testsupport/files.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"

using namespace Korvex::StreamParser;
using namespace kx_old_test;
using es_test::Bytes;

namespace {

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Builds a packet with a 16-byte front: id in bytes 0 and 1, zeros up to byte 9, which holds kind,
// the length in bytes 10 and 11, then a 4-byte extension. The length counts the extension, so a
// payload of 4 bytes is written as 8 and the packet is 20 bytes long.
Bytes KaerPacket(uint16_t id, uint8_t kind, const Bytes& payload) {
    Bytes b;
    PutLe16(b, id);
    b.resize(9, 0);
    b.push_back(kind);
    // Kinds with the extension bit carry 4 more bytes before the payload.
    PutLe16(b, static_cast<uint32_t>(payload.size() + 4));
    es_test::Append(b, {0, 0, 0, 1});
    es_test::Append(b, payload);
    return b;
}

// Each test indexes a file, then reads frames back through the same parser. path stays known so
// that a test can overwrite the file under the parser, and bodies gathers the read-back bodies in
// index order.
class SpecialFiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.make("qz_special_files")); }

    // Writes the bytes to disk, makes a parser for the type and parses with the collector as
    // callback. A key is handed over before ParseFile; for a null key SetKey is not called. The
    // answer of ParseFile goes into result and is not checked here. The parser is returned because
    // read-backs need the index it holds.
    std::unique_ptr<IFileAnalzyer> Index(int type, const Bytes& file, filetest::CIndexCollector* collector,
                                         const uint8_t* key = nullptr, int keyLength = 0) {
        path = (dir.path() / "f.bin").string();
        testsupport::writeFile(path, file);
        std::unique_ptr<IFileAnalzyer> parser(CreateFileAnalyzerByType(type));
        EXPECT_TRUE(parser);
        if (key != nullptr) {
            EXPECT_EQ(SP_OK, parser->SetKey(1, key, keyLength));
        }
        result = parser->ParseFile(CreateFileManipulate(path.c_str(), 0), collector);
        return parser;
    }

    // Every frame read back equals what indexing reported, frame and body.
    void ExpectReadBackEqualsIndexing(IFileAnalzyer* parser, const filetest::CIndexCollector& collector) {
        for (size_t i = 0; i < collector.indexed.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& got = collector.indexed[i];
            SPIndexInfo index{};
            SPFrameInfo frame{};
            // The number of a frame is its place in the order of the callbacks, so i serves both
            // sides.
            ASSERT_EQ(SP_OK, parser->GetFrameByIndex(static_cast<int32_t>(i), &index, &frame));
            EXPECT_EQ(got.bytes, Bytes(frame.frame, frame.frame + frame.frameLength));
            EXPECT_EQ(got.frame.bodyLength, frame.bodyLength);
            bodies.emplace_back(frame.body, frame.body + frame.bodyLength);
        }
    }

    testsupport::TempDir dir;
    std::string path;
    int32_t result = -1;
    std::vector<Bytes> bodies;
};

}  // namespace

TEST_F(SpecialFiles, KaerFramesComeBackAsTheirPacketsAndJoinedPayloads) {
    // Three packets with id 7 make one frame: its bytes are all three packets with their headers,
    // its body only the 12 payload bytes.
    const Bytes a = KaerPacket(7, 0x80, {1, 2, 3, 4});
    const Bytes b = KaerPacket(7, 0x80, {5, 6, 7, 8});
    const Bytes c = KaerPacket(7, 0x80, {9, 10, 11, 12});
    // A packet whose length field is below its extension: no payload.
    Bytes shortPacket = KaerPacket(8, 0x80, {});
    // Byte 10 is the low byte of the length. 2 is less than the 4 extension bytes it should cover,
    // so a plain subtraction would give a payload of -2.
    shortPacket[10] = 2;
    const Bytes next = KaerPacket(9, 0x80, {13, 14});
    const Bytes last = KaerPacket(10, 0x80, {15});
    const Bytes file = Cat({a, b, c, shortPacket, next, last});
    filetest::CIndexCollector collector;
    auto parser = Index(SP_STREAM_KAER, file, &collector);
    ASSERT_GE(collector.indexed.size(), 3u);
    const auto& first = collector.indexed[0];
    EXPECT_EQ(Cat({a, b, c}), Bytes(first.bytes.begin(), first.bytes.begin() + first.frame.frameLength));
    ExpectReadBackEqualsIndexing(parser.get(), collector);
    ASSERT_FALSE(bodies.empty());
    EXPECT_EQ(Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), bodies[0]);

    // 40 bytes keep two of the three 20-byte packets, so frame 0 now runs past the end of the
    // file.
    testsupport::writeFile(path, Bytes(file.begin(), file.begin() + 40));
    SPIndexInfo index{};
    SPFrameInfo frame{};
    EXPECT_EQ(SP_ERR_READ, parser->GetFrameByIndex(0, &index, &frame));
}

TEST_F(SpecialFiles, KxpsPacksComeBackAsTheirPesPayloadsJoined) {
    const Bytes one(300, 0x11);
    const Bytes two(200, 0x22);
    const Bytes sound(64, 0x33);
    // one and two share a pack and the time stamp 9000 and so make one picture. The sound and the
    // later picture have packs of their own, which gives three frames from four payloads.
    const Bytes file =
        Cat({PackHeader(), StreamMap(320, 240, 25, 1, 0), Pes(0xE0, 9000, one), Pes(0xE0, 9000, two),
             PackHeader(), Pes(0xC0, 9000, sound), PackHeader(), Pes(0xE0, 12600, two)});
    filetest::CIndexCollector collector;
    auto parser = Index(SP_STREAM_KXPS, file, &collector);
    ASSERT_EQ(3u, collector.indexed.size());
    ExpectReadBackEqualsIndexing(parser.get(), collector);
    ASSERT_EQ(3u, bodies.size());
    EXPECT_EQ(Cat({one, two}), bodies[0]);
    EXPECT_EQ(sound, bodies[1]);
    EXPECT_EQ(two, bodies[2]);

    // 200 bytes end inside the 300-byte first payload, so the picture cannot be read whole.
    testsupport::writeFile(path, Bytes(file.begin(), file.begin() + 200));
    SPIndexInfo index{};
    SPFrameInfo frame{};
    EXPECT_EQ(SP_ERR_READ, parser->GetFrameByIndex(0, &index, &frame));
}

TEST_F(SpecialFiles, ZlavBodiesAreDecryptedOnlyWithTheKey) {
    const uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    CSPAes aes;
    ASSERT_TRUE(aes.SetKey(key, 16));
    Bytes file;
    std::vector<Bytes> plains;
    for (uint32_t k = 0; k < 4; ++k) {
        kxav::Spec s;
        s.type = k == 0 ? 0xFD : 0xFC;
        s.seq = k;
        const Bytes plain = kxav::body(120 + 16 * k, static_cast<uint8_t>(k));
        s.body = plain;
        // The 8 and the 64 are the start and length of the encrypted range and must match the
        // Encrypt call below. The other body bytes stay plain.
        s.ext = {0x95, 0, 8, 0, 64, 0, 0, 0};
        int capacity = 64;
        ASSERT_TRUE(aes.Encrypt(plain.data() + 8, 64, s.body.data() + 8, &capacity));
        Bytes f = kxav::make(s);
        // The same layout under ZLAV's magic words, the header sum made again.
        const uint8_t old = static_cast<uint8_t>(f[0] + f[1] + f[2] + f[3]);
        f[0] = 'Z';
        f[1] = 'L';
        f[2] = 'A';
        f[3] = 'V';
        // Byte 23 is a sum over the header that wraps at 256, so only the four changed letters
        // have to be exchanged in it. The new ones add up to 317, which is 61 in a byte.
        f[23] = static_cast<uint8_t>(f[23] - old + ('Z' + 'L' + 'A' + 'V'));
        // The last 8 bytes are the trailer, whose opening letters are replaced in small form; the
        // fourth is left as kxav::make wrote it.
        const size_t t = f.size() - 8;
        f[t] = 'z';
        f[t + 1] = 'l';
        f[t + 2] = 'a';
        file.insert(file.end(), f.begin(), f.end());
        plains.push_back(plain);
    }
    for (bool withKey : {false, true}) {
        SCOPED_TRACE(withKey);
        filetest::CIndexCollector collector;
        auto parser = Index(SP_STREAM_ZLAV, file, &collector, withKey ? key : nullptr, 16);
        ASSERT_EQ(4u, collector.indexed.size());
        for (int32_t k = 0; k < 4; ++k) {
            SPIndexInfo index{};
            SPFrameInfo frame{};
            ASSERT_EQ(SP_OK, parser->GetFrameByIndex(k, &index, &frame));
            const Bytes body(frame.body, frame.body + frame.bodyLength);
            // Taken straight from the file at the reported offset, to show that the stored body is
            // encrypted. Without the key the read-back must equal these bytes, with it the plain
            // ones.
            const Bytes stored(file.begin() + index.bodyOffset,
                               file.begin() + index.bodyOffset + frame.bodyLength);
            EXPECT_NE(plains[k], stored);
            EXPECT_EQ(withKey ? plains[k] : stored, body) << k;
        }
    }
}

TEST_F(SpecialFiles, AnHbFrameEndsAnOldFormatParse) {
    Bytes es(4000);
    for (size_t i = 0; i < es.size(); ++i) {
        es[i] = static_cast<uint8_t>(i * 13);
    }
    Bytes hb;
    for (uint32_t k = 0; k < 1200; ++k) {  // past one 1 MiB block
        es_test::Append(hb, HbChunk(es, (k * 1024) % 3000, k));
    }
    filetest::CIndexCollector collector;
    auto parser = Index(SP_STREAM_KX_OLD, hb, &collector);
    // How many frames come before the parse ends is left open; none may be of the HB type, and the
    // closing file summary must still come once.
    for (const auto& f : collector.indexed) {
        EXPECT_NE(static_cast<uint32_t>(SP_STREAM_HB), f.frame.streamType);
    }
    EXPECT_EQ(1, collector.infoCalls);
    // Frames of the other old formats are indexed and read back.
    const Bytes iPicture = {0, 0, 1, 0xB6, 0x10, 0x22, 0x33, 0x44, 0x55, 0x66};
    const Bytes pPicture = {0, 0, 1, 0xB6, 0x50, 0x22, 0x33, 0x44};
    const Bytes other = Cat({AudioFrame(8, 7, 4, Bytes(50, 0x33)), NewFrame(0xFB, 16, 12, iPicture),
                             NewFrame(0xFA, 8, 4, pPicture), NewFrame(0xFA, 8, 4, pPicture)});
    filetest::CIndexCollector plain;
    parser = Index(SP_STREAM_KX_OLD, other, &plain);
    EXPECT_EQ(4u, plain.indexed.size());
    ExpectReadBackEqualsIndexing(parser.get(), plain);
}

TEST_F(SpecialFiles, StarFramesOfOtherFormatsAreUnpackedOnReadBack) {
    // A block announcing an LIYUAN ("SVH4") frame and a KXAV ("HKH4" is
    // another maker's) frame, then the frames.
    const Bytes liyuan = {0x77, 5, 0, 0xEE, 0, 0, 0, 1, 0x41, 0x10, 3, 0x55};
    // A block head of 20 bytes and two entries of 20 bytes put the first frame at offset 60. An
    // entry holds length, time, four-letter code, a zero, width, height and kind.
    Bytes block = {'F', 'G', 'G', 'F', 0, 0, 0, 0};
    PutLe32(block, 0);
    PutLe32(block, 0);
    PutLe16(block, 2);
    PutLe16(block, 0);
    for (int i = 0; i < 2; ++i) {
        PutLe32(block, static_cast<uint32_t>(liyuan.size()));
        PutLe32(block, static_cast<uint32_t>(40 * i));
        block.insert(block.end(), {'S', 'V', 'H', '4'});
        PutLe16(block, 0);
        PutLe16(block, 640);
        PutLe16(block, 480);
        PutLe16(block, static_cast<uint16_t>(i == 0 ? 3 : 2));
    }
    const Bytes file = Cat({block, liyuan, liyuan});
    filetest::CIndexCollector collector;
    auto parser = Index(SP_STREAM_STAR, file, &collector);
    ASSERT_EQ(2u, collector.indexed.size());
    EXPECT_EQ(file.size(), collector.fileInfo.fileLength);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        SPIndexInfo index{};
        SPFrameInfo frame{};
        ASSERT_EQ(SP_OK, parser->GetFrameByIndex(static_cast<int32_t>(i), &index, &frame));
        EXPECT_EQ(static_cast<uint32_t>(SP_STREAM_LIYUAN), frame.streamType);
        EXPECT_EQ(4u, frame.encodeType);
        EXPECT_EQ(liyuan, Bytes(frame.frame, frame.frame + frame.frameLength));
        // The unit's length (5) is read before its start code.
        EXPECT_EQ(Bytes({0, 0, 0, 1, 0x41, 0x10}), Bytes(frame.body, frame.body + frame.bodyLength));
        EXPECT_EQ(collector.indexed[i].frame.bodyLength, frame.bodyLength);
    }
}

namespace {

// code needs at least four characters; StarBlock copies exactly four and no end mark.
struct StarEntry {
    Bytes frame;
    const char* code;
    int16_t kind;
};

// One STAR index block announcing the frames, then the frames.
Bytes StarBlock(const std::vector<StarEntry>& entries, int32_t baseTime) {
    Bytes block = {'F', 'G', 'G', 'F', 0, 0, 0, 0};
    PutLe32(block, static_cast<uint32_t>(baseTime));
    PutLe32(block, 0);
    PutLe16(block, static_cast<uint32_t>(entries.size()));
    PutLe16(block, 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        PutLe32(block, static_cast<uint32_t>(entries[i].frame.size()));
        // Times are relative to baseTime in steps of 40, so the third entry of a block at 1000
        // stands for 1080.
        PutLe32(block, static_cast<uint32_t>(40 * i));
        block.insert(block.end(), entries[i].code, entries[i].code + 4);
        PutLe16(block, 0);
        PutLe16(block, 320);
        PutLe16(block, 240);
        PutLe16(block, static_cast<uint16_t>(entries[i].kind));
    }
    // The entries hold no offsets, so the frames have to follow in the same order and without
    // gaps.
    for (const StarEntry& e : entries) {
        es_test::Append(block, e.frame);
    }
    return block;
}

// Copies each body while the callback runs, then passes the call on so that the base still records
// the frame.
class CBodyCollector : public filetest::CIndexCollector {
public:
    int32_t OnIndex(SPIndexInfo* index, SPFrameInfo* frame) override {
        bodies.emplace_back(frame->body, frame->body + frame->bodyLength);
        return CIndexCollector::OnIndex(index, frame);
    }
    std::vector<Bytes> bodies;
};

}  // namespace

// ZEV program-stream frames in a STAR file: a key frame with its map holding
// a picture and its sound, a frame without a map holding two pictures, and
// one more picture. Each frame inside is an entry of its own and reads back
// as indexing gave it, in any order; the summary holds the length only.
TEST_F(SpecialFiles, StarZevProgramStreamFramesReadBackEachFrameTheyHold) {
    const Bytes key = {0, 0, 0, 1, 0x65, 0x88, 0x80, 1, 2, 3};
    const Bytes sound(160, 0xD5);
    const Bytes p1 = {0, 0, 0, 1, 0x41, 0x9A, 1};
    const Bytes p2 = {0, 0, 0, 1, 0x41, 0x9A, 2, 2};
    const Bytes p3 = {0, 0, 0, 1, 0x41, 0x9A, 3, 3, 3};
    // The key picture is cut behind its start code into two payloads with one time stamp, and has
    // to come back as a single body of 10 bytes. The sound in the same unit becomes an entry of
    // its own.
    const Bytes i1 = ZevUnit(1, true, {{0xE0, Bytes(key.begin(), key.begin() + 4), 90000, 1},
                                       {0xE0, Bytes(key.begin() + 4, key.end()), 90000, 2},
                                       {0xC0, sound, 90000, 0}});
    // Two time stamps, 93600 and 97200, keep these pictures apart although they share one unit.
    const Bytes twoPictures = ZevUnit(2, false, {{0xE0, p1, 93600, 0}, {0xE0, p2, 97200, 0}});
    const Bytes one = ZevUnit(4, false, {{0xE0, p3, 100800, 0}});
    // The sound frame keeps the last picture beyond what the C library
    // buffers from the earlier reads.
    const Bytes g711(16384, 0x55);
    // The code is written once in small letters and must be known in both forms. The four
    // announced frames give six entries: two from i1, one G711, two from twoPictures and one from
    // the second block.
    const Bytes file = Cat({StarBlock({{i1, "HKH4", 3}, {g711, "G711", 0}, {twoPictures, "hkh4", 2}}, 1000),
                            StarBlock({{one, "HKH4", 2}}, 1120)});
    CBodyCollector collector;
    auto parser = Index(SP_STREAM_STAR, file, &collector);
    ASSERT_EQ(SP_OK, result);
    const std::vector<Bytes> want = {key, sound, g711, p1, p2, p3};
    ASSERT_EQ(want.size(), collector.bodies.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(want[i], collector.bodies[i]) << i;
    }
    EXPECT_EQ(file.size(), collector.fileInfo.fileLength);
    const SPFileInfo& info = collector.fileInfo;
    EXPECT_EQ(std::vector<uint32_t>({0, 0, 0, 0, 0, 0}),
              std::vector<uint32_t>({info.frameCount, info.videoCount, info.audioCount, info.keyFrameCount,
                                     info.maxFrameLength, info.duration}));
    // Newest first: no read-back leans on the one before it.
    for (int i = static_cast<int>(want.size()) - 1; i >= 0; --i) {
        SCOPED_TRACE(i);
        SPIndexInfo index{};
        SPFrameInfo frame{};
        ASSERT_EQ(SP_OK, parser->GetFrameByIndex(i, &index, &frame));
        EXPECT_EQ(collector.indexed[static_cast<size_t>(i)].bytes, Bytes(frame.frame, frame.frame + frame.frameLength));
        EXPECT_EQ(want[static_cast<size_t>(i)], Bytes(frame.body, frame.body + frame.bodyLength));
    }
    // The file cut after indexing: a read failure, never stale bytes.
    testsupport::writeFile(path, Bytes(file.begin(), file.begin() + static_cast<long>(file.size() / 2)));
    SPIndexInfo index{};
    SPFrameInfo frame{};
    // Entry 5 is the last picture, at the very end of the file, so a file cut in half cannot hold
    // it.
    EXPECT_EQ(SP_ERR_READ, parser->GetFrameByIndex(5, &index, &frame));
}

// Read-backs of a STAR file's ZEV program-stream frames from another thread
// while indexing runs: each equals what indexing gave.
TEST_F(SpecialFiles, StarZevProgramStreamReadBacksWhileIndexingRuns) {
    Bytes file;
    std::vector<Bytes> want;
    for (uint32_t b = 0; b < 400; ++b) {
        const uint64_t t = 90000 + 7200 * b;
        // The block number goes into the bytes, in two parts here because it passes 255, so a
        // read-back of the wrong entry shows.
        const Bytes picture = {0, 0, 0, 1, static_cast<uint8_t>(b == 0 ? 0x65 : 0x41), static_cast<uint8_t>(b),
                               static_cast<uint8_t>(b >> 8), 7};
        const Bytes next = {0, 0, 0, 1, 0x41, static_cast<uint8_t>(b), 9, 9, 9};
        const Bytes sound(40 + b % 7, static_cast<uint8_t>(b));
        const Bytes a = ZevUnit(2 * b, b == 0, {{0xE0, picture, t, 0}, {0xC0, sound, t, 0}});
        const Bytes c = ZevUnit(2 * b + 1, false, {{0xE0, next, t + 3600, 0}});
        es_test::Append(file, StarBlock({{a, "HKH4", static_cast<int16_t>(b == 0 ? 3 : 2)}, {c, "HKH4", 2}},
                                        static_cast<int32_t>(1000 + 80 * b)));
        // Three entries per block in the order they are indexed, so entry i belongs to block i /
        // 3. want is complete before the reader starts and is not changed afterwards.
        want.insert(want.end(), {picture, sound, next});
    }
    path = (dir.path() / "big.star").string();
    testsupport::writeFile(path, file);
    std::unique_ptr<IFileAnalzyer> parser(CreateFileAnalyzerByType(SP_STREAM_STAR));
    ASSERT_TRUE(parser);
    CBodyCollector collector;
    std::atomic<bool> done{false};
    std::atomic<int> checked{0};
    // The reader asks for the newest entry on each round, the one closest to where indexing is
    // still at work. A failed ASSERT leaves only this lambda; the failure is recorded and the main
    // thread goes on to the join.
    std::thread reader([&] {
        while (!done) {
            int32_t count = 0;
            parser->GetIndexCount(-1, &count);
            if (count > 0) {
                SPIndexInfo index{};
                SPFrameInfo frame{};
                ASSERT_EQ(SP_OK, parser->GetFrameByIndex(count - 1, &index, &frame));
                ASSERT_EQ(want[static_cast<size_t>(count - 1)], Bytes(frame.body, frame.body + frame.bodyLength));
                ++checked;
            }
        }
    });
    EXPECT_EQ(SP_OK, parser->ParseFile(CreateFileManipulate(path.c_str(), 0), &collector));
    // Has to be set before the join, because the reader loops until it sees it.
    done = true;
    reader.join();
    ASSERT_EQ(want.size(), collector.bodies.size());
    EXPECT_EQ(want, collector.bodies);
    // Steps of 37 leave the remainders 0, 1 and 2 by 3 in turn, so first pictures, sounds and
    // second pictures are all sampled from the 1200 entries.
    for (int32_t i = 0; i < static_cast<int32_t>(want.size()); i += 37) {
        SPIndexInfo index{};
        SPFrameInfo frame{};
        ASSERT_EQ(SP_OK, parser->GetFrameByIndex(i, &index, &frame));
        EXPECT_EQ(want[static_cast<size_t>(i)], Bytes(frame.body, frame.body + frame.bodyLength)) << i;
    }
}

TEST_F(SpecialFiles, AviAacComesBackBehindItsAdtsHeaderAndDecodes) {
    if (!testsupport::haveProgram("ffmpeg")) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg not installed");
    }
    const auto avi = dir.path() / "a.avi";
    testsupport::capture(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
        "sine=sample_rate=44100 -t 2 -c:v mpeg4 -c:a aac '" +
        avi.string() + "' 2>&1");
    const Bytes file = testsupport::readFile(avi);
    ASSERT_FALSE(file.empty());
    filetest::CIndexCollector collector;
    auto parser = Index(SP_STREAM_AVI, file, &collector);
    Bytes joined;
    int audio = 0;
    for (size_t i = 0; i < collector.indexed.size(); ++i) {
        const auto& got = collector.indexed[i];
        if (got.frame.frameType != SP_FRAME_AUDIO) {
            continue;
        }
        ++audio;
        ASSERT_EQ(26u, got.frame.encodeType);
        SPIndexInfo index{};
        SPFrameInfo frame{};
        ASSERT_EQ(SP_OK, parser->GetFrameByIndex(static_cast<int32_t>(i), &index, &frame));
        const Bytes body(frame.body, frame.body + frame.bodyLength);
        ASSERT_GE(body.size(), 7u);
        EXPECT_EQ(0xFF, body[0]);
        // The 13-bit length in the ADTS header counts the header too, so it must equal the whole
        // body.
        EXPECT_EQ(static_cast<int>(body.size()), ((body[3] & 3) << 11) | (body[4] << 3) | (body[5] >> 5));
        // The payload is the chunk's data in the file.
        EXPECT_EQ(Bytes(file.begin() + index.bodyOffset, file.begin() + index.bodyOffset + body.size() - 7),
                  Bytes(body.begin() + 7, body.end()));
        joined.insert(joined.end(), body.begin(), body.end());
    }
    // Two seconds at 44100 Hz are about 86 units of 1024 samples; 50 leaves room and still rules
    // out a mostly empty result.
    EXPECT_GT(audio, 50);
    const auto aac = dir.path() / "back.aac";
    testsupport::writeFile(aac, joined);
    // With only errors printed and stderr sent to the output, an empty answer means that ffmpeg
    // decoded the stream without complaint.
    EXPECT_EQ(
        "", testsupport::capture("ffmpeg -nostdin -v error -f aac -i '" + aac.string() + "' -f null - 2>&1"));
    const auto count = testsupport::capture(
        "ffprobe -v error -count_frames -select_streams a:0 -show_entries "
        "stream=nb_read_frames -of csv=p=0 '" +
        aac.string() + "'");
    EXPECT_EQ(std::to_string(audio), count.substr(0, count.find_first_of("\r\n")));
}

// A chunk whose size cannot be (past 16 MiB) is cut at the next chunk and
// marked damaged; the AVI file parser neither indexes nor counts it (the
// largest frame of the summary is one of the others).
TEST_F(SpecialFiles, AviDamagedChunksAreNeitherIndexedNorCounted) {
    if (!testsupport::haveProgram("ffmpeg")) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg not installed");
    }
    const auto avi = dir.path() / "v.avi";
    testsupport::capture("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 2 -c:v mpeg4 -g 25 '" +
                         avi.string() + "' 2>&1");
    Bytes file = testsupport::readFile(avi);
    ASSERT_FALSE(file.empty());
    // The picture chunks of the movi list, walked by their sizes.
    size_t at = 0;
    // Offset 12 is behind the RIFF head. A list has its four letters, a size and the word movi, so
    // the first chunk begins 12 bytes after the match.
    for (size_t p = 12; p + 12 <= file.size(); ++p) {
        if (std::memcmp(&file[p], "LIST", 4) == 0 && std::memcmp(&file[p + 8], "movi", 4) == 0) {
            at = p + 12;
            break;
        }
    }
    ASSERT_GT(at, 0u);
    struct Chunk {
        size_t at;
        uint32_t size;
    };
    std::vector<Chunk> pictures;
    while (at + 8 <= file.size() && std::memcmp(&file[at], "00dc", 4) == 0) {
        const uint32_t size = file[at + 4] | file[at + 5] << 8 | file[at + 6] << 16 | uint32_t(file[at + 7]) << 24;
        pictures.push_back({at, size});
        // A chunk is its 8-byte head, the data and a fill byte if the size is odd: size 7 moves on
        // by 16.
        at += 8 + size + (size & 1);
    }
    ASSERT_EQ(50u, pictures.size());
    size_t largest = 0;
    for (size_t i = 1; i < pictures.size(); ++i) {
        if (pictures[i].size > pictures[largest].size) {
            largest = i;
        }
    }
    uint32_t otherLargest = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        if (i != largest && pictures[i].size > otherLargest) {
            otherLargest = pictures[i].size;
        }
    }
    // The damaged picture must be strictly the largest; with a tie the summary's maximum would be
    // the same whether or not it was counted.
    ASSERT_LT(otherLargest, pictures[largest].size);
    for (int k = 0; k < 4; ++k) {
        // The four bytes FF FF FF 7F read as 0x7FFFFFFF, far past 16 MiB. Only the size field
        // changes, so the next chunk still stands where it was and can be found by its mark.
        file[pictures[largest].at + 4 + k] = k == 3 ? 0x7F : 0xFF;
    }
    filetest::CIndexCollector collector;
    auto parser = Index(SP_STREAM_AVI, file, &collector);
    ASSERT_EQ(pictures.size() - 1, collector.indexed.size());
    for (const auto& got : collector.indexed) {
        EXPECT_NE(static_cast<int64_t>(pictures[largest].at), got.index.frameOffset);
        EXPECT_EQ(0u, got.frame.valid);
    }
    EXPECT_EQ(pictures.size() - 1, collector.fileInfo.videoCount);
    EXPECT_EQ(pictures.size() - 1, collector.fileInfo.frameCount);
    // The frame length includes the 8-byte chunk head, and the damaged chunk, being larger, would
    // show here if it were counted.
    EXPECT_EQ(otherLargest + 8, collector.fileInfo.maxFrameLength);
    ExpectReadBackEqualsIndexing(parser.get(), collector);
}
