// The process-wide adaptive-sending switches per channel and stream, as the
// loader last took them from the device's configuration; server sessions
// read them for the stream they send.
#pragma once

#include <memory>

#include "rtspsvr_config/config_items.h"

namespace Korvex {
namespace StreamApp {

typedef std::shared_ptr<const CNetAutoAdaptorConfig> NetAutoAdaptorConfigPtr;

// Null until the first publication. Any thread.
NetAutoAdaptorConfigPtr currentNetAutoAdaptorConfig();
void publishNetAutoAdaptorConfig(const NetAutoAdaptorConfigPtr& config);

}  // namespace StreamApp
}  // namespace Korvex
