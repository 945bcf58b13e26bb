// What the login manager does for a device-library device, for suites that
// run before it lands: a login straight to the described port on 127.0.0.1
// through the device network library. Hand it to the login fake
// (qzfake::setNetSDKLogin).
#ifndef TESTSUPPORT_DEVICE_LOGIN_H
#define TESTSUPPORT_DEVICE_LOGIN_H

#include <json/json.h>

#include <sstream>
#include <string>

#include "kxnetsdk/kxnetsdk.h"

namespace testsupport {

// The login handle, or 0. deviceJson: "Port", "User", "Pwd".
inline int loginThroughDeviceLibrary(const std::string& deviceJson, int)
{
    Json::Value d;
    Json::CharReaderBuilder b;
    std::string errors;
    std::istringstream in(deviceJson);
    if (!Json::parseFromStream(b, in, &d, &errors) || !d.isObject()) return 0;
    KX_DEVICE_INFO info;
    int error = 0;
    return static_cast<int>(CLIENT_Login("127.0.0.1", d["Port"].asInt(), d["User"].asString().c_str(),
                                         d["Pwd"].asString().c_str(), &info, &error));
}

}  // namespace testsupport

#endif
