// Address texts and the host and port of RTSP URLs, with name lookups turned
// off: only literals are read, nothing leaves the process.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "../svr_quiet_log.h"
#include "infra/print_log.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "varedovuradi/sock_addr.h"

using namespace Korvex;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VarEdovuradi::CGetHostByName::SetNameLookups(false);
    // Refused names are logged by the foundation; the target checks none of it.
    Ravud::setPrintLogLevel(Ravud::logLevelFatal);
    QuietSvrLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* c = text.c_str();

    VarEdovuradi::CSockAddrStorage storage;
    if (storage.SetAddr(c, 554) == 0) {
        char ip[64];
        storage.GetIpStr(ip, sizeof(ip));
        static_cast<void>(storage.SetPort(8554));
    }
    struct in_addr v4;
    VarEdovuradi::parseIPv4Literal(c, &v4);
    struct sockaddr_in6 v6;
    VarEdovuradi::parseIPv6Literal(c, &v6);

    StreamApp::RtspHostPort hostPort;
    StreamApp::CRtspParser::getIpPortFromUrl(c, nullptr, hostPort);
    VarEdovuradi::CSockAddrStorage fromUrl;
    StreamApp::CRtspParser::getIpPortFromUrl(c, nullptr, fromUrl);
    VarEdovuradi::CSockAddrStorage resolved;
    // A host taken is an address of one of the two families.
    if (StreamApp::CRtspParser::resolveUrlHost(c, nullptr, resolved) == 0 && resolved.GetHeldFamily() != 1 &&
        resolved.GetHeldFamily() != 2) {
        __builtin_trap();
    }
    return 0;
}
