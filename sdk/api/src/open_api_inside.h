#ifndef API_SRC_OPEN_API_INSIDE_H
#define API_SRC_OPEN_API_INSIDE_H

#include <atomic>
#include <memory>
#include <string>

namespace QZOpenApiClientmd {
struct qzopenapi_client;
}

// Process-wide owner of the Open API client: creates and configures it once,
// destroys it again, and carries every Open API request, the application's
// and the kit's own. initOpenApi and uninitOpenApi run under the class
// interface's guard mutex; request runs on any thread without a lock.
class QZOpenSDK_Api_Inside {
public:
    static QZOpenSDK_Api_Inside* GetInstance();

    void initOpenApi(const char* host, int port, const char* caPath);
    void uninitOpenApi();
    // timeout in seconds. 0 when the exchange was carried out and response
    // holds the outcome; -1 before initialisation, after a failed client
    // creation, for a null argument or a failed exchange.
    int request(void* request, void* response, int timeout);
    bool initialised() const { return m_initialised.load(); }

    // Client identity texts: the first network adapter's address as
    // "XX-XX-XX-XX-XX-XX" and the kernel release as "%d.%d.%d"; "" when unknown.
    static std::string getMac();
    static std::string getOsVersion();

private:
    QZOpenSDK_Api_Inside();
    ~QZOpenSDK_Api_Inside();
    QZOpenSDK_Api_Inside(const QZOpenSDK_Api_Inside&) = delete;
    QZOpenSDK_Api_Inside& operator=(const QZOpenSDK_Api_Inside&) = delete;
    void release();

    // Swapped under the guard mutex, read by requests with atomic loads; a
    // request keeps its copy, so uninitOpenApi never frees a client that a
    // request on another thread still uses.
    std::shared_ptr<QZOpenApiClientmd::qzopenapi_client> m_hOpenApiClient;
    std::atomic<bool> m_initialised{false};
};

#endif
