/*
 * Wraps one libcurl easy handle whose options stay in force from one request to the next. A caller
 * sets a policy, a GET or POST and a place for the answer, runs perform(), then reads status() and
 * headerBytes() before the next request replaces them. The request body, the header list and the
 * error buffer belong to the object, because the handle keeps pointers to them rather than copies.
 * Without a handle the requests answer CURLE_FAILED_INIT.
 */
#include "webutil/http_transfer.h"

#include <curl/curl.h>

#include "webutil/curl_util.h"

namespace Korvex {
namespace QZCommon {

// The header gives this code as a plain number without including curl.h; the build stops here if
// the two ever differ.
static_assert(static_cast<int>(CHttpTransfer::kFailedInit) == static_cast<int>(CURLE_FAILED_INIT),
              "libcurl's code");

namespace {

CURL* curlOf(void* p)
{
    return static_cast<CURL*>(p);
}

}  // namespace

// rfind from position 0 can match only at the very start, so this is a prefix test; an empty url
// gives "http".
std::string schemeOf(const std::string& url)
{
    return url.rfind("https://", 0) == 0 ? "https" : "http";
}

CHttpTransfer::CHttpTransfer()
{
    // curl_easy_init would do the global start itself if nobody had, which not every libcurl makes
    // thread-safe; the once flag has to come first.
    curlGlobalInitOnce();
    CURL* curl = curl_easy_init();
    m_curl = curl;
    if (curl == nullptr) {
        return;
    }
    // Without this libcurl may use SIGALRM to time out name lookups, which does not work reliably
    // with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // The handle keeps this address for its whole life, so the object must stay where it is;
    // copying is deleted.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, m_detail);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    setPolicy(HttpPolicy());
}

CHttpTransfer::~CHttpTransfer()
{
    // The handle goes first, as it refers to the header list until it is cleaned up. Freeing a
    // null list does nothing.
    if (m_curl != nullptr) {
        curl_easy_cleanup(curlOf(m_curl));
    }
    curl_slist_free_all(static_cast<curl_slist*>(m_headers));
}

void CHttpTransfer::setPolicy(const HttpPolicy& policy)
{
    CURL* curl = curlOf(m_curl);
    // Read before m_policy is replaced: it tells whether the handle still holds an earlier
    // policy's CA file.
    const bool hadCaFile = !m_policy.caFile.empty();
    m_policy = policy;
    if (curl == nullptr) {
        return;
    }
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, m_policy.protocols.c_str());
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, m_policy.redirectProtocols.c_str());
    // With following off, a 302 is itself the answer and perform() gives 0. With a limit above 0,
    // one redirect too many fails with CURLE_TOO_MANY_REDIRECTS instead.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, m_policy.maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, m_policy.maxRedirects > 0 ? m_policy.maxRedirects : 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, m_policy.timeoutMs > 0 ? m_policy.timeoutMs : 0L);
    // Below one byte a second for the whole stall time: libcurl leaves paused
    // transfers out of this check.
    const long stallSeconds = m_policy.stallMs > 0 ? (m_policy.stallMs + 999) / 1000 : 0L;
    // The seconds are rounded up: 1500 ms gives (1500 + 999) / 1000 = 2, and 1 ms gives 1 rather
    // than 0, which would turn the check off. The connect limit below takes the milliseconds
    // unrounded.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, stallSeconds > 0 ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stallSeconds);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, m_policy.stallMs > 0 ? m_policy.stallMs : 0L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, m_policy.failOnError ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_HEADER, m_policy.withHeaders ? 1L : 0L);
    if (!m_policy.caFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, m_policy.caFile.c_str());
    } else if (hadCaFile) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);  // back to the system's store
    }
}

void CHttpTransfer::setGet(const std::string& url)
{
    m_url = url;
    if (m_curl == nullptr) {
        return;
    }
    curl_easy_setopt(curlOf(m_curl), CURLOPT_URL, m_url.c_str());
    // Also switches a reused handle back from an earlier POST; a new URL alone would keep the old
    // method.
    curl_easy_setopt(curlOf(m_curl), CURLOPT_HTTPGET, 1L);
}

void CHttpTransfer::setPost(const std::string& url, const std::string& body)
{
    m_url = url;
    m_body = body;
    CURL* curl = curlOf(m_curl);
    if (curl == nullptr) {
        return;
    }
    curl_easy_setopt(curl, CURLOPT_URL, m_url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(m_body.size()));
    // libcurl does not copy this body but reads it during perform(), so m_body must stay unchanged
    // until then. The explicit size lets a body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, m_body.c_str());
}

void CHttpTransfer::setHeaders(const std::vector<std::string>& lines)
{
    curl_slist* list = nullptr;
    for (const std::string& line : lines) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) {
            break;
        }
        list = next;
    }
    if (m_curl != nullptr) {
        // The handle keeps only the pointer, so it must get the new list before the old one is
        // freed below. An empty vector gives a null list, which takes the earlier lines away.
        curl_easy_setopt(curlOf(m_curl), CURLOPT_HTTPHEADER, list);
    }
    curl_slist_free_all(static_cast<curl_slist*>(m_headers));
    m_headers = list;
}

void CHttpTransfer::setUserAgent(const std::string& agent)
{
    m_agent = agent;
    if (m_curl != nullptr) {
        // Null, unlike an empty string, takes the option back, and libcurl then sends no
        // User-Agent line.
        curl_easy_setopt(curlOf(m_curl), CURLOPT_USERAGENT, m_agent.empty() ? nullptr : m_agent.c_str());
    }
}

void CHttpTransfer::setRange(const std::string& range)
{
    m_range = range;
    if (m_curl != nullptr) {
        // A range stays on the handle for later requests, so a whole-file request after a partial
        // one has to pass an empty range.
        curl_easy_setopt(curlOf(m_curl), CURLOPT_RANGE, m_range.empty() ? nullptr : m_range.c_str());
    }
}

void CHttpTransfer::setWriter(HttpWriteHook write, void* data)
{
    m_text = nullptr;
    if (m_curl != nullptr) {
        curl_easy_setopt(curlOf(m_curl), CURLOPT_WRITEFUNCTION, write);
        curl_easy_setopt(curlOf(m_curl), CURLOPT_WRITEDATA, data);
    }
}

void CHttpTransfer::setText(std::string* text, size_t cap)
{
    // This comes first because setWriter clears m_text. The hook gets the object rather than the
    // text, so that it can see the cap too.
    setWriter(&CHttpTransfer::writeText, this);
    m_text = text;
    m_textCap = cap;
}

size_t CHttpTransfer::writeText(void* block, size_t size, size_t count, void* self)
{
    CHttpTransfer* transfer = static_cast<CHttpTransfer*>(self);
    const std::string* text = transfer->m_text;
    // What the text already holds counts towards the cap. With a cap of 1000 and 900 bytes held, a
    // block of 100 is taken and one of 200 is refused whole, leaving the 900; libcurl then reports
    // CURLE_WRITE_ERROR.
    if (text != nullptr && text->size() + size * count > transfer->m_textCap) {
        return 0;  // too long: the transfer fails
    }
    return writeToString(block, size, count, transfer->m_text);
}

void CHttpTransfer::setProgress(HttpProgressHook progress, void* data)
{
    CURL* curl = curlOf(m_curl);
    if (curl == nullptr) {
        return;
    }
    // At 1 libcurl calls no hook, so an earlier hook and its data may stay registered without
    // being used.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, progress != nullptr ? 0L : 1L);
    if (progress != nullptr) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, data);
    }
}

int CHttpTransfer::perform()
{
    // libcurl fills the buffer only when it has an error to describe; uncleared, detail() could
    // show an earlier request's text.
    m_detail[0] = '\0';
    if (m_curl == nullptr) {
        return static_cast<int>(CURLE_FAILED_INIT);
    }
    return static_cast<int>(curl_easy_perform(curlOf(m_curl)));
}

int CHttpTransfer::status(long* status) const
{
    *status = 0;
    if (m_curl == nullptr) {
        return static_cast<int>(CURLE_FAILED_INIT);
    }
    return static_cast<int>(curl_easy_getinfo(curlOf(m_curl), CURLINFO_RESPONSE_CODE, status));
}

// Under withHeaders this is where the body starts in the written text, since the blocks of
// followed redirects are counted too.
long CHttpTransfer::headerBytes() const
{
    long bytes = 0;
    if (m_curl != nullptr) {
        curl_easy_getinfo(curlOf(m_curl), CURLINFO_HEADER_SIZE, &bytes);
    }
    return bytes;
}

const char* CHttpTransfer::errorText(int code)
{
    return curl_easy_strerror(static_cast<CURLcode>(code));
}

bool CHttpTransfer::isHttpError(int code)
{
    return code == CURLE_HTTP_RETURNED_ERROR;
}

bool CHttpTransfer::isPartialFile(int code)
{
    return code == CURLE_PARTIAL_FILE;
}

void CHttpTransfer::pause()
{
    if (m_curl != nullptr) {
        curl_easy_pause(curlOf(m_curl), CURLPAUSE_RECV);
    }
}

void CHttpTransfer::resume()
{
    if (m_curl != nullptr) {
        // Held data may reach the write hook before this call returns, so the hook's target must
        // be ready for it.
        curl_easy_pause(curlOf(m_curl), CURLPAUSE_CONT);
    }
}

std::string CHttpTransfer::versions()
{
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    // A libcurl built without TLS has a null ssl_version; the text then ends after "sslver:".
    return std::string("curlver:") + v->version + "|sslver:" + (v->ssl_version != nullptr ? v->ssl_version : "");
}

}  // namespace QZCommon
}  // namespace Korvex
