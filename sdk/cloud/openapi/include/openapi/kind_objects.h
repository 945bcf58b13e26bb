// Declares the request and response objects of one kind and their
// constructors: qzopenapi_<K>Request {base, params}, qzopenapi_<K>Response
// {base, data}, qzopenapi_api_init_<K>Request() and ..._<K>Response().
// Expand it inside the namespace that holds the kind.
#pragma once

#include "openapi/qzopenapi.h"

#define QZOPENAPI_KIND_OBJECTS(K, P, D)                                                \
    struct qzopenapi_##K##Request { qzopenapi_request base; P params; };               \
    struct qzopenapi_##K##Response { qzopenapi_response base; D data; };               \
    qzopenapi_##K##Request* qzopenapi_api_init_##K##Request();                         \
    qzopenapi_##K##Response* qzopenapi_api_init_##K##Response();
