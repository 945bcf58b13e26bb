/*
 * Sends HTTP requests over one reused transfer, adding stored headers and, when enabled, a WSSE
 * login. The setters and sendPostRequest share m_lock, so settings can't change during a request,
 * and a setter called meanwhile waits until it ends. Results are 0 on success and negative on
 * failure.
 */
#include "login/upgrade_http_client.h"

#include <algorithm>

#include "sdklog/sdk_log.h"
#include "webutil/http_transfer.h"
#include "webutil/wsse_token.h"

#define HTTP_LOG(level, ...) log_print(__FILE__, __LINE__, __FUNCTION__, (level), "CHttpClient", __VA_ARGS__)

namespace Korvex {
namespace QZCommon {

CHttpClient::CHttpClient() : m_transfer(new CHttpTransfer) {}

CHttpClient::~CHttpClient() = default;

void CHttpClient::setTimeout(int seconds)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_timeout = seconds;
}

void CHttpClient::addHeader(const std::string& line)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Only an identical line is skipped; the same header name with another value is added as a
    // second line.
    if (std::find(m_headers.begin(), m_headers.end(), line) == m_headers.end()) m_headers.push_back(line);
}

void CHttpClient::setWsseInfo(bool enable, const std::string& user, const std::string& password,
                              const std::string& extra, int digestType)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_wsse = enable;
    m_user = user;
    m_password = password;
    m_extra = extra;
    m_digestType = digestType;
}

int CHttpClient::sendPostRequest(const std::string& url, const std::string& body, HttpResponse* response)
{
    std::lock_guard<std::mutex> lock(m_lock);
    return sendRequest(1, url, response, body);
}

// Takes no lock itself, so the caller must hold m_lock. Method 1 is a POST; any other value sends
// a GET and ignores body.
int CHttpClient::sendRequest(int method, const std::string& url, HttpResponse* response, const std::string& body)
{
    CHttpTransfer& transfer = *m_transfer;
    if (!transfer.valid() || response == nullptr) return -CHttpTransfer::kFailedInit;
    HttpPolicy policy;  // the system's CA store; redirects are not followed
    // Seconds become milliseconds, so 5 gives 5000; zero and negative values both become 0.
    policy.timeoutMs = m_timeout > 0 ? static_cast<long>(m_timeout) * 1000 : 0;
    policy.failOnError = true;
    transfer.setPolicy(policy);
    if (method == 1) {
        transfer.setPost(url, body);
    } else {
        transfer.setGet(url);
    }
    // Works on a copy, so the WSSE lines added below never enter m_headers and each request asks
    // for a new value.
    std::vector<std::string> lines = m_headers;
    if (m_wsse) {
        WsseInfo info;
        info.username = m_user;
        info.password = m_password;
        info.digestType = m_digestType;
        info.extra = m_extra;
        const std::string value = CWsseManager::instance()->getWsseInfo(info);
        const std::string line = "X-WSSE:" + value;
        // A value that would not fit the header line is refused, never cut.
        if (value.empty() || line.size() > kMaxWsseLine) {
            HTTP_LOG(SDK_LOG_ERROR, "no X-WSSE value for this user\n");
            // This code stands apart from the negated transfer errors returned elsewhere, so
            // callers can tell that nothing was sent.
            return -1000;
        }
        lines.push_back("Authorization:WSSE profile=UsernameToken");
        lines.push_back(line);
    }
    transfer.setHeaders(lines);
    response->body.clear();
    transfer.setText(&response->body, kMaxBody);
    const int rc = transfer.perform();
    // The transfer is kept for later requests; clearing its headers on success and failure alike
    // keeps this login from staying on it.
    transfer.setHeaders({});
    if (rc != 0) {
        HTTP_LOG(SDK_LOG_ERROR, "curl_easy_perform>%s\n", CHttpTransfer::errorText(rc));
        // With failOnError set, an HTTP error status arrives as a failed transfer. It is only
        // logged here; response->status is written on success alone.
        if (CHttpTransfer::isHttpError(rc)) {
            long status = 0;
            transfer.status(&status);
            HTTP_LOG(SDK_LOG_ERROR, "curl_easy_perform>failed>RESPONSE_CODE:%d\n", static_cast<int>(status));
        }
        return -rc;
    }
    long status = 0;
    const int info = transfer.status(&status);
    if (info != 0) {
        HTTP_LOG(SDK_LOG_ERROR, "curl_easy_getinfo>%s\n", CHttpTransfer::errorText(info));
        return -info;
    }
    response->status = static_cast<int>(status);
    return 0;
}

}  // namespace QZCommon
}  // namespace Korvex
