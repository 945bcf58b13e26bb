#ifndef STREAMSVR_MIKEY_MIKEYSETTINGS_H
#define STREAMSVR_MIKEY_MIKEYSETTINGS_H

#include <stdint.h>

namespace Korvex {
namespace StreamSvr {

// Process-wide settings of the MIKEY responder's freshness checks. Any thread;
// changes apply to the next message checked.
class CMikeySettings {
public:
    // Default timestamp window: wide enough for peers whose timestamps carry
    // their own time-zone offset, in any zone.
    enum { kDefaultTimestampWindow = 26 * 3600, kDefaultReplayCacheSize = 1024 };

    // Largest distance in seconds between a received NTP timestamp and now.
    static void setTimestampWindow(uint32_t seconds);
    static uint32_t timestampWindow();

    // Number of accepted initiator messages (CSB ID and RAND) remembered to
    // refuse a replay; 0 switches the replay check off and forgets them all.
    static void setReplayCacheSize(int entries);
    static int replayCacheSize();
    static void clearReplayCache();

    // Wall clock used for timestamps (seconds and microseconds since 1970);
    // null restores the system clock. For tests.
    typedef void (*Clock)(int64_t& seconds, int64_t& micros);
    static void setClock(Clock clock);
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
