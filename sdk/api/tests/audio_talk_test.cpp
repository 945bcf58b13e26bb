// Two-way audio through the C interface: the Open API simulator describes
// the device; a platform 3 device talks to gst-rtsp-server's ONVIF back
// channel, a platform 0 device to the device simulator through the kit's
// login manager. The captured tone must arrive whole, in the encoding the
// device was told to expect.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api_sim_fixture.h"
#include "devicesim_netsdk/net_device.h"
#include "kxplay/kxplay_test.h"
#include "release_thread.h"
#include "streamapp_rtspclient/rtsp_client_session_impl.h"
#include "streamsvr_streamparser/kxframe.h"
#include "streamsvr_transport/transport.h"
#include "talk/audio_coders.h"
#include "testsupport/fake_tunnel.h"
#include "testsupport/files.h"
#include "testsupport/gst_rtsp_server.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/tone_check.h"
#include "testsupport/wait.h"

qzsim::HttpsSimulator* ApiSim::https_ = nullptr;
bool ApiSim::started_ = false;

namespace {

const char kSerial[] = "SN-TALK-1";
const char kPassword[] = "Talk-Dev-pw9";
const char kServerData[] =
    "{\"servers\":[{\"host\":\"127.0.0.1\",\"port\":\"7000\",\"type\":\"p2p\"}],\"account\":\"acct\"}";

// What the C callback received, in order.
struct Results {
    std::mutex lock;
    std::vector<std::pair<std::string, int>> seen;
    static Results& get()
    {
        static Results r;
        return r;
    }
    static void onResult(const char* error, int type)
    {
        Results& r = get();
        std::lock_guard<std::mutex> g(r.lock);
        r.seen.emplace_back(error != nullptr ? error : "(null)", type);
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(lock);
        seen.clear();
    }
    int count(const std::string& error, int type)
    {
        std::lock_guard<std::mutex> g(lock);
        int n = 0;
        for (const auto& s : seen) n += s.first == error && s.second == type ? 1 : 0;
        return n;
    }
    std::string text()
    {
        std::lock_guard<std::mutex> g(lock);
        std::string out;
        for (const auto& s : seen) out += "(" + s.first + "," + std::to_string(s.second) + ") ";
        return out;
    }
    bool waitFor(const std::string& error, int type)
    {
        return testsupport::waitUntil([&] { return count(error, type) > 0; });
    }
};

struct Sink {
    std::mutex lock;
    std::vector<double> samples;
    static void onSound(int, const short* pcm, int n, int, void* user)
    {
        Sink* s = static_cast<Sink*>(user);
        std::lock_guard<std::mutex> g(s->lock);
        s->samples.insert(s->samples.end(), pcm, pcm + n);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(lock);
        return samples.size();
    }
};

long fileBytes(const std::string& path)
{
    std::error_code error;
    const auto n = std::filesystem::file_size(path, error);
    return error ? -1 : static_cast<long>(n);
}

// The talk worker and talker are gone: no worker listed, no play port, no
// capture running.
bool talkSettled()
{
    // The RTSP sessions and transports close on the reactor after the stop;
    // at exit one still closing would meet the stack's statics destroyed.
    return testsupport::waitUntil([] {
        return ReleaseThread::instance()->getThreadCount() == 0 && KXPLAY_TestPortCount() == 0 &&
               Korvex::StreamApp::CRtspClientSessionImpl::instances() == 0 &&
               Korvex::StreamSvr::CTransport::liveCount() == 0;
    });
}

class AudioTalk : public ApiSim {
protected:
    void SetUp() override
    {
        testsupport::FakeTunnel::install(&tunnel_);
        ApiSim::SetUp();
        https_->sim.setAnswer("/openapi/getServerConfig", answer("0", kServerData));
        Results::get().clear();
        QZOpenSDK_AudioTalk_Set_onTalkResult_Callback(&Results::onResult);
        ASSERT_EQ(1, KXPLAY_SetCaptureTone(1000, 12000));
        KXPLAY_SetSoundSink(&Sink::onSound, &sink_);
    }
    void TearDown() override
    {
        EXPECT_EQ(0, QZOpenSDK_AudioTalk_StopTalk());
        EXPECT_TRUE(talkSettled());
        KXPLAY_SetSoundSink(nullptr, nullptr);
        device_.reset();
        ApiSim::TearDown();
        testsupport::FakeTunnel::install(nullptr);
    }
    void describe(int platform, bool encrypt = false, int port = 1)
    {
        https_->sim.setAnswer("/openapi/deviceInfo",
                              answer("0", "{\"platForm\":" + std::to_string(platform) +
                                              ",\"keyRule\":1,\"port\":" + std::to_string(port) +
                                              ",\"userName\":\"admin\",\"ability\":\"" +
                                              (encrypt ? "Talk,RBEncrypt" : "Talk") + "\",\"password\":\"" +
                                              kPassword + "\"}"));
        QZOpenSDK_Inside::clearDeviceCache();
    }
    // A device-library device with these talk formats that says a 440 Hz
    // tone in private A-law frames.
    void startDevice(const std::vector<qzsim::NetTalkFormat>& formats, std::vector<int> refused = {})
    {
        qzsim::NetDeviceSpec spec;
        spec.serial = kSerial;
        spec.password = kPassword;
        spec.talkFormats = formats;
        spec.refusedModes = std::move(refused);
        KXAVAudioPacker packer;
        for (int f = 0; f < 50; ++f) {
            std::vector<char> frame(28 + 160 + 8);
            for (int i = 0; i < 160; ++i) {
                const double t = (f * 160 + i) / 8000.0;
                frame[28 + i] = static_cast<char>(talkAlawEncode(static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * t))));
            }
            packer.pack(frame.data(), 160, TALK_ENCODE_G711A, 8000, 16, false);
            qzsim::NetMediaFrame m;
            m.timeMs = f * 20;
            m.bytes.assign(frame.begin(), frame.end());
            spec.talkAudio.push_back(m);
        }
        device_.reset(new qzsim::CSimNetDevice(spec));
        ASSERT_TRUE(device_->start());
        tunnel_.route(kSerial, static_cast<uint16_t>(device_->port()), static_cast<uint16_t>(device_->port()));
        describe(0, false, device_->port());
    }
    // The private frames the device received, in order.
    std::vector<Korvex::StreamSvr::KxFrameInfo> receivedFrames(std::vector<uint8_t>* payload)
    {
        std::vector<Korvex::StreamSvr::KxFrameInfo> frames;
        const std::vector<uint8_t> bytes = device_->talkReceived();
        size_t at = 0;
        while (at + 36 <= bytes.size()) {
            uint32_t total;
            std::memcpy(&total, bytes.data() + at + 12, 4);
            if (total < 36 || at + total > bytes.size()) break;
            Korvex::StreamSvr::KxFrameInfo info;
            if (Korvex::StreamSvr::kxframe_parse(bytes.data() + at, static_cast<int>(total), &info) !=
                Korvex::StreamSvr::KXFRAME_OK) {
                break;
            }
            payload->insert(payload->end(), bytes.data() + at + info.headerLength,
                            bytes.data() + at + info.headerLength + info.bodyLength);
            frames.push_back(info);
            at += total;
        }
        EXPECT_EQ(bytes.size(), at) << "every byte the device received is in a whole frame";
        return frames;
    }

    testsupport::FakeTunnel tunnel_;
    std::unique_ptr<qzsim::CSimNetDevice> device_;
    Sink sink_;
};

// Platform 3: the relay's talk address is gst-rtsp-server's ONVIF back
// channel. PCMA at 8 kHz: the server decodes the captured 1 kHz tone, no
// gap, as long as the talk stood; its own 440 Hz reaches the sound sink.
TEST_F(AudioTalk, RtspTalkOfAPlatform3DeviceReachesTheBackChannel)
{
    if (!testsupport::haveGstRtspServer()) {
        QZ_SKIP_WITHOUT_PEER("GStreamer's RTSP server bindings not installed");
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("api_talk"));
    const std::string record = (dir.path() / "talk.alaw").string();
    testsupport::ChildProcess server;
    const int port = testsupport::startOnvifTalkServer(server, record, {"--freq", "440"});
    ASSERT_GT(port, 0) << server.output();
    describe(3);
    https_->sim.setAnswer("/openapi/transferStream",
                          answer("0", "{\"url\":\"rtsp://127.0.0.1:" + std::to_string(port) + "/talk\"}"));

    ASSERT_EQ(0, QZOpenSDK_AudioTalk_PlayTalk("tok", kSerial, "user-key"));
    ASSERT_TRUE(Results::get().waitFor("4", 0)) << Results::get().text();
    const long long capturedAtStart = KXPLAY_CapturedBytes();
    ASSERT_TRUE(testsupport::waitUntil([&] { return fileBytes(record) >= 16000; })) << fileBytes(record);
    ASSERT_TRUE(testsupport::waitUntil([&] { return sink_.count() >= 8000; })) << sink_.count();
    // Silence marks the tone's end; stop once it and some silence arrived.
    ASSERT_EQ(1, KXPLAY_SetCaptureTone(1000, 0));
    const long long toneBytes = KXPLAY_CapturedBytes() - capturedAtStart;
    ASSERT_TRUE(testsupport::waitUntil([&] { return fileBytes(record) >= toneBytes / 2 + 4000; })) << fileBytes(record);
    EXPECT_EQ(0, QZOpenSDK_AudioTalk_StopTalk());
    server.closeInput();
    EXPECT_EQ(0, server.wait());

    const std::vector<double> heard = testsupport::decodeAlaw(testsupport::readFile(record));
    const size_t tone = testsupport::toneLength(heard, 160);
    ASSERT_GE(tone, 16000u);
    EXPECT_NEAR(static_cast<double>(toneBytes) / 16000, static_cast<double>(tone) / 8000, 0.1);
    EXPECT_NEAR(1000.0, testsupport::peakFrequency(heard.data(), 8000, 8000), 10.0);
    // (The last window holds where the tone stopped.)
    for (size_t at = 0; at + 320 <= tone; at += 160) {
        ASSERT_GT(testsupport::purity(heard.data() + at, 160, 1000.0, 8000), 0.95) << at << " of " << tone;
    }
    {
        std::lock_guard<std::mutex> g(sink_.lock);
        EXPECT_NEAR(440.0, testsupport::peakFrequency(sink_.samples.data(), 8000, 8000), 4.4);
    }
    // The relay was asked for the talk path of an unencrypted device.
    bool asked = false;
    for (const auto& r : https_->sim.requests()) {
        if (r.path.find("/openapi/transferStream") != std::string::npos) {
            asked = true;
            EXPECT_NE(std::string::npos, r.paramsJson.find("talk")) << r.paramsJson;
            EXPECT_EQ(std::string::npos, r.paramsJson.find("encrypt")) << r.paramsJson;
        }
    }
    EXPECT_TRUE(asked);
}

// The worker's failing queries reach the application as (code, 99); a null
// token or device is refused, a null key talks with the serial.
TEST_F(AudioTalk, WorkerFailuresArriveWithType99)
{
    EXPECT_EQ(-1, QZOpenSDK_AudioTalk_PlayTalk(nullptr, kSerial, "k"));
    EXPECT_EQ(-1, QZOpenSDK_AudioTalk_PlayTalk("tok", nullptr, "k"));
    EXPECT_EQ(0, QZOpenSDK_AudioTalk_StopTalk()) << "no talk running";

    https_->sim.setAnswer("/openapi/deviceInfo", answer("OP1009"));
    QZOpenSDK_Inside::clearDeviceCache();
    ASSERT_EQ(0, QZOpenSDK_AudioTalk_PlayTalk("tok", kSerial, nullptr));
    ASSERT_TRUE(Results::get().waitFor("OP1009", 99)) << Results::get().text();

    describe(4, true);
    https_->sim.setAnswer("/openapi/transferStream", answer("OP1014"));
    ASSERT_EQ(0, QZOpenSDK_AudioTalk_PlayTalk("tok", kSerial, "k"));
    ASSERT_TRUE(Results::get().waitFor("OP1014", 99)) << Results::get().text();
    // A platform 4 device with the encryption ability asks for the
    // encrypted talk path.
    bool encrypted = false;
    for (const auto& r : https_->sim.requests()) {
        if (r.path.find("/openapi/transferStream") != std::string::npos) {
            encrypted = r.paramsJson.find("encrypt") != std::string::npos;
        }
    }
    EXPECT_TRUE(encrypted);
    EXPECT_TRUE(talkSettled());
}

// A device-library device that cannot be reached: without the tunnel's
// servers, or when its login fails (nothing answers at its port), the
// application is told with type 99 instead of waiting for ever.
TEST_F(AudioTalk, AnUnreachableDeviceLibraryDeviceIsTold)
{
    describe(0, false, 1);
    https_->sim.setAnswer("/openapi/getServerConfig", answer("OP1005"));
    ASSERT_EQ(0, QZOpenSDK_AudioTalk_PlayTalk("tok", kSerial, "k"));
    ASSERT_TRUE(Results::get().waitFor("OP1005", 99)) << Results::get().text();

    https_->sim.setAnswer("/openapi/getServerConfig", answer("0", kServerData));
    tunnel_.route(kSerial, 1, 1);
    Results::get().clear();
    ASSERT_EQ(0, QZOpenSDK_AudioTalk_PlayTalk("tok", kSerial, "k"));
    ASSERT_TRUE(testsupport::waitUntil([] {
        std::lock_guard<std::mutex> g(Results::get().lock);
        for (const auto& s : Results::get().seen) {
            if (s.second == 99 && s.first.compare(0, 2, "NT") == 0) return true;
        }
        return false;
    })) << Results::get().text();
    EXPECT_TRUE(talkSettled());
}

// Device talk: the device offers formats, the kit picks by its preference
// order (else the device's first), tells the device (mode 2) and sends the
// tone in that encoding; "4" is reported. A refused mode 2 or a format the
// pipeline cannot carry reports "1".
TEST_F(AudioTalk, DeviceTalkChoosesTheFormatAndSendsTheTone)
{
    struct Case {
        std::vector<qzsim::NetTalkFormat> offered;
        std::vector<int> refused;
        std::string result;
        std::vector<int> mode2;  // encoding, depth, rate
    };
    auto format = [](int type, int depth, int rate) {
        qzsim::NetTalkFormat f;
        f.encodeType = type;
        f.depth = depth;
        f.rate = rate;
        return f;
    };
    const Case cases[] = {
        {{format(4, 16, 16000), format(2, 16, 16000)}, {}, "4", {2, 16, 16000}},
        {{format(1, 16, 8000), format(4, 16, 8000)}, {}, "4", {4, 16, 8000}},
        {{format(1, 16, 11025), format(2, 16, 32000)}, {}, "4", {1, 16, 11025}},
        {{format(2, 16, 8000)}, {2}, "1", {}},
        {{format(2, 0, 8000)}, {}, "1", {}},
        {{format(2, 16, 192000)}, {}, "1", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result + " " + std::to_string(c.offered[0].encodeType) + "/" + std::to_string(c.offered[0].rate));
        Results::get().clear();
        startDevice(c.offered, c.refused);
        ASSERT_EQ(0, QZOpenSDK_AudioTalk_PlayTalk("tok", kSerial, "k"));
        ASSERT_TRUE(Results::get().waitFor(c.result, 0)) << Results::get().text();
        if (c.result != "4") {
            EXPECT_EQ(0u, device_->talkReceived().size());
            EXPECT_EQ(0, QZOpenSDK_AudioTalk_StopTalk());
            ASSERT_TRUE(talkSettled());
            continue;
        }
        const int rate = c.mode2[2];
        const int bytesPerSecond = c.mode2[0] == 1 ? rate * 2 : rate;
        ASSERT_TRUE(testsupport::waitUntil([&] { return device_->talkReceived().size() >= static_cast<size_t>(bytesPerSecond); }));
        ASSERT_TRUE(testsupport::waitUntil([&] { return sink_.count() >= 4000; })) << "the device's audio reaches the sink";
        EXPECT_EQ(0, QZOpenSDK_AudioTalk_StopTalk());
        ASSERT_TRUE(talkSettled());
        const auto modes = device_->modes();
        ASSERT_EQ(1u, modes.count(2));
        const std::vector<int>& set = modes.at(2);
        ASSERT_GE(set.size(), 3u);
        EXPECT_EQ(c.mode2, std::vector<int>(set.begin(), set.begin() + 3));
        std::vector<uint8_t> payload;
        const auto frames = receivedFrames(&payload);
        ASSERT_FALSE(frames.empty());
        const int encodeType = c.mode2[0] == 2 ? 14 : c.mode2[0] == 4 ? 22 : 16;
        for (const auto& f : frames) {
            ASSERT_EQ(encodeType, f.encodeCode);
            ASSERT_EQ(talkRateCode(rate), f.sampleRateCode);
            // 40 ms a frame.
            ASSERT_EQ(c.mode2[0] == 1 ? rate * 2 / 25 : rate / 25, f.bodyLength);
        }
        std::vector<double> heard;
        for (size_t i = 0; i < payload.size(); ++i) {
            if (c.mode2[0] == 2) heard.push_back(testsupport::alawToLinear(payload[i]));
            if (c.mode2[0] == 4) heard.push_back(testsupport::ulawToLinear(payload[i]));
            if (c.mode2[0] == 1 && i % 2 == 1) heard.push_back(static_cast<int16_t>(payload[i - 1] | (payload[i] << 8)));
        }
        ASSERT_GE(heard.size(), static_cast<size_t>(rate / 2));
        EXPECT_NEAR(1000.0, testsupport::peakFrequency(heard.data(), static_cast<size_t>(rate / 2), rate, 500, 1500), 10.0);
        // The tone in nearly every 20 ms window (a block the capture ring had
        // to drop under load shows as one broken window at rates where 1 kHz
        // does not fit a block whole).
        const size_t window = static_cast<size_t>(rate / 50);
        size_t windows = 0;
        size_t pure = 0;
        for (size_t at = 0; at + window <= heard.size(); at += window, ++windows) {
            pure += testsupport::purity(heard.data() + at, window, 1000.0, rate) > 0.95 ? 1 : 0;
        }
        EXPECT_GE(pure * 10, windows * 9) << pure << " of " << windows;
    }
}

// Play and stop in a loop while the worker hands over and the talker starts
// (under ThreadSanitizer): no talk outlives its stop.
TEST_F(AudioTalk, PlayAndStopRaceTheHandOver)
{
    startDevice({qzsim::NetTalkFormat()});
    for (int i = 0; i < 12; ++i) {
        Results::get().clear();
        ASSERT_EQ(0, QZOpenSDK_AudioTalk_PlayTalk("tok", kSerial, "k"));
        if (i % 3 == 1) {
            // The worker has handed over (or given up: workers of earlier
            // requests refreshing the server configuration may re-ready the
            // login manager under its login).
            ASSERT_TRUE(testsupport::waitUntil([] { return ReleaseThread::instance()->getThreadCount() == 0; })) << i;
        } else if (i % 3 == 2) {
            const size_t asked = https_->sim.requests().size();
            ASSERT_TRUE(testsupport::waitUntil([&] { return https_->sim.requests().size() > asked; }));
        }
        ASSERT_EQ(0, QZOpenSDK_AudioTalk_StopTalk());
    }
    ASSERT_TRUE(talkSettled());
    const size_t received = device_->talkReceived().size();
    const long long captured = KXPLAY_CapturedBytes();
    // Nothing talks any more: the capture stands still, the device hears no more.
    EXPECT_TRUE(testsupport::waitUntil([&] { return KXPLAY_CapturedBytes() == captured; }));
    EXPECT_EQ(received, device_->talkReceived().size());
}

}  // namespace
