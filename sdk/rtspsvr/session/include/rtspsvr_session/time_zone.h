// Playback ranges arrive in UTC clock time while the device addresses its
// recordings in the time of its configured zone. A zone is an index into a
// fixed table of UTC offsets (the configuration's m_time_zone). Results do
// not depend on the host's own zone.
#pragma once

#include "infra/time.h"
#include "streamapp_rtsp/rtsp_range.h"

namespace Korvex {
namespace StreamApp {

struct TimeZoneEntry {
    int index;
    int offsetSeconds;
    char name[16];
};

enum { kTimeZoneCount = 33 };

// The table entry of a zone index; null outside 0..32.
const TimeZoneEntry* timeZoneEntry(int zone);

// The given time moved by the zone's offset; a year of 0 (no time) gives
// 1970-01-01 00:00:00. -1 (out untouched) for an unknown zone.
int toZoneTime(int zone, int year, int month, int day, int hour, int minute, int second, Ravud::CTime& out);
// The same into a clock record (hundredths 0).
int toZoneTimeRecord(int zone, int year, int month, int day, int hour, int minute, int second, ClockTime& out);
// The given zone time moved back to UTC; 1970-01-01 00:00:00 stays as it is.
int toUtcTime(const Ravud::CTime& time, int zone, ClockTime& out);
int toUtcTimeRecord(int zone, int year, int month, int day, int hour, int minute, int second, ClockTime& out);

}  // namespace StreamApp
}  // namespace Korvex
