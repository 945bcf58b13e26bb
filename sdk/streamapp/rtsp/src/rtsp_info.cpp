/*
 * Adds checked entries to an extra header list and puts the state kept for an RTSP exchange back
 * to its starting values.
 */
#include "streamapp_rtsp/rtsp_info.h"

#include <algorithm>
#include <cstring>

namespace Korvex {
namespace StreamApp {

// Returns -1 and leaves the list as it is when the name is empty or holds a colon or line break,
// or the value holds a line break. A name already listed is added again, not merged.
int addExtraHeader(ExtraHeaderList& list, const std::string& name, const std::string& value, char mode) {
    if (name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
        return -1;
    }
    list.push_back(ExtraHeader{name, value, mode});
    return 0;
}

CRtspInfo::CRtspInfo() : sessionTimeout(0) {
    // reset does not touch sessionTimeout, optionsReply or parameterRequest, so they get their
    // first values here and outlive later resets.
    optionsRequest.cseq = 0;
    optionsReply.publicCount = 0;
    std::memset(optionsReply.publicMethods, 0, sizeof optionsReply.publicMethods);
    std::memset(&optionsReply.clockStart, 0, sizeof optionsReply.clockStart);
    parameterRequest.cseq = 0;
    reset();
}

void CRtspInfo::reset() {
    userAgent.clear();
    url.clear();
    sessionId.clear();
    optionsRequest.cseq = 0;
    announceRequest.cseq = 0;
    describeRequest.cseq = 0;
    describeReply.media.clear();
    mediaRecords.clear();
    setupReplies.clear();
    playRequest.cseq = 0;
    playRequest.mode = 0;
    playRequest.speed = 1.0;
    // Start 0 with end -1 means from the beginning with an open end; appendRangeRequest writes it
    // as "npt=0.000000-".
    playRequest.range.setNpt(RTSP_RANGE_NPT, 0.0, -1.0);
    playReply.range.setNpt(RTSP_RANGE_NONE, 0.0, -1.0);
    playReply.rtpInfo.clear();
    recordRequest.cseq = 0;
    recordRequest.range.setNpt(RTSP_RANGE_NPT, 0.0, -1.0);
    pauseRequest.cseq = 0;
    teardownRequest.cseq = 0;
    lastMethod = 10;
    nextMediaIndex = 0;
    nextCSeq = 1;
}

void CRtspInfo::removeMediaRecords(int32_t trackIndex) {
    // remove_if closes the gaps with the kept records in their order, and erase drops the leftover
    // tail.
    mediaRecords.erase(std::remove_if(mediaRecords.begin(), mediaRecords.end(),
                                      [trackIndex](const MediaRecord& r) { return r.trackIndex == trackIndex; }),
                       mediaRecords.end());
}

}  // namespace StreamApp
}  // namespace Korvex
