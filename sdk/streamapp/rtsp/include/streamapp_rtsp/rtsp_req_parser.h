// The client side of the RTSP message layer: request texts built from the
// conversation context, and replies read back into it. Keeps no state
// between calls; one caller at a time per context.
#pragma once

#include <cstdint>
#include <memory>

#include "streamapp_rtsp/rtsp_info.h"
#include "streamapp_rtsp/rtsp_parser.h"

namespace Korvex {
namespace StreamApp {

// A built message: kRtspTextSize bytes holding the NUL-terminated text; the
// last byte is NUL too, the bytes between are unspecified. Owned by the caller.
typedef std::unique_ptr<char[]> RtspText;
const int kRtspTextSize = 32768;

class CRtspReqParser : public CRtspParser {
public:
    CRtspReqParser();
    ~CRtspReqParser() override;

    // The request of the method with this CSeq (stored in the method's
    // record first). Null for an unknown method, a missing media record, a
    // value holding a line break, or a text longer than kRtspTextSize - 1.
    RtspText getRequest(int method, uint32_t cseq, CRtspInfo* info);
    // Reads a reply (status below 400) to the method into the context; 0, or -1.
    int parseResponse(int method, uint32_t cseq, const char* text, CRtspInfo* info);

    class Internal;

private:
    std::unique_ptr<Internal> m_internal;
};

}  // namespace StreamApp
}  // namespace Korvex
