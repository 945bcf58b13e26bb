/*
 * Carries out HTTP GET and POST requests on one transfer handle that the client owns, and counts
 * only status 200 or 206 as success. A request first goes through prepareGet or preparePost, which
 * choose the target, the destination of the answer and the redirect limit in m_redirects. download
 * then applies policy, range and progress hook, performs the transfer and judges the result, so a
 * prepare step must come before it. The CA file path is shared by the whole process and read at
 * each download, so a change reaches later transfers only.
 */
#include "hls/http_client.h"

#include "hls/hls_log.h"
#include "infra/redact.h"
#include "setting_text.h"
#include "webutil/http_transfer.h"

namespace QZHLS {

namespace {

// A function-local static is built on first use, so the path can be set even while other static
// objects are still being initialised.
CSettingText& caFile()
{
    static CSettingText path;
    return path;
}

}  // namespace

void hls_set_ca_file(const char* path)
{
    // Null becomes empty text, because building a std::string from a null pointer is undefined.
    caFile().set(path != nullptr ? path : "");
}

CHttpClient::CHttpClient() : m_transfer(new Korvex::QZCommon::CHttpTransfer) {}

CHttpClient::~CHttpClient() = default;

// An end of 0 or less means an open range: (100, 0) gives "100-", while (0, 499) gives "0-499",
// which is 500 bytes because HTTP ranges include both ends.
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
    if (!prepareGet(url, error, nullptr, body)) {
        return false;
    }
    return download(url, error, progressData, progress, begin, end);
}

bool CHttpClient::getData(const std::string& url, std::string* error, void* writeData, HLSProgressHook progress,
                          HLSWriteHook write, int begin, int end)
{
    // A null hook must stop here: setAnswer would take it as the text case and treat writeData as
    // a std::string, whatever it points to.
    if (write == nullptr) {
        *error = "dataCallBack can't be NULL";
        return false;
    }
    if (!prepareGet(url, error, write, writeData)) {
        return false;
    }
    return download(url, error, writeData, progress, begin, end);
}

// Redirects of GETs: http and https only, at most 5.
bool CHttpClient::prepareGet(const std::string& url, std::string* error, HLSWriteHook write, void* writeData)
{
    if (!m_transfer->valid()) {
        *error = "no transfer handle";
        return false;
    }
    setAnswer(write, writeData);
    m_transfer->setGet(url);
    m_redirects = 5;
    return true;
}

bool CHttpClient::preparePost(const std::string& url, const std::string& send, std::string* error, HLSWriteHook write,
                              void* writeData)
{
    if (!m_transfer->valid()) {
        *error = "no transfer handle";
        return false;
    }
    setAnswer(write, writeData);
    m_transfer->setPost(url, send);
    // Unlike a GET, a POST gets a redirect limit of 0. A 3xx that arrives as the final status
    // fails in download.
    m_redirects = 0;
    return true;
}

// The hook selects the destination. Without one, writeData must point to a std::string, which is
// filled under the kMaxTextBody limit.
void CHttpClient::setAnswer(HLSWriteHook write, void* writeData)
{
    if (write != nullptr) {
        m_transfer->setWriter(write, writeData);
    } else {
        m_transfer->setText(static_cast<std::string*>(writeData), kMaxTextBody);
    }
}

bool CHttpClient::post(const std::string& url, const std::string& send, std::string* answer, std::string* error,
                       void* progressData, HLSProgressHook progress, int begin, int end)
{
    if (!preparePost(url, send, error, nullptr, answer)) {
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
    m_transfer->setHeaders(lines.empty() ? std::vector<std::string>{"Accept: */*"} : lines);
}

void CHttpClient::pause()
{
    m_transfer->pause();
}

void CHttpClient::resume()
{
    m_transfer->resume();
}

bool CHttpClient::download(const std::string& url, std::string* error, void* progressData, HLSProgressHook progress,
                           int begin, int end)
{
    Korvex::QZCommon::HttpPolicy policy;
    policy.caFile = caFile().get();
    policy.maxRedirects = m_redirects;
    // A slice is paused while the player's buffer is full, and may come
    // slowly: the time-out bounds a stall, not the whole slice.
    policy.stallMs = m_timeout > 0 ? static_cast<long>(m_timeout) * 1000 : 0;
    policy.failOnError = true;
    m_transfer->setPolicy(policy);
    m_transfer->setRange(rangeText(begin, end));
    m_transfer->setProgress(progress, progressData);
    // Only this redacted form of the URL goes to the log.
    const std::string shown = Korvex::Ravud::redactUrl(url);
    const int rc = m_transfer->perform();
    if (rc != 0) {
        // A body shorter than announced is not fatal here. Control falls through to the status
        // check, so the call can succeed with a short body.
        if (Korvex::QZCommon::CHttpTransfer::isPartialFile(rc)) {
            HLS_WARN("easy_perform error[curl_partial_file] ignore!!!\n");
        } else {
            *error = Korvex::QZCommon::CHttpTransfer::errorText(rc);
            HLS_ERROR("easy_perform error[%s][%s][%p]\n", shown.c_str(), error->c_str(), static_cast<void*>(m_transfer.get()));
            return false;
        }
    }
    long status = 0;
    const int info = m_transfer->status(&status);
    if (info != 0) {
        *error = Korvex::QZCommon::CHttpTransfer::errorText(info);
        HLS_ERROR("error[%d][%s]\n", info, error->c_str());
        return false;
    }
    if (status == 200) return true;
    // rangeText yields a range even for a whole resource ("0-"), so 206 is an ordinary answer.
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
