/*
 * Checks both ways text enters the kit log under "RTSP", a direct call of the callback and the
 * toolkit's SVR_ macros after setupRtspToolkitLog, by matching "module|LEVEL|" prefixes and
 * message text in the capture.
 */
#include "rtspplayer/rtsp_log.h"

#include <gtest/gtest.h>

#include <string>

#include "sdklog/sdk_log.h"
#include "streamsvr/svrlog.h"
#include "testsupport/kit_log_capture.h"

namespace {

TEST(RtspLog, NullTextIsRefused) { EXPECT_EQ(-1, rtspLogCallBack(nullptr)); }

TEST(RtspLog, CallBackWritesUnderRtspAtDebug)
{
    testsupport::KitLogCapture kit;
    EXPECT_EQ(0, rtspLogCallBack("from a player\r\n"));
    EXPECT_EQ(1, kit.count("RTSP|DEBUG|")) << kit.text();
    EXPECT_TRUE(kit.contains("from a player")) << kit.text();
}

// Each toolkit line reaches the kit log once, under "RTSP" and at its own
// level, and never the program's standard streams.
TEST(RtspLog, ToolkitLinesReachTheKitLogUnderRtspOnceAtTheirLevel)
{
    setupRtspToolkitLog(false);
    testsupport::KitLogCapture kit;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    SVR_ERR("describe failed %d\n", 454);
    SVR_INFO("describe answered %d\n", 200);
    SVR_DEBUG("level 2 passes\n");
    // Fetching the text also ends the capture, so later failure messages print normally.
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // Three in all and one per level: a line written twice or at a wrong level breaks a count.
    EXPECT_EQ(3, kit.count("RTSP|")) << kit.text();
    EXPECT_EQ(1, kit.count("RTSP|ERROR|")) << kit.text();
    EXPECT_EQ(1, kit.count("RTSP|INFOF|")) << kit.text();
    EXPECT_EQ(1, kit.count("RTSP|DEBUG|")) << kit.text();
    EXPECT_TRUE(kit.contains("describe failed 454")) << kit.text();
    EXPECT_TRUE(kit.contains("describe answered 200")) << kit.text();
    EXPECT_TRUE(kit.contains("level 2 passes")) << kit.text();

    // The kit log's threshold for the module applies.
    const int before = log_get_level("RTSP");
    // A threshold of SDK_LOG_DEBUG drops DEBUG lines themselves, while INFO still passes.
    log_set_level(SDK_LOG_DEBUG, "RTSP");
    kit.clear();
    SVR_DEBUG("now filtered\n");
    SVR_INFO("still written\n");
    EXPECT_FALSE(kit.contains("now filtered")) << kit.text();
    EXPECT_TRUE(kit.contains("still written")) << kit.text();
    // The level outlives this test, so it is put back for whatever runs next in the process.
    log_set_level(before, "RTSP");
}

}  // namespace
