/*
 * Finds the registered "Local" sender factory through the component system; the availability
 * answer is fixed at the first call, while each sender is made through a new lookup and may be
 * null even after a true answer.
 */
#include "rtspsvr_tcp/sender_factory_lookup.h"

#include <mutex>

#include "component/component.h"
#include "streamsvr_mediasession/sender_factory.h"
#include "varedovuradi/media_buffer.h"

namespace Korvex {
namespace StreamApp {

namespace {

Component::TComPtr<StreamSvr::ISenderCreateFactory> lookUp() {
    return Component::createComponentObject<StreamSvr::ISenderCreateFactory>(Component::ClassID("Local"),
                                                                             Component::defaultServerInfo());
}

}  // namespace

bool sender_factory_available() {
    static std::once_flag once;
    static bool available = false;
    // Concurrent first callers wait here until the answer is written.
    std::call_once(once, [] { available = !lookUp().empty(); });
    return available;
}

VarEdovuradi::CMediaStreamSender* create_outside_sender() {
    Component::TComPtr<StreamSvr::ISenderCreateFactory> factory = lookUp();
    return factory ? factory->createSender() : nullptr;
}

}  // namespace StreamApp
}  // namespace Korvex
