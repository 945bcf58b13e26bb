// The Open API engine: the signed JSON request envelope, one blocking HTTP(S)
// exchange per request with libcurl, and the reply's result envelope.
//
// Calling order for one request: the kind's constructor (qzopenapi_kinds.h),
// fill the params record, qzopenapi_client_request, read the response, then
// each object's op_free.
//
// Threads: request and response objects and clients belong to one thread at a
// time. The process-wide identity is guarded, the request counter is atomic
// and every exchange uses its own libcurl handle, so different threads may
// run requests at the same time, also on one shared client.
#pragma once

#include <cstdint>

#include "openapi/field_table.h"

struct cJSON;

namespace QZOpenApi {

// Limits of the signed text; a request beyond them is refused (sign fails).
constexpr int kSignMaxKeys = 50;       // params members
constexpr int kSignKeySlotSize = 100;  // key length + NUL
constexpr int kSignTextSize = 4096;    // signed text + NUL
constexpr int kNonceLength = 32;
constexpr int kUrlSize = 1024;         // URL + NUL
constexpr int kHeaderLineSize = 1024;  // one request header line + NUL
// The largest reply kept; the transfer fails beyond it.
constexpr int kMaxReplyBytes = 16 * 1024 * 1024;

// Process-wide identity of the calling application. Both setters store a copy
// (null stores none) and return it; the returned pointer is valid until the
// next call of the same setter. Any thread.
const char* qzopenapi_set_app_id(const char* app_id);
const char* qzopenapi_set_app_secret(const char* app_secret);
// true when both the process-wide application id and secret are set.
bool qzopenapi_has_identity();
const char* qzopenapi_get_version();  // "1.0"
// Post-increment of the process-wide request counter (first value 0). Any thread.
uint32_t qzopenapi_next_request_id();

struct qzopenapi_request;
typedef int (*qzopenapi_build_fn)(qzopenapi_request* req, const char* version, const char* app_id);
typedef int (*qzopenapi_sign_fn)(qzopenapi_request* req, const char* app_id, const char* app_secret,
                                 const char* time);
typedef void (*qzopenapi_request_free_fn)(qzopenapi_request* req);

// Head of every request object; a kind's request record follows it inline
// (see qzopenapi_kinds.h). Every text is a heap text owned by the object.
struct qzopenapi_request {
    char* name;            // kind name, e.g. "AccessToken"
    char* method;          // API method, e.g. "accessToken"
    char* http_method;     // "POST"
    char* path;            // e.g. "/openapi/accessToken"
    char* content_type;    // "application/json"
    char* body;            // the envelope as sent (build, then rewritten by sign)
    char* printed_params;  // "params" printed alone (build)
    char* request_id;      // the envelope's "id" (build)
    char* time;            // signing time, decimal seconds (sign)
    char* nonce;           // 32 characters (sign)
    char* sign;            // 32 lower-case hexadecimal digits (sign)
    // Builds body, printed params and request id with the given version and
    // application id; 0 or -1.
    qzopenapi_build_fn op_build;
    // Signs the built request; time null means now. 0 or -1.
    qzopenapi_sign_fn op_sign;
    qzopenapi_request_free_fn op_free;
};

struct qzopenapi_response;
typedef int (*qzopenapi_parse_fn)(qzopenapi_response* resp);
typedef int (*qzopenapi_copy_fn)(qzopenapi_response* dst, const qzopenapi_response* src);
typedef void (*qzopenapi_response_free_fn)(qzopenapi_response* resp);

// Head of every response object; a kind's data record follows it inline.
struct qzopenapi_response {
    char* headers;     // raw header block (status line and header lines)
    long http_status;  // status code of the last response
    char* reason;      // reason phrase of the status line
    int body_length;
    char* body;
    char* id;    // the envelope's "id", when present
    char* code;  // "result"."code"
    char* msg;   // "result"."msg"
    qzopenapi_parse_fn op_parse;
    qzopenapi_copy_fn op_copy;
    qzopenapi_response_free_fn op_free;
};

// Builds the envelope from the params record with the process-wide identity.
// Kind "T" gives {"system": {"ver", "appId"}, "id", "params"}; any other kind
// {"params"} alone. Stores body and printed params in the request, returns the
// body (owned by the request), or null on failure.
const char* qzopenapi_request_build(qzopenapi_request* req, const void* params, const field_table* table,
                                    const char* kind);
// The same with an explicit version and application id (null: process-wide).
const char* qzopenapi_request_build_for(qzopenapi_request* req, const void* params, const field_table* table,
                                        const char* kind, const char* version, const char* app_id);
// Signs the built request and appends "time", "nonce", "sign" to its "system"
// object. time null means the current time. Returns 0, or -1 when the request
// is not built or its params exceed the limits above.
int qzopenapi_request_sign(qzopenapi_request* req, const char* app_id, const char* app_secret, const char* time);
// Key names of a JSON object in document order, sorted byte-wise. Returns 0,
// or -1 when there are more than kSignMaxKeys keys or a key does not fit a slot.
int qzopenapi_sort_keys(const cJSON* object, char keys[kSignMaxKeys][kSignKeySlotSize], int* count);
// n characters of [a-zA-Z1-90] from OpenSSL's generator, NUL-terminated
// (buffer holds n + 1). 0 or -1.
int qzopenapi_make_nonce(char* buffer, int n);
// Current time as decimal seconds since 1970-01-01 UTC. 0 or -1.
int qzopenapi_time_string(char* buffer, int size);

// Fills id, code, msg and the data record from resp->body. Returns 0 (also for
// an empty body, with nothing filled) or -1 when the body is not a result
// envelope.
int qzopenapi_response_parse(qzopenapi_response* resp, void* data, const field_table* table);

// Takes a received HTTP reply into resp: the first header_size bytes are the
// headers, the reason phrase follows the status in them, the rest is the body
// (NUL bytes kept); then the kind's op_parse runs. 0, or -1 when header_size
// does not lie within the data.
int qzopenapi_response_take(qzopenapi_response* resp, const char* data, int length, long header_size, long status);

enum qzopenapi_scheme {
    QZOPENAPI_SCHEME_AUTO = 0,  // https on port 443, http on every other port
    QZOPENAPI_SCHEME_HTTP = 1,
    QZOPENAPI_SCHEME_HTTPS = 2,
};

struct qzopenapi_client;

// Copies host. Null on a null host or no memory.
qzopenapi_client* qzopenapi_client_create(const char* host, int port);
void qzopenapi_client_destroy(qzopenapi_client* client);
// Settings of a client; set them before sharing the client between threads.
// HTTPS always verifies the server's certificate and host name: against the
// CA file given here, or against the system store when none is given.
int qzopenapi_client_set_ca_file(qzopenapi_client* client, const char* ca_file);
int qzopenapi_client_set_scheme(qzopenapi_client* client, qzopenapi_scheme scheme);
// Identity of this client instead of the process-wide one (null: process-wide).
int qzopenapi_client_set_identity(qzopenapi_client* client, const char* app_id, const char* app_secret);
// Writes the URL of path into buffer. 0, or -1 when it does not fit.
int qzopenapi_client_url(const qzopenapi_client* client, const char* path, char* buffer, int size);

// One blocking signed exchange (timeout in seconds). Returns 0 when a reply
// arrived whose id matches the request's; the caller judges HTTP status and
// result code. -1 on bad arguments, a missing identity, a refused request, a
// transfer error or an id mismatch.
int qzopenapi_client_request(qzopenapi_client* client, qzopenapi_request* req, qzopenapi_response* resp,
                             int timeout);

}  // namespace QZOpenApi
