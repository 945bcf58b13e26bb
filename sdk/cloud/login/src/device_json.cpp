/*
 * Turns JSON text about devices into DeviceInfo records. Both readers parse through
 * parseDeviceJson and build records with deviceOf, whose helpers turn a missing or wrongly typed
 * member into an empty string or 0. readDevice returns its record unchecked, so its callers test
 * the fields, while readDeviceList drops unusable entries itself.
 */
#include "login/device_json.h"

#include <json/json.h>

#include <memory>

#include "sdklog/sdk_log.h"

#define DEVJSON_LOG(level, ...) log_print(__FILE__, __LINE__, __FUNCTION__, (level), "LoginManager", __VA_ARGS__)

namespace Korvex {
namespace QZCommon {

namespace {

std::string textOf(const Json::Value& v, const char* name)
{
    const Json::Value& m = v[name];
    return m.isString() ? m.asString() : std::string();
}

// Negative numbers and numeric strings also read as 0, so callers cannot tell a bad value from an
// absent one.
unsigned uintOf(const Json::Value& v, const char* name)
{
    const Json::Value& m = v[name];
    return m.isUInt() ? m.asUInt() : 0u;
}

// A port beyond 16 bits reads as not given, never as a wrapped other port.
unsigned portOf(const Json::Value& v, const char* name)
{
    // Without the test, 70000 cast to 16 bits would become port 4464.
    const unsigned p = uintOf(v, name);
    return p <= 65535u ? p : 0u;
}

DeviceInfo deviceOf(const Json::Value& v)
{
    DeviceInfo d;
    d.sn = textOf(v, "Sn");
    d.type = static_cast<int32_t>(uintOf(v, "Type"));
    d.streamPort = static_cast<int32_t>(portOf(v, "Port"));
    d.user = textOf(v, "User");
    d.pwd = textOf(v, "Pwd");
    return d;
}

}  // namespace

bool parseDeviceJson(const std::string& text, Json::Value& out)
{
    Json::CharReaderBuilder builder;
    // strictMode rewrites the settings, so the nesting limit has to be set after it.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // Bounded nesting: a deep outside text must not exhaust the stack.
    builder.settings_["stackLimit"] = 64;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
    } catch (const Json::Exception&) {
        // The reader throws past its nesting limit.
        return false;
    }
}

int readDevice(const std::string& text, DeviceInfo& out)
{
    Json::Value v;
    if (!parseDeviceJson(text, v)) return kDeviceJsonParseFailed;
    if (!v.isObject() || v.size() == 0) return kDeviceJsonEmpty;
    out = deviceOf(v);
    return kDeviceJsonOk;
}

// An entry that fails a check is skipped without failing the list: the result is still
// kDeviceJsonOk, and out may have gained nothing. Records are appended to what out already holds.
int readDeviceList(const std::string& text, std::vector<DeviceInfo>& out)
{
    Json::Value list;
    if (!parseDeviceJson(text, list)) return kDeviceJsonParseFailed;
    if (!list.isArray() || list.size() == 0) return kDeviceJsonEmpty;
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const Json::Value& v = list[i];
        if (!v.isObject()) continue;
        DeviceInfo d = deviceOf(v);
        // An absent Type has already read as 0, so such an entry must carry User and Pwd to pass
        // the checks below.
        if (d.type != 0 && d.type != 1) {
            DEVJSON_LOG(SDK_LOG_ERROR, "device[%s] has a error device type[%d].\r\n", d.sn.c_str(), d.type);
            continue;
        }
        if (d.sn.empty()) {
            DEVJSON_LOG(SDK_LOG_ERROR, "CLoginManager::addDevices Json::Value[%d] Sn can't be null, Please Check \r\n",
                        static_cast<int>(i));
            continue;
        }
        if (d.type == 0 && (d.user.empty() || d.pwd.empty())) {
            DEVJSON_LOG(SDK_LOG_ERROR, "addDevices[%s] P2P user & pwd can't be null.\r\n", d.sn.c_str());
            continue;
        }
        const Json::Value& ext = v["extP2PInfo"];
        if (ext.isArray()) {
            for (Json::ArrayIndex k = 0; k < ext.size() && k < 10; ++k) {
                // Slot k follows the position in the array; an unusable entry leaves 0, which
                // CDeviceConnect::addDevices passes over. Entries past the tenth are ignored.
                d.extPorts[k] = ext[k].isObject() ? static_cast<uint16_t>(portOf(ext[k], "dstPort")) : 0;
            }
        }
        out.push_back(d);
    }
    return kDeviceJsonOk;
}

}  // namespace QZCommon
}  // namespace Korvex
