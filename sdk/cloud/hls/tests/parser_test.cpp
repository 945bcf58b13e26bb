/*
 * Feeds playlist text built in memory to CM3uParser, so no file or network takes part, and ends
 * with two tests of the library's log output. A parser test loads text with AddIndex, then reads
 * slices with NextSlice or jumps with SeekSlice. The parser keeps its read position between these
 * calls, also across a second AddIndex, so the order of calls is part of what the refresh and seek
 * tests check. The table tests of the parser make a new parser for each row, so no row inherits a
 * position from the one before.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "hls/hls_log.h"
#include "hls/m3u_parser.h"
#include "hls_log_capture.h"
#include "testsupport/kit_log_capture.h"

using QZHLS::CM3uParser;
using QZHLS::HLSKeyPoint;
using QZHLS::HLSSlice;

namespace {

// Reads until NextSlice returns false, which uses up the parser's position: a second call on the
// same parser without a new list or a seek would find nothing left.
std::vector<HLSSlice> all(CM3uParser& p)
{
    std::vector<HLSSlice> out;
    HLSSlice s;
    while (p.NextSlice(&s)) out.push_back(s);
    return out;
}

// Builds a list whose URLs carry their own sequence numbers, so a test can tell from the URL which
// slice it got. With sequence 10 and count 5 the slices are s10.ts to s14.ts, 2 seconds long, so
// s12.ts covers seconds 4 to 6 when the list starts at 0.
std::string listWithSequence(int sequence, int count, const char* end = "")
{
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(sequence) + "\n";
    for (int i = 0; i < count; ++i) text += "#EXTINF:2.0,\ns" + std::to_string(sequence + i) + ".ts\n";
    return text + end;
}

}  // namespace

TEST(M3uSplit, PiecesFollowTheSeparatorRules)
{
    // The separator closes a piece instead of standing between two. A separator at the end
    // therefore adds no empty piece, two in a row give one empty piece, a lone one gives a single
    // empty piece, and empty text gives none.
    const struct {
        const char* text;
        const char* sep;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a\nb\n", "\n", {"a", "b"}},
        {"a\n\nb", "\n", {"a", "", "b"}},
        {"a", "\n", {"a"}},
        {"", "\n", {}},
        {"a\r\nb\r\n", "\r\n", {"a", "b"}},
        {"\n", "\n", {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(CM3uParser::split(c.text, c.sep), c.pieces) << c.text;
}

TEST(M3uParser, SlicesStartTimesDurationsAndUrlsTable)
{
    // A start time is the previous start plus the previous duration, cut to whole seconds at every
    // step, while the total keeps its fractions until the end. In "sums in double" the starts are
    // 0, 10 (from 10.5) and 20 (from 10 + 10.5), but the total is 30.9, reported as 30. The total
    // leaves out the start offset: the first row starts at 100 and still lasts 19.
    const struct {
        const char* name;
        std::string text;
        float start;
        std::vector<std::pair<std::string, double>> slices;  // url, start time
        int duration;
    } cases[] = {
        {"lf", "#EXTM3U\n#EXTINF:9.8,\na.ts\n#EXTINF:10,\nb.ts\n", 100, {{"a.ts", 100}, {"b.ts", 109}}, 19},
        {"crlf", "#EXTM3U\r\n#EXTINF:9.8,\r\na.ts\r\n#EXTINF:10,\r\nb.ts\r\n", 100, {{"a.ts", 100}, {"b.ts", 109}}, 19},
        {"blank line between tag and url", "#EXTINF:10.9,\n\na.ts\n#EXTINF:1,\nb.ts\n", 0, {{"a.ts", 0}, {"b.ts", 10}}, 11},
        {"stops at the end tag", "#EXTINF:1,\na.ts\n#EXT-X-ENDLIST\n#EXTINF:1,\nb.ts\n", 0, {{"a.ts", 0}}, 1},
        {"url before any EXTINF ignored", "x.ts\n#EXTINF:2,\na.ts\n", 0, {{"a.ts", 0}}, 2},
        {"space after the colon", "#EXTINF: 3.5,\nhttp://h/a.ts\n", 5, {{"http://h/a.ts", 5}}, 3},
        {"sums in double", "#EXTINF:10.5,\na\n#EXTINF:10.5,\nb\n#EXTINF:9.9,\nc\n", 0, {{"a", 0}, {"b", 10}, {"c", 20}}, 30},
        {"no known line", "hello\nworld\n", 0, {}, 0},
        {"nan duration is no slice", "#EXTINF:nan,\na.ts\n#EXTINF:1,\nb.ts\n", 0, {{"b.ts", 0}}, 1},
    };
    for (const auto& c : cases) {
        CM3uParser p;
        int result = -1;
        // AddIndex also succeeds for text without a single known line. Such a list is empty, not
        // an error, which is why this holds for every row.
        ASSERT_TRUE(p.AddIndex(c.text.c_str(), c.start, &result)) << c.name;
        EXPECT_EQ(p.getDuration(), c.duration) << c.name;
        const auto got = all(p);
        // The sizes must match before the loop, which indexes the expected slices by the position
        // in the result.
        ASSERT_EQ(got.size(), c.slices.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].url, c.slices[i].first) << c.name;
            EXPECT_DOUBLE_EQ(got[i].startTime, c.slices[i].second) << c.name;
        }
    }
}

TEST(M3uParser, KeyFrameTags)
{
    CM3uParser p;
    int result;
    ASSERT_TRUE(p.AddIndex("#EXT-X-IF: 1 2 3\n#EXTINF:10,\n#EXT-X-IF: 12.5 1000\n#EXT-X-IF: 12.5\n"
                           "#EXT-X-PF:13.25 5000 400\na.ts\n",
                           0, &result));
    HLSSlice s;
    ASSERT_TRUE(p.NextSlice(&s));
    ASSERT_EQ(s.keyPoints.size(), 2u);
    EXPECT_EQ(s.keyPoints[0].type, 0);
    EXPECT_DOUBLE_EQ(s.keyPoints[0].time, 12.5);
    EXPECT_EQ(s.keyPoints[0].offset, 1000);
    // A tag without a length is kept and marked with -1, so "no length given" can't be confused
    // with a real length.
    EXPECT_EQ(s.keyPoints[0].length, -1);
    EXPECT_EQ(s.keyPoints[1].type, 1);
    EXPECT_EQ(s.keyPoints[1].offset, 5000);
    EXPECT_EQ(s.keyPoints[1].length, 400);
}

TEST(M3uParser, KeyFrameTagWithANegativeOffsetIsDropped)
{
    // A negative offset would reach the Range line as "-5-".
    CM3uParser p;
    int result;
    ASSERT_TRUE(p.AddIndex("#EXTINF:10,\n#EXT-X-IF:1 -5 100\n#EXT-X-IF:2 -1\n#EXT-X-PF:3 0 7\na.ts\n", 0, &result));
    HLSSlice s;
    ASSERT_TRUE(p.NextSlice(&s));
    ASSERT_EQ(s.keyPoints.size(), 1u);
    EXPECT_EQ(s.keyPoints[0].type, 1);
    EXPECT_EQ(s.keyPoints[0].offset, 0);
    EXPECT_EQ(s.keyPoints[0].length, 7);
}

TEST(M3uParser, MissingTextAndUnchangedSequence)
{
    CM3uParser p;
    int result = 0;
    EXPECT_FALSE(p.AddIndex(nullptr, 0, &result));
    EXPECT_EQ(result, CM3uParser::kNoText);
    ASSERT_TRUE(p.AddIndex(listWithSequence(7, 3).c_str(), 0, &result));
    // The second list has one slice more but the same sequence number, and it is refused all the
    // same: the number decides whether a list counts as refreshed, not its content.
    EXPECT_FALSE(p.AddIndex(listWithSequence(7, 4).c_str(), 0, &result));
    EXPECT_EQ(result, CM3uParser::kNotRefreshed);
}

TEST(M3uParser, RefreshContinuesAfterTheLastSliceHandedOut)
{
    const struct {
        // The position after a refresh is the next sequence number due minus the first one in the
        // new list. In the first row s10 to s12 were handed out, so 13 is due and 13 - 12 gives
        // position 1. If the due slice lies outside the new window, reading starts at position 0.
        // sliceSequence() then equals the new list's first number plus the position.
        int first, handed, next, cpos, sliceSeq;
        const char* firstUrl;  // what NextSlice gives after the refresh
    } cases[] = {
        {10, 3, 12, 1, 13, "s13.ts"},   // overlapping window
        {10, 3, 20, 0, 20, "s20.ts"},   // the slices in between scrolled out
        {10, 2, 5, 0, 5, "s5.ts"},      // sequence went backwards: start of the new list
        {10, 5, 15, 0, 15, "s15.ts"},   // continues right after
    };
    for (const auto& c : cases) {
        CM3uParser p;
        int result;
        ASSERT_TRUE(p.AddIndex(listWithSequence(c.first, 5).c_str(), 0, &result));
        // A null target steps over a slice without copying it out.
        for (int i = 0; i < c.handed; ++i) ASSERT_TRUE(p.NextSlice(nullptr));
        ASSERT_TRUE(p.AddIndex(listWithSequence(c.next, 5).c_str(), 0, &result));
        EXPECT_EQ(p.cpos(), c.cpos) << c.next;
        EXPECT_EQ(p.sliceSequence(), c.sliceSeq) << c.next;
        HLSSlice s;
        ASSERT_TRUE(p.NextSlice(&s));
        EXPECT_EQ(s.url, c.firstUrl);
    }
}

TEST(M3uParser, RefreshAfterASeekContinuesAfterTheSeekSlice)
{
    // The seek replaces whatever position the earlier reads left, whether it moves forward (0 or 1
    // handed out) or back (4 handed out). All rows select s12, so the refreshed window s11 to s15
    // must go on with s13.
    const struct {
        int handed;  // slices handed out before the seek
        float t;     // lands in slice 2 of the first list (s12)
    } cases[] = {{0, 4.5f}, {4, 4.5f}, {1, 5.0f}};
    for (const auto& c : cases) {
        CM3uParser p;
        int result;
        ASSERT_TRUE(p.AddIndex(listWithSequence(10, 5).c_str(), 0, &result));
        for (int i = 0; i < c.handed; ++i) ASSERT_TRUE(p.NextSlice(nullptr));
        std::vector<HLSSlice> slices;
        std::vector<HLSKeyPoint> keys;
        ASSERT_TRUE(p.SeekSlice(c.t, &slices, &keys));
        ASSERT_EQ(slices.size(), 1u);
        EXPECT_EQ(slices[0].url, "s12.ts");
        ASSERT_TRUE(p.AddIndex(listWithSequence(11, 5).c_str(), 0, &result));
        HLSSlice s;
        ASSERT_TRUE(p.NextSlice(&s));
        EXPECT_EQ(s.url, "s13.ts") << c.handed;
    }
}

TEST(M3uParser, HugeSequenceGapNeverReadsOutsideTheList)
{
    // A gap of 40000 once made a 16-bit position negative.
    CM3uParser p;
    int result;
    ASSERT_TRUE(p.AddIndex(listWithSequence(0, 3).c_str(), 0, &result));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.NextSlice(nullptr));
    ASSERT_TRUE(p.AddIndex(listWithSequence(-40000, 3).c_str(), 0, &result));
    ASSERT_TRUE(p.AddIndex(listWithSequence(-80000, 3).c_str(), 0, &result));
    // The lowest 32-bit value and, below, a number too large for 32 bits check that the
    // subtraction of sequence numbers can't yield a position outside the list.
    std::string text = "#EXT-X-MEDIA-SEQUENCE:-2147483648\n#EXTINF:1,\na\n";
    ASSERT_TRUE(p.AddIndex(text.c_str(), 0, &result));
    text = "#EXT-X-MEDIA-SEQUENCE:99999999999\n#EXTINF:1,\na\n";
    ASSERT_TRUE(p.AddIndex(text.c_str(), 0, &result));
    HLSSlice s;
    while (p.NextSlice(&s)) {
    }
    EXPECT_GE(p.cpos(), 0);
}

TEST(M3uParser, WithoutSequenceReadingStartsAfterTheSlicesHandedOut)
{
    CM3uParser p;
    int result;
    const char* list = "#EXTINF:1,\na\n#EXTINF:1,\nb\n#EXTINF:1,\nc\n";
    ASSERT_TRUE(p.AddIndex(list, 0, &result));
    HLSSlice s;
    ASSERT_TRUE(p.NextSlice(&s));
    EXPECT_EQ(s.url, "a");
    // Loading the same text again is accepted here, because without a sequence tag there is no
    // number that could count as unchanged.
    ASSERT_TRUE(p.AddIndex(list, 0, &result));
    ASSERT_TRUE(p.NextSlice(&s));
    EXPECT_EQ(s.url, "b");  // m_slice_sequence (0) + 1 slices into the list
}

TEST(M3uParser, SeekTable)
{
    // Slices of 10 s; slice 2 has an I and a P point, slice 3 only a P point.
    const std::string list =
        "#EXTINF:10,\ns0.ts\n#EXTINF:10,\n#EXT-X-IF:12 188 3000\ns1.ts\n"
        "#EXTINF:10,\n#EXT-X-IF:21 1000 3000\n#EXT-X-PF:24 5000 900\ns2.ts\n"
        "#EXTINF:10,\n#EXT-X-PF:35 7000\ns3.ts\n#EXTINF:10,\n#EXT-X-PF:45 100\ns4.ts\n";
    const struct {
        float t;
        bool ok;
        std::vector<std::pair<std::string, int>> pairs;  // slice url, key offset
        int cpos;
    } cases[] = {
        {5, true, {{"s0.ts", 0}}, 1},
        {10, true, {{"s1.ts", 0}}, 2},          // start + duration selects the next slice
        {11.9f, true, {{"s1.ts", 0}}, 2},       // before its first key point: from 0
        {12.5f, true, {{"s1.ts", 188}}, 2},     // an I point: no second pair
        {24.5f, true, {{"s2.ts", 5000}, {"s2.ts", 1000}}, 3},
        {36, true, {{"s3.ts", 7000}, {"s2.ts", 1000}}, 4},  // the I point is in the slice before
        {50, false, {}, -1},
    };
    for (const auto& c : cases) {
        CM3uParser p;
        int result;
        ASSERT_TRUE(p.AddIndex(list.c_str(), 0, &result));
        std::vector<HLSSlice> slices;
        std::vector<HLSKeyPoint> keys;
        ASSERT_EQ(p.SeekSlice(c.t, &slices, &keys), c.ok) << c.t;
        ASSERT_EQ(slices.size(), c.pairs.size()) << c.t;
        for (size_t i = 0; i < slices.size(); ++i) {
            EXPECT_EQ(slices[i].url, c.pairs[i].first) << c.t;
            EXPECT_EQ(keys[i].offset, c.pairs[i].second) << c.t;
        }
        if (c.ok) {
            EXPECT_EQ(p.cpos(), c.cpos) << c.t;
        }
    }
}

TEST(M3uParser, SeekToAPointWithoutAnIFrameBeforeItFails)
{
    CM3uParser p;
    int result;
    ASSERT_TRUE(p.AddIndex("#EXTINF:10,\n#EXT-X-PF:1 100\na.ts\n", 0, &result));
    std::vector<HLSSlice> slices;
    std::vector<HLSKeyPoint> keys;
    EXPECT_FALSE(p.SeekSlice(5, &slices, &keys));
    EXPECT_TRUE(slices.empty());
    EXPECT_TRUE(keys.empty());
}

TEST(M3uParser, KeyTagsGiveMethodAddressAndIv)
{
    CM3uParser p;
    int result;
    // A key tag holds for the slices after it until the next one. The comma inside the quoted
    // address must not end the attribute, and an unsupported method still leaves its slice in the
    // list, marked as such.
    ASSERT_TRUE(p.AddIndex("#EXT-X-MEDIA-SEQUENCE:258\n#EXT-X-KEY:METHOD=AES-128,URI=\"k,1.key\"\n#EXTINF:1,\na\n"
                           "#EXT-X-KEY:METHOD=AES-128,URI=\"k2\",IV=0x000102030405060708090a0b0c0d0e0f\n#EXTINF:1,\nb\n"
                           "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k3\"\n#EXTINF:1,\nc\n#EXT-X-KEY:METHOD=NONE\n#EXTINF:1,\nd\n",
                           0, &result));
    const auto s = all(p);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].keyMethod, QZHLS::HLS_KEY_AES128);
    EXPECT_EQ(s[0].keyUri, "k,1.key");
    EXPECT_EQ(s[0].iv[14], 1);  // sequence 258 = 0x0102
    EXPECT_EQ(s[0].iv[15], 2);
    EXPECT_EQ(s[1].iv[0], 0);
    EXPECT_EQ(s[1].iv[15], 15);
    EXPECT_EQ(s[2].keyMethod, QZHLS::HLS_KEY_UNSUPPORTED);
    EXPECT_EQ(s[3].keyMethod, QZHLS::HLS_KEY_NONE);
}

TEST(HlsLog, HookGetsLevelAndTextCutTo5119)
{
    HlsLogCapture capture;
    const std::string longText(6000, 'x');
    HLS_ERROR("%s", longText.c_str());
    const std::string all = HlsLogCapture::all();
    // The text is cut, not the whole line: the hook line is the level digit and a space, 2
    // characters, plus 5119 of the 6000.
    EXPECT_EQ(all.size(), 2u + 5119u);
    EXPECT_EQ(all.substr(0, 2), "1 ");
}

// Without a hook the lines go to the kit log under "HLS", at their level and
// with the base name of the source; never to the standard streams.
TEST(HlsLog, WithoutHookTheKitLogGetsTheBaseNameOnly)
{
    // Null removes the hook, which sends the lines down the path to the kit log.
    QZHLS::hls_set_log_callback(nullptr);
    testsupport::KitLogCapture kit;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    QZHLS::hls_log_print(3, "/some/dir/file.cpp", 42, "f", "text %d\n", 7);
    // The base name must be found after a backslash as well as a slash, and the value after
    // "token=" must come out as asterisks.
    QZHLS::hls_log_print(1, "C:\\dir\\win.cpp", 1, "f", "x token=%s\n", "T0K");
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    const std::regex expected(R"(HLS\|INFOF\|[^|]+\|\d+\|<file\.cpp:42>text 7\n)"
                              R"(HLS\|ERROR\|[^|]+\|\d+\|<win\.cpp:1>x token=\*\*\*\n)");
    // regex_match has to cover the whole text, so an extra line would fail this as surely as a
    // wrong one.
    EXPECT_TRUE(std::regex_match(kit.text(), expected)) << kit.text();
}
