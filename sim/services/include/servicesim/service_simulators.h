// Simulated service endpoints on 127.0.0.1 (HTTP, or HTTPS with a test
// certificate): the cloud store, the report API and a device's upgrade
// service. Each checks what the kit must send with its own code and records
// the requests. Every public method may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qzsim {

struct ServiceRequest {
    std::string method, path, body;
    std::map<std::string, std::string> headers;  // names in lower case
    bool authOk = false;                         // signature or X-WSSE verified
    std::string error;                           // why not
};

// What the servers share: port 0 start, TLS, the request record.
class ServiceServer {
public:
    ServiceServer();
    virtual ~ServiceServer();
    ServiceServer(const ServiceServer&) = delete;
    ServiceServer& operator=(const ServiceServer&) = delete;

    // Starts on 127.0.0.1, port 0; false on failure. With certFile: HTTPS.
    bool start(const std::string& certFile = "", const std::string& keyFile = "");
    void stop();
    int port() const { return m_port; }
    std::string base() const;
    std::vector<ServiceRequest> requests() const;
    size_t requestCount() const;
    // Replies wait this long (a slow server, for time-outs).
    void setDelayMs(int ms) { m_delayMs = ms; }

    struct Reply {
        Reply(int s = 200, std::string b = std::string(), std::string type = "application/json",
              std::string where = std::string())
            : status(s), body(std::move(b)), contentType(std::move(type)), location(std::move(where)) {}
        int status;
        std::string body;
        std::string contentType;
        std::string location;  // a Location header (redirects)
    };

protected:
    virtual Reply handle(ServiceRequest& request) = 0;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    int m_port = -1;
    bool m_tls = false;
    int m_delayMs = 0;
    mutable std::mutex m_mutex;
    std::vector<ServiceRequest> m_requests;
};

// The X-WSSE value check of the simulators: parses
// UsernameToken Username="u", PasswordDigest="d", Nonce="n", Created="c"
// and recomputes the digest (type 1: Base64(SHA-1(nonce created password));
// type 2: the device form with realm prefix and device id).
bool checkWsse(const std::string& value, const std::string& user, const std::string& password, int type,
               const std::string& realmPrefix, const std::string& deviceId, std::string* error);

// The cloud store: the index request answers the playlist's address and a
// token; slices are POSTed with the token; objects are files under a folder
// (GET /objects/<path>). As the cloud-record domain it also serves slices by
// their slice address: GET /openapi/generateKavUrlByPath?deviceId=&channelId=
// &token=&path= (the access token must be accessToken) and GET /cs?path=.
class CloudStoreSimulator : public ServiceServer {
public:
    enum class IndexAnswer { Ok, NotJson, EmptyToken };
    struct Options {
        std::string user, password, bucket, host, folder, token = "store-token-7";
        IndexAnswer answer = IndexAnswer::Ok;
        std::string accessToken;  // empty: the token form of the slice address is refused
    };
    explicit CloudStoreSimulator(Options options) : m_options(std::move(options)) {}
    int wsseFailures() const;
    // Nonces seen more than once.
    int replayedNonces() const;

protected:
    Reply handle(ServiceRequest& request) override;

private:
    Options m_options;
    mutable std::mutex m_stateMutex;
    std::map<std::string, int> m_nonces;
    int m_wsseFailures = 0;
};

// The report API: signed envelopes on three paths, scripted answers.
class ReportSimulator : public ServiceServer {
public:
    struct Options {
        std::string appId = "qz_reserved";
        std::string appSecret;
    };
    explicit ReportSimulator(Options options) : m_options(std::move(options)) {}
    // The reply body for a path (the whole envelope), or the status alone.
    void setAnswer(const std::string& path, const std::string& body, int status = 200, const std::string& location = "");
    // The md5 signature the simulator expects for this request body; "" when it cannot be read.
    std::string expectedSign(const std::string& body) const;

protected:
    Reply handle(ServiceRequest& request) override;

private:
    Options m_options;
    mutable std::mutex m_answerMutex;
    std::map<std::string, Reply> m_answers;
};

// A device's upgrade service: POST /upgrade-service/upgrade {"did"} with a
// device-form X-WSSE; 401 when it does not verify.
class UpgradeSimulator : public ServiceServer {
public:
    struct Options {
        std::string user, password, realmPrefix;
        std::string replyBody = "{\"result\":\"ok\"}";
    };
    explicit UpgradeSimulator(Options options) : m_options(std::move(options)) {}
    void setReplyBody(const std::string& body);

protected:
    Reply handle(ServiceRequest& request) override;

private:
    mutable std::mutex m_optionsMutex;
    Options m_options;
};

}  // namespace qzsim
