#ifndef INFRA_TIME_INTERNAL_H
#define INFRA_TIME_INTERNAL_H

#include <cstdint>

namespace Korvex {
namespace Ravud {
namespace detail {

// Sets the system clock; true on success. Replaceable so that the clock
// setting path can be exercised without touching the machine's clock.
typedef bool (*SystemClockSetter)(uint64_t utcSeconds, int millisecond);

// Installs a setter (null restores the system's); returns the previous one.
SystemClockSetter setSystemClockSetter(SystemClockSetter setter);

}  // namespace detail
}  // namespace Ravud
}  // namespace Korvex

#endif
