// Live video end to end through the C interface from a device reached
// through the device network library: the Open API simulator describes a
// platform-0 device at the device simulator's port; the kit's login manager
// logs in through the library stand-in over a port of the tunnel stand-in; the
// device sends an ffmpeg-made H.264 clip at real-time pace and the play
// library stand-in decodes it into the application's window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "api/qzopensdk.h"
#include "devicesim_netsdk/net_device.h"
#include "kxnetsdk/kxnetsdk.h"
#include "testsupport/api_heard.h"
#include "testsupport/fake_tunnel.h"
#include "kxplay/kxplay.h"
#include "openapisim/https_simulator.h"
#include "sdklog/sdk_log.h"
#include "testsupport/files.h"
#include "testsupport/test_stream.h"
#include "testsupport/wait.h"

namespace {

using testsupport::waitUntil;

const int kIndex = 9;
const char kOpenApiClientType[] = "2";
const char kSafeCode[] = "qzlv";
const char kDevicePassword[] = "Dev1ce-Secret-77";
const int kFps = 25;
const char kServerData[] =
    "{\"servers\":[{\"host\":\"127.0.0.1\",\"port\":\"7000\",\"type\":\"p2p\"}],\"account\":\"acct\"}";

using namespace testsupport::heard;

struct Window {
    KxRenderSink sink{};
    std::atomic<int> frames{0};
    std::atomic<int> width{0};
    Window()
    {
        sink.onFrame = [](const KxRenderFrame* f, void* user) {
            auto* w = static_cast<Window*>(user);
            w->width = f->width;
            ++w->frames;
        };
        sink.user = this;
        KxRenderSink_Register(&sink);
    }
    ~Window() { KxRenderSink_Unregister(&sink); }
};


std::string readAll(const std::filesystem::path& dir)
{
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        all += s.str();
    }
    return all;
}

// The road both cases take: a platform-0 device simulator, described by the
// Open API simulator and reached over a port of the tunnel stand-in, sending
// pictures of an ffmpeg-made clip; the kit logs into the case's own folder,
// which is the working folder while the case runs.
struct DeviceRoad {
    testsupport::TempDir dir;
    testsupport::PrivateStream clip;
    std::unique_ptr<qzsim::CSimNetDevice> device;
    qzsim::HttpsSimulator https;
    testsupport::FakeTunnel tunnel;

    ~DeviceRoad() { testsupport::FakeTunnel::install(nullptr); }

    // shape gives the device what it sends (a live source, recordings).
    void start(const char* name, const std::function<void(qzsim::NetDeviceSpec&)>& shape)
    {
        ASSERT_TRUE(dir.make(name));
        ASSERT_EQ(0, chdir(dir.path().c_str()));
        // Before the kit's first call: it reads its settings once.
        setenv("QZOPENSDK_SAFE_CODE", kSafeCode, 1);
        log_set_info("e2e", 1 << 24, 1);
        std::string error;
        ASSERT_TRUE(testsupport::makeStream(dir.path().string(), "h264", 320, 240, 50, kFps, 25, clip, &error))
            << error;
        qzsim::NetDeviceSpec spec;
        spec.password = kDevicePassword;
        spec.channels = 2;
        shape(spec);
        device.reset(new qzsim::CSimNetDevice(spec));
        ASSERT_TRUE(device->start());

        ASSERT_TRUE(https.start(kOpenApiClientType, kSafeCode));
        qzsim::SimAnswer config;
        config.code = "0";
        config.dataJson = kServerData;
        https.sim.setAnswer("/openapi/getServerConfig", config);
        qzsim::SimAnswer info;
        info.code = "0";
        info.dataJson = "{\"platForm\":0,\"keyRule\":1,\"port\":" + std::to_string(device->port()) +
                        ",\"userName\":\"admin\",\"ability\":\"Talk\",\"password\":\"" + kDevicePassword + "\"}";
        https.sim.setAnswer("/openapi/deviceInfo", info);
        testsupport::FakeTunnel::install(&tunnel);
        tunnel.route("SN1", static_cast<uint16_t>(device->port()), static_cast<uint16_t>(device->port()));
        watch(kIndex);
        QZOpenSDK_VideoPlay_Set_onPlayerResult_Callback(&onPlayerResult);
        QZOpenSDK_VideoPlay_Set_onPlayBegan_Callback(&onPlayBegan);
        QZOpenSDK_VideoPlay_Set_onPlayFinished_Callback(&onPlayFinished);
        QZOpenSDK_Api_InitOpenApi("127.0.0.1", https.port, https.caFile().c_str());
    }
};

TEST(DeviceLive, PlaysTheDevicesLiveVideoAndReportsItsLossOnce)
{
    DeviceRoad road;
    ASSERT_NO_FATAL_FAILURE(road.start("qz_e2e_device", [&road](qzsim::NetDeviceSpec& spec) {
        spec.live = [&road](int, uint64_t index, qzsim::NetMediaFrame& out) {
            out.timeMs = static_cast<int64_t>(index) * 1000 / kFps;
            out.bytes = road.clip.frames[index % road.clip.frames.size()];
            return true;
        };
    }));
    qzsim::CSimNetDevice& device = *road.device;
    Window window;
    void* handle = QZOpenSDK_VideoPlay_CreateHandle();
    ASSERT_NE(nullptr, handle);
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_InitVideoPlay(handle, kIndex, &window.sink));
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_PlayRtspReal(handle, "tok", "SN1", "userkey", 1, 1));

    ASSERT_TRUE(waitUntil([&] { return began() >= 1 && window.frames >= 25; }))
        << "began " << began() << ", frames " << window.frames << ", " << testing::PrintToString(results());
    EXPECT_EQ(window.width, 320);
    EXPECT_EQ(device.liveRequests(), 1);
    // Channel 1, stream type 1: play type 3.
    EXPECT_EQ(device.lastPlayType(), 3);
    EXPECT_TRUE(results().empty()) << testing::PrintToString(results());

    // The device dies: one report, from the device library.
    device.dropConnections();
    ASSERT_TRUE(waitUntil([&] { return !results().empty(); }));
    testsupport::pauseFor(200);
    EXPECT_EQ((std::vector<std::string>{std::to_string(kIndex) + "|-1|3"}), results());
    EXPECT_EQ(1, began());

    ASSERT_EQ(0, QZOpenSDK_VideoPlay_StopRtspReal(handle));
    QZOpenSDK_VideoPlay_UninitVideoPlay(handle);
    QZOpenSDK_Api_UninitOpenApi();
    log_set_info("", 0, 2);

    // Neither the device password nor the login description reached a log.
    const std::string logs = readAll(road.dir.path());
    // The log holds the road's lines (so the search below covers them).
    EXPECT_NE(std::string::npos, logs.find("doPlayNetSDKReal"));
    EXPECT_NE(std::string::npos, logs.find("NetSDKPlay"));
    EXPECT_EQ(std::string::npos, logs.find(kDevicePassword));
    EXPECT_EQ(std::string::npos, logs.find("\"Pwd\""));
    (void)!chdir("/");
}

TEST(DeviceLive, PlatformZeroDeviceRecordByTimePlaysTheRangeFromTheOffsetToTheEndOnce)
{
    DeviceRoad road;
    ASSERT_NO_FATAL_FAILURE(road.start("qz_e2e_device_record", [&road](qzsim::NetDeviceSpec& spec) {
        // A recording from 1000 to 5000 whose pictures lie from 1120 s on:
        // what plays is the range from the asked start plus the offset.
        qzsim::NetRecording recording;
        // The kit asks for the channel as the caller numbers it.
        recording.channel = 1;
        recording.beginUtc = 1000;
        recording.endUtc = 5000;
        for (size_t i = 0; i < road.clip.frames.size(); ++i) {
            recording.frames.push_back({120000 + static_cast<int64_t>(i) * 1000 / kFps, road.clip.frames[i]});
        }
        spec.recordings.push_back(recording);
        spec.playbackSpeed = 4.0;
    }));
    qzsim::CSimNetDevice& device = *road.device;
    const testsupport::PrivateStream& clip = road.clip;
    Window window;
    void* handle = QZOpenSDK_VideoPlay_CreateHandle();
    ASSERT_NE(nullptr, handle);
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_InitVideoPlay(handle, kIndex, &window.sink));
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_PlayDeviceRecord(handle, "tok", "SN1", "userkey", 1, "", 1000, 5000, 120));

    ASSERT_TRUE(waitUntil([&] { return finished() >= 1; }))
        << "began " << began() << ", frames " << window.frames << ", " << testing::PrintToString(results());
    // Every picture of the range was shown before the end was reported.
    EXPECT_GE(window.frames, static_cast<int>(clip.frames.size()));
    EXPECT_EQ(window.width, 320);
    EXPECT_EQ(1, began());
    const auto asked = device.playbacks();
    ASSERT_EQ(1u, asked.size());
    EXPECT_EQ(1, asked[0].channel);
    EXPECT_EQ(1120, asked[0].startUtc);
    EXPECT_EQ(5000, asked[0].endUtc);
    testsupport::pauseFor(200);
    EXPECT_EQ(1, finished());
    EXPECT_TRUE(results().empty()) << testing::PrintToString(results());

    ASSERT_EQ(0, QZOpenSDK_VideoPlay_StopDeviceRecord(handle));
    QZOpenSDK_VideoPlay_UninitVideoPlay(handle);
    QZOpenSDK_Api_UninitOpenApi();
    log_set_info("", 0, 2);
    const std::string logs = readAll(road.dir.path());
    EXPECT_NE(std::string::npos, logs.find("doPlayNetSDKPlaybackByUtcTime"));
    EXPECT_EQ(std::string::npos, logs.find(kDevicePassword));
    (void)!chdir("/");
}

}  // namespace
