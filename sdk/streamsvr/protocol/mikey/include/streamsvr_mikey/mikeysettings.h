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
    enum { kDefaultTimestampWindow = 26 * 3600 };
    // Default and largest replay cache: accepted messages are remembered for
    // twice the window, so the cache must hold every session begun in that
    // time (a larger setting is cut to the cap).
    enum { kDefaultReplayCacheSize = 16384, kReplayCacheCap = 262144 };

    // Largest distance in seconds between a received NTP timestamp and now.
    static void setTimestampWindow(uint32_t seconds);
    static uint32_t timestampWindow();

    // Number of accepted initiator messages (CSB ID and RAND) remembered to
    // refuse a replay; 0 switches the replay check off and forgets them all.
    // A message is remembered until it leaves the window, never dropped
    // earlier to make room: while the cache is full of such messages a new
    // one is refused. Shrinking the cache forgets the oldest.
    static void setReplayCacheSize(int entries);
    static int replayCacheSize();
    static void clearReplayCache();
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
