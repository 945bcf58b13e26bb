/*
 * Holds a date and time as separate fields within 1970 to 2038 and converts it to and from
 * seconds, text and the system clock. Arithmetic goes through calendarSeconds(), which counts the
 * fields as they stand, and the zone bias comes in only on the way to or from UTC. Constructors
 * and arithmetic end in normalize(), which brings the fields into range and derives the weekday.
 * Formatting uses process-wide defaults for separator, hour style and date order unless flags tell
 * it to take them from the format. Zone data is read under one mutex.
 */
#include "infra/time.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>

#include "infra/clock.h"
#include "infra/error.h"
#include "infra/print_log.h"

namespace Korvex {
namespace Ravud {

namespace {

const int kMinYear = 1970;
const int kMaxYear = 2038;
const int64_t kSecondsPerDay = 86400;

bool isLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month indexes the table and must be 1 to 12, so normalize() clamps it before calling.
int daysInMonth(int year, int month)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a Gregorian date (proleptic, any year).
int64_t daysFromCivil(int64_t y, int m, int d)
{
    // Years are counted from March so that the leap day comes last; January and February belong to
    // the year before. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe 135080,
    // and 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    // Integer division truncates toward zero, so a negative year is shifted by 399 first to round
    // down.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Inverse of daysFromCivil(), with the same eras of 400 years that start in March. Day 0 gives doe
// 135080, yoe 369, doy 306 and mp 10, which is January 1st; the last line then adds the year back
// for January and February, making 1970.
void civilFromDays(int64_t z, int& year, int& month, int& day)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes the leap days out of the day count first, so that dividing by 365 cannot slip into the
    // next year near the end of one.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

// Calendar seconds of the last representable time, 2038-12-31 23:59:59.
const int64_t kMaxCalendarSeconds = daysFromCivil(kMaxYear, 12, 31) * kSecondsPerDay + 86399;

int64_t clampSeconds(int64_t seconds)
{
    return seconds < 0 ? 0 : (seconds > kMaxCalendarSeconds ? kMaxCalendarSeconds : seconds);
}

int64_t saturatingAdd(int64_t a, int64_t b)
{
    // The room left is compared before adding, because signed overflow is undefined.
    if (b > 0 && a > INT64_MAX - b) {
        return INT64_MAX;
    }
    if (b < 0 && a < INT64_MIN - b) {
        return INT64_MIN;
    }
    return a + b;
}

// Process-wide formatting defaults (those of "yyyy-MM-dd HH:mm:ss").
std::atomic<char> g_separator{'-'};
std::atomic<bool> g_hour12{false};
std::atomic<int> g_dateOrder{CTime::orderYMD};

// Date order from the first 'y', 'M' and 'd' of a format; a missing letter
// stands after all others. -1 when the order is none of the three.
int dateOrderOf(const char* fmt)
{
    // "MM/dd" puts M at 0, d at 3 and the missing y at 5, which is orderMDY. A format with none of
    // the letters ties at its length and counts as orderYMD, while "yyyy-dd-MM" fits no order.
    const size_t len = strlen(fmt);
    auto position = [&](char c) {
        const char* p = strchr(fmt, c);
        return p != nullptr ? static_cast<size_t>(p - fmt) : len;
    };
    const size_t y = position('y');
    const size_t m = position('M');
    const size_t d = position('d');
    if (y <= m && m <= d) {
        return CTime::orderYMD;
    }
    if (m <= d && d <= y) {
        return CTime::orderMDY;
    }
    if (d <= m && m <= y) {
        return CTime::orderDMY;
    }
    return -1;
}

// Bounded writer that always leaves the output terminated.
struct Output {
    char* buf;
    size_t size;
    size_t len;

    void put(char c)
    {
        // One byte stays reserved for the terminator: a size of 8 takes 7 characters and drops the
        // rest.
        if (len + 1 < size) {
            buf[len++] = c;
            buf[len] = '\0';
        }
    }
    void put(const char* text)
    {
        while (*text != '\0') {
            put(*text++);
        }
    }
    void number(int value, bool twoDigits)
    {
        char text[16];
        snprintf(text, sizeof(text), twoDigits ? "%02d" : "%d", value);
        put(text);
    }
    void trimTrailingSpaces()
    {
        while (len > 0 && buf[len - 1] == ' ') {
            buf[--len] = '\0';
        }
    }
};

// Wall clock seconds and the milliseconds within the second.
void wallNow(int64_t& seconds, int& millisecond)
{
    const int64_t micros = Clock::wallMicros();
    seconds = micros / 1000000;
    int64_t rest = micros % 1000000;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder. -1
    // microsecond gives second 0 and rest -1, which becomes second -1 and rest 999999, millisecond
    // 999.
    if (rest < 0) {
        rest += 1000000;
        --seconds;
    }
    millisecond = static_cast<int>(rest / 1000);
}

// tzset() rewrites the zone globals (timezone, tzname) that the next reader
// takes; one lock keeps a reading thread from seeing them half written.
std::mutex& zoneMutex()
{
    static std::mutex mutex;
    return mutex;
}

CTime localNow(int* millisecond)
{
    int64_t seconds = 0;
    int ms = 0;
    wallNow(seconds, ms);
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    {
        std::lock_guard<std::mutex> lock(zoneMutex());
        // localtime_r() need not look at the TZ setting itself, so tzset() has to come first.
        tzset();
        localtime_r(&t, &tm);
    }
    if (millisecond != nullptr) {
        *millisecond = ms;
    }
    return CTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Limits the request to 2000-01-01 through 2038-01-01, then sets the wall clock unless it is
// already within toleranceSeconds of the request. A tolerance of 0 skips that comparison and sets
// the clock regardless. A refusal is reported through setLastError() only, as nothing is returned.
void applyClock(const CTime& requested, int millisecond, int toleranceSeconds)
{
    CTime time = requested;
    const CTime earliest(2000, 1, 1, 0, 0, 0);
    const CTime latest(2038, 1, 1, 0, 0, 0);
    if (time < earliest) {
        time = earliest;
    } else if (time > latest) {
        time = latest;
    }
    if (toleranceSeconds != 0) {
        int64_t diff = time - CTime::getCurrentTime();
        if (diff < 0) {
            diff = -diff;
        }
        if (diff <= toleranceSeconds) {
            return;
        }
    }
    if (millisecond < 0 || millisecond > 999) {
        millisecond = 0;
    }
    // makeTime() has already added the zone bias, so the clock is given UTC.
    const int64_t micros = static_cast<int64_t>(time.makeTime()) * 1000000 + millisecond * 1000;
    if (!Clock::setWallMicros(micros)) {
        setLastError(kErrorSetTimeRefused);
        return;
    }
    logInfo("CTime::setCurrentTime() success without callback function\n");
}

}  // namespace

CTime::CTime() : CTime(kMinYear, 1, 1, 0, 0, 0)
{
}

CTime::CTime(int y, int mo, int d, int h, int mi, int s)
    : year(y), month(mo), day(d), weekday(0), hour(h), minute(mi), second(s), reserved(0)
{
    normalize();
}

CTime::CTime(uint64_t utcSeconds) : CTime()
{
    // Capped before the cast, since a larger value would turn negative and end up as 1970 instead
    // of 2038.
    const int64_t utc = utcSeconds > static_cast<uint64_t>(INT64_MAX)
                            ? INT64_MAX
                            : static_cast<int64_t>(utcSeconds);
    // The bias counts seconds west of UTC, hence the minus: eight hours east it is -28800, and UTC
    // second 0 becomes 08:00:00.
    setCalendarSeconds(saturatingAdd(utc, -timeZoneBias()));
}

// Clamps the fields in an order that matters: the last day depends on the clamped year and month,
// and the weekday on the final date. 2023-02-31 becomes 2023-02-28. The weekday counts from Sunday
// as 0.
void CTime::normalize()
{
    year = year < kMinYear ? kMinYear : (year > kMaxYear ? kMaxYear : year);
    month = month <= 0 ? 1 : (month > 12 ? 12 : month);
    const int lastDay = daysInMonth(year, month);
    day = day <= 0 ? 1 : (day > lastDay ? lastDay : day);
    // 1970-01-01 was a Thursday.
    weekday = static_cast<int>((daysFromCivil(year, month, day) % 7 + 4) % 7);
    // An hour past the end moves the whole time to the end of the day: 25:10:00 becomes 23:59:59,
    // not 23:10:00. A negative hour becomes 0 and keeps its minute and second.
    if (hour > 23) {
        hour = 23;
        minute = 59;
        second = 59;
    } else {
        hour = hour < 0 ? 0 : hour;
        minute = minute < 0 ? 0 : (minute > 59 ? 59 : minute);
        second = second < 0 ? 0 : (second > 59 ? 59 : second);
    }
}

int64_t CTime::calendarSeconds() const
{
    return daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

// Times before 1970 or after 2038 clamp to the ends of the range as a whole,
// rather than field by field (which would turn 1969-12-31 into 1970-12-31).
void CTime::setCalendarSeconds(int64_t seconds)
{
    // Clamping first keeps the day count from being negative, so the divisions below need no
    // rounding care. normalize() at the end is needed for the weekday, as the other fields are in
    // range by then.
    seconds = clampSeconds(seconds);
    const int64_t days = seconds / kSecondsPerDay;
    const int64_t rest = seconds % kSecondsPerDay;
    civilFromDays(days, year, month, day);
    hour = static_cast<int>(rest / 3600);
    minute = static_cast<int>(rest % 3600 / 60);
    second = static_cast<int>(rest % 60);
    normalize();
}

// East of UTC the bias is negative, so the first hours of 1970 would fall below zero; they return
// 0.
uint64_t CTime::makeTime() const
{
    const int64_t utc = calendarSeconds() + timeZoneBias();
    return utc < 0 ? 0 : static_cast<uint64_t>(utc);
}

CTime CTime::operator+(int64_t seconds) const
{
    CTime result(*this);
    // Saturating here and clamping in setCalendarSeconds() means a huge offset ends at 1970-01-01
    // 00:00:00 or 2038-12-31 23:59:59 rather than wrapping.
    result.setCalendarSeconds(saturatingAdd(calendarSeconds(), seconds));
    return result;
}

int64_t CTime::operator-(const CTime& other) const
{
    return calendarSeconds() - other.calendarSeconds();
}

bool CTime::operator==(const CTime& other) const
{
    return year == other.year && month == other.month && day == other.day && hour == other.hour &&
           minute == other.minute && second == other.second;
}

bool CTime::operator<(const CTime& other) const
{
    // Compared from the most significant field down, so the first difference decides; weekday
    // follows from the date and is left out.
    const int a[6] = {year, month, day, hour, minute, second};
    const int b[6] = {other.year, other.month, other.day, other.hour, other.minute, other.second};
    for (int i = 0; i < 6; ++i) {
        if (a[i] != b[i]) {
            return a[i] < b[i];
        }
    }
    return false;
}

void CTime::format(char* buf, const char* fmt, int flags) const
{
    // The largest size_t means no bound at all, so the caller's buffer must hold the whole text
    // and its terminator.
    format(buf, static_cast<size_t>(-1), fmt, flags);
}

void CTime::format(char* buf, size_t size, const char* fmt, int flags) const
{
    RAVUD_ASSERT(buf);
    if (size == 0) {
        return;
    }
    if (fmt == nullptr) {
        fmt = "";
    }
    Output out{buf, size, 0};
    buf[0] = '\0';

    // Letters are counted over the whole format, and the counts pick the width: 2024-03-05 is
    // "2024", "03" and "05" for yyyy, MM and dd, but "24", "3" and "5" for yy, M and d.
    int ny = 0;
    int nm = 0;
    int nd = 0;
    for (const char* p = fmt; *p != '\0'; ++p) {
        ny += *p == 'y';
        nm += *p == 'M';
        nd += *p == 'd';
    }
    char yearText[8] = "";
    char monthText[8] = "";
    char dayText[8] = "";
    if (ny >= 3) {
        snprintf(yearText, sizeof(yearText), "%04d", year);
    } else if (ny > 0) {
        snprintf(yearText, sizeof(yearText), "%02d", year % 100);
    }
    if (nm > 0) {
        snprintf(monthText, sizeof(monthText), nm >= 2 ? "%02d" : "%d", month);
    }
    if (nd > 0) {
        snprintf(dayText, sizeof(dayText), nd >= 2 ? "%02d" : "%d", day);
    }

    int order = g_dateOrder;
    if (flags & fmtDateOrder) {
        order = dateOrderOf(fmt);
        RAVUD_ASSERT_MSG(order >= 0, "date order must be y-M-d, M-d-y or d-M-y");
    }
    // The order decides which text comes first, not the letters' places in the format. With
    // orderMDY and '-' as defaults and no flags, "yyyy-MM-dd" prints 2024-03-05 as "03-05-2024".
    const char* texts[3];
    if (order == orderMDY) {
        texts[0] = monthText, texts[1] = dayText, texts[2] = yearText;
    } else if (order == orderDMY) {
        texts[0] = dayText, texts[1] = monthText, texts[2] = yearText;
    } else {
        texts[0] = yearText, texts[1] = monthText, texts[2] = dayText;
    }
    // Closes the gap when one part is missing, because the loop below hands out texts by counting
    // date runs. "MM-dd" under orderYMD has an empty year in front, so month and day move up.
    if (texts[0][0] == '\0') {
        texts[0] = texts[1];
        texts[1] = texts[2];
        texts[2] = "";
    } else if (texts[1][0] == '\0') {
        texts[1] = texts[2];
        texts[2] = "";
    }

    const bool hour12 = (flags & fmtHour) ? strchr(fmt, 'h') != nullptr : g_hour12.load();
    int shownHour = hour;
    if (hour12) {
        // Hour 0 shows as 12 and 13 as 1, while 12 stays 12.
        shownHour = hour == 0 ? 12 : (hour > 12 ? hour - 12 : hour);
    }
    // Read once, so a setFormatString() on another thread cannot mix two separators in one result.
    const char separator = g_separator;

    int nextDateText = 0;
    for (const char* p = fmt; *p != '\0';) {
        const char c = *p;
        if (c == '-' || c == '.' || c == '/') {
            out.put((flags & fmtSeparator) ? c : separator);
            ++p;
            continue;
        }
        if (c == 'y' || c == 'M' || c == 'd' || c == 'm' || c == 's' || c == 't') {
            size_t run = 0;
            while (p[run] == c) {
                ++run;
            }
            p += run;
            if (c == 'y' || c == 'M' || c == 'd') {
                // A run of one letter is one field and takes the next text in order, whichever
                // date letter it has; runs after the third print nothing.
                out.put(nextDateText < 3 ? texts[nextDateText] : "");
                ++nextDateText;
            } else if (c == 'm') {
                out.number(minute, run >= 2);
            } else if (c == 's') {
                out.number(second, run >= 2);
            } else if (hour12) {
                out.put(hour < 12 ? "AM" : "PM");
            } else {
                // A 24-hour time has no AM or PM, so the blank before the marker goes too: 14:05
                // in "HH:mm tt" gives "14:05".
                out.trimTrailingSpaces();
            }
            continue;
        }
        if (c == 'H' || c == 'h') {
            size_t run = 0;
            // Both letters print the same hour, as hour12 has already settled the style.
            while (p[run] == 'H' || p[run] == 'h') {
                ++run;
            }
            p += run;
            out.number(shownHour, run >= 2);
            continue;
        }
        out.put(c);
        ++p;
    }
}

void CTime::setFormatString(const char* fmt)
{
    if (fmt == nullptr) {
        fmt = "";
    }
    char separator = 0;
    // When a format mixes separators, '.' wins over '/', and '/' over '-', wherever they stand.
    if (strchr(fmt, '.') != nullptr) {
        separator = '.';
    } else if (strchr(fmt, '/') != nullptr) {
        separator = '/';
    } else if (strchr(fmt, '-') != nullptr) {
        separator = '-';
    }
    RAVUD_ASSERT_MSG(separator != 0, "format has no date separator");
    g_separator = separator;
    g_hour12 = strchr(fmt, 'h') != nullptr;
    const int order = dateOrderOf(fmt);
    RAVUD_ASSERT_MSG(order >= 0, "date order must be y-M-d, M-d-y or d-M-y");
    g_dateOrder = order;
}

CTime CTime::getCurrentTime()
{
    return localNow(nullptr);
}

void CTime::getCurrentSystemTime(SystemTime& time)
{
    int millisecond = 0;
    // One clock reading supplies both the fields and the millisecond, so the two cannot straddle a
    // second.
    const CTime now = localNow(&millisecond);
    time.year = now.year;
    time.month = now.month;
    time.day = now.day;
    time.weekday = now.weekday;
    time.hour = now.hour;
    time.minute = now.minute;
    time.second = now.second;
    time.millisecond = millisecond;
    time.reserved[0] = time.reserved[1] = time.reserved[2] = time.reserved[3] = 0;
}

uint64_t CTime::getCurrentUTCtime()
{
    int64_t seconds = 0;
    int millisecond = 0;
    wallNow(seconds, millisecond);
    return static_cast<uint64_t>(clampSeconds(seconds));
}

uint64_t CTime::getCurrentUTCtimeMs()
{
    int64_t seconds = 0;
    int millisecond = 0;
    wallNow(seconds, millisecond);
    // The clamp touches the seconds only; the millisecond is 0 to 999 and is added as it is.
    return static_cast<uint64_t>(clampSeconds(seconds)) * 1000u + static_cast<uint64_t>(millisecond);
}

uint64_t CTime::getCurrentMicroSecond()
{
    return Clock::monotonicMicros();
}

uint64_t CTime::getCurrentMilliSecond()
{
    return Clock::monotonicMillis();
}

void CTime::setCurrentTime(const CTime& time, int toleranceSeconds)
{
    applyClock(time, 0, toleranceSeconds);
}

void CTime::setCurrentTime(const SystemTime& time, int toleranceSeconds)
{
    applyClock(CTime(time.year, time.month, time.day, time.hour, time.minute, time.second),
               time.millisecond, toleranceSeconds);
}

int64_t CTime::timeZoneBias()
{
    // The mutex is not recursive, so code that holds it must not call this. localNow() builds its
    // CTime after releasing it.
    std::lock_guard<std::mutex> lock(zoneMutex());
    tzset();
    return static_cast<int64_t>(timezone);
}

}  // namespace Ravud
}  // namespace Korvex
