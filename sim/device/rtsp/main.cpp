// The simulated device's RTSP server on 127.0.0.1, as the device runs it:
// the stream-app facade over the simulated encoders (H.264 640x360 at 25
// frames a second, and G.711 A-law or AAC). It prints "port <n>" once it
// listens and serves until its standard input closes or it gets SIGTERM.
// Its channel 1 plays at /live and at /cam/realmonitor?channel=1&subtype=0.
// With --psk-stdin the first line of standard input is the stream key: an
// address with "&encrypt=1" then plays encrypted as a device with that key
// sends it (the key never goes on the command line). Each further line of
// its standard input is a device console command ("rtsp -c").
//
//   rtsp-device-sim [--port N] [--aac] [--psk-stdin]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "devicesim/sim_device.h"
#include "devicesim_console/sim_console.h"
#include "rtspsvr_console/rtsp_console.h"
#include "rtspsvr_service/rtsp_service_loader.h"
#include "devicesim_rtsp/loopback_server.h"
#include "rtspsvr_source/kx_encrypt.h"
#include "rtspsvr_svrconfig/rtsp_svr_config.h"
#include "streamapp_component/stream_app.h"
#include "streamsvr/svrlog.h"
#include "varedovuradi/net_handler.h"

using namespace Korvex::StreamApp;

namespace {

// A device's stream key that never changes while the program runs.
class FixedEncryptSettings : public IStreamEncryptSettings {
public:
    explicit FixedEncryptSettings(const std::string& psk)
    {
        m_block.keyType = 0;
        m_block.psk = psk;
    }
    StreamEncryptBlock block() override { return m_block; }
    int attach(const ChangeProc&) override { return 0; }
    int detach(const ChangeProc&) override { return 0; }

private:
    StreamEncryptBlock m_block;
};

// The first line of standard input, without its line end.
bool readLine(std::string& line)
{
    line.clear();
    char c;
    while (::read(STDIN_FILENO, &c, 1) == 1) {
        if (c == '\n') return true;
        line += c;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    int port = 0;
    bool aac = false;
    bool pskFromStdin = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--aac") == 0) {
            aac = true;
        } else if (std::strcmp(argv[i], "--psk-stdin") == 0) {
            pskFromStdin = true;
        } else {
            std::fprintf(stderr, "usage: %s [--port N] [--aac] [--psk-stdin]\n", argv[0]);
            return 2;
        }
    }
    if (port < 0 || port > 65535) {
        std::fprintf(stderr, "bad port\n");
        return 2;
    }
    std::string psk;
    if (pskFromStdin && (!readLine(psk) || psk.empty())) {
        std::fprintf(stderr, "no stream key on standard input\n");
        return 2;
    }
    static FixedEncryptSettings settings(psk);
    if (!psk.empty()) {
        setStreamEncryptSettings(&settings);
        initStreamAppKXEncryptComponent();
    }
    Korvex::StreamSvr::CSvrLog::instance()->setLevel(Korvex::StreamSvr::SVR_LOG_WARN);
    if (Korvex::VarEdovuradi::CNetThread::CreateThreadPool(4, false) != 0) {
        std::fprintf(stderr, "no network threads\n");
        return 1;
    }
    qzsim::SimDeviceSpec spec;
    spec.extraDefinition["SerialNumber"] = "SIM0001";
    qzsim::SimDevice device(spec);
    qzsim::giveStreamsSound(device, 0, aac);
    const int listening = qzsim::startLoopbackRtspServer(port, kAuthNone);
    if (listening == 0) {
        std::fprintf(stderr, "the RTSP server did not start\n");
        return 1;
    }
    CStreamApp* app = CStreamApp::instance();
    app->addUrlFilter(1, 0, "/live");
    std::printf("port %d\n", listening);
    std::fflush(stdout);
    qzsim::SimConsole console;
    // The operator's console is this program's standard output.
    setRtspConsoleOutput([](const char* text) {
        std::fputs(text, stdout);
        std::fflush(stdout);
    });
    registerRtspConsoleCommand(CRtspServiceLoader::instance());
    for (std::string line; std::getline(std::cin, line);) {
        console.run(line);
    }
    unregisterRtspConsoleCommand();
    app->StopSvr(true, true);
    CStreamApp::setServer(nullptr);
    return 0;
}
