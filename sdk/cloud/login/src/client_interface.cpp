/*
 * Asks an upgrade service over HTTP or HTTPS about one device and hands the raw reply to a buffer
 * the caller owns. The constructor only stores the endpoint; each upgradeDevice call builds its
 * own URL, body and HTTP client, so calls share no client object.
 */
#include "login/client_interface.h"

#include <json/json.h>

#include <cstring>

#include "login/upgrade_http_client.h"
#include "sdklog/sdk_log.h"

// Weak, so that a test's recording stand-in replaces the client whole.
#define QZ_WEAK __attribute__((weak))
#define CI_LOG(level, ...) log_print(__FILE__, __LINE__, __FUNCTION__, (level), "ClientInterface", __VA_ARGS__)

namespace Korvex {
namespace QZCommon {

QZ_WEAK ClientInterface::ClientInterface(const std::string& host, int port, int https)
    : m_host(host), m_port(port), m_https(https)
{
}

// respLen carries the buffer's capacity in and the reply's length out. It is written only when the
// call returns true; on a false return neither it nor respBuf has been changed.
QZ_WEAK bool ClientInterface::upgradeDevice(const char* deviceId, const char* user, const char* password,
                                            char* respBuf, int* respLen)
{
    if (deviceId == nullptr || user == nullptr || password == nullptr || respBuf == nullptr || respLen == nullptr) {
        CI_LOG(SDK_LOG_ERROR, "parameter invalid!!!\n");
        return false;
    }
    const std::string url = std::string(m_https ? "https" : "http") + "://" + m_host + ":" + std::to_string(m_port) +
                            "/upgrade-service/upgrade";
    Json::Value root(Json::objectValue);
    root["did"] = deviceId;
    const std::string body = Json::writeString(Json::StreamWriterBuilder(), root);

    CHttpClient client;
    client.addHeader("x-Sequence:1");
    client.addHeader("User-Agent:Korvex Upgrade Client");
    client.setWsseInfo(true, user, password, deviceId, 2);
    HttpResponse response;
    const int rc = client.sendPostRequest(url, body, &response);
    if (rc != 0 || response.status != 200) {
        CI_LOG(SDK_LOG_ERROR, "upgradeDevice>sendPostRequest failed, ret[%d], statusCode[%d]!!!\n", rc, response.status);
        return false;
    }
    CI_LOG(SDK_LOG_DEBUG, "upgradeDevice>response>%s\n", response.body.c_str());
    // The comparison is strict so that at least one zero byte follows the reply: a 10-byte body
    // needs a capacity of 11 or more, and with exactly 10 the call fails rather than truncating.
    if (*respLen > 0 && response.body.size() < static_cast<size_t>(*respLen)) {
        memset(respBuf, 0, static_cast<size_t>(*respLen));
        memcpy(respBuf, response.body.data(), response.body.size());
        *respLen = static_cast<int>(response.body.size());
        return true;
    }
    CI_LOG(SDK_LOG_ERROR, "upgradeDevice>responseBuf is not enough, need %d byte!!!\n",
           static_cast<int>(response.body.size()));
    return false;
}

}  // namespace QZCommon
}  // namespace Korvex
