#ifndef LOGIN_CLIENT_INTERFACE_H
#define LOGIN_CLIENT_INTERFACE_H

#include <string>

namespace Korvex {
namespace QZCommon {

// Client of a device's upgrade service.
class ClientInterface {
public:
    ClientInterface(const std::string& host, int port, int https);

    // Asks the device to upgrade. On success the answer body goes into
    // respBuf and *respLen becomes its length; false on a null argument, a
    // failed request or status, or an answer that does not fit *respLen.
    bool upgradeDevice(const char* deviceId, const char* user, const char* password, char* respBuf, int* respLen);

    const std::string& host() const { return m_host; }
    int port() const { return m_port; }
    int https() const { return m_https; }

private:
    std::string m_host;
    int m_port;
    int m_https;
};

}  // namespace QZCommon
}  // namespace Korvex

#endif
