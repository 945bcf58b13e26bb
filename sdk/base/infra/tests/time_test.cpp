/*
 * Checks CTime: clamping of fields, conversion to and from UTC seconds, arithmetic, comparison,
 * formatting and setting the clock. Many tests run a table of cases, turn the resulting CTime into
 * a string with text or formatted, and compare it with the expected one. Tests that depend on the
 * time zone hold a ZoneScope, because TZ belongs to the whole process. The tests that set the time
 * work on a CTestClock. The default format is shared state too, so the test that changes it puts
 * it back at the end.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <random>
#include <string>

#include "infra/clock.h"
#include "infra/error.h"
#include "infra/print_log.h"
#include "infra/time.h"
#include "testsupport/log_capture.h"

using namespace Korvex::Ravud;

namespace {

// Runs a test body under a fixed POSIX time zone and restores the old one.
class ZoneScope {
public:
    // Changes the environment of the whole process, so no other thread may be reading it
    // meanwhile. Scopes may follow or nest in each other, since the destructor brings back what
    // this constructor found.
    explicit ZoneScope(const char* zone)
    {
        const char* old = getenv("TZ");
        m_had = old != nullptr;
        if (m_had) {
            // Copied, because the setenv below may invalidate the pointer that getenv returned.
            m_old = old;
        }
        setenv("TZ", zone, 1);
        // localtime_r is not required to reread TZ by itself, so without this call the C library
        // could go on using the previous zone.
        tzset();
    }
    ~ZoneScope()
    {
        if (m_had) {
            setenv("TZ", m_old.c_str(), 1);
        } else {
            // An unset TZ and an empty one select different zones in the C library, so a variable
            // that was absent is removed rather than set to "".
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

// Includes the weekday, 0 being Sunday, so each comparison of this text also checks the weekday
// that CTime derived.
std::string text(const CTime& t)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d w%d", t.year, t.month, t.day, t.hour,
             t.minute, t.second, t.weekday);
    return buf;
}

std::string formatted(const CTime& t, const char* fmt, int flags)
{
    char buf[128];
    t.format(buf, sizeof(buf), fmt, flags);
    return buf;
}

}  // namespace

TEST(CTime, FieldsAreNormalised)
{
    struct Case {
        int y, mo, d, h, mi, s;
        const char* expected;
    };
    // Fields are clamped one by one, not carried over: month 13 becomes 12, day 0 becomes 1,
    // second -3 becomes 0. An hour above 23 is the exception, as it moves the whole time to
    // 23:59:59; that is why 25, -1, 70 ends with minute 59 and not 0. Years are held to
    // 1970..2038, and the day is cut to the length of the resulting month, as with 2023-02-29.
    const Case cases[] = {
        {2023, 2, 29, 10, 0, 0, "2023-02-28 10:00:00 w2"},
        {2024, 2, 29, 10, 0, 0, "2024-02-29 10:00:00 w4"},
        {2000, 2, 30, 0, 0, 0, "2000-02-29 00:00:00 w2"},   // divisible by 400
        {2100 - 200, 2, 29, 0, 0, 0, "1970-02-28 00:00:00 w6"},
        {1969, 13, 0, 25, -1, 70, "1970-12-01 23:59:59 w2"},
        {1970, 1, 1, 0, 0, 0, "1970-01-01 00:00:00 w4"},
        {2039, 1, 1, 0, 0, 0, "2038-01-01 00:00:00 w5"},
        {2038, 4, 31, 12, 60, -3, "2038-04-30 12:59:00 w5"},
        {2017, 0, -4, -1, 30, 30, "2017-01-01 00:30:30 w0"},
        {2020, 6, 15, 24, 0, 0, "2020-06-15 23:59:59 w1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, text(CTime(c.y, c.mo, c.d, c.h, c.mi, c.s)))
            << c.y << "-" << c.mo << "-" << c.d;
    }
    EXPECT_EQ("1970-01-01 00:00:00 w4", text(CTime()));
}

TEST(CTime, WeekdaysMatchTheCLibrary)
{
    ZoneScope zone("UTC0");
    // 97 days are 13 weeks and 6 days, so each step moves to another weekday and the loop passes
    // through all seven. The end, 2145916800, is 2038-01-01 00:00:00 UTC.
    for (time_t t = 0; t < 2145916800; t += 86400 * 97 + 3600) {
        struct tm tm;
        gmtime_r(&t, &tm);
        // struct tm counts years from 1900 and months from 0, CTime from year 0 and month 1.
        const CTime c(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 0, 0, 0);
        ASSERT_EQ(tm.tm_wday, c.weekday) << text(c);
    }
}

// Conversions agree with the C library's under zones without daylight
// saving time, both ways.
TEST(CTime, ConversionsMatchTheCLibrary)
{
    struct Zone {
        const char* tz;
        int64_t bias;
    };
    // POSIX zone strings count hours west of Greenwich as positive, and the bias has the same
    // sign: UTC is local time plus bias. "XYZ-5:30" lies east, giving -(5 * 3600 + 30 * 60) =
    // -19800.
    const Zone zones[] = {{"UTC0", 0}, {"XYZ-5:30", -19800}, {"ABC+3", 10800}, {"NZX-12:45", -45900}};
    // A fixed seed, so a failing instant comes up again on the next run.
    std::mt19937_64 random(12345);
    for (const Zone& z : zones) {
        SCOPED_TRACE(z.tz);
        ZoneScope zone(z.tz);
        EXPECT_EQ(z.bias, CTime::timeZoneBias());
        for (int i = 0; i < 3000; ++i) {
            // Within the range that stays inside 1970..2038 in every zone.
            const time_t utc = static_cast<time_t>(86400 + random() % (2145916800ull - 2 * 86400));
            struct tm tm;
            localtime_r(&utc, &tm);
            const CTime c(static_cast<uint64_t>(utc));
            const CTime expected(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                 tm.tm_sec);
            ASSERT_EQ(text(expected), text(c)) << utc;
            ASSERT_EQ(static_cast<uint64_t>(utc), c.makeTime()) << text(c);
            // mktime comes last because it may rewrite the tm it is given.
            ASSERT_EQ(mktime(&tm), static_cast<time_t>(expected.makeTime()));
        }
    }
}

// The bias is the standard one: summer time is not applied.
TEST(CTime, DaylightSavingIsNotApplied)
{
    ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(-3600, CTime::timeZoneBias());
    const uint64_t july = 1688212800;  // 2023-07-01 12:00:00 UTC
    // Civil time in this zone would be 14:00 in July; CTime adds just the standard hour and gives
    // 13:00.
    EXPECT_EQ("2023-07-01 13:00:00 w6", text(CTime(july)));
    EXPECT_EQ(july, CTime(2023, 7, 1, 13, 0, 0).makeTime());
}

// Out-of-range instants clamp to the ends of the range as a whole.
TEST(CTime, ConversionsClampToTheRange)
{
    {
        ZoneScope zone("ABC+3");
        // This zone is three hours behind UTC, so 0 and 3600 would fall in 1969 and stop at the
        // start of 1970, while 14400 - 10800 = 3600 gives 01:00.
        EXPECT_EQ("1970-01-01 00:00:00 w4", text(CTime(uint64_t(0))));
        EXPECT_EQ("1970-01-01 00:00:00 w4", text(CTime(uint64_t(3600))));
        EXPECT_EQ("1970-01-01 01:00:00 w4", text(CTime(uint64_t(14400))));
    }
    {
        ZoneScope zone("XYZ-5:30");
        EXPECT_EQ("1970-01-01 05:30:00 w4", text(CTime(uint64_t(0))));
        // Local midnight is 19800 seconds before the epoch here; the unsigned result stops at 0
        // instead of wrapping round.
        EXPECT_EQ(0u, CTime(1970, 1, 1, 0, 0, 0).makeTime()) << "before 1970 UTC";
        EXPECT_EQ(0u, CTime(1970, 1, 1, 5, 30, 0).makeTime());
    }
    ZoneScope zone("UTC0");
    // This instant lies in 2096. Year, date and time all move to the last second of 2038, unlike
    // the constructor from fields, which clamps the year and keeps the rest.
    EXPECT_EQ("2038-12-31 23:59:59 w5", text(CTime(uint64_t(4000000000ull))));
    EXPECT_EQ("2038-12-31 23:59:59 w5", text(CTime(~uint64_t(0))));
    EXPECT_EQ(2177452799u, CTime(2038, 12, 31, 23, 59, 59).makeTime());
}

TEST(CTime, Arithmetic)
{
    const CTime base(2024, 2, 28, 23, 59, 30);
    struct Case {
        int64_t seconds;
        const char* expected;
    };
    // The first rows cross the leap day of 2024. With INT64_MAX and INT64_MIN a plain 64-bit sum
    // could overflow, yet the result must still land on the matching end of the range.
    const Case cases[] = {
        {30, "2024-02-29 00:00:00 w4"},
        {86400 + 30, "2024-03-01 00:00:00 w5"},
        {-86400 * 365LL, "2023-02-28 23:59:30 w2"},
        {0, "2024-02-28 23:59:30 w3"},
        {-100LL * 365 * 86400, "1970-01-01 00:00:00 w4"},
        {INT64_MAX, "2038-12-31 23:59:59 w5"},
        {INT64_MIN, "1970-01-01 00:00:00 w4"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, text(base + c.seconds)) << c.seconds;
    }
    EXPECT_EQ(30, CTime(2024, 2, 29, 0, 0, 0) - base);
    EXPECT_EQ(-30, base - CTime(2024, 2, 29, 0, 0, 0));
    EXPECT_EQ(366LL * 86400, CTime(2025, 1, 1, 0, 0, 0) - CTime(2024, 1, 1, 0, 0, 0));
}

TEST(CTime, Comparisons)
{
    const CTime a(2020, 5, 6, 7, 8, 9);
    struct Case {
        CTime other;
        int order;  // sign of other - a
    };
    // Several rows have a lower field that points the other way: 2021-01-01 is later despite its
    // smaller month and day, and 07:07:59 is earlier despite its larger second. Comparing fields
    // without regard to rank would fail here.
    const Case cases[] = {
        {CTime(2020, 5, 6, 7, 8, 9), 0},   {CTime(2021, 1, 1, 0, 0, 0), 1},
        {CTime(2020, 4, 30, 23, 0, 0), -1}, {CTime(2020, 5, 6, 7, 8, 10), 1},
        {CTime(2020, 5, 6, 7, 7, 59), -1},  {CTime(2020, 5, 7, 0, 0, 0), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(text(c.other));
        EXPECT_EQ(c.order == 0, c.other == a);
        EXPECT_EQ(c.order != 0, c.other != a);
        EXPECT_EQ(c.order < 0, c.other < a);
        EXPECT_EQ(c.order > 0, c.other > a);
        EXPECT_EQ(c.order <= 0, c.other <= a);
        EXPECT_EQ(c.order >= 0, c.other >= a);
    }
    CTime sameButWeekday = a;
    sameButWeekday.weekday = 0;
    EXPECT_TRUE(sameButWeekday == a) << "the weekday is not compared";
}

TEST(CTime, FormatTable)
{
    const CTime t(2017, 9, 3, 7, 5, 9);
    struct Case {
        CTime time;
        const char* fmt;
        int flags;
        const char* expected;
    };
    // A flag takes one property from fmt instead of from the defaults: 1 the separators, 2 the
    // order of the date parts, 4 the choice between 12 and 24 hours. So "d.M" with flag 2 keeps
    // day before month but gets the default '-', giving "3-9". The AM or PM mark appears with a
    // 12-hour clock; with "HH" the tt is dropped together with the space before it.
    const Case cases[] = {
        {t, "yyyy-MM-dd HH:mm:ss", 0, "2017-09-03 07:05:09"},
        {t, "yy/M/d H:m:s", 0, "17-9-3 7:5:9"},
        {t, "yy/M/d H:m:s", 1, "17/9/3 7:5:9"},
        {CTime(2017, 9, 3, 0, 30, 0), "hh:mm tt", 4, "12:30 AM"},
        {CTime(2017, 9, 3, 13, 5, 0), "hh:mm tt", 4, "01:05 PM"},
        {CTime(2017, 9, 3, 12, 0, 0), "h:mm tt", 4, "12:00 PM"},
        {CTime(2017, 9, 3, 13, 5, 0), "HH:mm tt", 0, "13:05"},
        {CTime(2017, 9, 3, 13, 5, 0), "HH:mm tt", 4, "13:05"},
        {t, "MM-dd", 0, "09-03"},
        {t, "dd/MM/yyyy", 0, "2017-09-03"},        // default order fills the runs
        {t, "dd/MM/yyyy", 2 | 1, "03/09/2017"},
        {t, "MM.dd.yy", 2 | 1, "09.03.17"},
        {t, "d.M", 2, "3-9"},
        {t, "yyyy", 0, "2017"},
        {t, "yyyyMMdd_HHmmss", 0, "20170903_070509"},
        {t, "[yyyy] at H o'clock", 0, "[2017] a 7 o'clock"},  // t is a letter too
        {CTime(2017, 11, 23, 19, 45, 30), "M/d/yyyy h:m:s tt", 1 | 2 | 4, "11/23/2017 7:45:30 PM"},
        {t, "", 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, formatted(c.time, c.fmt, c.flags)) << "\"" << c.fmt << "\" flags " << c.flags;
    }
}

TEST(CTime, FormatIntoASmallBufferIsCut)
{
    const CTime t(2017, 9, 3, 7, 5, 9);
    char buf[8];
    // Filled with a letter so that the terminator must come from format: eight bytes hold the
    // seven characters of "2017-09" and the zero.
    memset(buf, 'Z', sizeof(buf));
    t.format(buf, sizeof(buf), "yyyy-MM-dd HH:mm:ss", 0);
    EXPECT_STREQ("2017-09", buf);
    char one[1] = {'Z'};
    t.format(one, sizeof(one), "yyyy", 0);
    EXPECT_EQ('\0', one[0]);
    char wide[32];
    // Without a format the result follows "yyyy-MM-dd HH:mm:ss": 19 characters and the terminator.
    t.format(wide);
    EXPECT_STREQ("2017-09-03 07:05:09", wide);
}

TEST(CTime, FormatStringSetsTheDefaults)
{
    const CTime t(2017, 9, 3, 13, 5, 9);
    struct Case {
        const char* setting;
        const char* expected;  // of "yyyy-MM-dd HH:mm:ss", flags 0
    };
    const Case cases[] = {
        {"dd.MM.yyyy hh:mm", "03.09.2017 01:05:09"},
        {"MM/dd/yyyy HH:mm", "09/03/2017 13:05:09"},
        {"yyyy-MM-dd", "2017-09-03 13:05:09"},
        {"yyyy.MM/dd-", "2017.09.03 13:05:09"},  // '.' wins over '/' and '-'
        {"HH:mm/", "2017/09/03 13:05:09"},         // no date letters: year first
    };
    for (const Case& c : cases) {
        // The setting supplies order, separator and 12 or 24 hours. With flags 0 the format passed
        // below does not override them, so 13:05 turns into 01:05 after a setting with "hh".
        CTime::setFormatString(c.setting);
        EXPECT_EQ(c.expected, formatted(t, "yyyy-MM-dd HH:mm:ss", 0)) << c.setting;
    }
    // Restores the defaults, on which the other format tests rely when they pass flags 0.
    CTime::setFormatString("yyyy-MM-dd HH:mm:ss");
    EXPECT_EQ("2017-09-03 13:05:09", formatted(t, "yyyy-MM-dd HH:mm:ss", 0));
}

TEST(CTime, CurrentTimeIsLocal)
{
    // A zone away from UTC, so that mixing up local time and UTC would be off by 19800 seconds and
    // fall outside the bracket of before and after.
    ZoneScope zone("XYZ-5:30");
    // The same clock as the kit reads: time() is a coarse clock that may
    // still show the last second for a few milliseconds after it turned.
    const auto realNow = [] {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    const time_t before = realNow();
    const CTime now = CTime::getCurrentTime();
    SystemTime st;
    CTime::getCurrentSystemTime(st);
    const time_t after = realNow();
    const uint64_t made = now.makeTime();
    EXPECT_GE(made, static_cast<uint64_t>(before));
    EXPECT_LE(made, static_cast<uint64_t>(after));
    // Rebuilding a CTime from the fields gives an instant to compare and a freshly derived weekday
    // to hold against st.weekday.
    const CTime fromSystem(st.year, st.month, st.day, st.hour, st.minute, st.second);
    EXPECT_GE(fromSystem.makeTime(), static_cast<uint64_t>(before));
    EXPECT_LE(fromSystem.makeTime(), static_cast<uint64_t>(after));
    EXPECT_EQ(fromSystem.weekday, st.weekday);
    EXPECT_GE(st.millisecond, 0);
    EXPECT_LE(st.millisecond, 999);
    EXPECT_EQ(0, st.reserved[0] | st.reserved[1] | st.reserved[2] | st.reserved[3]);
}

namespace {

// The test clock stands in for the system clock: the tests never change the
// machine's clock.
class SetCurrentTime : public testing::Test {
protected:
    // Undoes the log level raised by the refusal test, even when an assertion ended that test
    // early.
    void TearDown() override { setPrintLogLevel(3); }

    // The wall clock as set, UTC seconds and milliseconds.
    static uint64_t utc() { return CTime::getCurrentUTCtime(); }
    static int millisecond() { return static_cast<int>(CTime::getCurrentUTCtimeMs() % 1000); }

    CTestClock m_clock;
    // With no offset, the local fields given to setCurrentTime and the UTC seconds read back
    // describe the same instant.
    ZoneScope m_zone{"UTC0"};
};

}  // namespace

TEST_F(SetCurrentTime, ClampsIntoTheSettableRange)
{
    struct Case {
        CTime time;
        CTime expected;
    };
    // The settable range is narrower than that of CTime: it starts in 2000 and ends at 2038-01-01
    // 00:00:00, so June 2038, a valid CTime, is pulled back to January.
    const Case cases[] = {
        {CTime(1999, 5, 1, 0, 0, 0), CTime(2000, 1, 1, 0, 0, 0)},
        {CTime(2038, 6, 1, 0, 0, 0), CTime(2038, 1, 1, 0, 0, 0)},
        {CTime(2030, 6, 1, 1, 2, 3), CTime(2030, 6, 1, 1, 2, 3)},
    };
    for (const Case& c : cases) {
        // Starts at 1.234567 seconds, so a millisecond part of 0 afterwards shows that the
        // fraction was set as well.
        m_clock.setWallMicros(1234567);
        CTime::setCurrentTime(c.time, 0);
        EXPECT_EQ(c.expected.makeTime(), utc()) << text(c.time);
        EXPECT_EQ(0, millisecond());
    }
}

TEST_F(SetCurrentTime, ToleranceKeepsAClockThatIsCloseEnough)
{
    // The quarter second reveals a needless write: setting whole seconds would lose the 250000
    // microseconds. Differences of 3 and -3 are within the tolerance of 5 and leave the clock
    // alone, while 3600 is not and moves it.
    const int64_t start = 1900000000LL * 1000000 + 250000;
    m_clock.setWallMicros(start);
    CTime::setCurrentTime(CTime::getCurrentTime() + 3, 5);
    EXPECT_EQ(start, m_clock.wallMicros());
    CTime::setCurrentTime(CTime::getCurrentTime() + (-3), 5);
    EXPECT_EQ(start, m_clock.wallMicros());
    CTime::setCurrentTime(CTime::getCurrentTime() + 3600, 5);
    EXPECT_EQ(1900000000u + 3600, utc());
}

TEST_F(SetCurrentTime, SystemTimeFormPassesMilliseconds)
{
    // The fourth value is the weekday. It is 0 although 2030-01-02 is a Wednesday, and the date is
    // set correctly all the same.
    SystemTime st = {2030, 1, 2, 0, 3, 4, 5, 678, {0, 0, 0, 0}};
    CTime::setCurrentTime(st, 0);
    EXPECT_EQ(CTime(2030, 1, 2, 3, 4, 5).makeTime(), utc());
    EXPECT_EQ(678, millisecond());
}

TEST_F(SetCurrentTime, RefusalSetsTheLastErrorAndSuccessIsLogged)
{
    testsupport::LogCapture log;
    setPrintLogLevel(6);
    // Cleared first, so the code found after the call cannot be left over from earlier.
    setLastError(0);
    m_clock.refuseWallSetting(true);
    const uint64_t before = utc();
    CTime::setCurrentTime(CTime(2030, 1, 1, 0, 0, 0), 0);
    EXPECT_EQ(0x1000000eu, getLastError());
    EXPECT_FALSE(log.contains("success"));
    EXPECT_EQ(before, utc());

    m_clock.refuseWallSetting(false);
    setLastError(0);
    CTime::setCurrentTime(CTime(2030, 1, 1, 0, 0, 0), 0);
    EXPECT_EQ(0u, getLastError());
    EXPECT_EQ(CTime(2030, 1, 1, 0, 0, 0).makeTime(), utc());
    // A count of one covers both calls: the refused one logged no success, the accepted one logged
    // it once.
    EXPECT_EQ(1, log.count("CTime::setCurrentTime() success without callback function\n"));
}
