// The answer to DESCRIBE is the source's own session description adapted to
// the client and the address it asked for: tracks the client cannot use are
// dropped, multicast sessions get the group addresses and ports, and a
// transport-stream request gets MP2T media in place of the elementary ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rtspsvr_svrconfig/rtsp_svr_config.h"

namespace Korvex {
namespace StreamApp {

struct DescribeSdpContext {
    bool talkSink = false;      // a back-channel sink takes the sendonly track
    int proto = 0;              // 0 none, 1 Onvif, 2 Private3, 3 TsOverRtp
    bool clientIpv6 = false;    // the client reached us over IPv6
    uint64_t nowMillis = 0;     // monotonic, for the IPv6 origin
    bool multicast = false;
    bool privateMulticast = false;
    bool videoGroupFound = false;
    bool audioGroupFound = false;
    MulticastCfgInfo videoGroup;
    MulticastCfgInfo audioGroup;
};

struct DescribeSdpResult {
    std::string text;
    // The multicast group each kept track is sent to.
    std::vector<std::pair<int, MulticastCfgInfo>> groups;
    // A transport-stream media could not be made: answer, then close.
    bool closeAfterAnswer = false;
};

// 0, or -1 when the source's text cannot be parsed.
int adapt_describe_sdp(const char* sourceSdp, const DescribeSdpContext& context, DescribeSdpResult& result);

}  // namespace StreamApp
}  // namespace Korvex
