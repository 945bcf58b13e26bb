/*
 * Builds signed JSON requests, posts them over HTTP or HTTPS and takes the replies apart.
 * Process-wide settings behind one mutex supply the secret, the address mask and the CA file, and
 * callers work on copies of them. createPostBody draws a nonce, signs the parameters and wraps
 * both in an envelope; sendPost transfers such a body and passes the raw reply to parseResponse.
 * parseResponseBody and getJsonValue read JSON text. The builders signal failure with an empty
 * string, sendPost with a nonzero code.
 */
#include "report/report_client.h"

#include <arpa/inet.h>
#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "infra/clock.h"
#include "infra/md5.h"
#include "infra/random.h"
#include "infra/redact.h"
#include "sdklog/sdk_log.h"
#include "webutil/http_transfer.h"
#include "webutil/json_text.h"

#define REPORT_LOG(level, ...) log_print(__FILE__, __LINE__, __FUNCTION__, (level), "ReporterComponent", __VA_ARGS__)

namespace Korvex {
namespace QZCommon {

namespace {

// A function-local static is built on first use, so the lock also works for callers that run
// during static initialization.
std::mutex& settingsMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Hands out the shared object itself, so the caller must hold settingsMutex for as long as it uses
// the reference.
ReportSettings& settings()
{
    // The environment is read once, on first use; a variable changed later has no effect, while
    // ReportSettings::set still replaces the values.
    static ReportSettings s = [] {
        ReportSettings r;
        if (const char* secret = std::getenv("QZOPENSDK_REPORT_APP_SECRET")) r.appSecret = secret;
        if (const char* mask = std::getenv("QZOPENSDK_REPORT_IP_MASK")) {
            char* end = nullptr;
            const unsigned long long v = strtoull(mask, &end, 0);
            // The whole text must be a number that fits 32 bits, or the default mask stays. Base 0
            // accepts hex, decimal and octal: "0x10" gives 16, "16z" is refused because end stops
            // at the z, and "0x1FFFFFFFF" is refused as too large.
            if (end != mask && *end == '\0' && v <= 0xFFFFFFFFull) r.ipMask = static_cast<uint32_t>(v);
        }
        if (const char* ca = std::getenv("QZOPENSDK_REPORT_CA_FILE")) r.caFile = ca;
        return r;
    }();
    return s;
}

// The text between name and the next line end, in an upper-cased copy.
std::string headerValue(const std::string& upper, const char* name)
{
    const size_t at = upper.find(name);
    // A missing header and an empty one both come back as empty text.
    if (at == std::string::npos) return std::string();
    const size_t start = at + strlen(name);
    const size_t end = upper.find("\r\n", start);
    return upper.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

// Returns a copy made under the lock, so the caller can go on using it while another thread calls
// set.
ReportSettings ReportSettings::get()
{
    std::lock_guard<std::mutex> lock(settingsMutex());
    return settings();
}

// Replaces all fields at once. To change one of them, start from get, as a default-built object
// would drop the others.
void ReportSettings::set(const ReportSettings& s)
{
    std::lock_guard<std::mutex> lock(settingsMutex());
    settings() = s;
}

void CReporter::setServer(const std::string& server, uint16_t port, bool https, int timeoutMs)
{
    m_baseUrl = std::string(https ? "https://" : "http://") + server + ":" + std::to_string(port);
    m_timeoutMs = timeoutMs;
}

// Maps random bytes to letters and digits, drawing blocks of 64 until the length is reached. Byte
// 61 gives '9', byte 62 wraps round to 'a', and bytes from 248 up are dropped.
std::string CReporter::createNonce(size_t length)
{
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string nonce;
    while (nonce.size() < length) {
        unsigned char bytes[64];
        // A failed draw discards what was gathered so far, so a caller sees either a full-length
        // nonce or none.
        if (!Ravud::Random::bytes(bytes, sizeof bytes)) return std::string();
        for (unsigned char b : bytes) {
            // 248 = 4 * 62: no bias towards the first letters.
            if (b < 248 && nonce.size() < length) nonce += kAlphabet[b % 62];
        }
    }
    return nonce;
}

// Signs by hashing one text: the parameters as name:value joined by commas, then time, nonce and
// secret. The map fixes the order by byte value, so a verifier that sorts alike rebuilds the same
// text. {b:2, a:1} at time 5 with nonce N and secret S hashes
// "a:1,b:2,time:5,nonce:N,appSecret:S".
std::string CReporter::createSign(const std::map<std::string, std::string>& params, int64_t time,
                                  const std::string& nonce, const std::string& secret)
{
    REPORT_LOG(SDK_LOG_DEBUG, "createSign>IN\n");
    std::string text;
    for (const auto& p : params) {
        if (!text.empty()) text += ",";
        text += p.first + ":" + p.second;
    }
    // The comma is added even without parameters, so the text then begins with ",time:". Changing
    // this would change the signature of an empty request.
    text += ",time:" + std::to_string(time) + ",nonce:" + nonce + ",appSecret:" + secret;
    Utils::CMd5 md5;
    md5.update(text.data(), text.size());
    // Room for 32 hex digits and a terminator.
    char hex[33] = {};
    md5.hex(hex);
    REPORT_LOG(SDK_LOG_DEBUG, "createSign>OUT\n");
    return std::string(hex, 32);
}

// Returns the envelope as JSON text, or an empty string for null params or when no nonce can be
// drawn. The secret goes into the signature but is not a member of the envelope.
std::string CReporter::createPostBody(const std::map<std::string, std::string>* params) const
{
    REPORT_LOG(SDK_LOG_DEBUG, "createPostBody>IN\n");
    if (params == nullptr) {
        REPORT_LOG(SDK_LOG_ERROR, "paramList is a null pointer!\n");
        return std::string();
    }
    const ReportSettings s = ReportSettings::get();
    const std::string nonce = createNonce(32);
    if (nonce.empty()) {
        REPORT_LOG(SDK_LOG_ERROR, "no random nonce\n");
        return std::string();
    }
    Json::Value paramObject(Json::objectValue);
    for (const auto& p : *params) paramObject[p.first] = p.second;
    // Whole seconds. The same time and nonce go into the envelope and into createSign; reading the
    // clock twice could give a signature that does not match its own envelope.
    const int64_t time = Ravud::Clock::wallMicros() / 1000000;
    Json::Value system(Json::objectValue);
    system["ver"] = kProtocolVersion;
    system["appId"] = kAppId;
    system["time"] = static_cast<Json::Int64>(time);
    system["nonce"] = nonce;
    system["sign"] = createSign(*params, time, nonce, s.appSecret);
    Json::Value root(Json::objectValue);
    root["system"] = system;
    root["params"] = paramObject;
    root["id"] = static_cast<int>(Ravud::Random::uniform(0, 999));
    Json::StreamWriterBuilder builder;
    const std::string body = Json::writeString(builder, root);
    REPORT_LOG(SDK_LOG_DEBUG, "createPostBody>OUT\n");
    return body;
}

std::string CReporter::encodeIp(const std::string& address)
{
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1 || parsed.s_addr == 0) {
        if (address != "0.0.0.0") {
            REPORT_LOG(SDK_LOG_ERROR, "invalid IP!!!>%s\n", address.c_str());
            return std::string();
        }
    }
    const uint32_t value = ntohl(parsed.s_addr) ^ ReportSettings::get().ipMask;
    return std::to_string(static_cast<int32_t>(value));
}

// Reads one top-level member as text. out must not be null; it is cleared first, so a failure
// leaves it empty and not with an old value.
bool CReporter::getJsonValue(const std::string& json, const std::string& key, std::string* out)
{
    out->clear();
    if (json.empty() || key.empty()) {
        REPORT_LOG(SDK_LOG_ERROR, "json or key is empty>json:%s>key:%s\n", json.c_str(), key.c_str());
        return false;
    }
    Json::Value root;
    if (!parseJson(json, &root) || !root.isObject()) {
        REPORT_LOG(SDK_LOG_ERROR, "parse json failed>json:%s\n", json.c_str());
        return false;
    }
    const Json::Value& v = root[key];
    // The type is tested as well because isInt64 also accepts a real number without a fraction,
    // such as 2.0. isInt64 in turn keeps out unsigned values above the signed range.
    if ((v.type() == Json::intValue || v.type() == Json::uintValue) && v.isInt64()) {
        *out = std::to_string(v.asInt64());
        return true;
    }
    if (v.isString()) {
        *out = v.asString();
        return true;
    }
    // A key that is absent ends here too, since the lookup yields a null value.
    REPORT_LOG(SDK_LOG_ERROR, "unsupport value type>json:%s>key:%s\n", json.c_str(), key.c_str());
    return false;
}

// Fails only for empty input, a null out or text that is not a JSON object. A member that is
// absent or of another type becomes 0 or empty text.
bool CReporter::parseResponseBody(const std::string& json, ResponseBody* out)
{
    if (json.empty() || out == nullptr) return false;
    Json::Value root;
    if (!parseJson(json, &root) || !root.isObject()) {
        REPORT_LOG(SDK_LOG_ERROR, "parse json failed>json:%s\n", json.c_str());
        return false;
    }
    out->id = root["id"].isInt() ? root["id"].asInt() : 0;
    out->code = root["code"].isInt() ? root["code"].asInt() : 0;
    out->msg = root["msg"].isString() ? root["msg"].asString() : std::string();
    const Json::Value& data = root["data"];
    // An object is passed on as compact JSON text for the caller to parse again; a string is
    // passed on without its quotes.
    if (data.isObject()) {
        out->data = compactJson(data);
    } else {
        out->data = data.isString() ? data.asString() : std::string();
    }
    return true;
}

CLibcurlEx::CLibcurlEx()
{
    REPORT_LOG(SDK_LOG_DEBUG, "%s\n", CHttpTransfer::versions().c_str());
}

// Splits a raw reply at its first blank line, so the text must start with the header block that
// belongs to the body. Header values come back upper-cased and with the blank after the colon.
bool CLibcurlEx::parseResponse(const std::string& raw, ResponseInfo* out)
{
    if (raw.empty() || out == nullptr) return false;
    REPORT_LOG(SDK_LOG_DEBUG, "responseInfo>\n%s\n", raw.c_str());
    size_t at = raw.find("\r\n\r\n");
    if (at != std::string::npos) {
        out->body = raw.substr(at + 4);
    } else if ((at = raw.find("\n\n")) != std::string::npos) {
        out->body = raw.substr(at + 2);
    } else {
        out->body.clear();
    }
    // Upper-casing the copy makes the header search independent of case; the body was taken from
    // the untouched original.
    std::string upper = raw;
    for (auto& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    out->contentType = headerValue(upper, "CONTENT-TYPE:");
    out->contentLength = headerValue(upper, "CONTENT-LENGTH:");
    out->server = headerValue(upper, "SERVER:");
    return true;
}

// Returns 0 when the transfer finished and was split, with the HTTP status left in out->httpCode.
// Otherwise it is -1 for a null out, -2 when no transfer could be set up, -3 for an empty reply,
// -99 for an exception, or the transfer's own error code.
int CLibcurlEx::sendPost(const std::string& url, const std::string& body, ResponseInfo* out,
                         const std::string& userAgent, int timeoutMs)
{
    REPORT_LOG(SDK_LOG_DEBUG, "postUrl>%s\n", Ravud::redactUrl(url).c_str());
    // The body carries the signature: logged with it masked.
    REPORT_LOG(SDK_LOG_DEBUG, "postBody>\n%s\n", Ravud::redactText(body).c_str());
    if (out == nullptr) {
        REPORT_LOG(SDK_LOG_ERROR, "responseInfo is a null pointer!\n");
        return -1;
    }
    int result = 0;
    try {
        CHttpTransfer transfer;
        if (!transfer.valid()) {
            REPORT_LOG(SDK_LOG_ERROR, "curl_easy_init failed!\n");
            return -2;
        }
        std::string reply;
        HttpPolicy policy;
        // Read anew for each request, so a changed CA file applies from the next post on.
        policy.caFile = ReportSettings::get().caFile;
        policy.maxRedirects = 5;
        // A signed request that went out over TLS never continues in clear.
        policy.redirectProtocols = schemeOf(url) == "https" ? "https" : "http,https";
        policy.timeoutMs = timeoutMs;
        policy.withHeaders = true;
        transfer.setPolicy(policy);
        transfer.setPost(url, body);
        // No "100 Continue" block before the reply's own headers.
        transfer.setHeaders({"Expect:"});
        transfer.setUserAgent(userAgent);
        transfer.setText(&reply, kMaxReply);
        const int rc = transfer.perform();
        if (rc != 0) {
            REPORT_LOG(SDK_LOG_ERROR, "curlError>%d(%s)>%s\n", rc, CHttpTransfer::errorText(rc), transfer.detail());
            result = rc;
        } else {
            long status = 0;
            transfer.status(&status);
            out->httpCode = static_cast<int>(status);
            // After redirects the reply holds every response's headers: split the last one.
            const long headerSize = transfer.headerBytes();
            size_t start = 0;
            if (headerSize > 4 && static_cast<size_t>(headerSize) <= reply.size()) {
                // The last header block ends with the four bytes before headerSize, so the search
                // starts one byte earlier to find the end of the block before it. With blocks of
                // 80 and 60 bytes headerSize is 140; the search from 135 finds the blank line at
                // 76, and start becomes 80.
                const size_t prev = reply.rfind("\r\n\r\n", static_cast<size_t>(headerSize) - 5);
                start = prev == std::string::npos ? 0 : prev + 4;
            }
            if (!parseResponse(reply.substr(start), out)) result = -3;
        }
    } catch (const std::exception&) {
        REPORT_LOG(SDK_LOG_ERROR, "have exception throw!!!\n");
        result = -99;
    }
    return result;
}

}  // namespace QZCommon
}  // namespace Korvex
