/*
 * Supplies what the request and response kinds have in common, and defines the kinds themselves. A
 * request head gets its fixed texts from qzopenapi_request_init_head and is signed through
 * qzopenapi_sign_op; a reply head can be deep-copied. Heads own their texts, so the free functions
 * reset each pointer after releasing it. The describe functions tie struct offsets to JSON names,
 * and the QZOPENAPI_KIND lines join a name, method and path to a params struct, a data struct and
 * their descriptions.
 */
#include "openapi/qzopenapi_kinds.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "openapi/kind_template.h"

namespace QZOpenApi {

// An owned text added to the request head must be listed here too, or it leaks.
void qzopenapi_request_free_texts(qzopenapi_request* req) {
    char** texts[] = {&req->name, &req->method,     &req->http_method,  &req->path,
                      &req->content_type, &req->body, &req->printed_params, &req->request_id,
                      &req->time, &req->nonce, &req->sign};
    for (char** t : texts) {
        qz_free(*t);
        *t = nullptr;
    }
}

void qzopenapi_response_free_texts(qzopenapi_response* resp) {
    char** texts[] = {&resp->headers, &resp->reason, &resp->body, &resp->id, &resp->code, &resp->msg};
    for (char** t : texts) {
        qz_free(*t);
        *t = nullptr;
    }
}

int qzopenapi_response_copy_head(qzopenapi_response* dst, const qzopenapi_response* src) {
    if (!dst || !src) return -1;
    // Without this check the next step would free the very texts that are to be copied.
    if (dst == src) return 0;
    // Must precede the struct assignment, which overwrites dst's pointers. That assignment brings
    // over the plain values but also src's text pointers, so each of them is replaced by a copy
    // below; one left out would be freed by both heads.
    qzopenapi_response_free_texts(dst);
    *dst = *src;
    dst->headers = qz_strdup(src->headers);
    dst->reason = qz_strdup(src->reason);
    dst->id = qz_strdup(src->id);
    dst->code = qz_strdup(src->code);
    dst->msg = qz_strdup(src->msg);
    dst->body = nullptr;
    if (src->body) {
        // The body may hold NUL bytes: copy by length.
        const size_t n = src->body_length > 0 ? static_cast<size_t>(src->body_length) : 0;
        dst->body = static_cast<char*>(std::malloc(n + 1));
        if (dst->body) {
            if (n) std::memcpy(dst->body, src->body, n);
            dst->body[n] = '\0';
        }
    }
    // A null copy counts as a failure only where src has a text.
    const bool ok = (!src->headers || dst->headers) && (!src->reason || dst->reason) && (!src->id || dst->id) &&
                    (!src->code || dst->code) && (!src->msg || dst->msg) && (!src->body || dst->body);
    return ok ? 0 : -1;
}

// Overwrites the pointers without freeing them, so the head must not hold texts yet. After -1 some
// may be set and are still the caller's to free.
int qzopenapi_request_init_head(qzopenapi_request* req, const char* name, const char* method, const char* path) {
    req->name = qz_strdup(name);
    req->method = qz_strdup(method);
    req->http_method = qz_strdup("POST");
    req->path = qz_str_append(nullptr, path);
    req->content_type = qz_strdup("application/json");
    return req->name && req->method && req->http_method && req->path && req->content_type ? 0 : -1;
}

int qzopenapi_sign_op(qzopenapi_request* req, const char* app_id, const char* app_secret, const char* time) {
    return qzopenapi_request_sign(req, app_id, app_secret, time);
}

namespace {

// A kind without parameters still sends one field: its params read {"_nouse":0}.
void describeNoUse(field_table* t) { field_table_add(t, offsetof(qzopenapi_NoUse, _nouse), FIELD_INT, "_nouse", 0); }
void describeAccount(field_table* t) {
    field_table_add(t, offsetof(qzopenapi_Account, account), FIELD_TEXT, "account", 0);
}
void describePhone(field_table* t) { field_table_add(t, offsetof(qzopenapi_Phone, phone), FIELD_TEXT, "phone", 0); }
void describePhoneSms(field_table* t) {
    field_table_add(t, offsetof(qzopenapi_PhoneSms, phone), FIELD_TEXT, "phone", 0);
    field_table_add(t, offsetof(qzopenapi_PhoneSms, smsCode), FIELD_TEXT, "smsCode", 0);
}
void describeAccessToken(field_table* t) {
    field_table_add(t, offsetof(qzopenapi_AccessTokenData, accessToken), FIELD_TEXT, "accessToken", 0);
}
void describeUserToken(field_table* t) {
    field_table_add(t, offsetof(qzopenapi_UserTokenData, userToken), FIELD_TEXT, "userToken", 0);
}

}  // namespace

// The first argument becomes part of the generated names, case included: userBindSms yields
// qzopenapi_api_init_userBindSmsRequest.
QZOPENAPI_KIND(AccessToken, "AccessToken", "accessToken", "/openapi/accessToken", qzopenapi_NoUse,
               qzopenapi_AccessTokenData, describeNoUse, describeAccessToken)
QZOPENAPI_KIND(UserBind, "UserBind", "userBind", "/openapi/userBind", qzopenapi_PhoneSms, qzopenapi_NoUse,
               describePhoneSms, describeNoUse)
QZOPENAPI_KIND(UserBindNoVerify, "UserBindNoVerify", "userBindNoVerify", "/openapi/userBindNoVerify",
               qzopenapi_Account, qzopenapi_NoUse, describeAccount, describeNoUse)
QZOPENAPI_KIND(userBindSms, "userBindSms", "userBindSms", "/openapi/userBindSms", qzopenapi_Phone,
               qzopenapi_NoUse, describePhone, describeNoUse)
QZOPENAPI_KIND(UserToken, "UserToken", "userToken", "/openapi/userToken", qzopenapi_Phone,
               qzopenapi_UserTokenData, describePhone, describeUserToken)
QZOPENAPI_KIND(UserTokenByAccount, "UserTokenByAccount", "userTokenByAccount", "/openapi/userTokenByAccount",
               qzopenapi_Account, qzopenapi_UserTokenData, describeAccount, describeUserToken)

}  // namespace QZOpenApi
