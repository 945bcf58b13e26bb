// Live video from the device simulator through the device network library, on
// one machine, as a new user tries it: the simulator sends an ffmpeg-made
// H.264 clip at real-time pace behind the device end of the P2P tunnel; the
// Open API simulator describes it as a platform-0 device; the kit's login
// manager reaches it through the tunnel client, logs in with the device
// library and the direct live player hands the frames to the play library,
// which decodes them into the application's window. Prints the pictures shown
// each second.
//   netsdk_live_demo [--seconds N]
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/qzopensdk.h"
#include "devicesim_netsdk/net_device.h"
#include "devicesim_tunnel/tunnel_device.h"
#include "kxplay/kxplay.h"
#include "login/login_manager.h"
#include "openapisim/https_simulator.h"
#include "openapisim/test_pki.h"
#include "p2p_client/p2p_client.h"
#include "p2p_client/p2p_message.h"
#include "p2psim/p2p_server_sim.h"
#include "p2psim/relay_agent_sim.h"
#include "sdklog/sdk_log.h"
#include "servicesim/service_simulators.h"
#include "testsupport/files.h"
#include "testsupport/test_stream.h"
#include "testsupport/wait.h"

namespace {

using testsupport::waitUntil;

// Handed to InitVideoPlay and expected back in the callbacks: onPlayBegan counts only this index,
// while onPlayerResult records a result for whichever index it gets.
const int kIndex = 5;
const int kFps = 25;
const char kOpenApiClientType[] = "2";
const char kSafeCode[] = "qznd";
// The kit gets this through the environment and the report simulator through its options, so both
// ends hold the same secret.
const char kReportSecret[] = "0123456789abcdef0123456789abcdef";
// Also the password of the P2P server and relay agent simulators, so the token given to
// PlayRtspReal has to be this same one.
const char kToken[] = "tok";
const char kDevice[] = "SN1";
// The port the service names for the device; the device end of the tunnel
// leads it to the simulator's real one.
const uint16_t kAnnouncedPort = 37777;
const char kDevicePassword[] = "Dev1ce-Demo-42";

// Guards g_results only; the counters beside it are atomics, so main can poll them without the
// lock while callbacks write.
std::mutex g_lock;
std::vector<std::string> g_results;
std::atomic<int> g_began{0};
std::atomic<long long> g_pictures{0};
std::atomic<int> g_width{0};
std::atomic<int> g_height{0};

// Index 5 with code "-1" and source 3 is kept as "5|-1|3". One entry is enough to make the run end
// as failed.
void onPlayerResult(int index, const char* code, int source)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_results.push_back(std::to_string(index) + "|" + code + "|" + std::to_string(source));
}
void onPlayBegan(int index)
{
    if (index == kIndex) ++g_began;
}
// Returns a copy taken under the lock, so callers can loop over it while onPlayerResult appends.
std::vector<std::string> results()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_results;
}

// The data goes in unquoted and must already be JSON: {"online":0} becomes
// {"id":1,"code":0,"msg":"success","data":{"online":0}}. The report simulator takes this whole
// body, while the Open API simulator takes code and data apart, through answer().
std::string envelope(const std::string& data) { return "{\"id\":1,\"code\":0,\"msg\":\"success\",\"data\":" + data + "}"; }

qzsim::SimAnswer answer(const std::string& code, const std::string& data)
{
    qzsim::SimAnswer a;
    a.code = code;
    a.dataJson = data;
    return a;
}

}  // namespace

// Exits with 0 when every second showed pictures and no result was reported, 1 when setup or
// playing failed, 2 on a wrong command line.
int main(int argc, char** argv)
{
    int seconds = 5;
    for (int i = 1; i < argc; ++i) {
        // A trailing --seconds without a value fails the second test and ends in the usage line.
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]);
            return 2;
        }
    }
    // Out-of-range values fall back to 5 rather than to the nearest bound: 4000 gives 5, and so
    // does a word, which atoi turns into 0.
    if (seconds < 1 || seconds > 3600) seconds = 5;

    testsupport::TempDir dir;
    qzsim::TestPki pki;
    // The folder must exist before chdir enters it. The kit's log lands in log/ under the working
    // folder, where the end of main looks for it.
    if (!dir.make("qz_netsdk_demo") || chdir(dir.path().c_str()) != 0 || !pki.create()) {
        std::printf("cannot make a working folder or test certificates\n");
        return 1;
    }
    // Before the kit's first call: it reads its settings once.
    setenv("QZOPENSDK_SAFE_CODE", kSafeCode, 1);
    // The report simulator's certificate is issued from this same pki further down; the Open API
    // simulator's CA goes in by InitOpenApi instead.
    setenv("QZOPENSDK_REPORT_CA_FILE", pki.caFile().c_str(), 1);
    setenv("QZOPENSDK_REPORT_APP_SECRET", kReportSecret, 1);
    log_set_info("demo", 1 << 24, 1);

    testsupport::PrivateStream clip;
    std::string error;
    // 100 pictures at 25 a second make a four-second clip, which the live source below repeats.
    if (!testsupport::makeStream(dir.path().string(), "h264", 640, 360, 100, kFps, 25, clip, &error)) {
        std::printf("ffmpeg could not make the clip: %s\n", error.c_str());
        return 1;
    }
    qzsim::NetDeviceSpec spec;
    spec.serial = kDevice;
    spec.password = kDevicePassword;
    // The kit asks for channel 1 of the device, as the service numbers them.
    spec.channels = 2;
    // The time follows the running index while the picture wraps: index 101 is sent as picture 1
    // at 4040 ms, so timestamps keep rising when the clip starts over. clip is held by reference
    // and is declared before the device, so it outlives it.
    spec.live = [&clip](int, uint64_t index, qzsim::NetMediaFrame& out) {
        out.timeMs = static_cast<int64_t>(index) * 1000 / kFps;
        out.bytes = clip.frames[index % clip.frames.size()];
        return true;
    };
    qzsim::CSimNetDevice device(spec);
    if (!device.start()) {
        std::printf("the device simulator did not start\n");
        return 1;
    }

    qzsim::P2PServerSim::Options p2pOptions;
    p2pOptions.user = "sunvaleopen\\acct";
    p2pOptions.password = kToken;
    p2pOptions.realm = Korvex::Nyx::getP2PDigestRealm();
    qzsim::P2PServerSim p2p(p2pOptions);
    qzsim::RelayAgentSim::Options relayOptions;
    relayOptions.user = "sunvaleopen\\acct";
    relayOptions.password = kToken;
    qzsim::RelayAgentSim relay(relayOptions);
    if (!p2p.start() || !relay.start()) {
        std::printf("the P2P server or relay agent simulator did not start\n");
        return 1;
    }
    p2p.setRelayAddress(relay.address());
    qzsim::TunnelDeviceSim::Options d;
    d.deviceId = kDevice;
    d.serverPort = p2p.udpPort();
    d.targets = {{"127.0.0.1", kAnnouncedPort}};
    // The kit is told only port 37777; this leads it to the port the device simulator really has,
    // which is why the device is started first.
    d.redirects = {{{"127.0.0.1", kAnnouncedPort}, {"127.0.0.1", static_cast<uint16_t>(device.port())}}};
    d.carrySessions = true;
    qzsim::TunnelDeviceSim tunnelEnd(d);
    if (!tunnelEnd.start()) {
        std::printf("the device end of the tunnel did not start\n");
        return 1;
    }
    p2p.registerDevice(kDevice, "127.0.0.1", tunnelEnd.controlPort());
    qzsim::P2PSimDevice known;
    // The device's record points back to this same P2P simulator, by its UDP port.
    known.us = "127.0.0.1:" + std::to_string(p2p.udpPort());
    p2p.setDevice(kDevice, known);
    // No LAN on this machine's broadcast address.
    Korvex::Nyx::setP2PLanTarget("127.255.255.255", 9);

    std::string cert, key;
    // Issued for the IP address because the server list names the report host as 127.0.0.1.
    if (!pki.issueServer("report", {"IP:127.0.0.1"}, &cert, &key)) return 1;
    qzsim::ReportSimulator report(qzsim::ReportSimulator::Options{"qz_reserved", kReportSecret});
    if (!report.start(cert, key)) {
        std::printf("the report simulator did not start\n");
        return 1;
    }
    // Builds {"SN1":4}, keyed by the serial that the play request names.
    report.setAnswer("/openapi/p2p.real.limit", envelope(std::string("{\"") + kDevice + "\":4}"));
    report.setAnswer("/openapi/get.real.clients", envelope("{\"online\":0}"));

    qzsim::HttpsSimulator https;
    if (!https.start(kOpenApiClientType, kSafeCode)) {
        std::printf("the Open API simulator did not start\n");
        return 1;
    }
    // Carries the ports of the P2P and report simulators, so both must be running by now, and the
    // answer must be set before InitOpenApi.
    https.sim.setAnswer("/openapi/getServerConfig",
                        answer("0", "{\"servers\":[{\"host\":\"127.0.0.1\",\"port\":\"" +
                                        std::to_string(p2p.udpPort()) +
                                        "\",\"type\":\"p2p\"},{\"host\":\"127.0.0.1\",\"port\":\"" +
                                        std::to_string(report.port()) + "\",\"type\":\"pss\"}],\"account\":\"acct\"}"));
    https.sim.setAnswer("/openapi/deviceInfo",
                        answer("0", "{\"platForm\":0,\"keyRule\":1,\"port\":" + std::to_string(kAnnouncedPort) +
                                        ",\"userName\":\"admin\",\"ability\":\"Talk\",\"password\":\"" +
                                        kDevicePassword + "\"}"));

    std::printf("device simulator %s on 127.0.0.1:%d (device library protocol) behind the device end of the tunnel\n",
                kDevice, device.port());
    std::printf("P2P server simulator on udp 127.0.0.1:%d, relay agent %s, Open API simulator https://127.0.0.1:%d\n",
                p2p.udpPort(), relay.address().c_str(), https.port);
        std::fflush(stdout);

    KxRenderSink window{};
    // Without a capture the lambda converts to the plain function pointer onFrame takes, hence the
    // globals. The size is stored before the count rises, so once main sees a picture, width and
    // height are set.
    window.onFrame = [](const KxRenderFrame* f, void*) {
        g_width = f->width;
        g_height = f->height;
        ++g_pictures;
    };
    KxRenderSink_Register(&window);
    QZOpenSDK_VideoPlay_Set_onPlayerResult_Callback(&onPlayerResult);
    QZOpenSDK_VideoPlay_Set_onPlayBegan_Callback(&onPlayBegan);
    QZOpenSDK_Api_InitOpenApi("127.0.0.1", https.port, https.caFile().c_str());
    void* handle = QZOpenSDK_VideoPlay_CreateHandle();
    // Stays 1 unless the playing branch clears it, so a refused request or a missing picture
    // counts as failure.
    int status = 1;
    if (handle == nullptr || QZOpenSDK_VideoPlay_InitVideoPlay(handle, kIndex, &window) != 0 ||
        QZOpenSDK_VideoPlay_PlayRtspReal(handle, kToken, kDevice, "userkey", 1, 1) != 0) {
        std::printf("the play request was refused\n");
    } else if (!waitUntil([] { return g_began >= 1 && g_pictures > 0; })) {
        std::printf("no picture (began %d, results:", g_began.load());
        for (const auto& r : results()) std::printf(" %s", r.c_str());
        std::printf(")\n");
    } else {
        std::printf("playing %dx%d from the device simulator through the device library (live requests: %d)\n",
                    g_width.load(), g_height.load(), device.liveRequests());
        int emptySeconds = 0;
        long long last = g_pictures;
        for (int s = 1; s <= seconds; ++s) {
            // A second of the kit's clock per line; the count is what was shown.
            testsupport::pauseFor(1000);
            const long long now = g_pictures;
            // If the count goes from 30 to 55, the line shows 25; an unchanged count is marked and
            // later fails the run.
            std::printf("second %2d: %lld pictures shown%s\n", s, now - last, now == last ? " (none!)" : "");
            std::fflush(stdout);
            emptySeconds += now == last ? 1 : 0;
            last = now;
        }
        const auto heard = results();
        for (const auto& r : heard) std::printf("the kit reported %s\n", r.c_str());
        status = emptySeconds == 0 && heard.empty() ? 0 : 1;
    }
    // Reached after a refused or pictureless play too, as long as a handle was made.
    if (handle != nullptr) {
        QZOpenSDK_VideoPlay_StopRtspReal(handle);
        QZOpenSDK_VideoPlay_UninitVideoPlay(handle);
    }
    QZOpenSDK_Api_UninitOpenApi();
    Korvex::QZCommon::CLoginManager::instance()->unInit();
    // The sink is a local of main, so it stays registered until the player, the API and the login
    // manager are down.
    KxRenderSink_Unregister(&window);
    log_set_info("", 0, 2);
    if (status != 0) {
        // The working folder goes at the end: show the log's last lines.
        std::ifstream in(dir.path() / "log" / "demo_0.log");
        std::deque<std::string> tail;
        for (std::string line; std::getline(in, line);) {
            tail.push_back(line);
            if (tail.size() > 40) tail.pop_front();
        }
        for (const auto& line : tail) std::printf("| %s\n", line.c_str());
    }
    (void)!chdir("/");
    std::printf("%s\n", status == 0 ? "ok: live video played from the device simulator" : "FAILED: see the log");
    return status;
}
