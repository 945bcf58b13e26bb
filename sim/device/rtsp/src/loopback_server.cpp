/*
 * Starts the RTSP server on the loopback address and sets up the simulated device's sound for it.
 * The start order matters: the server is installed behind the facade first, then the addresses and
 * authentication types are set, and only then is a port tried.
 */
#include "devicesim_rtsp/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "rtspsvr_service/rtsp_service_loader.h"
#include "streamapp_component/stream_app.h"

namespace qzsim {

using namespace Korvex::StreamApp;

int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    int port = 0;
    // Binding to port 0 lets the system choose, and getsockname() reads the choice back. The port
    // is free again after the close, so another program can take it before the server binds.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

void giveStreamsSound(SimDevice& device, int channel, bool aacMain)
{
    if (aacMain) {
        SimAudioFormat aac;
        aac.codec = SimAudioCodec::kAac;
        aac.sampleRate = 16000;
        // 1024 samples at 16000 a second make 64 ms a frame.
        aac.frameSamples = 1024;
        device.setAudioFormat(channel, 0, aac);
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
    device.setEncodeConfig(channel, streams);
}

int startLoopbackRtspServer(int port, int authType)
{
    installStreamAppServer();
    CStreamApp* app = CStreamApp::instance();
    ListenAddr addr;
    initListenAddr(addr);
    std::snprintf(addr.addrv6, sizeof addr.addrv6, "%s", "2001:db8::1");
    std::snprintf(addr.addrv4, sizeof addr.addrv4, "%s", "127.0.0.1");
    if (!app->setConfig(RtspSvrConfigListenAddr, &addr)) return 0;
    for (int id : {RtspSvrConfigRtspAuthType, RtspSvrConfigRtspOverHttpAuthType, RtspSvrConfigOnvifAuthType}) {
        if (!app->setConfig(id, &authType)) return 0;
    }
    // A given port gets one try, as no other would do; with port 0 each of the five tries asks for
    // a fresh one.
    const int attempts = port != 0 ? 1 : 5;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const int tried = port != 0 ? port : freeLoopbackPort();
        if (tried != 0 && app->StartSvr(tried) == 0) return CRtspServiceLoader::instance().listenPort();
    }
    return 0;
}

}  // namespace qzsim
