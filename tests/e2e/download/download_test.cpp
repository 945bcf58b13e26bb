// Downloads end to end through the C interface. Cloud records: the Open API
// simulator answers the cloud-record domain with nginx and the playlist with
// ffmpeg's AES-128 HLS, or with slices of a private-frame stream sealed with
// the device's stream key (each slice AES-128 encrypted too); the received
// amounts add up to the slices' bytes and ffprobe reads the MP4. Device
// records: gst-rtsp-server behind a relay stand-in, reached by the relay
// address or a tunnel port, by time range and by file name, at speed 2; the
// relay announces the record's end and the download stops itself. The token
// reaches no log line.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "api/qzopensdk.h"
#include "login_report_fake.h"
#include "openapisim/https_simulator.h"
#include "sdklog/sdk_log.h"
#include "streamsvr_crypto/stream_key.h"
#include "testsupport/ffprobe.h"
#include "testsupport/files.h"
#include "testsupport/gst_rtsp_server.h"
#include "testsupport/hls_vod.h"
#include "testsupport/nginx.h"
#include "testsupport/peer_required.h"
#include "testsupport/rtsp_relay.h"
#include "testsupport/sealed_stream.h"
#include "testsupport/wait.h"

namespace {

using testsupport::waitUntil;
namespace fs = std::filesystem;

const char kOpenApiClientType[] = "2";
const char kSafeCode[] = "qzdl";
const char kToken[] = "Tk5ecret-download-token";
const char kUserKey[] = "userkey";
// The kit keeps what it learnt of a device: the cloud records' device is
// another than the device records' one.
const char kCloudSerial[] = "SNC1";

using testsupport::deviceStreamKey;

struct Heard {
    std::mutex lock;
    std::vector<std::string> states;
    std::map<int, long long> bytes;
};
Heard& heard()
{
    static Heard* h = new Heard();
    return *h;
}
void onState(int index, const char* code, int type)
{
    std::lock_guard<std::mutex> g(heard().lock);
    heard().states.push_back(std::to_string(index) + "|" + code + "|" + std::to_string(type));
}
void onData(int index, int len)
{
    std::lock_guard<std::mutex> g(heard().lock);
    heard().bytes[index] += len;
}
std::vector<std::string> states()
{
    std::lock_guard<std::mutex> g(heard().lock);
    return heard().states;
}
int count(const std::string& state)
{
    int n = 0;
    for (const std::string& s : states()) n += s == state ? 1 : 0;
    return n;
}
long long bytes(int index)
{
    std::lock_guard<std::mutex> g(heard().lock);
    return heard().bytes[index];
}

std::string readAll(const fs::path& dir)
{
    return testsupport::readTree(dir);
}

// The HLS client's lines of a log, to show why a download failed.
std::string hlsLines(const std::string& log)
{
    return testsupport::linesWith(log, {"HLS", "Download"}, 8000);
}

class Download : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("QZOPENSDK_SAFE_CODE", kSafeCode, 1);
        https_ = new qzsim::HttpsSimulator;
        started_ = https_->start(kOpenApiClientType, kSafeCode);
        QZOpenSDK_Download_Set_onDownloadState_Callback(&onState);
        QZOpenSDK_Download_Set_onDownloadReceiveData_Callback(&onData);
        // The store stays up for the life of the process: the kit keeps the
        // cloud-record domain it was told once.
        if (nginx_ != nullptr) return;
        media_.reset(new testsupport::TempDir());
        ASSERT_TRUE(media_->make("qz_e2e_download_media"));
        const fs::path root = media_->path();
        fs::create_directories(root / "aes");
        fs::create_directories(root / "kav");
        nginx_.reset(new testsupport::NginxServer());
        testsupport::NginxServer::Options options;
        // The store's slice-address query: the slice's path is a query value.
        options.serverLines = "    location = /openapi/generateKavUrlByPath { try_files /aes/$arg_path "
                              "/kav/$arg_path =404; }\n";
        ASSERT_TRUE(nginx_->start(root, options));
        std::vector<uint8_t> key(16);
        for (int i = 0; i < 16; ++i) key[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 29 + 3);
        // Keys by their full address, as a store names them.
        ASSERT_TRUE(
            testsupport::makeTsVod(root / "aes", 4, "160x120", key, &aes_, "aes", nginx_->base() + "/aes/key.bin"));
        // Three one-second slices of a stream sealed with the stream key.
        testsupport::PrivateStream sealed;
        std::string error;
        ASSERT_TRUE(testsupport::makeSealedStream(root.string(), 160, 120, 75, 25, 25, deviceStreamKey(kUserKey),
                                                  sealed, &error))
            << error;
        std::vector<std::vector<uint8_t>> slices(3);
        for (size_t i = 0; i < sealed.frames.size(); ++i) {
            slices[i / 25].insert(slices[i / 25].end(), sealed.frames[i].begin(), sealed.frames[i].end());
        }
        kav_ = testsupport::writeHlsPlaylist(root / "kav", slices, {1.0, 1.0, 1.0}, "kav", ".kav", key,
                                             nginx_->base() + "/kav/key.bin");
    }
    static void TearDownTestSuite()
    {
        QZOpenSDK_Api_UninitOpenApi();
        delete https_;
        https_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(started_);
        ASSERT_TRUE(dir_.make("qz_e2e_download"));
        ASSERT_EQ(0, chdir(dir_.path().c_str()));
        log_set_info("e2e", 1 << 24, 1);
        {
            std::lock_guard<std::mutex> g(heard().lock);
            heard().states.clear();
            heard().bytes.clear();
        }
        qzfake::reset();
        https_->sim.clearRequests();
        https_->sim.setAnswer("/openapi/getServerConfig", answer("OP1009"));
        https_->sim.setAnswer("/openapi/queryCloudRecordDomain",
                              answer("0", "{\"host\":\"127.0.0.1\",\"httpPort\":\"" + std::to_string(nginx_->port()) +
                                              "\",\"httpsPort\":\"1\"}"));
        https_->sim.setAnswer("/openapi/deviceInfo",
                              answer("0", "{\"platForm\":3,\"keyRule\":1,\"port\":37777,\"userName\":\"\","
                                          "\"ability\":\"Talk\",\"password\":\"\"}"));
        QZOpenSDK_Api_InitOpenApi("127.0.0.1", https_->port, https_->caFile().c_str());
    }
    void TearDown() override
    {
        const std::string logs = readAll(dir_.path() / "log");
        EXPECT_EQ(std::string::npos, logs.find(kToken)) << "the token is in a log line";
        log_set_info("", 0, 2);
        (void)!chdir("/");
    }

    static qzsim::SimAnswer answer(const std::string& code, const std::string& data = std::string())
    {
        qzsim::SimAnswer a;
        a.code = code;
        a.dataJson = data;
        return a;
    }
    static std::string transferStreamPath()
    {
        std::string path;
        for (const qzsim::SimRequest& r : https_->sim.requests()) {
            if (r.path == "/openapi/transferStream") path = r.paramsJson;
        }
        return path;
    }
    std::map<std::string, std::string> probe(const fs::path& file, const std::string& select)
    {
        return testsupport::probeStream(file, select, "codec_name,duration,nb_read_frames", dir_.path() / "probe.txt");
    }

    static qzsim::HttpsSimulator* https_;
    static bool started_;
    static std::unique_ptr<testsupport::TempDir> media_;
    static std::unique_ptr<testsupport::NginxServer> nginx_;
    static testsupport::HlsVod aes_;
    static testsupport::HlsVod kav_;
    testsupport::TempDir dir_;
};

qzsim::HttpsSimulator* Download::https_ = nullptr;
bool Download::started_ = false;
std::unique_ptr<testsupport::TempDir> Download::media_;
std::unique_ptr<testsupport::NginxServer> Download::nginx_;
testsupport::HlsVod Download::aes_;
testsupport::HlsVod Download::kav_;

// Cloud records from the store: ffmpeg's AES-128 HLS and the sealed slices.
// The MP4 has the playlist's duration and pictures, the received amounts add
// up to the slices' bytes, and the last state is "2" (all delivered).
TEST_F(Download, CloudRecordsBecomeWholeMp4Files)
{
    struct Case {
        const char* folder;
        const testsupport::HlsVod* vod;
        const char* audio;  // codec, or "" without sound
    };
    int index = 20;
    for (const Case& c : {Case{"aes", &aes_, "aac"}, Case{"kav", &kav_, ""}}) {
        SCOPED_TRACE(c.folder);
        ++index;
        https_->sim.setAnswer("/openapi/deviceInfo",
                              answer("0", "{\"platForm\":1,\"keyRule\":1,\"port\":37777,\"userName\":\"\","
                                          "\"ability\":\"Talk\",\"password\":\"\"}"));
        https_->sim.setAnswer("/openapi/generateRecordUrlById",
                              answer("0", "{\"url\":\"" + nginx_->base() + "/" + c.folder + "/index.m3u8\"}"));
        const fs::path save = dir_.path() / (std::string(c.folder) + ".mp4");
        ASSERT_EQ(0, QZOpenSDK_Download_StartDownload_CloudRecord(index, save.c_str(), kToken, kCloudSerial, 0,
                                                                  kUserKey, "rec1", 0, 30));
        const std::string done = std::to_string(index) + "|2|1";
        const std::string failed = std::to_string(index) + "|0|1";
        ASSERT_TRUE(waitUntil([&] { return count(done) + count(failed) > 0; }, 120000));
        ASSERT_EQ(1, count(done)) << testing::PrintToString(states()) << "\n" << hlsLines(readAll(dir_.path() / "log"));
        EXPECT_EQ(done, states().back());
        EXPECT_EQ(0, count(std::to_string(index) + "|11|1"));
        EXPECT_EQ(c.vod->plainBytes, bytes(index));
        ASSERT_TRUE(fs::exists(save));
        EXPECT_FALSE(fs::exists(save.string() + ".part"));
        const auto v = probe(save, "v:0");
        EXPECT_EQ("h264", v.at("codec_name"));
        EXPECT_EQ(std::to_string(static_cast<int>(c.vod->seconds * 25 + 0.5)), v.at("nb_read_frames"));
        EXPECT_NEAR(c.vod->seconds, std::stod(v.at("duration")), 0.1);
        if (*c.audio) {
            EXPECT_EQ(c.audio, probe(save, "a:0").at("codec_name"));
        }
        // Ended: the index is free.
        EXPECT_EQ(-1, QZOpenSDK_Download_StopDownload(index));
    }
}

// A key that does not open the sealed slices is told once ("11"), the
// download runs to its end, and no file gets the save path.
TEST_F(Download, AWrongKeyIsToldOnceAndLeavesNoFile)
{
    https_->sim.setAnswer("/openapi/deviceInfo",
                          answer("0", "{\"platForm\":1,\"keyRule\":1,\"port\":37777,\"userName\":\"\","
                                      "\"ability\":\"Talk\",\"password\":\"\"}"));
    https_->sim.setAnswer("/openapi/generateRecordUrlById",
                          answer("0", "{\"url\":\"" + nginx_->base() + "/kav/index.m3u8\"}"));
    const fs::path save = dir_.path() / "wrong.mp4";
    ASSERT_EQ(0,
              QZOpenSDK_Download_StartDownload_CloudRecord(30, save.c_str(), kToken, kCloudSerial, 0, "other", "rec1",
                                                           0, 30));
    ASSERT_TRUE(waitUntil([&] { return count("30|2|1") + count("30|0|1") > 0; }, 120000));
    ASSERT_EQ(1, count("30|2|1")) << testing::PrintToString(states()) << "\n" << hlsLines(readAll(dir_.path() / "log"));
    EXPECT_EQ(1, count("30|11|1")) << testing::PrintToString(states());
    EXPECT_FALSE(fs::exists(save));
}

// Device records over RTSP from gst-rtsp-server: through the relay address
// or a tunnel port, by time range or file name, at speed 2. The relay
// announces the record's end: "5" is reported, the download stops itself and
// the MP4 gets its name.
TEST_F(Download, DeviceRecordsThroughRelayAndTunnel)
{
    if (!testsupport::haveGstRtspServer()) {
        QZ_SKIP_WITHOUT_PEER("gst-rtsp-server bindings missing");
    }
    struct Case {
        const char* name;
        bool byFileName;
        bool tunnel;
        const char* mount;     // where the server serves the stream
        const char* expected;  // in the request line of the DESCRIBE
    };
    const Case cases[] = {
        {"by time, relay", false, false, "/test", "/test"},
        {"by file name, relay", true, false, "/test", "/test"},
        {"by time, tunnel", false, true, "/cam/playback", "/cam/playback"},
        {"by file name, tunnel", true, true, "/rec_001.dav", "/rec_001.dav"},
    };
    int index = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++index;
        testsupport::GstRtspServer server;
        testsupport::GstRtspServer::Options options;
        options.mount = c.mount;
        ASSERT_TRUE(server.start(options));
        testsupport::RtspRelay relay;
        ASSERT_TRUE(relay.start(server.port()));
        relay.fileOverAfter(120);
        https_->sim.clearRequests();
        https_->sim.setAnswer("/openapi/transferStream", answer("0", "{\"url\":\"" + relay.url(c.mount) + "\"}"));
        if (c.tunnel) {
            qzfake::setStreamMode(true, 0);
            qzfake::setP2PPort(static_cast<uint16_t>(relay.port()));
        } else {
            qzfake::setStreamMode(true, 1);
        }
        const fs::path save = dir_.path() / ("device" + std::to_string(index) + ".mp4");
        const int started =
            c.byFileName ? QZOpenSDK_Download_StartDownload_DeviceRecord_ByFileName(index, save.c_str(), kToken, "SN1",
                                                                                   kUserKey, "rec_001.dav", 2.0)
                         : QZOpenSDK_Download_StartDownload_DeviceRecord_ByUtcTime(
                               index, save.c_str(), kToken, "SN1", kUserKey, 0, 1700000000, 1700000060, 2.0);
        ASSERT_EQ(0, started);
        ASSERT_TRUE(waitUntil([&] { return count(std::to_string(index) + "|5|0") == 1; }, 60000))
            << testing::PrintToString(states());
        // The stop thread ends the download and the file gets its name.
        ASSERT_TRUE(waitUntil([&] { return fs::exists(save); }, 60000));
        EXPECT_EQ(-1, QZOpenSDK_Download_StopDownload(index)) << "stopped by itself";
        EXPECT_GT(bytes(index), 0);
        bool described = false;
        bool speed = false;
        for (const std::string& r : relay.requests()) {
            if (r.compare(0, 9, "DESCRIBE ") == 0) described = r.find(c.expected) != std::string::npos;
            if (r.compare(0, 5, "PLAY ") == 0) speed = r.find("\r\nSpeed: 2.000\r\n") != std::string::npos;
        }
        EXPECT_TRUE(described) << testing::PrintToString(relay.requests());
        EXPECT_TRUE(speed) << testing::PrintToString(relay.requests());
        if (!c.tunnel) {
            const std::string path = transferStreamPath();
            EXPECT_NE(std::string::npos, path.find(c.byFileName ? "/playback/rec_001.dav" : "/playback/0/")) << path;
        }
        const auto v = probe(save, "v:0");
        EXPECT_EQ("h264", v.at("codec_name"));
        EXPECT_GT(std::stoi(v.at("nb_read_frames")), 10);
    }
}

// A tunnel whose device asks for other credentials answers the first
// DESCRIBE with 401: the authentication retry ("3") is not reported, the
// download is started again through the relay and runs to the record's end.
TEST_F(Download, AnAuthenticationRetryOverTheTunnelRestartsThroughTheRelay)
{
    if (!testsupport::haveGstRtspServer()) {
        QZ_SKIP_WITHOUT_PEER("gst-rtsp-server bindings missing");
    }
    testsupport::GstRtspServer device;
    testsupport::GstRtspServer::Options locked;
    locked.mount = "/cam/playback";
    locked.authUser = "owner";
    locked.authPassword = "not-the-kits";
    ASSERT_TRUE(device.start(locked));
    testsupport::GstRtspServer relayed;
    ASSERT_TRUE(relayed.start());
    testsupport::RtspRelay relay;
    ASSERT_TRUE(relay.start(relayed.port()));
    relay.fileOverAfter(120);
    https_->sim.setAnswer("/openapi/transferStream", answer("0", "{\"url\":\"" + relay.url("/test") + "\"}"));
    qzfake::setStreamMode(true, 0);
    qzfake::setP2PPort(static_cast<uint16_t>(device.port()));
    const fs::path save = dir_.path() / "retry.mp4";
    ASSERT_EQ(0, QZOpenSDK_Download_StartDownload_DeviceRecord_ByUtcTime(50, save.c_str(), kToken, "SN1", kUserKey, 0,
                                                                        1700000000, 1700000060, 1.0));
    ASSERT_TRUE(waitUntil([&] { return count("50|5|0") == 1; }, 60000)) << testing::PrintToString(states());
    ASSERT_TRUE(waitUntil([&] { return fs::exists(save); }, 60000));
    EXPECT_EQ(0, count("50|3|0")) << testing::PrintToString(states());
    EXPECT_FALSE(relay.requests().empty()) << "the restart went through the relay";
    EXPECT_EQ("h264", probe(save, "v:0").at("codec_name"));
}

}  // namespace
