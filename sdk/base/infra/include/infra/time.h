#ifndef INFRA_TIME_H
#define INFRA_TIME_H

#include <cstddef>
#include <cstdint>

namespace Korvex {
namespace Ravud {

// Local wall-clock time with milliseconds.
struct SystemTime {
    int year;
    int month;    // 1..12
    int day;      // 1..31
    int weekday;  // 0 Sunday .. 6 Saturday
    int hour;
    int minute;
    int second;
    int millisecond;
    int reserved[4];  // 0
};

// Local calendar time, always normalised into 1970-01-01 00:00:00 ..
// 2038-12-31 23:59:59: out-of-range fields are clamped, never an error.
// Conversions to and from UTC seconds use the zone's standard bias; daylight
// saving time is not applied. A plain value.
class CTime {
public:
    // format flags: take separators, date order, 12/24-hour choice from the
    // format instead of the process-wide defaults.
    enum { fmtSeparator = 1, fmtDateOrder = 2, fmtHour = 4 };
    // Date orders of the process-wide defaults.
    enum { orderYMD = 0, orderMDY = 1, orderDMY = 2 };

    // 1970-01-01 00:00:00.
    CTime();
    CTime(int year, int month, int day, int hour, int minute, int second);
    // UTC seconds to local time.
    explicit CTime(uint64_t utcSeconds);

    // UTC seconds of this local time (0 when it falls before 1970 UTC).
    uint64_t makeTime() const;

    // The calendar time that many seconds later (earlier when negative).
    CTime operator+(int64_t seconds) const;
    // Difference of the two calendar times in seconds.
    int64_t operator-(const CTime& other) const;

    // Compare year, month, day, hour, minute and second (not the weekday).
    bool operator==(const CTime& other) const;
    bool operator!=(const CTime& other) const { return !(*this == other); }
    bool operator<(const CTime& other) const;
    bool operator>(const CTime& other) const { return other < *this; }
    bool operator<=(const CTime& other) const { return !(other < *this); }
    bool operator>=(const CTime& other) const { return !(*this < other); }

    // Writes the time as text. Letters: y year (3+ four digits, 1-2 two),
    // M month, d day (2+ with a leading zero), H/h hour, m minute, s second,
    // t AM/PM; '-', '.', '/' separators; anything else is copied. The caller's
    // buffer must hold 4 * strlen(fmt) + 1 characters; prefer the sized form.
    // A date order the format cannot give ends the process (assertion).
    void format(char* buf, const char* fmt = "yyyy-MM-dd HH:mm:ss", int flags = 0) const;
    // The same, never writing more than size bytes (always terminated).
    void format(char* buf, size_t size, const char* fmt, int flags) const;

    // Derives the process-wide separator, 12-hour flag and date order from a
    // format (start-up values: those of "yyyy-MM-dd HH:mm:ss"). A format
    // without a separator or with a date order other than y-M-d, M-d-y, d-M-y
    // ends the process (assertion).
    static void setFormatString(const char* fmt);

    static CTime getCurrentTime();
    static void getCurrentSystemTime(SystemTime& time);
    // Current UTC seconds / milliseconds since 1970, clamped like any
    // calendar value.
    static uint64_t getCurrentUTCtime();
    static uint64_t getCurrentUTCtimeMs();
    // Monotonic milliseconds since the library was loaded; never decreases,
    // across all threads.
    static uint64_t getCurrentMilliSecond();
    // Monotonic microseconds since the library was loaded.
    static uint64_t getCurrentMicroSecond();

    // Sets the system clock to this local time, clamped into 2000-01-01 ..
    // 2038-01-01. Nothing happens when toleranceSeconds is not 0 and the clock
    // is already that close. A refusal sets the last error 0x1000000e.
    static void setCurrentTime(const CTime& time, int toleranceSeconds = 0);
    static void setCurrentTime(const SystemTime& time, int toleranceSeconds = 0);

    // The zone's standard bias in seconds: UTC minus local time, without
    // daylight saving time.
    static int64_t timeZoneBias();

    int year;
    int month;    // 1..12
    int day;      // 1..31
    int weekday;  // 0 Sunday .. 6 Saturday, derived from the date
    int hour;
    int minute;
    int second;
    int reserved;

private:
    void normalize();
    int64_t calendarSeconds() const;
    void setCalendarSeconds(int64_t seconds);
};

// Last error of a refused clock change.
const uint32_t kErrorSetTimeRefused = 0x1000000e;

}  // namespace Ravud
}  // namespace Korvex

#endif
