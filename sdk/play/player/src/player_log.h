#ifndef PLAYER_SRC_PLAYER_LOG_H
#define PLAYER_SRC_PLAYER_LOG_H

#include "sdklog/sdk_log.h"

// A line of the player component under its own module name.
#define PLAYER_LOG(level, module, ...) log_print(__FILE__, __LINE__, __FUNCTION__, (level), (module), __VA_ARGS__)

#endif
