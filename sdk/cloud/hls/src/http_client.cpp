#include "hls/http_client.h"

#include <curl/curl.h>

#include <mutex>

#include "hls/hls_log.h"
#include "infra/redact.h"
#include "webutil/curl_util.h"

namespace QZHLS {

namespace {

std::mutex& caMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string& caFile()
{
    static std::string path;
    return path;
}

// writeToString with a cap, so a server cannot make the text grow without end.
size_t writeLimited(void* block, size_t size, size_t count, void* text)
{
    const std::string* body = static_cast<std::string*>(text);
    if (body != nullptr && body->size() + size * count > CHttpClient::kMaxTextBody) {
        return 0;
    }
    return Korvex::QZCommon::writeToString(block, size, count, text);
}

}  // namespace

void hls_set_ca_file(const char* path)
{
    std::lock_guard<std::mutex> lock(caMutex());
    caFile() = path != nullptr ? path : "";
}

CHttpClient::CHttpClient()
{
    Korvex::QZCommon::curlGlobalInitOnce();
    CURL* curl = curl_easy_init();
    m_curl = curl;
    if (curl == nullptr) return;
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
}

CHttpClient::~CHttpClient()
{
    if (m_curl != nullptr) curl_easy_cleanup(static_cast<CURL*>(m_curl));
    if (m_headers != nullptr) curl_slist_free_all(static_cast<curl_slist*>(m_headers));
}

std::string CHttpClient::rangeText(int begin, int end)
{
    char text[64];
    if (end > 0) snprintf(text, sizeof text, "%d-%d", begin, end);
    else snprintf(text, sizeof text, "%d-", begin);
    return text;
}

bool CHttpClient::get(const std::string& url, std::string* body, std::string* error, void* progressData,
                      HLSProgressHook progress, int begin, int end)
{
    if (!prepareGet(url, error, writeLimited, body)) {
        return false;
    }
    return download(url, error, progressData, progress, begin, end);
}

bool CHttpClient::getData(const std::string& url, std::string* error, void* writeData, HLSProgressHook progress,
                          HLSWriteHook write, int begin, int end)
{
    if (write == nullptr) {
        *error = "dataCallBack can't be NULL";
        return false;
    }
    if (!prepareGet(url, error, write, writeData)) {
        return false;
    }
    return download(url, error, writeData, progress, begin, end);
}

bool CHttpClient::prepareGet(const std::string& url, std::string* error, HLSWriteHook write, void* writeData)
{
    CURL* curl = static_cast<CURL*>(m_curl);
    if (curl == nullptr) {
        *error = "no transfer handle";
        return false;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, writeData);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    return true;
}

bool CHttpClient::preparePost(const std::string& url, const std::string& send, std::string* error, HLSWriteHook write,
                              void* writeData)
{
    CURL* curl = static_cast<CURL*>(m_curl);
    if (curl == nullptr) {
        *error = "no transfer handle";
        return false;
    }
    m_postBody = send;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, writeData);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(m_postBody.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, m_postBody.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    return true;
}

bool CHttpClient::post(const std::string& url, const std::string& send, std::string* answer, std::string* error,
                       void* progressData, HLSProgressHook progress, int begin, int end)
{
    if (!preparePost(url, send, error, writeLimited, answer)) {
        return false;
    }
    return download(url, error, progressData, progress, begin, end);
}

bool CHttpClient::postData(const std::string& url, const std::string& send, std::string* error, void* writeData,
                           HLSProgressHook progress, HLSWriteHook write, int begin, int end)
{
    if (write == nullptr) {
        *error = "dataCallBack can't be NULL";
        return false;
    }
    if (!preparePost(url, send, error, write, writeData)) {
        return false;
    }
    return download(url, error, writeData, progress, begin, end);
}

void CHttpClient::setHeaders(const std::vector<std::string>& lines)
{
    if (m_headers != nullptr) curl_slist_free_all(static_cast<curl_slist*>(m_headers));
    curl_slist* list = nullptr;
    if (lines.empty()) {
        list = curl_slist_append(list, "Accept: */*");
    }
    for (const std::string& line : lines) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) break;
        list = next;
    }
    m_headers = list;
    if (m_curl != nullptr) curl_easy_setopt(static_cast<CURL*>(m_curl), CURLOPT_HTTPHEADER, list);
}

void CHttpClient::pause()
{
    if (m_curl != nullptr) curl_easy_pause(static_cast<CURL*>(m_curl), CURLPAUSE_RECV);
}

void CHttpClient::resume()
{
    if (m_curl != nullptr) curl_easy_pause(static_cast<CURL*>(m_curl), CURLPAUSE_CONT);
}

bool CHttpClient::download(const std::string& url, std::string* error, void* progressData, HLSProgressHook progress,
                           int begin, int end)
{
    CURL* curl = static_cast<CURL*>(m_curl);
    {
        std::lock_guard<std::mutex> lock(caMutex());
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile().empty() ? nullptr : caFile().c_str());
    }
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, m_timeout > 0 ? static_cast<long>(m_timeout) : 0L);
    const std::string range = rangeText(begin, end);
    curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    if (progress != nullptr) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, progressData);
    }
    const std::string shown = Korvex::Ravud::redactUrl(url);
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        if (rc == CURLE_PARTIAL_FILE) {
            HLS_WARN("easy_perform error[curl_partial_file] ignore!!!\n");
        } else {
            *error = curl_easy_strerror(rc);
            HLS_ERROR("easy_perform error[%s][%s][%p]\n", shown.c_str(), error->c_str(), m_curl);
            return false;
        }
    }
    long status = 0;
    const CURLcode info = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (info != CURLE_OK) {
        *error = curl_easy_strerror(info);
        HLS_ERROR("error[%d][%s]\n", static_cast<int>(info), error->c_str());
        return false;
    }
    if (status == 200) return true;
    if (status == 206) {
        HLS_WARN("response_code[206] partial content\n");
        return true;
    }
    char text[64];
    snprintf(text, sizeof text, "response_code [%ld]", status);
    *error = text;
    HLS_ERROR("download error[%s]\n", error->c_str());
    return false;
}

}  // namespace QZHLS
