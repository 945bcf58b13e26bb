/*
 * Serves scripted replies over HTTP and HTTPS and keeps a record of the requests it handled. Both
 * servers pass their requests to handle(), which copies the request, lets verify() judge it, takes
 * a reply from answerFor() and turns it into text with makeBody(). Replies enter through
 * setAnswer(), pushAnswer() or loadAnswers() and may change while a server runs. Two mutexes split
 * the shared state: lock_ covers options, answers and recorded requests, serversLock_ covers the
 * two server slots. Handlers take only lock_, so stop() can wait for them while it holds
 * serversLock_.
 */
#include "openapisim/openapi_simulator.h"

#include <cjson/cJSON.h>
#include <httplib.h>
#include <openssl/evp.h>

#include "openapi/field_table.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#if defined(__SANITIZE_THREAD__)
// The packaged HTTP library is not built with ThreadSanitizer, so the races it
// reports inside its own worker pool are about code TSan cannot see synchronise.
// Weak: a test program that links this library may carry its own list.
extern "C" __attribute__((weak, visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:libcpp-httplib.so\n";
}
#endif

namespace qzsim {

// A listening server and the thread that runs its loop. The thread uses the server through a raw
// pointer, so it must be joined before this object goes; destroying a joinable std::thread would
// end the process.
struct OpenApiSimulator::Server {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = -1;
};

namespace {

// Used as a set by verify(): one character outside it makes a nonce bad. The order of the
// characters does not matter.
const char kNonceAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";

// Exact-name member lookup; the verifier must not fold case.
const cJSON* member(const cJSON* object, const char* name) {
    // The loop macro accepts a null object and then finds nothing. With duplicate names the first
    // member wins.
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, object) {
        if (item->string && std::strcmp(item->string, name) == 0) return item;
    }
    return nullptr;
}

// Clears *ok on a missing or non-string member but never sets it, so a caller can make several
// lookups and test one flag at the end.
std::string stringMember(const cJSON* object, const char* name, bool* ok) {
    const cJSON* item = member(object, name);
    if (!cJSON_IsString(item)) {
        *ok = false;
        return std::string();
    }
    return item->valuestring;
}

// Keeps document order and duplicates; simSignedText() sorts its own copy.
std::vector<std::string> keysOf(const cJSON* object) {
    std::vector<std::string> keys;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, object) keys.emplace_back(item->string ? item->string : "");
    return keys;
}

// cJSON allocates the text, so it is copied and then released here. A failed print gives an empty
// string.
std::string printUnformatted(const cJSON* item) {
    char* text = cJSON_PrintUnformatted(item);
    std::string out = text ? text : "";
    cJSON_free(text);
    return out;
}

// Fills the envelope fields of r and checks the signature. Sets r->error.
void verify(SimRequest* r, const OpenApiSimulator::Options& options) {
    cJSON* root = QZOpenApi::qz_json_parse_exact(r->body.data(), r->body.size());
    // A failed parse returns null, which counts as "not an object", and cJSON_Delete accepts null,
    // so both cases share this branch.
    if (!cJSON_IsObject(root)) {
        r->error = "body is not a JSON object";
        cJSON_Delete(root);
        return;
    }
    // These three point into root and die with it, which is why everything kept in r is copied
    // before the final cJSON_Delete.
    const cJSON* system = member(root, "system");
    const cJSON* params = member(root, "params");
    const cJSON* id = member(root, "id");
    if (!cJSON_IsObject(system) || !cJSON_IsObject(params) || !cJSON_IsString(id)) {
        r->error = "envelope lacks system, params or id";
        cJSON_Delete(root);
        return;
    }
    // Stored before the signature is checked, so that even a signature error can echo the
    // request's id. The earlier returns leave it empty, and the echo is then "id":"".
    r->id = id->valuestring;
    r->systemKeys = keysOf(system);
    r->paramKeys = keysOf(params);
    r->paramsJson = printUnformatted(params);
    // One flag gathers all five lookups. None of them stops the others, so the record shows
    // whatever members did arrive.
    bool ok = true;
    r->ver = stringMember(system, "ver", &ok);
    r->appId = stringMember(system, "appId", &ok);
    r->time = stringMember(system, "time", &ok);
    r->nonce = stringMember(system, "nonce", &ok);
    r->sign = stringMember(system, "sign", &ok);
    r->envelopeOk = ok;
    // The first failing check decides the error text, and signatureOk stays false on each of these
    // branches. A correct digest sent under another appId is reported as "unknown appId" without
    // being compared.
    if (!ok) {
        r->error = "system lacks ver, appId, time, nonce or sign";
    } else if (r->appId != options.appId) {
        r->error = "unknown appId";
    } else if (r->nonce.size() != 32 || r->nonce.find_first_not_of(kNonceAlphabet) != std::string::npos) {
        r->error = "bad nonce";
    } else if (r->time.empty() || r->time.find_first_not_of("0123456789") != std::string::npos) {
        r->error = "bad time";
    } else {
        // The layout of this outer text has no effect, because simSignedText() parses it again and
        // prints the nested values itself.
        char* printed = cJSON_Print(params);
        const std::string expected =
            simMd5Hex(simSignedText(printed ? printed : "", r->time, r->nonce, options.appSecret));
        cJSON_free(printed);
        // An exact comparison: simMd5Hex() writes lowercase, so the same digest in uppercase is a
        // mismatch.
        r->signatureOk = expected == r->sign;
        if (!r->signatureOk) r->error = "signature mismatch";
    }
    cJSON_Delete(root);
}

// A raw body beats emptyBody, and both beat the built envelope. The envelope has "result" first
// and "id" last, an order the tests compare literally.
std::string makeBody(const SimAnswer& a, const SimRequest& r) {
    if (a.hasRawBody) return a.rawBody;
    if (a.emptyBody) return std::string();
    cJSON* root = cJSON_CreateObject();
    cJSON* result = cJSON_AddObjectToObject(root, "result");
    cJSON_AddStringToObject(result, "code", a.code.c_str());
    cJSON_AddStringToObject(result, "msg", a.msg.c_str());
    if (!a.dataJson.empty()) {
        // Data that does not parse is left out of the reply without an error. Once added, the tree
        // belongs to result and is freed with root.
        cJSON* data = QZOpenApi::qz_json_parse_exact(a.dataJson.data(), a.dataJson.size());
        if (data) cJSON_AddItemToObject(result, "data", data);
    }
    // Omit matches neither branch, so the reply then has no "id" at all.
    if (a.id == SimAnswer::Id::Echo) {
        cJSON_AddStringToObject(root, "id", r.id.c_str());
    } else if (a.id == SimAnswer::Id::Wrong) {
        // One more character makes the id differ from the request's whatever that was: "7" becomes
        // "79" and an empty id becomes "9".
        cJSON_AddStringToObject(root, "id", (r.id + "9").c_str());
    }
    std::string out = printUnformatted(root);
    cJSON_Delete(root);
    return out;
}

// Writes over the defaults already in *a, so an absent member keeps its default. On false, *path
// and *a may be half filled and must be thrown away, as loadAnswers() does.
bool parseAnswer(const cJSON* item, std::string* path, SimAnswer* a) {
    const cJSON* p = member(item, "path");
    if (!cJSON_IsString(p)) return false;
    *path = p->valuestring;
    if (const cJSON* v = member(item, "status")) {
        // The range is tested on the double, before the integer form is used.
        if (!cJSON_IsNumber(v) || v->valuedouble < 100 || v->valuedouble > 999) return false;
        a->status = v->valueint;
    }
    if (const cJSON* v = member(item, "code")) {
        if (!cJSON_IsString(v)) return false;
        a->code = v->valuestring;
    }
    if (const cJSON* v = member(item, "msg")) {
        if (!cJSON_IsString(v)) return false;
        a->msg = v->valuestring;
    }
    // Any JSON type is allowed here. It is kept as text and parsed again by makeBody() for each
    // reply.
    if (const cJSON* v = member(item, "data")) a->dataJson = printUnformatted(v);
    if (const cJSON* v = member(item, "id")) {
        // A value that is not a string becomes an empty mode, matches none of the names and
        // rejects the entry.
        const std::string mode = cJSON_IsString(v) ? v->valuestring : "";
        if (mode == "echo") a->id = SimAnswer::Id::Echo;
        else if (mode == "omit") a->id = SimAnswer::Id::Omit;
        else if (mode == "wrong") a->id = SimAnswer::Id::Wrong;
        else return false;
    }
    // Only a literal true switches this on; 1 or "true" count as false and raise no error.
    if (const cJSON* v = member(item, "emptyBody")) a->emptyBody = cJSON_IsTrue(v);
    if (const cJSON* v = member(item, "body")) {
        if (!cJSON_IsString(v)) return false;
        // The flag is separate from the text so that "body": "" sends an empty reply instead of
        // the envelope.
        a->hasRawBody = true;
        a->rawBody = v->valuestring;
    }
    // Comes after "body", so the file wins when an entry has both.
    if (const cJSON* v = member(item, "bodyFile")) {
        // A file's bytes as the body (a picture, which JSON text cannot hold).
        if (!cJSON_IsString(v)) return false;
        // Read while the table loads, not per request: the file may be deleted afterwards, and
        // later changes to it do not show.
        std::ifstream in(v->valuestring, std::ios::binary);
        if (!in) return false;
        std::stringstream ss;
        ss << in.rdbuf();
        a->hasRawBody = true;
        a->rawBody = ss.str();
    }
    if (const cJSON* v = member(item, "plain")) a->plain = cJSON_IsTrue(v);
    if (const cJSON* v = member(item, "contentType")) {
        if (!cJSON_IsString(v)) return false;
        a->contentType = v->valuestring;
    }
    if (const cJSON* v = member(item, "headers")) {
        const cJSON* h = nullptr;
        cJSON_ArrayForEach(h, v) {
            // One header with a non-string value rejects the entry, and with it the whole table.
            if (!cJSON_IsString(h)) return false;
            a->headers.emplace_back(h->string, h->valuestring);
        }
    }
    return true;
}

}  // namespace

// Builds the text whose MD5 is the signature. For {"a":"1","B":2} the keys sort to B, a, because
// 'B' is 66 and 'a' is 97, which gives "B:2,a:1," followed by the time, nonce and secret. Params
// that are not an object add nothing, so the text then starts at "time:".
std::string simSignedText(const std::string& paramsJson, const std::string& time, const std::string& nonce,
                          const std::string& secret) {
    std::string text;
    cJSON* params = QZOpenApi::qz_json_parse_exact(paramsJson.data(), paramsJson.size());
    if (cJSON_IsObject(params)) {
        std::vector<std::string> keys = keysOf(params);
        std::sort(keys.begin(), keys.end());  // byte-wise
        for (const std::string& key : keys) {
            text += key;
            text += ':';
            const cJSON* value = member(params, key.c_str());
            // Strings go in without quotes or escapes and other values as printed JSON, so 2 and
            // "2" sign alike.
            if (cJSON_IsString(value)) {
                text += value->valuestring;
            } else if (value) {
                // The formatted printer matters for nested values: its line breaks and spaces
                // become part of the signed text. A signer that prints a nested object compactly
                // gets another digest.
                char* printed = cJSON_Print(value);
                if (printed) text += printed;
                cJSON_free(printed);
            }
            // Every pair ends in a comma, the last one too, so "time:" can follow directly.
            text += ',';
        }
    }
    cJSON_Delete(params);
    text += "time:" + time + ",nonce:" + nonce + ",appSecret:" + secret;
    return text;
}

std::string simMd5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1) return std::string();
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // High half of the byte first: 0x94 becomes "94", and the 16 bytes of an MD5 become 32
        // characters.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

OpenApiSimulator::OpenApiSimulator() = default;
OpenApiSimulator::OpenApiSimulator(Options options) : options_(std::move(options)) {}
// The handlers use this object, so the threads must be gone before its members are destroyed.
OpenApiSimulator::~OpenApiSimulator() { stop(); }

// Caller holds serversLock_. The slot is filled only on success, so a failed start leaves it empty
// and can be tried again.
int OpenApiSimulator::startServer(std::unique_ptr<Server>& slot, std::unique_ptr<httplib::Server> server,
                                  int port) {
    // An SSLServer is not valid when its certificate or key could not be loaded, so bad files end
    // here as -1.
    if (slot || !server->is_valid()) return -1;
    // The slot's address tells which of the two servers this is; the flag ends up in
    // SimRequest::tls.
    const bool tls = &slot == &https_;
    auto handler = [this, tls](const httplib::Request& req, httplib::Response& res) { handle(tls, &req, &res); };
    // The pattern matches any path, so unknown paths also reach handle() and are recorded. Their
    // 404 comes from answerFor(), not from the library.
    server->Post(".*", handler);
    server->Get(".*", handler);
    server->Put(".*", handler);
    server->Delete(".*", handler);
    // bind_to_any_port returns the port it chose, while bind_to_port returns only success, so the
    // requested port is put in its place.
    int bound = port == 0 ? server->bind_to_any_port("127.0.0.1") : (server->bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) return -1;
    auto s = std::make_unique<Server>();
    s->server = std::move(server);
    s->port = bound;
    // The thread gets the address of the httplib server itself, which stays the same when s is
    // moved into the slot.
    httplib::Server* raw = s->server.get();
    s->thread = std::thread([raw] { raw->listen_after_bind(); });
    // stop() is a no-op until the loop runs, so wait for it.
    while (!raw->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Published only once the loop runs, so a filled slot means a server that stop() can end.
    slot = std::move(s);
    return bound;
}

int OpenApiSimulator::startHttp(int port) {
    std::lock_guard<std::mutex> guard(serversLock_);
    return startServer(http_, std::make_unique<httplib::Server>(), port);
}

int OpenApiSimulator::startHttps(const std::string& certFile, const std::string& keyFile, int port) {
    std::lock_guard<std::mutex> guard(serversLock_);
    return startServer(https_, std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str()), port);
}

int OpenApiSimulator::httpPort() const {
    std::lock_guard<std::mutex> guard(serversLock_);
    // -1 both before a start and after stop().
    return http_ ? http_->port : -1;
}

int OpenApiSimulator::httpsPort() const {
    std::lock_guard<std::mutex> guard(serversLock_);
    return https_ ? https_->port : -1;
}

// Ends each loop, waits for its thread and empties the slot. The empty slot makes a second call do
// nothing and lets the same server be started again.
void OpenApiSimulator::stop() {
    std::lock_guard<std::mutex> guard(serversLock_);
    for (auto* slot : {&http_, &https_}) {
        if (!*slot) continue;
        (*slot)->server->stop();
        if ((*slot)->thread.joinable()) (*slot)->thread.join();
        slot->reset();
    }
}

void OpenApiSimulator::setOptions(Options options) {
    std::lock_guard<std::mutex> guard(lock_);
    // Counts from the next request to be verified, since handle() reads the options under the same
    // lock.
    options_ = std::move(options);
}

void OpenApiSimulator::setAnswer(const std::string& path, SimAnswer answer) {
    std::lock_guard<std::mutex> guard(lock_);
    // Replaces the standing answer only; queued one-shot answers for the path still go first.
    answers_[path] = std::move(answer);
}

void OpenApiSimulator::pushAnswer(const std::string& path, SimAnswer answer) {
    std::lock_guard<std::mutex> guard(lock_);
    queued_[path].push_back(std::move(answer));
}

// All or nothing: entries are collected first and applied only when the whole list is good, so a
// bad table changes no answer. Entries are added to those already set. If a path occurs twice the
// later one stands, though both are counted.
int OpenApiSimulator::loadAnswers(const std::string& jsonText) {
    cJSON* root = QZOpenApi::qz_json_parse_exact(jsonText.data(), jsonText.size());
    const cJSON* list = cJSON_IsObject(root) ? member(root, "answers") : nullptr;
    if (!cJSON_IsArray(list)) {
        cJSON_Delete(root);
        return -1;
    }
    std::vector<std::pair<std::string, SimAnswer>> loaded;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, list) {
        std::string path;
        SimAnswer a;
        if (!cJSON_IsObject(item) || !parseAnswer(item, &path, &a)) {
            cJSON_Delete(root);
            return -1;
        }
        loaded.emplace_back(std::move(path), std::move(a));
    }
    cJSON_Delete(root);
    // setAnswer() locks lock_ for each entry, so this function must not hold it here.
    for (auto& [path, a] : loaded) setAnswer(path, std::move(a));
    return static_cast<int>(loaded.size());
}

int OpenApiSimulator::loadAnswersFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return -1;
    std::stringstream ss;
    ss << in.rdbuf();
    return loadAnswers(ss.str());
}

std::vector<SimRequest> OpenApiSimulator::requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    // A copy made under the lock, so the caller can read it while further requests arrive.
    return requests_;
}

void OpenApiSimulator::clearRequests() {
    std::lock_guard<std::mutex> guard(lock_);
    requests_.clear();
}

// Uses up a queued answer if there is one, otherwise copies the standing one. A path with neither
// gets an empty 404.
SimAnswer OpenApiSimulator::answerFor(const std::string& path) {
    // lock_ held by the caller
    auto q = queued_.find(path);
    // A used-up queue stays in the map, so finding the path is not enough.
    if (q != queued_.end() && !q->second.empty()) {
        SimAnswer a = std::move(q->second.front());
        q->second.pop_front();
        return a;
    }
    auto it = answers_.find(path);
    if (it != answers_.end()) return it->second;
    SimAnswer none;
    none.status = 404;
    none.emptyBody = true;
    return none;
}

// The untyped pointers keep httplib's types out of the header; startServer() passes exactly the
// two types cast to here.
void OpenApiSimulator::handle(bool tls, const void* request, void* response) {
    const auto& req = *static_cast<const httplib::Request*>(request);
    auto& res = *static_cast<httplib::Response*>(response);
    SimRequest r;
    r.tls = tls;
    r.method = req.method;
    r.path = req.path;
    r.body = req.body;
    r.contentType = req.get_header_value("Content-Type");
    for (const auto& h : req.headers) r.headers.emplace_back(h.first, h.second);

    SimAnswer answer;
    {
        // Verifying, choosing and recording share one lock, so the options cannot change midway,
        // and requests_ has the same order in which one-shot answers were handed out.
        std::lock_guard<std::mutex> guard(lock_);
        // Runs even for plain answers or with the check switched off, so the record still tells
        // whether the signature held.
        verify(&r, options_);
        answer = answerFor(r.path);
        // A 404 is left alone, so an unknown path stays recognisable even for an unsigned request.
        if (options_.checkSignature && !r.signatureOk && answer.status != 404 && !answer.plain) {
            // Starts from a fresh answer: the scripted status, headers and delay are dropped and
            // the error goes out with status 200. A one-shot answer taken above is used up all the
            // same.
            answer = SimAnswer();
            answer.code = options_.badSignatureCode;
            answer.msg = options_.badSignatureMsg;
        }
        requests_.push_back(r);
    }
    // Sleeps after the lock is released, so a slow reply does not hold up other requests, and the
    // request is already visible in requests().
    if (answer.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
    res.status = answer.status;
    for (const auto& h : answer.headers) res.set_header(h.first.c_str(), h.second);
    const std::string body = makeBody(answer, r);
    if (!body.empty()) res.set_content(body, answer.contentType.empty() ? "application/json" : answer.contentType);
}

}  // namespace qzsim
