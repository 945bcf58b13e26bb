/*
 * Checks the JSON helpers in both directions: text that must parse or be refused with false, and a
 * value that must serialise to one exact string and parse back to an equal value.
 */
#include <gtest/gtest.h>

#include <json/json.h>

#include <string>

#include "webutil/json_text.h"

using Korvex::QZCommon::compactJson;
using Korvex::QZCommon::parseJson;

namespace {

TEST(JsonText, ParsesAnswersAndRefusesWhatIsNoJson)
{
    Json::Value root;
    ASSERT_TRUE(parseJson("{\"code\": 0, \"data\": {\"url\": \"u\"}}", &root));
    EXPECT_EQ(0, root["code"].asInt());
    EXPECT_EQ("u", root["data"]["url"].asString());
    for (const char* bad : {"", "{", "{\"a\":}", "not json"}) {
        Json::Value out;
        EXPECT_FALSE(parseJson(bad, &out)) << bad;
    }
}

// jsoncpp throws past its nesting limit; the caller sees a failed parse.
TEST(JsonText, NestingBeyondTheLimitIsAFailedParseNotAnException)
{
    // The brackets balance, so depth alone is the reason for refusal.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    Json::Value root;
    EXPECT_NO_THROW(EXPECT_FALSE(parseJson(deep, &root)));
}

TEST(JsonText, CompactIsOneLineWithoutIndentation)
{
    Json::Value root(Json::objectValue);
    root["a"] = Json::Value(Json::arrayValue);
    root["a"].append(1);
    root["a"].append("x");
    root["b"] = Json::Value(Json::objectValue);
    root["b"]["c"] = true;
    // jsoncpp keeps object members sorted by key, so a precedes b whatever the order of insertion,
    // and the exact text can be compared.
    EXPECT_EQ("{\"a\":[1,\"x\"],\"b\":{\"c\":true}}", compactJson(root));
    Json::Value back;
    ASSERT_TRUE(parseJson(compactJson(root), &back));
    EXPECT_EQ(root, back);
}

}  // namespace
