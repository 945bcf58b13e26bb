// libcurl transport of one signed exchange and the reply's result envelope.
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "infra/print_log.h"
#include "openapi/qzopenapi.h"
#include "qzopenapi_internal.h"

// Diagnostics go to the foundation's log (module "QZOpenApi") with a
// module-qualified function name and the line: failures as errors, the
// exchange itself as trace lines. They name paths, kinds and statuses, never
// params, bodies or secrets.
#define QZ_LOG(level, fn, ...)                                                                    \
    Korvex::Ravud::logModule(level, "QZOpenApi", Korvex::Ravud::sourceBaseName(__FILE__),          \
                             "QZOpenApi::" fn, __LINE__, nullptr, __VA_ARGS__)
#define QZ_ERROR(fn, ...) QZ_LOG(Korvex::Ravud::logLevelError, fn, __VA_ARGS__)
#define QZ_TRACE(fn, ...) QZ_LOG(Korvex::Ravud::logLevelTrace, fn, __VA_ARGS__)

namespace QZOpenApi {

struct qzopenapi_client {
    int port = 0;
    std::string host;
    std::string caFile;  // empty: the system store
    qzopenapi_scheme scheme = QZOPENAPI_SCHEME_AUTO;
    bool ownIdentity = false;
    std::string appId;
    std::string appSecret;
    ~qzopenapi_client() { OPENSSL_cleanse(&appSecret[0], appSecret.size()); }
};

namespace {

struct curl_obj {
    CURL* handle;
    free_buffer recv;
};

std::once_flag g_curlInit;

size_t writeCallback(char* ptr, size_t size, size_t nmemb, void* user) {
    auto* obj = static_cast<curl_obj*>(user);
    if (nmemb != 0 && size > static_cast<size_t>(kMaxReplyBytes) / nmemb) return 0;
    const size_t n = size * nmemb;
    if (n > static_cast<size_t>(kMaxReplyBytes - obj->recv.length)) return 0;  // too big: fail the transfer
    // Double the storage ahead of need: growing by 1 KiB steps copies a large reply over and over.
    const int need = obj->recv.length + static_cast<int>(n) + 1;
    if (need > obj->recv.capacity) {
        int want = obj->recv.capacity < 8192 ? 16384 : obj->recv.capacity * 2;
        if (want < need) want = need;
        if (want > kMaxReplyBytes + 1) want = kMaxReplyBytes + 1;
        if (free_buffer_reserve(&obj->recv, want) != 0) return 0;
    }
    if (free_buffer_append(&obj->recv, ptr, static_cast<int>(n)) != 0) return 0;
    return n;
}

curl_obj* _curl_obj_create() {
    auto* obj = static_cast<curl_obj*>(std::calloc(1, sizeof(curl_obj)));
    if (!obj) {
        QZ_ERROR("_curl_obj_create", "malloc curl_obj fail!\n");
        return nullptr;
    }
    obj->handle = curl_easy_init();
    if (!obj->handle) {
        QZ_ERROR("_curl_obj_create", "curl_easy_init fail!\n");
        std::free(obj);
        return nullptr;
    }
    return obj;
}

void _curl_obj_destroy(curl_obj* obj) {
    if (!obj) return;
    curl_easy_cleanup(obj->handle);
    free_buffer_release(&obj->recv);
    std::free(obj);
}

bool useHttps(const qzopenapi_client* client) {
    if (client->scheme == QZOPENAPI_SCHEME_HTTPS) return true;
    if (client->scheme == QZOPENAPI_SCHEME_HTTP) return false;
    return client->port == 443;
}

void replaceReplyText(char** slot, char* text) {
    qz_free(*slot);
    *slot = text;
}

int QZOpenApi_parse_response(curl_obj* obj, qzopenapi_response* resp) {
    long status = 0;
    long headerSize = -1;
    curl_easy_getinfo(obj->handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(obj->handle, CURLINFO_HEADER_SIZE, &headerSize);
    return qzopenapi_response_take(resp, obj->recv.data, obj->recv.length, headerSize, status);
}

}  // namespace

int qzopenapi_response_take(qzopenapi_response* resp, const char* data, int length, long headerSize, long status) {
    if (resp == nullptr || length < 0 || headerSize < 0 || headerSize > length) {
        QZ_ERROR("QZOpenApi_parse_response", "http response headers error!\n");
        return -1;
    }
    if (data == nullptr) data = "";
    replaceReplyText(&resp->headers, qz_strndup(data, static_cast<size_t>(headerSize)));
    resp->http_status = status;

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
    char* body = static_cast<char*>(std::malloc(static_cast<size_t>(bodyLength) + 1));
    if (body) {
        if (bodyLength > 0) std::memcpy(body, data + headerSize, bodyLength);
        body[bodyLength] = '\0';
    }
    replaceReplyText(&resp->body, body);
    resp->body_length = body ? bodyLength : 0;

    // A body that is not a result envelope leaves id, code and msg unset; the
    // exchange itself still succeeded.
    if (resp->op_parse) resp->op_parse(resp);
    return 0;
}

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
    replaceReplyText(&req->sign, nullptr);
    if (req->op_sign(req, appId.c_str(), appSecret.c_str(), time) != 0) {
        QZ_ERROR("QZOpenApi_request", "sign [%s] fail\n", req->name ? req->name : "");
        return -1;
    }
    QZ_TRACE("QZOpenApi_request", "request: %s\n", req->path);
    QZ_TRACE("QZOpenApi_request", "request kind: %s\n", req->name ? req->name : "");

    curl_obj* obj = _curl_obj_create();
    if (!obj) return -1;
    CURL* h = obj->handle;
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, obj);
    curl_easy_setopt(h, CURLOPT_HEADER, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout));

    const bool https = useHttps(client);
    // Redirects stay on the scheme we chose and never re-send the signed body elsewhere.
    const char* scheme = https ? "https" : "http";
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, scheme);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme);
    curl_easy_setopt(h, CURLOPT_POSTREDIR, 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!client->caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, client->caFile.c_str());

    char url[kUrlSize];
    if (qzopenapi_client_url(client, req->path, url, sizeof(url)) != 0) {
        QZ_ERROR("QZOpenApi_request", "url too long\n");
        _curl_obj_destroy(obj);
        return -1;
    }
    curl_easy_setopt(h, CURLOPT_URL, url);

    curl_slist* headers = nullptr;
    int rc = -1;
    bool ok = true;
    auto add = [&](const char* line) {
        curl_slist* next = curl_slist_append(headers, line);
        if (next) headers = next;
        else ok = false;
    };
    add("Connection: close");
    add("Accept:");  // drops libcurl's default Accept header
    if (std::strcmp(req->http_method, "POST") == 0) {
        char line[kHeaderLineSize];
        const int len = std::snprintf(line, sizeof(line), "Content-Type: %s", req->content_type ? req->content_type : "");
        if (len < 0 || len >= static_cast<int>(sizeof(line))) ok = false;
        else add(line);
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req->body);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(std::strlen(req->body)));
    }
    if (ok) {
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        free_buffer_reset(&obj->recv);
        const CURLcode res = curl_easy_perform(h);
        if (res != CURLE_OK) {
            QZ_ERROR("QZOpenApi_request", "curl_easy_perform fail[%d]\n", static_cast<int>(res));
        } else {
            rc = QZOpenApi_parse_response(obj, resp);
        }
    }
    curl_slist_free_all(headers);
    _curl_obj_destroy(obj);
    return rc;
}

qzopenapi_client* qzopenapi_client_create(const char* host, int port) {
    if (!host) return nullptr;
    std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

int qzopenapi_client_set_ca_file(qzopenapi_client* client, const char* ca_file) {
    if (!client) return -1;
    client->caFile = ca_file ? ca_file : "";
    return 0;
}

int qzopenapi_client_set_scheme(qzopenapi_client* client, qzopenapi_scheme scheme) {
    if (!client || scheme < QZOPENAPI_SCHEME_AUTO || scheme > QZOPENAPI_SCHEME_HTTPS) return -1;
    client->scheme = scheme;
    return 0;
}

int qzopenapi_client_set_identity(qzopenapi_client* client, const char* app_id, const char* app_secret) {
    if (!client || (app_id == nullptr) != (app_secret == nullptr)) return -1;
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
    if (req->request_id && resp->id && std::strcmp(req->request_id, resp->id) != 0) {
        QZ_ERROR("QZOpenApi_qzopenapi_client_request", "not match,requestid[%s],response id[%s]\n", req->request_id,
                 resp->id);
        return -1;
    }
    return 0;
}

int qzopenapi_response_parse(qzopenapi_response* resp, void* data, const field_table* table) {
    if (!resp) return -1;
    if (resp->body_length < 1 || !resp->body) return 0;
    cJSON* root = qz_json_parse_exact(resp->body, static_cast<size_t>(resp->body_length));
    if (!root) return -1;
    int rc = -1;
    const cJSON* result = cJSON_IsObject(root) ? cJSON_GetObjectItem(root, "result") : nullptr;
    if (cJSON_IsObject(result)) {
        const cJSON* code = cJSON_GetObjectItem(result, "code");
        const cJSON* msg = cJSON_GetObjectItem(result, "msg");
        const cJSON* payload = cJSON_GetObjectItem(result, "data");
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
