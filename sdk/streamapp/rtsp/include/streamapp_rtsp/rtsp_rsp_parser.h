// The server side of the RTSP message layer: a client's request read into
// the conversation context, giving the status to answer with, and the reply
// texts built from the same context. Keeps no state between calls.
#pragma once

#include <cstdint>
#include <memory>

#include "streamapp_rtsp/rtsp_info.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamapp_rtsp/rtsp_req_parser.h"

namespace Korvex {
namespace StreamApp {

// Reason phrase of a status code; null for a code outside the table.
const char* getRtspStatusText(int status);

class CRtspRspParser : public CRtspParser {
public:
    CRtspRspParser();
    ~CRtspRspParser() override;

    // The status code to answer the request with.
    int parseRequestHeaders(uint32_t cseq, const char* text, int method, CRtspInfo* info);
    // The reply; null for an unknown status or method, a missing set-up
    // record, or a text longer than kRtspTextSize - 1.
    RtspText getReply(int status, uint32_t cseq, int method, CRtspInfo* info);
    // Status line, Server and Session, with the common headers merged.
    RtspText buildError(int status, uint32_t cseq, CRtspInfo* info);
    // Status line, Server, Session and (301, 302) Location.
    RtspText buildStatusLine(int status, uint32_t cseq, CRtspInfo* info);

    class Internal;

private:
    std::unique_ptr<Internal> m_internal;
};

}  // namespace StreamApp
}  // namespace Korvex
