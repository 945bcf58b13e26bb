#include <gtest/gtest.h>
#include "streamapp_rtsp/RtspParser.h"
