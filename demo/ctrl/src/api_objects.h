// A request and its response of one Open API kind, freed together on every
// path.
#pragma once

#include <QString>

#include "openapi/qzopenapi.h"

template <class Req, class Resp>
class ApiObjects {
public:
    ApiObjects(Req* (*makeRequest)(), Resp* (*makeResponse)()) : req(makeRequest()), resp(makeResponse()) {}
    ~ApiObjects()
    {
        if (req) {
            req->base.op_free(&req->base);
        }
        if (resp) {
            resp->base.op_free(&resp->base);
        }
    }
    ApiObjects(const ApiObjects&) = delete;
    ApiObjects& operator=(const ApiObjects&) = delete;
    bool ok() const { return req && resp; }

    Req* req;
    Resp* resp;
};

#define QZ_API_OBJECTS(var, K)                                                                        \
    ApiObjects<QZOpenApi::qzopenapi_##K##Request, QZOpenApi::qzopenapi_##K##Response> var(            \
        QZOpenApi::qzopenapi_api_init_##K##Request, QZOpenApi::qzopenapi_api_init_##K##Response)

// A heap copy the request object owns (UTF-8).
char* apiText(const QString& text);
// A reply's result code, "" when the reply had none.
inline QString replyCode(const QZOpenApi::qzopenapi_response* resp)
{
    return resp->code ? QString::fromUtf8(resp->code) : QString();
}
