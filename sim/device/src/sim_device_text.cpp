/*
 * Takes the device's text from its JSON definition: the first non-empty string among SerialNumber
 * and Device, leaving text untouched when neither has one.
 */
#include <json/value.h>

#include <string>

namespace qzsim {
namespace simdev {

bool simDeviceText(const Json::Value& definition, std::string& text)
{
    for (const char* key : {"SerialNumber", "Device"}) {
        const Json::Value& value = definition[key];
        if (value.isString() && !value.asString().empty()) {
            text = value.asString();
            return true;
        }
    }
    return false;
}

}  // namespace simdev
}  // namespace qzsim
