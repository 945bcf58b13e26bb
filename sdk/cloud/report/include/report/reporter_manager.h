#ifndef REPORT_REPORTER_MANAGER_H
#define REPORT_REPORTER_MANAGER_H

#include <cstdint>
#include <string>

namespace Korvex {
namespace QZCommon {

class CP2pInfoReporter;

// Stream mode answered by getStreamMode.
enum { MODE_P2P = 0, MODE_MTS = 1 };

// Process-wide front of the P2P information reporter. Any thread.
class CReporterManager {
public:
    // Created on first use, destroyed at process exit.
    static CReporterManager* instance();

    // The first call starts the reporter against this server; later calls do
    // nothing.
    void init(const std::string& server, uint16_t port, bool https, int timeoutMs);
    // true when a mode was decided (in *mode): MODE_P2P while the device has
    // room for another P2P client, MODE_MTS otherwise.
    bool getStreamMode(const std::string& deviceId, int channelId, int streamId, int* mode);
    // true when the report service accepted the report of a tunnel.
    bool reportP2PTraversalInfo(const std::string& deviceId, const std::string& dIp, uint16_t dPort,
                                const std::string& cIp, uint16_t cPort, int result, int type);

private:
    CReporterManager();
    ~CReporterManager();
    CReporterManager(const CReporterManager&) = delete;
    CReporterManager& operator=(const CReporterManager&) = delete;

    CP2pInfoReporter* m_p2pInfoReporter = nullptr;
};

}  // namespace QZCommon
}  // namespace Korvex

#endif
