// The transport of one signed exchange (the kit's HTTP client) and the
// reply's result envelope.
#include <cjson/cJSON.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "infra/print_log.h"
#include "openapi/qzopenapi.h"
#include "qzopenapi_internal.h"
#include "webutil/http_transfer.h"

// Diagnostics go to the foundation's log (module "QZOpenApi") with a
// module-qualified function name and the line: failures as errors, the
// exchange itself as trace lines. They name paths, kinds and statuses, never
// params, bodies or secrets.
#define QZ_LOG(level, fn, ...)                                                                    \
    Korvex::Ravud::logModule(level, "QZOpenApi", Korvex::Ravud::sourceBaseName(__FILE__),          \
                             "QZOpenApi::" fn, __LINE__, nullptr, __VA_ARGS__)
// fn has to be a string literal, because QZ_LOG pastes it onto "QZOpenApi::" at compile time:
// QZ_ERROR("_curl_obj_create", ...) is logged as "QZOpenApi::_curl_obj_create".
#define QZ_ERROR(fn, ...) QZ_LOG(Korvex::Ravud::logLevelError, fn, __VA_ARGS__)
#define QZ_TRACE(fn, ...) QZ_LOG(Korvex::Ravud::logLevelTrace, fn, __VA_ARGS__)

namespace QZOpenApi {

// Settings for one host and port. It holds no connection: QZOpenApi_request makes a new transfer
// for each exchange. No lock guards the members, so a setter must not run while a request uses the
// same client.
struct qzopenapi_client {
    int port = 0;
    std::string host;
    std::string caFile;  // empty: the system store
    qzopenapi_scheme scheme = QZOPENAPI_SCHEME_AUTO;
    // True: appId and appSecret below are used, even if they are empty strings. False: the
    // process-wide identity is read anew at each request.
    bool ownIdentity = false;
    std::string appId;
    std::string appSecret;
    // Runs before the string's own destructor, so the secret is overwritten while its buffer is
    // still allocated.
    ~qzopenapi_client() { OPENSSL_cleanse(&appSecret[0], appSecret.size()); }
};

namespace {

// AUTO goes by the port alone: 443 gives HTTPS, while 8443 gives plain HTTP unless the scheme is
// set explicitly. The URL and the protocol policy both ask here, so they cannot disagree.
bool useHttps(const qzopenapi_client* client) {
    if (client->scheme == QZOPENAPI_SCHEME_HTTPS) return true;
    if (client->scheme == QZOPENAPI_SCHEME_HTTP) return false;
    return client->port == 443;
}

// Takes ownership of text, which must be a separate heap block that qz_free can release; a null
// text leaves the slot unset.
void replaceReplyText(char** slot, char* text) {
    qz_free(*slot);
    *slot = text;
}

}  // namespace

// Splits one reply at headerSize into headers, reason and body, then lets op_parse read the
// envelope. Sizes that do not satisfy 0 <= headerSize <= length are refused before resp is
// touched, so the old contents survive a -1.
int qzopenapi_response_take(qzopenapi_response* resp, const char* data, int length, long headerSize, long status) {
    if (resp == nullptr || length < 0 || headerSize < 0 || headerSize > length) {
        QZ_ERROR("QZOpenApi_parse_response", "http response headers error!\n");
        return -1;
    }
    if (data == nullptr) data = "";
    replaceReplyText(&resp->headers, qz_strndup(data, static_cast<size_t>(headerSize)));
    resp->http_status = status;

    // The reason is what follows the status number on its line. For "HTTP/1.1 404 Not Found\r\n"
    // the text " 404 " is found at 8, so the reason starts at 13 and runs up to the "\r\n". The
    // search starts at 0, so the status line wins over a later header holding the same number.
    // With no match or no line end the reason is "", not null.
    char statusText[32];
    std::snprintf(statusText, sizeof(statusText), " %ld ", status);
    char* reason = nullptr;
    const long at = qz_str_find_from(resp->headers, statusText, 0);
    if (at >= 0) {
        const long from = at + static_cast<long>(std::strlen(statusText));
        const long end = qz_str_find_from(resp->headers, "\r\n", from);
        if (end >= 0) reason = qz_substr(resp->headers, from, end);
    }
    replaceReplyText(&resp->reason, reason ? reason : qz_strdup(""));

    // The body may hold NUL bytes; keep all of them.
    const int bodyLength = length - static_cast<int>(headerSize);
    // The extra byte holds a terminator, so the body can also be read as C text; body_length does
    // not count it.
    char* body = static_cast<char*>(std::malloc(static_cast<size_t>(bodyLength) + 1));
    if (body) {
        if (bodyLength > 0) std::memcpy(body, data + headerSize, bodyLength);
        body[bodyLength] = '\0';
    }
    replaceReplyText(&resp->body, body);
    // Keeps the pair consistent: without a buffer the length is 0, which qzopenapi_response_parse
    // takes as no body.
    resp->body_length = body ? bodyLength : 0;

    // A body that is not a result envelope leaves id, code and msg unset; the
    // exchange itself still succeeded.
    if (resp->op_parse) resp->op_parse(resp);
    return 0;
}

// Runs identity, build, sign, transfer and split in that order. The pointers are dereferenced
// unchecked; qzopenapi_client_request checks them first. resp is written only by the final split,
// so an earlier failure leaves it as it was.
int QZOpenApi_request(qzopenapi_client* client, qzopenapi_request* req, qzopenapi_response* resp, int timeout,
                      const char* time) {
    // Take the identity once, so one request never mixes two of them.
    std::string appId, appSecret;
    bool hasId, hasSecret;
    if (client->ownIdentity) {
        appId = client->appId;
        appSecret = client->appSecret;
        hasId = hasSecret = true;
    } else {
        hasId = processAppId(&appId);
        hasSecret = processAppSecret(&appSecret);
    }
    // Declared after appSecret and so destroyed before it: the local copy of the secret is
    // overwritten on each return path while the string is still alive.
    struct Wipe {
        std::string& s;
        ~Wipe() { OPENSSL_cleanse(&s[0], s.size()); }
    } wipe{appSecret};
    if (!hasId || !hasSecret) {
        QZ_ERROR("QZOpenApi_request", "app id or app secret not set\n");
        return -1;
    }
    if (!req->op_build || !req->op_sign || !req->path || !req->http_method) return -1;
    if (req->op_build(req, qzopenapi_get_version(), appId.c_str()) != 0) {
        QZ_ERROR("QZOpenApi_request", "build [%s] fail\n", req->name ? req->name : "");
        return -1;
    }
    // Drops the signature of an earlier run, so a failed op_sign leaves sign unset instead of
    // stale.
    replaceReplyText(&req->sign, nullptr);
    if (req->op_sign(req, appId.c_str(), appSecret.c_str(), time) != 0) {
        QZ_ERROR("QZOpenApi_request", "sign [%s] fail\n", req->name ? req->name : "");
        return -1;
    }
    QZ_TRACE("QZOpenApi_request", "request: %s\n", req->path);
    QZ_TRACE("QZOpenApi_request", "request kind: %s\n", req->name ? req->name : "");

    Korvex::QZCommon::CHttpTransfer transfer;
    if (!transfer.valid()) {
        QZ_ERROR("_curl_obj_create", "curl_easy_init fail!\n");
        return -1;
    }
    const bool https = useHttps(client);
    // Redirects stay on the scheme we chose and never re-send the signed body elsewhere.
    Korvex::QZCommon::HttpPolicy policy;
    policy.protocols = https ? "https" : "http";
    policy.redirectProtocols = policy.protocols;
    policy.maxRedirects = 10;
    // timeout is in seconds: 10 becomes 10000 ms.
    policy.timeoutMs = static_cast<long>(timeout) * 1000;
    // Puts the header block in front of the body in reply; qzopenapi_response_take needs both,
    // with headerBytes() as the border.
    policy.withHeaders = true;
    policy.caFile = client->caFile;
    transfer.setPolicy(policy);

    char url[kUrlSize];
    if (qzopenapi_client_url(client, req->path, url, sizeof(url)) != 0) {
        QZ_ERROR("QZOpenApi_request", "url too long\n");
        return -1;
    }
    std::vector<std::string> headers = {"Connection: close", "Accept:"};  // "Accept:" drops libcurl's own
    if (std::strcmp(req->http_method, "POST") == 0) {
        char line[kHeaderLineSize];
        const int len = std::snprintf(line, sizeof(line), "Content-Type: %s", req->content_type ? req->content_type : "");
        // snprintf returns the length it wanted, so a value of sizeof(line) or more means the line
        // was cut. The request is then dropped rather than sent with a shortened type.
        if (len < 0 || len >= static_cast<int>(sizeof(line))) return -1;
        headers.push_back(line);
        transfer.setPost(url, req->body ? req->body : "");
    } else {
        transfer.setGet(url);
    }
    transfer.setHeaders(headers);
    std::string reply;
    transfer.setText(&reply, static_cast<size_t>(kMaxReplyBytes));
    const int res = transfer.perform();
    // Only transport failures end here. An HTTP 404 or 500 is a finished exchange and reaches the
    // caller through http_status.
    if (res != 0) {
        QZ_ERROR("QZOpenApi_request", "curl_easy_perform fail[%d]\n", res);
        return -1;
    }
    long status = 0;
    transfer.status(&status);
    return qzopenapi_response_take(resp, reply.data(), static_cast<int>(reply.size()), transfer.headerBytes(), status);
}

// The new client starts with the AUTO scheme, the system certificate store and the process-wide
// identity. The caller owns it and releases it with qzopenapi_client_destroy.
qzopenapi_client* qzopenapi_client_create(const char* host, int port) {
    if (!host) return nullptr;
    auto* client = new (std::nothrow) qzopenapi_client;
    if (!client) {
        QZ_ERROR("QZOpenApi_qzopenapi_client_create", "malloc fail!\n");
        return nullptr;
    }
    client->host = host;
    client->port = port;
    return client;
}

void qzopenapi_client_destroy(qzopenapi_client* client) { delete client; }

// Null or "" goes back to the system store.
int qzopenapi_client_set_ca_file(qzopenapi_client* client, const char* ca_file) {
    if (!client) return -1;
    client->caFile = ca_file ? ca_file : "";
    return 0;
}

int qzopenapi_client_set_scheme(qzopenapi_client* client, qzopenapi_scheme scheme) {
    // The range check catches integers cast to the enum, such as 7.
    if (!client || scheme < QZOPENAPI_SCHEME_AUTO || scheme > QZOPENAPI_SCHEME_HTTPS) return -1;
    client->scheme = scheme;
    return 0;
}

// Both texts or neither: two nulls return the client to the process-wide identity, and a half pair
// is refused with the current identity kept.
int qzopenapi_client_set_identity(qzopenapi_client* client, const char* app_id, const char* app_secret) {
    if (!client || (app_id == nullptr) != (app_secret == nullptr)) return -1;
    // Must come before the assignment below, which may move to a new buffer or, for a shorter
    // secret, leave the tail of the old one in place.
    OPENSSL_cleanse(&client->appSecret[0], client->appSecret.size());
    client->ownIdentity = app_id != nullptr;
    client->appId = app_id ? app_id : "";
    client->appSecret = app_secret ? app_secret : "";
    return 0;
}

int qzopenapi_client_url(const qzopenapi_client* client, const char* path, char* buffer, int size) {
    if (!client || !path || !buffer || size <= 0) return -1;
    const int len = std::snprintf(buffer, size, useHttps(client) ? "https://%s:%d%s" : "http://%s:%d%s",
                                  client->host.c_str(), client->port, path);
    if (len < 0 || len >= size) {
        // snprintf has already stored a cut URL by now; emptying the buffer keeps it from being
        // used.
        buffer[0] = '\0';
        return -1;
    }
    return 0;
}

int qzopenapi_client_request(qzopenapi_client* client, qzopenapi_request* req, qzopenapi_response* resp,
                             int timeout) {
    if (!client || !req || !resp) return -1;
    if (QZOpenApi_request(client, req, resp, timeout, nullptr) != 0) return -1;
    QZ_TRACE("QZOpenApi_qzopenapi_client_request", "response [%s] return: %ld\n", req->name ? req->name : "",
             resp->http_status);
    // The ids are compared only if both are present, so a reply without one is accepted. On a
    // mismatch resp is already filled: the caller gets -1 together with the reply's code and msg.
    if (req->request_id && resp->id && std::strcmp(req->request_id, resp->id) != 0) {
        QZ_ERROR("QZOpenApi_qzopenapi_client_request", "not match,requestid[%s],response id[%s]\n", req->request_id,
                 resp->id);
        return -1;
    }
    return 0;
}

// Reads {"id":..., "result":{"code":..., "msg":..., "data":{...}}}. An empty body gives 0 with
// nothing set; a body of another shape gives -1. Without data or table only the head texts are
// filled.
int qzopenapi_response_parse(qzopenapi_response* resp, void* data, const field_table* table) {
    if (!resp) return -1;
    if (resp->body_length < 1 || !resp->body) return 0;
    cJSON* root = qz_json_parse_exact(resp->body, static_cast<size_t>(resp->body_length));
    if (!root) return -1;
    int rc = -1;
    // cJSON_GetObjectItem ignores case, so "Result" is found as well.
    const cJSON* result = cJSON_IsObject(root) ? cJSON_GetObjectItem(root, "result") : nullptr;
    if (cJSON_IsObject(result)) {
        const cJSON* code = cJSON_GetObjectItem(result, "code");
        const cJSON* msg = cJSON_GetObjectItem(result, "msg");
        const cJSON* payload = cJSON_GetObjectItem(result, "data");
        // The whole shape is checked before anything is stored: a numeric code or an array as
        // "data" leaves code, msg and id untouched.
        if (cJSON_IsString(code) && cJSON_IsString(msg) && (!payload || cJSON_IsObject(payload))) {
            replaceReplyText(&resp->code, qz_strdup(code->valuestring));
            replaceReplyText(&resp->msg, qz_strdup(msg->valuestring));
            const cJSON* id = cJSON_GetObjectItem(root, "id");
            if (cJSON_IsString(id)) replaceReplyText(&resp->id, qz_strdup(id->valuestring));
            if (payload && data && table) struct_from_json(data, table, payload);
            rc = 0;
        }
    }
    cJSON_Delete(root);
    return rc;
}

}  // namespace QZOpenApi
