/*
 * Gives the sixteen reserved methods of IMediaFrame one common body that hands back the result of
 * unsupported(), so the answer to a call on a reserved slot is decided in a single place.
 */
#include "netautoadaptor/media_frame.h"

#include "naa_log.h"

namespace Korvex {
namespace NetAutoAdaptor {

// A frame class that gives one of these a real meaning should leave the others on this path, so
// that callers keep getting a uniform answer.
bool IMediaFrame::reserved1() { return unsupported(); }
bool IMediaFrame::reserved2() { return unsupported(); }
bool IMediaFrame::reserved3() { return unsupported(); }
bool IMediaFrame::reserved4() { return unsupported(); }
bool IMediaFrame::reserved5() { return unsupported(); }
bool IMediaFrame::reserved6() { return unsupported(); }
bool IMediaFrame::reserved7() { return unsupported(); }
bool IMediaFrame::reserved8() { return unsupported(); }
bool IMediaFrame::reserved9() { return unsupported(); }
bool IMediaFrame::reserved10() { return unsupported(); }
bool IMediaFrame::reserved11() { return unsupported(); }
bool IMediaFrame::reserved12() { return unsupported(); }
bool IMediaFrame::reserved13() { return unsupported(); }
bool IMediaFrame::reserved14() { return unsupported(); }
bool IMediaFrame::reserved15() { return unsupported(); }
bool IMediaFrame::reserved16() { return unsupported(); }

}  // namespace NetAutoAdaptor
}  // namespace Korvex
