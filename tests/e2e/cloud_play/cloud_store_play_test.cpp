// An encrypted cloud record from the cloud store simulator through the C
// interface: the Open API simulator names the store as the cloud-record
// domain and a playlist in it; the store serves KAV slices sealed with the
// device's stream key (AES-128 HLS on top) by their slice addresses, the
// token form checking the access token. The user's key plays the record to
// its end once; another key is reported once as "11"; the access token is in
// no log line. A process of its own: the kit keeps the domain it was told.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/qzopensdk.h"
#include "kxplay/kxplay.h"
#include "kxplay/kxplay_test.h"
#include "openapisim/https_simulator.h"
#include "sdklog/sdk_log.h"
#include "servicesim/service_simulators.h"
#include "testsupport/api_heard.h"
#include "testsupport/files.h"
#include "testsupport/hls_vod.h"
#include "testsupport/play_ports.h"
#include "testsupport/sealed_stream.h"
#include "testsupport/wait.h"

namespace {

using testsupport::waitUntil;
namespace fs = std::filesystem;

const int kIndex = 11;
const char kOpenApiClientType[] = "2";
const char kSafeCode[] = "qzcs";
const char kToken[] = "St0re-access-T0ken";
const char kUserKey[] = "storekey";

using namespace testsupport::heard;

class CloudStorePlay : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("QZOPENSDK_SAFE_CODE", kSafeCode, 1);
        ASSERT_TRUE(started_ = https_.start(kOpenApiClientType, kSafeCode));
        watch(kIndex);
        QZOpenSDK_VideoPlay_Set_onPlayerResult_Callback(&onPlayerResult);
        QZOpenSDK_VideoPlay_Set_onPlayFinished_Callback(&onPlayFinished);
        ASSERT_TRUE(media_.make("qz_e2e_store_media"));
        const fs::path folder = media_.path() / "kav";
        fs::create_directories(folder);
        qzsim::CloudStoreSimulator::Options o;
        o.folder = folder.string();
        o.accessToken = kToken;
        store_.reset(new qzsim::CloudStoreSimulator(o));
        ASSERT_TRUE(store_->start());
        // Three one-second KAV slices of a stream sealed with the stream key
        // of kUserKey, each AES-128 encrypted; the key by its store address.
        testsupport::PrivateStream sealed;
        std::string error;
        ASSERT_TRUE(testsupport::makeSealedStream(media_.path().string(), 160, 120, 75, 25, 25,
                                                  testsupport::deviceStreamKey(kUserKey), sealed, &error))
            << error;
        std::vector<std::vector<uint8_t>> slices(3);
        for (size_t i = 0; i < sealed.frames.size(); ++i) {
            slices[i / 25].insert(slices[i / 25].end(), sealed.frames[i].begin(), sealed.frames[i].end());
        }
        std::vector<uint8_t> key(16);
        for (int i = 0; i < 16; ++i) key[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 41 + 7);
        testsupport::writeHlsPlaylist(folder, slices, {1.0, 1.0, 1.0}, "kav", ".kav", key,
                                      store_->base() + "/objects/key.bin");

        ASSERT_TRUE(dir_.make("qz_e2e_store"));
        ASSERT_EQ(0, chdir(dir_.path().c_str()));
        log_set_info("e2e", 1 << 24, 1);
        forget();
        https_.sim.setAnswer("/openapi/getServerConfig", answer("OP1009"));
        https_.sim.setAnswer("/openapi/queryCloudRecordDomain",
                             answer("0", "{\"host\":\"127.0.0.1\",\"httpPort\":\"" + std::to_string(store_->port()) +
                                             "\",\"httpsPort\":\"1\"}"));
        https_.sim.setAnswer("/openapi/generateRecordUrlById",
                             answer("0", "{\"url\":\"" + store_->base() + "/objects/index.m3u8\"}"));
        QZOpenSDK_Api_InitOpenApi("127.0.0.1", https_.port, https_.caFile().c_str());
        if (handle_ == nullptr) handle_ = QZOpenSDK_VideoPlay_CreateHandle();
        ASSERT_NE(nullptr, handle_);
        ASSERT_EQ(0, QZOpenSDK_VideoPlay_InitVideoPlay(handle_, kIndex, nullptr));
    }
    void TearDown() override
    {
        if (handle_ != nullptr) {
            QZOpenSDK_VideoPlay_StopCloud(handle_);
            QZOpenSDK_VideoPlay_UninitVideoPlay(handle_);
        }
        QZOpenSDK_Api_UninitOpenApi();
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
    void describe(int platForm)
    {
        https_.sim.setAnswer("/openapi/deviceInfo",
                             answer("0", "{\"platForm\":" + std::to_string(platForm) +
                                             ",\"keyRule\":1,\"port\":37777,\"userName\":\"\",\"ability\":\"\","
                                             "\"password\":\"\"}"));
    }
    // The store's slice requests of the given route, by slice.
    std::vector<qzsim::ServiceRequest> sliceRequests(const std::string& route)
    {
        std::vector<qzsim::ServiceRequest> out;
        for (const auto& r : store_->requests()) {
            if (r.path.compare(0, route.size(), route) == 0) out.push_back(r);
        }
        return out;
    }

    qzsim::HttpsSimulator https_;
    bool started_ = false;
    testsupport::TempDir media_;
    testsupport::TempDir dir_;
    std::unique_ptr<qzsim::CloudStoreSimulator> store_;
    static void* handle_;
};

void* CloudStorePlay::handle_ = nullptr;

TEST_F(CloudStorePlay, SealedKavSlicesPlayWithTheUsersKeyAnotherKeyIsRefusedOnceAndTheTokenIsNeverLogged)
{
    // Platforms 0 to 2 fetch slices by the token form of the address, the
    // others by the plain one. The kit keeps a device's platform: one
    // device each.
    const struct {
        int platForm;
        const char* serial;
        const char* route;
    } cases[] = {{1, "SN7", "/openapi/generateKavUrlByPath?"}, {3, "SN8", "/cs?"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platForm);
        describe(c.platForm);
        forget();
        const size_t before = sliceRequests(c.route).size();
        const long long decoded = testsupport::openPortFrames(true);
        ASSERT_EQ(0, QZOpenSDK_VideoPlay_PlayCloud(handle_, kToken, c.serial, 0, kUserKey, "rec7", 0, 1, 30));
        ASSERT_TRUE(waitUntil([] { return finished() >= 1; }, 120000))
            << testing::PrintToString(results()) << " decoded " << testsupport::openPortFrames(true) - decoded << "\n"
            << testsupport::linesWith(testsupport::readTree(dir_.path() / "log"), {"HLS"}, 6000);
        EXPECT_GE(testsupport::openPortFrames(true) - decoded, 75);
        EXPECT_EQ(1, finished());
        EXPECT_EQ(0, resultsWith("11|11|1"));
        ASSERT_EQ(0, QZOpenSDK_VideoPlay_StopCloud(handle_));
        EXPECT_EQ(1, finished());
        const std::vector<qzsim::ServiceRequest> got = sliceRequests(c.route);
        ASSERT_EQ(before + 3, got.size());
        for (size_t i = before; i < got.size(); ++i) {
            EXPECT_NE(std::string::npos, got[i].path.find("kav00" + std::to_string(i - before) + ".kav"))
                << got[i].path;
            if (c.platForm == 1) {
                EXPECT_TRUE(got[i].authOk) << got[i].error;
            }
        }
    }

    forget();
    const long long decoded = testsupport::openPortFrames(true);
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_PlayCloud(handle_, kToken, "SN7", 0, "not-the-key", "rec7", 0, 1, 30));
    ASSERT_TRUE(waitUntil([] { return resultsWith("11|11|1") >= 1; }, 120000)) << testing::PrintToString(results());
    // Once every picture of the three slices has been refused.
    ASSERT_TRUE(waitUntil([] { return testsupport::openPortFrames(false) >= 75; }, 120000)) << testsupport::openPortFrames(false);
    EXPECT_EQ(1, resultsWith("11|11|1")) << testing::PrintToString(results());
    EXPECT_EQ(decoded, testsupport::openPortFrames(true));
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_StopCloud(handle_));

    const std::string logs = testsupport::readTree(dir_.path() / "log");
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(std::string::npos, logs.find(kToken)) << "the token is in a log line";
    EXPECT_EQ(std::string::npos, logs.find(kUserKey)) << "the key is in a log line";
}

}  // namespace
