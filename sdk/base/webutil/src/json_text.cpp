/*
 * Converts between JSON text and jsoncpp values, with a reader or writer made for each call, so
 * calls share no state.
 */
#include "webutil/json_text.h"

#include <json/json.h>

#include <exception>
#include <memory>

namespace Korvex {
namespace QZCommon {

bool parseJson(const char* text, size_t length, Json::Value* root)
{
    try {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        // Plain syntax errors do not throw: parse answers false, and its description in errors is
        // dropped.
        return reader->parse(text, text + length, root, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

std::string compactJson(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

}  // namespace QZCommon
}  // namespace Korvex
