// Frames to packets: the RTP cutting routines, the program-stream
// multiplexer and the frame encoder on hand-made frames.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "streamsvr/sdphelper.h"
#include "streamsvr_streamparser/kxframe.h"
#include "streamsvr_streamparser/stmp.h"
#include "streamsvr_streamparser/stmp_ps.h"
#include "streamsvr_streamparser/streamdec_rtp.h"
#include "testsupport/kit_log_capture.h"
#include "testsupport/svrlog_capture.h"
#include "streamsvr_streamparser/streamenc.h"
#include "testsupport/svrlog_capture.h"

namespace {

using namespace Korvex::StreamSvr;
using Bytes = std::vector<uint8_t>;
// All cutters are reached through this one table, so the tests call them the way any other user of
// the table would, and the alias keeps the calls short.
const stmp_function_table_t& T = stmp_function_table;

// Owns the head of a packet list that the cutters fill. The cutters hang further nodes behind the
// head and return how many packets they made; that return value, not the length of the chain, says
// how many nodes to read. One list may be handed to several cuts in a row, as the tests below do.
class NodeList {
public:
    NodeList() : m_head(new stmp_node()) {}
    // The destructor body runs before m_head is destroyed, so the list is torn down while its head
    // still exists. The unique_ptr deletes the head afterwards, so NodeListDestroy has to leave
    // the head itself allocated.
    ~NodeList() { T.NodeListDestroy(m_head.get()); }
    stmp_node* head() { return m_head.get(); }
    // The serialised packets of the first count nodes.
    std::vector<Bytes> packets(int count)
    {
        std::vector<Bytes> out;
        stmp_node* n = m_head.get();
        // Stops at count or at the end of the chain, whichever comes first. A cutter's failure
        // value of -1 can be passed straight in and gives an empty vector.
        for (int i = 0; i < count && n; ++i, n = n->next) {
            Bytes b(static_cast<size_t>(T.NodeLength(n)));
            int32_t ext = 0;
            // NodeLength only sizes the buffer; the number of bytes NodeCopy reports is what the
            // packet keeps, so any disagreement between the two shows up in the size checks of the
            // tests.
            b.resize(static_cast<size_t>(T.NodeCopy(n, b.data(), &ext)));
            out.push_back(b);
        }
        return out;
    }

private:
    std::unique_ptr<stmp_node> m_head;
};

// Builds a test unit with a recognisable header byte and a body that steps by 7, so shifted or
// missing pieces show in a byte comparison. A zero byte first appears at i = 73 (73 * 7 + 1 = 512)
// and is followed by 7, so two zeros never stand together in the body. The length must be at least
// 1, because the header is written unconditionally.
Bytes unit(uint8_t header, size_t length)
{
    Bytes u(length);
    u[0] = header;
    for (size_t i = 1; i < length; ++i) u[i] = static_cast<uint8_t>(i * 7 + 1);  // no 00 00 01 inside
    return u;
}

// Puts an Annex B start code before the unit, 4 bytes by default or 3 when four is false. Tests
// that count bytes depend on which form was chosen.
Bytes withCode(const Bytes& u, bool four = true)
{
    Bytes b = four ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
    b.insert(b.end(), u.begin(), u.end());
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<size_t> sizes(const std::vector<Bytes>& packets)
{
    std::vector<size_t> s;
    for (const Bytes& p : packets) s.push_back(p.size());
    return s;
}

TEST(RtpCutTest, H264ParameterSetsAloneThenTheIdrAsFuA)
{
    const Bytes sps = unit(0x67, 10);
    const Bytes pps = unit(0x68, 4);
    const Bytes idr = unit(0x65, 3000);
    const Bytes frame = concat({withCode(sps), withCode(pps), withCode(idr)});
    NodeList list;
    // Two parameter sets go out as single packets and the IDR as three fragments. Its header byte
    // is not repeated in the fragments, which leaves 2999 bytes; each packet holds 1440 - 2 = 1438
    // of them, so the pieces are 1438, 1438 and 123, and the last packet is 123 + 2 = 125 bytes
    // long.
    ASSERT_EQ(T.RtpCutH264(list.head(), frame.data(), static_cast<int32_t>(frame.size()), 'I', 0), 5);
    const std::vector<Bytes> p = list.packets(5);
    // The leading zero of a 4-byte start code is not sent with the unit before.
    EXPECT_EQ(p[0], sps);
    EXPECT_EQ(p[1], pps);
    EXPECT_EQ(sizes(p), (std::vector<size_t>{10, 4, 1440, 1440, 125}));
    EXPECT_EQ(p[2][0], 0x7C);  // FU indicator: NRI of the IDR, type 28
    // The FU header carries the start bit 0x80, the end bit 0x40 and the unit type, here 5. The
    // middle fragment therefore has the bare type 0x05.
    EXPECT_EQ(p[2][1], 0x85);  // start
    EXPECT_EQ(p[3][1], 0x05);
    EXPECT_EQ(p[4][1], 0x45);  // end
    // A receiver rebuilds the unit header from the two FU bytes, so the joined unit starts with
    // the original header and takes each fragment from its third byte on.
    Bytes joined = {idr[0]};
    for (int i = 2; i < 5; ++i) joined.insert(joined.end(), p[i].begin() + 2, p[i].end());
    EXPECT_EQ(joined, idr);
}

// One row of the size table: the input frame, the return value expected from the cutter and the
// length of each packet it should leave in the list.
struct CutCase {
    const char* name;
    Bytes frame;
    int packets;
    std::vector<size_t> sizes;
};

TEST(RtpCutTest, H264UnitSizesAroundTheLimit)
{
    // Start codes are not counted against the limit: 1440 bytes of unit still fit one packet,
    // while 1441 leave 1440 bytes after the header, cut as 1438 + 2, giving packets of 1440 and 4.
    // Two slices share one packet with the second start code still between them: 20 + 4 + 20 = 44.
    const CutCase cases[] = {
        {"1440 bytes: single", withCode(unit(0x65, 1440), false), 1, {1440}},
        {"1441 bytes: two FU-A", withCode(unit(0x65, 1441), false), 2, {1440, 4}},
        {"slices after the first go with it", concat({withCode(unit(0x41, 20)), withCode(unit(0x41, 20))}), 1, {44}},
        {"no start code", unit(0x65, 100), 0, {}},
        {"3 bytes", Bytes{0, 0, 1}, 0, {}},
        {"SEI then slice", concat({withCode(unit(0x06, 5), false), withCode(unit(0x41, 30), false)}), 2, {5, 30}},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh list for each row, so no packet of the previous row can be mistaken for a result
        // of this one.
        NodeList list;
        const int32_t r = T.RtpCutH264(list.head(), c.frame.data(), static_cast<int32_t>(c.frame.size()), 'P', 0);
        EXPECT_EQ(r, c.packets);
        EXPECT_EQ(sizes(list.packets(r)), c.sizes);
    }
    NodeList list;
    // Bad arguments give -1, which callers can tell apart from the 0 returned above for data that
    // holds no unit.
    EXPECT_EQ(T.RtpCutH264(nullptr, cases[0].frame.data(), 10, 'P', 0), -1);
    EXPECT_EQ(T.RtpCutH264(list.head(), nullptr, 10, 'P', 0), -1);
    EXPECT_EQ(T.RtpCutH264(list.head(), cases[0].frame.data(), 0, 'P', 0), -1);
}

TEST(RtpCutTest, H265UnitsAndFragments)
{
    const Bytes vps = {0x40, 0x01, 0x0C, 0x01};
    const Bytes idr = unit(0x26, 1441);  // IDR_W_RADL, type 19
    Bytes idr2 = idr;
    // The second header byte is set to a valid value, layer 0 and temporal id plus one equal to 1,
    // in place of the pattern byte. The FU packets repeat this byte, which is checked below.
    idr2[1] = 0x01;
    const Bytes frame = concat({withCode(vps), withCode(idr2)});
    NodeList list;
    ASSERT_EQ(T.RtpCutH265(list.head(), frame.data(), static_cast<int32_t>(frame.size())), 3);
    const std::vector<Bytes> p = list.packets(3);
    EXPECT_EQ(p[0], vps);
    // ceil(1439 / 1437) = 2 FU packets, each with a 3-byte header.
    EXPECT_EQ(sizes(p), (std::vector<size_t>{4, 1440, 5}));
    // The payload header keeps the top and lowest bits of the unit's first byte and replaces the
    // type with 49, the H.265 fragmentation unit: 49 << 1 = 0x62. The real type, 19, moves to the
    // third byte beside the start and end bits.
    EXPECT_EQ(p[1][0], (0x26 & 0x81) | 0x62);
    EXPECT_EQ(p[1][1], 0x01);
    EXPECT_EQ(p[1][2], 0x80 | 19);
    EXPECT_EQ(p[2][2], 0x40 | 19);
    // Three bytes are too short for H.265 and count as an error here, whereas the H.264 cutter
    // returns 0 for its 3-byte case.
    EXPECT_EQ(T.RtpCutH265(list.head(), frame.data(), 3), -1);
}

TEST(RtpCutTest, GenericMpeg4AacMpaAndAssist)
{
    testsupport::SvrLogCapture log;
    NodeList list;
    const Bytes data = unit(0x11, 3000);
    EXPECT_EQ(T.RtpCutFrame(list.head(), data.data(), 3000, 2000), 3);  // lowered to 1440
    EXPECT_EQ(sizes(list.packets(3)), (std::vector<size_t>{1440, 1440, 120}));
    // 1316 is seven transport stream packets of 188 bytes, so a limit under 1440 is used as given
    // and keeps TS packets whole.
    EXPECT_EQ(T.RtpCutFrame(list.head(), data.data(), 7 * 188 * 2, 1316), 2);
    EXPECT_NE(log.all().find("maxPackLen = 2000 is too big"), std::string::npos) << log.all();

    // Three short MPEG-4 headers, each with its own start code, placed before the picture. They
    // must travel in a packet of their own, so the same 3000-byte picture gives four packets with
    // them and three without.
    const Bytes config = {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 9, 0, 0, 1, 0x20, 0x55};
    Bytes vop = unit(0x00, 3000);
    vop[0] = 0;
    vop[1] = 0;
    vop[2] = 1;
    vop[3] = 0xB6;
    const Bytes mpeg4 = concat({config, vop});
    EXPECT_EQ(T.RtpCutMpeg4(list.head(), mpeg4.data(), static_cast<int32_t>(mpeg4.size()), 1440), 4);
    EXPECT_EQ(sizes(list.packets(4)), (std::vector<size_t>{config.size(), 1440, 1440, 120}));
    EXPECT_EQ(T.RtpCutMpeg4(list.head(), vop.data(), static_cast<int32_t>(vop.size()), 1440), 3);

    Bytes adts = unit(0xFF, 1447);
    // With the sync bits in 0xFF 0xF1 and the protection bit set, the ADTS header is 7 bytes long
    // and has no checksum. A 7-byte input is then header only and yields 0 packets, while 1447
    // bytes leave 1440 of audio.
    adts[1] = 0xF1;
    EXPECT_EQ(T.RtpCutAac(list.head(), adts.data(), 7), 0);
    ASSERT_EQ(T.RtpCutAac(list.head(), adts.data(), 1447), 1);
    Bytes aac = list.packets(1)[0];
    ASSERT_EQ(aac.size(), 1444u);
    // The first two bytes give the length of the AU headers in bits, 16, and the next two hold the
    // AU size shifted over a 3-bit index: 1440 << 3 = 0x2D00. These 4 bytes come on top of the
    // 1440 of audio, hence 1444.
    EXPECT_EQ(Bytes(aac.begin(), aac.begin() + 4), (Bytes{0x00, 0x10, 0x2D, 0x00}));  // 1440 << 3
    adts[0] = 0x12;  // no ADTS header
    EXPECT_EQ(T.RtpCutAac(list.head(), adts.data(), 1447), -1);

    ASSERT_EQ(T.RtpCutMpa(list.head(), data.data(), 3000), 3);
    const std::vector<Bytes> mpa = list.packets(3);
    EXPECT_EQ(Bytes(mpa[0].begin(), mpa[0].begin() + 4), (Bytes{0, 0, 0, 0}));
    // Each MPEG audio packet begins with a 4-byte header whose last two bytes are the offset of
    // the fragment in the frame. That leaves 1436 bytes per packet, so the offsets are 0, 1436 and
    // 2872, and the last packet is 128 + 4 bytes.
    EXPECT_EQ(Bytes(mpa[1].begin(), mpa[1].begin() + 4), (Bytes{0, 0, 0x05, 0x9C}));  // 1436
    EXPECT_EQ(Bytes(mpa[2].begin(), mpa[2].begin() + 4), (Bytes{0, 0, 0x0B, 0x38}));  // 2872
    EXPECT_EQ(sizes(mpa), (std::vector<size_t>{1440, 1440, 132}));

    // The 8 assist bytes precede the data in the first packet only. So 1432 bytes of data just
    // fill one packet of 1440, and one byte more becomes a second packet of a single byte with no
    // header.
    const uint8_t assist[8] = {6, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(T.RtaCutAssistFrame(list.head(), data.data(), 1432, assist), 1);
    EXPECT_EQ(list.packets(1)[0].size(), 1440u);
    EXPECT_EQ(list.packets(1)[0][0], 6);
    EXPECT_EQ(T.RtaCutAssistFrame(list.head(), data.data(), 1433, assist), 2);
    EXPECT_EQ(sizes(list.packets(2)), (std::vector<size_t>{1440, 1}));
}

TEST(RtpCutTest, L16TurnsSamplesToNetworkOrder)
{
    NodeList list;
    Bytes samples = {1, 2, 3, 4};
    EXPECT_EQ(T.RtpCutL16(list.head(), samples.data(), 3, 'A'), -1);
    EXPECT_EQ(T.RtpCutL16(list.head(), samples.data(), 4, 'I'), -1);
    // An odd length would split a 16-bit sample and 'I' is no audio type. Both are refused before
    // any swapping, so the caller's samples must still be in their old order at this point.
    EXPECT_EQ(samples, (Bytes{1, 2, 3, 4}));
    ASSERT_EQ(T.RtpCutL16(list.head(), samples.data(), 4, 'A'), 1);
    EXPECT_EQ(list.packets(1)[0], (Bytes{2, 1, 4, 3}));
}

// A baseline JPEG with both quantisation tables, optionally a restart
// interval, and scan bytes of the given length.
Bytes jpeg(int width, int height, int scan, int restart = 0, bool oneTable = false)
{
    Bytes j = {0xFF, 0xD8};
    // The segment length counts itself and the tables but not the marker: 2 + 65 = 67 for one
    // table, 2 + 2 * 65 = 132 for two. Each table is an id byte followed by 64 values, starting at
    // 1 for table 0 and at 100 for table 1 so that the tests can tell them apart.
    Bytes dqt = {0xFF, 0xDB, 0x00, static_cast<uint8_t>(oneTable ? 67 : 132), 0x00};
    for (int i = 0; i < 64; ++i) dqt.push_back(static_cast<uint8_t>(i + 1));
    if (!oneTable) dqt.push_back(0x01);
    for (int i = 0; i < 64 && !oneTable; ++i) dqt.push_back(static_cast<uint8_t>(100 + i));
    j.insert(j.end(), dqt.begin(), dqt.end());
    // Height comes before width in this segment, both as big-endian 16-bit values. The whole
    // segment, marker included, is 19 bytes.
    const Bytes sof = {0xFF, 0xC0, 0x00, 17, 8, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
                       static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), 3, 1, 0x22, 0, 2, 0x11, 1,
                       3, 0x11, 1};
    j.insert(j.end(), sof.begin(), sof.end());
    if (restart) {
        const Bytes dri = {0xFF, 0xDD, 0, 4, static_cast<uint8_t>(restart >> 8), static_cast<uint8_t>(restart)};
        j.insert(j.end(), dri.begin(), dri.end());
    }
    const Bytes sos = {0xFF, 0xDA, 0, 12, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 63, 0};
    j.insert(j.end(), sos.begin(), sos.end());
    // Values stay below 200, so the scan never holds 0xFF and nothing in it can be taken for a
    // marker.
    for (int i = 0; i < scan; ++i) j.push_back(static_cast<uint8_t>(i % 200));
    return j;
}

TEST(RtpCutTest, JpegHeadersTablesAndFragmentOffsets)
{
    NodeList list;
    const Bytes j = jpeg(640, 480, 3000);
    ASSERT_EQ(T.RtpCutJpeg(list.head(), j.data(), static_cast<int32_t>(j.size())), 3);
    const std::vector<Bytes> p = list.packets(3);
    // The main header is 8 bytes: fragment offset 0, type 1, Q 255 for tables sent in-band, then
    // the size in blocks of 8 pixels, 640 / 8 = 80 and 480 / 8 = 60. The 4 bytes after it announce
    // 128 bytes of tables.
    EXPECT_EQ(Bytes(p[0].begin(), p[0].begin() + 12), (Bytes{0, 0, 0, 0, 1, 255, 80, 60, 0, 0, 0, 128}));
    EXPECT_EQ(p[0][12], 1);         // table 0 first
    EXPECT_EQ(p[0][12 + 64], 100);  // then table 1
    // Each packet stops at 1436 bytes. The tables take room only in the first one, so the scan is
    // split 1296 + 1428 + 276 = 3000.
    EXPECT_EQ(sizes(p), (std::vector<size_t>{12 + 128 + 1296, 8 + 1428, 8 + 276}));
    EXPECT_EQ(Bytes(p[1].begin(), p[1].begin() + 8), (Bytes{0, 0, 0x05, 0x10, 1, 255, 80, 60}));  // offset 1296

    // Components sharing one table (ffmpeg's encoder): 64 bytes of tables.
    const Bytes one = jpeg(640, 480, 3000, 0, true);
    ASSERT_EQ(T.RtpCutJpeg(list.head(), one.data(), static_cast<int32_t>(one.size())), 3);
    const std::vector<Bytes> q = list.packets(3);
    EXPECT_EQ(Bytes(q[0].begin() + 8, q[0].begin() + 12), (Bytes{0, 0, 0, 64}));
    EXPECT_EQ(sizes(q), (std::vector<size_t>{12 + 64 + 1360, 8 + 1428, 8 + 212}));

    const Bytes r = jpeg(640, 480, 100, 5);
    ASSERT_EQ(T.RtpCutJpeg(list.head(), r.data(), static_cast<int32_t>(r.size())), 1);
    const Bytes first = list.packets(1)[0];
    // A restart interval adds 0x40 to the type and puts a 4-byte restart header right after the
    // main one, ahead of the tables: the interval 5, then 0xFFFF.
    EXPECT_EQ(first[4], 0x41);
    EXPECT_EQ(Bytes(first.begin() + 8, first.begin() + 12), (Bytes{0, 5, 0xFF, 0xFF}));

    // Too large for the size bytes: the SOF0 segment goes in an extension.
    const Bytes big = jpeg(4000, 3000, 3000);
    const int n = T.RtpCutJpeg(list.head(), big.data(), static_cast<int32_t>(big.size()));
    ASSERT_EQ(n, 3);
    stmp_node* node = list.head();
    for (int i = 0; i < n; ++i, node = node->next) {
        ASSERT_EQ(node->ext_hdr_len, 24);
        EXPECT_EQ(node->ext_hdr[0], 0xFF);
        EXPECT_EQ(node->ext_hdr[1], i == 0 ? 0xD8 : 0xFF);
        EXPECT_EQ(node->ext_hdr[3], 5);  // words
        EXPECT_EQ(node->ext_hdr[4], 0xFF);
        EXPECT_EQ(node->ext_hdr[5], 0xC0);
        EXPECT_EQ(node->payload_hdr[6], 0);
        EXPECT_EQ(node->payload_hdr[7], 0);
    }
}

TEST(RtpCutTest, BrokenJpegsAreRefused)
{
    testsupport::SvrLogCapture log;
    NodeList list;
    Bytes j = jpeg(64, 64, 10);
    Bytes noTables = j;
    // Removes the whole table segment, 2 marker bytes plus the 132 of its length, and leaves an
    // otherwise well-formed picture without tables.
    noTables.erase(noTables.begin() + 2, noTables.begin() + 2 + 134);
    Bytes junk = j;
    junk[2] = 0x12;
    Bytes longSegment = j;
    // The high length byte turns 132 into 0x7F84 = 32644, far past the end of the data, so a
    // parser that trusted it would read outside the buffer.
    longSegment[4] = 0x7F;
    Bytes shortDqt = j;
    shortDqt[5] = 90;  // neither one table nor two
    const std::vector<Bytes> cases = {noTables, junk, longSegment, shortDqt, Bytes(j.begin(), j.begin() + 40)};
    for (const Bytes& c : cases) {
        EXPECT_EQ(T.RtpCutJpeg(list.head(), c.data(), static_cast<int32_t>(c.size())), -1);
    }
    EXPECT_NE(log.all().find("parse jpeg failed"), std::string::npos) << log.all();
}

// A storm of bad input (one broken picture or oversized payload limit per
// packet) writes a few lines per cause, each with the count so far, not one
// or more per packet: half a million packets once wrote tens of megabytes.
TEST(RtpCutTest, AStormOfBadInputWritesAFewLinesPerCause)
{
    testsupport::SvrLogCapture log;
    testsupport::KitLogCapture kit;
    // The logger is one instance shared by the whole process, so console output is switched on
    // just for the storm and off again before the results are judged.
    Korvex::StreamSvr::CSvrLog::instance()->setConsoleOutput(true);
    NodeList list;
    Bytes junk = jpeg(64, 64, 10);
    junk[2] = 0x12;
    const Bytes data = unit(0x11, 100);
    // Lines are written when the count reaches a power of two. The highest one within 500000 is
    // 262144, or 2 to the 18th, so a cause first met here gives 19 lines, which is also why the
    // last check looks for that number.
    const int kStorm = 500000;
    for (int i = 0; i < kStorm; ++i) {
        EXPECT_EQ(T.RtpCutJpeg(list.head(), junk.data(), static_cast<int32_t>(junk.size())), -1);
        T.RtpCutFrame(list.head(), data.data(), 100, 2000);
    }
    Korvex::StreamSvr::CSvrLog::instance()->setConsoleOutput(false);
    const std::vector<std::string> lines = log.take();
    // Three causes (the marker byte, the dump of the picture, the limit),
    // each logged at the 1st, 2nd, 4th ... occurrence: about 20 lines each
    // (fewer when the tests before this one in the process met them first).
    EXPECT_GE(lines.size(), 3u * 14u);
    EXPECT_LE(lines.size(), 3u * 22u);
    size_t bytes = 0;
    std::string all;
    for (const std::string& line : lines) {
        bytes += line.size();
        all += line;
    }
    EXPECT_LT(bytes, 32u * 1024u);
    EXPECT_LT(kit.bytes(), 48u * 1024u) << "the kit log gets the same few lines";
    EXPECT_EQ(static_cast<int>(lines.size()), kit.count("RTSP|")) << "each line once in the kit log";
    // The last lines say how often the cause came.
    EXPECT_NE(all.find("[262144 times] maxPackLen = 2000 is too big"), std::string::npos) << all;
}

// ---------------------------------------------------------------- PS

struct Pieces {
    // Collects what the multiplexer hands out piece by piece: the headers first, then each PES
    // packet. The bytes are copied, so the tests can look at them after PsPack has returned.
    std::vector<Bytes> list;
    // A static function fits the plain callback pointer of stmp_ps_pack_param; the object to fill
    // comes back through the user pointer.
    static void add(const uint8_t* p, int32_t n, void* user)
    {
        static_cast<Pieces*>(user)->list.emplace_back(p, p + n);
    }
};

TEST(PsPackTest, PiecesAndPesLengths)
{
    stmp_ps_program_info info = {1, 2, {STMP_TS_KIND_H264, STMP_TS_KIND_AAC}, 1000};
    const Bytes frame = unit(0x65, 70000);
    // The requested payload limit is held between 1000 and 65000: 500 is raised to 1000 and 100000
    // is lowered to 65000, so 70000 bytes become 65000 + 5000. Within that range the limit is
    // taken as given.
    struct Case {
        int32_t length;
        int32_t max;
        std::vector<size_t> pes;
    } cases[] = {
        {3000, 500, {1000, 1000, 1000}},
        {70000, 100000, {65000, 5000}},
        {2500, 8000, {2500}},
    };
    for (const Case& c : cases) {
        Pieces pieces;
        std::vector<uint8_t> out(200000);
        stmp_ps_pack_param p = {0, frame.data(), c.length, 90000, c.max, &Pieces::add, &pieces};
        const int32_t n = T.PsPack(&p, out.data(), static_cast<int32_t>(out.size()), &info);
        ASSERT_EQ(pieces.list.size(), 3 + c.pes.size());
        EXPECT_EQ(pieces.list[0].size(), 14u);
        EXPECT_EQ(pieces.list[1].size(), 18u);
        EXPECT_EQ(pieces.list[2].size(), 24u);
        size_t total = 14 + 18 + 24;
        for (size_t i = 0; i < c.pes.size(); ++i) {
            const Bytes& pes = pieces.list[3 + i];
            ASSERT_EQ(pes.size(), 19 + c.pes[i]);
            EXPECT_EQ(pes[3], 0xE0);
            // The 16-bit length field leaves out the first 6 bytes of the 19-byte PES header, so
            // it reads payload + 13. At the upper limit that is 65013, which still fits.
            EXPECT_EQ(size_t((pes[4] << 8) | pes[5]), c.pes[i] + 13);
            total += pes.size();
        }
        EXPECT_EQ(n, static_cast<int32_t>(total));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 14), pieces.list[0]);
    }
}

TEST(PsPackTest, HeadersAndStreamMap)
{
    stmp_ps_program_info info = {1, 2, {STMP_TS_KIND_H264, STMP_TS_KIND_AAC}, 0x1234};
    const Bytes frame(100, 0x33);
    Pieces pieces;
    Bytes out(1000);
    // The time stamp is the largest 33-bit value, so all the bits of the clock fields are set and
    // the marker bits between them must still come out right. Stream index 1 selects the AAC
    // stream of the table.
    stmp_ps_pack_param p = {1, frame.data(), 100, 0x1FFFFFFFFull, 1000, &Pieces::add, &pieces};
    ASSERT_GT(T.PsPack(&p, out.data(), 1000, &info), 0);
    const Bytes& pack = pieces.list[0];
    EXPECT_EQ(Bytes(pack.begin(), pack.begin() + 4), (Bytes{0, 0, 1, 0xBA}));
    EXPECT_EQ(pack[4] & 0xC4, 0x44);  // '01' and the first marker
    EXPECT_EQ(pack[12] & 0x03, 0x03);
    EXPECT_EQ(pack[13], 0xF8);
    const Bytes& sys = pieces.list[1];
    EXPECT_EQ(sys[9] >> 2, 1);      // audio_bound
    EXPECT_EQ(sys[10] & 0x1F, 1);   // video_bound
    // Buffer bounds for all audio and all video streams. 0xC040 means 64 units of 128 bytes,
    // 0xE200 means 512 units of 1024 bytes, as the scale bit differs.
    EXPECT_EQ(Bytes(sys.begin() + 12, sys.end()), (Bytes{0xB8, 0xC0, 0x40, 0xB9, 0xE2, 0x00}));
    const Bytes& map = pieces.list[2];
    EXPECT_EQ((map[4] << 8) | map[5], 18);  // everything after the length field, CRC included
    EXPECT_EQ(Bytes(map.begin() + 12, map.begin() + 20), (Bytes{0x1B, 0xE0, 0, 0, 0x0F, 0xC1, 0, 0}));
    EXPECT_EQ(stmp_ts_crc32(map.data(), 24), 0u);  // the CRC closes the section
    EXPECT_EQ(pieces.list[3][3], 0xC1);

    // No room for the system header: the pack header has gone out already.
    Pieces partial;
    p.user = &partial;
    // An output size of 14 holds exactly the pack header. A caller that sends pieces from the
    // callback must expect that some are already out when -1 comes back.
    EXPECT_EQ(T.PsPack(&p, out.data(), 14, &info), -1);
    EXPECT_EQ(partial.list.size(), 1u);
    stmp_ps_program_info two = info;
    two.program_count = 2;
    EXPECT_EQ(T.PsPack(&p, out.data(), 1000, &two), -1);
    // The table holds two streams, so 1 is the last index that is accepted.
    p.stream_index = 2;
    EXPECT_EQ(T.PsPack(&p, out.data(), 1000, &info), -1);
}

// ---------------------------------------------------------------- encoder

CMediaFrame frameOf(const Bytes& bytes, int type, uint64_t ms)
{
    CMediaFrame f(static_cast<int>(bytes.size()), MEDIA_MEMORY_PACKET);
    f.putBuffer(bytes.data(), static_cast<int>(bytes.size()));
    f.setType(type);
    f.setTimeStamp(ms, 0);
    return f;
}

std::vector<Bytes> drain(CStreamEnc& enc)
{
    std::vector<Bytes> out;
    // The encoder signals that it has run dry by leaving the frame invalid. The bound keeps a
    // faulty encoder that never does so from hanging the test, and a new frame each round makes
    // sure an old buffer is not read twice.
    for (int i = 0; i < 1000; ++i) {
        CMediaFrame f;
        enc.Output(f);
        if (!f.valid()) break;
        out.emplace_back(f.getBuffer(), f.getBuffer() + f.size());
    }
    return out;
}

// The RTP time stamp sits big-endian in bytes 4 to 7. The first byte is widened before its shift,
// since a value of 0x80 or more shifted by 24 would not fit an int; the tests below use such
// stamps.
uint32_t rtpTime(const Bytes& p) { return (uint32_t(p[4]) << 24) | (p[5] << 16) | (p[6] << 8) | p[7]; }

TEST(StreamEncTest, OneInterleavedBufferPerFrame)
{
    CStreamEnc enc(PACKET_TYPE_FRAME_AUTO, PACKET_TYPE_RTP);
    enc.SetParam(CRtpSendState(RTP_ENCODE_AUDIO, 8, 100, 5000, 0xABCDEF01, 8000, 0, 0, nullptr));
    enc.SetParam(PacketOutputParam{1, '$', 0, 1, 1460});
    // Sized to give payloads of 1440, 1440 and 488. With a 12-byte RTP header and a 4-byte
    // interleaving prefix each, the single output buffer is 1456 + 1456 + 504 = 3416 bytes.
    const Bytes frame(1440 + 1440 + 488, 0x42);
    CMediaFrame f = frameOf(frame, 'A', 1000);
    ASSERT_EQ(enc.Input(f), STREAM_PARSER_INPUT_READY);
    const std::vector<Bytes> out = drain(enc);
    ASSERT_EQ(out.size(), 1u);
    const Bytes& b = out[0];
    ASSERT_EQ(b.size(), 3416u);
    const size_t starts[3] = {0, 1456, 2912};
    const uint16_t lengths[3] = {1452, 1452, 500};
    for (int i = 0; i < 3; ++i) {
        const Bytes prefix(b.begin() + static_cast<long>(starts[i]), b.begin() + static_cast<long>(starts[i]) + 4);
        // The prefix is the dollar sign, the channel and the length of the RTP packet without the
        // prefix itself.
        EXPECT_EQ(prefix, (Bytes{'$', 0, static_cast<uint8_t>(lengths[i] >> 8), static_cast<uint8_t>(lengths[i])}));
        const uint8_t* rtp = b.data() + starts[i] + 4;
        EXPECT_EQ(rtp[1], (i == 2 ? 0x80 : 0) | 8);
        EXPECT_EQ((rtp[2] << 8) | rtp[3], 100 + i);
    }
}

TEST(StreamEncTest, TimeStampsFollowTheFrameTimes)
{
    struct Case {
        uint32_t clock;
        uint64_t second;
        uint32_t ticks;
    } cases[] = {{90000, 1040, 3600}, {44100, 2000, 44100}, {22050, 1500, 11025}, {8000, 1020, 160}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clock);
        CStreamEnc enc(PACKET_TYPE_FRAME_AUTO, PACKET_TYPE_RTP);
        // Close enough to the top that the larger steps pass zero: 44100 ticks land on 44100 -
        // 4096 = 40004. The expected ticks are the time difference in milliseconds times the clock
        // over 1000, for example 40 * 90000 / 1000 = 3600.
        const uint32_t base = 0xFFFFF000;  // wraps
        enc.SetParam(CRtpSendState(RTP_ENCODE_AUDIO, 97, 1, base, 7, c.clock, 0, 0, nullptr));
        CMediaFrame a = frameOf(Bytes(100, 1), 'A', 1000);
        ASSERT_EQ(enc.Input(a), STREAM_PARSER_INPUT_READY);
        std::vector<Bytes> first = drain(enc);
        CMediaFrame b = frameOf(Bytes(100, 1), 'A', c.second);
        ASSERT_EQ(enc.Input(b), STREAM_PARSER_INPUT_READY);
        std::vector<Bytes> second = drain(enc);
        ASSERT_EQ(first.size(), 1u);
        ASSERT_EQ(second.size(), 1u);
        // The first frame is stamped with the base itself, whatever its own time is; later frames
        // move on by the time that has passed since.
        EXPECT_EQ(rtpTime(first[0]), base);
        EXPECT_EQ(rtpTime(second[0]), static_cast<uint32_t>(base + c.ticks));
        CRtpSendState state;
        enc.GetParam(state);
        EXPECT_EQ(state.timeStampBase, static_cast<uint32_t>(base + c.ticks));
        // The state read back is ready for continuing the stream: two packets went out as 1 and 2,
        // so the next number is 3, and the base has moved to the stamp of the last frame.
        EXPECT_EQ(state.sequence, 3);
        EXPECT_EQ(state.ssrc, 7u);
    }
}

TEST(StreamEncTest, PrivateFramesLoseTheirHeaderUnlessCarriedWhole)
{
    KxFrameBuilder b;
    kxframe_build_header(&b);
    kxframe_type_from_frame(&b, 'P');
    const Bytes body = withCode(unit(0x41, 50));
    int headerLength = 0;
    // The order matters here: expand_len gives the total size and the length of the header, the
    // body is copied to just behind that header, and only then does kxframe_write_header write
    // into the finished buffer.
    const uint32_t total = expand_len(&b, static_cast<int>(body.size()), &headerLength);
    Bytes kx(total);
    std::memcpy(kx.data() + headerLength, body.data(), body.size());
    kxframe_write_header(&b, kx.data(), total);
    {
        CStreamEnc enc(PACKET_TYPE_FRAME_AUTO, PACKET_TYPE_RTP);
        enc.SetParam(CRtpSendState(RTP_ENCODE_H264, 96, 1, 0, 7, 90000, 0, 0, nullptr));
        CMediaFrame f = frameOf(kx, 'P', 40);
        ASSERT_EQ(enc.Input(f), STREAM_PARSER_INPUT_READY);
        const std::vector<Bytes> out = drain(enc);
        ASSERT_EQ(out.size(), 1u);
        // Past the 12-byte RTP header only the bare unit is left: the private header and trailer
        // are gone, and so is the start code.
        EXPECT_EQ(Bytes(out[0].begin() + 12, out[0].end()), unit(0x41, 50));
    }
    {
        CStreamEnc enc(PACKET_TYPE_FRAME_AUTO, PACKET_TYPE_RTP);
        enc.SetParam(CRtpSendState(RTP_ENCODE_H264, 96, 1, 0, 7, 90000, RTP_SEND_FLAG_PRIVATE_FRAMES, 0, nullptr));
        CMediaFrame f = frameOf(kx, 'P', 40);
        ASSERT_EQ(enc.Input(f), STREAM_PARSER_INPUT_READY);
        const std::vector<Bytes> out = drain(enc);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(Bytes(out[0].begin() + 12, out[0].end()), kx);
    }
    // A private frame whose trailer does not fit is refused, not cut.
    CStreamEnc enc(PACKET_TYPE_FRAME_AUTO, PACKET_TYPE_RTP);
    enc.SetParam(CRtpSendState(RTP_ENCODE_H264, 96, 1, 0, 7, 90000, 0, 0, nullptr));
    CMediaFrame cut = frameOf(Bytes(kx.begin(), kx.begin() + headerLength + 4), 'P', 40);
    EXPECT_EQ(enc.Input(cut), STREAM_PARSER_FAILED);
}

TEST(StreamEncTest, FrameTypeCodesTravelInTheExtension)
{
    CStreamEnc enc(PACKET_TYPE_FRAME_AUTO, PACKET_TYPE_RTP);
    enc.SetParam(CRtpSendState(RTP_ENCODE_H264, 96, 1, 0, 7, 90000, 0, 0, nullptr));
    const Bytes frame = withCode(unit(0x65, 2000));
    // Small numeric type codes are carried to the receiver in an RTP header extension, while the
    // letter 'I' is sent without one, so the first byte is 0x90 or 0x80 depending on the extension
    // bit.
    for (int code : {1, 2, int('I')}) {
        SCOPED_TRACE(code);
        CMediaFrame f = frameOf(frame, code, 40);
        ASSERT_EQ(enc.Input(f), STREAM_PARSER_INPUT_READY);
        const std::vector<Bytes> out = drain(enc);
        ASSERT_EQ(out.size(), 2u);
        for (const Bytes& p : out) {
            if (code == 'I') {
                EXPECT_EQ(p[0], 0x80);
                continue;
            }
            EXPECT_EQ(p[0], 0x90);
            // The extension is a 4-byte head, whose last two bytes count 3 words, plus 12 bytes of
            // data. It therefore spans bytes 12 to 27, and the type code is its last 16 bits.
            EXPECT_EQ(Bytes(p.begin() + 12, p.begin() + 16), (Bytes{0xAB, 0xAC, 0, 3}));
            EXPECT_EQ((p[26] << 8) | p[27], code);
        }
    }
    // With the extension flag: the caller's extension on every packet.
    const uint8_t ext[16] = {0xAB, 0xAC, 0, 3, 0xE8, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    enc.SetParam(CRtpSendState(RTP_ENCODE_H264, 96, 1, 0, 7, 90000, RTP_SEND_FLAG_EXTENSION, 16, ext));
    CMediaFrame f = frameOf(frame, 'P', 80);
    ASSERT_EQ(enc.Input(f), STREAM_PARSER_INPUT_READY);
    const std::vector<Bytes> out = drain(enc);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0][0], 0x90);
    EXPECT_EQ(Bytes(out[0].begin() + 12, out[0].begin() + 28), Bytes(ext, ext + 16));
}

TEST(StreamEncTest, UnsupportedTypesAndRefusedFrames)
{
    testsupport::SvrLogCapture log;
    CStreamEnc enc(PACKET_TYPE_FRAME_AUTO, PACKET_TYPE_RTP);
    enc.SetParam(CRtpSendState(10, 96, 1, 0, 7, 90000, 0, 0, nullptr));
    for (int i = 0; i < 3; ++i) {
        CMediaFrame f = frameOf(Bytes(10, 1), 'P', 40);
        EXPECT_EQ(enc.Input(f), STREAM_PARSER_FAILED);
    }
    // Each of the three frames is refused, but the reason is logged only once per encoder, so a
    // stream of an unsupported type does not fill the log.
    EXPECT_EQ(log.count("not support encType(10)"), 1);
    CMediaFrame empty;
    // An empty frame is reported as no data, not as a failure, even on an encoder whose type is
    // unsupported.
    EXPECT_EQ(enc.Input(empty), STREAM_PARSER_NO_DATA);

    CStreamEnc ts(PACKET_TYPE_FRAME_AUTO, PACKET_TYPE_TS);
    ts.SetParam(TsMuxParam{RTP_ENCODE_H264, RTP_ENCODE_AAC, 7});
    CMediaFrame noAdts = frameOf(Bytes(100, 1), 'A', 40);
    EXPECT_EQ(ts.Input(noAdts), STREAM_PARSER_FAILED);
    EXPECT_TRUE(log.contains("no adts header found"));
    Bytes adts(100, 1);
    // These two sync bytes are all that differs from the refused frame above.
    adts[0] = 0xFF;
    adts[1] = 0xF1;
    CMediaFrame withAdts = frameOf(adts, 'A', 40);
    ASSERT_EQ(ts.Input(withAdts), STREAM_PARSER_INPUT_READY);
    const std::vector<Bytes> out = drain(ts);
    ASSERT_FALSE(out.empty());
    // Output buffers hold whole 188-byte TS packets, at most seven of them: 7 * 188 = 1316.
    EXPECT_EQ(out[0].size() % 188, 0u);
    EXPECT_LE(out[0].size(), 1316u);
}

TEST(StreamEncTest, StreamKindsOfEncodeTypes)
{
    // Encode types and the stream kinds of the multiplexers are separate numberings. The last two
    // rows pin down the values that are passed through unchanged: -1 and a type without a kind of
    // its own.
    const int table[][2] = {
        {RTP_ENCODE_H264, STMP_TS_KIND_H264}, {RTP_ENCODE_MPEG4, STMP_TS_KIND_MPEG4},
        {RTP_ENCODE_H265, STMP_TS_KIND_H265}, {RTP_ENCODE_AUDIO, STMP_TS_KIND_OTHER},
        {RTP_ENCODE_MPA, STMP_TS_KIND_MPA},  // audio, not a video kind
        {RTP_ENCODE_AAC, STMP_TS_KIND_AAC},   {-1, -1}, {RTP_ENCODE_JPEG, RTP_ENCODE_JPEG},
    };
    for (const auto& row : table) EXPECT_EQ(stream_kind_of_encode_type(row[0]), row[1]) << row[0];

    // MPEG audio in a PS pack: an audio stream id and stream type 0x03.
    CStreamEnc enc(PACKET_TYPE_FRAME_AUTO, PACKET_TYPE_PS);
    enc.SetParam(PsMuxParam{RTP_ENCODE_H264, RTP_ENCODE_MPA, 8000, 0});
    enc.SetParam(PacketOutputParam{0, '$', 0, 1, 0});
    CMediaFrame f = frameOf(Bytes(400, 0x55), 'A', 40);
    ASSERT_EQ(enc.Input(f), STREAM_PARSER_INPUT_READY);
    const std::vector<Bytes> out = drain(enc);
    ASSERT_EQ(out.size(), 1u);
    const Bytes& ps = out[0];
    ASSERT_EQ(ps.size(), 14u + 18 + 24 + 19 + 400);
    // The stream map starts at byte 32, behind the 14-byte pack header and the 18-byte system
    // header. Its entries begin 12 bytes further on, 4 bytes per stream.
    EXPECT_EQ(Bytes(ps.begin() + 32 + 12, ps.begin() + 32 + 20), (Bytes{0x1B, 0xE0, 0, 0, 0x03, 0xC1, 0, 0}));
    EXPECT_EQ(ps[32 + 24 + 3], 0xC1);
    // rate_bound: bit rate 0 / 400 + 1, between its marker bits.
    EXPECT_EQ(Bytes(ps.begin() + 14 + 6, ps.begin() + 14 + 9), (Bytes{0x80, 0x00, 0x03}));
}

TEST(StreamEncTest, LargeFramesOfAnyTypeFitTsAndPs)
{
    // Far more than one PES length field can express, and sent as a 'P' frame, so the room for
    // output must follow the frame's size and not its type.
    const Bytes big = withCode(unit(0x41, 700000));
    for (int dst : {PACKET_TYPE_TS, PACKET_TYPE_PS}) {
        SCOPED_TRACE(dst);
        CStreamEnc enc(PACKET_TYPE_FRAME_AUTO, dst);
        // Both multiplexers get their parameters in either round, which means an encoder has to
        // accept settings for the format it does not produce.
        enc.SetParam(TsMuxParam{RTP_ENCODE_H264, -1, 7});
        enc.SetParam(PsMuxParam{RTP_ENCODE_H264, -1, 1000, 0});
        enc.SetParam(PacketOutputParam{0, '$', 0, 1, 0});
        CMediaFrame f = frameOf(big, 'P', 40);
        ASSERT_EQ(enc.Input(f), STREAM_PARSER_INPUT_READY);
        const std::vector<Bytes> out = drain(enc);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_GT(out[0].size(), big.size());
    }
}

// Frames cut into RTP and put back together by the RTP decoder are the same
// bytes again.
TEST(StreamEncTest, RtpRoundTripGivesTheSameFrames)
{
    struct Case {
        int type;
        Bytes frame;
        int letter;
    };
    Bytes adts = unit(0xFF, 3000);
    adts[1] = 0xF1;
    adts[3] = 0x80;  // 2 channels
    // H.264 frames must come back with their 4-byte start codes, and L16 is swapped to network
    // order on the way out and back again by the decoder. All frames but the small slice need
    // several packets.
    const std::vector<Case> cases = {
        {RTP_ENCODE_H264, concat({withCode(unit(0x67, 12)), withCode(unit(0x68, 4)), withCode(unit(0x65, 5000))}),
         'I'},
        {RTP_ENCODE_H264, withCode(unit(0x41, 900)), 'P'},
        {RTP_ENCODE_AUDIO, unit(0xD5, 3000), 'A'},
        {RTP_ENCODE_L16, unit(0x10, 3000), 'A'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        CStreamEnc enc(PACKET_TYPE_FRAME_AUTO, PACKET_TYPE_RTP);
        enc.SetParam(CRtpSendState(c.type, 96, 60000, 0, 7, c.type > 10 ? 8000 : 90000, 0, 0, nullptr));
        CStreamDecRtp dec(PACKET_TYPE_RTP, PACKET_TYPE_RAW_FRAME);
        RtpDecodeParam p = {};
        p.encodeType = c.type;
        p.payloadType = 96;
        p.video.clockRate = 90000;
        p.audio.pairs[0].channels = 1;
        p.audio.pairs[0].sampleRateCode = 2;
        dec.SetParam(p);
        std::vector<CMediaFrame> packets;
        std::vector<Bytes> frames;
        for (uint64_t t = 0; t < 3; ++t) {
            // The frame is built anew from the case each time, so nothing the encoder does to its
            // input can alter the bytes that the result is compared with.
            CMediaFrame f = frameOf(c.frame, c.letter, 1000 + 40 * t);
            ASSERT_EQ(enc.Input(f), STREAM_PARSER_INPUT_READY);
            for (CMediaFrame out; enc.Output(out).valid();) {
                packets.push_back(out);
                // The decoder is drained as soon as a packet completes a frame, before the next
                // packet goes in.
                if (dec.Input(packets.back()) == STREAM_PARSER_INPUT_READY) {
                    for (CMediaFrame fr; dec.Output(fr).valid();) frames.emplace_back(fr.getBuffer(), fr.getBuffer() + fr.size());
                }
            }
        }
        // Three frames come out with no flush at the end, so each is completed by its own packets
        // and does not wait for the next frame to arrive.
        ASSERT_EQ(frames.size(), 3u);
        for (const Bytes& f : frames) EXPECT_EQ(f, c.frame);
    }
}

}  // namespace
