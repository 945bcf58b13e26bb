// The local live source on the simulated device's encoders: when its SDP is
// made, which frames go out with which media index, and how it follows the
// encode configuration.
#include "rtspsvr_sources/local_live_source.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "component/component.h"
#include "devicesim/sim_device.h"
#include "infra/clock.h"
#include "streamapp_records/sdp_info.h"
#include "streamsvr_streamparser/kxframe.h"
#include "testsupport/ffprobe.h"
#include "testsupport/files.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"

using namespace Korvex;
using namespace Korvex::StreamApp;

namespace {

// Collects what a source reports through its two callbacks. The callbacks and the test body share
// these fields, so both sides take the lock.
struct Session {
    std::mutex lock;
    std::vector<int> events;
    std::vector<std::string> sdps;
    std::vector<std::pair<int, uint8_t>> frames;  // media index, frame type
    std::vector<uint8_t> videoBody;               // the bodies of the video frames, in order
    std::vector<uint8_t> audioBody;
    void onEvent(int event, void* info)
    {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(event);
        // Pushed for every event, with an empty string when there is no info, so that sdps[i]
        // belongs to events[i]. ConfigurationChangeRebuildsTheSdp looks up its SDP by that shared
        // position.
        sdps.push_back(info != nullptr ? static_cast<SdpInfo*>(info)->text : std::string());
    }
    void onFrame(int index, StreamSvr::CMediaFrame& frame)
    {
        std::lock_guard<std::mutex> guard(lock);
        frames.emplace_back(index, static_cast<uint8_t>(frame.getBuffer()[4]));
        StreamSvr::KxFrameInfo info;
        // Keeps the payload without the private header or whatever follows the body, so the bodies
        // joined together form a plain elementary stream for ffprobe. Indexes other than 0 all
        // land in audioBody, extra data included; the ffprobe test enables none of that.
        if (StreamSvr::kxframe_parse(frame.getBuffer(), static_cast<int>(frame.size()), &info) == StreamSvr::KXFRAME_OK) {
            std::vector<uint8_t>& out = index == 0 ? videoBody : audioBody;
            out.insert(out.end(), frame.getBuffer() + info.headerLength,
                       frame.getBuffer() + info.headerLength + info.bodyLength);
        }
    }
    // Runs pred with the lock held. The mutex is not recursive, so pred must read the fields
    // directly and not call check again.
    template <class P>
    bool check(P pred)
    {
        std::lock_guard<std::mutex> guard(lock);
        return pred(*this);
    }
};

class LocalLive : public ::testing::Test {
protected:
    // Steps the encoders one video frame at a time until pred holds.
    template <class P>
    bool pumpUntil(P pred, int stream = 0, int maxFrames = 200)
    {
        // The condition is tested before each step, so one that already holds costs no frame. The
        // default of 200 steps of 40 ms covers 8 seconds of test clock.
        for (int i = 0; i < maxFrames; ++i) {
            if (session.check(pred)) {
                return true;
            }
            // Read before the clock moves, so the wait below ends when the encoder has worked
            // through this step and not an earlier one. Without that wait the clock could run
            // ahead of the encoder.
            const uint64_t before = device->videoEncoderStats(0, stream).periods;
            clock.advanceMillis(40);
            if (!testsupport::waitUntil([&] { return device->videoEncoderStats(0, stream).periods > before; })) {
                return false;
            }
        }
        // The last step has not been tested yet when the loop runs out.
        return session.check(pred);
    }
    CLocalLiveStreamSource* make(const char* srcId, int subtype = 0)
    {
        // Channel 1 of the source is channel 0 of the simulated device, the one that pumpUntil
        // steps and the tests configure.
        CLocalLiveStreamSource* s = CLocalLiveStreamSource::create(1, srcId, subtype);
        EXPECT_NE(nullptr, s);
        EXPECT_EQ(0, s->SetChannelNo(1));
        return s;
    }
    // The callbacks hold a plain pointer to session, so a test must destroy its source before the
    // fixture goes away.
    StreamSvr::StreamEventProc eventProc() { return StreamSvr::StreamEventProc(&Session::onEvent, &session); }
    StreamSvr::StreamFrameProc frameProc() { return StreamSvr::StreamFrameProc(&Session::onFrame, &session); }

    // Declared ahead of the device, so it is built before it and destroyed after it, and the
    // device does not outlive the clock that drives it.
    Ravud::CTestClock clock;
    std::unique_ptr<qzsim::SimDevice> device{new qzsim::SimDevice()};
    Session session;
};

// Walks through the normal order of calls: init, wait for the SDP events, start, frames, destroy.
// The main stream has audio, so its SDP must describe both tracks.
TEST_F(LocalLive, SdpAfterKeyAndAudioFrameThenFramesWithTheirIndexes)
{
    testsupport::SvrLogCapture log;
    CLocalLiveStreamSource* source = make("cam/realmonitor?channel=1&subtype=0");
    ASSERT_EQ(-1, source->start(frameProc())) << "not before the SDP";
    ASSERT_EQ(0, source->init(eventProc()));
    ASSERT_TRUE(pumpUntil([](Session& s) { return s.events.size() >= 2; })) << log.all();
    {
        // The guard lives in its own block because pumpUntil further down takes the same lock
        // through check and would deadlock if this one were still held.
        std::lock_guard<std::mutex> guard(session.lock);
        // Event 0 comes first and 12 right after it, both carrying the same SDP text.
        ASSERT_EQ((std::vector<int>{0, 12}), session.events);
        const std::string& sdp = session.sdps[0];
        EXPECT_NE(std::string::npos, sdp.find("m=video 0")) << sdp;
        EXPECT_NE(std::string::npos, sdp.find("H264/90000")) << sdp;
        EXPECT_NE(std::string::npos, sdp.find("a=control:trackID=1")) << sdp;
        EXPECT_NE(std::string::npos, sdp.find("a=range:npt=now-")) << sdp;
        EXPECT_EQ(session.sdps[0], session.sdps[1]);
        EXPECT_TRUE(session.frames.empty()) << "nothing goes out before start";
    }
    EXPECT_EQ(CStreamSource::kStateReady, source->state());
    ASSERT_EQ(0, source->start(frameProc()));
    ASSERT_TRUE(pumpUntil([](Session& s) {
        int video = 0, audio = 0;
        for (auto& f : s.frames) {
            // Each comparison adds 0 or 1, which counts the frames by media index: 0 is video, 1
            // is audio.
            video += f.first == 0;
            audio += f.first == 1;
        }
        return video >= 10 && audio >= 5;
    }));
    // Destroyed before the lock is taken, because a callback still in progress would need that
    // same lock to finish.
    source->destroy();
    std::lock_guard<std::mutex> guard(session.lock);
    for (auto& f : session.frames) {
        if (f.first == 0) {
            EXPECT_TRUE(f.second == StreamSvr::KXFRAME_TYPE_I || f.second == StreamSvr::KXFRAME_TYPE_P) << f.second;
        } else {
            EXPECT_EQ(1, f.first);
            EXPECT_EQ(StreamSvr::KXFRAME_TYPE_AUDIO, f.second);
        }
    }
    auto firstVideo = std::find_if(session.frames.begin(), session.frames.end(), [](auto& f) { return f.first == 0; });
    ASSERT_NE(session.frames.end(), firstVideo);
    EXPECT_EQ(StreamSvr::KXFRAME_TYPE_I, firstVideo->second) << "start asks for a key frame";
}

// Checks the payloads with an independent reader: the joined frame bodies must show the codec,
// picture size and sample rate that were set on the simulated encoders.
TEST_F(LocalLive, WhatGoesOutReadsInFfprobeLikeTheEncodersFormat)
{
    if (!testsupport::haveProgram("ffprobe")) {
        QZ_SKIP_WITHOUT_PEER("ffprobe not installed");
    }
    // Set before init, so the first SDP and all recorded frames already use this format. The small
    // 352 by 288 picture is what ffprobe must report below.
    device->setVideoFormat(0, 0, qzsim::SimVideoFormat{qzsim::SimVideoCodec::kH264, 352, 288, 25, 25, 300000, 2048});
    qzsim::SimAudioFormat aac;
    aac.codec = qzsim::SimAudioCodec::kAac;
    aac.sampleRate = 16000;
    device->setAudioFormat(0, 0, aac);
    CLocalLiveStreamSource* source = make("cam/realmonitor?channel=1&subtype=0");
    ASSERT_EQ(0, source->init(eventProc()));
    ASSERT_TRUE(pumpUntil([](Session& s) { return s.events.size() >= 2; }));
    ASSERT_EQ(0, source->start(frameProc()));
    const int wanted = 50;
    ASSERT_TRUE(pumpUntil([&](Session& s) {
        return std::count_if(s.frames.begin(), s.frames.end(), [](auto& f) { return f.first == 0; }) >= wanted;
    }));
    source->destroy();

    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("local_live"));
    std::lock_guard<std::mutex> guard(session.lock);
    // Counted again after destroy, since more frames may have arrived between the moment the wait
    // saw 50 and the end of the stream.
    const int videoFrames =
        static_cast<int>(std::count_if(session.frames.begin(), session.frames.end(), [](auto& f) { return f.first == 0; }));
    // Written back to back with no container, so ffprobe has to find the format in the bitstreams
    // themselves.
    testsupport::writeFile(dir.path() / "v.h264", session.videoBody);
    testsupport::writeFile(dir.path() / "a.aac", session.audioBody);
    auto v = testsupport::probeStream(dir.path() / "v.h264", "v:0", "codec_name,width,height,nb_read_frames", dir.path() / "v.txt");
    EXPECT_EQ("h264", v["codec_name"]);
    EXPECT_EQ("352", v["width"]);
    EXPECT_EQ("288", v["height"]);
    // Equal counts show that each video body holds exactly one picture: a lost or split frame
    // would make the two numbers differ.
    EXPECT_EQ(std::to_string(videoFrames), v["nb_read_frames"]);
    auto a = testsupport::probeStream(dir.path() / "a.aac", "a:0", "codec_name,sample_rate", dir.path() / "a.txt");
    EXPECT_EQ("aac", a["codec_name"]);
    EXPECT_EQ("16000", a["sample_rate"]);
}

TEST_F(LocalLive, VideoOnlyStreamIsReadyAtTheFirstKeyFrame)
{
    CLocalLiveStreamSource* source = make("cam/realmonitor?channel=1&subtype=1", 1);
    ASSERT_EQ(0, source->init(eventProc()));
    // Steps by the period counter of stream 1, the one under test. That stream has no audio, so a
    // source that waited for an audio frame would use up the steps and fail here.
    ASSERT_TRUE(pumpUntil([](Session& s) { return s.events.size() >= 2; }, 1));
    source->destroy();
    std::lock_guard<std::mutex> guard(session.lock);
    EXPECT_EQ(std::string::npos, session.sdps[0].find("a=control:trackID=1")) << session.sdps[0];
    EXPECT_NE(std::string::npos, session.sdps[0].find("m=video")) << session.sdps[0];
}

// Two updates are sent to a running source: one equal to the current configuration, which must
// leave it ready, and one that turns audio off, which must lead to a new SDP under event 2.
TEST_F(LocalLive, ConfigurationChangeRebuildsTheSdp)
{
    testsupport::SvrLogCapture log;
    CLocalLiveStreamSource* source = make("cam/realmonitor?channel=1&subtype=0");
    ASSERT_EQ(0, source->init(eventProc()));
    ASSERT_TRUE(pumpUntil([](Session& s) { return s.events.size() >= 2; }));
    ASSERT_EQ(0, source->start(frameProc()));

    Json::Value same(Json::arrayValue);
    for (int s = 0; s < 2; ++s) {
        Json::Value e;
        e["VideoEnable"] = true;
        // Matches what the device starts with: audio on stream 0 and none on stream 1. A
        // difference here would turn the first update into a real change.
        e["AudioEnable"] = s == 0;
        e["Audio"]["Mix"] = false;
        e["Audio"]["Channels"].append(0);
        same.append(e);
    }
    device->setEncodeConfig(0, same);
    EXPECT_TRUE(log.contains("have not change."));
    EXPECT_EQ(CStreamSource::kStateReady, source->state());

    Json::Value noAudio = same;
    noAudio[0]["AudioEnable"] = false;
    device->setVideoFormat(0, 0, qzsim::SimVideoFormat{qzsim::SimVideoCodec::kH264, 352, 288, 25, 25, 300000, 4096});
    device->setEncodeConfig(0, noAudio);
    // The state changes within the setEncodeConfig call, but the new SDP needs fresh frames, hence
    // the pumping that follows.
    EXPECT_EQ(CStreamSource::kStateChanged, source->state());
    ASSERT_TRUE(pumpUntil([](Session& s) { return std::find(s.events.begin(), s.events.end(), 2) != s.events.end(); }));
    source->destroy();
    std::lock_guard<std::mutex> guard(session.lock);
    // Position of event 2, which is also the position of its SDP: with events {0, 12, 2} it is 2,
    // and sdps[2] is the rebuilt text.
    const size_t at = std::find(session.events.begin(), session.events.end(), 2) - session.events.begin();
    const std::string& sdp = session.sdps[at];
    EXPECT_EQ(std::string::npos, sdp.find("a=control:trackID=1")) << sdp;
    EXPECT_NE(std::string::npos, sdp.find("m=video")) << sdp;
}

// Each case must fail in init with its own log message, which tells the intended refusal apart
// from any other failure. The source still exists after a failed init and has to be destroyed.
TEST_F(LocalLive, InitRefusals)
{
    struct Case {
        const char* what;
        const char* srcId;
        Json::Value config;  // null: the device's
        const char* message;
    };
    Json::Value badFlag(Json::arrayValue);
    // Text instead of a boolean. Indexing an empty JSON array creates the element, so each of
    // these arrays describes one stream.
    badFlag[0]["AudioEnable"] = "true";
    badFlag[0]["VideoEnable"] = true;
    Json::Value none(Json::arrayValue);
    none[0]["AudioEnable"] = false;
    none[0]["VideoEnable"] = false;
    // The order matters: a configuration set on the device stays for later cases, so the two that
    // rely on the device's own come first.
    const Case cases[] = {
        {"encryption without its modifier", "cam/realmonitor?channel=1&subtype=0&encrypt=1", Json::Value(),
         "createComponentObject<Local.MikeyEncrypt>  failed"},
        {"other encryption without its modifier", "cam/realmonitor?channel=1&subtype=0&encrypt=2", Json::Value(),
         "createComponentObject<Local.TJMEncrypt>  failed"},
        {"enable flag as text", "cam/realmonitor?channel=1&subtype=0", badFlag, "config invaild"},
        {"nothing enabled", "cam/realmonitor?channel=1&subtype=0", none, "audio and video all unenable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.config.isNull()) {
            device->setEncodeConfig(0, c.config);
        }
        testsupport::SvrLogCapture log;
        CLocalLiveStreamSource* source = make(c.srcId);
        EXPECT_EQ(-1, source->init(eventProc()));
        EXPECT_TRUE(log.contains(c.message)) << log.all();
        source->destroy();
    }
    // These two are refused by create itself, so there is no source to destroy.
    EXPECT_EQ(nullptr, CLocalLiveStreamSource::create(0, "x", 0));
    EXPECT_EQ(nullptr, CLocalLiveStreamSource::create(1, nullptr, 0));
    // Replaces the configuration left by the last case, which had everything disabled. With one
    // valid stream in place, the refusal must come from subtype 3.
    Json::Value stream(Json::arrayValue);
    stream[0]["AudioEnable"] = true;
    stream[0]["VideoEnable"] = true;
    device->setEncodeConfig(0, stream);
    CLocalLiveStreamSource* source = make("cam/realmonitor?channel=1&subtype=3", 3);
    testsupport::SvrLogCapture log;
    EXPECT_EQ(-1, source->init(eventProc()));
    EXPECT_TRUE(log.contains("invaild m_subtype:3"));
    source->destroy();
}

TEST_F(LocalLive, MediaIndexesAreKnownFromTheSdpOn)
{
    CLocalLiveStreamSource* source = make("cam/realmonitor?channel=1&subtype=0");
    // Before the SDP the source knows no media index, so enabling one fails; the same call
    // succeeds once the events have arrived.
    EXPECT_EQ(-1, source->enableOneMedia(3)) << "no extra-data index before the SDP";
    ASSERT_EQ(0, source->init(eventProc()));
    ASSERT_TRUE(pumpUntil([](Session& s) { return s.events.size() >= 2; }));
    EXPECT_EQ(0, source->enableOneMedia(3));
    EXPECT_EQ(0, source->enableOneMedia(4));
    EXPECT_EQ(0, source->enableOneMedia(5));
    EXPECT_EQ(0, source->disableOneMedia(3));
    // Disabling an index that is already disabled still succeeds, so a caller need not track its
    // state.
    EXPECT_EQ(0, source->disableOneMedia(3));
    // Indexes 3 to 5 are accepted above; 6 is the first one past them.
    EXPECT_EQ(-1, source->enableOneMedia(6));
    source->destroy();
}

// A video encoder the test drives piece by piece, put in place of the
// simulated device's.
class HandEncoder : public Media::IDevVideoEnc, public Media::IDevVideoEnc::IFactory {
public:
    // Empty because the object lives on the test's stack and must not be freed by whoever releases
    // it.
    void destroy() override {}
    Ravud::CVersion getVersion() const override { return Ravud::CVersion("Hand", 1, 0, 0, "1", __DATE__); }
    const char* getClassId() const override { return "Local"; }
    Media::IDevVideoEnc* instance(int, int, int) override { return this; }
    bool start(const Media::EncodeProc& proc) override
    {
        m_proc = proc;
        return true;
    }
    bool stop(const Media::EncodeProc&) override
    {
        m_proc = Media::EncodeProc();
        return true;
    }
    // Reports success without producing anything; the test pushes the key frame itself when it
    // wants one.
    int setIFrame() override { return 1; }
    void push(Memory::CPacket piece)
    {
        // Pieces pushed before start or after stop are dropped. The callback runs on the caller's
        // thread, which is why the test can check the session right after a push.
        if (!m_proc.empty()) {
            m_proc(0, piece);
        }
    }

private:
    Media::EncodeProc m_proc;
};

// A copy of a whole-frame piece as extra data: kind 'X', and with byte 5 of
// the private header set to 13 for metadata.
Memory::CPacket asExtraData(const Memory::CPacket& frame, bool metadata)
{
    // A separate buffer, because the same recorded frame is turned into two kinds of extra data
    // and later pushed unchanged as a P frame.
    Memory::CPacket copy(frame.size(), frame.getExtSize());
    memcpy(copy.getBuffer(), frame.getBuffer(), frame.size());
    memcpy(copy.getExtBuffer(), frame.getExtBuffer(), frame.getExtSize());
    copy.getExtBuffer()[0] = 'X';
    copy.getExtBuffer()[18] = 'D';
    if (metadata) {
        copy.getBuffer()[5] = 13;
    }
    return copy;
}

TEST_F(LocalLive, ExtraDataIsDroppedUntilASessionEnablesIt)
{
    // Whole frames of the simulated encoder, recorded first.
    device->setVideoFormat(0, 1, qzsim::SimVideoFormat{qzsim::SimVideoCodec::kH264, 320, 180, 25, 25, 200000, 0});
    struct Recorder {
        std::mutex lock;
        std::vector<Memory::CPacket> frames;
        void onPiece(int, Memory::CPacket& p)
        {
            std::lock_guard<std::mutex> guard(lock);
            frames.push_back(p);
        }
    } recorder;
    {
        // Fetched before HandEncoder is registered, so this is still the simulated device's
        // encoder.
        auto enc = Component::getComponentInstance<Media::IDevVideoEnc>(Component::ClassID(),
                                                                         Component::defaultServerInfo(), 0, 0, 1);
        ASSERT_TRUE(enc);
        const Media::EncodeProc proc(&Recorder::onPiece, &recorder);
        ASSERT_TRUE(enc->start(proc));
        for (int i = 0; i < 4; ++i) {
            const uint64_t before = device->videoEncoderStats(0, 1).periods;
            clock.advanceMillis(40);
            ASSERT_TRUE(testsupport::waitUntil([&] { return device->videoEncoderStats(0, 1).periods > before; }));
        }
        ASSERT_TRUE(enc->stop(proc));
    }
    ASSERT_GE(recorder.frames.size(), 3u);

    HandEncoder hand;
    // Has to happen before the source's init, so that the source gets the hand-driven encoder in
    // place of the simulated one.
    static_cast<Media::IDevVideoEnc::IFactory&>(hand).registerFactory(Media::IDevVideoEnc::iid);
    CLocalLiveStreamSource* source = make("cam/realmonitor?channel=1&subtype=1", 1);
    ASSERT_EQ(0, source->init(eventProc()));
    hand.push(recorder.frames[0]);
    // One key frame is enough for both events, as this stream has no audio to wait for.
    ASSERT_TRUE(session.check([](Session& s) { return s.events == std::vector<int>{0, 12}; }));
    ASSERT_EQ(0, source->start(frameProc()));

    const Memory::CPacket assist = asExtraData(recorder.frames[1], false);
    const Memory::CPacket metadata = asExtraData(recorder.frames[1], true);
    hand.push(assist);
    hand.push(metadata);
    // A P frame still in flight when start asked for a key frame waits out:
    // no client could decode it first.
    hand.push(recorder.frames[1]);
    // The key frame the source has been waiting for since start. It is the single frame expected
    // below, so both pieces of extra data and the P frame before it were dropped.
    hand.push(recorder.frames[0]);
    EXPECT_TRUE(session.check([](Session& s) {
        return s.frames.size() == 1 && s.frames[0].first == 0;
    })) << "extra data goes nowhere while no session asked for it";

    // With index 3 enabled, the first kind goes out under 3 and metadata under 4. After 3 is
    // disabled the next piece is dropped, and enabling 4 lets metadata through again.
    ASSERT_EQ(0, source->enableOneMedia(3));
    hand.push(assist);
    hand.push(metadata);
    ASSERT_EQ(0, source->disableOneMedia(3));
    hand.push(assist);
    ASSERT_EQ(0, source->enableOneMedia(4));
    hand.push(metadata);
    // The source goes first, while its encoder is still registered and alive on this stack.
    source->destroy();
    static_cast<Media::IDevVideoEnc::IFactory&>(hand).unregisterFactory(Media::IDevVideoEnc::iid);

    std::lock_guard<std::mutex> guard(session.lock);
    std::vector<int> indexes;
    for (auto& f : session.frames) {
        indexes.push_back(f.first);
    }
    // In order: the key frame (0), the first extra piece (3), metadata while 3 was enabled (4),
    // and metadata after 4 was enabled (4).
    EXPECT_EQ((std::vector<int>{0, 3, 4, 4}), indexes);
}

}  // namespace
