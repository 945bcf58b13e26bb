// A server's GET_PARAMETER request read for an announcement. Invariants: no
// read outside the text; the kind is one of the reader's; a user code is
// reported only within 0..999.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "streamapp_rtspclient/rtsp_announcement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using Korvex::StreamApp::RtspAnnouncement;
    // The channel hands the session NUL-terminated texts.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const RtspAnnouncement a = Korvex::StreamApp::readAnnouncement(text.c_str(), 7);
    if (a.kind < RtspAnnouncement::kNone || a.kind > RtspAnnouncement::kBadUserCode) std::abort();
    if (a.kind == RtspAnnouncement::kUserCode && (a.code < 0 || a.code > 999)) std::abort();
    return 0;
}
