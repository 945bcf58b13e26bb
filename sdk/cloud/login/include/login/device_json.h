// The device descriptions the login manager takes: one JSON object
// {"Sn", "Type", "Port", "User", "Pwd"} or, for lists, an array of them
// (with "extP2PInfo" [{"dstPort"}...] for further ports). A missing or
// mistyped member reads as 0 or an empty text.
#ifndef LOGIN_DEVICE_JSON_H
#define LOGIN_DEVICE_JSON_H

#include <string>
#include <vector>

#include "login/device_connect.h"

namespace Json {
class Value;
}

namespace Korvex {
namespace QZCommon {

// Strict JSON; false on a syntax error.
bool parseDeviceJson(const std::string& text, Json::Value& out);

enum DeviceJsonResult { kDeviceJsonOk = 0, kDeviceJsonParseFailed = -1, kDeviceJsonEmpty = -2 };

// One description (getters): kDeviceJsonEmpty for anything but a non-empty
// object.
int readDevice(const std::string& text, DeviceInfo& out);

// A list (addDevices): kDeviceJsonEmpty for anything but a non-empty array.
// Elements that are not objects, have a type other than 0 and 1, no serial,
// or (type 0) no user or password are skipped with a log line.
int readDeviceList(const std::string& text, std::vector<DeviceInfo>& out);

}  // namespace QZCommon
}  // namespace Korvex

#endif
