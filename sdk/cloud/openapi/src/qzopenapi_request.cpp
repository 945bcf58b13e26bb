// Request envelope, identity and signature.
#include <cjson/cJSON.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "infra/random.h"
#include "openapi/qzopenapi.h"
#include "qzopenapi_internal.h"

namespace QZOpenApi {
namespace {

const char kVersion[] = "1.0";
// qzopenapi_make_nonce takes the length from sizeof, so the set can change without touching the
// code there, as long as it stays within 256 characters.
const char kNonceAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";

std::mutex g_identityLock;
char* g_appId = nullptr;      // guarded by g_identityLock
char* g_appSecret = nullptr;  // guarded by g_identityLock
std::atomic<uint32_t> g_requestCounter{0};

// Overwrites the old value before freeing it. The returned pointer is the stored copy itself and
// dies with the next call for the same slot; processAppId and processAppSecret hand out copies
// made under the lock instead.
const char* storeCopy(char** slot, const char* text) {
    std::lock_guard<std::mutex> lock(g_identityLock);
    if (*slot) {
        OPENSSL_cleanse(*slot, std::strlen(*slot));
        qz_free(*slot);
    }
    *slot = qz_strdup(text);
    return *slot;
}

void replaceText(char** slot, char* text) {
    qz_free(*slot);
    *slot = text;
}

// The signed text never leaves this object; it is wiped when it goes.
struct SecretText {
    std::string text;
    ~SecretText() {
        if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    }
    // Adds the whole piece or nothing. The text never grows past kSignTextSize - 1, so the
    // subtraction cannot wrap below zero.
    bool append(const char* s, size_t n) {
        if (n > static_cast<size_t>(kSignTextSize - 1) - text.size()) return false;
        text.append(s, n);
        return true;
    }
    bool append(const char* s) { return append(s, std::strlen(s)); }
};

}  // namespace

const char* qzopenapi_set_app_id(const char* app_id) { return storeCopy(&g_appId, app_id); }

const char* qzopenapi_set_app_secret(const char* app_secret) { return storeCopy(&g_appSecret, app_secret); }

const char* qzopenapi_get_version() { return kVersion; }

// Returns the value before the increment, so the first id is 0, and after 4294967295 it starts at
// 0 again. Relaxed order is enough: the atomic increment alone keeps ids apart, and no other data
// depends on it.
uint32_t qzopenapi_next_request_id() { return g_requestCounter.fetch_add(1, std::memory_order_relaxed); }

bool processAppId(std::string* out) {
    std::lock_guard<std::mutex> lock(g_identityLock);
    // out becomes "" when no id is set; only the return value tells that from an id stored as "".
    out->assign(g_appId ? g_appId : "");
    return g_appId != nullptr;
}

// Looks at both halves under one lock, so a set call cannot slip in between the two checks.
bool qzopenapi_has_identity() {
    std::lock_guard<std::mutex> lock(g_identityLock);
    return g_appId != nullptr && g_appSecret != nullptr;
}

bool processAppSecret(std::string* out) {
    std::lock_guard<std::mutex> lock(g_identityLock);
    out->assign(g_appSecret ? g_appSecret : "");
    return g_appSecret != nullptr;
}

const char* qzopenapi_request_build(qzopenapi_request* req, const void* params, const field_table* table,
                                    const char* kind) {
    return qzopenapi_request_build_for(req, params, table, kind, kVersion, nullptr);
}

// Produces two texts: the full envelope in body, and the params alone in printed_params, which
// qzopenapi_request_sign needs later. req changes only on success. The returned pointer is
// req->body and goes stale once signing replaces that body.
const char* qzopenapi_request_build_for(qzopenapi_request* req, const void* params, const field_table* table,
                                        const char* kind, const char* version, const char* app_id) {
    if (!req || !params || !table || !kind) return nullptr;
    // Declared at function scope because app_id may point into it until the envelope is built.
    std::string fallbackId;
    if (!app_id) {
        processAppId(&fallbackId);
        app_id = fallbackId.c_str();
    }
    if (!version) version = kVersion;

    cJSON* jsonParams = struct_to_json(params, table);
    if (!jsonParams) return nullptr;
    char* printedParams = cJSON_Print(jsonParams);
    cJSON* root = cJSON_CreateObject();
    char* requestId = nullptr;
    bool ok = printedParams && root;
    // Only kind "T" gets a "system" object and an id; other kinds send just "params". "ver" and
    // "appId" go in here, and signing appends its fields after them. An id has at most 10 digits,
    // so idText is large enough.
    if (ok && std::strcmp(kind, "T") == 0) {
        char idText[20];
        std::snprintf(idText, sizeof(idText), "%" PRIu32, qzopenapi_next_request_id());
        cJSON* system = cJSON_AddObjectToObject(root, "system");
        ok = system && cJSON_AddStringToObject(system, "ver", version) &&
             cJSON_AddStringToObject(system, "appId", app_id) && cJSON_AddStringToObject(root, "id", idText);
        requestId = ok ? qz_strdup(idText) : nullptr;
        ok = ok && requestId;
    }
    char* body = nullptr;
    if (ok) {
        cJSON_AddItemToObject(root, "params", jsonParams);  // root owns it now
        // Cleared because deleting root also frees the params; the cJSON_Delete below would free
        // them a second time.
        jsonParams = nullptr;
        body = cJSON_Print(root);
        ok = body != nullptr;
    }
    cJSON_Delete(root);
    cJSON_Delete(jsonParams);
    if (!ok) {
        qz_free(printedParams);
        qz_free(requestId);
        qz_free(body);
        return nullptr;
    }
    replaceText(&req->body, body);
    replaceText(&req->printed_params, printedParams);
    if (requestId) replaceText(&req->request_id, requestId);
    return req->body;
}

// Fills keys with the sorted names, or refuses: too many names, or one that does not fit its slot
// with the terminator, gives -1 rather than a cut name. count is written only on success.
int qzopenapi_sort_keys(const cJSON* object, char keys[kSignMaxKeys][kSignKeySlotSize], int* count) {
    if (!object || !keys || !count) return -1;
    int n = 0;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, object) {
        // Array elements carry no name, so a JSON array that is not empty is refused here.
        if (!item->string || n >= kSignMaxKeys) return -1;
        const size_t len = std::strlen(item->string);
        if (len >= static_cast<size_t>(kSignKeySlotSize)) return -1;
        std::memcpy(keys[n], item->string, len + 1);
        ++n;
    }
    // Byte-wise order: upper case before lower case, a prefix before its extensions.
    for (int i = 0; i < n; ++i) {
        // Bubble sort; each pass moves the largest remaining name to the end. "b","B","a" becomes
        // "B","b","a" and then "B","a","b" in the first pass.
        for (int j = 0; j + 1 < n - i; ++j) {
            if (std::strcmp(keys[j], keys[j + 1]) > 0) {
                char tmp[kSignKeySlotSize];
                std::memcpy(tmp, keys[j], kSignKeySlotSize);
                std::memcpy(keys[j], keys[j + 1], kSignKeySlotSize);
                std::memcpy(keys[j + 1], tmp, kSignKeySlotSize);
            }
        }
    }
    *count = n;
    return 0;
}

// buffer needs room for n + 1 characters. If the random source fails, it may be partly filled and
// unterminated.
int qzopenapi_make_nonce(char* buffer, int n) {
    if (!buffer || n < 0) return -1;
    const int alphabet = static_cast<int>(sizeof(kNonceAlphabet) - 1);  // 62
    // 256 % 62 is 8, so the limit is 248, or 4 * 62. Without it bytes 248 to 255 would map to the
    // first 8 letters again, giving them 5 chances in 256 instead of 4.
    const int limit = 256 - 256 % alphabet;  // reject the top bytes so every character is equally likely
    int filled = 0;
    while (filled < n) {
        unsigned char random[64];
        if (!Korvex::Ravud::Random::bytes(random, sizeof(random))) return -1;
        for (size_t i = 0; i < sizeof(random) && filled < n; ++i) {
            if (random[i] < limit) buffer[filled++] = kNonceAlphabet[random[i] % alphabet];
        }
    }
    buffer[n] = '\0';
    return 0;
}

int qzopenapi_time_string(char* buffer, int size) {
    if (!buffer || size <= 0) return -1;
    const long long now = static_cast<long long>(std::time(nullptr));
    const int len = std::snprintf(buffer, size, "%lld", now);
    return len > 0 && len < size ? 0 : -1;
}

// Signs the MD5 of the sorted params followed by time, nonce and secret.
// {"smsCode":"1234","phone":"139"} gives
// "phone:139,smsCode:1234,time:<time>,nonce:<nonce>,appSecret:<secret>", with no comma at the end.
// The params come from printed_params, so qzopenapi_request_build_for has to run first. On -1 req
// is unchanged.
int qzopenapi_request_sign(qzopenapi_request* req, const char* app_id, const char* app_secret, const char* time) {
    (void)app_id;  // the application id travels in "system", not in the signed text
    if (!req || !req->printed_params || !req->body) return -1;
    cJSON* params = qz_json_parse_exact(req->printed_params, std::strlen(req->printed_params));
    if (!params) return -1;

    static_assert(sizeof(char[kSignMaxKeys][kSignKeySlotSize]) < 8192, "key slots live on the stack");
    char keys[kSignMaxKeys][kSignKeySlotSize];
    int count = 0;
    SecretText text;
    bool ok = qzopenapi_sort_keys(params, keys, &count) == 0;
    for (int i = 0; ok && i < count; ++i) {
        // Exact names: a case-insensitive lookup would sign "b"'s value under "B".
        const cJSON* value = cJSON_GetObjectItemCaseSensitive(params, keys[i]);
        ok = text.append(keys[i]) && text.append(":");
        if (ok && value) {
            // Strings go in raw, without quotes or JSON escapes; other values go in as cJSON
            // prints them, so {"_nouse":0} gives "_nouse:0,".
            if (cJSON_IsString(value)) {
                ok = text.append(value->valuestring);
            } else {
                char* printed = cJSON_Print(value);
                ok = printed && text.append(printed);
                qz_free(printed);
            }
        }
        ok = ok && text.append(",");
    }
    cJSON_Delete(params);

    char timeText[32];
    if (ok) {
        if (time) {
            // A time that does not fit is refused rather than cut, so the signed and the sent time
            // are the caller's exact text.
            ok = std::strlen(time) < sizeof(timeText);
            if (ok) std::snprintf(timeText, sizeof(timeText), "%s", time);
        } else {
            ok = qzopenapi_time_string(timeText, sizeof(timeText)) == 0;
        }
    }
    char nonce[kNonceLength + 1];
    ok = ok && qzopenapi_make_nonce(nonce, kNonceLength) == 0;
    ok = ok && text.append("time:") && text.append(timeText) && text.append(",") && text.append("nonce:") &&
         text.append(nonce) && text.append(",") && text.append("appSecret:") &&
         text.append(app_secret ? app_secret : "");
    // 32 hex digits and the terminator.
    char sign[33];
    ok = ok && qz_md5_hex_lower(text.text.c_str(), sign) == 0;
    if (!ok) return -1;

    cJSON* root = qz_json_parse_exact(req->body, std::strlen(req->body));
    if (!root) return -1;
    cJSON* system = cJSON_GetObjectItemCaseSensitive(root, "system");
    // A body without "system" gets no signature fields, though time, nonce and sign are still
    // recorded in req. cJSON appends without looking for an existing name, so signing the same
    // body twice would duplicate the fields; QZOpenApi_request rebuilds the body each time.
    if (cJSON_IsObject(system)) {
        ok = cJSON_AddStringToObject(system, "time", timeText) && cJSON_AddStringToObject(system, "nonce", nonce) &&
             cJSON_AddStringToObject(system, "sign", sign);
    }
    char* body = ok ? cJSON_Print(root) : nullptr;
    cJSON_Delete(root);
    char* timeCopy = qz_strdup(timeText);
    char* nonceCopy = qz_strdup(nonce);
    char* signCopy = qz_strdup(sign);
    // The copies are made before req is touched, so running out of memory cannot leave it with a
    // new time and an old signature.
    if (!body || !timeCopy || !nonceCopy || !signCopy) {
        qz_free(body);
        qz_free(timeCopy);
        qz_free(nonceCopy);
        qz_free(signCopy);
        return -1;
    }
    replaceText(&req->time, timeCopy);
    replaceText(&req->nonce, nonceCopy);
    replaceText(&req->sign, signCopy);
    replaceText(&req->body, body);
    return 0;
}

}  // namespace QZOpenApi
