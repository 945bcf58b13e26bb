#ifndef LOGIN_UPGRADE_HTTP_CLIENT_H
#define LOGIN_UPGRADE_HTTP_CLIENT_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Korvex {
namespace QZCommon {

class CHttpTransfer;

struct HttpResponse {
    int status = 0;
    std::string body;
};

// A small libcurl client that adds WSSE authentication to its requests; its
// requests run one at a time. Redirects are not followed (the authentication
// header would go along).
class CHttpClient {
public:
    // Largest reply body kept; a longer one fails the request.
    static constexpr size_t kMaxBody = 1u << 20;
    // Longest "X-WSSE:" header line.
    static constexpr size_t kMaxWsseLine = 511;

    CHttpClient();
    ~CHttpClient();
    CHttpClient(const CHttpClient&) = delete;
    CHttpClient& operator=(const CHttpClient&) = delete;

    void setTimeout(int seconds);
    // "Name:value", added once.
    void addHeader(const std::string& line);
    void setWsseInfo(bool enable, const std::string& user, const std::string& password, const std::string& extra,
                     int digestType);
    // 0, or minus libcurl's code (-22 for an HTTP error status); -1000 when
    // no WSSE value could be made.
    int sendPostRequest(const std::string& url, const std::string& body, HttpResponse* response);
    int sendRequest(int method, const std::string& url, HttpResponse* response, const std::string& body);

private:
    std::mutex m_lock;
    std::unique_ptr<CHttpTransfer> m_transfer;
    int m_timeout = 0;
    std::vector<std::string> m_headers;
    bool m_wsse = false;
    std::string m_user;
    std::string m_password;
    std::string m_extra;
    int m_digestType = 2;
};

}  // namespace QZCommon
}  // namespace Korvex

#endif
