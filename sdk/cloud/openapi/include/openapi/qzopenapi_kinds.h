// The token and binding request kinds. Each constructor returns a new
// zero-filled object (null when out of memory); release it with its op_free.
// Parameter texts are heap texts (qz_strdup) that op_free releases; a text
// left null is sent as "".
#pragma once

#include "openapi/qzopenapi.h"
#include "openapi/kind_objects.h"

namespace QZOpenApi {

struct qzopenapi_NoUse { int _nouse; };  // "_nouse": 0 when a kind has nothing to send or read
struct qzopenapi_PhoneSms { char* phone; char* smsCode; };
struct qzopenapi_Account { char* account; };
struct qzopenapi_Phone { char* phone; };
struct qzopenapi_AccessTokenData { char* accessToken; };  // null when the reply lacks it
struct qzopenapi_UserTokenData { char* userToken; };      // null when the reply lacks it

QZOPENAPI_KIND_OBJECTS(AccessToken, qzopenapi_NoUse, qzopenapi_AccessTokenData)
QZOPENAPI_KIND_OBJECTS(UserBind, qzopenapi_PhoneSms, qzopenapi_NoUse)
QZOPENAPI_KIND_OBJECTS(UserBindNoVerify, qzopenapi_Account, qzopenapi_NoUse)
QZOPENAPI_KIND_OBJECTS(userBindSms, qzopenapi_Phone, qzopenapi_NoUse)
QZOPENAPI_KIND_OBJECTS(UserToken, qzopenapi_Phone, qzopenapi_UserTokenData)
QZOPENAPI_KIND_OBJECTS(UserTokenByAccount, qzopenapi_Account, qzopenapi_UserTokenData)

}  // namespace QZOpenApi
