/*
 * Turns a JSON camera description into a newly allocated camera object that the caller owns. The
 * text is parsed into a tree, its className picks the branch that allocates one camera type, and
 * the fields come from the nested object for that type. Settings common to all types are then
 * copied from the top level. Text that does not parse or a class name with no branch gives a
 * logged error and null, while missing or mistyped fields only fall back to defaults.
 */
#include "player/camera.h"

#include <json/json.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "player_log.h"
#include "webutil/json_text.h"

namespace {

const char* const kCameraModule = "PlayerComponent";

// Members read leniently: a missing key, or one whose value cannot be taken
// as the wanted type, reads as empty text, false or 0. jsoncpp's as*()
// accessors throw on such values, so every read checks first.
const Json::Value& member(const Json::Value& object, const char* key)
{
    // Static because callers receive a reference to it, which must stay valid after the return.
    static const Json::Value none;
    // Guards find, which jsoncpp allows only on object or null values. It also lets lookups chain:
    // if "rtspCamera" is absent, its members are sought in the null value and each reads as its
    // default, so a camera is still made.
    if (!object.isObject()) {
        return none;
    }
    const Json::Value* found = object.find(key, key + std::char_traits<char>::length(key));
    return found != nullptr ? *found : none;
}

// Numbers and booleans are turned into text, so a loginHandle written as 12 or as "12" reads the
// same. Arrays and objects read as empty.
std::string readString(const Json::Value& object, const char* key)
{
    const Json::Value& value = member(object, key);
    if (value.isString() || value.isBool() || value.isNumeric()) {
        return value.asString();
    }
    return std::string();
}

bool readBool(const Json::Value& object, const char* key)
{
    const Json::Value& value = member(object, key);
    if (value.isBool() || value.isNumeric()) {
        return value.asBool();
    }
    return false;
}

int readInt(const Json::Value& object, const char* key)
{
    const Json::Value& value = member(object, key);
    if (value.isNumeric() || value.isBool()) {
        // asInt throws outside the int range, so 3000000000 reads as 0, while 2.9 is in range and
        // is cut to 2. Quoted numbers never get here and read as 0.
        if (value.isConvertibleTo(Json::intValue)) {
            return value.asInt();
        }
    }
    return 0;
}

float readFloat(const Json::Value& object, const char* key)
{
    const Json::Value& value = member(object, key);
    if (value.isNumeric() || value.isBool()) {
        return value.asFloat();
    }
    return 0.0f;
}

// The C library's atoi as glibc defines it, (int)strtol(text, NULL, 10),
// without its undefined overflow: the value saturates at the long range and
// is then cut to 32 bits.
int atoiText(const std::string& text)
{
    // Parsing stops at the first non-digit, so "12ab" gives 12 and text without a leading number
    // gives 0. "4294967297" keeps its low 32 bits and becomes 1; a value past the positive limit
    // saturates and becomes -1.
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<int>(static_cast<unsigned int>(static_cast<unsigned long long>(value)));
}

// Hands back the handle's original text beside the parsed number, because the callers build
// keyText from the text. "012" and "12" thus give equal loginHandle values but different keys.
void readDirectBase(CDirectBaseCamera& camera, const Json::Value& object, std::string& handleText)
{
    handleText = readString(object, "loginHandle");
    camera.loginHandle = atoiText(handleText);
    camera.channel = readInt(object, "channel");
    camera.streamType = readInt(object, "streamType");
}

CCamera* readCamera(const std::string& className, const Json::Value& root)
{
    if (className == "RTSPCamera") {
        const Json::Value& object = member(root, "rtspCamera");
        auto* camera = new CRTSPCamera;
        camera->rtspURL = readString(object, "rtspURL");
        camera->isPlayBack = readBool(object, "isPlayBack");
        camera->isEncrypt = readBool(object, "isEncrypt");
        camera->psk = readString(object, "psk");
        camera->startTime = readFloat(object, "startTime");
        return camera;
    }
    if (className == "FileCamera") {
        auto* camera = new CFileCamera;
        camera->filePath = readString(member(root, "fileCamera"), "filePath");
        return camera;
    }
    if (className == "CloudCamera") {
        const Json::Value& object = member(root, "cloudCamera");
        auto* camera = new CCloudCamera;
        camera->m3uUrl = readString(object, "m3uUrl");
        camera->slicePrefix = readString(object, "slicePrefix");
        camera->decryptKey = readString(object, "decryptKey");
        camera->needDecrypt = readBool(object, "needDecrypt");
        // Read as an int, so 12.5 becomes 12 here, whereas the RTSP start time above keeps its
        // fraction.
        camera->startTime = readInt(object, "startTime");
        camera->timeout = readInt(object, "timeout");
        camera->iProtoType = readInt(object, "iProtoType");
        camera->extraInfo = readString(object, "extraInfo");
        camera->token = readString(object, "token");
        return camera;
    }
    char key[1024];
    if (className == "DirectRTCamera") {
        auto* camera = new CDirectRTCamera;
        std::string handleText;
        readDirectBase(*camera, member(root, "directRTCamera"), handleText);
        // Handle "12", channel 1 and stream type 0 give "[DirectRTCamera][12][1][0]".
        std::snprintf(key, sizeof(key), "[%s][%s][%d][%d]", "DirectRTCamera", handleText.c_str(), camera->channel,
                      camera->streamType);
        camera->keyText = key;
        return camera;
    }
    if (className == "DirectPBCamera") {
        const Json::Value& object = member(root, "directPBCamera");
        auto* camera = new CDirectPBCamera;
        std::string handleText;
        readDirectBase(*camera, object, handleText);
        camera->startTime = readInt(object, "startTime");
        camera->endTime = readInt(object, "endTime");
        camera->recordType = readInt(object, "recordType");
        // The time range and record type are part of the key, so two recordings of one channel
        // with different ranges get different keys.
        std::snprintf(key, sizeof(key), "[%s][%s][%d][%d][%d][%d][%d]", "DirectPBCamera", handleText.c_str(),
                      camera->channel, camera->streamType, camera->startTime, camera->endTime, camera->recordType);
        camera->keyText = key;
        return camera;
    }
    // Nothing has been allocated when no branch matched, so the caller has only to log the name.
    return nullptr;
}

std::string handleAsPointer(int handle)
{
    char text[32];
    // Widening through intptr_t gives the integer pointer size before the cast. The exact text of
    // %p depends on the C library.
    std::snprintf(text, sizeof(text), "%p", reinterpret_cast<void*>(static_cast<intptr_t>(handle)));
    return text;
}

}  // namespace

std::string CDirectRTCamera::getDescription()
{
    // Labels and values are joined without separators: channel 1 and stream type 0 end the text as
    // "channel:1streamType0".
    return "loginHandle" + handleAsPointer(loginHandle) + "channel:" + std::to_string(channel) + "streamType" +
           std::to_string(streamType);
}

std::string CDirectPBCamera::getDescription()
{
    return "loginHandle" + handleAsPointer(loginHandle) + "channel:" + std::to_string(channel) + "beginTime:" +
           std::to_string(startTime) + "endTime" + std::to_string(endTime) + "recordType" +
           std::to_string(recordType);
}

CCamera* CCameraFactory::createCamera(const char* cameraJson)
{
    // Must come before the length is taken, which would read through the null pointer.
    if (cameraJson == nullptr) {
        PLAYER_LOG(SDK_LOG_ERROR, kCameraModule, "NativeHelper parse failed\r\n");
        return nullptr;
    }
    return createCamera(cameraJson, std::char_traits<char>::length(cameraJson));
}

CCamera* CCameraFactory::createCamera(const char* data, size_t length)
{
    Json::Value root;
    if (data == nullptr || !Korvex::QZCommon::parseJson(data, length, &root)) {
        PLAYER_LOG(SDK_LOG_ERROR, kCameraModule, "NativeHelper parse failed\r\n");
        return nullptr;
    }

    // A root that is not an object reads as an empty class name and so ends in the error branch
    // below.
    std::string className = readString(root, "className");
    CCamera* camera = readCamera(className, root);
    if (camera == nullptr) {
        PLAYER_LOG(SDK_LOG_ERROR, kCameraModule, "className[%s] undefine!\r\n", className.c_str());
        return nullptr;
    }
    camera->useMiniMemory = readBool(root, "useMiniMemory");
    camera->isEnableLargePicAdjustment = readBool(root, "isEnableLargePicAdjustment");
    camera->context = readString(root, "context");
    camera->streamSaveDirectory = readString(root, "streamSaveDirectory");
    return camera;
}
