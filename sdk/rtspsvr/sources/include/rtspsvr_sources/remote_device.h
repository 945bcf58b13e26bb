// How a relayed channel reaches the device it comes from: which stream
// component speaks the device's protocol, and the protocol word the server
// description carries.
#ifndef RTSPSVR_SOURCES_REMOTE_DEVICE_H
#define RTSPSVR_SOURCES_REMOTE_DEVICE_H

#include <string>

namespace Korvex {
namespace StreamApp {

struct RemoteStreamClass {
    std::string classId;   // the stream component's class
    std::string provider;  // the vendor text it is created with
};

// "Korvex2", "Private", "Private2" -> Korvex2.MediaRealStream / Korvex;
// "Korvex3", "Private3", "Rtsp" -> Rtsp.MediaRealStream / Korvex; any other
// word p -> p.MediaRealStream / p.
RemoteStreamClass remoteStreamClass(const std::string& protocolType);

// "Korvex2.0-DVRIP" for "Korvex2", "Private", "Private2"; "Korvex3.0-RPC" for
// "Korvex3", "Private3"; empty otherwise.
std::string remoteProtocolText(const std::string& protocolType);

// The URL rule a "General" device is reached by: its extra-stream URL for a
// stream other than 0, else its main-stream URL; empty for other protocols.
std::string remoteUrlRule(const std::string& protocolType, int subtype, const std::string& mainStreamUrl,
                          const std::string& extraStreamUrl);

}  // namespace StreamApp
}  // namespace Korvex

#endif
