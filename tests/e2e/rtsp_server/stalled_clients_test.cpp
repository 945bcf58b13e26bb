// Clients that play a live stream over the RTSP connection and then never
// read their sockets again. The server started through the stream-app
// facade over the simulated device must keep their cost bounded (a stalled
// connection loses media, nothing piles up for it) and must not let them
// hold back anyone else: ffmpeg beside them gets every frame, and the
// server closes the stalled connections on its own in the end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QZ_SANITIZED_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QZ_SANITIZED_HEAP 1
#endif
#ifdef QZ_SANITIZED_HEAP
// The sanitizer runtimes' count of live heap bytes.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#include "devicesim/sim_device.h"
#include "devicesim_rtsp/loopback_server.h"
#include "rtspsvr_service/rtsp_service_loader.h"
#include "rtspsvr_session/svr_session_base.h"
#include "streamapp_component/stream_app.h"
#include "testsupport/ffprobe.h"
#include "testsupport/files.h"
#include "testsupport/net.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"
#include "interleaved_client.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace StreamApp {
namespace {

// Heap bytes in use now (a sanitizer's quarantine of freed blocks is not use).
size_t heapInUse() {
#ifdef QZ_SANITIZED_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// A client of our own that plays every track interleaved and then stops
// reading. Its receive buffer is made small so that it fills at once.
class StalledClient : public InterleavedClient {
public:
    StalledClient() : InterleavedClient(4096) {}
};

// The largest size the kernel lets a TCP send buffer grow to.
long largestSendBuffer() {
    std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
    long low = 0, initial = 0, largest = 4 << 20;
    in >> low >> initial >> largest;
    return largest;
}

size_t countMatches(const std::string& text, const std::regex& re) {
    return static_cast<size_t>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

TEST(RtspServerStalledClients, FiftyClientsThatNeverReadCostBoundedMemoryAndHoldBackNobody) {
    if (!testsupport::haveProgram("ffmpeg") || !testsupport::haveProgram("ffprobe")) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg or ffprobe not installed");
    }
    ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
    qzsim::SimDeviceSpec spec;
    spec.extraDefinition["SerialNumber"] = "SIM0001";
    qzsim::SimDevice device(spec);
    qzsim::giveStreamsSound(device, 0, true);

    testsupport::SvrLogCapture log{Korvex::StreamSvr::SVR_LOG_WARN};
    const int port = qzsim::startLoopbackRtspServer(0, kAuthNone);
    ASSERT_NE(0, port);
    CStreamApp* app = CStreamApp::instance();
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/cam/realmonitor?channel=1&subtype=0";

    const auto began = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };
    const int kStalled = 50;
    const size_t before = heapInUse();
    std::vector<StalledClient> stalled(kStalled);
    for (int i = 0; i < kStalled; ++i) {
        const std::string failure = stalled[i].play(port, url);
        ASSERT_EQ("", failure) << "client " << i;
    }
    // The server notes a connection whose sending has made no progress for
    // ten seconds: then every stalled client's buffers are surely full. The
    // kernel first grows the send buffer up to tcp_wmem's largest size,
    // which at the stream's ~100 KB/s can take a minute.
    const std::regex stallNote("net warnning 1[0-9]{4}!");
    const auto fillLimit = std::chrono::seconds(largestSendBuffer() / 50000 + 10) + testsupport::kWaitLimit;
    ASSERT_TRUE(testsupport::waitUntil([&] { return countMatches(log.all(), stallNote) >= kStalled; },
                                       std::chrono::duration_cast<std::chrono::milliseconds>(fillLimit)))
        << countMatches(log.all(), stallNote) << " of " << kStalled << " noted stalled";
    const size_t stalledHeap = heapInUse();
    std::printf("%.1f s: all %d clients stalled\n", elapsed(), kStalled);
    std::fflush(stdout);  // before ffmpeg is forked
    ASSERT_EQ(kStalled, CSvrSessionBase::session_count());

    // Beside them ffmpeg records six seconds of video and audio, and a
    // client of our own reads the same stream's packets.
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("rtsp_stalled"));
    const std::string file = (dir.path() / "beside.mkv").string();
    const int pictures = 150;
    testsupport::ChildProcess client;
    ASSERT_TRUE(client.start({"ffmpeg", "-hide_banner", "-loglevel", "warning", "-y", "-rtsp_transport", "tcp",
                              "-i", url, "-map", "0:v", "-map", "0:a", "-c", "copy", "-frames:v",
                              std::to_string(pictures), file},
                             testsupport::ChildProcess::kStderr));
    StalledClient reader;
    ASSERT_EQ("", reader.play(port, url));
    const std::vector<uint32_t> stamps = reader.pictureStamps(pictures);
    client.readUntil("\x01");
    ASSERT_EQ(0, client.wait()) << client.output();
    // No packet lost on the way to ffmpeg (it warns of gaps in the RTP
    // sequence), and every picture it asked for is in its file.
    EXPECT_EQ(std::string::npos, client.output().find("missed")) << client.output();
    EXPECT_EQ(std::to_string(pictures),
              testsupport::probeStream(file, "v:0", "nb_read_frames", dir.path() / "v.txt")["nb_read_frames"]);
    // Our reader got every picture the device made meanwhile, one frame
    // period (40 ms at 90 kHz) after the other: none was dropped or held
    // back at the source or in the server.
    ASSERT_EQ(static_cast<size_t>(pictures), stamps.size()) << "the stream broke";
    for (size_t i = 1; i < stamps.size(); ++i) {
        EXPECT_EQ(3600u, stamps[i] - stamps[i - 1]) << "picture " << i;
    }
    // The others' sessions end now; the stalled ones are still there unless
    // the server already gave up on them (a slow machine takes that long).
    reader.close();
    EXPECT_TRUE(testsupport::waitUntil([&] { return CSvrSessionBase::session_count() <= kStalled; }))
        << CSvrSessionBase::session_count();
    const size_t afterHeap = heapInUse();
    std::printf("%.1f s: recorded beside them\n", elapsed());

    // Bounded cost: what the stalled sessions hold did not grow while the
    // stream went on (a queue per stalled client would grow by its share of
    // the stream's 64 KB/s), and each holds little.
    const double perClient = (static_cast<double>(stalledHeap) - static_cast<double>(before)) / kStalled;
    std::printf("heap: %.0f KiB per stalled client; %+.0f KiB over the recording\n", perClient / 1024,
                (static_cast<double>(afterHeap) - static_cast<double>(stalledHeap)) / 1024);
    EXPECT_LT(perClient, 1024.0 * 1024);
    EXPECT_LT(static_cast<double>(afterHeap) - static_cast<double>(stalledHeap), 4.0 * 1024 * 1024);

    // The server gives up on each stalled connection and closes it; only
    // then do the clients read what was left for them.
    EXPECT_TRUE(testsupport::waitUntil([] { return CSvrSessionBase::session_count() == 0; }))
        << CSvrSessionBase::session_count() << " sessions left";
    std::printf("%.1f s: the server closed them\n", elapsed());
    for (int i = 0; i < kStalled; ++i) {
        EXPECT_TRUE(stalled[i].drainUntilClosed(static_cast<int>(testsupport::kWaitLimit.count())))
            << "client " << i;
    }

    EXPECT_TRUE(app->StopSvr(true, true));
    CStreamApp::setServer(nullptr);
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
