// The world of the tunnel's live-video road on one machine: gst-rtsp-server
// as the device's RTSP service, the P2P server and relay agent simulators,
// the device end of the tunnel, the report and Open API simulators, and the
// kit's C interface playing. Shared by the e2e test and the demo program.
#ifndef E2E_TUNNEL_WORLD_H
#define E2E_TUNNEL_WORLD_H
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>
#include "api/qzopensdk.h"
#include "devicesim_tunnel/tunnel_device.h"
#include "kxplay/kxplay_test.h"
#include "login/login_manager.h"
#include "openapisim/https_simulator.h"
#include "openapisim/test_pki.h"
#include "p2p_client/p2p_client.h"
#include "p2p_client/p2p_message.h"
#include "p2p_natsock/nyx_log.h"
#include "p2psim/p2p_server_sim.h"
#include "p2psim/relay_agent_sim.h"
#include "sdklog/sdk_log.h"
#include "servicesim/service_simulators.h"
#include "testsupport/api_heard.h"
#include "testsupport/files.h"
#include "testsupport/gst_rtsp_server.h"
#include "testsupport/peer_required.h"
#include "testsupport/play_ports.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"

namespace tunnelworld {

using testsupport::waitUntil;

using testsupport::waitUntil;

// The same index goes to watch() and to InitVideoPlay in start(); change it here so that both keep
// matching.
constexpr int kIndex = 7;
constexpr char kOpenApiClientType[] = "2";
constexpr char kSafeCode[] = "qztl";
constexpr char kReportSecret[] = "0123456789abcdef0123456789abcdef";
// One token serves as the play request's token and as the password of both the P2P server and
// relay agent simulators, so the three must stay equal.
constexpr char kToken[] = "tok";
constexpr char kDevice[] = "SN1";
// The port the tunnel is asked for, not one gst-rtsp-server listens on: start() redirects it to
// the server's real port. mappedPort() repeats 554 in its JSON, so change both together.
constexpr uint16_t kDeviceRtspPort = 554;

using namespace testsupport::heard;

// A file that can't be opened reads as an empty string, so a caller can't tell it from an empty
// file.
inline std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The data goes in unquoted and unescaped, so it must already be JSON: {"online":0} becomes
// {"id":1,"code":0,"msg":"success","data":{"online":0}}.
inline std::string envelope(const std::string& data)
{
    return "{\"id\":1,\"code\":0,\"msg\":\"success\",\"data\":" + data + "}";
}

inline qzsim::SimAnswer answer(const std::string& code, const std::string& data = std::string())
{
    qzsim::SimAnswer a;
    a.code = code;
    a.dataJson = data;
    return a;
}

// The codec names ffprobe reads from an RTSP address, in stream order.
inline std::string probeCodecs(const std::string& url)
{
    testsupport::ChildProcess probe;
    if (!probe.start({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name", "-of",
                      "csv=p=0", url})) {
        // A probe that didn't start looks like one that found no streams, so check for an expected
        // codec before comparing two results.
        return std::string();
    }
    // Its output ends when it exits.
    probe.readUntil("\x01", std::chrono::seconds(60));
    probe.wait(std::chrono::seconds(10));
    return probe.output();
}

// Decoded pictures keep coming: count grows by at least a second's worth,
// three times over.
inline bool picturesEverySecond()
{
    for (int second = 0; second < 3; ++second) {
        // The base is read afresh each round, so pictures beyond the 20 needed don't count towards
        // the next one: from 100 the round ends at 120 or more, and if 130 have come by then, the
        // next waits for 150.
        const long long before = testsupport::openPortFrames(true);
        if (!waitUntil([&] { return testsupport::openPortFrames(true) >= before + 20; })) return false;
    }
    return true;
}

// QZ_TUNNEL_LOG=1 prints the tunnel's lines.
inline void printTunnelLine(int level, const char* base, int line, const char* message)
{
    std::fprintf(stderr, "%d %s:%d %s", level, base, line, message);
}
struct TunnelLog {
    TunnelLog()
    {
        // Only the variable's presence counts, so an empty value or 0 also turns the log on. The
        // sink is set when an object of this type is constructed; a program without one prints
        // nothing.
        if (std::getenv("QZ_TUNNEL_LOG") != nullptr) {
            Korvex::Nyx::setNyxLogSink(&printTunnelLine);
            Korvex::Nyx::setNyxLogLevel(5);
        }
    }
};

// Holds process-wide state (working directory, environment, log settings, login manager), so keep
// one alive at a time. Set rtspAlsoMounts before start(), which reads it once.
struct World {
    testsupport::TempDir dir;
    qzsim::TestPki pki;
    testsupport::GstRtspServer rtsp;
    std::unique_ptr<qzsim::P2PServerSim> p2p;
    // The options are built in place because the agent takes them at construction. The user must
    // match the P2P server's, and its acct part is the account that getServerConfig answers with.
    qzsim::RelayAgentSim relay{[] {
        qzsim::RelayAgentSim::Options o;
        o.user = "sunvaleopen\\acct";
        o.password = kToken;
        return o;
    }()};
    std::unique_ptr<qzsim::TunnelDeviceSim> device;
    std::unique_ptr<qzsim::ReportSimulator> report;
    qzsim::HttpsSimulator https;
    void* handle = nullptr;
    // Paths gst-rtsp-server serves besides the live one.
    std::vector<std::string> rtspAlsoMounts;

    // Stops at the first failure and leaves the cleanup to the destructor. The arguments choose
    // the road: (false) allows direct links, (true) leaves the relay agent, and (true, false)
    // leaves no link, so play falls back to the relay stream.
    bool start(bool refuseDirect, bool relayAvailable = true)
    {
        // The kit's log is read back from log/ under this directory, so the change of directory
        // has to come before logging is set up.
        if (!dir.make("qz_e2e_tunnel") || chdir(dir.path().c_str()) != 0) return false;
        if (!pki.create()) return false;
        // Before the kit's first call: it reads its settings once.
        setenv("QZOPENSDK_SAFE_CODE", kSafeCode, 1);
        setenv("QZOPENSDK_REPORT_CA_FILE", pki.caFile().c_str(), 1);
        setenv("QZOPENSDK_REPORT_APP_SECRET", kReportSecret, 1);
        log_set_info("e2e", 1 << 24, 1);

        testsupport::GstRtspServer::Options rtspOptions;
        rtspOptions.mount = "/cam/realmonitor";
        rtspOptions.alsoMounts = rtspAlsoMounts;
        if (!rtsp.start(rtspOptions)) return false;

        qzsim::P2PServerSim::Options p2pOptions;
        p2pOptions.user = "sunvaleopen\\acct";
        p2pOptions.password = kToken;
        // Taking the realm from the client's own code keeps both sides of the digest login in
        // agreement.
        p2pOptions.realm = Korvex::Nyx::getP2PDigestRealm();
        p2p.reset(new qzsim::P2PServerSim(p2pOptions));
        if (!p2p->start() || !relay.start()) return false;
        // Without relayAvailable the agent still runs, but the server gets an empty address for
        // it.
        p2p->setRelayAddress(relayAvailable ? relay.address() : std::string());
        qzsim::TunnelDeviceSim::Options d;
        d.deviceId = kDevice;
        d.serverPort = p2p->udpPort();
        d.targets = {{"127.0.0.1", kDeviceRtspPort}};
        d.redirects = {{{"127.0.0.1", kDeviceRtspPort}, {"127.0.0.1", static_cast<uint16_t>(rtsp.port())}}};
        d.carrySessions = true;
        d.refuseDirect = refuseDirect;
        device.reset(new qzsim::TunnelDeviceSim(d));
        if (!device->start()) return false;
        p2p->registerDevice(kDevice, "127.0.0.1", device->controlPort());
        qzsim::P2PSimDevice known;
        known.us = "127.0.0.1:" + std::to_string(p2p->udpPort());
        p2p->setDevice(kDevice, known);
        // No LAN on this machine's broadcast address.
        Korvex::Nyx::setP2PLanTarget("127.255.255.255", 9);

        std::string cert, key;
        if (!pki.issueServer("report", {"IP:127.0.0.1"}, &cert, &key)) return false;
        report.reset(new qzsim::ReportSimulator(qzsim::ReportSimulator::Options{"qz_reserved", kReportSecret}));
        if (!report->start(cert, key)) return false;
        // A limit of 4 for the device with 0 clients online leaves room for this P2P client.
        report->setAnswer("/openapi/p2p.real.limit", envelope(std::string("{\"") + kDevice + "\":4}"));
        report->setAnswer("/openapi/get.real.clients", envelope("{\"online\":0}"));

        if (!https.start(kOpenApiClientType, kSafeCode)) return false;
        // This answer leads the kit to the simulators: p2p carries the P2P server's port and pss
        // the report simulator's, so both must be running by now.
        https.sim.setAnswer("/openapi/getServerConfig",
                            answer("0", "{\"servers\":[{\"host\":\"127.0.0.1\",\"port\":\"" +
                                            std::to_string(p2p->udpPort()) +
                                            "\",\"type\":\"p2p\"},{\"host\":\"127.0.0.1\",\"port\":\"" +
                                            std::to_string(report->port()) +
                                            "\",\"type\":\"pss\"}],\"account\":\"acct\"}"));
        https.sim.setAnswer("/openapi/deviceInfo",
                            answer("0", "{\"platForm\":3,\"keyRule\":1,\"port\":37777,\"userName\":\"admin\","
                                        "\"ability\":\"Talk\",\"password\":\"\"}"));
        // The relay road leads to the same server, so either road plays.
        https.sim.setAnswer("/openapi/transferStream", answer("0", "{\"url\":\"" + rtsp.url() + "\"}"));

        watch(kIndex);
        QZOpenSDK_VideoPlay_Set_onPlayerResult_Callback(&onPlayerResult);
        QZOpenSDK_VideoPlay_Set_onPlayBegan_Callback(&onPlayBegan);
        QZOpenSDK_Api_InitOpenApi("127.0.0.1", https.port, https.caFile().c_str());
        handle = QZOpenSDK_VideoPlay_CreateHandle();
        return handle != nullptr && QZOpenSDK_VideoPlay_InitVideoPlay(handle, kIndex, nullptr) == 0;
    }
    // This body runs before the members are destroyed, so the kit closes while the simulators are
    // still up. The handle is null if start() ended early, and the play calls are then skipped.
    ~World()
    {
        if (handle != nullptr) {
            QZOpenSDK_VideoPlay_StopRtspReal(handle);
            QZOpenSDK_VideoPlay_UninitVideoPlay(handle);
        }
        QZOpenSDK_Api_UninitOpenApi();
        Korvex::QZCommon::CLoginManager::instance()->unInit();
        // The LAN target is process-wide, so start()'s value would otherwise carry over to
        // whatever runs next.
        Korvex::Nyx::setP2PLanTarget("255.255.255.255", 28591);
        log_set_info("", 0, 2);
        (void)!chdir("/");
    }
    std::string log() { return readText((dir.path() / "log" / "e2e_0.log").string()); }
    // Zero means only that the request was accepted; wait for began() to grow to know that playing
    // started.
    int play() { return QZOpenSDK_VideoPlay_PlayRtspReal(handle, kToken, kDevice, "userkey", 1, 1); }
    // The port the login manager hands out for the device's RTSP service.
    uint16_t mappedPort(int waitMs)
    {
        // Returns 0 when no port is linked within waitMs.
        return Korvex::QZCommon::CLoginManager::instance()->getP2PPort(
            std::string("{\"Sn\":\"") + kDevice + "\",\"Type\":1,\"Port\":554,\"User\":\"\",\"Pwd\":\"\"}", waitMs);
    }
};

}  // namespace tunnelworld

#endif
