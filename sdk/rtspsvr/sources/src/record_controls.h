// The playback controls that both playback sources hand to their record
// source: 1 when it took the call, 0 when it refused, -1 without a record
// source (or without the place to answer in).
#ifndef RTSPSVR_SOURCES_RECORD_CONTROLS_H
#define RTSPSVR_SOURCES_RECORD_CONTROLS_H

#include "component/com_ptr.h"
#include "infra/time.h"
#include "streamapp_rtspsource/stream_source.h"
#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {
namespace RecordControls {

using RecordSource = Component::TComPtr<Stream::IStreamSource>;

inline bool present(const RecordSource& source)
{
    if (!source) {
        SVR_ERR("invalid streamsource ptr!\n");
        return false;
    }
    return true;
}

inline int pause(const RecordSource& source)
{
    return !present(source) ? -1 : source->pause() ? 1 : 0;
}

inline int resume(const RecordSource& source)
{
    return !present(source) ? -1 : source->play() ? 1 : 0;
}

inline int setSpeed(const RecordSource& source, float speed)
{
    return !present(source) ? -1 : source->setSpeed(speed) ? 1 : 0;
}

inline int seekByTime(const RecordSource& source, const Ravud::CTime* time)
{
    if (!present(source) || time == nullptr) return -1;
    return source->seekByTime(*time) ? 1 : 0;
}

inline int getCurTime(const RecordSource& source, Ravud::CTime* time)
{
    if (!present(source) || time == nullptr) return -1;
    return source->getCurrentTime(*time) ? 1 : 0;
}

// The range the source was asked for (0: answered).
inline int fileTime(const RecordSource& source, const Ravud::CTime& from, const Ravud::CTime& to, Ravud::CTime* begin,
                    Ravud::CTime* end)
{
    if (!present(source)) return -1;
    *begin = from;
    *end = to;
    return 0;
}

}  // namespace RecordControls
}  // namespace StreamApp
}  // namespace Korvex

#endif
