/*
 * Covers the Range, Scale, Speed and RTP-Info headers in both directions. The reading tests put a
 * header into a full message, scan it and check the kind and values that come out; the writing
 * tests start from a RangeInfo or entry list and compare the exact header line. A RangeInfo
 * carries a kind that says which of its npt, clock or byte values count, and the readers and
 * writers both go by it. Requests and replies have separate writers, and the tables show where
 * their forms differ for the same range.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "streamapp_rtsp/rtsp_info.h"
#include "streamapp_rtsp/rtsp_range.h"

namespace Korvex {
namespace StreamApp {
namespace {

// Opened in binary so that the CRLFs arrive unchanged. A missing file gives an empty string rather
// than an error, so callers should check for some expected content first.
std::string readFixture(const char* name) {
    std::ifstream in(std::string(QZ_SOURCE_DIR) + "/sdk/streamapp/rtsp/tests/fixtures/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Wraps the header lines in a complete PLAY request, as a lookup needs a header section with its
// blank line. Each line passed in must bring its own CRLF; only the blank line is added here. The
// range is new on each call, so whatever the reader leaves alone shows its starting value.
RangeInfo readRange(const std::string& headers, int* result) {
    const std::string text = "PLAY rtsp://127.0.0.1/a RTSP/1.0\r\nCSeq: 4\r\n" + headers + "\r\n";
    CStrParser scanner(text.c_str());
    RangeInfo range;
    *result = getRange(scanner, range);
    return range;
}

struct NptCase {
    const char* header;
    int result;
    int kind;
    double start;
    double end;
};

// The result says only whether a Range header is there; the kind says whether it was understood.
// An smpte range thus gives 0 but leaves kind 5 and the values 0 and -1. An open npt end reads as
// 0.0, not as the -1.0 of an untouched range, and text after ';' is ignored.
TEST(RtspRangeRead, NptAndKindTable) {
    const NptCase cases[] = {
        {"Range: npt=0-\r\n", 0, 0, 0.0, 0.0},
        {"Range: npt=12.5-30\r\n", 0, 0, 12.5, 30.0},
        {"Range: npt=10-;time=19700101T000000Z\r\n", 0, 0, 10.0, 0.0},
        {"Range: smpte=0:10:00-\r\n", 0, 5, 0.0, -1.0},
        {"Range: npt=\r\n", 0, 5, 0.0, -1.0},
        {"X-Other: npt=1-2\r\n", -1, 5, 0.0, -1.0},
    };
    for (const NptCase& c : cases) {
        SCOPED_TRACE(c.header);
        int result = 0;
        RangeInfo range = readRange(c.header, &result);
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.kind, range.kind);
        // Kinds 1 and 2 keep their values in clock and byte, so the npt pair says nothing about
        // them.
        if (c.kind != 1 && c.kind != 2) {
            EXPECT_DOUBLE_EQ(c.start, range.npt.start);
            EXPECT_DOUBLE_EQ(c.end, range.npt.end);
        }
    }
}

// gst-rtsp-server's DESCRIBE reply has no Range header; its SDP carries
// "a=range:npt=0-", which is not one.
TEST(RtspRangeRead, DescribeReplyBodyIsNoRangeHeader) {
    const std::string text = readFixture("gst_describe.txt");
    // Makes sure that the fixture was found and really holds the misleading line; otherwise the -1
    // below would prove nothing.
    ASSERT_NE(std::string::npos, text.find("a=range:npt=0-"));
    CStrParser scanner(text.c_str());
    RangeInfo range;
    EXPECT_EQ(-1, getRange(scanner, range));
    const std::string now = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 19\r\n\r\na=range:npt=now-\r\n";
    CStrParser nowScanner(now.c_str());
    EXPECT_EQ(-1, getRange(nowScanner, range));
}

TEST(RtspRangeRead, ClockAndByteForms) {
    int result = 0;
    // The digits are cut at fixed places: 20240102T030405.25Z gives 2024, 1, 2, then 3:04:05 and
    // 25 hundredths. The end time has no fraction, so its hundredths are 0.
    RangeInfo clock = readRange("Range: clock=20240102T030405.25Z-20240102T040000Z\r\n", &result);
    ASSERT_EQ(0, result);
    ASSERT_EQ(1, clock.kind);
    const ClockTime& s = clock.clock.start;
    const ClockTime& e = clock.clock.end;
    EXPECT_EQ(2024, s.year);
    EXPECT_EQ(1, s.month);
    EXPECT_EQ(2, s.day);
    EXPECT_EQ(3, s.hour);
    EXPECT_EQ(4, s.minute);
    EXPECT_EQ(5, s.second);
    EXPECT_EQ(25, s.hundredths);
    EXPECT_EQ(4, e.hour);
    EXPECT_EQ(0, e.minute);
    EXPECT_EQ(0, e.hundredths);

    // The end is above what 32 bits hold, which shows that byte positions are read as 64-bit
    // numbers.
    RangeInfo bytes = readRange("Range: byte=100-5000000000\r\n", &result);
    EXPECT_EQ(2, bytes.kind);
    EXPECT_EQ(100, bytes.byte.start);
    EXPECT_EQ(5000000000ll, bytes.byte.end);

    // A short token leaves the time zero; no '-' means no range.
    ClockTime a, b;
    EXPECT_EQ(-1, getClockRange("2024", a, b));
    EXPECT_EQ(0, a.year);
    // An open end is a success that leaves the end time at zero; year 0 is how the writers
    // recognise it.
    EXPECT_EQ(0, getClockRange(" 20240102T030405Z-", a, b));
    EXPECT_EQ(2024, a.year);
    EXPECT_EQ(0, b.year);
}

// One range and the line expected from each of the two writers; an empty string means that no
// header is written.
struct RangeWriteCase {
    const char* name;
    RangeInfo range;
    const char* request;
    const char* reply;
};

RangeInfo npt(double start, double end) {
    RangeInfo r;
    r.setNpt(RTSP_RANGE_NPT, start, end);
    return r;
}

// setNpt is used to choose the kind and comes first, so that nothing it writes can undo the clock
// values set afterwards. byteRange keeps the same order.
RangeInfo clockRange(ClockTime start, ClockTime end) {
    RangeInfo r;
    r.setNpt(RTSP_RANGE_CLOCK, 0, 0);
    r.clock.start = start;
    r.clock.end = end;
    return r;
}

RangeInfo byteRange(int64_t start, int64_t end) {
    RangeInfo r;
    r.setNpt(RTSP_RANGE_BYTE, 0, 0);
    r.byte.start = start;
    r.byte.end = end;
    return r;
}

// The request writer is the stricter one. An npt end of 0 means open in a request but is written
// as 0.000000 in a reply; a start of -0.5 or a clock start without a month is left out of a
// request but still written in a reply. Both agree that an npt or byte start of -1, or a clock
// start in year 0, means no header.
TEST(RtspRangeWrite, RequestAndReplyForms) {
    const ClockTime t1 = {2024, 1, 2, 3, 4, 5, 25};
    const ClockTime t2 = {2024, 1, 2, 4, 0, 0, 0};
    const ClockTime none = {0, 0, 0, 0, 0, 0, 0};
    const ClockTime yearOnly = {2024, 0, 0, 0, 0, 0, 0};
    RangeInfo noRange;
    noRange.setNpt(RTSP_RANGE_NONE, 0, -1);
    const RangeWriteCase cases[] = {
        {"npt start 0 end 0", npt(0, 0), "Range: npt=0.000000-\r\n", "Range: npt=0.000000-0.000000\r\n"},
        {"npt open end", npt(5, -1), "Range: npt=5.000000-\r\n", "Range: npt=5.000000-\r\n"},
        {"npt with end", npt(1.5, 30), "Range: npt=1.500000-30.000000\r\n", "Range: npt=1.500000-30.000000\r\n"},
        {"npt start -1", npt(-1, 10), "", ""},
        {"npt start below 0", npt(-0.5, 10), "", "Range: npt=-0.500000-10.000000\r\n"},
        {"clock with hundredths", clockRange(t1, t2), "Range: clock=20240102T030405.25Z-20240102T040000Z\r\n",
         "Range: clock=20240102T030405.25Z-20240102T040000Z\r\n"},
        {"clock open end", clockRange(t1, none), "Range: clock=20240102T030405.25Z-\r\n",
         "Range: clock=20240102T030405.25Z-\r\n"},
        {"clock start year 0", clockRange(none, t2), "", ""},
        {"clock start without month", clockRange(yearOnly, none), "", "Range: clock=20240000T000000Z-\r\n"},
        {"bytes", byteRange(100, 200), "Range: byte=100-200\r\n", "Range: byte=100-200\r\n"},
        {"bytes open end", byteRange(100, kRangeByteOpenEnd), "Range: byte=100-\r\n", "Range: byte=100-\r\n"},
        {"bytes none", byteRange(-1, 200), "", ""},
        {"no range", noRange, "", ""},
    };
    for (const RangeWriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string request, reply;
        appendRangeRequest(request, c.range);
        appendRangeReply(reply, c.range);
        EXPECT_EQ(c.request, request);
        EXPECT_EQ(c.reply, reply);
    }
    std::string options;
    // Writes a start with an open end only, and like the request form it refuses a start that has
    // no month.
    appendOptionsClockRange(options, t1);
    EXPECT_EQ("Range: clock=20240102T030405.25Z-\r\n", options);
    options.clear();
    appendOptionsClockRange(options, yearOnly);
    EXPECT_EQ("", options);
}

// Mode 1 writes Scale whatever the value, even 1.0. Mode 0 writes Speed, except that 1.0 needs no
// header and 0 is written as "full".
TEST(RtspRangeWrite, ScaleAndSpeed) {
    struct {
        double speed;
        uint8_t mode;
        const char* text;
    } cases[] = {
        {1.0, 0, ""},
        {1.0, 1, "Scale: 1.000\r\n"},
        {2.0, 0, "Speed: 2.000\r\n"},
        {-4.0, 1, "Scale: -4.000\r\n"},
        {0.0, 0, "Speed: full\r\n"},
        {0.5, 1, "Scale: 0.500\r\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        appendScaleSpeedRequest(out, c.speed, c.mode);
        EXPECT_EQ(c.text, out) << c.speed << " " << int(c.mode);
    }
}

// The server's side of the same pair: "full" in any case comes back as 0.0 and an unreadable speed
// as 1.0. "Rate-Control: no" gives 16.0 by itself, and "Frames: intra" turns the mode to 1 while
// keeping the speed that was sent.
TEST(RtspRangeRead, ServerScaleAndSpeed) {
    struct {
        const char* headers;
        double speed;
        int mode;
    } cases[] = {
        {"Speed: full\r\n", 0.0, 0},
        {"Speed: FULL\r\n", 0.0, 0},
        {"Speed: 2.5\r\n", 2.5, 0},
        {"Speed: fast\r\n", 1.0, 0},
        {"Scale: -2\r\n", -2.0, 1},
        {"Rate-Control: no\r\n", 16.0, 0},
        {"X-None: 1\r\n", 1.0, 0},
        {"Speed: 4\r\nFrames: intra\r\n", 4.0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        const std::string text = std::string("PLAY rtsp://127.0.0.1/a RTSP/1.0\r\nCSeq: 4\r\n") + c.headers + "\r\n";
        // Preset to values found in no row, so the call must set both outputs even when none of
        // its headers is present.
        double speed = -99;
        uint8_t mode = 9;
        getScaleSpeed(text.c_str(), speed, mode);
        EXPECT_DOUBLE_EQ(c.speed, speed);
        EXPECT_EQ(c.mode, mode);
    }
}

std::vector<MediaRecord> twoTracks() {
    std::vector<MediaRecord> media(2);
    media[0].control = "stream=0";
    media[0].trackIndex = 0;
    media[1].control = "stream=1";
    media[1].trackIndex = 1;
    return media;
}

// Entries keep the order of the header, not that of the tracks, and are matched through the
// control at the end of their url. One that fits no track is kept with track -1, and its seq and
// rtptime are 0 rather than the 5 and 6 in the text.
TEST(RtspRtpInfo, ReadEntries) {
    const std::vector<MediaRecord> media = twoTracks();
    std::vector<RtpInfoEntry> entries(3);
    CStrParser scanner(
        "RTSP/1.0 200 OK\r\nCSeq: 5\r\nRTP-Info: url=rtsp://127.0.0.1/test/stream=1;seq=27167;rtptime=4005524096, "
        "url=rtsp://127.0.0.1/test/other;seq=5;rtptime=6,url=rtsp://127.0.0.1/test/stream=0;seq=6783;"
        "rtptime=737697821\r\n\r\n");
    ASSERT_EQ(0, getRtpInfo(scanner, media, entries));
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ(1, entries[0].track);
    EXPECT_EQ(27167, entries[0].seq);
    // This value is above the signed 32-bit range, so it only survives as an unsigned number.
    EXPECT_EQ(4005524096u, entries[0].rtptime);
    EXPECT_EQ(-1, entries[1].track);
    EXPECT_EQ(0, entries[1].seq);
    EXPECT_EQ(0u, entries[1].rtptime);
    EXPECT_EQ(0, entries[2].track);
    EXPECT_EQ(6783, entries[2].seq);

    CStrParser none("RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n");
    EXPECT_EQ(-1, getRtpInfo(none, media, entries));
    // Without the header the list is emptied, so the three entries of the earlier reply can't be
    // mistaken for new ones.
    EXPECT_TRUE(entries.empty());

    // A record with no control yet matches nothing.
    std::vector<MediaRecord> unset(1);
    unset[0].trackIndex = 3;
    CStrParser one("RTSP/1.0 200 OK\r\nRTP-Info: url=x;seq=1;rtptime=2\r\n\r\n");
    ASSERT_EQ(0, getRtpInfo(one, unset, entries));
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(-1, entries[0].track);
}

// An entry is given as track, rtptime, seq, while the header puts seq first: {0, 1000, 7} becomes
// "trackID=0;seq=7;rtptime=1000". Track -1 has no trackID and falls back to the url passed in. An
// empty list writes no header.
TEST(RtspRtpInfo, ReplyForm) {
    std::vector<RtpInfoEntry> entries = {{0, 1000, 7}, {-1, 5, 65535}};
    std::string out;
    appendRtpInfoReply(out, entries, "rtsp://127.0.0.1/a");
    EXPECT_EQ("RTP-Info: url=trackID=0;seq=7;rtptime=1000,url=rtsp://127.0.0.1/a;seq=65535;rtptime=5\r\n", out);
    out.clear();
    appendRtpInfoReply(out, {}, "rtsp://127.0.0.1/a");
    EXPECT_EQ("", out);
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
