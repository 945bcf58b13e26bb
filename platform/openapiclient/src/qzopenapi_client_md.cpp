/*
 * Puts a small client handle and process-wide settings in front of the QZOpenApi engine. Setters
 * replace one setting at a time under a lock; a request copies what it needs under the same lock,
 * then builds, configures, uses and destroys an engine client of its own. The handle is only read
 * during a request.
 */
#include "openapiclient/qzopenapi_client_md.h"

#include <openssl/crypto.h>

#include <mutex>
#include <new>

namespace QZOpenApiClientmd {

// Not the engine's type of the same name, which is why engine calls below are written with
// QZOpenApi::.
struct qzopenapi_client {
    std::string host;
    int port = 0;
};

namespace {

std::mutex g_settingsLock;
qzopenapi_client_settings g_settings;  // guarded by g_settingsLock

void store(std::string qzopenapi_client_settings::*member, const char* text) {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    std::string& slot = g_settings.*member;
    // Wipe before assigning: replacing "secret" with "ab" in place would leave "ret" behind the
    // terminator, and a growing string may free its old buffer unwiped.
    OPENSSL_cleanse(&slot[0], slot.size());
    slot = text ? text : "";
}

// Removes a secret copy from memory when it goes.
struct WipedText {
    std::string text;
    ~WipedText() { OPENSSL_cleanse(&text[0], text.size()); }
};

}  // namespace

qzopenapi_client* qzopenapi_client_create(const char* host, int port) {
    if (!host || !*host || port < 1 || port > 65535) return nullptr;
    auto* client = new (std::nothrow) qzopenapi_client;
    if (!client) return nullptr;
    client->host = host;
    client->port = port;
    return client;
}

// Null is accepted, as delete ignores it.
void qzopenapi_client_destroy(qzopenapi_client* client) { delete client; }

void qzopenapi_client_set_ca_path(const char* path) { store(&qzopenapi_client_settings::caPath, path); }
void qzopenapi_client_set_os_version(const char* text) { store(&qzopenapi_client_settings::osVersion, text); }
void qzopenapi_client_set_client(const char* type, const char* id) {
    store(&qzopenapi_client_settings::clientType, type);
    store(&qzopenapi_client_settings::clientId, id);
}
void qzopenapi_client_set_sdk_version(const char* text) { store(&qzopenapi_client_settings::sdkVersion, text); }
void qzopenapi_client_set_safe_code(const char* text) { store(&qzopenapi_client_settings::safeCode, text); }
void qzopenapi_client_set_api_version(const char* text) { store(&qzopenapi_client_settings::apiVersion, text); }

qzopenapi_client_settings qzopenapi_client_get_settings() {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    return g_settings;
}

int qzopenapi_client_request(qzopenapi_client* client, qzopenapi_request* req, qzopenapi_response* resp,
                             int timeout) {
    if (!client || !req || !resp) return -1;
    std::string caPath, clientType;
    WipedText safeCode;
    {
        // Held only while copying, so a slow exchange never blocks the setters.
        std::lock_guard<std::mutex> lock(g_settingsLock);
        caPath = g_settings.caPath;
        clientType = g_settings.clientType;
        safeCode.text = g_settings.safeCode;
    }
    // A connection of its own per request: nothing shared changes while it runs.
    QZOpenApi::qzopenapi_client* engine = QZOpenApi::qzopenapi_client_create(client->host.c_str(), client->port);
    if (!engine) return -1;
    int rc = QZOpenApi::qzopenapi_client_set_scheme(engine, QZOpenApi::QZOPENAPI_SCHEME_HTTPS);
    // Once a step fails the later ones are skipped, but the engine is still destroyed.
    if (rc == 0 && !caPath.empty()) rc = QZOpenApi::qzopenapi_client_set_ca_file(engine, caPath.c_str());
    // An identity set on the engine wins; client type and safe code are only the fallback.
    if (rc == 0 && !QZOpenApi::qzopenapi_has_identity())
        rc = QZOpenApi::qzopenapi_client_set_identity(engine, clientType.c_str(), safeCode.text.c_str());
    if (rc == 0) rc = QZOpenApi::qzopenapi_client_request(engine, req, resp, timeout < 1 ? 1 : timeout);
    QZOpenApi::qzopenapi_client_destroy(engine);
    return rc == 0 ? 0 : -1;
}

// Allocated by qz_strdup, so it is released with qz_free.
char* const_string_new(const char* text) { return QZOpenApi::qz_strdup(text); }

int free_buffer_append(free_buffer* list, const void* item, int size) {
    if (!list || !item || size <= 0) return -1;
    return QZOpenApi::free_buffer_append(list, item, size);
}

}  // namespace QZOpenApiClientmd
