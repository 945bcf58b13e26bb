/*
 * Checks the rewriting of request URLs to the /cam/realmonitor form. Paths added to the filter,
 * the media and PSIA patterns and an empty path are mapped, while other URLs come back as they
 * were. Each test makes a fresh filter, calls it mostly through one helper that supplies the
 * output buffer, and compares the returned text or the captured log.
 */
#include <gtest/gtest.h>

#include <string>

#include "rtspsvr_loader/url_filter.h"
#include "testsupport/svrlog_capture.h"

namespace Korvex {
namespace StreamApp {
namespace {

std::string filtered(CUrlFilter& filter, const std::string& url, int size = 1024) {
    // Filled with '#' so that a result the filter does not terminate shows up as trailing marks.
    // The result may point into this buffer, so it is returned as a copy.
    std::string buffer(static_cast<size_t>(size), '#');
    const char* result = filter.filter(url.c_str(), &buffer[0], size);
    // A std::string must not be built from null, so null becomes a text that fails the comparison
    // visibly.
    return result == nullptr ? std::string("(null)") : std::string(result);
}

TEST(UrlFilter, MappingTable) {
    CUrlFilter filter;
    ASSERT_EQ(0, filter.add("/live", 2, 1));
    ASSERT_EQ(0, filter.add("/live/sub", 1, 1));
    ASSERT_EQ(0, filter.add("/live/sub", 3, 2));  // replaces
    // Worked rows: 70000 - 65536 = 4464; PSIA 102 gives 102 / 100 = 1 and 102 % 100 = 2, and PSIA
    // 1 gives 0 and 1. A media path needs both numbers, so /media/3 and /media/x/1 stay unchanged.
    struct Case {
        const char* url;
        const char* expected;
    } cases[] = {
        {"rtsp://h:554/live", "rtsp://h:554/cam/realmonitor?channel=2&subtype=1"},
        {"rtsp://h:554/live/sub", "rtsp://h:554/cam/realmonitor?channel=3&subtype=2"},
        {"rtsp://h:554/Live", "rtsp://h:554/Live"},  // case-sensitive, unknown: unchanged
        {"rtsp://h:554/", "rtsp://h:554/cam/realmonitor?channel=1&subtype=0"},
        {"rtsp://h:554", "rtsp://h:554/cam/realmonitor?channel=1&subtype=0"},
        {"rtsp://h/media/3/1", "rtsp://h/cam/realmonitor?channel=3&subtype=1"},
        {"rtsp://h/x/media/70000/2", "rtsp://h/cam/realmonitor?channel=4464&subtype=2"},  // low 16 bits
        {"rtsp://h/media/3", "rtsp://h/media/3"},
        {"rtsp://h/media/x/1", "rtsp://h/media/x/1"},
        {"rtsp://h/PSIA/Streaming/channels/102", "rtsp://h/cam/realmonitor?channel=1&subtype=2"},
        {"rtsp://h/PSIA/Streaming/channels/1", "rtsp://h/cam/realmonitor?channel=0&subtype=1"},
        {"rtsp://h/PSIA/Streaming/channels/", "rtsp://h/PSIA/Streaming/channels/"},
        {"rtsp://h/cam/realmonitor?channel=4&subtype=0", "rtsp://h/cam/realmonitor?channel=4&subtype=0"},
        {"rtsp://h/cam/playback?channel=2&starttime=2024_1_2_3_4_5&endtime=2024_1_2_4_0_0",
         "rtsp://h/cam/playback?channel=2&starttime=2024_1_2_3_4_5&endtime=2024_1_2_4_0_0"},
        {"rtsp://h/abc", "rtsp://h/abc"},
        {"", ""},
        {"rtsp:/", "rtsp:/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, filtered(filter, c.url)) << c.url;
    }
}

TEST(UrlFilter, LogsOfUnknownPaths) {
    CUrlFilter filter;
    testsupport::SvrLogCapture log;
    EXPECT_EQ("rtsp://h/abc", filtered(filter, "rtsp://h/abc"));
    EXPECT_TRUE(log.contains("unknown req url, rtsp://h/abc"));
    EXPECT_EQ("rtsp://h/media/3", filtered(filter, "rtsp://h/media/3"));
    EXPECT_TRUE(log.contains("req_url=rtsp://h/media/3."));
    // The head is the URL up to and including the slash after the host; the last dot belongs to
    // the log text.
    EXPECT_TRUE(log.contains("URL HEAD: rtsp://h/."));
}

TEST(UrlFilter, NegativeNumbersAndNullPathsAreRefused) {
    CUrlFilter filter;
    testsupport::SvrLogCapture log;
    EXPECT_EQ(-1, filter.add("/live", -1, 0));
    EXPECT_EQ(-1, filter.add("/live", 0, -1));
    EXPECT_EQ(-1, filter.add(nullptr, 0, 0));
    EXPECT_TRUE(log.contains("Invalid paramter"));
    // The refused calls must leave no mapping behind, so /live is still unknown.
    EXPECT_EQ("rtsp://h/live", filtered(filter, "rtsp://h/live"));
    char buffer[8];
    EXPECT_EQ(nullptr, filter.filter(nullptr, buffer, 8));
    EXPECT_EQ(nullptr, filter.preFilter("rtsp://h/", nullptr, 8));
    EXPECT_EQ(nullptr, filter.mapMediaPath("rtsp://h/", buffer, 0));
}

TEST(UrlFilter, ResultsAreCutToTheBuffer) {
    CUrlFilter filter;
    ASSERT_EQ(0, filter.add("/live", 2, 1));
    // 14 characters and the terminator fill the 15 bytes; likewise 10 fit in 11, and size 1 holds
    // the terminator alone.
    EXPECT_EQ("rtsp://h/cam/r", filtered(filter, "rtsp://h/live", 15));
    EXPECT_EQ("rtsp://h/a", filtered(filter, "rtsp://h/abcdef", 11));
    EXPECT_EQ("", filtered(filter, "rtsp://h/abcdef", 1));
}

TEST(UrlFilter, LoggedUrlsHoldNoCredentials) {
    CUrlFilter filter;
    testsupport::SvrLogCapture log;
    // Two URLs, because an unknown path and an incomplete media path log different lines.
    filtered(filter, "rtsp://admin:Secr3tPw@h/abc?authbasic=YWRtaW46U2VjcjN0UHc=");
    filtered(filter, "rtsp://admin:Secr3tPw@h/media/3");
    // Without this the two checks below would also pass on an empty log.
    EXPECT_TRUE(log.contains("unknown req url"));
    EXPECT_FALSE(log.contains("Secr3tPw")) << log.all();
    EXPECT_FALSE(log.contains("YWRtaW46U2VjcjN0UHc")) << log.all();
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
