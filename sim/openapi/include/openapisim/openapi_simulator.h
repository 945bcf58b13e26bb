// The Open API simulator: an HTTP and HTTPS server on 127.0.0.1 that answers
// Open API requests from a scripted table, checks each request's envelope and
// signature with its own verifier, and records every request it received.
//
// Every public method may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace qzsim {

// How one path is answered.
struct SimAnswer {
    enum class Id { Echo, Omit, Wrong };
    int status = 200;
    std::string code = "0";
    std::string msg = "Operation succeeded";
    std::string dataJson;  // JSON text placed at "result"."data"; empty: no "data"
    Id id = Id::Echo;      // the reply's "id": the request's, none, or another one
    bool emptyBody = false;
    bool hasRawBody = false;  // rawBody is sent as it stands
    std::string rawBody;
    std::vector<std::pair<std::string, std::string>> headers;  // extra reply headers
    int delayMs = 0;  // the reply waits this long after the request was recorded (a slow server)
    // A file such as a cover picture: answered to any request (GET too)
    // without the envelope and signature check, body as it stands.
    bool plain = false;
    std::string contentType;  // empty: "application/json"
};

// One request as the simulator saw it.
struct SimRequest {
    bool tls = false;
    std::string method, path, contentType, body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool envelopeOk = false;   // "system", "id" and "params" in place
    bool signatureOk = false;  // the signature verified with the configured secret
    std::string error;         // why envelope or signature failed
    std::string id, ver, appId, time, nonce, sign;
    std::vector<std::string> systemKeys;  // member names of "system" in document order
    std::vector<std::string> paramKeys;   // member names of "params" in document order
    std::string paramsJson;               // "params" printed without formatting
};

class OpenApiSimulator {
public:
    struct Options {
        std::string appId;
        std::string appSecret;
        bool checkSignature = true;  // a failed check answers badSignatureCode
        std::string badSignatureCode = "10002";
        std::string badSignatureMsg = "signature error";
    };

    OpenApiSimulator();
    explicit OpenApiSimulator(Options options);
    ~OpenApiSimulator();
    OpenApiSimulator(const OpenApiSimulator&) = delete;
    OpenApiSimulator& operator=(const OpenApiSimulator&) = delete;

    // Binds 127.0.0.1:port (0: any free port) and serves. Return the bound
    // port, or -1 (also when that server already runs).
    int startHttp(int port = 0);
    int startHttps(const std::string& certFile, const std::string& keyFile, int port = 0);
    int httpPort() const;
    int httpsPort() const;
    void stop();  // stops both servers; safe to call twice

    void setOptions(Options options);
    // The answer for a path, used whenever no one-shot answer is queued.
    void setAnswer(const std::string& path, SimAnswer answer);
    // One-shot answers, used in order before the standing one.
    void pushAnswer(const std::string& path, SimAnswer answer);
    // Loads a table {"answers": [{"path", "status", "code", "msg", "data",
    // "id": "echo"|"omit"|"wrong", "emptyBody", "body", "headers": {..}}]}.
    // Returns the number of answers loaded, or -1 for a bad table.
    int loadAnswers(const std::string& jsonText);
    int loadAnswersFile(const std::string& path);

    std::vector<SimRequest> requests() const;
    void clearRequests();

private:
    struct Server;
    void handle(bool tls, const void* request, void* response);
    SimAnswer answerFor(const std::string& path);
    int startServer(std::unique_ptr<Server>& slot, std::unique_ptr<httplib::Server> server, int port);

    mutable std::mutex lock_;
    Options options_;                                      // guarded by lock_
    std::map<std::string, SimAnswer> answers_;             // guarded by lock_
    std::map<std::string, std::deque<SimAnswer>> queued_;  // guarded by lock_
    std::vector<SimRequest> requests_;                     // guarded by lock_
    mutable std::mutex serversLock_;  // start/stop
    std::unique_ptr<Server> http_;
    std::unique_ptr<Server> https_;
};

// The simulator's own signature check (independent of the client's code):
// sorted params "key:value," + "time:T,nonce:N,appSecret:S", MD5, hex.
std::string simSignedText(const std::string& paramsJson, const std::string& time, const std::string& nonce,
                          const std::string& secret);
std::string simMd5Hex(const std::string& text);

}  // namespace qzsim
