/*
 * Maps a device's configured protocol name to the stream component, provider, protocol text and
 * URL that opening its stream needs. The functions are pure lookups on the name and keep no state.
 */
#include "rtspsvr_sources/remote_device.h"

namespace Korvex {
namespace StreamApp {

namespace {

bool isOldPrivate(const std::string& p)
{
    return p == "Korvex2" || p == "Private" || p == "Private2";
}

bool isNewPrivate(const std::string& p)
{
    return p == "Korvex3" || p == "Private3";
}

}  // namespace

RemoteStreamClass remoteStreamClass(const std::string& protocolType)
{
    if (isOldPrivate(protocolType)) {
        return {"Korvex2.MediaRealStream", "Korvex"};
    }
    if (isNewPrivate(protocolType) || protocolType == "Rtsp") {
        return {"Rtsp.MediaRealStream", "Korvex"};
    }
    // Other names form their own class and act as provider: "Onvif" gives "Onvif.MediaRealStream".
    return {protocolType + ".MediaRealStream", protocolType};
}

std::string remoteProtocolText(const std::string& protocolType)
{
    if (isOldPrivate(protocolType)) {
        return "Korvex2.0-DVRIP";
    }
    if (isNewPrivate(protocolType)) {
        return "Korvex3.0-RPC";
    }
    // Empty means no protocol text; the remote live source then passes a null pointer.
    return std::string();
}

std::string remoteUrlRule(const std::string& protocolType, int subtype, const std::string& mainStreamUrl,
                          const std::string& extraStreamUrl)
{
    if (protocolType != "General") {
        return std::string();
    }
    return subtype != 0 ? extraStreamUrl : mainStreamUrl;
}

}  // namespace StreamApp
}  // namespace Korvex
