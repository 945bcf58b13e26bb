// The simulated device's RTSP server (the kit's own server over the device's
// record source) with one recording made from an ffmpeg clip, for the record
// list's device downloads. Prints "port <n>", "recording <name>" and
// "seconds <duration>" once it serves, and serves until its standard input
// closes.
//   device_record_server <seconds>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "devicesim/sim_device.h"
#include "devicesim_record/clip_recording.h"
#include "devicesim_record/sim_record_stream.h"
#include "devicesim_rtsp/loopback_server.h"
#include "rtspsvr_sources/stream_source_factory.h"
#include "rtspsvr_svrconfig/rtsp_svr_config.h"
#include "streamapp_component/stream_app.h"
#include "streamsvr/svrlog.h"
#include "testsupport/files.h"
#include "varedovuradi/net_handler.h"

using namespace Korvex::StreamApp;

int main(int argc, char** argv)
{
    const int seconds = argc == 2 ? std::atoi(argv[1]) : 0;
    if (seconds <= 0 || seconds > 600) {
        std::fprintf(stderr, "usage: %s <seconds>\n", argv[0]);
        return 2;
    }
    Korvex::StreamSvr::CSvrLog::instance()->setLevel(Korvex::StreamSvr::SVR_LOG_WARN);
    testsupport::TempDir dir;
    if (!dir.make("qz_device_records")) {
        std::fprintf(stderr, "no folder\n");
        return 1;
    }
    const std::filesystem::path root = dir.path() / "root";
    std::filesystem::create_directories(root);
    qzsim::ClipRecording clip;
    // 2024-03-05 08:00:00 UTC.
    if (!qzsim::makeClipRecording(dir.path(), seconds, 1709625600, true, clip)) {
        std::fprintf(stderr, "the clip could not be made (ffmpeg)\n");
        return 1;
    }
    std::filesystem::rename(clip.path, root / "rec.kav");
    qzsim::SimRecordLibrary library;
    library.setChannelRecording(0, (root / "rec.kav").string());
    if (Korvex::VarEdovuradi::CNetThread::CreateThreadPool(4, false) != 0) {
        std::fprintf(stderr, "no network threads\n");
        return 1;
    }
    qzsim::SimDeviceSpec spec;
    spec.channels = 1;
    qzsim::SimDevice device(spec);
    PlaybackSourceSettings settings;
    settings.recordingsRoot = root.string();
    CStreamSourceFactory::setPlaybackSettings(settings);
    const int port = qzsim::startLoopbackRtspServer(0, kAuthNone);
    if (port == 0) {
        std::fprintf(stderr, "the RTSP server did not start\n");
        return 1;
    }
    std::printf("port %d\nrecording rec.kav\nseconds %llu\n", port,
                static_cast<unsigned long long>(clip.endUtc - 1709625600));
    std::fflush(stdout);
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    CStreamApp* app = CStreamApp::instance();
    app->StopSvr(true, true);
    CStreamApp::setServer(nullptr);
    return 0;
}
