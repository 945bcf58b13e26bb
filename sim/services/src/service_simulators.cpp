/*
 * Runs small HTTP or HTTPS servers that check signed requests and keep a record of them.
 * ServiceServer owns the listening thread and passes a parsed request to the derived class's
 * handle(), which picks the reply and fills in authOk and error; the request is recorded after
 * that. Handlers run on httplib's threads while a test calls the setters and getters, so the
 * record, the nonce counts and the scripted answers sit behind mutexes. The helpers at the top
 * hold the hashing, JSON and query decoding that the three simulators build their checks from.
 */
#include "servicesim/service_simulators.h"

#include <httplib.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>


namespace qzsim {

namespace {

// The cast to unsigned char matters: tolower is undefined for negative char values.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string base64(const unsigned char* data, size_t n) {
    // Three input bytes become four characters, rounded up, and EVP_EncodeBlock also writes a
    // closing NUL, hence the extra byte. A 20-byte SHA-1 gives 4 * 7 + 1 = 29 bytes of room; the
    // call returns 28 and the resize drops the NUL.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data, static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    return out;
}

std::string sha1Base64(const std::string& text) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    return base64(d, sizeof d);
}

void md5Raw(const std::string& text, unsigned char d[16]) {
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), d, &len, EVP_md5(), nullptr);
}

// The case is part of the result wherever the text is hashed again or compared: the device digest
// takes the upper-case form, the report signature the lower-case one.
std::string md5HexText(const std::string& text, bool upper) {
    unsigned char d[16];
    md5Raw(text, d);
    const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (unsigned char b : d) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Returns false when the text does not parse; the parser's messages are dropped. A true result
// does not mean an object, so callers that need one test isObject() themselves.
bool parseJson(const std::string& text, Json::Value* root) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), root, &errors);
}

std::string compact(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    // An empty indentation makes the writer put the whole value on one line.
    b["indentation"] = "";
    return Json::writeString(b, v);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The percent-decoded value of one query parameter; "" when absent or
// badly encoded.
std::string queryValue(const std::string& query, const std::string& name) {
    size_t at = 0;
    // Walks the pairs between '&' signs; the first pair with the name wins. Comparing with name +
    // "=" keeps "path" from matching "pathname=x".
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(at, end - at);
        if (pair.compare(0, name.size() + 1, name + "=") == 0) {
            std::string out;
            for (size_t i = name.size() + 1; i < pair.size(); ++i) {
                if (pair[i] != '%') {
                    out += pair[i];
                    continue;
                }
                // A '%' needs two hex digits after it inside the same pair, otherwise the whole
                // value is dropped. "path=a%2Fb" gives 2 * 16 + 15 = 47, a slash, so "a/b". A '+'
                // stays a plus.
                if (i + 2 >= pair.size() || hexValue(pair[i + 1]) < 0 || hexValue(pair[i + 2]) < 0) return "";
                out += static_cast<char>(hexValue(pair[i + 1]) * 16 + hexValue(pair[i + 2]));
                i += 2;
            }
            return out;
        }
        at = end + 1;
    }
    return "";
}

// A file that cannot be opened and an empty file both give an empty string, which the callers
// answer with 404.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The name must be given in lower case, because the handler stores the names that way. A missing
// header reads the same as an empty one.
std::string header(const ServiceRequest& r, const char* name) {
    const auto it = r.headers.find(name);
    return it == r.headers.end() ? std::string() : it->second;
}

}  // namespace

// Checks run from the outer form inwards and stop at the first failure, whose name goes to *error;
// on success *error is left as it was. The pointer must not be null.
bool checkWsse(const std::string& value, const std::string& user, const std::string& password, int type,
               const std::string& realmPrefix, const std::string& deviceId, std::string* error) {
    static const std::regex form(
        "^UsernameToken Username=\"([^\"]*)\", PasswordDigest=\"([^\"]*)\", Nonce=\"([^\"]*)\", Created=\"([^\"]*)\"$");
    std::smatch m;
    if (!std::regex_match(value, m, form)) {
        *error = "X-WSSE form";
        return false;
    }
    const std::string u = m[1], digest = m[2], nonce = m[3], created = m[4];
    if (u != user) {
        *error = "user";
        return false;
    }
    if (!std::regex_match(nonce, std::regex("[a-zA-Z0-9]{32}"))) {
        *error = "nonce";
        return false;
    }
    // Only the shape of the time is tested; it is not compared with a clock.
    if (!std::regex_match(created, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"))) {
        *error = "created";
        return false;
    }
    std::string expected;
    if (type == 1) {
        expected = sha1Base64(nonce + created + password);
    } else {
        // A type other than 1 lands here. The device digest is two Base64 SHA-1 values joined, 28
        // + 28 = 56 characters, each over the same nonce and time but a different derived
        // password.
        unsigned char d[16];
        md5Raw(password, d);
        std::string pwd8;
        for (int i = 0; i < 8; ++i) {
            // Each pair of MD5 bytes becomes one of 62 characters: digits for 0 to 9, capitals for
            // 10 to 35, small letters for 36 to 61. Bytes 200 and 100 add up to 300, 300 % 62 =
            // 52, and 'a' + 16 is 'q'.
            const int r = (d[2 * i] + d[2 * i + 1]) % 62;
            pwd8 += static_cast<char>(r < 10 ? '0' + r : (r < 36 ? 'A' + r - 10 : 'a' + r - 36));
        }
        // The second password ties the digest to the user, realm prefix and device id, so a value
        // made for one device does not match another.
        const std::string pwd32 = md5HexText(user + realmPrefix + deviceId + ":" + password, true);
        expected = sha1Base64(nonce + created + pwd8) + sha1Base64(nonce + created + pwd32);
    }
    if (digest != expected) {
        *error = "digest";
        return false;
    }
    return true;
}

struct ServiceServer::Impl {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
};

ServiceServer::ServiceServer() : m_impl(std::make_unique<Impl>()) {}
ServiceServer::~ServiceServer() { stop(); }

// Returns false if the server is already running. Until the port is bound the new server is held
// locally, so a failed attempt leaves m_impl->server empty and start() can be called again.
bool ServiceServer::start(const std::string& certFile, const std::string& keyFile) {
    if (m_impl->server) return false;
    m_tls = !certFile.empty();
    std::unique_ptr<httplib::Server> server;
    if (m_tls) server = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
    else server = std::make_unique<httplib::Server>();
    // For HTTPS this also catches a certificate or key that could not be loaded.
    if (!server->is_valid()) return false;
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        ServiceRequest r;
        r.method = req.method;
        // The target still carries the query string and its percent-encoding; the handle() methods
        // compare and split it in that form.
        r.path = req.target;
        r.body = req.body;
        // If a header name is repeated, the last one visited overwrites the earlier ones.
        for (const auto& h : req.headers) r.headers[lower(h.first)] = h.second;
        // handle() must run before the request is stored, since it writes authOk and error into
        // it.
        Reply reply = handle(r);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(r);
        }
        // The wait comes after recording and outside the lock: a client that times out still
        // leaves its request in the record, and requests() is not held up.
        if (m_delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMs));
        res.status = reply.status;
        if (!reply.location.empty()) res.set_header("Location", reply.location);
        res.set_content(reply.body, reply.contentType.c_str());
    };
    // The pattern takes every path, so unknown ones reach handle() too. Methods without a handler,
    // such as PUT, are answered by httplib and are not recorded.
    server->Post(".*", handler);
    server->Get(".*", handler);
    // Binding happens before the thread starts, so the port is known and a failure can still be
    // returned to the caller.
    const int bound = server->bind_to_any_port("127.0.0.1");
    if (bound <= 0) return false;
    m_port = bound;
    // The thread needs a plain pointer because ownership moves to m_impl on the next line. It
    // stays valid because stop() joins the thread before it frees the server.
    httplib::Server* raw = server.get();
    m_impl->server = std::move(server);
    m_impl->thread = std::thread([raw] { raw->listen_after_bind(); });
    while (!raw->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

// Does nothing when no server runs, so repeated calls do no harm. The order is fixed: stop() makes
// the listening call return, the join waits for that, and only then may the server go. The request
// record is kept.
void ServiceServer::stop() {
    if (!m_impl->server) return;
    m_impl->server->stop();
    if (m_impl->thread.joinable()) m_impl->thread.join();
    m_impl->server.reset();
}

std::string ServiceServer::base() const {
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port);
}

std::vector<ServiceRequest> ServiceServer::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

size_t ServiceServer::requestCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

int CloudStoreSimulator::wsseFailures() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_wsseFailures;
}

int CloudStoreSimulator::replayedNonces() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    int n = 0;
    // Counts nonces, not repeats: one nonce seen three times adds 1.
    for (const auto& e : m_nonces) n += e.second > 1;
    return n;
}

// Plain object reads are answered first and need no signature, then the slice addresses, then the
// two signed POST calls. An unknown GET route falls through to 405, an unknown POST path to 404.
ServiceServer::Reply CloudStoreSimulator::handle(ServiceRequest& r) {
    const std::string wsse = header(r, "x-wsse");
    // Shared by both POST routes. The nonce is counted even when the check fails, as long as the
    // header has a Nonce part; a missing header counts as a failure only. authOk speaks for the
    // signature alone, so it stays true when a later header or body check refuses the request.
    auto wsseOk = [&] {
        std::string error;
        const bool ok = checkWsse(wsse, m_options.user, m_options.password, 1, "", "", &error);
        std::lock_guard<std::mutex> lock(m_stateMutex);
        std::smatch m;
        if (std::regex_search(wsse, m, std::regex("Nonce=\"([^\"]*)\""))) ++m_nonces[m[1]];
        if (!ok) {
            ++m_wsseFailures;
            r.error = error;
        }
        r.authOk = ok;
        return ok;
    };
    if (r.method == "GET" && r.path.rfind("/objects/", 0) == 0) {
        // 9 is the length of "/objects/". The rest is used as it was sent, without
        // percent-decoding.
        const std::string object = r.path.substr(9);
        if (object.find("..") != std::string::npos) return {403, "", "text/plain"};
        const std::string bytes = readFile(m_options.folder + "/" + object);
        if (bytes.empty()) return {404, "", "text/plain"};
        return {200, bytes, "application/octet-stream"};
    }
    if (r.method == "GET") {
        const size_t mark = r.path.find('?');
        // Without a '?' mark is npos, and substr then returns the whole path.
        const std::string route = r.path.substr(0, mark);
        const std::string query = mark == std::string::npos ? "" : r.path.substr(mark + 1);
        if (route == "/openapi/generateKavUrlByPath" || route == "/cs") {
            if (route == "/openapi/generateKavUrlByPath") {
                // The test for an empty option is needed: queryValue gives "" for a missing token,
                // which would otherwise equal an unset accessToken.
                r.authOk = !m_options.accessToken.empty() && queryValue(query, "token") == m_options.accessToken;
                if (!r.authOk) {
                    r.error = "slice token";
                    return {403, "", "text/plain"};
                }
            }
            const std::string object = queryValue(query, "path");
            // The test works on the decoded value, so "%2E%2E" is refused just like "..".
            if (object.empty() || object.find("..") != std::string::npos) return {403, "", "text/plain"};
            const std::string bytes = readFile(m_options.folder + "/" + object);
            if (bytes.empty()) return {404, "", "text/plain"};
            return {200, bytes, "application/octet-stream"};
        }
    }
    // httplib also hands HEAD requests to the Get handlers; they end here.
    if (r.method != "POST") return {405, "", "text/plain"};
    Json::Value body;
    if (r.path == "/m3u8-file/url?client-id=1") {
        if (!wsseOk()) return {401, "", "text/plain"};
        // Exact comparisons, made after the signature, so a test can tell a bad signature (401)
        // from wrong headers or a wrong body (400).
        if (header(r, "authorization") != "WSSE profile=UsernameToken" || header(r, "user-agent") != "VELTRIX" ||
            header(r, "content-type") != "application-json" || header(r, "host").empty()) {
            r.error = "index headers";
            return {400, "", "text/plain"};
        }
        // A missing member reads as an empty string, so a body without Path is refused as well.
        if (!parseJson(r.body, &body) || body["Bucket"].asString() != m_options.bucket ||
            body["Host"].asString() != m_options.host || body["Path"].asString().empty()) {
            r.error = "index body";
            return {400, "", "text/plain"};
        }
        // Both faulty answers keep status 200, so a client notices them only by reading the body.
        if (m_options.answer == IndexAnswer::NotJson) return {200, "<html>not json</html>", "text/html"};
        Json::Value answer;
        answer["Result"] = 20000;
        answer["Msg"] = "Success";
        answer["Token"] = m_options.answer == IndexAnswer::EmptyToken ? "" : m_options.token;
        // The address points back at this server's /objects/ route, so fetching it leads to the
        // first branch above.
        answer["Path"] = base() + "/objects/" + body["Path"].asString();
        std::lock_guard<std::mutex> lock(m_stateMutex);
        return {200, compact(answer), "application/json"};
    }
    if (r.path == "/dowload/file-stream/s3?client-id=1") {
        if (!wsseOk()) return {401, "", "text/plain"};
        // The token must be the one the index answer hands out, which ties this call to an earlier
        // index request.
        if (!parseJson(r.body, &body) || body["Token"].asString() != m_options.token ||
            body["Bucket"].asString() != m_options.bucket || body["Host"].asString() != m_options.host) {
            r.error = "slice body";
            return {403, "", "text/plain"};
        }
        const std::string path = body["Path"].asString();
        if (path.find("..") != std::string::npos || path.empty()) return {403, "", "text/plain"};
        const std::string bytes = readFile(m_options.folder + "/" + path);
        if (bytes.empty()) return {404, "", "text/plain"};
        return {200, bytes, "application/octet-stream"};
    }
    return {404, "", "text/plain"};
}

void ReportSimulator::setAnswer(const std::string& path, const std::string& body, int status,
                                const std::string& location) {
    std::lock_guard<std::mutex> lock(m_answerMutex);
    // The key is compared with the full request target, query included. A second call for the same
    // path replaces the first answer.
    m_answers[path] = Reply{status, body, "application/json", location};
}

std::string ReportSimulator::expectedSign(const std::string& text) const {
    Json::Value root;
    if (!parseJson(text, &root) || !root.isObject()) return std::string();
    // These lookups add a null member when the name is missing, which the type tests below then
    // reject. Adding "params" does not move "system", so the first reference stays valid.
    const Json::Value& system = root["system"];
    const Json::Value& params = root["params"];
    if (!system.isObject() || !params.isObject() || !system["time"].isIntegral() || !system["nonce"].isString()) {
        return std::string();
    }
    std::vector<std::string> names = params.getMemberNames();
    // The signature depends on the order of the names, so they are sorted and not taken as sent.
    std::sort(names.begin(), names.end());
    std::string canonical;
    for (const auto& n : names) {
        if (!canonical.empty()) canonical += ",";
        canonical += n + ":" + params[n].asString();
    }
    // For params {"b":2,"a":"x"}, time 5, nonce N and secret S the signed text is
    // "a:x,b:2,time:5,nonce:N,appSecret:S". Empty params leave it starting with ",time:".
    const std::string signedText = canonical + ",time:" + std::to_string(system["time"].asLargestInt()) +
                                   ",nonce:" + system["nonce"].asString() + ",appSecret:" + m_options.appSecret;
    return md5HexText(signedText, false);
}

ServiceServer::Reply ReportSimulator::handle(ServiceRequest& r) {
    Json::Value root;
    if (r.method != "POST" || !parseJson(r.body, &root) || !root.isObject()) {
        r.error = "not a JSON POST";
        return {400, "", "text/plain"};
    }
    const Json::Value& system = root["system"];
    const std::string sign = expectedSign(r.body);
    // isObject() comes first so that the member reads after it work on an object. sign.empty()
    // must be tested before the comparison: a request with no "sign" would otherwise match an
    // expected signature that could not be computed.
    if (!system.isObject() || system["ver"].asString() != "1.0" || system["appId"].asString() != m_options.appId ||
        !std::regex_match(system["nonce"].asString(), std::regex("[a-zA-Z0-9]{32}")) || sign.empty() ||
        system["sign"].asString() != sign || !root["id"].isIntegral() || header(r, "user-agent") != "Sunvale-Client") {
        r.error = "envelope or signature";
        Json::Value reply;
        reply["id"] = root["id"];
        reply["code"] = 10002;
        reply["msg"] = "signature error";
        // A refusal travels as code 10002 inside an envelope with HTTP status 200, echoing the
        // caller's id.
        return {200, compact(reply), "application/json"};
    }
    r.authOk = true;
    std::lock_guard<std::mutex> lock(m_answerMutex);
    const auto it = m_answers.find(r.path);
    // Scripted answers apply only to requests that passed the check above. The reply is copied out
    // while the lock is held, so setAnswer cannot change it midway.
    if (it != m_answers.end()) return it->second;
    Json::Value reply;
    reply["id"] = root["id"];
    reply["code"] = 0;
    reply["msg"] = "success";
    reply["data"] = Json::Value(Json::objectValue);
    return {200, compact(reply), "application/json"};
}

void UpgradeSimulator::setReplyBody(const std::string& body) {
    std::lock_guard<std::mutex> lock(m_optionsMutex);
    m_options.replyBody = body;
}

ServiceServer::Reply UpgradeSimulator::handle(ServiceRequest& r) {
    // Works on a copy taken under the lock, so one request sees one set of options and a new reply
    // body applies from the next request on.
    Options options;
    {
        std::lock_guard<std::mutex> lock(m_optionsMutex);
        options = m_options;
    }
    Json::Value root;
    // The device id has to be read before the signature, because the digest is computed from it; a
    // body without a string "did" is therefore 400, not 401.
    if (r.method != "POST" || r.path != "/upgrade-service/upgrade" || !parseJson(r.body, &root) ||
        !root["did"].isString()) {
        r.error = "request";
        return {400, "", "text/plain"};
    }
    std::string error;
    if (header(r, "authorization") != "WSSE profile=UsernameToken" ||
        !checkWsse(header(r, "x-wsse"), options.user, options.password, 2, options.realmPrefix, root["did"].asString(),
                   &error)) {
        // error is still empty when the authorization header was wrong, since checkWsse is then
        // not called; otherwise it names the part that failed.
        r.error = error.empty() ? "authorization" : error;
        return {401, "unauthorized", "text/plain"};
    }
    r.authOk = true;
    return {200, options.replyBody, "application/json"};
}

}  // namespace qzsim
