// The local playback source over the simulated device's record source: a
// recording made from an ffmpeg clip is described (range, video, audio),
// played whole with every frame under its media index, and ends with events
// 3 and 11; names leading out of the recordings folder open nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "devicesim_record/clip_recording.h"
#include "devicesim_record/sim_record_stream.h"
#include "rtspsvr_sources/local_vod_source.h"
#include "rtspsvr_sources/stream_source_factory.h"
#include "streamapp_records/sdp_info.h"
#include "streamsvr_streamparser/kxframe.h"
#include "testsupport/files.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"

using namespace Korvex;
using namespace Korvex::StreamApp;

namespace {

// 2026-12-17 10:00:00 UTC.
const uint64_t kRecordStart = 1797501600;

// What a source told its session.
struct Session {
    void onEvent(int event, void* info)
    {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(event);
        if ((event == 0 || event == 12) && info != nullptr) {
            sdp = static_cast<SdpInfo*>(info)->text;
        }
    }
    void onFrame(int index, StreamSvr::CMediaFrame& frame)
    {
        std::lock_guard<std::mutex> g(lock);
        if (index >= 0 && index < 8) {
            ++frames[index];
        }
        const uint8_t* p = frame.getBuffer();
        if (frame.size() < 24 || p[4] == 0) {
            ++broken;
        }
    }
    bool has(int event)
    {
        std::lock_guard<std::mutex> g(lock);
        for (int e : events) {
            if (e == event) return true;
        }
        return false;
    }
    std::vector<int> eventList()
    {
        std::lock_guard<std::mutex> g(lock);
        return events;
    }
    std::mutex lock;
    std::vector<int> events;
    std::string sdp;
    int frames[8] = {};
    int broken = 0;
};

class LocalVod : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!testsupport::haveProgram("ffmpeg") || !testsupport::haveProgram("ffprobe")) return;
        s_dir = new testsupport::TempDir;
        ASSERT_TRUE(s_dir->make("local_vod"));
        std::filesystem::create_directories(s_dir->path() / "root");
        s_clip = new qzsim::ClipRecording;
        ASSERT_TRUE(qzsim::makeClipRecording(s_dir->path(), 4, kRecordStart, true, *s_clip))
            << testsupport::readText(s_dir->path() / "ffmpeg.txt");
        std::filesystem::rename(s_clip->path, s_dir->path() / "root" / "rec.kav");
        s_clip->path = (s_dir->path() / "root" / "rec.kav").string();
        std::filesystem::create_directories(s_dir->path() / "v");
        qzsim::ClipRecording videoOnly;
        ASSERT_TRUE(qzsim::makeClipRecording(s_dir->path() / "v", 4, kRecordStart, false, videoOnly))
            << testsupport::readText(s_dir->path() / "v" / "ffmpeg.txt");
        std::filesystem::rename(videoOnly.path, s_dir->path() / "root" / "video.kav");
    }
    static void TearDownTestSuite()
    {
        delete s_clip;
        s_clip = nullptr;
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override
    {
        if (s_clip == nullptr) {
            QZ_SKIP_WITHOUT_PEER("ffmpeg or ffprobe not installed");
        }
        PlaybackSourceSettings settings;
        settings.recordingsRoot = (s_dir->path() / "root").string();
        CStreamSourceFactory::setPlaybackSettings(settings);
        library.setChannelRecording(0, s_clip->path);
    }
    void TearDown() override { CStreamSourceFactory::setPlaybackSettings(PlaybackSourceSettings()); }

    StreamSvr::IVodStreamSource* make(const char* id)
    {
        return CStreamSourceFactory::createVodStreamSource(id);
    }

    static testsupport::TempDir* s_dir;
    static qzsim::ClipRecording* s_clip;
    qzsim::SimRecordLibrary library;
    testsupport::SvrLogCapture log{Korvex::StreamSvr::SVR_LOG_INFO};
};

testsupport::TempDir* LocalVod::s_dir = nullptr;
qzsim::ClipRecording* LocalVod::s_clip = nullptr;

// Played as the session does it: init, the SDP's medias enabled, back to the
// begin time, started; every frame of the recording arrives once.
void playWhole(StreamSvr::IVodStreamSource* source, Session& session, float speed)
{
    ASSERT_TRUE(testsupport::waitUntil([&] { return session.has(0); }));
    for (int i : {0, 1}) source->enableOneMedia(i);
    Ravud::CTime begin, end;
    ASSERT_EQ(0, source->getFileTime(&begin, &end));
    EXPECT_EQ(1, source->setSpeed(speed));
    EXPECT_EQ(1, source->seekByTime(&begin));
    ASSERT_EQ(0, source->start(StreamSvr::StreamFrameProc(&Session::onFrame, &session)));
    ASSERT_TRUE(testsupport::waitUntil([&] { return session.has(11); }));
}

TEST_F(LocalVod, ByFileNameTheWholeRecordingThenEvents3And11)
{
    Session session;
    StreamSvr::IVodStreamSource* source = make("rec.kav");
    ASSERT_NE(nullptr, source);
    ASSERT_EQ(0, source->init(StreamSvr::StreamEventProc(&Session::onEvent, &session)));
    playWhole(source, session, 8.0f);
    const std::vector<int> events = session.eventList();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(0, events[0]);
    EXPECT_EQ(12, events[1]);
    // The end: 3 after the last frame, then 11 for the empty one.
    EXPECT_EQ(3, events[events.size() - 2]);
    EXPECT_EQ(11, events.back());
    {
        std::lock_guard<std::mutex> g(session.lock);
        const std::string range = "a=range:npt=0-" + std::to_string(s_clip->endUtc - kRecordStart);
        EXPECT_NE(std::string::npos, session.sdp.find(range)) << session.sdp;
        EXPECT_NE(std::string::npos, session.sdp.find("H264/90000")) << session.sdp;
        EXPECT_NE(std::string::npos, session.sdp.find("MPEG4-GENERIC/44100")) << session.sdp;
        EXPECT_EQ(s_clip->videoFrames, session.frames[0]);
        EXPECT_EQ(s_clip->audioFrames, session.frames[1]);
        EXPECT_EQ(0, session.broken);
    }
    Ravud::CTime begin, end;
    ASSERT_EQ(0, source->getFileTime(&begin, &end));
    EXPECT_EQ(Ravud::CTime(kRecordStart), begin);
    int64_t from = -1, to = -1;
    EXPECT_EQ(0, source->getFileRange(&from, &to));
    EXPECT_EQ(0, from);
    EXPECT_EQ(0x7FFFFFFFFFFFFFFFLL, to);
    source->destroy();
    EXPECT_EQ(std::vector<std::string>{std::filesystem::canonical(s_clip->path).string()}, library.paths());
}

// A disabled media gets nothing; a paused recording hands out nothing until
// it is resumed.
TEST_F(LocalVod, OnlyEnabledMediasAreDelivered)
{
    Session session;
    StreamSvr::IVodStreamSource* source = make("rec.kav");
    ASSERT_NE(nullptr, source);
    ASSERT_EQ(0, source->init(StreamSvr::StreamEventProc(&Session::onEvent, &session)));
    ASSERT_TRUE(testsupport::waitUntil([&] { return session.has(0); }));
    source->enableOneMedia(1);
    source->enableOneMedia(9);  // ignored
    Ravud::CTime begin, end;
    ASSERT_EQ(0, source->getFileTime(&begin, &end));
    source->setSpeed(8.0f);
    source->seekByTime(&begin);
    ASSERT_EQ(0, source->start(StreamSvr::StreamFrameProc(&Session::onFrame, &session)));
    ASSERT_TRUE(testsupport::waitUntil([&] { return session.has(11); }));
    std::lock_guard<std::mutex> g(session.lock);
    EXPECT_EQ(0, session.frames[0]);
    EXPECT_EQ(s_clip->audioFrames, session.frames[1]);
    source->destroy();
}

// The time request: channel shifted by the start channel, the end two hours
// after the start when the URL gave none; the recording's range is cut to it.
TEST_F(LocalVod, ByTimeAsksTheRecordSourceForTwoHoursByDefault)
{
    struct Case {
        const char* id;
        int startChannel;
        const char* endTime;
        int channel;
    } cases[] = {
        {"cam/playback?channel=1&subtype=0&starttime=2026_12_17_10_00_00", 0, "2026-12-17 12:00:00", 0},
        {"cam/playback?channel=2&subtype=1&starttime=2026_12_17_10_00_00&endtime=2026_12_17_10_00_02", -1,
         "2026-12-17 10:00:02", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        PlaybackSourceSettings settings = CStreamSourceFactory::playbackSettings();
        settings.startChannel = c.startChannel;
        CStreamSourceFactory::setPlaybackSettings(settings);
        qzsim::SimRecordLibrary lib;
        lib.setChannelRecording(c.channel, s_clip->path);
        Session session;
        StreamSvr::IVodStreamSource* source = make(c.id);
        ASSERT_NE(nullptr, source);
        ASSERT_EQ(0, source->init(StreamSvr::StreamEventProc(&Session::onEvent, &session)));
        ASSERT_TRUE(testsupport::waitUntil([&] { return session.has(0); }));
        const std::vector<Json::Value> requests = lib.requests();
        ASSERT_EQ(1u, requests.size());
        EXPECT_EQ(c.channel, requests[0]["Channel"].asInt());
        EXPECT_EQ("2026-12-17 10:00:00", requests[0]["StartTime"].asString());
        EXPECT_EQ(c.endTime, requests[0]["EndTime"].asString());
        Ravud::CTime begin, end;
        ASSERT_EQ(0, source->getFileTime(&begin, &end));
        EXPECT_EQ(Ravud::CTime(kRecordStart), begin);
        // Cut to the request's end when it ends before the recording.
        const int64_t whole = static_cast<int64_t>(s_clip->endUtc - kRecordStart);
        EXPECT_EQ(std::string(c.endTime) == "2026-12-17 10:00:02" ? 2 : whole, end - begin);
        source->destroy();
    }
}

// Names that lead out of the recordings folder never reach the record
// source; init fails.
TEST_F(LocalVod, NamesOutsideTheRecordingsFolderOpenNothing)
{
    const std::filesystem::path root = s_dir->path() / "root";
    std::filesystem::copy_file(s_clip->path, s_dir->path() / "outside.kav",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(root / "link.kav");
    std::filesystem::create_symlink(s_dir->path() / "outside.kav", root / "link.kav");
    const std::string absolute = (s_dir->path() / "outside.kav").string();
    int reachedInit = 0;
    for (const std::string& id : {std::string("../outside.kav"), std::string("sub/../../outside.kav"),
                                 std::string("link.kav"), absolute.substr(1)}) {
        SCOPED_TRACE(id);
        Session session;
        StreamSvr::IVodStreamSource* source = make(id.c_str());
        if (source == nullptr) continue;  // the URL parser may refuse it already
        ++reachedInit;
        EXPECT_EQ(-1, source->init(StreamSvr::StreamEventProc(&Session::onEvent, &session)));
        source->destroy();
    }
    EXPECT_EQ(4, reachedInit);
    EXPECT_TRUE(library.paths().empty());
    // Without a recordings folder nothing is opened either.
    CStreamSourceFactory::setPlaybackSettings(PlaybackSourceSettings());
    Session session;
    StreamSvr::IVodStreamSource* source = make("rec.kav");
    ASSERT_NE(nullptr, source);
    EXPECT_EQ(-1, source->init(StreamSvr::StreamEventProc(&Session::onEvent, &session)));
    source->destroy();
    EXPECT_TRUE(library.paths().empty());
}

// A request for a stream modifier the device lacks is made but cannot be
// initialised; the record source is never asked.
TEST_F(LocalVod, MissingModifierFailsInitBeforeTheRecordSource)
{
    Session session;
    StreamSvr::IVodStreamSource* source = make("rec.kav&encrypt=2");
    ASSERT_NE(nullptr, source);
    EXPECT_EQ(-1, source->init(StreamSvr::StreamEventProc(&Session::onEvent, &session)));
    source->destroy();
    EXPECT_TRUE(library.paths().empty());
}

// How many frames the description waits for: a key frame and an audio
// frame; a key frame alone when the recording says it has no audio; 51
// pictures (one past the video wait) when nothing says and no audio comes.
TEST_F(LocalVod, FramesReadBeforeTheDescription)
{
    struct Case {
        const char* id;
        bool describedWithoutAudio;
        int frames;
        bool audio;
    } cases[] = {
        {"rec.kav", false, 2, true},
        {"video.kav", true, 1, false},
        {"video.kav", false, 51, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + (c.describedWithoutAudio ? " described" : ""));
        qzsim::SimRecordLibrary lib;
        if (c.describedWithoutAudio) {
            Json::Value format;
            format["AudioEnable"] = false;
            lib.setDescription(format);
        }
        Session session;
        StreamSvr::IVodStreamSource* source = make(c.id);
        ASSERT_NE(nullptr, source);
        ASSERT_EQ(0, source->init(StreamSvr::StreamEventProc(&Session::onEvent, &session)));
        ASSERT_TRUE(testsupport::waitUntil([&] { return session.has(0); }));
        // The record source was stopped from the frame that completed it.
        EXPECT_EQ(c.frames, lib.handedOut());
        {
            std::lock_guard<std::mutex> g(session.lock);
            EXPECT_NE(std::string::npos, session.sdp.find("m=video")) << session.sdp;
            EXPECT_EQ(c.audio, session.sdp.find("m=audio") != std::string::npos) << session.sdp;
        }
        source->destroy();
    }
}

// A recording that says it has no audio is described at its first key frame
// with video only.
TEST_F(LocalVod, DescribedWithoutAudioWhenTheRecordingSaysSo)
{
    Json::Value format;
    format["AudioEnable"] = false;
    library.setDescription(format);
    Session session;
    StreamSvr::IVodStreamSource* source = make("rec.kav");
    ASSERT_NE(nullptr, source);
    ASSERT_EQ(0, source->init(StreamSvr::StreamEventProc(&Session::onEvent, &session)));
    ASSERT_TRUE(testsupport::waitUntil([&] { return session.has(0); }));
    {
        std::lock_guard<std::mutex> g(session.lock);
        EXPECT_NE(std::string::npos, session.sdp.find("H264/90000")) << session.sdp;
        EXPECT_EQ(std::string::npos, session.sdp.find("m=audio")) << session.sdp;
    }
    source->destroy();
}

// The application's answer for a token: one request of channel 1 with a
// member of its own for "abc", an element without a channel for "bad",
// nothing known otherwise.
int onvifRequests(const char* token, Json::Value* requests)
{
    *requests = Json::Value(Json::arrayValue);
    Json::Value element;
    if (std::string(token) == "abc") {
        element["Channel"] = 1;
        element["RecordingToken"] = "rec-7";
    } else if (std::string(token) == "bad") {
        element["RecordingToken"] = "rec-7";
    } else {
        return -1;
    }
    requests->append(element);
    return 0;
}

// The ONVIF replay: the token's requests reach the record source with the
// channel shifted; the SDP names the tracks and has no range; the whole
// recording plays and event 3 marks its end.
TEST_F(LocalVod, OnvifTokenReplay)
{
    PlaybackSourceSettings settings = CStreamSourceFactory::playbackSettings();
    settings.onvifRequests = &onvifRequests;
    settings.startChannel = 0;
    CStreamSourceFactory::setPlaybackSettings(settings);
    Session session;
    StreamSvr::IVodStreamSource* source = make("cam/playback?token=abc");
    ASSERT_NE(nullptr, source);
    ASSERT_EQ(0, source->init(StreamSvr::StreamEventProc(&Session::onEvent, &session)));
    ASSERT_TRUE(testsupport::waitUntil([&] { return session.has(0); }));
    const std::vector<Json::Value> requests = library.requests();
    ASSERT_EQ(1u, requests.size());
    ASSERT_TRUE(requests[0].isArray());
    EXPECT_EQ(0, requests[0][0]["Channel"].asInt());
    EXPECT_EQ("rec-7", requests[0][0]["RecordingToken"].asString());
    {
        std::lock_guard<std::mutex> g(session.lock);
        EXPECT_NE(std::string::npos, session.sdp.find("a=x-onvif-track:VIDEO001")) << session.sdp;
        EXPECT_NE(std::string::npos, session.sdp.find("a=x-onvif-track:AUDIO001")) << session.sdp;
        EXPECT_EQ(std::string::npos, session.sdp.find("a=range")) << session.sdp;
        EXPECT_EQ(0u, session.sdp.find("v=0")) << session.sdp;
    }
    for (int i : {0, 1}) source->enableOneMedia(i);
    Ravud::CTime begin, end;
    ASSERT_EQ(0, source->getFileTime(&begin, &end));
    EXPECT_EQ(Ravud::CTime(kRecordStart), begin);
    source->setSpeed(8.0f);
    source->seekByTime(&begin);
    ASSERT_EQ(0, source->start(StreamSvr::StreamFrameProc(&Session::onFrame, &session)));
    ASSERT_TRUE(testsupport::waitUntil([&] {
        std::lock_guard<std::mutex> g(session.lock);
        return session.frames[0] == s_clip->videoFrames && session.frames[1] == s_clip->audioFrames;
    }));
    EXPECT_TRUE(testsupport::waitUntil([&] { return session.has(3); }));
    source->stop();
    source->destroy();
}

// Without the application's answer, or with a request that names no
// channel, nothing reaches the record source.
TEST_F(LocalVod, OnvifTokenRefusals)
{
    struct Case {
        const char* id;
        bool withProc;
    } cases[] = {
        {"cam/playback?token=abc", false},
        {"cam/playback?token=unknown", true},
        {"cam/playback?token=bad", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        PlaybackSourceSettings settings = CStreamSourceFactory::playbackSettings();
        settings.onvifRequests = c.withProc ? &onvifRequests : nullptr;
        CStreamSourceFactory::setPlaybackSettings(settings);
        Session session;
        StreamSvr::IVodStreamSource* source = make(c.id);
        ASSERT_NE(nullptr, source);
        EXPECT_EQ(-1, source->init(StreamSvr::StreamEventProc(&Session::onEvent, &session)));
        source->destroy();
    }
    EXPECT_TRUE(library.requests().empty());
    // A token with more after it is no ONVIF replay.
    EXPECT_EQ(nullptr, make("cam/playback?token=abc&x=1"));
}

TEST(AudioCodecNames, TableAndG726Modes)
{
    struct Case {
        const char* name;
        int mode;
        bool known;
        int code;
    } cases[] = {
        {"G711", 0, true, 7},      {"G.711A", 0, true, 14},  {"PCMA", 0, true, 14},     {"G.711Mu", 0, true, 10},
        {"AAC", 0, true, 26},      {"PCM", 0, true, 16},     {"MP2L2", 0, true, 31},    {"G722.1", 0, true, 34},
        {"G.726", 1, true, 30},    {"G726", 2, true, 29},    {"G.726", 3, true, 28},    {"G.726", 0, true, 27},
        {"aac", 0, false, 7},      {"", 0, false, 7},        {nullptr, 0, false, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "null");
        int code = -1;
        EXPECT_EQ(c.known, audioCodeOfName(c.name, c.mode, &code));
        EXPECT_EQ(c.code, code);
    }
}

}  // namespace
