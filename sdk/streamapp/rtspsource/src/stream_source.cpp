#include "streamapp_rtspsource/stream_source.h"

#include "component/errors.h"
#include "infra/error.h"

namespace Korvex {
namespace Stream {

namespace {

bool unsupported()
{
    Ravud::setLastError(Component::errNotSupported);
    return false;
}

}  // namespace

IStreamSource* IStreamSource::IFactory::create(int, int, const char*) { return nullptr; }
IStreamSource* IStreamSource::IFactory::create(const StreamSourceConfig&, const char*) { return nullptr; }
IStreamSource* IStreamSource::IFactory::create(const char*, const char*) { return nullptr; }
IStreamSource* IStreamSource::IFactory::create(const Json::Value&, const char*) { return nullptr; }

bool IStreamSource::start(const Proc&) { return unsupported(); }
bool IStreamSource::stop(const Proc&) { return unsupported(); }
bool IStreamSource::pause() { return unsupported(); }
bool IStreamSource::play() { return unsupported(); }
bool IStreamSource::setSpeed(float) { return unsupported(); }
bool IStreamSource::seekByPos(int64_t, int) { return unsupported(); }
bool IStreamSource::seekByTime(const Ravud::CTime&) { return unsupported(); }
bool IStreamSource::stepFrame() { return unsupported(); }
bool IStreamSource::getCurrentTime(Ravud::CTime&) { return unsupported(); }
bool IStreamSource::getSpeed(float&) { return unsupported(); }
bool IStreamSource::getLastError(int&) { return unsupported(); }
bool IStreamSource::setConfig(const StreamSourceConfig&) { return unsupported(); }
bool IStreamSource::seek(float, int) { return unsupported(); }
bool IStreamSource::forceIFrame() { return unsupported(); }
bool IStreamSource::limit(const Ravud::CTime&, const Ravud::CTime&) { return unsupported(); }
bool IStreamSource::getPacketType(int&) { return unsupported(); }
bool IStreamSource::getEncodeFormat(Json::Value&) { return unsupported(); }

}  // namespace Stream
}  // namespace Korvex
