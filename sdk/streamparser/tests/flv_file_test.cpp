// The FLV file parser's read-back over hand-made files: every frame comes
// back as indexing reported it, parameter sets go in front of key frames
// that lack them within their first 256 bytes, AAC gets its ADTS header,
// and a file changed since indexing gives an error, never other bytes.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_test_util.h"
#include "streamparser/es_parser.h"
#include "streamparser/file_parse_base.h"
#include "streamparser/flv_file.h"
#include "streamparser/sp_result.h"
#include "streamparser/stream_type.h"
#include "testsupport/files.h"

using namespace Korvex::StreamParser;
using filetest::Bytes;

namespace {

void Be(Bytes& out, uint32_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

class FlvWriter {
public:
    FlvWriter() : bytes{'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0} {}
    // Returns the tag's offset.
    size_t tag(uint8_t type, uint32_t time, const Bytes& data)
    {
        const size_t at = bytes.size();
        bytes.push_back(type);
        Be(bytes, static_cast<uint32_t>(data.size()), 3);
        Be(bytes, time & 0xFFFFFF, 3);
        bytes.push_back(static_cast<uint8_t>(time >> 24));
        Be(bytes, 0, 3);
        bytes.insert(bytes.end(), data.begin(), data.end());
        Be(bytes, static_cast<uint32_t>(11 + data.size()), 4);
        return at;
    }
    Bytes bytes;
};

Bytes Nal(uint8_t header, size_t length, uint8_t fill)
{
    Bytes n{header};
    for (size_t i = 1; i < length; ++i) {
        n.push_back(static_cast<uint8_t>(fill + i));
    }
    return n;
}

// A video tag of AVC NAL units (each behind a 4-byte length).
Bytes AvcTag(bool key, uint8_t packetType, const std::vector<Bytes>& nals)
{
    Bytes d{static_cast<uint8_t>((key ? 0x10 : 0x20) | 7), packetType, 0, 0, 0};
    for (const auto& n : nals) {
        Be(d, static_cast<uint32_t>(n.size()), 4);
        d.insert(d.end(), n.begin(), n.end());
    }
    return d;
}

Bytes AnnexB(const std::vector<Bytes>& nals)
{
    Bytes out;
    for (const auto& n : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x01, 0x40, 0x7B, 0x20};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};

Bytes AvcConfig()
{
    Bytes d{0x17, 0, 0, 0, 0, 1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1};
    Be(d, static_cast<uint32_t>(kSps.size()), 2);
    d.insert(d.end(), kSps.begin(), kSps.end());
    d.push_back(1);
    Be(d, static_cast<uint32_t>(kPps.size()), 2);
    d.insert(d.end(), kPps.begin(), kPps.end());
    return d;
}

class FlvFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.make("qz_flvfile")); }
    std::string path(const char* name) const { return (m_dir.path() / name).string(); }

    // Indexes the file; the parser stays for read-backs.
    void Index(const std::string& p)
    {
        m_parser.reset(CreateFileAnalyzerByType(SP_STREAM_FLV));
        ASSERT_TRUE(m_parser);
        ASSERT_EQ(SP_OK, m_parser->ParseFile(CreateFileManipulate(p.c_str(), 0), &m_collector));
    }
    Bytes ReadBack(int32_t number, int32_t* result = nullptr)
    {
        SPIndexInfo index;
        SPFrameInfo frame;
        std::memset(&index, 0, sizeof(index));
        std::memset(&frame, 0, sizeof(frame));
        const int32_t r = m_parser->GetFrameByIndex(number, &index, &frame);
        if (result != nullptr) {
            *result = r;
        }
        if (r != SP_OK) {
            return {};
        }
        EXPECT_EQ(frame.frame, frame.body);
        EXPECT_EQ(frame.frameLength, frame.bodyLength);
        return Bytes(frame.frame, frame.frame + frame.frameLength);
    }

    testsupport::TempDir m_dir;
    std::unique_ptr<IFileAnalzyer> m_parser;
    filetest::CIndexCollector m_collector;
};

}  // namespace

TEST_F(FlvFileTest, FramesComeBackAsIndexingReportedThem)
{
    const Bytes idr = Nal(0x65, 700, 3);
    const Bytes sei = Nal(0x06, 300, 9);
    const std::vector<Bytes> threeSlices = {Nal(0x41, 120, 1), Nal(0x41, 80, 2), Nal(0x41, 60, 3)};
    Bytes raw(371);
    for (size_t i = 0; i < raw.size(); ++i) {
        raw[i] = static_cast<uint8_t>(i * 7);
    }
    Bytes aac{0xAF, 1};
    aac.insert(aac.end(), raw.begin(), raw.end());
    Bytes alaw{0x72};  // A-law, 5.5 kHz, 16 bits, mono
    for (int i = 0; i < 160; ++i) {
        alaw.push_back(static_cast<uint8_t>(0xD5 ^ i));
    }

    FlvWriter w;
    w.tag(9, 0, AvcConfig());
    w.tag(8, 0, {0xAF, 0, 0x12, 0x10});  // AAC LC, 44.1 kHz, stereo
    w.tag(9, 0, AvcTag(true, 1, {idr}));
    w.tag(8, 10, aac);
    w.tag(9, 40, AvcTag(false, 1, threeSlices));
    w.tag(9, 80, AvcTag(true, 1, {kSps, kPps, idr}));
    w.tag(9, 120, AvcTag(true, 1, {sei, kSps, kPps, idr}));
    w.tag(8, 130, alaw);
    const std::string p = path("a.flv");
    testsupport::writeFile(p, w.bytes);
    Index(p);

    const std::vector<Bytes> expected = {
        AnnexB({kSps, kPps, idr}),          // parameter sets put in front
        Bytes{0xFF, 0xF1, 0x50, 0x80, 0x2F, 0x5F, 0xFC},  // header, the payload follows
        AnnexB(threeSlices),                // three start-coded units, nothing else
        AnnexB({kSps, kPps, idr}),          // its own sets, none added
        AnnexB({kSps, kPps, sei, kSps, kPps, idr}),  // its sets lie past the window
        Bytes(alaw.begin() + 1, alaw.end()),
    };
    Bytes adts = expected[1];
    adts.insert(adts.end(), raw.begin(), raw.end());

    ASSERT_EQ(expected.size(), m_collector.indexed.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes want = i == 1 ? adts : expected[i];
        EXPECT_EQ(want, m_collector.indexed[i].bytes);
        EXPECT_EQ(want, ReadBack(static_cast<int32_t>(i)));
    }
    // The ADTS frame length counts its own header: 371 + 7.
    const Bytes back = ReadBack(1);
    ASSERT_GE(back.size(), 7u);
    EXPECT_EQ(378, ((back[3] & 3) << 11) | (back[4] << 3) | (back[5] >> 5));
    // Read-backs in any order give the same bytes.
    EXPECT_EQ(AnnexB(threeSlices), ReadBack(2));
    EXPECT_EQ(AnnexB({kSps, kPps, idr}), ReadBack(0));
}

TEST_F(FlvFileTest, OtherVideoCodecsComeBackBehindTheirVideoByte)
{
    // An MPEG-4 Part 2 picture: VOP start code, I coding type.
    Bytes vop{0x09, 0x00, 0x00, 0x01, 0xB6, 0x10};
    for (int i = 0; i < 200; ++i) {
        vop.push_back(static_cast<uint8_t>(i));
    }
    vop[0] = 0x19;
    FlvWriter w;
    w.tag(9, 0, vop);
    w.tag(9, 40, vop);
    const std::string p = path("m.flv");
    testsupport::writeFile(p, w.bytes);
    Index(p);
    ASSERT_EQ(2u, m_collector.indexed.size());
    for (int32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(Bytes(vop.begin() + 1, vop.end()), ReadBack(i));
        EXPECT_EQ(m_collector.indexed[static_cast<size_t>(i)].bytes, ReadBack(i));
    }
}

TEST_F(FlvFileTest, AFileRewrittenAfterIndexingGivesAnErrorNotOtherBytes)
{
    const Bytes idr = Nal(0x65, 5000, 1);
    FlvWriter w;
    w.tag(9, 0, AvcConfig());
    const size_t first = w.tag(9, 0, AvcTag(true, 1, {idr}));
    const size_t second = w.tag(9, 40, AvcTag(false, 1, {Nal(0x41, 3000, 2)}));
    const size_t third = w.tag(9, 80, AvcTag(false, 1, {Nal(0x41, 3000, 3)}));
    w.tag(9, 120, AvcTag(false, 1, {Nal(0x41, 3000, 4)}));
    const std::string p = path("c.flv");
    testsupport::writeFile(p, w.bytes);
    Index(p);
    ASSERT_EQ(4u, m_collector.indexed.size());

    int32_t result = -1;
    ReadBack(4, &result);
    EXPECT_NE(SP_OK, result);
    SPIndexInfo index{};
    SPFrameInfo frame{};
    EXPECT_EQ(SP_ERR_ARGUMENT, m_parser->GetFrameByIndexInfo(nullptr, &frame));
    EXPECT_EQ(SP_ERR_ARGUMENT, m_parser->GetFrameByIndexInfo(&index, nullptr));

    // The changes come before any read-back, which may keep bytes it read.
    // The first picture's size now runs past the file's end.
    filetest::writeBytes(p, Bytes{0xFF, 0xFF, 0xFF}, static_cast<int64_t>(first + 1));
    // The second picture's tag claims to be audio.
    filetest::writeBytes(p, Bytes{8}, static_cast<int64_t>(second));
    // The third one's NAL length claims far more than its tag holds.
    filetest::writeBytes(p, Bytes{0x7F, 0xFF, 0xFF, 0xF0}, static_cast<int64_t>(third + 16));
    // The last tag is cut short.
    ASSERT_EQ(0, truncate(p.c_str(), static_cast<off_t>(w.bytes.size() - 1000)));

    ReadBack(0, &result);
    EXPECT_EQ(SP_ERR_READ, result);
    ReadBack(1, &result);
    EXPECT_EQ(SP_ERR_FORMAT, result);
    ReadBack(2, &result);
    EXPECT_EQ(SP_ERR_FORMAT, result);
    ReadBack(3, &result);
    EXPECT_EQ(SP_ERR_READ, result);
}

TEST_F(FlvFileTest, SequenceHeadersChangedMidwayStayWithTheirFrames)
{
    const Bytes idr = Nal(0x65, 400, 5);
    Bytes otherConfig = AvcConfig();
    // A second SPS differing in its last byte.
    otherConfig[11 + 2 + kSps.size() - 1] ^= 0x10;
    Bytes otherSps = kSps;
    otherSps.back() ^= 0x10;
    Bytes raw(100, 0x5A);
    Bytes aac{0xAF, 1};
    aac.insert(aac.end(), raw.begin(), raw.end());

    FlvWriter w;
    w.tag(9, 0, AvcConfig());
    w.tag(8, 0, {0xAF, 0, 0x12, 0x10});  // 44.1 kHz stereo
    w.tag(9, 0, AvcTag(true, 1, {idr}));
    w.tag(8, 10, aac);
    w.tag(9, 1000, otherConfig);
    w.tag(8, 1000, {0xAF, 0, 0x11, 0x88});  // 48 kHz mono
    w.tag(9, 1000, AvcTag(true, 1, {idr}));
    w.tag(8, 1010, aac);
    const std::string p = path("s.flv");
    testsupport::writeFile(p, w.bytes);
    Index(p);
    ASSERT_EQ(4u, m_collector.indexed.size());
    // Read back from the last to the first, so that nothing depends on
    // the order.
    for (int32_t i = 3; i >= 0; --i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m_collector.indexed[static_cast<size_t>(i)].bytes, ReadBack(i));
    }
    EXPECT_EQ(AnnexB({kSps, kPps, idr}), ReadBack(0));
    EXPECT_EQ(AnnexB({otherSps, kPps, idr}), ReadBack(2));
    EXPECT_EQ(0x50, ReadBack(1).at(2));  // LC, index 4, two channels
    EXPECT_EQ(0x4C, ReadBack(3).at(2));  // LC, index 3
    EXPECT_EQ(0x40, ReadBack(3).at(3) & 0xC0);  // one channel
}

TEST_F(FlvFileTest, OnlyInterFramesGoWithoutParameterSets)
{
    const Bytes slice = Nal(0x41, 90, 7);
    FlvWriter w;
    w.tag(9, 0, AvcConfig());
    for (uint8_t kind : {1, 2, 3, 4}) {
        Bytes d = AvcTag(false, 1, {slice});
        d[0] = static_cast<uint8_t>(kind << 4 | 7);
        w.tag(9, kind * 40u, d);
    }
    const std::string p = path("k.flv");
    testsupport::writeFile(p, w.bytes);
    Index(p);
    ASSERT_EQ(4u, m_collector.indexed.size());
    for (int32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Bytes want = i == 1 ? AnnexB({slice}) : AnnexB({kSps, kPps, slice});
        EXPECT_EQ(want, m_collector.indexed[static_cast<size_t>(i)].bytes);
        EXPECT_EQ(want, ReadBack(i));
    }
}

// Frames are read back while the indexing thread is still at work, as the
// file engine does.
TEST_F(FlvFileTest, ReadBackWhileIndexingRuns)
{
    FlvWriter w;
    w.tag(9, 0, AvcConfig());
    w.tag(8, 0, {0xAF, 0, 0x12, 0x10});
    std::vector<Bytes> expected;
    for (uint32_t i = 0; i < 3000; ++i) {
        const Bytes slice = Nal(i % 25 == 0 ? 0x65 : 0x41, 600 + i % 97, static_cast<uint8_t>(i));
        w.tag(9, i * 40, AvcTag(i % 25 == 0, 1, {slice}));
        expected.push_back(i % 25 == 0 ? AnnexB({kSps, kPps, slice}) : AnnexB({slice}));
    }
    const std::string p = path("t.flv");
    testsupport::writeFile(p, w.bytes);
    m_parser.reset(CreateFileAnalyzerByType(SP_STREAM_FLV));
    std::atomic<bool> done{false};
    std::thread indexing([&] {
        m_parser->ParseFile(CreateFileManipulate(p.c_str(), 0), &m_collector);
        done = true;
    });
    size_t checked = 0;
    bool equal = true;
    for (bool last = false; !last && equal;) {
        last = done;
        int32_t count = 0;
        m_parser->GetIndexCount(-1, &count);
        for (int32_t i = static_cast<int32_t>(checked); i < count && equal; ++i) {
            equal = expected.at(static_cast<size_t>(i)) == ReadBack(i);
            EXPECT_TRUE(equal) << i;
            checked = static_cast<size_t>(i) + 1;
        }
    }
    indexing.join();
    EXPECT_EQ(expected.size(), checked);
}
