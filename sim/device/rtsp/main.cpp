// The simulated device's RTSP server on 127.0.0.1, as the device runs it:
// the stream-app facade over the simulated encoders (H.264 640x360 at 25
// frames a second, and G.711 A-law or AAC). It prints "port <n>" once it
// listens and serves until its standard input closes or it gets SIGTERM.
// Its channel 1 plays at /live and at /cam/realmonitor?channel=1&subtype=0.
//
//   rtsp-device-sim [--port N] [--aac]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devicesim/sim_device.h"
#include "rtspsvr_service/rtsp_service_loader.h"
#include "streamapp_component/stream_app.h"
#include "streamsvr/svrlog.h"
#include "varedovuradi/net_handler.h"

namespace {

using namespace Korvex::StreamApp;

int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

}  // namespace

int main(int argc, char** argv)
{
    int port = 0;
    bool aac = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--aac") == 0) {
            aac = true;
        } else {
            std::fprintf(stderr, "usage: %s [--port N] [--aac]\n", argv[0]);
            return 2;
        }
    }
    if (port < 0 || port > 65535) {
        std::fprintf(stderr, "bad port\n");
        return 2;
    }
    Korvex::StreamSvr::CSvrLog::instance()->setLevel(Korvex::StreamSvr::SVR_LOG_WARN);
    if (Korvex::VarEdovuradi::CNetThread::CreateThreadPool(4, false) != 0) {
        std::fprintf(stderr, "no network threads\n");
        return 1;
    }
    qzsim::SimDeviceSpec spec;
    spec.extraDefinition["SerialNumber"] = "SIM0001";
    qzsim::SimDevice device(spec);
    if (aac) {
        qzsim::SimAudioFormat format;
        format.codec = qzsim::SimAudioCodec::kAac;
        format.sampleRate = 16000;
        format.frameSamples = 1024;
        device.setAudioFormat(0, 0, format);
    }
    Json::Value streams(Json::arrayValue);
    for (int stream = 0; stream < 2; ++stream) {
        Json::Value e;
        e["VideoEnable"] = true;
        e["AudioEnable"] = true;
        e["Audio"]["Mix"] = false;
        e["Audio"]["Channels"].append(0);
        streams.append(e);
    }
    device.setEncodeConfig(0, streams);

    installStreamAppServer();
    CStreamApp* app = CStreamApp::instance();
    ListenAddr addr;
    initListenAddr(addr);
    // Loopback only; the IPv4 listener takes over from the IPv6 one.
    std::snprintf(addr.addrv6, sizeof addr.addrv6, "%s", "2001:db8::1");
    std::snprintf(addr.addrv4, sizeof addr.addrv4, "%s", "127.0.0.1");
    int none = kAuthNone;
    if (!app->setConfig(RtspSvrConfigListenAddr, &addr) || !app->setConfig(RtspSvrConfigRtspAuthType, &none)) {
        std::fprintf(stderr, "the server refused its settings\n");
        return 1;
    }
    // A port picked here can be taken before the server binds it: a few
    // are tried. A port asked for is tried once.
    int started = -1;
    const int attempts = port != 0 ? 1 : 5;
    for (int attempt = 0; attempt < attempts && started != 0; ++attempt) {
        const int tried = port != 0 ? port : freeLoopbackPort();
        if (tried != 0) started = app->StartSvr(tried);
    }
    if (started != 0) {
        std::fprintf(stderr, "the RTSP server did not start\n");
        return 1;
    }
    app->addUrlFilter(1, 0, "/live");
    std::printf("port %d\n", CRtspServiceLoader::instance().listenPort());
    std::fflush(stdout);
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    app->StopSvr(true, true);
    CStreamApp::setServer(nullptr);
    return 0;
}
