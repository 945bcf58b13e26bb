// The Open API client as the kit drives it: a client handle for one host and
// port, process-wide settings (CA file, client identity and versions, safe
// code) and one blocking request per call.
//
// Every request goes over HTTPS and verifies the server's certificate and
// host name, against the CA file set here or, when none is set, against the
// system store. There is no way to turn verification off.
//
// Threads: the settings are guarded; each request reads them once and runs on
// a connection of its own, so any number of threads may request at once, also
// through one handle. A handle must outlive the requests made through it.
#pragma once

#include <string>

#include "openapi/qzopenapi.h"

namespace QZOpenApiClientmd {

using QZOpenApi::qzopenapi_request;
using QZOpenApi::qzopenapi_response;
using QZOpenApi::free_buffer;

struct qzopenapi_client;

// Copies host. Null on a null or empty host, a port outside 1..65535 or no memory.
qzopenapi_client* qzopenapi_client_create(const char* host, int port);
void qzopenapi_client_destroy(qzopenapi_client* client);

// Process-wide settings; null counts as "". They apply to the next request.
void qzopenapi_client_set_ca_path(const char* path);  // "" : the system store
void qzopenapi_client_set_os_version(const char* text);
void qzopenapi_client_set_client(const char* type, const char* id);
void qzopenapi_client_set_sdk_version(const char* text);
void qzopenapi_client_set_safe_code(const char* text);
void qzopenapi_client_set_api_version(const char* text);

// A copy of the settings (for diagnostics and tests).
struct qzopenapi_client_settings {
    std::string caPath, osVersion, clientType, clientId, sdkVersion, safeCode, apiVersion;
};
qzopenapi_client_settings qzopenapi_client_get_settings();

// One signed exchange (timeout in seconds, at least 1). The request is signed
// with the process-wide identity of the engine when the application set one,
// otherwise as application id = client type with the safe code as secret.
// 0 when a reply arrived and was parsed into resp (then the caller reads
// resp->http_status, resp->code and the kind's data); -1 for a null client or
// argument, a refused request, a transfer or TLS failure, or an id mismatch.
int qzopenapi_client_request(qzopenapi_client* client, qzopenapi_request* req, qzopenapi_response* resp,
                             int timeout);

// A heap copy of text owned by the object it is stored in (null gives null).
char* const_string_new(const char* text);
// Appends a copy of size bytes of item to a list member of a response. 0 or -1.
int free_buffer_append(free_buffer* list, const void* item, int size);

}  // namespace QZOpenApiClientmd
