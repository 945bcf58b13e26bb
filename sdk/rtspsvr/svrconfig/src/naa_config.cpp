#include "rtspsvr_svrconfig/naa_config.h"

#include <mutex>

namespace Korvex {
namespace StreamApp {

namespace {

// Made on first use and never destroyed, like the published record.
struct NaaSlot {
    std::mutex lock;
    NetAutoAdaptorConfigPtr config;
};

NaaSlot& naaSlot()
{
    static NaaSlot* slot = new NaaSlot;
    return *slot;
}

}  // namespace

NetAutoAdaptorConfigPtr currentNetAutoAdaptorConfig()
{
    NaaSlot& slot = naaSlot();
    std::lock_guard<std::mutex> guard(slot.lock);
    return slot.config;
}

void publishNetAutoAdaptorConfig(const NetAutoAdaptorConfigPtr& config)
{
    NaaSlot& slot = naaSlot();
    std::lock_guard<std::mutex> guard(slot.lock);
    slot.config = config;
}

}  // namespace StreamApp
}  // namespace Korvex
