#ifndef WEBUTIL_HTTP_TRANSFER_H
#define WEBUTIL_HTTP_TRANSFER_H

#include <cstddef>
#include <string>
#include <vector>

namespace Korvex {
namespace QZCommon {

// libcurl's hooks: write (block, size, count, data) -> bytes taken, and
// transfer info (data, total down, now down, total up, now up) -> non-zero
// aborts.
typedef size_t (*HttpWriteHook)(void* block, size_t size, size_t count, void* data);
typedef int (*HttpProgressHook)(void* data, long long dltotal, long long dlnow, long long ultotal, long long ulnow);

// What a transfer may do; set before each request.
struct HttpPolicy {
    // Servers are always verified, against this CA file or, when empty, the
    // system's store.
    std::string caFile;
    // The schemes a request may use, and those a redirect may lead to
    // ("http,https", "https", ...).
    std::string protocols = "http,https";
    std::string redirectProtocols = "http,https";
    // Redirects followed at most; 0: none is followed.
    long maxRedirects = 0;
    // The whole transfer; 0: no limit.
    long timeoutMs = 0;
    // A transfer that moves no byte for this long fails, and so does a
    // connect that takes longer; time paused does not count. 0: no limit.
    long stallMs = 0;
    // Statuses 400 and above end the transfer as an error, without a body.
    bool failOnError = false;
    // The reply's header blocks come before its body in what is written.
    bool withHeaders = false;
};

// The scheme list of url's own scheme: "https" for an https URL, else "http".
std::string schemeOf(const std::string& url);

// One libcurl transfer handle of the kit: the one HTTP client under the HLS
// fetcher, the device upgrade client and the reporter. A handle serves one
// request after the other; not shared between threads.
class CHttpTransfer {
public:
    // libcurl's code of a transfer that could not start.
    enum { kFailedInit = 2 };

    CHttpTransfer();
    ~CHttpTransfer();
    CHttpTransfer(const CHttpTransfer&) = delete;
    CHttpTransfer& operator=(const CHttpTransfer&) = delete;

    // False when libcurl gave no handle; every request then fails.
    bool valid() const { return m_curl != nullptr; }

    void setPolicy(const HttpPolicy& policy);
    // The next request: a GET, or a POST of body (kept by the transfer).
    void setGet(const std::string& url);
    void setPost(const std::string& url, const std::string& body);
    // Request header lines replacing the earlier ones ("Name:" drops one of
    // libcurl's own). Kept until replaced.
    void setHeaders(const std::vector<std::string>& lines);
    void setUserAgent(const std::string& agent);
    // A byte range ("a-b", "a-"); empty: none.
    void setRange(const std::string& range);
    // Where the answer goes: a hook, or a text that a reply longer than cap
    // bytes fails (the text keeps what came before).
    void setWriter(HttpWriteHook write, void* data);
    void setText(std::string* text, size_t cap);
    // A transfer-info hook; null: none.
    void setProgress(HttpProgressHook progress, void* data);

    // Runs the request: 0, or libcurl's error code.
    int perform();
    // Of the last request: the status of its last response (0: none) into
    // *status, 0 or libcurl's error code; and the bytes of the header blocks
    // of all its responses.
    int status(long* status) const;
    long headerBytes() const;
    // libcurl's text of a code, and its detail of the last failure.
    static const char* errorText(int code);
    const char* detail() const { return m_detail; }
    // Whether code is the one of a status 400 or above under failOnError,
    // or of a transfer that ended early.
    static bool isHttpError(int code);
    static bool isPartialFile(int code);

    // Hold and release receiving: only from inside the progress hook.
    void pause();
    void resume();

    // "curlver:<version>|sslver:<TLS library>".
    static std::string versions();

private:
    static size_t writeText(void* block, size_t size, size_t count, void* self);

    void* m_curl = nullptr;
    void* m_headers = nullptr;  // curl_slist
    std::string m_body;
    std::string m_url;
    std::string m_range;
    std::string m_agent;
    HttpPolicy m_policy;
    std::string* m_text = nullptr;
    size_t m_textCap = 0;
    char m_detail[256] = {};  // CURL_ERROR_SIZE
};

}  // namespace QZCommon
}  // namespace Korvex

#endif
