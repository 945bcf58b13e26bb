// Input: one mode byte (bit 0: stream number 4, which is ready at the first
// key frame; bit 1: the session starts the source once its SDP is made;
// bit 2: the session enables the video medium), then frames, each a 2-byte
// little-endian length and that many bytes. The frames go to the source's
// frame callback as the remote stream's thread would give them, then the
// empty frame of a lost stream.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "component/component.h"
#include "devicesim/sim_device.h"
#include "rtspsvr_sources/remote_live_source.h"
#include "streamapp_rtspsource/stream_source.h"
#include "streamsvr/mediaframe.h"
#include "varedovuradi/net_handler.h"
#include "../svr_quiet_log.h"
#include "../fuzz_records.h"

using namespace Korvex;

namespace {

Stream::IStreamSource::Proc g_proc;
// Set once the source started its stream (on the source's reactor thread).
std::atomic<bool> g_started{false};
std::atomic<int> g_streams{0};

// The device's own stream component, which the source asks for first.
class FakeStream : public Stream::IStreamSource {
public:
    FakeStream() { ++g_streams; }
    void destroy() override
    {
        --g_streams;
        delete this;
    }
    Ravud::CVersion getVersion() const override
    {
        return Ravud::CVersion("Local.MediaRealStream", 1, 0, 0, "$Rev: 0 $", "Dec 17 2026");
    }
    bool start(const Proc& proc) override
    {
        g_proc = proc;
        g_started = true;
        return true;
    }
    bool stop(const Proc&) override { return true; }
    bool forceIFrame() override { return true; }
};

class FakeFactory : public Stream::IStreamSource::IFactory {
public:
    const char* getClassId() const override { return "Local.MediaRealStream"; }
    Stream::IStreamSource* create(int, int, const char*) override { return new FakeStream; }
    using Stream::IStreamSource::IFactory::create;
};

void onEvent(int, void*) {}
int g_frames = 0;
void onFrame(int, StreamSvr::CMediaFrame& frame)
{
    g_frames += frame.size() > 0 ? 1 : 0;
}

bool setUp()
{
    QuietSvrLog();
    if (VarEdovuradi::CNetThread::CreateThreadPool(2, false) != 0) abort();
    static FakeFactory factory;
    factory.registerFactory(Stream::IStreamSource::iid);
    // Modifier lookups and the like find a device.
    static qzsim::SimDevice* device = new qzsim::SimDevice;
    (void)device;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool set = setUp();
    (void)set;
    if (size < 1 || size > (1u << 17)) {
        return 0;
    }
    const uint8_t mode = data[0];
    FuzzRecords records(data, size);
    auto next = [&](std::string& out) { return records.next(out); };
    g_proc = Stream::IStreamSource::Proc();
    g_started = false;
    StreamApp::CRemoteLiveStreamSource* source = StreamApp::CRemoteLiveStreamSource::create(
        1, "cam/realmonitor?channel=5&subtype=0", (mode & 1) != 0 ? 4 : 0);
    if (source == nullptr) abort();
    bool ready = source->init(StreamSvr::StreamEventProc(&onEvent)) == 0;
    while (ready && !g_started.load()) {
        std::this_thread::yield();
    }
    if (ready && !g_proc.empty()) {
        bool started = false;
        std::string frame;
        while (next(frame)) {
            if (!started && (mode & 2) != 0 && source->state() == StreamApp::CStreamSource::kStateReady) {
                started = true;
                if ((mode & 4) != 0) source->enableOneMedia(0);
                source->enableOneMedia(3);
                source->start(StreamSvr::StreamFrameProc(&onFrame));
            }
            StreamSvr::CMediaFrame f(static_cast<int>(frame.size()), StreamSvr::MEDIA_MEMORY_PACKET);
            f.putBuffer(frame.data(), static_cast<int>(frame.size()));
            g_proc(0, f);
        }
        StreamSvr::CMediaFrame empty;
        g_proc(0, empty);
    }
    source->stop();
    source->destroy();
    // The reactor stops the stream and deletes the source: one at a time.
    while (g_streams.load() != 0 || StreamApp::CRemoteLiveStreamSource::instances() != 0) {
        std::this_thread::yield();
    }
    return 0;
}
