// Trace lines of the adaptive sending: the foundation's log sink with the
// module and version "Unknown".
#ifndef NETAUTOADAPTOR_SRC_NAA_LOG_H
#define NETAUTOADAPTOR_SRC_NAA_LOG_H

#include "infra/error.h"
#include "infra/print_log.h"
#include "netautoadaptor/naa_types.h"

#define NAA_LOG(level, ...)                                                                         \
    ::Korvex::Ravud::logModule((level), "Unknown", __FILE__, __FUNCTION__, __LINE__, "Unknown",      \
                               __VA_ARGS__)
#define NAA_FATAL(...) NAA_LOG(1, __VA_ARGS__)
#define NAA_ERROR(...) NAA_LOG(2, __VA_ARGS__)
#define NAA_WARN(...) NAA_LOG(3, __VA_ARGS__)
#define NAA_INFO(...) NAA_LOG(4, __VA_ARGS__)
// An information line written only while the trace mask has bit.
#define NAA_TRACE(bit, ...)                                                                         \
    do {                                                                                            \
        if ((::Korvex::NetAutoAdaptor::LogLevel.load(std::memory_order_relaxed) & (bit)) != 0) {    \
            NAA_INFO(__VA_ARGS__);                                                                  \
        }                                                                                           \
    } while (0)
// A failed precondition: "<condition> field." at error level.
#define NAA_CHECK_FAILED(cond) NAA_ERROR("%s field.\n", cond)

// "obj:%p UI[%d:%d:%d]" and its arguments for an object and a UserInfo.
#define NAA_UI_FMT "obj:%p UI[%d:%d:%d]"
#define NAA_UI_ARGS(obj, ui) static_cast<const void*>(obj), (ui).ChannelId, (ui).StreamType, (ui).Uid

namespace Korvex {
namespace NetAutoAdaptor {

// Stores the "unsupported" last error; false.
inline bool unsupported()
{
    Ravud::setLastError(0x10030010);
    return false;
}

}  // namespace NetAutoAdaptor
}  // namespace Korvex

#endif
