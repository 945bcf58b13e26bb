/*
 * Gives the same text to the single-device reader and to the list reader, and traps when a device
 * they accept breaks the port, type or login rules checked below.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "login/device_json.h"
#include "sdklog/sdk_log.h"

using namespace Korvex::QZCommon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        log_set_level(0, "LoginManager");
        return true;
    }();
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    DeviceInfo one;
    if (readDevice(text, one) == kDeviceJsonOk) {
        if (one.streamPort < 0 || one.streamPort > 65535) __builtin_trap();
    }
    std::vector<DeviceInfo> list;
    if (readDeviceList(text, list) == kDeviceJsonOk) {
        for (const DeviceInfo& d : list) {
            if (d.sn.empty() || (d.type != 0 && d.type != 1)) __builtin_trap();
            // Type 0 must carry both a user and a password; type 1 may lack either.
            if (d.type == 0 && (d.user.empty() || d.pwd.empty())) __builtin_trap();
            if (d.streamPort < 0 || d.streamPort > 65535) __builtin_trap();
        }
    } else if (!list.empty()) {
        // A refused text must leave the list empty, with no devices from a partial read.
        __builtin_trap();
    }
    return 0;
}
