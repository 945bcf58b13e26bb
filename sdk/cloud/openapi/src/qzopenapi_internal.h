// Internals shared by the engine's sources and its tests.
#pragma once

#include <string>

#include "openapi/qzopenapi.h"

namespace QZOpenApi {

// Copies of the process-wide identity; false when none is set.
bool processAppId(std::string* out);
bool processAppSecret(std::string* out);

// One exchange of a built client request: build, sign (time null: now), send,
// split the reply. 0 or -1.
int QZOpenApi_request(qzopenapi_client* client, qzopenapi_request* req, qzopenapi_response* resp, int timeout,
                      const char* time);

}  // namespace QZOpenApi
