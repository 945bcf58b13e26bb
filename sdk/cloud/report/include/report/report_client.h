#ifndef REPORT_REPORT_CLIENT_H
#define REPORT_REPORT_CLIENT_H

#include <cstdint>
#include <map>
#include <string>

namespace Korvex {
namespace QZCommon {

// Settings of the report service (the kit sets them from its settings):
//   appSecret  the application secret shared with the report service; none
//              by default: without it no report request is made
//   ipMask     the 32-bit mask addresses are XORed with
//   caFile     CA file for HTTPS (empty: the system store)
// Any thread.
struct ReportSettings {
    std::string appSecret;
    uint32_t ipMask = 0x5A3C96E1u;
    std::string caFile;

    static ReportSettings get();
    static void set(const ReportSettings& settings);
};

// The reply envelope as read.
struct ResponseBody {
    int id = 0;
    int code = 0;
    std::string msg;
    std::string data;
};

// One HTTP reply.
struct ResponseInfo {
    int httpCode = 0;
    std::string contentType;
    std::string contentLength;
    std::string server;
    std::string body;
};

// Builds and reads the report service's signed JSON envelopes. Keeps no
// per-request state: any thread.
class CReporter {
public:
    static constexpr const char* kProtocolVersion = "1.0";
    static constexpr const char* kAppId = "qz_reserved";
    static constexpr const char* kClientName = "Sunvale-Client";

    CReporter() = default;
    virtual ~CReporter() = default;

    void setServer(const std::string& server, uint16_t port, bool https, int timeoutMs);
    const std::string& baseUrl() const { return m_baseUrl; }
    int timeoutMs() const { return m_timeoutMs; }

    // The whole request body; "" for a null map or when no nonce could be drawn.
    std::string createPostBody(const std::map<std::string, std::string>* params) const;
    // MD5 (32 lower-case hex) of "name:value,..." in name order followed by
    // ",time:<time>,nonce:<nonce>,appSecret:<secret>".
    static std::string createSign(const std::map<std::string, std::string>& params, int64_t time,
                                  const std::string& nonce, const std::string& secret);
    // length letters and digits from the system's cryptographic generator; "" when it failed.
    static std::string createNonce(size_t length);
    // Dotted IPv4 XOR the mask, as signed decimal; "" for what is no IPv4 address.
    static std::string encodeIp(const std::string& address);
    static bool getJsonValue(const std::string& json, const std::string& key, std::string* out);
    static bool parseResponseBody(const std::string& json, ResponseBody* out);

protected:
    std::string m_baseUrl;
    int m_timeoutMs = 3000;
};

// Sends one POST with libcurl and splits the reply.
class CLibcurlEx {
public:
    // Largest reply kept.
    static constexpr size_t kMaxReply = 1u << 20;

    CLibcurlEx();
    ~CLibcurlEx() = default;

    // 0 when a reply was received and split; libcurl's code when the transfer
    // failed; -1 null out; -2 no handle; -3 the reply could not be split;
    // -99 an exception.
    int sendPost(const std::string& url, const std::string& body, ResponseInfo* out, const std::string& userAgent,
                 int timeoutMs);
    static bool parseResponse(const std::string& raw, ResponseInfo* out);
};

}  // namespace QZCommon
}  // namespace Korvex

#endif
