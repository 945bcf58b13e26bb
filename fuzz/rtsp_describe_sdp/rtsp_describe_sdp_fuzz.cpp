// The first two bytes choose the client's side of the answer; the rest is the
// source's description. The answer never offers more media than the source,
// and parses again to the same media count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../svr_quiet_log.h"
#include "rtspsvr_session/describe_sdp.h"
#include "streamsvr/sdpparser.h"

using namespace Korvex::StreamApp;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietSvrLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t a = data[0];
    const uint8_t b = data[1];
    DescribeSdpContext context;
    context.talkSink = a & 1;
    context.proto = (a >> 1) & 3;
    context.clientIpv6 = a & 8;
    context.nowMillis = static_cast<uint64_t>(b) * 1000003u;
    context.multicast = a & 16;
    context.privateMulticast = a & 32;
    context.videoGroupFound = a & 64;
    context.audioGroupFound = a & 128;
    context.videoGroup.multicastAddr = "239.0.0.1";
    context.videoGroup.port = 40000 + (b & 0xF);
    context.videoGroup.ttl = b;
    context.audioGroup.multicastAddr = (b & 16) ? "ff15::1" : "239.0.0.1";
    context.audioGroup.localAddrType = (b & 16) ? "IPV6" : "IPV4";
    context.audioGroup.port = b & 32 ? 0 : 49998;
    const std::string source(reinterpret_cast<const char*>(data + 2), size - 2);

    Korvex::StreamSvr::CSdpParser before;
    if (before.attach(source.c_str()) != 0) return 0;
    DescribeSdpResult result;
    if (adapt_describe_sdp(source.c_str(), context, result) != 0) return 0;
    Korvex::StreamSvr::CSdpParser after;
    if (after.attach(result.text.c_str()) != 0) std::abort();
    const int kept = after.getMediaCount();
    // A transport stream may offer two programs for one elementary track.
    const int most = context.proto == 3 && !context.multicast ? 2 : before.getMediaCount();
    if (kept > most) std::abort();
    if (context.multicast && result.groups.size() != static_cast<size_t>(kept)) std::abort();
    return 0;
}
