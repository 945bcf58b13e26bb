/*
 * Gives every modifier operation a base version that fails through one helper, which sets the last
 * error and returns false. A concrete modifier therefore overrides only what it offers. Arguments
 * are left untouched, so count keeps its input value after an unsupported getSsrc.
 */
#include "streamapp_modifier/stream_modifier.h"

#include "component/errors.h"
#include "infra/error.h"

namespace Korvex {
namespace StreamApp {

namespace {

bool unsupported()
{
    Ravud::setLastError(Component::errNotSupported);
    return false;
}

}  // namespace

bool IStreamModifier::init(const NotifyProc&)
{
    return unsupported();
}

bool IStreamModifier::initSdp(StreamSvr::CSdpParser&)
{
    return unsupported();
}

bool IStreamModifier::getSsrc(uint32_t*, int&)
{
    return unsupported();
}

bool IStreamModifier::modify(int, StreamSvr::CMediaFrame&, StreamSvr::CMediaFrame&)
{
    return unsupported();
}

bool IStreamModifier::modifyReceived(int, StreamSvr::CMediaFrame&, StreamSvr::CMediaFrame&)
{
    return unsupported();
}

bool IStreamModifier::deinit()
{
    return unsupported();
}

}  // namespace StreamApp
}  // namespace Korvex
