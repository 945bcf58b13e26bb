// Input: one mode byte (bit 0: the ONVIF replay, bit 1: the record source
// describes the recording, bit 2: it says the last frame came), then
// frames, each a 2-byte little-endian length and that many bytes; with bit
// 1 the first frame is the description's JSON text. The frames go to the
// source's frame callback as the record source's reading thread would give
// them: first while it describes the recording, then after start.
#include <json/reader.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "component/component.h"
#include "rtspsvr_sources/stream_source_factory.h"
#include "streamapp_rtspsource/stream_source.h"
#include "streamsvr/mediaframe.h"
#include "../svr_quiet_log.h"
#include "../fuzz_records.h"

using namespace Korvex;

namespace {

// State shared between the fuzz entry and the fake record source. An empty proc means nothing is
// reading the record at the moment: start() fills it and stop() clears it.
struct Script {
    Stream::IStreamSource::Proc proc;
    bool describe = false;
    Json::Value description;
    bool last = false;
};

Script g_script;

// Has no thread of its own: start() only stores the callback, and the loop in
// LLVMFuzzerTestOneInput plays the reading thread by calling it. Objects must come from new, since
// destroy() deletes them.
class FakeRecord : public Stream::IStreamSource {
public:
    void destroy() override { delete this; }
    Ravud::CVersion getVersion() const override
    {
        return Ravud::CVersion("Local.MediaFileStream", 1, 0, 0, "$Rev: 0 $", "Dec 17 2026");
    }
    bool start(const Proc& proc) override
    {
        g_script.proc = proc;
        return true;
    }
    bool stop(const Proc&) override
    {
        // The fuzz loop polls this callback, so clearing it is how the loop learns that the source
        // stopped reading.
        g_script.proc = Proc();
        return true;
    }
    bool pause() override { return true; }
    bool play() override { return true; }
    bool setSpeed(float) override { return true; }
    bool seekByPos(int64_t, int) override { return true; }
    bool seekByTime(const Ravud::CTime&) override { return true; }
    bool getCurrentTime(Ravud::CTime& time) override
    {
        time = Ravud::CTime(static_cast<uint64_t>(1797501600));
        return true;
    }
    bool limit(const Ravud::CTime&, const Ravud::CTime&) override { return true; }
    bool getPacketType(int& type) override
    {
        // The mode byte fixes this answer for the whole input, so it can be 1 while frames are
        // still being delivered.
        type = g_script.last ? 1 : 0;
        return true;
    }
    bool getEncodeFormat(Json::Value& format) override
    {
        // Fails when mode bit 1 is clear, when no first record was there, or when its JSON did not
        // parse; format is then left untouched.
        if (!g_script.describe) return false;
        format = g_script.description;
        return true;
    }
};

class FakeFactory : public Stream::IStreamSource::IFactory {
public:
    const char* getClassId() const override { return "Local.MediaFileStream"; }
    Stream::IStreamSource* create(const Json::Value&, const char*) override { return new FakeRecord; }
    using Stream::IStreamSource::IFactory::create;
};

// Answers any query with one request for channel 1, so the ONVIF path needs no real lookup.
int onvifRequests(const char*, Json::Value* requests)
{
    *requests = Json::Value(Json::arrayValue);
    Json::Value element;
    element["Channel"] = 1;
    requests->append(element);
    return 0;
}

void onEvent(int, void*) {}
int g_frames = 0;
void onFrame(int, StreamSvr::CMediaFrame& frame)
{
    g_frames += frame.size() > 0 ? 1 : 0;
}

bool setUp()
{
    QuietSvrLog();
    // Static, because sources are created through it long after setUp() returns.
    static FakeFactory factory;
    factory.registerFactory(Stream::IStreamSource::iid);
    StreamApp::PlaybackSourceSettings settings;
    settings.onvifRequests = &onvifRequests;
    StreamApp::CStreamSourceFactory::setPlaybackSettings(settings);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setUp();
    (void)ready;
    if (size < 1 || size > (1u << 17)) {
        return 0;
    }
    const uint8_t mode = data[0];
    FuzzRecords records(data, size);
    auto next = [&](std::string& out) { return records.next(out); };
    // Globals outlive one input, so the old callback and description are dropped before a new
    // source is created.
    g_script = Script();
    g_script.last = (mode & 4) != 0;
    std::string frame;
    // With bit 1 clear, next() is not called and the first record stays a media frame. With it
    // set, the record is used up even if parsing fails.
    if ((mode & 2) != 0 && next(frame)) {
        Json::CharReaderBuilder builder;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        g_script.describe = reader->parse(frame.data(), frame.data() + frame.size(), &g_script.description, &errors);
    }
    const char* id = (mode & 1) != 0 ? "cam/playback?token=fuzz"
                                     : "cam/playback?channel=1&subtype=0&starttime=2026_12_17_10_00_00";
    StreamSvr::IVodStreamSource* source = StreamApp::CStreamSourceFactory::createVodStreamSource(id);
    if (source == nullptr) abort();
    if (source->init(StreamSvr::StreamEventProc(&onEvent)) == 0) {
        bool started = false;
        while (next(frame)) {
            // The first empty callback leads to the one start; a second one ends the input. The
            // record just read is not lost: it goes to the callback that start() installed.
            if (g_script.proc.empty()) {
                // The description is done (or failed): the session starts it.
                if (started) break;
                started = true;
                for (int i = 0; i < 8; ++i) source->enableOneMedia(i);
                if (source->start(StreamSvr::StreamFrameProc(&onFrame)) != 0) break;
                if (g_script.proc.empty()) break;
            }
            StreamSvr::CMediaFrame f(static_cast<int>(frame.size()), StreamSvr::MEDIA_MEMORY_PACKET);
            f.putBuffer(frame.data(), static_cast<int>(frame.size()));
            // Called through a copy, because the call may lead to stop(), which overwrites
            // g_script.proc while it would still be running.
            Stream::IStreamSource::Proc proc = g_script.proc;
            proc(0, f);
        }
        // The empty frame after the last one.
        if (!g_script.proc.empty()) {
            StreamSvr::CMediaFrame empty;
            Stream::IStreamSource::Proc proc = g_script.proc;
            proc(0, empty);
        }
    }
    // Reached even when init() failed or the loop broke off early, so each created source is
    // stopped and then destroyed.
    source->stop();
    source->destroy();
    return 0;
}
