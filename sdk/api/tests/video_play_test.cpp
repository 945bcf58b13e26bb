// The play object and the live-video worker against the Open API simulator
// (HTTPS) with the recording login and report fake, driving the real player
// manager facade whose players are doubles from its factory table.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "api_sim_fixture.h"
#include "cloud_thread.h"
#include "p2p_authorize.h"
#include "relay_retry.h"
#include "play_fixture.h"
#include "rtsp_real_thread.h"
#include "sdklog/sdk_log.h"
#include "stream_address.h"
#include "test_dir.h"
#include "video_play_inside.h"

using namespace playtest;

qzsim::HttpsSimulator* ApiSim::https_ = nullptr;
bool ApiSim::started_ = false;

namespace {

const char kServerData[] =
    "{\"servers\":[{\"host\":\"p2p.example\",\"port\":\"7000\",\"type\":\"p2p\"},{\"host\":\"pss.example\","
    "\"port\":\"7100\",\"type\":\"pss\"}],\"account\":\"acct\"}";
const char kRelayUrl[] = "rtsp://relay.example:554/live/SN1?token=relaytok";
const char kKey[] = "userkey";
void* const kWindow = reinterpret_cast<void*>(0x1234);

std::string deviceData(int platForm, int keyRule, bool encrypt, const std::string& user, const std::string& password)
{
    return "{\"platForm\":" + std::to_string(platForm) + ",\"keyRule\":" + std::to_string(keyRule) +
           ",\"port\":37777,\"userName\":" + jsonQuote(user) + ",\"ability\":\"" +
           (encrypt ? "Talk,RBEncrypt" : "Talk") + "\",\"password\":" + jsonQuote(password) + "}";
}

// A worker that does nothing: stands in for worker kinds under test
// elsewhere, and records the request it was made for.
std::mutex g_madeMutex;
std::vector<VideoRequest> g_made;
class IdleWorker : public VideoWorker {
public:
    explicit IdleWorker(int generation) : VideoWorker("Idle Worker", generation) {}
    void threadProc() override {}
};
OpenApiThread* makeIdleWorker(const VideoRequest& request, int generation)
{
    std::lock_guard<std::mutex> lock(g_madeMutex);
    g_made.push_back(request);
    return new IdleWorker(generation);
}

class PlaySim : public ApiSim {
protected:
    void SetUp() override
    {
        ApiSim::SetUp();
        installPlayerDoubles();
        playerLog().reset();
        startObservingDescriptions();
        https_->sim.setAnswer("/openapi/getServerConfig", answer("0", kServerData));
        https_->sim.setAnswer("/openapi/transferStream", answer("0", std::string("{\"url\":\"") + kRelayUrl + "\"}"));
        play_.reset(new QZOpenSDK_VideoPlay_Inside);
        ASSERT_EQ(0, play_->initVideoPlay(7, kWindow));
        play_->setPlayerListener(&listener_);
    }
    void TearDown() override
    {
        play_.reset();
        EXPECT_TRUE(workersDone());
        for (int kind = 0; kind < VIDEO_WORKER_KIND_COUNT; ++kind) {
            setVideoWorkerCreator(static_cast<VideoWorkerKind>(kind), saved_[kind]);
        }
        QZOpenSDK_VideoPlay_Inside::setDescriptionObserver(nullptr);
        ApiSim::TearDown();
    }

    // Puts idle workers behind every request kind.
    void idleWorkers()
    {
        {
            std::lock_guard<std::mutex> lock(g_madeMutex);
            g_made.clear();
        }
        for (int kind = 0; kind < VIDEO_WORKER_KIND_COUNT; ++kind) {
            setVideoWorkerCreator(static_cast<VideoWorkerKind>(kind), &makeIdleWorker);
        }
    }

    std::vector<std::string> simPaths()
    {
        std::vector<std::string> paths;
        for (const qzsim::SimRequest& r : https_->sim.requests()) {
            paths.push_back(r.path);
        }
        return paths;
    }
    static bool called(const std::string& prefix)
    {
        for (const std::string& c : qzfake::calls()) {
            if (c.compare(0, prefix.size(), prefix) == 0) {
                return true;
            }
        }
        return false;
    }
    std::string context() { return std::to_string(play_->getCurrentContext()); }

    std::unique_ptr<QZOpenSDK_VideoPlay_Inside> play_;
    AppListener listener_;
    VideoWorkerCreator saved_[VIDEO_WORKER_KIND_COUNT] = {getVideoWorkerCreator(VIDEO_WORKER_RTSP_REAL),
                                                          getVideoWorkerCreator(VIDEO_WORKER_DEVICE_RECORD),
                                                          getVideoWorkerCreator(VIDEO_WORKER_PLAYBACK_BY_FILE_NAME),
                                                          getVideoWorkerCreator(VIDEO_WORKER_PLAYBACK_BY_UTC_TIME),
                                                          getVideoWorkerCreator(VIDEO_WORKER_CLOUD)};
};

// ---- the live-video worker's roads ----

struct Branch {
    const char* name;
    bool retryWorker;  // tryP2P and refreshServerConfig false
    bool configOk;
    std::string deviceCode;  // "0": device information answered
    int platForm;
    int keyRule;
    bool encrypt;
    std::string user, password;
    bool modeDecided;
    int mode;
    uint16_t tunnelPort;
    int netSdkHandle;
    std::string transferCode;
    // Expected.
    std::string className;  // "" nothing handed over
    std::string url;
    std::string psk;
    std::string report;  // "" none
    bool modeAsked;
    std::string relayPath;  // "" no relay query
    bool p2pTried;
};

TEST_F(PlaySim, LiveWorkerBranchTable)
{
    const std::string md5Key = md5Hex(kKey);
    const std::string derived = deriveStreamKey(kKey);
    const std::string tunnelDefault = "rtsp://sunvale:tb5820@127.0.0.1:40000/cam/realmonitor?channel=1&subtype=1";
    const Branch cases[] = {
        {"tunnel, encrypted, default credentials", false, true, "0", 3, 1, true, "", "", true, 0, 40000, 0, "0",
         "RTSPCamera", tunnelDefault + "&encrypt=1", md5Key, "", true, "", true},
        {"relay stream mode skips the tunnel", false, true, "0", 3, 1, true, "", "", true, 1, 40000, 0, "0",
         "RTSPCamera", kRelayUrl, md5Key, "", true, "/real/0/1/encrypt", false},
        {"report client without answer", false, true, "0", 3, 1, true, "", "", false, 0, 40000, 0, "0", "RTSPCamera",
         kRelayUrl, md5Key, "", true, "/real/0/1/encrypt", false},
        {"no tunnel port", false, true, "0", 4, 1, false, "", "", true, 0, 0, 0, "0", "RTSPCamera", kRelayUrl, md5Key,
         "", true, "/real/0/1", false},
        {"platform 2 never tries P2P", false, true, "0", 2, 1, true, "", "", true, 0, 40000, 0, "0", "RTSPCamera",
         kRelayUrl, derived, "", false, "/real/0/1/encrypt", false},
        {"key rule other than 1 plays with the serial", false, true, "0", 3, 0, false, "", "", true, 0, 40000, 0, "0",
         "RTSPCamera", tunnelDefault, "SN1", "", true, "", true},
        {"device credentials in the tunnel address", false, true, "0", 4, 1, false, "admin", "devpw", true, 0, 40000,
         0, "0", "RTSPCamera", "rtsp://admin:devpw@127.0.0.1:40000/cam/realmonitor?channel=1&subtype=1", md5Key, "",
         true, "", true},
        {"failed refresh goes to the relay", false, false, "0", 3, 1, false, "", "", true, 0, 40000, 0, "0",
         "RTSPCamera", kRelayUrl, md5Key, "", false, "/real/0/1", false},
        {"retry worker goes straight to the relay", true, true, "0", 3, 1, false, "", "", true, 0, 40000, 0, "0",
         "RTSPCamera", kRelayUrl, md5Key, "", false, "/real/0/1", false},
        {"device library", false, true, "0", 1, 0, false, "admin", "devpw", true, 0, 0, 7, "0", "DirectRTCamera", "",
         "", "", false, "", false},
        {"device library without server configuration", false, false, "0", 0, 0, false, "admin", "devpw", true, 0, 0,
         7, "0", "", "", "", "result|7|OP1005|99", false, "", false},
        {"device library login fails", false, true, "0", 1, 0, false, "admin", "devpw", true, 0, 0, 0, "0", "", "", "",
         "result|7|NT19999|99", false, "", false},
        {"device information fails", false, true, "OP1009", 3, 1, false, "", "", true, 0, 40000, 0, "0", "", "", "",
         "result|7|OP1009|99", false, "", false},
        {"relay query fails", false, true, "0", 3, 1, true, "", "", true, 1, 0, 0, "E7", "", "", "",
         "result|7|E7|99", true, "/real/0/1/encrypt", false},
        {"unknown platform", false, true, "0", 5, 1, false, "", "", true, 0, 40000, 0, "0", "", "", "", "", false, "",
         false},
    };
    for (const Branch& c : cases) {
        SCOPED_TRACE(c.name);
        play_.reset(new QZOpenSDK_VideoPlay_Inside);
        ASSERT_EQ(0, play_->initVideoPlay(7, kWindow));
        AppListener listener;
        play_->setPlayerListener(&listener);
        https_->sim.clearRequests();
        qzfake::reset();
        P2PAuthorizeCondition::reset();
        QZOpenSDK_Inside::clearDeviceCache();
        startObservingDescriptions();
        https_->sim.setAnswer("/openapi/getServerConfig",
                              c.configOk ? answer("0", kServerData) : answer("OP1005"));
        https_->sim.setAnswer("/openapi/deviceInfo",
                              answer(c.deviceCode, c.deviceCode == "0" ? deviceData(c.platForm, c.keyRule, c.encrypt,
                                                                                     c.user, c.password)
                                                                       : ""));
        https_->sim.setAnswer("/openapi/transferStream",
                              c.transferCode == "0" ? answer("0", std::string("{\"url\":\"") + kRelayUrl + "\"}")
                                                    : answer(c.transferCode));
        qzfake::setStreamMode(c.modeDecided, c.mode);
        qzfake::setP2PPort(c.tunnelPort);
        qzfake::setNetSDKHandle(c.netSdkHandle);

        if (c.retryWorker) {
            ReleaseThread::instance()->addThread(
                new RtspRealThread("tok", "SN1", kKey, 0, 1, 7, false, false, play_->getRequestCounter()),
                ownerKey(play_.get()));
        } else {
            ASSERT_EQ(0, play_->playRtspReal("tok", "SN1", kKey, 0, 1));
        }
        ASSERT_TRUE(workersDone());

        const std::vector<Json::Value> handed = descriptionValues();
        if (c.className.empty()) {
            EXPECT_TRUE(handed.empty());
        } else if (handed.size() != 1) {
            ADD_FAILURE() << handed.size() << " descriptions";
        } else {
            EXPECT_EQ(c.className, handed[0]["className"].asString());
            EXPECT_EQ(context(), handed[0]["context"].asString());
            if (c.className == "RTSPCamera") {
                const Json::Value& m = handed[0]["rtspCamera"];
                EXPECT_EQ(c.url, m["rtspURL"].asString());
                EXPECT_EQ(c.psk, m["psk"].asString());
                EXPECT_EQ(c.encrypt, m["isEncrypt"].asBool());
                EXPECT_FALSE(m["isPlayBack"].asBool());
            } else {
                const Json::Value& m = handed[0]["directRTCamera"];
                EXPECT_EQ(std::to_string(c.netSdkHandle), m["loginHandle"].asString());
                EXPECT_EQ(0, m["channel"].asInt());
                EXPECT_EQ(1, m["streamType"].asInt());
            }
        }
        EXPECT_EQ(c.report.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.report},
                  listener.calls());
        EXPECT_EQ(c.modeAsked, called("report.getStreamMode|SN1|0|1"));
        if (c.modeAsked && c.modeDecided && c.mode == 0) {
            EXPECT_TRUE(called("login.getP2PPort|{\"Sn\":\"SN1\",\"Type\":1,\"Port\":554,\"User\":\"\",\"Pwd\":\"\"}|50"));
        } else {
            EXPECT_FALSE(called("login.getP2PPort"));
        }
        const std::vector<std::string> paths = simPaths();
        EXPECT_EQ(!c.retryWorker, std::count(paths.begin(), paths.end(), "/openapi/getServerConfig") == 1);
        const auto relay = std::find(paths.begin(), paths.end(), "/openapi/transferStream");
        EXPECT_EQ(!c.relayPath.empty(), relay != paths.end());
        if (relay != paths.end()) {
            const auto& requests = https_->sim.requests();
            const std::string params = requests[relay - paths.begin()].paramsJson;
            EXPECT_NE(std::string::npos, params.find("\"streamPath\":\"" + c.relayPath + "\"")) << params;
        }
        const bool library = c.platForm == 0 || c.platForm == 1;
        EXPECT_EQ(library && c.configOk,
                  called("login.getNetSDKHandler|{\n   \"Sn\" : \"SN1\",\n   \"Type\" : 0,\n   \"Port\" : 37777,\n"
                         "   \"User\" : \"admin\",\n   \"Pwd\" : \"devpw\"\n}\n|15000"));
        EXPECT_EQ(c.p2pTried, play_->getP2PTried());
        play_->setPlayerListener(nullptr);
    }
}

// Credentials from the service go into the tunnel address percent-encoded:
// whatever they hold, the address reaches 127.0.0.1 at the tunnel port, and
// a URL parser gives the original values back.
TEST(StreamAddress, CredentialsCannotMoveTheHost)
{
    const struct {
        std::string user;
        std::string password;
    } cases[] = {
        {"admin", "x@evil.example:554/"},
        {"a@b", "p:w"},
        {"user name", "pa ss#frag?q=1"},
        {"x/../y", "%41%"},
        {"", "p\xc3\xa9\x7f\xff"},
        {"evil.example:80#", "@"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.password);
        const std::string url = localRealAddress(c.user, c.password, 40000, 0, 1, true);
        std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), &curl_url_cleanup);
        ASSERT_EQ(CURLUE_OK, curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME));
        // The part's text, or "(none)" when the parser finds no such part.
        const auto part = [&](CURLUPart which, unsigned int flags) {
            char* text = nullptr;
            const CURLUcode rc = curl_url_get(u.get(), which, &text, flags);
            const std::string value = rc == CURLUE_OK ? text : "(none)";
            curl_free(text);
            return value;
        };
        EXPECT_EQ("127.0.0.1", part(CURLUPART_HOST, 0));
        EXPECT_EQ("40000", part(CURLUPART_PORT, 0));
        EXPECT_EQ("/cam/realmonitor", part(CURLUPART_PATH, 0));
        EXPECT_EQ("channel=1&subtype=1&encrypt=1", part(CURLUPART_QUERY, 0));
        EXPECT_EQ(c.user, part(CURLUPART_USER, CURLU_URLDECODE));
        EXPECT_EQ(c.password, part(CURLUPART_PASSWORD, CURLU_URLDECODE));
    }
}

TEST(StreamAddress, DescriptionsForTheLoginManagerEscapeTheSerial)
{
    EXPECT_EQ("{\"Sn\":\"A\\\"B\\\\\\u0001\",\"Type\":1,\"Port\":554,\"User\":\"\",\"Pwd\":\"\"}",
              tunnelRequest("A\"B\\\x01"));
    const Json::Value login = parseJson(deviceLoginDescription("S\"N", 37777, "u\n", "p\"w"));
    EXPECT_EQ("S\"N", login["Sn"].asString());
    EXPECT_EQ(0, login["Type"].asInt());
    EXPECT_EQ(37777, login["Port"].asInt());
    EXPECT_EQ("u\n", login["User"].asString());
    EXPECT_EQ("p\"w", login["Pwd"].asString());
}

// An over-long address is never cut: the worker falls back to the relay.
TEST_F(PlaySim, AnOverlongTunnelAddressFallsBackToTheRelay)
{
    https_->sim.setAnswer("/openapi/deviceInfo", answer("0", deviceData(3, 0, false, "admin", std::string(400, '@'))));
    qzfake::setStreamMode(true, 0);
    qzfake::setP2PPort(40000);
    ASSERT_EQ(0, play_->playRtspReal("tok", "SN1", kKey, 0, 1));
    ASSERT_TRUE(workersDone());
    const std::vector<Json::Value> handed = descriptionValues();
    ASSERT_EQ(1u, handed.size());
    EXPECT_EQ(kRelayUrl, handed[0]["rtspCamera"]["rtspURL"].asString());
    EXPECT_FALSE(play_->getP2PTried());
}

// ---- the device-recording workers ----

struct PlaybackCase {
    const char* name;
    int request;  // 0 by time, 1 by file name, 2 device record
    int platForm;
    bool encrypt;
    bool tunnel;  // stream mode P2P with a tunnel port
    std::string fileName;
    // Expected.
    std::string className;  // "" nothing handed over
    std::string url;
    std::string relayPath;  // "" no relay query
    std::string report;     // "" none
    std::string modeAsked;  // "" not asked
};

// Times in the zone the test fixes (UTC): 1700000000 is 2023-11-14 22:13:20.
TEST_F(PlaySim, PlaybackWorkersBuildTheirAddressesAndPaths)
{
    setenv("TZ", "UTC", 1);
    tzset();
    const std::string tunnelBase = "rtsp://sunvale:tb5820@127.0.0.1:40000";
    const std::string byTime = "/cam/playback?channel=3&starttime=2023_11_14_22_13_20&endtime=2023_11_14_22_23_20";
    const std::string longName(200, 'n');
    const PlaybackCase cases[] = {
        {"by time, tunnel", 0, 3, false, true, "", "RTSPCamera", tunnelBase + byTime, "", "", "report.getStreamMode|SN1|2|0"},
        {"by time, tunnel, encrypted", 0, 3, true, true, "", "RTSPCamera", tunnelBase + byTime + "&encrypt=1", "", "",
         "report.getStreamMode|SN1|2|0"},
        {"by time, relay, encrypted: the channel is not incremented", 0, 3, true, false, "", "RTSPCamera", kRelayUrl,
         "/playback/2/2023_11_14_22_13_20-2023_11_14_22_23_20/encrypt", "", "report.getStreamMode|SN1|2|0"},
        {"by file name, tunnel", 1, 3, false, true, "rec/a.dav", "RTSPCamera", tunnelBase + "/rec/a.dav", "", "",
         "report.getStreamMode|SN1|1|0"},
        {"by file name, tunnel, encrypted: the suffix follows the name", 1, 4, true, true, "a.dav", "RTSPCamera",
         tunnelBase + "/a.dav&encrypt=1", "", "", "report.getStreamMode|SN1|1|0"},
        {"by file name, relay", 1, 3, true, false, "a.dav", "RTSPCamera", kRelayUrl, "/playback/a.dav/encrypt", "",
         "report.getStreamMode|SN1|1|0"},
        {"awkward file name is escaped, not a query or another host", 1, 3, false, true, "x?y=1&z#@h:1/ b.dav",
         "RTSPCamera", tunnelBase + "/x%3Fy%3D1%26z%23%40h%3A1/%20b.dav", "", "", "report.getStreamMode|SN1|1|0"},
        {"awkward file name through the relay", 1, 3, false, false, "x?y=1&z#@h:1/ b.dav", "RTSPCamera", kRelayUrl,
         "/playback/x%3Fy%3D1%26z%23%40h%3A1/%20b.dav", "", "report.getStreamMode|SN1|1|0"},
        {"a 200-character name fits the relay path", 1, 3, true, false, longName, "RTSPCamera", kRelayUrl,
         "/playback/" + longName + "/encrypt", "", "report.getStreamMode|SN1|1|0"},
        {"a name too long for the relay path is refused", 1, 3, true, false, std::string(240, 'n'), "", "", "",
         "result|7|Param Error|99", ""},
        {"a name with a control character is refused", 1, 3, false, true, "a\nb.dav", "", "", "",
         "result|7|Param Error|99", ""},
        {"device record over RTSP plays by file name", 2, 3, false, true, "a.dav", "RTSPCamera",
         tunnelBase + "/a.dav", "", "", "report.getStreamMode|SN1|1|0"},
        {"device record on a device-library device plays by time", 2, 0, false, false, "a.dav", "DirectPBCamera", "",
         "", "", ""},
        {"by time on a device-library device", 0, 1, false, false, "", "DirectPBCamera", "", "", "", ""},
        {"by file name on a device-library device: nothing, no report", 1, 0, false, false, "a.dav", "", "", "", "",
         ""},
    };
    for (const PlaybackCase& c : cases) {
        SCOPED_TRACE(c.name);
        play_.reset(new QZOpenSDK_VideoPlay_Inside);
        ASSERT_EQ(0, play_->initVideoPlay(7, kWindow));
        AppListener listener;
        play_->setPlayerListener(&listener);
        https_->sim.clearRequests();
        qzfake::reset();
        P2PAuthorizeCondition::reset();
        QZOpenSDK_Inside::clearDeviceCache();
        startObservingDescriptions();
        https_->sim.setAnswer("/openapi/deviceInfo", answer("0", deviceData(c.platForm, 1, c.encrypt, "", "")));
        qzfake::setStreamMode(true, c.tunnel ? 0 : 1);
        qzfake::setP2PPort(40000);
        qzfake::setNetSDKHandle(9);
        if (c.request == 0) {
            ASSERT_EQ(0, play_->playDeviceRecordByUtcTime("tok", "SN1", kKey, 2, 1700000000, 1700000600));
        } else if (c.request == 1) {
            ASSERT_EQ(0, play_->playDeviceRecordByFileName("tok", "SN1", kKey, c.fileName.c_str(), 0));
        } else {
            ASSERT_EQ(0, play_->playDeviceRecord("tok", "SN1", kKey, 2, c.fileName.c_str(), 1700000000, 1700000600,
                                                 30, false));
        }
        ASSERT_TRUE(workersDone());
        const std::vector<Json::Value> handed = descriptionValues();
        if (c.className.empty()) {
            EXPECT_TRUE(handed.empty());
        } else if (handed.size() != 1) {
            ADD_FAILURE() << handed.size() << " descriptions";
        } else {
            EXPECT_EQ(c.className, handed[0]["className"].asString());
            if (c.className == "RTSPCamera") {
                const Json::Value& m = handed[0]["rtspCamera"];
                EXPECT_EQ(c.url, m["rtspURL"].asString());
                EXPECT_TRUE(m["isPlayBack"].asBool());
                EXPECT_EQ(c.encrypt, m["isEncrypt"].asBool());
            } else {
                const Json::Value& m = handed[0]["directPBCamera"];
                EXPECT_EQ("9", m["loginHandle"].asString());
                EXPECT_EQ(2, m["channel"].asInt());
                EXPECT_EQ(c.request == 2 ? 1700000030 : 1700000000, m["startTime"].asInt64());
                EXPECT_EQ(1700000600, m["endTime"].asInt());
            }
        }
        EXPECT_EQ(c.report.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.report},
                  listener.calls());
        EXPECT_EQ(!c.modeAsked.empty(), called("report.getStreamMode"));
        if (!c.modeAsked.empty()) {
            EXPECT_TRUE(called(c.modeAsked));
        }
        const std::vector<std::string> paths = simPaths();
        const auto relay = std::find(paths.begin(), paths.end(), "/openapi/transferStream");
        EXPECT_EQ(!c.relayPath.empty(), relay != paths.end());
        if (relay != paths.end()) {
            const std::string params = https_->sim.requests()[relay - paths.begin()].paramsJson;
            EXPECT_NE(std::string::npos, params.find("\"streamPath\":\"" + c.relayPath + "\"")) << params;
        }
        play_->setPlayerListener(nullptr);
    }
}

// A device-library device is reached only through the tunnel: a failed
// server configuration or device login is told, not a silent stop.
TEST_F(PlaySim, DeviceLibraryPlaybackFailuresAreReported)
{
    const struct {
        const char* name;
        bool configOk;
        int netSdkHandle;
        std::string report;
    } cases[] = {
        {"server configuration fails", false, 9, "result|7|OP1005|99"},
        {"device login fails", true, 0, "result|7|NT19999|99"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        play_.reset(new QZOpenSDK_VideoPlay_Inside);
        ASSERT_EQ(0, play_->initVideoPlay(7, kWindow));
        AppListener listener;
        play_->setPlayerListener(&listener);
        https_->sim.clearRequests();
        qzfake::reset();
        P2PAuthorizeCondition::reset();
        QZOpenSDK_Inside::clearDeviceCache();
        startObservingDescriptions();
        https_->sim.setAnswer("/openapi/getServerConfig", c.configOk ? answer("0", kServerData) : answer("OP1005"));
        https_->sim.setAnswer("/openapi/deviceInfo", answer("0", deviceData(0, 1, false, "admin", "devpw")));
        qzfake::setNetSDKHandle(c.netSdkHandle);
        ASSERT_EQ(0, play_->playDeviceRecordByUtcTime("tok", "SN1", kKey, 2, 1700000000, 1700000600));
        ASSERT_TRUE(workersDone());
        EXPECT_TRUE(descriptionValues().empty());
        EXPECT_EQ(std::vector<std::string>{c.report}, listener.calls());
        play_->setPlayerListener(nullptr);
    }
    https_->sim.setAnswer("/openapi/getServerConfig", answer("0", kServerData));
}

TEST(StreamAddress, RecordTimeTextsInUtc)
{
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ("1970_01_01_00_00_00", recordTimeText(0));
    EXPECT_EQ("2023_11_14_22_13_20", recordTimeText(1700000000));
    EXPECT_EQ("1970_01_01_00_00_00", recordTimeText(-5));
}

// ---- the cloud-record worker ----

TEST(CloudSlicePrefix, BySchemeAndPlatform)
{
    const struct {
        const char* url;
        int platForm;
        std::string prefix;
    } cases[] = {
        {"https://c.example/r.m3u8", 3, "h.example:443"},
        {"http://c.example/r.m3u8", 3, "h.example:80"},
        {"https://c.example/r.m3u8", 1,
         "h.example:443/openapi/generateKavUrlByPath?deviceId=S%26N%3D1&channelId=2&token=t%26k%3Dv"},
        {"ftp://c.example/r.m3u8", 4, ""},
        {"ftp://c.example/r.m3u8", 0,
         "/openapi/generateKavUrlByPath?deviceId=S%26N%3D1&channelId=2&token=t%26k%3Dv"},
        // "Contains", as the service's addresses are matched.
        {"x-https://c.example/r.m3u8", 3, "h.example:443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(c.prefix,
                  CloudThread::slicePrefix(c.url, c.platForm, "h.example:80", "h.example:443", "S&N=1", 2, "t&k=v"));
    }
}

TEST_F(PlaySim, CloudWorkerHandsOverPlaylistPrefixAndKeyAndAsksForDomainsOnce)
{
    CloudThread::clearDomains();
    https_->sim.setAnswer("/openapi/queryCloudRecordDomain",
                          answer("0", "{\"host\":\"store.example\",\"httpPort\":\"80\",\"httpsPort\":\"443\"}"));
    https_->sim.setAnswer("/openapi/deviceInfo", answer("0", deviceData(1, 1, true, "", "")));
    https_->sim.setAnswer("/openapi/generateRecordUrlById",
                          answer("0", "{\"url\":\"https://store.example/rec.m3u8?sign=s3cr3t\"}"));
    play_->setP2PTried(true);
    ASSERT_EQ(0, play_->playCloud("tok", "SN1", 2, kKey, "rec9", 12, 1, 30));
    ASSERT_TRUE(workersDone());
    const std::vector<Json::Value> handed = descriptionValues();
    ASSERT_EQ(1u, handed.size());
    EXPECT_EQ("CloudCamera", handed[0]["className"].asString());
    const Json::Value& m = handed[0]["cloudCamera"];
    EXPECT_EQ("https://store.example/rec.m3u8?sign=s3cr3t", m["m3uUrl"].asString());
    EXPECT_EQ("store.example:443/openapi/generateKavUrlByPath?deviceId=SN1&channelId=2&token=tok",
              m["slicePrefix"].asString());
    EXPECT_EQ(deriveStreamKey(kKey), m["decryptKey"].asString());
    EXPECT_TRUE(play_->getP2PTried()) << "the cloud road leaves the P2P flag alone";
    // The playlist query carries the request's values.
    bool asked = false;
    for (const qzsim::SimRequest& r : https_->sim.requests()) {
        if (r.path == "/openapi/generateRecordUrlById") {
            asked = true;
            EXPECT_NE(std::string::npos, r.paramsJson.find("\"recordId\":\"rec9\"")) << r.paramsJson;
            EXPECT_NE(std::string::npos, r.paramsJson.find("\"channelId\":\"2\"")) << r.paramsJson;
        }
    }
    EXPECT_TRUE(asked);
    EXPECT_TRUE(listener_.calls().empty());

    // A second request, with another token, reuses the domains.
    https_->sim.clearRequests();
    ASSERT_EQ(0, play_->playCloud("other", "SN1", 2, kKey, "rec9", 0, 1, 30));
    ASSERT_TRUE(workersDone());
    const std::vector<std::string> paths = simPaths();
    EXPECT_EQ(0, std::count(paths.begin(), paths.end(), "/openapi/queryCloudRecordDomain"));
}

TEST_F(PlaySim, CloudWorkerReportsTheFailingQuery)
{
    const struct {
        const char* name;
        std::string domainCode;
        std::string deviceCode;
        std::string urlCode;
        std::string report;
    } cases[] = {
        {"domains", "E1", "0", "0", "result|7|E1|99"},
        {"device information", "0", "E2", "0", "result|7|E2|99"},
        {"playlist", "0", "0", "E3", "result|7|E3|99"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloudThread::clearDomains();
        QZOpenSDK_Inside::clearDeviceCache();
        startObservingDescriptions();
        AppListener listener;
        play_->setPlayerListener(&listener);
        https_->sim.setAnswer("/openapi/queryCloudRecordDomain",
                              c.domainCode == "0"
                                  ? answer("0", "{\"host\":\"s\",\"httpPort\":\"80\",\"httpsPort\":\"443\"}")
                                  : answer(c.domainCode));
        https_->sim.setAnswer("/openapi/deviceInfo",
                              c.deviceCode == "0" ? answer("0", deviceData(3, 1, false, "", "")) : answer(c.deviceCode));
        https_->sim.setAnswer("/openapi/generateRecordUrlById",
                              c.urlCode == "0" ? answer("0", "{\"url\":\"http://s/r.m3u8\"}") : answer(c.urlCode));
        ASSERT_EQ(0, play_->playCloud("tok", "SN1", 0, kKey, "rec", 0, 1, 30));
        ASSERT_TRUE(workersDone());
        EXPECT_TRUE(descriptionValues().empty());
        EXPECT_EQ(std::vector<std::string>{c.report}, listener.calls());
        play_->setPlayerListener(nullptr);
    }
}

// ---- camera descriptions and the facade ----

TEST_F(PlaySim, EachHandOverWritesItsCameraDescription)
{
    idleWorkers();
    const struct {
        const char* name;
        std::function<void(QZOpenSDK_VideoPlay_Inside&)> act;
        const char* expected;  // without "context"
    } cases[] = {
        {"live RTSP",
         [](QZOpenSDK_VideoPlay_Inside& p) { p.doPlayRtspReal("rtsp://h/live", "psk1", true); },
         R"({"className":"RTSPCamera","rtspCamera":{"rtspURL":"rtsp://h/live","isPlayBack":false,"isEncrypt":true,
             "psk":"psk1"}})"},
        {"playback by file name with offset 30",
         [](QZOpenSDK_VideoPlay_Inside& p) {
             ASSERT_EQ(0, p.playDeviceRecordByFileName("tok", "SN1", "k", "/mnt/rec.dav", 30));
             p.doPlayRtspPlaybackByFileName("rtsp://h/pb", "psk2", false);
         },
         R"({"className":"RTSPCamera","rtspCamera":{"rtspURL":"rtsp://h/pb","isPlayBack":true,"isEncrypt":false,
             "psk":"psk2","startTime":30}})"},
        {"playback by time range starts at 0.0",
         [](QZOpenSDK_VideoPlay_Inside& p) {
             ASSERT_EQ(0, p.playDeviceRecordByUtcTime("tok", "SN1", "k", 0, 1000, 2000));
             p.doPlayRtspPlaybackByUtcTime("rtsp://h/utc", "psk3", true);
         },
         R"({"className":"RTSPCamera","rtspCamera":{"rtspURL":"rtsp://h/utc","isPlayBack":true,"isEncrypt":true,
             "psk":"psk3","startTime":0.0}})"},
        {"cloud record",
         [](QZOpenSDK_VideoPlay_Inside& p) {
             ASSERT_EQ(0, p.playCloud("tok", "SN1", 0, "k", "rec1", 12, 1, 30));
             p.doPlayCloud("https://c/x.m3u8", "dkey", "https://c/slices", 45);
         },
         R"({"className":"CloudCamera","cloudCamera":{"m3uUrl":"https://c/x.m3u8","slicePrefix":"https://c/slices",
             "decryptKey":"dkey","needDecrypt":true,"startTime":12,"iProtoType":0,"extraInfo":"","timeout":45}})"},
        {"device library live",
         [](QZOpenSDK_VideoPlay_Inside& p) {
             ASSERT_EQ(0, p.playRtspReal("tok", "SN1", "k", 2, 1));
             p.doPlayNetSDKReal(5);
         },
         R"({"className":"DirectRTCamera","directRTCamera":{"loginHandle":"5","channel":2,"streamType":1}})"},
        {"device library playback: begin + offset, stream type 1",
         [](QZOpenSDK_VideoPlay_Inside& p) {
             ASSERT_EQ(0, p.playRtspReal("tok", "SN1", "k", 4, 0));
             ASSERT_EQ(0, p.playDeviceRecord("tok", "SN1", "k", 3, "f.dav", 1000, 2000, 60));
             p.doPlayNetSDKPlaybackByUtcTime(-9);
         },
         R"({"className":"DirectPBCamera","directPBCamera":{"loginHandle":"-9","channel":3,"streamType":1,
             "startTime":1060,"endTime":2000,"recordType":0}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startObservingDescriptions();
        c.act(*play_);
        const std::vector<Json::Value> handed = descriptionValues();
        ASSERT_EQ(1u, handed.size());
        Json::Value expected = parseJson(c.expected);
        ASSERT_TRUE(expected.isObject());
        EXPECT_EQ(context(), handed[0]["context"].asString());
        expected["context"] = context();
        // Type-exact: 30 is an integer, 0.0 a real number, the handle a text.
        EXPECT_EQ(expected, handed[0]) << handed[0].toStyledString();
    }
}

// The player double records what the facade did to it.
TEST_F(PlaySim, TheFacadeSeesParameterCameraWindowAndPlay)
{
    static std::atomic<ScriptedPlayer*> made{nullptr};
    PlayerFactory::setPlayerCreator(PLAYER_KIND_RTSP_RT, [] {
        ScriptedPlayer* p = new ScriptedPlayer;
        made = p;
        return static_cast<IPlayer*>(p);
    });
    play_->doPlayRtspReal("rtsp://relay.example/live", "psk", true);
    ScriptedPlayer* player = made.load();
    ASSERT_NE(nullptr, player);
    ASSERT_TRUE(waitUntil([&] { return player->count("play") == 1; }));
    const std::vector<std::string> expected = {"setListener", "setPlayParameter:200", "setCamera", "detachWindow",
                                               "attachWindow", "play"};
    EXPECT_EQ(expected, player->calls());
    EXPECT_EQ(kWindow, player->window.load());
    auto* camera = dynamic_cast<CRTSPCamera*>(player->getCamera());
    ASSERT_NE(nullptr, camera);
    EXPECT_EQ("rtsp://relay.example/live", camera->rtspURL);
    EXPECT_EQ("psk", camera->psk);
    EXPECT_TRUE(camera->isEncrypt);
    EXPECT_FALSE(camera->isPlayBack);
    EXPECT_EQ(context(), camera->context);
}

TEST_F(PlaySim, RequestsCopyTheirArgumentsAndStartTheirWorker)
{
    idleWorkers();
    ASSERT_EQ(0, play_->playRtspReal("tok", "SN1", "k", 2, 1));
    ASSERT_EQ(0, play_->playDeviceRecord("tok2", "SN2", "k2", 3, "f", 10, 20, 5));
    ASSERT_EQ(0, play_->playCloud("tok3", "SN3", 4, "k3", "rec", 7, 1, 30));
    // Rejected requests change nothing.
    EXPECT_EQ(-1, play_->playRtspReal("tok", nullptr, "k", 0, 0));
    EXPECT_EQ(-1, play_->playDeviceRecord("tok", "SN", "k", 0, nullptr, 0, 0, 0));
    EXPECT_EQ(-1, play_->playCloud("tok", "SN", 0, "k", nullptr, 0, 0, 0));
    EXPECT_EQ(3, play_->getRequestCounter());
    std::lock_guard<std::mutex> lock(g_madeMutex);
    ASSERT_EQ(3u, g_made.size());
    EXPECT_EQ("SN1", g_made[0].deviceId);
    EXPECT_EQ(2, g_made[0].channel);
    EXPECT_EQ(1, g_made[0].streamType);
    EXPECT_EQ(7, g_made[0].index);
    EXPECT_TRUE(g_made[0].tryP2P && g_made[0].refreshServerConfig);
    EXPECT_EQ("f", g_made[1].fileName);
    EXPECT_EQ(10, g_made[1].beginTime);
    EXPECT_EQ(20, g_made[1].endTime);
    EXPECT_EQ("rec", g_made[2].recordId);
    EXPECT_EQ(30, g_made[2].timeout);
}

TEST_F(PlaySim, ARequestWithoutItsWorkerIsRefused)
{
    setVideoWorkerCreator(VIDEO_WORKER_CLOUD, nullptr);
    EXPECT_EQ(-1, play_->playCloud("tok", "SN1", 0, "k", "rec", 0, 1, 30));
    EXPECT_EQ(0, play_->getRequestCounter());
}

TEST_F(PlaySim, ControlsWithoutAPlayerFailAndWithOneReachIt)
{
    EXPECT_EQ(-1, play_->playAudio());
    EXPECT_EQ(-1, play_->snapShot("a.jpg"));
    EXPECT_EQ(-1, play_->startRecord("a.mp4"));
    EXPECT_EQ(-1, play_->stopRecord());
    // Nothing plays: the controls say so instead of doing nothing.
    EXPECT_EQ(-1, play_->pause());
    EXPECT_EQ(-1, play_->resume());
    EXPECT_EQ(-1, play_->seek(5));
    static std::atomic<ScriptedPlayer*> made{nullptr};
    PlayerFactory::setPlayerCreator(PLAYER_KIND_RTSP_RT, [] {
        ScriptedPlayer* p = new ScriptedPlayer;
        made = p;
        return static_cast<IPlayer*>(p);
    });
    play_->doPlayRtspReal("rtsp://relay.example/live", "psk", false);
    ScriptedPlayer* player = made.load();
    ASSERT_NE(nullptr, player);
    // A play request was made: the queued controls are taken.
    EXPECT_EQ(0, play_->seek(5));
    EXPECT_EQ(0, play_->pause());
    EXPECT_EQ(0, play_->resume());
    // The double answers non-zero codes: each becomes -1.
    EXPECT_EQ(-1, play_->playAudio());
    EXPECT_EQ(-1, play_->snapShot("a.jpg"));
    EXPECT_EQ(-1, play_->startRecord("a.mp4"));
    EXPECT_EQ(1, player->count("startRecord:a.mp4:1:4294967295:0"));
    EXPECT_EQ(1, player->count("snapPic:a.jpg"));
    EXPECT_EQ(1, player->count("playAudio"));
}

// ---- results ----

TEST_F(PlaySim, ResultsOfTheCurrentDescriptionReachTheListener)
{
    play_->doPlayRtspReal("rtsp://relay.example/live", "psk", false);
    const std::string now = context();
    const std::string old = std::to_string(play_->getCurrentContext() + 1);
    const unsigned char bytes[] = {'a', 'b'};
    for (const std::string& ctx : {old, std::string("garbage"), now}) {
        play_->onPlayerResult(ctx, -5, 3);
        play_->onPlayerResult(ctx, 99, 1);
        play_->onPlayerResult(ctx, 3, 0);  // never tried P2P: reported
        play_->onResolutionChanged(ctx, 640, 480);
        play_->onFrameLost(ctx);
        play_->onPlayBegan(ctx);
        play_->onRecordStop(ctx, 1);
        play_->onReceiveData(ctx, 100);
        play_->onStreamCallback(ctx, bytes, 2);
        play_->onPlayFinished(ctx);
        play_->onFileTime(ctx, 1, 2);
        play_->onPlayerTime(ctx, 1L << 40);
        play_->onNetworkDisconnected(ctx);
        play_->onBadFile(ctx);
        play_->onDraw(ctx, nullptr);
    }
    const std::vector<std::string> expected = {
        "result|7|-5|3", "result|7|99|1", "result|7|3|0", "resolution|7|640|480", "began|7",
        "data|7|100",    "stream|7|ab",   "finished|7",   "time|7|" + std::to_string(1L << 40),
    };
    EXPECT_EQ(expected, listener_.calls());
    // Without a listener every call ends quietly.
    play_->setPlayerListener(nullptr);
    play_->onPlayerResult(now, 1, 0);
    play_->onPlayBegan(now);
    EXPECT_EQ(expected.size(), listener_.count());
}

// A P2P play that fails before it began is repeated through the relay,
// silently; the relay play's own failure is reported.
TEST_F(PlaySim, FailedTunnelPlayIsRetriedThroughTheRelay)
{
    const std::string logDir = enterTempDir();
    ASSERT_FALSE(logDir.empty());
    log_set_info("play", 1 << 20, 1);
    https_->sim.setAnswer("/openapi/deviceInfo", answer("0", deviceData(3, 1, true, "admin", "devpw")));
    qzfake::setStreamMode(true, 0);
    qzfake::setP2PPort(40000);
    playerLog().tunnelResult = 99;
    playerLog().otherResult = 99;
    ASSERT_EQ(0, play_->playRtspReal("tok", "SN1", kKey, 0, 1));
    // The tunnel play fails on a task thread; the retry plays the relay,
    // whose failure is the first thing the application hears of.
    ASSERT_TRUE(waitUntil([&] { return listener_.count() == 1; }));
    EXPECT_EQ(std::vector<std::string>{"result|7|99|0"}, listener_.calls());
    const std::vector<std::string> played = playerLog().playedCopy();
    ASSERT_EQ(2u, played.size());
    EXPECT_EQ("rtsp://admin:devpw@127.0.0.1:40000/cam/realmonitor?channel=1&subtype=1&encrypt=1", played[0]);
    EXPECT_EQ(kRelayUrl, played[1]);
    ASSERT_TRUE(workersDone());
    // The retry neither refreshed the configuration nor asked for a tunnel.
    const std::vector<std::string> paths = simPaths();
    EXPECT_EQ(1, std::count(paths.begin(), paths.end(), "/openapi/getServerConfig"));
    EXPECT_EQ(2, std::count(paths.begin(), paths.end(), "/openapi/deviceInfo"));
    int modeQueries = 0;
    for (const std::string& call : qzfake::calls()) {
        modeQueries += call.rfind("report.getStreamMode", 0) == 0;
    }
    EXPECT_EQ(1, modeQueries);
    const std::vector<Json::Value> handed = descriptionValues();
    ASSERT_EQ(2u, handed.size());
    EXPECT_EQ(md5Hex(kKey), handed[1]["rtspCamera"]["psk"].asString());
    EXPECT_FALSE(play_->getP2PTried());

    // Neither the device password nor the pre-shared key reach the log.
    play_.reset();
    log_set_info("", 0, 2);
    const std::string logs = readTextFile("log/play_0.log");
    EXPECT_NE(std::string::npos, logs.find("doPlayRtspReal")) << "log file missing";
    EXPECT_EQ(std::string::npos, logs.find("devpw"));
    EXPECT_EQ(std::string::npos, logs.find(md5Hex(kKey)));
    leaveTempDir(logDir);
}

TEST_F(PlaySim, TunnelFailureAfterPlayBeganIsReported)
{
    https_->sim.setAnswer("/openapi/deviceInfo", answer("0", deviceData(3, 1, true, "", "")));
    qzfake::setStreamMode(true, 0);
    qzfake::setP2PPort(40000);
    ASSERT_EQ(0, play_->playRtspReal("tok", "SN1", kKey, 0, 1));
    ASSERT_TRUE(workersDone());
    ASSERT_TRUE(waitUntil([] { return playerLog().playedCopy().size() == 1; }));
    ASSERT_TRUE(play_->getP2PTried());
    play_->onPlayBegan(context());
    EXPECT_TRUE(play_->getP2PBegan());
    const int retries = postedRelayRetries();
    play_->onPlayerResult(context(), 99, 0);
    EXPECT_EQ((std::vector<std::string>{"began|7", "result|7|99|0"}), listener_.calls());
    // Nothing was retried: no retry was queued, so no worker can start.
    EXPECT_EQ(retries, postedRelayRetries());
    EXPECT_TRUE(workersDone());
    EXPECT_EQ(1u, descriptionValues().size());
}

// ---- generations ----

TEST_F(PlaySim, OnlyTheNewestRequestDelivers)
{
    https_->sim.setAnswer("/openapi/deviceInfo", answer("0", deviceData(3, 0, false, "", "")));
    qzfake::setStreamMode(true, 1);
    for (int round = 0; round < 5; ++round) {
        startObservingDescriptions();
        ASSERT_EQ(0, play_->playRtspReal("tok", "SN-A", "k", 0, 1));
        ASSERT_EQ(0, play_->playRtspReal("tok", "SN-B", "k", 0, 1));
        ASSERT_TRUE(workersDone());
        const std::vector<Json::Value> handed = descriptionValues();
        ASSERT_EQ(1u, handed.size());
        EXPECT_EQ("SN-B", handed[0]["rtspCamera"]["psk"].asString());  // key rule 0: the serial
    }
    // A stop right after a request: nothing is handed over.
    startObservingDescriptions();
    ASSERT_EQ(0, play_->playRtspReal("tok", "SN-A", "k", 0, 1));
    ASSERT_EQ(0, play_->stopRtspReal());
    ASSERT_TRUE(workersDone());
    EXPECT_TRUE(descriptionValues().empty());
    // Failures of a replaced request are not reported.
    https_->sim.setAnswer("/openapi/deviceInfo", answer("OP1009"));
    ASSERT_EQ(0, play_->playRtspReal("tok", "SN-A", "k", 0, 1));
    ASSERT_EQ(0, play_->playRtspReal("tok", "SN-B", "k", 0, 1));
    ASSERT_TRUE(workersDone());
    EXPECT_EQ(std::vector<std::string>{"result|7|OP1009|99"}, listener_.calls());
}

TEST_F(PlaySim, CloudRequestKeepsTheLiveModeAndFlags)
{
    idleWorkers();
    ASSERT_EQ(0, play_->playRtspReal("tok", "SN1", "k", 1, 0));
    play_->setP2PTried(true);
    ASSERT_EQ(0, play_->playCloud("tok", "SN1", 0, "k", "rec", 5, 1, 30));
    EXPECT_TRUE(play_->getP2PTried());
    // A failure now is retried as the live request it follows.
    play_->doPlayRtspReal("rtsp://a@127.0.0.1:40000/x", "psk", false);
    play_->onPlayerResult(context(), 3, 0);
    ASSERT_TRUE(waitUntil([] {
        std::lock_guard<std::mutex> lock(g_madeMutex);
        return g_made.size() == 3;
    }));
    std::lock_guard<std::mutex> lock(g_madeMutex);
    EXPECT_EQ(1, g_made[2].channel);
    EXPECT_FALSE(g_made[2].tryP2P);
    EXPECT_FALSE(g_made[2].refreshServerConfig);
    EXPECT_TRUE(listener_.calls().empty());
}

// ---- lifetime ----

TEST_F(PlaySim, DestroyedWhileItsWorkerWaitsOnASlowServer)
{
    qzsim::SimAnswer slow = answer("0", deviceData(3, 0, false, "", ""));
    slow.delayMs = 1500;
    https_->sim.setAnswer("/openapi/deviceInfo", slow);
    ASSERT_EQ(0, play_->playRtspReal("tok", "SN1", "k", 0, 1));
    ASSERT_TRUE(waitUntil([&] {
        const std::vector<std::string> paths = simPaths();
        return std::find(paths.begin(), paths.end(), "/openapi/deviceInfo") != paths.end();
    }));
    const int before = QZOpenSDK_VideoPlay_Inside::liveCount();
    play_.reset();
    EXPECT_EQ(before - 1, QZOpenSDK_VideoPlay_Inside::liveCount());
    ASSERT_TRUE(workersDone());
    EXPECT_TRUE(descriptionValues().empty());
    EXPECT_TRUE(listener_.calls().empty());
}

// The process ends while a worker waits on a slow server and its play
// handle was never released: exit waits for the worker, which then calls
// nothing, before the objects it uses go away.
// Destroyed last at exit: when asked, it keeps the exiting process alive
// long enough for a worker left running to wake among destroyed objects.
std::atomic<bool> g_lingerAtExit{false};
struct LingerAtExit {
    ~LingerAtExit()
    {
        if (g_lingerAtExit.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        }
    }
} g_linger;

using PlaySimDeathTest = PlaySim;
TEST_F(PlaySimDeathTest, ExitWithAWorkerStillRunning)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // One exchange first: the simulator's own function statics then
            // outlive the exit handlers registered by the kit.
            https_->sim.setAnswer("/openapi/deviceInfo", answer("0", deviceData(3, 0, false, "", "")));
            DeviceInfo info;
            QZOpenSDK_Inside::getDeviceInfo("tok", "SN1", &info);
            qzsim::SimAnswer slow = answer("0", deviceData(3, 0, false, "", ""));
            slow.delayMs = 1500;
            https_->sim.setAnswer("/openapi/deviceInfo", slow);
            g_lingerAtExit = true;
            static QZOpenSDK_VideoPlay* handle = new QZOpenSDK_VideoPlay;
            (void)handle->initVideoPlay(1, nullptr);
            (void)handle->playRtspReal("tok", "SN1", "k", 0, 1);
            waitUntil([&] {
                const std::vector<std::string> paths = simPaths();
                return std::count(paths.begin(), paths.end(), "/openapi/deviceInfo") == 2;
            });
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
