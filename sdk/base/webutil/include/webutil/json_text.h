// JSON text in and out for the kit's HTTP clients (jsoncpp underneath).
#ifndef WEBUTIL_JSON_TEXT_H
#define WEBUTIL_JSON_TEXT_H

#include <cstddef>
#include <string>

namespace Json {
class Value;
}

namespace Korvex {
namespace QZCommon {

// Reads text into *root; false when it is no JSON. jsoncpp throws on nesting
// beyond its limit and on some conversions: here that is a failed parse,
// never an exception out of the caller's thread.
bool parseJson(const char* text, size_t length, Json::Value* root);
inline bool parseJson(const std::string& text, Json::Value* root)
{
    return parseJson(text.data(), text.size(), root);
}

// The value as one line of text, without indentation.
std::string compactJson(const Json::Value& value);

}  // namespace QZCommon
}  // namespace Korvex

#endif
