#include "login/upgrade_http_client.h"

#include <curl/curl.h>

#include <algorithm>

#include "sdklog/sdk_log.h"
#include "webutil/curl_util.h"
#include "webutil/wsse_token.h"

#define HTTP_LOG(level, ...) log_print(__FILE__, __LINE__, __FUNCTION__, (level), "CHttpClient", __VA_ARGS__)

namespace Korvex {
namespace QZCommon {

namespace {

size_t writeBody(void* data, size_t size, size_t count, void* text)
{
    const std::string* body = static_cast<std::string*>(text);
    if (body != nullptr && body->size() + size * count > CHttpClient::kMaxBody) return 0;
    return writeToString(data, size, count, text);
}

}  // namespace

CHttpClient::CHttpClient()
{
    curlGlobalInitOnce();
    CURL* curl = curl_easy_init();
    m_curl = curl;
    if (curl == nullptr) return;
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
}

CHttpClient::~CHttpClient()
{
    if (m_curl != nullptr) curl_easy_cleanup(static_cast<CURL*>(m_curl));
}

void CHttpClient::setTimeout(int seconds)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_timeout = seconds;
}

void CHttpClient::addHeader(const std::string& line)
{
    std::lock_guard<std::mutex> lock(m_lock);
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

int CHttpClient::sendRequest(int method, const std::string& url, HttpResponse* response, const std::string& body)
{
    CURL* curl = static_cast<CURL*>(m_curl);
    if (curl == nullptr || response == nullptr) return -static_cast<int>(CURLE_FAILED_INIT);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, m_timeout > 0 ? static_cast<long>(m_timeout) : 0L);
    if (method == 1) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_slist* list = nullptr;
    for (const std::string& line : m_headers) list = curl_slist_append(list, line.c_str());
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
            curl_slist_free_all(list);
            return -1000;
        }
        list = curl_slist_append(list, "Authorization:WSSE profile=UsernameToken");
        list = curl_slist_append(list, line.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    response->body.clear();
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response->body);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    if (rc != CURLE_OK) {
        HTTP_LOG(SDK_LOG_ERROR, "curl_easy_perform>%s\n", curl_easy_strerror(rc));
        if (rc == CURLE_HTTP_RETURNED_ERROR) {
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            HTTP_LOG(SDK_LOG_ERROR, "curl_easy_perform>failed>RESPONSE_CODE:%d\n", static_cast<int>(status));
        }
        return -static_cast<int>(rc);
    }
    long status = 0;
    const CURLcode info = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (info != CURLE_OK) {
        HTTP_LOG(SDK_LOG_ERROR, "curl_easy_getinfo>%s\n", curl_easy_strerror(info));
        return -static_cast<int>(info);
    }
    response->status = static_cast<int>(status);
    return 0;
}

}  // namespace QZCommon
}  // namespace Korvex
