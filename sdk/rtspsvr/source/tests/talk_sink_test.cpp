// The back-channel talk sink on the simulated device's audio decoder: frames
// pass the stream modifier (here one that undoes a byte mask, as decryption
// would) and are played into the decoder's WAV file.
#include "rtspsvr_source/talk_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "component/component.h"
#include "devicesim/sim_device.h"
#include "rtspsvr_source/kx_encrypt.h"
#include "rtspsvr_source/sdp_maker.h"
#include "streamsvr/sdpparser.h"
#include "streamsvr_crypto/encrypt.h"
#include "streamsvr_crypto/mikey.h"
#include "streamsvr_streamparser/kxframe.h"
#include "private_frames.h"
#include "testsupport/ffprobe.h"
#include "testsupport/files.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"

using namespace Korvex;
using namespace Korvex::StreamApp;

namespace {

using rtspsvrtest::Bytes;

// G.711 A-law private audio frames of a 1 kHz tone at 8000 Hz, 40 ms each.
// G.711 A-law private audio frames of a 1 kHz tone at 8000 Hz, 40 ms each:
// eight samples a period, 0 and +-3264.
std::vector<Bytes> toneFrames(int count)
{
    static const uint8_t kPeriod[8] = {0xD5, 0x9C, 0x95, 0x9C, 0xD5, 0x1C, 0x15, 0x1C};
    Bytes body(320);
    for (size_t i = 0; i < body.size(); ++i) {
        body[i] = kPeriod[i % 8];
    }
    std::vector<Bytes> frames;
    for (int n = 0; n < count; ++n) {
        rtspsvrtest::FrameSpec spec = rtspsvrtest::audioSpec(14, 1, 2);
        spec.sequence = static_cast<uint32_t>(n);
        frames.push_back(rtspsvrtest::privateFrame(spec, body));
    }
    return frames;
}

StreamSvr::CMediaFrame mediaFrame(const Bytes& bytes) { return rtspsvrtest::mediaFrame(bytes, 'A'); }

const uint8_t kMask = 0x5A;

// Masks or unmasks a frame's body (everything between header and trailer).
Bytes masked(Bytes f)
{
    int body = 0;
    const int header = StreamSvr::kxframe_header_length(f.data(), static_cast<int>(f.size()), &body);
    for (int i = 0; i < body; ++i) {
        f[static_cast<size_t>(header + i)] ^= kMask;
    }
    return f;
}

// A modifier that undoes the mask on received frames and refuses every
// frame whose sequence is a multiple of refuseEvery.
class UnmaskModifier : public IStreamModifier {
public:
    explicit UnmaskModifier(int refuseEvery) : m_refuseEvery(refuseEvery) {}
    void destroy() override { delete this; }
    Ravud::CVersion getVersion() const override { return Ravud::CVersion("Unmask", 1, 0, 0, "1", __DATE__); }
    bool modifyReceived(int, StreamSvr::CMediaFrame& frame, StreamSvr::CMediaFrame& out) override
    {
        const Bytes in(frame.getBuffer(), frame.getBuffer() + frame.size());
        const uint32_t sequence = in[8] | (in[9] << 8);
        ++calls;
        if (m_refuseEvery > 0 && sequence % static_cast<uint32_t>(m_refuseEvery) == 0) {
            out = StreamSvr::CMediaFrame();
            return false;
        }
        out = mediaFrame(masked(in));
        return true;
    }
    std::atomic<int> calls{0};

private:
    int m_refuseEvery;
};

Media::IAudioDecDevice* decoderDevice()
{
    auto dec = Component::getComponentInstance<Media::IAudioDec>();
    return dec ? dec->createDecoder(0, 0, Media::IAudioDec::DecodeProc()) : nullptr;
}

TEST(TalkSink, FramesBeforeStartOrWithoutADeviceAreDropped)
{
    testsupport::SvrLogCapture log;
    qzsim::SimDevice device;
    const std::vector<Bytes> frames = toneFrames(2);
    auto* sink = new CLocalOnvifTalkStreamSink(decoderDevice(), Component::TComPtr<IStreamModifier>(), "/live/1/5");
    StreamSvr::CMediaFrame f = mediaFrame(frames[0]);
    EXPECT_EQ(-1, sink->put(5, f));
    EXPECT_TRUE(log.contains("start:0, frame.valid:1, igore the frame"));
    StreamSvr::CMediaFrame invalid;
    EXPECT_EQ(-1, sink->put(5, invalid));
    EXPECT_TRUE(log.contains("put invalid frame."));
    EXPECT_EQ(0u, device.audioOutputStats().framesPlayed);
    sink->destroy();
    EXPECT_FALSE(device.audioOutputStats().created) << "destroy gives the decoder back";

    // Without a device: start fails, destroy only deletes.
    auto* bare = new CLocalOnvifTalkStreamSink(nullptr, Component::TComPtr<IStreamModifier>(), "/live/1/5");
    EXPECT_EQ(-1, bare->start(StreamSvr::StreamFrameProc()));
    EXPECT_TRUE(log.contains("start audio dec failed"));
    EXPECT_EQ(-1, bare->put(5, f));
    bare->destroy();
}

TEST(TalkSink, ModifiedFramesArePlayedIntoTheWavFile)
{
    if (!testsupport::haveProgram("ffprobe")) {
        QZ_SKIP_WITHOUT_PEER("ffprobe is needed");
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("talk_sink"));
    testsupport::SvrLogCapture log;
    qzsim::SimDevice device;
    const std::filesystem::path wav = dir.path() / "talk.wav";
    device.setAudioOutputFile(wav.string());
    auto* modifier = new UnmaskModifier(10);
    Component::TComPtr<IStreamModifier> held(modifier, nullptr);
    auto* sink = new CLocalOnvifTalkStreamSink(decoderDevice(), held, "/live/1/5");
    ASSERT_EQ(0, sink->start(StreamSvr::StreamFrameProc()));

    const std::vector<Bytes> frames = toneFrames(50);
    int played = 0;
    for (const Bytes& f : frames) {
        StreamSvr::CMediaFrame in = mediaFrame(masked(f));
        played += sink->put(5, in) == 0 ? 1 : 0;
    }
    // Sequences 0, 10, 20, 30, 40 were refused by the modifier.
    EXPECT_EQ(45, played);
    EXPECT_EQ(50, modifier->calls.load());
    EXPECT_TRUE(log.contains("frame.valid:0, igore the frame"));
    const qzsim::SimAudioOutputStats stats = device.audioOutputStats();
    EXPECT_EQ(45u, stats.framesPlayed);
    EXPECT_EQ(0u, stats.framesRefused) << "every frame reached the decoder unmasked";

    auto probed = testsupport::probeStream(wav, "a:0", "codec_name,sample_rate,channels,duration", dir.path() / "p",
                                           "-count_packets");
    EXPECT_EQ("pcm_s16le", probed["codec_name"]);
    EXPECT_EQ("8000", probed["sample_rate"]);
    EXPECT_EQ("1", probed["channels"]);
    EXPECT_NEAR(45 * 0.04, std::stod(probed["duration"]), 0.001);
    // The samples as sent: A-law 0x9C is 3264 and 0x1C is -3264 (masked
    // bytes would decode to other values).
    const Bytes pcm = testsupport::readFile(wav);
    ASSERT_GT(pcm.size(), 44u + 16u);
    auto sample = [&](size_t i) { return static_cast<int16_t>(pcm[44 + 2 * i] | (pcm[44 + 2 * i + 1] << 8)); };
    EXPECT_EQ(8, sample(0));
    EXPECT_EQ(3264, sample(1));
    EXPECT_EQ(-3264, sample(5));
    sink->destroy();
    EXPECT_FALSE(device.audioOutputStats().created);
}

struct FixedKey : IStreamEncryptSettings {
    StreamEncryptBlock block() override
    {
        StreamEncryptBlock b;
        b.keyType = 0;
        b.psk = "talk key";
        return b;
    }
    int attach(const ChangeProc&) override { return 0; }
    int detach(const ChangeProc&) override { return 0; }
};

// A client encrypts its back-channel audio with the key it derived from the
// SDP's key exchange; the sink's modifier decrypts it and the decoder plays
// the samples as they were.
TEST(TalkSink, EncryptedBackChannelAudioIsPlayedDecrypted)
{
    FixedKey settings;
    setStreamEncryptSettings(&settings);
    qzsim::SimDevice device;
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("talk_sink_mikey"));
    const std::filesystem::path wav = dir.path() / "talk.wav";
    device.setAudioOutputFile(wav.string());

    auto* encrypt = new CKXEncrypt("/live/1/0&encrypt=1");
    Component::TComPtr<IStreamModifier> modifier(encrypt, nullptr);
    ASSERT_TRUE(modifier->init(IStreamModifier::NotifyProc()));
    StreamFacts facts;
    facts.audio.count = 1;
    facts.audio.entries[0] = AudioEncodeEntry{1, 1, 0, 14, 8000, 1};
    CSdpMaker maker(facts);
    ASSERT_EQ(0, maker.initSession());
    ASSERT_EQ(0, maker.addAudioMedia());
    ASSERT_EQ(0, maker.addBackChannelMedia());
    ASSERT_TRUE(modifier->initSdp(*maker.getSdp()));
    uint32_t ssrc[8] = {};
    int count = 8;
    ASSERT_TRUE(modifier->getSsrc(ssrc, count));

    // The client's side: the key of the back channel (track 5).
    char message[2048] = {};
    int length = sizeof(message);
    ASSERT_EQ(0, maker.getSdp()->getMikeyMessage(message, &length));
    StreamSvr::Mikey client;
    ASSERT_EQ(0, client.SetMikeyConfig(StreamSvr::Mikey::kExchangePsk, "talk key", 8));
    ASSERT_EQ(1, client.ResponderAuthenticate(message, length));
    unsigned char key[16];
    int keyLength = 16;
    ASSERT_EQ(0, client.GenerateTEK(ssrc[5], key, &keyLength));

    auto* sink = new CLocalOnvifTalkStreamSink(decoderDevice(), modifier, "/live/1/0&encrypt=1");
    ASSERT_EQ(0, sink->start(StreamSvr::StreamFrameProc()));
    for (const Bytes& f : toneFrames(10)) {
        StreamSvr::CMediaFrame plain = mediaFrame(f);
        StreamSvr::CMediaFrame sent;
        ASSERT_EQ(0, private_frame_encrypt(plain, sent, key, 1));
        ASSERT_NE(f, Bytes(sent.getBuffer(), sent.getBuffer() + sent.size()));
        EXPECT_EQ(0, sink->put(5, sent));
    }
    EXPECT_EQ(10u, device.audioOutputStats().framesPlayed);
    EXPECT_EQ(0u, device.audioOutputStats().framesRefused);
    const Bytes pcm = testsupport::readFile(wav);
    ASSERT_EQ(44u + 10u * 320u * 2u, pcm.size());
    auto sample = [&](size_t i) { return static_cast<int16_t>(pcm[44 + 2 * i] | (pcm[44 + 2 * i + 1] << 8)); };
    EXPECT_EQ(3264, sample(1));
    EXPECT_EQ(-3264, sample(5));
    sink->destroy();
    modifier->deinit();
    setStreamEncryptSettings(nullptr);
}

// Frames keep coming on the receiving thread while the sink is closed: each
// put either plays on the device or is dropped, never touching a device
// that was given back.
TEST(TalkSink, PutRacingCloseIsClean)
{
    qzsim::SimDevice device;
    auto* sink = new CLocalOnvifTalkStreamSink(decoderDevice(), Component::TComPtr<IStreamModifier>(), "/live/1/5");
    ASSERT_EQ(0, sink->start(StreamSvr::StreamFrameProc()));
    const std::vector<Bytes> frames = toneFrames(4);
    std::atomic<bool> closed{false};
    std::atomic<int> after{0};
    std::atomic<int> played{0};
    std::thread receiver([&] {
        for (int i = 0; after.load() < 50; ++i) {
            const bool wasClosed = closed.load();
            StreamSvr::CMediaFrame f = mediaFrame(frames[static_cast<size_t>(i % 4)]);
            const int r = sink->put(5, f);
            played += r == 0 ? 1 : 0;
            if (wasClosed) {
                EXPECT_EQ(-1, r);
                ++after;
            }
        }
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return played.load() >= 20; }));
    sink->close();
    closed = true;
    receiver.join();
    EXPECT_FALSE(device.audioOutputStats().created);
    EXPECT_EQ(static_cast<uint64_t>(played.load()), device.audioOutputStats().framesPlayed);
    sink->destroy();
}

}  // namespace
