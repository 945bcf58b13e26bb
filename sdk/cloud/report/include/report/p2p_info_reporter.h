#ifndef REPORT_P2P_INFO_REPORTER_H
#define REPORT_P2P_INFO_REPORTER_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "report/report_client.h"

namespace Korvex {
namespace QZCommon {

// Asks the report service for a device's P2P client limit (cached per
// device) and current count, decides the stream mode, and reports tunnels.
// Any thread.
class CP2pInfoReporter : public CReporter {
public:
    CP2pInfoReporter() = default;
    ~CP2pInfoReporter() override = default;

    // 0 with *mode MODE_P2P (room for another P2P client) or MODE_MTS; -1 on failure.
    int getStreamMode(const std::string& deviceId, int channelId, int streamId, int* mode);
    // deviceIds: comma-separated; the limits the service answered.
    std::map<std::string, int> getP2PClientLimit(const std::string& deviceIds);
    // The count, or -1.
    int getP2PClientCount(const std::string& deviceId, int channelId, int streamId);
    // 0 when accepted (and for IPv6 addresses, which are not reported); -1 otherwise.
    int reportP2PTraversalInfo(const std::string& deviceId, const std::string& dIp, uint16_t dPort,
                               const std::string& cIp, uint16_t cPort, int result, int type);

private:
    // A request to path; the reply's "data" text on success.
    bool request(const char* path, const std::map<std::string, std::string>& params, std::string* data);

    std::mutex m_limitLock;
    std::map<std::string, int> m_limits;  // -1: unusable
    CLibcurlEx m_http;
};

}  // namespace QZCommon
}  // namespace Korvex

#endif
