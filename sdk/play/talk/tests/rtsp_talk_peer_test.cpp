// An RTSP talker against gst-rtsp-server's ONVIF back channel: the captured
// 1 kHz tone, A-law at 8 kHz, is what the server receives, whole and without
// gaps; the server's own audio reaches the play library's sound sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "kxplay/kxplay_test.h"
#include "streamapp_rtspclient/rtsp_client_session_impl.h"
#include "streamsvr_transport/transport.h"
#include "talk/talkers.h"
#include "talk_listener.h"
#include "testsupport/files.h"
#include "testsupport/gst_rtsp_server.h"
#include "testsupport/kit_log_capture.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"
#include "testsupport/tone_check.h"

namespace {

struct SoundSink {
    std::mutex lock;
    std::vector<double> samples;
    int rate = 0;
    static void onSound(int, const short* pcm, int n, int rate, void* user)
    {
        SoundSink* s = static_cast<SoundSink*>(user);
        std::lock_guard<std::mutex> g(s->lock);
        s->rate = rate;
        s->samples.insert(s->samples.end(), pcm, pcm + n);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(lock);
        return samples.size();
    }
};

// Every RTSP session and transport of the talk is gone: their close runs
// on the reactor after the stop, and must not outlive the test (at exit it
// would meet the stack's statics destroyed).
bool rtspSettled()
{
    return testsupport::waitUntil([] {
        return Korvex::StreamApp::CRtspClientSessionImpl::instances() == 0 &&
               Korvex::StreamSvr::CTransport::liveCount() == 0;
    });
}

// What the server's back channel has written so far.
long fileBytes(const std::string& path)
{
    std::error_code error;
    const auto n = std::filesystem::file_size(path, error);
    return error ? -1 : static_cast<long>(n);
}

std::string description(const std::string& url)
{
    return "{\"talkerType\": 0, \"isEncrypt\": false, \"url\": \"" + url +
           "\", \"psk\": \"\", \"encodeType\": 14, \"sampleRate\": 8000, \"sampleDepth\": 16, \"packType\": 0}";
}

TEST(RtspTalkPeer, ToneReachesTheBackChannelAndTheServersAudioTheSink)
{
    if (!testsupport::haveGstRtspServer()) {
        QZ_SKIP_WITHOUT_PEER("GStreamer's RTSP server bindings not installed");
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("rtsp_talk"));
    const std::string record = (dir.path() / "talk.alaw").string();
    testsupport::ChildProcess server;
    const int port = testsupport::startOnvifTalkServer(server, record, {"--freq", "440"});
    ASSERT_GT(port, 0) << server.output();

    testsupport::KitLogCapture log;
    SoundSink sink;
    KXPLAY_SetSoundSink(&SoundSink::onSound, &sink);
    ASSERT_EQ(1, KXPLAY_SetCaptureTone(1000, 12000));
    talktest::RecordingListener listener;
    AudioTalkAdapter adapter;
    adapter.createAudioTalker(description("rtsp://127.0.0.1:" + std::to_string(port) + "/talk").c_str());
    ASSERT_NE(nullptr, adapter.talker());
    adapter.setListener(&listener);
    ASSERT_EQ(1, adapter.startTalk());
    EXPECT_EQ(1, adapter.playSound());
    EXPECT_EQ(1, adapter.startSampleAudio());
    ASSERT_TRUE(listener.waitFor(4, 0)) << listener.text() << server.output() << log.text();
    const long long capturedAtStart = KXPLAY_CapturedBytes();
    EXPECT_EQ(1, listener.began());

    // Two seconds of tone as the server counts it, and a second of its
    // audio in the sink; then silence, which marks where the tone ended.
    ASSERT_TRUE(testsupport::waitUntil([&] { return fileBytes(record) >= 16000; })) << fileBytes(record);
    ASSERT_TRUE(testsupport::waitUntil([&] { return sink.count() >= 8000; })) << sink.count();
    ASSERT_EQ(1, KXPLAY_SetCaptureTone(1000, 0));
    const long long toneBytes = KXPLAY_CapturedBytes() - capturedAtStart;
    // Everything of the tone and half a second of silence has arrived.
    ASSERT_TRUE(testsupport::waitUntil([&] { return fileBytes(record) >= toneBytes / 2 + 4000; })) << fileBytes(record);
    EXPECT_EQ(1, adapter.stopSampleAudio());
    EXPECT_EQ(1, adapter.stopTalk());
    KXPLAY_SetSoundSink(nullptr, nullptr);
    EXPECT_TRUE(rtspSettled());
    server.closeInput();
    EXPECT_EQ(0, server.wait());

    const std::vector<double> heard = testsupport::decodeAlaw(testsupport::readFile(record));
    const size_t tone = testsupport::toneLength(heard, 160);
    ASSERT_GE(tone, 16000u);
    // Length: the tone captured while the talk stood, within 100 ms.
    EXPECT_NEAR(static_cast<double>(toneBytes) / (2 * 8000), static_cast<double>(tone) / 8000, 0.1);
    // The tone, at its frequency within 1 %, over the first second.
    EXPECT_NEAR(1000.0, testsupport::peakFrequency(heard.data(), 8000, 8000), 10.0);
    // No gap, no foreign byte: every 20 ms window of the tone is the tone,
    // and none after it.
    // (The last window holds where the tone stopped.)
    for (size_t at = 0; at + 320 <= tone; at += 160) {
        ASSERT_GT(testsupport::purity(heard.data() + at, 160, 1000.0, 8000), 0.95) << "window at " << at << " of " << tone;
    }
    for (size_t at = tone; at + 160 <= heard.size(); at += 160) {
        double peak = 0;
        for (size_t i = at; i < at + 160; ++i) peak = std::max(peak, std::abs(heard[i]));
        ASSERT_LT(peak, 100.0) << "no tone after the silence began, window at " << at;
    }

    std::lock_guard<std::mutex> g(sink.lock);
    EXPECT_EQ(8000, sink.rate);
    EXPECT_NEAR(440.0, testsupport::peakFrequency(sink.samples.data(), 8000, 8000), 4.4);
}

// A back channel whose description gives 192000 Hz: the talker talks at
// 8000 (no chunk the ring never holds), reaches the server, and stops.
TEST(RtspTalkPeer, AnUnusableBackChannelRateTalksAtEightThousand)
{
    if (!testsupport::haveGstRtspServer()) {
        QZ_SKIP_WITHOUT_PEER("GStreamer's RTSP server bindings not installed");
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("rtsp_talk_rate"));
    const std::string record = (dir.path() / "talk.alaw").string();
    testsupport::ChildProcess server;
    const int port = testsupport::startOnvifTalkServer(server, record, {"--backchannel-rate", "192000"});
    ASSERT_GT(port, 0) << server.output();
    ASSERT_EQ(1, KXPLAY_SetCaptureTone(1000, 12000));
    talktest::RecordingListener listener;
    AudioTalkAdapter adapter;
    adapter.createAudioTalker(description("rtsp://127.0.0.1:" + std::to_string(port) + "/talk").c_str());
    adapter.setListener(&listener);
    ASSERT_EQ(1, adapter.startTalk());
    EXPECT_EQ(1, adapter.startSampleAudio());
    ASSERT_TRUE(listener.waitFor(4, 0)) << listener.text();
    EXPECT_EQ(8000, adapter.talker()->sampleRate);
    ASSERT_TRUE(testsupport::waitUntil([&] { return fileBytes(record) >= 4000; })) << fileBytes(record);
    EXPECT_EQ(1, adapter.stopSampleAudio());
    EXPECT_EQ(1, adapter.stopTalk());
    EXPECT_EQ(0, KXPLAY_TestPortCount());
    EXPECT_TRUE(rtspSettled());
    server.closeInput();
    EXPECT_EQ(0, server.wait());
    const std::vector<double> heard = testsupport::decodeAlaw(testsupport::readFile(record));
    ASSERT_GE(heard.size(), 4000u);
    EXPECT_NEAR(1000.0, testsupport::peakFrequency(heard.data(), 4000, 8000), 10.0);
}

}  // namespace
