#ifndef REPORT_REPORTER_MANAGER_H
#define REPORT_REPORTER_MANAGER_H

#include <cstdint>
#include <string>

namespace Korvex {
namespace QZCommon {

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

private:
    CReporterManager();
    ~CReporterManager();
    CReporterManager(const CReporterManager&) = delete;
    CReporterManager& operator=(const CReporterManager&) = delete;
};

}  // namespace QZCommon
}  // namespace Korvex

#endif
