/*
 * Sends three kinds of query or report to the report service and derives a stream mode from two of
 * the answers. The public methods funnel through request(), which builds the signed body, posts it
 * and hands back the reply's data text only when transfer, HTTP status and message all indicate
 * success. getStreamMode compares a device's client limit, cached in m_limits, with a count
 * fetched anew on each call. The server has to be set before the first request, because the URL is
 * m_baseUrl followed by a path.
 */
#include "report/p2p_info_reporter.h"

#include <cstdlib>

#include "report/reporter_manager.h"
#include "sdklog/sdk_log.h"

// A macro, so that the file, line and function logged are those of the caller.
#define REPORT_LOG(level, ...) log_print(__FILE__, __LINE__, __FUNCTION__, (level), "ReporterComponent", __VA_ARGS__)

namespace Korvex {
namespace QZCommon {

namespace {

constexpr char kLimitPath[] = "/openapi/p2p.real.limit";
constexpr char kCountPath[] = "/openapi/get.real.clients";
constexpr char kReportPath[] = "/openapi/report.p2p.tunnel";

// Leading decimal digits (with a sign); 0 when none.
int leadingInt(const std::string& text)
{
    // Text after the digits is ignored: "12abc" gives 12 and "abc" gives 0. A limit that reads as
    // 0 therefore leads getStreamMode to MODE_MTS.
    return static_cast<int>(strtol(text.c_str(), nullptr, 10));
}

}  // namespace

bool CP2pInfoReporter::request(const char* path, const std::map<std::string, std::string>& params, std::string* data)
{
    if (ReportSettings::get().appSecret.empty()) {
        // The kit says so once when its settings are applied.
        REPORT_LOG(SDK_LOG_DEBUG, "report secret not configured\n");
        return false;
    }
    const std::string body = createPostBody(&params);
    // createPostBody returns an empty body when it could not draw a nonce, and nothing is sent
    // then.
    if (body.empty()) return false;
    ResponseInfo response;
    const int rc = m_http.sendPost(m_baseUrl + path, body, &response, kClientName, m_timeoutMs);
    // Both checks are needed: sendPost returns 0 for any reply it could split, so an HTTP 500 also
    // arrives with rc 0.
    if (rc != 0 || response.httpCode != 200) {
        REPORT_LOG(SDK_LOG_ERROR, "sendPost>fail>ret:%d>httpcode:%d\n", rc, response.httpCode);
        return false;
    }
    ResponseBody reply;
    // The message text decides, not the numeric code in the envelope.
    if (!parseResponseBody(response.body, &reply) || reply.msg != "success") {
        REPORT_LOG(SDK_LOG_ERROR, "parseResponseBody>fail>msg:%s\n", reply.msg.c_str());
        return false;
    }
    *data = reply.data;
    return true;
}

std::map<std::string, int> CP2pInfoReporter::getP2PClientLimit(const std::string& deviceIds)
{
    REPORT_LOG(SDK_LOG_DEBUG, "getP2PClientLimit>IN\n");
    std::map<std::string, int> result;
    if (deviceIds.empty()) {
        REPORT_LOG(SDK_LOG_ERROR, "deviceIds is empty\n");
        return result;
    }
    std::string data;
    if (!request(kLimitPath, {{"dids", deviceIds}}, &data)) return result;
    size_t pos = 0;
    // pos can equal the size after a trailing comma; substr is still valid there and gives an
    // empty string. For "a,b" pos takes the values 0 and 2.
    while (pos <= deviceIds.size()) {
        const size_t comma = deviceIds.find(',', pos);
        const std::string id = deviceIds.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // An empty id (",," or a trailing comma) is looked up and fails.
        if (!id.empty() || comma != std::string::npos) {
            std::string value;
            // A device without a value is left out of the map, so callers must look for a missing
            // entry rather than a special number.
            if (getJsonValue(data, id, &value) && !value.empty()) result[id] = leadingInt(value);
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    REPORT_LOG(SDK_LOG_ERROR, "get limit info:%d>deviceIds:%s\n", static_cast<int>(result.size()), deviceIds.c_str());
    REPORT_LOG(SDK_LOG_DEBUG, "getP2PClientLimit>OUT\n");
    return result;
}

int CP2pInfoReporter::getP2PClientCount(const std::string& deviceId, int channelId, int streamId)
{
    REPORT_LOG(SDK_LOG_DEBUG, "getP2PClientCount>IN\n");
    if (deviceId.empty()) {
        REPORT_LOG(SDK_LOG_ERROR, "deviceId is empty\n");
        return -1;
    }
    std::string data;
    if (!request(kCountPath, {{"did", deviceId}, {"cid", std::to_string(channelId)}, {"sid", std::to_string(streamId)}},
                 &data)) {
        return -1;
    }
    std::string online;
    // The data text is itself JSON, with the count under "online".
    if (!getJsonValue(data, "online", &online)) {
        REPORT_LOG(SDK_LOG_ERROR, "getP2PClientCount>fail>data:%s\n", data.c_str());
        return -1;
    }
    REPORT_LOG(SDK_LOG_DEBUG, "getP2PClientCount>OUT\n");
    return leadingInt(online);
}

// On failure *mode stays -1. With a limit of 2, a count of 1 gives MODE_P2P and a count of 2 gives
// MODE_MTS.
int CP2pInfoReporter::getStreamMode(const std::string& deviceId, int channelId, int streamId, int* mode)
{
    REPORT_LOG(SDK_LOG_DEBUG, "getStreamMode>IN\n");
    int unused = -1;
    // A null mode is pointed at a local, so the code below can write through it unconditionally.
    if (mode == nullptr) mode = &unused;
    int limit = -1;
    {
        // The lock is held during the limit request too, so threads asking about the same new
        // device send one request, while callers for other devices wait. getP2PClientLimit must
        // not take this mutex itself, as it is not recursive.
        std::lock_guard<std::mutex> lock(m_limitLock);
        *mode = -1;
        const auto it = m_limits.find(deviceId);
        // A cached -1 counts as unusable and is asked for again; any other value is kept as long
        // as this object lives.
        if (it != m_limits.end() && it->second != -1) {
            limit = it->second;
        } else {
            REPORT_LOG(SDK_LOG_DEBUG, "this device %s>%s\n", it == m_limits.end() ? "not exist" : "invalid",
                       deviceId.c_str());
            const std::map<std::string, int> limits = getP2PClientLimit(deviceId);
            // The whole deviceId is the key, so an id containing a comma would be split by the
            // call above and not be found here.
            const auto found = limits.find(deviceId);
            if (found == limits.end()) {
                REPORT_LOG(SDK_LOG_ERROR, "getP2PClientLimit>fail\n");
                return -1;
            }
            limit = found->second;
            // Only an answered limit is stored; after a failure the next call asks again.
            m_limits[deviceId] = limit;
        }
    }
    // The count changes as clients come and go, so it is not cached, and it is fetched after the
    // lock is released.
    const int count = getP2PClientCount(deviceId, channelId, streamId);
    if (count < 0) {
        REPORT_LOG(SDK_LOG_ERROR, "getP2PClientCount>fail\n");
        return -1;
    }
    *mode = count >= limit ? MODE_MTS : MODE_P2P;
    REPORT_LOG(SDK_LOG_DEBUG, "deviceId:%s, p2pClientLimit:%d, p2pClientCount:%d, streamMode:%s\n", deviceId.c_str(),
               limit, count, *mode == MODE_P2P ? "MODE_P2P" : "MODE_MTS");
    REPORT_LOG(SDK_LOG_DEBUG, "getStreamMode>OUT\n");
    return 0;
}

int CP2pInfoReporter::reportP2PTraversalInfo(const std::string& deviceId, const std::string& dIp, uint16_t dPort,
                                             const std::string& cIp, uint16_t cPort, int result, int type)
{
    REPORT_LOG(SDK_LOG_DEBUG, "reportP2PTraversalInfo>IN\n");
    // A colon marks IPv6, which encodeIp can't encode. Returning 0 before that call keeps such
    // addresses from counting as failures.
    if (dIp.find(':') != std::string::npos || cIp.find(':') != std::string::npos) {
        REPORT_LOG(SDK_LOG_DEBUG, "is ipv6 address!!!>dIp:%s>cIp:%s", dIp.c_str(), cIp.c_str());
        return 0;
    }
    const std::string dip = encodeIp(dIp);
    const std::string cip = encodeIp(cIp);
    if (dip.empty() || cip.empty()) return -1;
    // request() needs a place for the reply's data, though only its success matters here.
    std::string data;
    if (!request(kReportPath,
                 {{"did", deviceId}, {"dip", dip}, {"dport", std::to_string(dPort)}, {"cip", cip},
                  {"cport", std::to_string(cPort)}, {"result", std::to_string(result)}, {"type", std::to_string(type)}},
                 &data)) {
        return -1;
    }
    REPORT_LOG(SDK_LOG_DEBUG, "reportP2PTraversalInfo>OUT\n");
    return 0;
}

}  // namespace QZCommon
}  // namespace Korvex
