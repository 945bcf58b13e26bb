// The zone table and the shifts of playback times, run under two host zones:
// the results must not depend on where the device's host runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "rtspsvr_session/time_zone.h"
#include "testsupport/svrlog_capture.h"

namespace Korvex {
namespace StreamApp {
namespace {

// Puts all seven fields into one string, so that a single comparison covers the whole time and a
// failure prints it readably. The hundredths follow the slash unpadded: {1, 2, 3, 4, 5, 6, 7}
// gives "0001-02-03 04:05:06/7".
std::string text(const ClockTime& t) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d %02d:%02d:%02d/%d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.hundredths);
    return buffer;
}

// Runs each test under a host zone given as a TZ string. The environment belongs to the whole
// process, so the previous value is put back after each test.
class TimeZoneTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        const char* old = std::getenv("TZ");
        m_hadTz = old != nullptr;
        // Copied, because the pointer from getenv may no longer hold the old value once setenv has
        // replaced it.
        if (m_hadTz) m_oldTz = old;
        ::setenv("TZ", GetParam(), 1);
        ::tzset();
    }
    // An unset TZ is not the same as an empty one, hence the flag and the unsetenv branch. The
    // closing tzset makes the C library take up the restored value.
    void TearDown() override {
        if (m_hadTz) {
            ::setenv("TZ", m_oldTz.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    bool m_hadTz = false;
    std::string m_oldTz;
};

TEST_P(TimeZoneTest, TableNamesMatchOffsets) {
    for (int i = 0; i < kTimeZoneCount; ++i) {
        const TimeZoneEntry* entry = timeZoneEntry(i);
        ASSERT_NE(nullptr, entry);
        EXPECT_EQ(i, entry->index);
        // The sign is printed separately, so the divisions need a positive number: 20700 seconds
        // gives 5 hours and 2700 / 60 = 45 minutes, "GMT+05:45".
        const int magnitude = std::abs(entry->offsetSeconds);
        char name[16];
        std::snprintf(name, sizeof(name), "GMT%c%02d:%02d", entry->offsetSeconds < 0 ? '-' : '+', magnitude / 3600,
                      magnitude % 3600 / 60);
        EXPECT_STREQ(name, entry->name) << i;
    }
    EXPECT_EQ(nullptr, timeZoneEntry(-1));
    EXPECT_EQ(nullptr, timeZoneEntry(kTimeZoneCount));
    // The loop accepts consistent rows in any order; these lines pin the indexes that the shift
    // tests use.
    EXPECT_STREQ("GMT+08:00", timeZoneEntry(13)->name);
    EXPECT_STREQ("GMT+05:45", timeZoneEntry(9)->name);
    EXPECT_STREQ("GMT-12:00", timeZoneEntry(32)->name);
}

// Both results start from the same given time, so they lie on opposite sides of it and are not
// inverses: at +8 hours, midnight becomes 08:00 in the zone and 16:00 of the day before in UTC.
struct Shift {
    int zone;
    ClockTime given;
    const char* zoneTime;  // toZoneTimeRecord
    const char* utcTime;   // toUtcTimeRecord of the given time
};

TEST_P(TimeZoneTest, ShiftsByTheZoneOffset) {
    // Zone 25 is five hours behind UTC, like the EST5EDT host in winter. In July that host is only
    // four behind, so using its daylight saving would show as an hour's error.
    const Shift cases[] = {
        {13, {2019, 5, 1, 0, 0, 0, 0}, "2019-05-01 08:00:00/0", "2019-04-30 16:00:00/0"},
        {9, {2019, 5, 1, 0, 0, 0, 0}, "2019-05-01 05:45:00/0", "2019-04-30 18:15:00/0"},
        {32, {2019, 5, 1, 0, 0, 0, 0}, "2019-04-30 12:00:00/0", "2019-05-01 12:00:00/0"},
        {0, {2019, 5, 1, 10, 11, 12, 0}, "2019-05-01 10:11:12/0", "2019-05-01 10:11:12/0"},
        // Across the year and a leap day.
        {13, {2019, 12, 31, 20, 0, 0, 0}, "2020-01-01 04:00:00/0", "2019-12-31 12:00:00/0"},
        {14, {2020, 2, 28, 20, 30, 0, 0}, "2020-02-29 05:30:00/0", "2020-02-28 11:30:00/0"},
        {28, {2020, 3, 1, 3, 0, 0, 0}, "2020-02-29 19:00:00/0", "2020-03-01 11:00:00/0"},
        // A summer date: the host's daylight saving plays no part either.
        {25, {2024, 7, 14, 2, 0, 0, 0}, "2024-07-13 21:00:00/0", "2024-07-14 07:00:00/0"},
        // Past the calendar's end the result stays at its last second.
        {13, {2038, 12, 31, 20, 0, 0, 0}, "2038-12-31 23:59:59/0", "2038-12-31 12:00:00/0"},
        // Before its start: clamped, not wrapped.
        {32, {1970, 1, 1, 6, 0, 0, 0}, "1970-01-01 00:00:00/0", "1970-01-01 18:00:00/0"},
    };
    for (const Shift& c : cases) {
        ClockTime out = {};
        // Clamped rows must answer 0 too: 20:00 on the last day of 2038 plus 8 hours would fall in
        // 2039, yet the call succeeds with 23:59:59.
        ASSERT_EQ(0, toZoneTimeRecord(c.zone, c.given.year, c.given.month, c.given.day, c.given.hour, c.given.minute,
                                      c.given.second, out));
        EXPECT_EQ(c.zoneTime, text(out)) << c.zone << " " << text(c.given);
        ASSERT_EQ(0, toUtcTimeRecord(c.zone, c.given.year, c.given.month, c.given.day, c.given.hour, c.given.minute,
                                     c.given.second, out));
        EXPECT_EQ(c.utcTime, text(out)) << c.zone << " " << text(c.given);
    }
}

TEST_P(TimeZoneTest, RoundTripForEveryZone) {
    for (int zone = 0; zone < kTimeZoneCount; ++zone) {
        ClockTime there = {};
        // Two seconds before the end of June, so zones ahead of UTC cross into July, and far
        // enough from both calendar ends that no clamping spoils the way back.
        ASSERT_EQ(0, toZoneTimeRecord(zone, 2021, 6, 30, 23, 59, 58, there));
        ClockTime back = {};
        ASSERT_EQ(0, toUtcTimeRecord(zone, there.year, there.month, there.day, there.hour, there.minute, there.second,
                                     back));
        EXPECT_EQ("2021-06-30 23:59:58/0", text(back)) << zone;
    }
}

TEST_P(TimeZoneTest, YearZeroIsNoTime) {
    // Filled with non-zero values, so the comparison also proves that every field gets
    // overwritten.
    ClockTime out = {1, 2, 3, 4, 5, 6, 7};
    // Year 0 succeeds and gives the calendar's start unshifted; adding zone 13's offset would show
    // 08:00.
    ASSERT_EQ(0, toZoneTimeRecord(13, 0, 0, 0, 0, 0, 0, out));
    EXPECT_EQ("1970-01-01 00:00:00/0", text(out));
    // The start of the calendar is not moved back either.
    ASSERT_EQ(0, toUtcTimeRecord(13, 1970, 1, 1, 0, 0, 0, out));
    EXPECT_EQ("1970-01-01 00:00:00/0", text(out));
}

TEST_P(TimeZoneTest, UnknownZoneFailsAndLeavesTheOutput) {
    testsupport::SvrLogCapture log;
    for (int zone : {33, -1, 1000}) {
        // Both failing calls get the same marked output, so the one comparison after them covers
        // both.
        ClockTime out = {1, 2, 3, 4, 5, 6, 7};
        EXPECT_EQ(-1, toZoneTimeRecord(zone, 2019, 5, 1, 0, 0, 0, out));
        EXPECT_EQ(-1, toUtcTimeRecord(zone, 2019, 5, 1, 0, 0, 0, out));
        EXPECT_EQ("0001-02-03 04:05:06/7", text(out));
        // The start value and the requested time differ in year, so the year alone shows whether
        // the failed call wrote to it.
        Ravud::CTime time(2019, 5, 1, 0, 0, 0);
        EXPECT_EQ(-1, toZoneTime(zone, 2020, 1, 1, 0, 0, 0, time));
        EXPECT_EQ(2019, time.year);
    }
    EXPECT_TRUE(log.contains("Time Zone Error!"));
    EXPECT_TRUE(log.contains("Time Covert Error!"));
}

// POSIX offsets count westward: CST-8 is eight hours ahead of UTC, EST5EDT five behind with
// daylight saving.
INSTANTIATE_TEST_SUITE_P(HostZones, TimeZoneTest, ::testing::Values("UTC0", "CST-8", "EST5EDT"));

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
