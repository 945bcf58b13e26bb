/*
 * Supplies the fallback bodies for the device interfaces' methods that are not pure virtual. They
 * all go through unsupported() and ignore their arguments, so an output reference keeps whatever
 * the caller had put in it. Pure virtual methods such as getConfig get no body here and must be
 * implemented by the component.
 */
#include "devicecomponents/device_components.h"

#include "infra/error.h"

namespace Korvex {
namespace {

// Answers false so that a bool method can record the error and fail in a single return statement.
bool unsupported()
{
    Ravud::setLastError(Component::errNotSupported);
    return false;
}

}  // namespace

namespace Manager {

bool IConfigManager::getDefault(const char*, Json::Value&) { return unsupported(); }
bool IConfigManager::setDefault(const char*, const Json::Value&) { return unsupported(); }
bool IConfigManager::attach(const char*, const UpdateProc&) { return unsupported(); }
bool IConfigManager::detach(const char*, const UpdateProc&) { return unsupported(); }
bool IConfigManager::attachVerify(const char*, const VerifyProc&) { return unsupported(); }
bool IConfigManager::detachVerify(const char*, const VerifyProc&) { return unsupported(); }
bool IConfigManager::readConfig(const char*, Json::Value&) { return unsupported(); }

bool IMagicBox::getProductDefinition(const char*, Json::Value&) { return unsupported(); }
bool IMagicBox::getDeviceClass(std::string&) { return unsupported(); }
bool IMagicBox::getDeviceText(std::string&) { return unsupported(); }

}  // namespace Manager

namespace Media {

// counts is not written, so a caller may read it only after a true result.
bool ILogicDeviceManager::getChannelCounts(LogicChannelCounts&) { return unsupported(); }
bool ILogicDeviceManager::getLogicChannel(int, Json::Value&) { return unsupported(); }

bool IDevVideoEnc::getTemporaryFormat(Json::Value&) { return unsupported(); }
bool IDevVideoEnc::setTemporaryFormat(const Json::Value&) { return unsupported(); }
bool IDevVideoEnc::restorePresetFormat() { return unsupported(); }
bool IDevVideoEnc::start(const EncodeProc&) { return unsupported(); }
bool IDevVideoEnc::stop(const EncodeProc&) { return unsupported(); }
// The call is made for the error it sets; its result is false, so the answer is 0, which promises
// no key frame.
int IDevVideoEnc::setIFrame() { return unsupported() ? 1 : 0; }

bool IDevAudioEnc::start(const EncodeProc&) { return unsupported(); }
bool IDevAudioEnc::stop(const EncodeProc&) { return unsupported(); }

bool IEncode::getConfigCaps(int, int, const Json::Value&, Json::Value&) { return unsupported(); }
bool IEncode::getConfig(int, Json::Value&) { return unsupported(); }
bool IEncode::attachRealEncodeProc(const RealEncodeProc&) { return unsupported(); }
bool IEncode::detachRealEncodeProc(const RealEncodeProc&) { return unsupported(); }

IAudioDecDevice* IAudioDec::createDecoder(int, int, const DecodeProc&)
{
    // The false result is dropped because the null pointer reports the failure; callers must test
    // for null before using the device.
    unsupported();
    return nullptr;
}
// With no return value, the last error is the only sign that nothing was done.
void IAudioDec::destroyDecoder(int, int) { unsupported(); }

}  // namespace Media
}  // namespace Korvex
