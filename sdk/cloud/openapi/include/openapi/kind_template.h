// The machinery behind every request kind: lazily made field tables and the
// operations installed in request and response objects. A kind is a traits
// struct K with
//   using Params, Data;                         // the plain records
//   struct Request { qzopenapi_request base; Params params; };
//   struct Response { qzopenapi_response base; Data data; };
//   static constexpr const char* kName, *kMethod, *kPath;
//   static void describeParams(field_table*); static void describeData(field_table*);
// Tables are made once per kind (thread-safe) and kept for the process.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <type_traits>

#include "openapi/qzopenapi.h"

namespace QZOpenApi {

// Shared parts of the kinds' operations (qzopenapi_kinds.cpp).
void qzopenapi_request_free_texts(qzopenapi_request* req);
void qzopenapi_response_free_texts(qzopenapi_response* resp);
// Replaces dst's texts with copies of src's (operations too). 0 or -1.
int qzopenapi_response_copy_head(qzopenapi_response* dst, const qzopenapi_response* src);
int qzopenapi_request_init_head(qzopenapi_request* req, const char* name, const char* method, const char* path);
// The sign operation every kind installs.
int qzopenapi_sign_op(qzopenapi_request* req, const char* app_id, const char* app_secret, const char* time);

template <class K>
struct KindOps {
    using Request = typename K::Request;
    using Response = typename K::Response;
    static_assert(std::is_standard_layout<Request>::value && offsetof(Request, base) == 0, "head first");
    static_assert(std::is_standard_layout<Response>::value && offsetof(Response, base) == 0, "head first");

    static const field_table* paramsTable() {
        static field_table* const table = make(sizeof(typename K::Params), &K::describeParams);
        return table;
    }
    static const field_table* dataTable() {
        static field_table* const table = make(sizeof(typename K::Data), &K::describeData);
        return table;
    }

    static int build(qzopenapi_request* req, const char* version, const char* app_id) {
        auto* r = reinterpret_cast<Request*>(req);
        return qzopenapi_request_build_for(req, &r->params, paramsTable(), "T", version, app_id) ? 0 : -1;
    }
    static void freeRequest(qzopenapi_request* req) {
        if (!req) return;
        struct_free_fields(&reinterpret_cast<Request*>(req)->params, paramsTable());
        qzopenapi_request_free_texts(req);
        std::free(req);
    }
    static int parse(qzopenapi_response* resp) {
        return qzopenapi_response_parse(resp, &reinterpret_cast<Response*>(resp)->data, dataTable()) == 0 ? 0 : -1;
    }
    static int copy(qzopenapi_response* dst, const qzopenapi_response* src) {
        if (!dst || !src) return -1;
        auto* d = reinterpret_cast<Response*>(dst);
        struct_free_fields(&d->data, dataTable());
        if (qzopenapi_response_copy_head(dst, src) != 0) return -1;
        return struct_copy(&d->data, &reinterpret_cast<const Response*>(src)->data, dataTable());
    }
    static void freeResponse(qzopenapi_response* resp) {
        if (!resp) return;
        struct_free_fields(&reinterpret_cast<Response*>(resp)->data, dataTable());
        qzopenapi_response_free_texts(resp);
        std::free(resp);
    }

    static Request* newRequest() {
        if (!paramsTable()) return nullptr;
        auto* r = static_cast<Request*>(std::calloc(1, sizeof(Request)));
        if (!r) return nullptr;
        if (qzopenapi_request_init_head(&r->base, K::kName, K::kMethod, K::kPath) != 0) {
            freeRequest(&r->base);
            return nullptr;
        }
        r->base.op_build = &build;
        r->base.op_sign = &qzopenapi_sign_op;
        r->base.op_free = &freeRequest;
        return r;
    }
    static Response* newResponse() {
        if (!dataTable()) return nullptr;
        auto* r = static_cast<Response*>(std::calloc(1, sizeof(Response)));
        if (!r) return nullptr;
        r->base.op_parse = &parse;
        r->base.op_copy = &copy;
        r->base.op_free = &freeResponse;
        return r;
    }

private:
    static field_table* make(size_t size, void (*describe)(field_table*)) {
        field_table* t = field_table_new(static_cast<int>(size));
        if (t) describe(t);
        return t;
    }
};

}  // namespace QZOpenApi

// Defines kind K (declared with QZOPENAPI_KIND_OBJECTS): its name, API method,
// path, params and data records with the functions that describe them, and
// the two constructors. Expand it in a source file, inside the kind's namespace.
#define QZOPENAPI_KIND(K, NAME, METHOD, PATH, P, D, DESCRIBE_P, DESCRIBE_D)                                      \
    namespace {                                                                                                 \
    struct K##Kind {                                                                                            \
        using Params = P;                                                                                       \
        using Data = D;                                                                                         \
        using Request = qzopenapi_##K##Request;                                                                 \
        using Response = qzopenapi_##K##Response;                                                               \
        static constexpr const char* kName = NAME;                                                              \
        static constexpr const char* kMethod = METHOD;                                                          \
        static constexpr const char* kPath = PATH;                                                              \
        static void describeParams(field_table* t) { DESCRIBE_P(t); }                                           \
        static void describeData(field_table* t) { DESCRIBE_D(t); }                                             \
    };                                                                                                          \
    }                                                                                                           \
    qzopenapi_##K##Request* qzopenapi_api_init_##K##Request() { return KindOps<K##Kind>::newRequest(); }       \
    qzopenapi_##K##Response* qzopenapi_api_init_##K##Response() { return KindOps<K##Kind>::newResponse(); }
