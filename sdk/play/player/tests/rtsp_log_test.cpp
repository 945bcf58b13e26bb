/*
 * Checks that text logged with the toolkit's SVR macros reaches stdout through the SDK log under
 * the RTSP module, and that null text returns -1.
 */
#include "player/rtsp_log.h"

#include <gtest/gtest.h>

#include <string>

#include "sdklog/sdk_log.h"
#include "streamsvr/svrlog.h"

namespace {

TEST(RtspLog, NullTextIsRefused) { EXPECT_EQ(-1, rtspLogCallBack(nullptr)); }

TEST(RtspLog, ToolkitLinesReachTheSdkLogUnderRtsp)
{
    setupRtspToolkitLog(false);
    testing::internal::CaptureStdout();
    SVR_INFO("describe answered %d\n", 200);
    SVR_DEBUG("level 2 passes\n");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("RTSP|DEBUG|")) << out;
    EXPECT_NE(std::string::npos, out.find("describe answered 200")) << out;
    EXPECT_NE(std::string::npos, out.find("level 2 passes")) << out;

    // The SDK log's threshold for the module still applies.
    const int before = log_get_level("RTSP");
    // A threshold of DEBUG itself must already hide the SVR_INFO line.
    log_set_level(SDK_LOG_DEBUG, "RTSP");
    testing::internal::CaptureStdout();
    SVR_INFO("now filtered\n");
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string::npos, out.find("now filtered")) << out;
    // EXPECT failures don't return, so the saved level is restored even after one.
    log_set_level(before, "RTSP");
}

}  // namespace
