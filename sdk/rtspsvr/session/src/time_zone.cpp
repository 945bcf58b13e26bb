/*
 * Shifts calendar times between UTC and a numbered zone by a fixed offset from a table, with no
 * daylight saving rule. Both directions look the zone up first, turn the calendar fields into a
 * count of seconds, add or subtract the offset, and turn the sum back into fields. That last step
 * holds the result between 1970 and the end of 2038. The functions keep no state beyond the
 * constant table, and a bad zone gives -1 with the output untouched.
 */
#include "rtspsvr_session/time_zone.h"

#include <cstdint>

#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {

namespace {

// timeZoneEntry uses the zone number as the index here, so an entry's first number must equal its
// position. Offsets are seconds east of UTC: zone 8 is 5 * 3600 + 1800 = 19800.
const TimeZoneEntry kZones[kTimeZoneCount] = {
    {0, 0, "GMT+00:00"},       {1, 3600, "GMT+01:00"},    {2, 7200, "GMT+02:00"},    {3, 10800, "GMT+03:00"},
    {4, 12600, "GMT+03:30"},   {5, 14400, "GMT+04:00"},   {6, 16200, "GMT+04:30"},   {7, 18000, "GMT+05:00"},
    {8, 19800, "GMT+05:30"},   {9, 20700, "GMT+05:45"},   {10, 21600, "GMT+06:00"},  {11, 23400, "GMT+06:30"},
    {12, 25200, "GMT+07:00"},  {13, 28800, "GMT+08:00"},  {14, 32400, "GMT+09:00"},  {15, 34200, "GMT+09:30"},
    {16, 36000, "GMT+10:00"},  {17, 39600, "GMT+11:00"},  {18, 43200, "GMT+12:00"},  {19, 46800, "GMT+13:00"},
    {20, -3600, "GMT-01:00"},  {21, -7200, "GMT-02:00"},  {22, -10800, "GMT-03:00"}, {23, -12600, "GMT-03:30"},
    {24, -14400, "GMT-04:00"}, {25, -18000, "GMT-05:00"}, {26, -21600, "GMT-06:00"}, {27, -25200, "GMT-07:00"},
    {28, -28800, "GMT-08:00"}, {29, -32400, "GMT-09:00"}, {30, -36000, "GMT-10:00"}, {31, -39600, "GMT-11:00"},
    {32, -43200, "GMT-12:00"},
};

// Days since 1970-01-01 of a Gregorian date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d)
{
    // January and February count as the last months of the year before, which puts the leap day at
    // the end of the counted year.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Days since 1 March: April 1 gives (153 * 1 + 2) / 5 + 1 - 1 = 31.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year era has 146097 days. For 1970-01-01, y is 1969, era 4, doy 306 and doe 135080, so
    // 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// Seconds of a calendar time counted as if it were UTC: the host's zone
// plays no part, so a shift by a zone offset is exact wherever we run.
int64_t calendarSeconds(const Ravud::CTime& t)
{
    return daysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

// A result outside the calendar's range goes to its nearest end as a whole
// (field by field, 1969-12-31 would become 1970-12-31).
Ravud::CTime fromCalendarSeconds(int64_t seconds)
{
    const int64_t last = daysFromCivil(2038, 12, 31) * 86400 + 86399;
    seconds = seconds < 0 ? 0 : seconds > last ? last : seconds;
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Inverse of daysFromCivil.
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // The leap days are taken out before dividing by 365, so the last day of a leap year stays in
    // its own year.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March here: doy 306 gives mp 10, so m is 1, d is 306 - 306 + 1 = 1, and
    // the year moves up by one.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp + (mp < 10 ? 3 : -9);
    const int64_t y = yoe + era * 400 + (m <= 2);
    return Ravud::CTime(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d), static_cast<int>(rest / 3600),
                        static_cast<int>(rest % 3600 / 60), static_cast<int>(rest % 60));
}

void toRecord(const Ravud::CTime& t, ClockTime& out)
{
    out.year = t.year;
    out.month = t.month;
    out.day = t.day;
    out.hour = t.hour;
    out.minute = t.minute;
    out.second = t.second;
    out.hundredths = 0;
}

}  // namespace

// Null for a zone outside the table, which callers must test; otherwise a pointer into static data
// that nobody frees.
const TimeZoneEntry* timeZoneEntry(int zone)
{
    if (zone < 0 || zone >= kTimeZoneCount) {
        return nullptr;
    }
    return &kZones[zone];
}

int toZoneTime(int zone, int year, int month, int day, int hour, int minute, int second, Ravud::CTime& out)
{
    const TimeZoneEntry* entry = timeZoneEntry(zone);
    if (entry == nullptr) {
        SVR_ERR("Time Zone Error!\n");
        return -1;
    }
    // Year 0 means no time was given: the result is a default CTime, unshifted, and the call
    // succeeds. The zone is checked earlier, so a bad one fails even then.
    if (year == 0) {
        out = Ravud::CTime();
        return 0;
    }
    const Ravud::CTime given(year, month, day, hour, minute, second);
    // For zone 24, 1970-01-01 02:00:00 gives 7200 - 14400 = -7200, which is held at 1970-01-01
    // 00:00:00.
    out = fromCalendarSeconds(calendarSeconds(given) + entry->offsetSeconds);
    return 0;
}

int toZoneTimeRecord(int zone, int year, int month, int day, int hour, int minute, int second, ClockTime& out)
{
    // Converts into a local first, so a failure leaves the caller's record as it was.
    Ravud::CTime time;
    if (toZoneTime(zone, year, month, day, hour, minute, second, time) != 0) {
        SVR_ERR("Time Covert Error!\n");
        return -1;
    }
    toRecord(time, out);
    return 0;
}

int toUtcTime(const Ravud::CTime& time, int zone, ClockTime& out)
{
    const TimeZoneEntry* entry = timeZoneEntry(zone);
    if (entry == nullptr) {
        SVR_ERR("Time Zone Error!\n");
        return -1;
    }
    int64_t seconds = calendarSeconds(Ravud::CTime(time.year, time.month, time.day, time.hour, time.minute, time.second));
    // The start of the calendar stands for "no time" and is not moved.
    if (seconds != 0) {
        // In zone 13, 1970-01-01 08:00:00 becomes 28800 - 28800 = 0.
        seconds -= entry->offsetSeconds;
    }
    toRecord(fromCalendarSeconds(seconds), out);
    return 0;
}

int toUtcTimeRecord(int zone, int year, int month, int day, int hour, int minute, int second, ClockTime& out)
{
    if (timeZoneEntry(zone) == nullptr) {
        SVR_ERR("Time Zone Error!\n");
        return -1;
    }
    return toUtcTime(Ravud::CTime(year, month, day, hour, minute, second), zone, out);
}

}  // namespace StreamApp
}  // namespace Korvex
