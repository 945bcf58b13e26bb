#ifndef HLS_HTTP_CLIENT_H
#define HLS_HTTP_CLIENT_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Korvex {
namespace QZCommon {
class CHttpTransfer;
}  // namespace QZCommon
}  // namespace Korvex

namespace QZHLS {

// libcurl's transfer-info hook: (data, total down, now down, total up, now up);
// non-zero aborts the transfer.
typedef int (*HLSProgressHook)(void* data, long long dltotal, long long dlnow, long long ultotal, long long ulnow);
// libcurl's write hook: (block, size, count, write data) -> bytes taken.
typedef size_t (*HLSWriteHook)(void* block, size_t size, size_t count, void* data);

// The CA file every HLS transfer verifies servers against; empty (the start)
// means the system's store. Verification itself is always on. Any thread.
void hls_set_ca_file(const char* path);

// The transfers a client makes, one after the other on its worker thread.
// CHttpClient is the real one; a test may give a client a scripted one.
class IHLSTransfer {
public:
    virtual ~IHLSTransfer() = default;
    virtual void setTimeout(int seconds) = 0;
    virtual bool get(const std::string& url, std::string* body, std::string* error, void* progressData,
                     HLSProgressHook progress, int begin, int end) = 0;
    virtual bool getData(const std::string& url, std::string* error, void* writeData, HLSProgressHook progress,
                         HLSWriteHook write, int begin, int end) = 0;
    virtual bool post(const std::string& url, const std::string& send, std::string* answer, std::string* error,
                      void* progressData, HLSProgressHook progress, int begin, int end) = 0;
    virtual bool postData(const std::string& url, const std::string& send, std::string* error, void* writeData,
                          HLSProgressHook progress, HLSWriteHook write, int begin, int end) = 0;
    virtual void setHeaders(const std::vector<std::string>& lines) = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
};

// One libcurl transfer handle for one client's transfers, one after the
// other. Every transfer asks for a byte range ("0-" for a whole body);
// statuses 200 and 206 succeed, 400 and above fail without their body.
class CHttpClient : public IHLSTransfer {
public:
    // Largest playlist or answer body kept in a text.
    static constexpr size_t kMaxTextBody = 16u << 20;

    CHttpClient();
    ~CHttpClient() override;
    CHttpClient(const CHttpClient&) = delete;
    CHttpClient& operator=(const CHttpClient&) = delete;

    void setTimeout(int seconds) override { m_timeout = seconds; }
    int timeout() const { return m_timeout; }

    // GET into body. Redirects are followed (http and https only, at most 5).
    bool get(const std::string& url, std::string* body, std::string* error, void* progressData,
             HLSProgressHook progress, int begin, int end) override;
    // GET through write(block, size, count, writeData).
    bool getData(const std::string& url, std::string* error, void* writeData, HLSProgressHook progress,
                 HLSWriteHook write, int begin, int end) override;
    // POSTs of the cloud store: never redirected, so its authentication
    // header goes nowhere else.
    bool post(const std::string& url, const std::string& send, std::string* answer, std::string* error,
              void* progressData, HLSProgressHook progress, int begin, int end) override;
    bool postData(const std::string& url, const std::string& send, std::string* error, void* writeData,
                  HLSProgressHook progress, HLSWriteHook write, int begin, int end) override;
    // Replaces the request header lines; an empty list leaves "Accept: */*".
    void setHeaders(const std::vector<std::string>& lines) override;

    // Hold and release receiving: only from inside the progress hook.
    void pause() override;
    void resume() override;

    // "a-b" for end above 0, else "a-".
    static std::string rangeText(int begin, int end);

private:
    bool download(const std::string& url, std::string* error, void* progressData, HLSProgressHook progress, int begin,
                  int end);
    // A GET of url with its answer going to write(writeData); false without
    // a transfer handle.
    bool prepareGet(const std::string& url, std::string* error, HLSWriteHook write, void* writeData);
    // A POST of send to url with its answer going to write(writeData); false
    // without a transfer handle.
    bool preparePost(const std::string& url, const std::string& send, std::string* error, HLSWriteHook write,
                     void* writeData);

    // The answer goes to write(writeData), or with no hook into the text
    // writeData (at most kMaxTextBody bytes).
    void setAnswer(HLSWriteHook write, void* writeData);

    std::unique_ptr<Korvex::QZCommon::CHttpTransfer> m_transfer;
    int m_timeout = 0;
    long m_redirects = 0;  // of the prepared request
};

}  // namespace QZHLS

#endif
