// The stream encryption modifier against the kit's MIKEY responder (the RTSP
// client's side of the exchange) and the openssl command: the responder
// derives the same keys from our SDP, the key frames decrypt to the
// original bytes and their body is AES-128-ECB as openssl makes it.
#include "rtspsvr_source/kx_encrypt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "component/component.h"
#include "infra/random.h"
#include "rtspsvr_source/sdp_maker.h"
#include "streamsvr/sdpparser.h"
#include "streamsvr_crypto/encrypt.h"
#include "streamsvr_crypto/mikey.h"
#include "streamsvr_streamparser/kxframe.h"
#include "private_frames.h"
#include "testsupport/files.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/svrlog_capture.h"

using namespace Korvex;
using namespace Korvex::StreamApp;

namespace {

using rtspsvrtest::Bytes;
using rtspsvrtest::bytesOf;
using rtspsvrtest::mediaFrame;

// Drives the encryption modifier from both ends of a key exchange. The fixture installs fake
// settings with a pre-shared key and builds a modifier on them; a test then calls init, passes a
// generated SDP through initSdp, and lets a MIKEY responder derive per-SSRC keys from the
// resulting text. Those keys check what modify and modifyReceived produce, either by decrypting it
// or by comparing it with openssl output. The order matters: init comes before the SDP, and the
// SDP before frames. Other tests cover refused settings, bad track ids, rekeying during encryption
// and creation through the component factory.
class Settings : public IStreamEncryptSettings {
public:
    StreamEncryptBlock current;
    std::vector<ChangeProc> observers;
    StreamEncryptBlock block() override { return current; }
    int attach(const ChangeProc& proc) override
    {
        observers.push_back(proc);
        return 0;
    }
    int detach(const ChangeProc& proc) override
    {
        // Removes the first equal callback only, so a callback attached twice needs two detach
        // calls. An unknown one yields -1 and leaves the list alone.
        for (auto it = observers.begin(); it != observers.end(); ++it) {
            if (*it == proc) {
                observers.erase(it);
                return 0;
            }
        }
        return -1;
    }
    // Calls the observers synchronously on the caller's thread while iterating the live vector, so
    // a callback must not attach or detach, which would invalidate the iterator.
    void change()
    {
        for (const ChangeProc& p : observers) {
            p();
        }
    }
};

// Any letter other than 'A' goes into a video header unchanged, so 'I' and 'P' frames differ in
// type but share code 2 and the default size. The seed gives each test frame its own body.
Bytes privateFrame(int letter, size_t bodySize, uint8_t seed)
{
    return rtspsvrtest::privateFrame(letter == 'A' ? rtspsvrtest::audioSpec(14, 1, 2) : rtspsvrtest::videoSpec(letter, 2),
                                     rtspsvrtest::patternBody(bodySize, seed));
}

struct Notified {
    int calls = 0;
    void onNotify(int a, int b)
    {
        // Counts only notifications whose two arguments are both zero, so a call with other values
        // shows up as a missing count.
        if (a == 0 && b == 0) {
            ++calls;
        }
    }
};

class KXEncryptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings.current.keyType = 0;
        // The secret is 13 characters, then three zero bytes, then more text from offset 16. The
        // responder is given just "shared secret", so the exchange succeeds only if the modifier
        // cuts the key at the first zero.
        settings.current.psk = std::string("shared secret", 13) + std::string(3, '\0') + "ignored";
        setStreamEncryptSettings(&settings);
        modifier = new CKXEncrypt("/live/1/0&encrypt=1");
        // The plain pointer stays for calling CKXEncrypt methods, while held keeps the object
        // alive; modifier must not be used once held is reset.
        held = Component::TComPtr<IStreamModifier>(modifier, nullptr);
    }
    void TearDown() override
    {
        // The modifier is let go while the settings are still installed, so anything its
        // destruction does with them still finds them.
        held = Component::TComPtr<IStreamModifier>();
        setStreamEncryptSettings(nullptr);
    }
    // The live SDP of a stream with video, one audio channel, extra data,
    // metadata and the back channel (track ids 0, 1, 3, 4, 5).
    std::string liveSdp(StreamSvr::CSdpParser& sdp)
    {
        // Hand-filled facts stand in for a probed stream, which lets the maker produce every
        // section without any frame being parsed.
        StreamFacts facts;
        facts.video.encodeType = 5;
        facts.videoReady = true;
        facts.audio.count = 1;
        facts.audio.entries[0] = AudioEncodeEntry{1, 1, 0, 14, 8000, 1};
        CSdpMaker maker(facts);
        EXPECT_EQ(0, maker.initSession());
        EXPECT_EQ(0, maker.setLiveRange());
        EXPECT_EQ(0, maker.addVideoMedia());
        EXPECT_EQ(0, maker.addAudioMedia());
        EXPECT_EQ(0, maker.addAssistMedia());
        EXPECT_EQ(0, maker.addMetadataMedia());
        EXPECT_EQ(0, maker.addBackChannelMedia());
        // The maker is local, so its SDP is copied to the caller's object first. initSdp then
        // edits that copy, and the text is read afterwards so that it includes the added key
        // exchange lines.
        sdp = *maker.getSdp();
        EXPECT_TRUE(modifier->initSdp(sdp));
        return sdp.getSdpText();
    }
    // What a client of the SDP derives: the responder's keys of SSRCs (one
    // authentication: a responder refuses a message it has seen).
    std::vector<Bytes> responderKeys(const std::string& sdpText, std::initializer_list<uint32_t> ssrcs,
                                     const std::string& psk)
    {
        StreamSvr::CSdpParser parsed;
        parsed.attach(sdpText.c_str());
        char message[2048] = {};
        // Goes in as the buffer's capacity and comes out as the message length that the responder
        // is given.
        int length = sizeof(message);
        EXPECT_EQ(0, parsed.getMikeyMessage(message, &length));
        StreamSvr::Mikey responder;
        EXPECT_EQ(0, responder.SetMikeyConfig(StreamSvr::Mikey::kExchangePsk, psk.data(), static_cast<int>(psk.size())));
        std::vector<Bytes> keys;
        // A failed authentication returns an empty list rather than failing the test, so callers
        // can check that a wrong key is refused.
        if (responder.ResponderAuthenticate(message, length) != 1) {
            return keys;
        }
        for (uint32_t ssrc : ssrcs) {
            // Sixteen bytes is an AES-128 key; the same buffer size is passed in as the length.
            Bytes tek(16);
            int tekLength = 16;
            EXPECT_EQ(0, responder.GenerateTEK(ssrc, tek.data(), &tekLength));
            keys.push_back(tek);
        }
        return keys;
    }

    // Declared before held, so it is destroyed after it and outlives the modifier that observes
    // it.
    Settings settings;
    CKXEncrypt* modifier = nullptr;
    Component::TComPtr<IStreamModifier> held;
};

TEST_F(KXEncryptTest, InitNeedsAConfiguredKey)
{
    testsupport::SvrLogCapture log;
    // A key type the modifier does not support must make init fail and leave a log line; having no
    // settings at all must fail as well.
    settings.current.keyType = 3;
    EXPECT_FALSE(modifier->init(IStreamModifier::NotifyProc()));
    EXPECT_TRUE(log.contains("unsupport encrypt for streamsource"));
    setStreamEncryptSettings(nullptr);
    EXPECT_FALSE(modifier->init(IStreamModifier::NotifyProc()));
    // The SSRCs come from the cryptographic generator; without it, no init.
    setStreamEncryptSettings(&settings);
    settings.current.keyType = 0;
    {
        // The simulated generator failure lasts for this block only, and the init after it shows
        // that earlier failures do not spoil the object.
        Ravud::CRandomBytesFailure failing;
        EXPECT_FALSE(modifier->init(IStreamModifier::NotifyProc()));
    }
    EXPECT_TRUE(modifier->init(IStreamModifier::NotifyProc()));
}

TEST_F(KXEncryptTest, SdpCarriesTheExchangeAndTheResponderDerivesTheKeys)
{
    Notified notified;
    ASSERT_TRUE(modifier->init(IStreamModifier::NotifyProc(&Notified::onNotify, &notified)));
    StreamSvr::CSdpParser sdp;
    const std::string text = liveSdp(sdp);
    // After the range: audio-encrypt, then the key exchange.
    const size_t range = text.find("a=range:npt=now-\r\n");
    ASSERT_NE(std::string::npos, range) << text;
    // The range line is 16 characters plus CR LF, 18 in all, so the new lines must start directly
    // behind it with nothing between.
    EXPECT_EQ(range + 18, text.find("a=audio-encrypt:supported\r\na=key-mgmt:mikey ")) << text;

    uint32_t ssrc[12] = {};
    // Passed in as the array's capacity, 12, and returned as the number of SSRCs, 8. The array is
    // indexed by track id, so ssrc[0] is the video and ssrc[5] the back channel.
    int count = 12;
    ASSERT_TRUE(modifier->getSsrc(ssrc, count));
    EXPECT_EQ(8, count);

    // The key frame decrypts with the key the responder derives for the
    // video's SSRC; the psk ends at its first zero byte.
    EXPECT_TRUE(responderKeys(text, {ssrc[0]}, "other secret").empty()) << "a wrong key must not authenticate";
    const std::vector<Bytes> teks = responderKeys(text, {ssrc[0], ssrc[5]}, "shared secret");
    ASSERT_EQ(2u, teks.size());
    const Bytes& tek = teks[0];
    const Bytes key = privateFrame('I', 1000, 3);
    StreamSvr::CMediaFrame in = mediaFrame(key, 'I');
    StreamSvr::CMediaFrame out;
    ASSERT_TRUE(modifier->modify(0, in, out));
    ASSERT_TRUE(out.valid());
    const Bytes encrypted = bytesOf(out);
    // Guards the decryption check below: a modifier that passed the frame through untouched is
    // caught here.
    EXPECT_NE(key, encrypted);
    StreamSvr::CMediaFrame back;
    ASSERT_EQ(0, private_frame_decrypt(out, back, tek.data(), 0));
    EXPECT_EQ(key, bytesOf(back));

    // P frames and audio go out in clear.
    const Bytes p = privateFrame('P', 500, 9);
    StreamSvr::CMediaFrame pIn = mediaFrame(p, 'P');
    StreamSvr::CMediaFrame pOut;
    ASSERT_TRUE(modifier->modify(0, pIn, pOut));
    EXPECT_EQ(p, bytesOf(pOut));

    // Back-channel audio that the client encrypted with its key of media 5
    // comes out as sent; received video passes unchanged.
    const Bytes audio = privateFrame('A', 320, 1);
    StreamSvr::CMediaFrame aPlain = mediaFrame(audio, 'A');
    StreamSvr::CMediaFrame aSent;
    const Bytes& backKey = teks[1];
    // The test plays the client here, encrypting with the key it derived for track 5, so
    // modifyReceived has to arrive at the same key by itself.
    ASSERT_EQ(0, private_frame_encrypt(aPlain, aSent, backKey.data(), 1));
    StreamSvr::CMediaFrame aGot;
    ASSERT_TRUE(modifier->modifyReceived(5, aSent, aGot));
    ASSERT_TRUE(aGot.valid());
    EXPECT_EQ(audio, bytesOf(aGot));
    StreamSvr::CMediaFrame vGot;
    ASSERT_TRUE(modifier->modifyReceived(0, in, vGot));
    EXPECT_EQ(key, bytesOf(vGot));

    // A change of the settings asks the source for a new negotiation, until
    // deinit.
    settings.change();
    EXPECT_EQ(1, notified.calls);
    EXPECT_TRUE(modifier->deinit());
    settings.change();
    EXPECT_EQ(1, notified.calls);
    EXPECT_TRUE(settings.observers.empty());
}

TEST_F(KXEncryptTest, BodyIsAes128EcbAsOpensslMakesIt)
{
    if (!testsupport::haveProgram("openssl")) {
        QZ_SKIP_WITHOUT_PEER("openssl is needed");
    }
    ASSERT_TRUE(modifier->init(IStreamModifier::NotifyProc()));
    StreamSvr::CSdpParser sdp;
    const std::string text = liveSdp(sdp);
    uint32_t ssrc[8] = {};
    int count = 8;
    modifier->getSsrc(ssrc, count);
    const std::vector<Bytes> teks = responderKeys(text, {ssrc[0]}, "shared secret");
    ASSERT_EQ(1u, teks.size());
    const Bytes& tek = teks[0];
    const Bytes key = privateFrame('I', 1000, 77);
    StreamSvr::CMediaFrame in = mediaFrame(key, 'I');
    StreamSvr::CMediaFrame out;
    ASSERT_TRUE(modifier->modify(0, in, out));
    // Everything behind the header (body and trailer), zero-padded to whole
    // blocks, each block on its own.
    int body = 0;
    // The header length is measured on the clear frame and then used to slice the encrypted one,
    // so the comparison relies on encryption keeping the header's length.
    const int header = StreamSvr::kxframe_header_length(key.data(), static_cast<int>(key.size()), &body);
    Bytes plain(key.begin() + header, key.end());
    // Rounds up to a multiple of 16: 1001 bytes give 1016 / 16 = 63 blocks, or 1008 bytes, while
    // 1008 stays 1008.
    plain.resize((plain.size() + 15) / 16 * 16, 0);
    const Bytes reference = testsupport::opensslAesEcb(tek, plain);
    ASSERT_EQ(plain.size(), reference.size());
    const Bytes encrypted = bytesOf(out);
    // The output may be longer than header plus ciphertext, so only the range that openssl
    // produced is compared; this check keeps the slice inside the buffer.
    ASSERT_GE(encrypted.size(), static_cast<size_t>(header) + reference.size());
    EXPECT_EQ(reference, Bytes(encrypted.begin() + header, encrypted.begin() + header + static_cast<long>(reference.size())));
}

// tshark dissects the key-mgmt line of our SDP in an RTSP answer as a MIKEY
// pre-shared-key message naming the SSRCs of the media.
TEST_F(KXEncryptTest, TsharkDissectsTheKeyExchange)
{
    if (!testsupport::haveProgram("tshark") || !testsupport::haveProgram("text2pcap")) {
        QZ_SKIP_WITHOUT_PEER("tshark and text2pcap are needed");
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("kx_encrypt_tshark"));
    ASSERT_TRUE(modifier->init(IStreamModifier::NotifyProc()));
    StreamSvr::CSdpParser sdp;
    const std::string text = liveSdp(sdp);
    // Content-Length is the exact size of the SDP, so the dissector takes the whole text as the
    // message body.
    const std::string answer = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: " +
                               std::to_string(text.size()) + "\r\n\r\n" + text;
    // text2pcap's hex dump: offset, then the bytes.
    std::string dump;
    char line[24];
    for (size_t i = 0; i < answer.size(); ++i) {
        if (i % 16 == 0) {
            // A new row starts every 16 bytes with its offset in hex, so i = 16 writes a line
            // break and 000010.
            snprintf(line, sizeof(line), "%s%06zx", i == 0 ? "" : "\n", i);
            dump += line;
        }
        // The cast keeps bytes above 0x7f at two digits; a negative char would otherwise be
        // widened and print as eight.
        snprintf(line, sizeof(line), " %02x", static_cast<uint8_t>(answer[i]));
        dump += line;
    }
    dump += "\n";
    testsupport::writeFile(dir.path() / "answer.txt", Bytes(dump.begin(), dump.end()));
    // Port 554 as the source makes tshark treat the packet as an RTSP answer from the server.
    ASSERT_EQ(0, testsupport::runProgram({"text2pcap", "-q", "-T", "554,40000", (dir.path() / "answer.txt").string(),
                                          (dir.path() / "answer.pcap").string()},
                                         dir.path() / "text2pcap.txt"))
        << testsupport::readText(dir.path() / "text2pcap.txt");
    ASSERT_EQ(0, testsupport::runProgram({"tshark", "-r", (dir.path() / "answer.pcap").string(), "-V"},
                                         dir.path() / "tshark.txt"));
    const std::string decoded = testsupport::readText(dir.path() / "tshark.txt");
    EXPECT_NE(std::string::npos, decoded.find("Multimedia Internet KEYing")) << decoded;
    EXPECT_NE(std::string::npos, decoded.find("Pre-shared")) << decoded;
    uint32_t ssrc[8] = {};
    int count = 8;
    modifier->getSsrc(ssrc, count);
    for (int track : {0, 1, 3, 4, 5}) {
        char want[32];
        // Zero-padded to eight digits, as an SSRC with leading zeros would otherwise not match the
        // decoded text.
        snprintf(want, sizeof(want), "0x%08x", ssrc[track]);
        EXPECT_NE(std::string::npos, decoded.find(want)) << "SSRC of track " << track << "\n" << decoded;
    }
}

TEST_F(KXEncryptTest, TrackIdsOutsideTheTableFailTheSdp)
{
    testsupport::SvrLogCapture log;
    ASSERT_TRUE(modifier->init(IStreamModifier::NotifyProc()));
    StreamSvr::CSdpParser sdp;
    // The table has eight entries, ids 0 to 7, so 8 is the first id outside it. The valid video
    // section before it shows that one bad track fails the whole SDP.
    sdp.attach("v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=Media Server\r\nt=0 0\r\n"
               "m=video 0 RTP/AVP 96\r\na=control:trackID=0\r\n"
               "m=audio 0 RTP/AVP 8\r\na=control:trackID=8\r\n");
    EXPECT_FALSE(modifier->initSdp(sdp));
    EXPECT_TRUE(log.contains("track id error! trackid=8"));
}

// Keys replaced by a new SDP while another thread encrypts key frames: each
// frame is encrypted whole with one key set.
TEST_F(KXEncryptTest, KeysReplacedDuringModify)
{
    ASSERT_TRUE(modifier->init(IStreamModifier::NotifyProc()));
    StreamSvr::CSdpParser sdp;
    liveSdp(sdp);
    std::atomic<bool> done{false};
    std::atomic<int> encrypted{0};
    std::thread frames([&] {
        const Bytes key = privateFrame('I', 256, 5);
        while (!done) {
            StreamSvr::CMediaFrame in = mediaFrame(key, 'I');
            StreamSvr::CMediaFrame out;
            // The result is not checked in the thread; only outputs that hold a frame are counted.
            modifier->modify(0, in, out);
            encrypted += out.valid() ? 1 : 0;
        }
    });
    // Each round runs initSdp on the same modifier with a fresh SDP, replacing the keys under the
    // running thread.
    for (int i = 0; i < 20; ++i) {
        StreamSvr::CSdpParser again;
        liveSdp(again);
    }
    // Must be set before the join, since the thread loops until it sees the flag.
    done = true;
    frames.join();
    EXPECT_GT(encrypted.load(), 0);
}

TEST(KXEncryptFactory, RegisteredUnderItsClassId)
{
    initStreamAppKXEncryptComponent();
    // Registering a second time must be harmless, and creation below still has to work.
    initStreamAppKXEncryptComponent();
    Component::TComPtr<IStreamModifier> m = Component::createComponentObject<IStreamModifier>(
        Component::ClassID("Local.MikeyEncrypt"), Component::defaultServerInfo(), "/live/1/0&encrypt=1");
    ASSERT_TRUE(m);
    EXPECT_STREQ("CKXEncrypt", m->getVersion().name);
    // A class id that nobody registered must give an empty pointer.
    Component::TComPtr<IStreamModifier> none = Component::createComponentObject<IStreamModifier>(
        Component::ClassID("Local.TJMEncrypt"), Component::defaultServerInfo(), "/live/1/0&encrypt=2");
    EXPECT_FALSE(none);
}

}  // namespace
