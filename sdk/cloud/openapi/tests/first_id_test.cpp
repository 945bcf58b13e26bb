// Alone in its process, so the request counter starts fresh.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include "openapi/qzopenapi_kinds.h"

using namespace QZOpenApi;

TEST(RequestId, FirstRequestOfAProcessIsZeroThenOne) {
    const char* want[] = {"0", "1"};
    for (const char* id : want) {
        auto* req = qzopenapi_api_init_AccessTokenRequest();
        ASSERT_EQ(0, req->base.op_build(&req->base, "1.0", "a"));
        EXPECT_STREQ(id, req->base.request_id);
        cJSON* root = cJSON_Parse(req->base.body);
        const cJSON* bodyId = cJSON_GetObjectItemCaseSensitive(root, "id");
        ASSERT_TRUE(cJSON_IsString(bodyId));  // a JSON string, not a number
        EXPECT_STREQ(id, bodyId->valuestring);
        cJSON_Delete(root);
        req->base.op_free(&req->base);
    }
}
