// The MIKEY adapter against an initiator made with the same pre-shared key:
// the offer is accepted, video frames encrypted with the initiator's key for
// their SSRC come out byte for byte, talk audio goes out encrypted with the
// key of its own SSRC; tshark reads the offer. Then the adapter factory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "streamapp_mediaadapter/media_adapter_factory.h"
#include "streamapp_mediaadapter/mikey_adapter.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr_crypto/encrypt.h"
#include "streamsvr_crypto/mikey.h"
#include "streamsvr_mediaadapter/onviffileplaybackmediaadapter.h"
#include "streamsvr_streamparser/kxframe.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/peer_required.h"

namespace {

using namespace Korvex::StreamApp;
using Korvex::StreamSvr::CMediaFrame;
using Korvex::StreamSvr::IMediaAdapter;
using Korvex::StreamSvr::Mikey;
using Bytes = std::vector<uint8_t>;

// Both ends use these SSRCs: the initiator adds them as senders and the SETUP replies hand them to
// the adapter, so each side derives a key for the same SSRC.
const uint32_t kVideoSsrc = 0x11223344;
const uint32_t kAudioSsrc = 0x55667788;
const char kPsk[] = "a pre-shared key of the test";

// Sizes the buffer with expand_len, which also reports where the body starts, then copies the body
// in and writes the header. The body counts up in steps of 7 modulo 256, so fill 3 gives 3, 10, 17
// and so on, and a shifted or lost byte shows up in a comparison.
Bytes privateFrame(int letter, size_t bodySize, uint8_t fill)
{
    Korvex::StreamSvr::KxFrameBuilder b;
    kxframe_build_header(&b);
    kxframe_type_from_frame(&b, letter);
    Bytes body(bodySize);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(fill + i * 7);
    int headerLength = 0;
    const uint32_t total = expand_len(&b, static_cast<int>(body.size()), &headerLength);
    Bytes kx(total);
    std::memcpy(kx.data() + headerLength, body.data(), body.size());
    kxframe_write_header(&b, kx.data(), total);
    return kx;
}

CMediaFrame frameOf(const Bytes& bytes)
{
    CMediaFrame f(static_cast<int>(bytes.size()), Korvex::StreamSvr::MEDIA_MEMORY_PACKET);
    f.putBuffer(bytes.data(), static_cast<int>(bytes.size()));
    return f;
}

Bytes bytesOf(const CMediaFrame& f) { return Bytes(f.getBuffer(), f.getBuffer() + f.size()); }

// The server side of the exchange.
struct Initiator {
    Mikey mikey;
    std::string offer;
    // The initiator's own copies of the keys. The tests encrypt and decrypt with these, so they
    // never need to ask the adapter for its keys.
    unsigned char videoTek[16];
    unsigned char audioTek[16];

    explicit Initiator(const std::string& psk)
    {
        // EXPECT is used because the fatal ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_EQ(mikey.SetMikeyConfig(Mikey::kExchangePsk, psk.data(), static_cast<int>(psk.size())), 0);
        mikey.AddSender(kVideoSsrc);
        mikey.AddSender(kAudioSsrc);
        char text[4096];
        // n goes in as the room in text and comes out as the length written, which is why the
        // offer is assigned by length.
        int n = sizeof(text);
        EXPECT_EQ(mikey.InitiatorCreateMessage(text, &n), 0);
        offer.assign(text, static_cast<size_t>(n));
        int len = 16;
        EXPECT_EQ(mikey.GenerateTEK(kVideoSsrc, videoTek, &len), 0);
        // len is passed by address, so it is set again and the second call does not depend on what
        // the first left in it.
        len = 16;
        EXPECT_EQ(mikey.GenerateTEK(kAudioSsrc, audioTek, &len), 0);
    }
};

// Both attributes are written before the first m= line and so belong to the session, not to one
// section. The section order fixes the media indexes: video is 0, audio is 1.
std::string sdpWith(const std::string& offer, bool audioEncrypt)
{
    std::string s = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Session\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    if (!offer.empty()) s += "a=key-mgmt:mikey " + offer + "\r\n";
    if (audioEncrypt) s += "a=audio-encrypt:1\r\n";
    s += "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n"
         "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=sendonly\r\na=control:trackID=1\r\n";
    return s;
}

// Describes the answer to one SETUP. The channels come in pairs, so the track follows from half
// the first channel: 0 is track 0, 2 is track 1, and 16 would be track 8.
SetupReply reply(int mediaIndex, int channel, uint32_t ssrc)
{
    SetupReply r;
    r.trackIndex = mediaIndex;
    r.transport.clientFirst = channel;
    r.transport.clientSecond = channel + 1;
    r.transport.ssrc = ssrc;
    return r;
}

// Value initialisation zeroes the fields not set here. The key is copied without a terminator, so
// pskLen tells where it ends, and psk must fit into e.psk.
StreamClientEncryptParam encryption(const std::string& psk, int level = 1)
{
    StreamClientEncryptParam e{};
    e.encryptLevel = level;
    e.keyExchangeType = Mikey::kExchangePsk;
    std::memcpy(e.psk, psk.data(), psk.size());
    e.pskLen = static_cast<int>(psk.size());
    return e;
}

// Adapters are given back with destroy() rather than delete, so that one made by the factory also
// leaves the factory's records.
struct AdapterDeleter {
    void operator()(IMediaAdapter* a) const { a->destroy(); }
};

// Fixture for one adapter at a time: make() creates it, configure() gives it the session, and the
// tests then push frames through input() and fetch them with output(). Members are destroyed in
// reverse order, so the adapter in made goes before the info it was given and before the log
// capture.
class MikeyAdapterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        registerClientEncryptCreater();
        // Matches sdpWith(): video on channels 0 and 1, audio on 2 and 3. A test may replace the
        // replies before it calls configure().
        info.setupReplies = {reply(0, 0, kVideoSsrc), reply(1, 2, kAudioSsrc)};
    }

    // Each call destroys the adapter of the call before, so earlier pointers must not be used
    // afterwards. The result is null when the factory made nothing or another kind of adapter;
    // made owns the object in either case.
    CMikeyAdapter* make()
    {
        IMediaAdapter* a = CMediaAdapterFactory::instance()->createMediaAdapter("rtsp://127.0.0.1/live?encrypt=1", 1);
        made.reset(a);
        return dynamic_cast<CMikeyAdapter*>(a);
    }

    // The parameter block only points at info, sdp and e. Callers pass temporaries for the last
    // two, which live until the whole call expression ends.
    int configure(CMikeyAdapter* a, const std::string& sdp, const StreamClientEncryptParam& e)
    {
        AdapterParameterInfo p;
        p.rtspInfo = &info;
        p.sdp = sdp.c_str();
        p.encrypt = &e;
        return a->setParameter(&p);
    }

    testsupport::SvrLogCapture log;
    CRtspInfo info;
    std::unique_ptr<IMediaAdapter, AdapterDeleter> made;
};

TEST_F(MikeyAdapterTest, OfferWithThePreSharedKeyDecryptsVideoByteExact)
{
    Initiator server(kPsk);
    CMikeyAdapter* a = make();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(configure(a, sdpWith(server.offer, true), encryption(kPsk)), 0);
    EXPECT_EQ(a->mode(0), CMikeyAdapter::kModeDecrypt);
    // The audio section becomes an encrypting one here, where sdpWith() wrote the audio-encrypt
    // attribute.
    EXPECT_EQ(a->mode(1), CMikeyAdapter::kModeEncrypt);

    // 1024 is a multiple of 16 and 1000 is not (62 * 16 + 8), so the second round also shows that
    // the exact plain length is restored.
    for (size_t body : {1024u, 1000u}) {
        const Bytes plain = privateFrame('I', body, 3);
        CMediaFrame in = frameOf(plain);
        CMediaFrame encrypted;
        ASSERT_EQ(private_frame_encrypt(in, encrypted, server.videoTek, 0), 0);
        // Without this check an encryption that changed nothing would let the rest of the test
        // pass.
        ASSERT_NE(bytesOf(encrypted), plain);
        // The length field says 0x1234, or 4660, far more than these frames of about 1 KB, so the
        // length check below holds only if the adapter writes the field anew.
        const Bytes header = {'$', 0, 0, 0, 0x12, 0x34};
        CMediaFrame h = frameOf(header);
        // input() returns 0 while it only keeps a header and 1 once a frame is ready. The header
        // has to wait, because its new length is known only after decryption.
        EXPECT_EQ(a->input(0, h), 0) << "an interleave header is kept";
        EXPECT_EQ(a->input(0, encrypted), 1);
        CMediaFrame out;
        ASSERT_EQ(a->output(0, out), 0) << "the header first";
        const Bytes outHeader = bytesOf(out);
        ASSERT_EQ(outHeader.size(), 6u);
        EXPECT_EQ(outHeader[0], '$');
        // This header has six bytes with a 32-bit big-endian length, unlike the four-byte
        // interleave header of standard RTSP. Bytes 0, 0, 4, 0 would mean 1024.
        EXPECT_EQ(uint32_t(outHeader[2]) << 24 | uint32_t(outHeader[3]) << 16 | uint32_t(outHeader[4]) << 8 |
                      outHeader[5],
                  plain.size())
            << "the length of the decrypted frame";
        ASSERT_EQ(a->output(0, out), 1);
        EXPECT_EQ(bytesOf(out), plain) << "body " << body;
        // Header and frame are each handed out once; after that output() reports that nothing is
        // held.
        EXPECT_EQ(a->output(0, out), -1);
    }
    // P frames carry no encrypted body.
    const Bytes p = privateFrame('P', 333, 9);
    CMediaFrame pf = frameOf(p);
    ASSERT_EQ(a->input(0, pf), 1);
    CMediaFrame out;
    // No interleave header was put in before this frame, so the first output is the frame itself.
    ASSERT_EQ(a->output(0, out), 1);
    EXPECT_EQ(bytesOf(out), p);
}

TEST_F(MikeyAdapterTest, TalkAudioLeavesEncryptedWithTheKeyOfItsSsrc)
{
    Initiator server(kPsk);
    CMikeyAdapter* a = make();
    ASSERT_EQ(configure(a, sdpWith(server.offer, true), encryption(kPsk)), 0);
    const Bytes plain = privateFrame('A', 320, 1);
    CMediaFrame in = frameOf(plain);
    // For talk audio the interleave header travels as the frame's extra packet, not as an input of
    // its own. Its length starts at zero and must come out as the size of the encrypted frame.
    const Bytes travelling = {'$', 2, 0, 0, 0, 0};
    in.setExtraPacket(frameOf(travelling).getPacket());
    ASSERT_EQ(a->input(1, in), 1);
    CMediaFrame out;
    ASSERT_EQ(a->output(1, out), 1);
    const Korvex::Stream::CMediaFrame header = out.getExtraPacket();
    ASSERT_EQ(header.size(), 6u);
    const uint8_t* h = header.getBuffer();
    EXPECT_EQ(h[0], '$');
    EXPECT_EQ(h[1], 2);
    EXPECT_EQ(uint32_t(h[2]) << 24 | uint32_t(h[3]) << 16 | uint32_t(h[4]) << 8 | h[5], out.size());
    CMediaFrame back;
    ASSERT_EQ(private_frame_decrypt(out, back, server.audioTek, 1), 0);
    EXPECT_EQ(bytesOf(back), plain) << "the initiator's key for the audio SSRC opens it";
    CMediaFrame wrong;
    // The return value is left unchecked: a wrong key may or may not be reported, and what counts
    // is that the plain bytes do not appear.
    private_frame_decrypt(out, wrong, server.videoTek, 1);
    EXPECT_NE(bytesOf(wrong), plain) << "each SSRC has its own key";
}

TEST_F(MikeyAdapterTest, ParameterCases)
{
    Initiator server(kPsk);
    // An accepted offer is not accepted again: each case that gets past the
    // authentication has an offer of its own.
    Initiator fresh(kPsk);
    struct Case {
        const char* what;
        std::string sdp;
        StreamClientEncryptParam encrypt;
        std::vector<SetupReply> replies;
        // -2 stands for a failed authentication, -1 for the other refusals, and 0 for success,
        // which includes having nothing to do.
        int result;
        const char* message;
    } cases[] = {
        {"wrong key", sdpWith(server.offer, false), encryption("another key"), info.setupReplies, -2,
         "authenticate responder failed"},
        {"no key management", sdpWith("", false), encryption(kPsk), info.setupReplies, -1, "get mikey msg failed"},
        {"channel 16 is track 8", sdpWith(server.offer, false), encryption(kPsk), {reply(0, 16, kVideoSsrc)}, -1,
         "invalid trackid 8"},
        {"level 0: nothing to do", "not even an sdp", encryption(kPsk, 0), {}, 0, "encrypt level(0)"},
        {"reply beyond the sections is skipped", sdpWith(fresh.offer, false), encryption(kPsk),
         {reply(5, 0, kVideoSsrc)}, 0, ""},
    };
    for (Case& c : cases) {
        CMikeyAdapter* a = make();
        // configure() passes the address of info, so the replies of the case must be in place
        // before it runs.
        info.setupReplies = c.replies;
        EXPECT_EQ(configure(a, c.sdp, c.encrypt), c.result) << c.what;
        // The log gathers the output of all cases run so far, so a message proves its own case
        // only because no earlier case logs the same text.
        EXPECT_NE(log.all().find(c.message), std::string::npos) << c.what;
    }
    EXPECT_EQ(log.all().find(kPsk), std::string::npos) << "the key is never logged";
    // A piece of 40 characters is searched for, so an offer that was logged but cut short would be
    // found too.
    EXPECT_EQ(log.all().find(server.offer.substr(0, 40)), std::string::npos) << "nor the key exchange";
    CMikeyAdapter* a = make();
    EXPECT_EQ(a->setParameter(nullptr), -1);
}

TEST_F(MikeyAdapterTest, WithoutEncryptionEveryFramePassesUnchanged)
{
    CMikeyAdapter* a = make();
    ASSERT_EQ(configure(a, sdpWith("", false), encryption(kPsk, 0)), 0);
    // Indexes 0 to 7 are all the adapter accepts; those without a section in the SDP must pass
    // frames as well.
    for (int m = 0; m < 8; ++m) EXPECT_EQ(a->mode(m), CMikeyAdapter::kModePass);
    const Bytes i = privateFrame('I', 1000, 5);
    CMediaFrame f = frameOf(i);
    ASSERT_EQ(a->input(0, f), 1);
    CMediaFrame out;
    ASSERT_EQ(a->output(0, out), 1);
    EXPECT_EQ(bytesOf(out), i);
}

TEST_F(MikeyAdapterTest, RefusedFrames)
{
    Initiator server(kPsk);
    CMikeyAdapter* a = make();
    ASSERT_EQ(configure(a, sdpWith(server.offer, false), encryption(kPsk)), 0);
    // A plain I frame whose body is no whole number of blocks cannot be an
    // encrypted one.
    CMediaFrame odd = frameOf(privateFrame('I', 1001, 2));
    // 1001 is odd, so it cannot be a multiple of an even block size. The frame is refused at
    // input, and the last check of this test shows that nothing of it stays held.
    EXPECT_EQ(a->input(0, odd), -1);
    CMediaFrame f = frameOf(privateFrame('P', 10, 2));
    // 8 is the first index past the valid range of 0 to 7.
    EXPECT_EQ(a->input(8, f), -1);
    EXPECT_NE(log.all().find("media index[8] out of range[8]"), std::string::npos);
    CMediaFrame out;
    EXPECT_EQ(a->output(8, out), -1);
    EXPECT_EQ(a->output(0, out), -1) << "nothing held";
}

// One Ethernet/IPv4/TCP frame from 127.0.0.1:554 in a pcap file.
std::string pcapWithTcpPayload(const std::string& payload)
{
    // Packet fields go out high byte first, in network order, while the pcap file's own fields go
    // through le32 low byte first.
    auto put16 = [](std::string& s, uint16_t v) {
        s.push_back(static_cast<char>(v >> 8));
        s.push_back(static_cast<char>(v));
    };
    auto put32 = [&](std::string& s, uint32_t v) {
        put16(s, static_cast<uint16_t>(v >> 16));
        put16(s, static_cast<uint16_t>(v));
    };
    auto le32 = [](std::string& s, uint32_t v) {
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    };
    std::string tcp;
    // Source port 554 is the RTSP port, by which tshark picks the dissector for the payload.
    put16(tcp, 554);
    put16(tcp, 40000);
    put32(tcp, 1000);
    put32(tcp, 2000);
    // A data offset of 5 words, meaning a 20-byte header without options, with the PSH and ACK
    // flags.
    put16(tcp, 0x5018);
    put16(tcp, 65535);
    put32(tcp, 0);
    std::string ip;
    put16(ip, 0x4500);
    // The total length counts both headers: 1000 bytes of payload give 20 + 20 + 1000 = 1040. The
    // field has 16 bits, which limits the payload.
    put16(ip, static_cast<uint16_t>(20 + tcp.size() + payload.size()));
    put32(ip, 0x00014000);
    put16(ip, 0x4006);
    // The checksum field must be zero while the header is summed; bytes 10 and 11 are filled in
    // afterwards.
    put16(ip, 0);
    put32(ip, 0x7f000001);
    put32(ip, 0x7f000001);
    uint32_t sum = 0;
    // The casts to uint8_t keep bytes above 0x7f from being sign-extended. With a total length of
    // 1040 the words add up to 0x1c719, the carry folds in to give 0xc71a, and the complement
    // 0x38e5 is stored.
    for (size_t i = 0; i < ip.size(); i += 2) sum += uint8_t(ip[i]) << 8 | uint8_t(ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = static_cast<char>(~sum >> 8);
    ip[11] = static_cast<char>(~sum);
    // Twelve zero bytes serve as the two MAC addresses, followed by the EtherType for IPv4.
    std::string frame(12, '\0');
    put16(frame, 0x0800);
    frame += ip + tcp + payload;
    std::string file;
    le32(file, 0xa1b2c3d4);
    // Format version 2.4 as two little-endian 16-bit numbers. The explicit length is needed
    // because the literal contains zero bytes.
    file += std::string("\x02\x00\x04\x00", 4);
    le32(file, 0);
    le32(file, 0);
    le32(file, 65535);
    // Link type 1 is Ethernet. The record header follows: seconds, microseconds, then the captured
    // and the original length, which are equal because nothing was cut.
    le32(file, 1);
    le32(file, 1700000000);
    le32(file, 0);
    le32(file, static_cast<uint32_t>(frame.size()));
    le32(file, static_cast<uint32_t>(frame.size()));
    return file + frame;
}

TEST_F(MikeyAdapterTest, TsharkReadsTheAcceptedOffer)
{
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
        QZ_SKIP_WITHOUT_PEER("tshark not installed");
    }
    Initiator server(kPsk);
    const std::string sdp = sdpWith(server.offer, false);
    CMikeyAdapter* a = make();
    ASSERT_EQ(configure(a, sdp, encryption(kPsk)), 0);
    // The content type leads tshark to the SDP dissector, and Content-Length must equal the SDP's
    // size for the body to be read whole.
    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: " +
                              std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    char path[] = "/tmp/mikey_adapter_XXXXXX";
    // mkstemp replaces the X characters in path and creates the file; the descriptor is closed
    // because the stream opens the file by name.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        // The inner block ends the stream's life, so the data is flushed before tshark opens the
        // file.
        std::ofstream out(path, std::ios::binary);
        out << pcapWithTcpPayload(reply);
    }
    std::string text;
    // Standard error is merged in, so that tshark's own complaints show up in the failure output.
    FILE* p = popen((std::string("tshark -r ") + path + " -V 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) text.append(buf, n);
    pclose(p);
    // The file is removed before the text is checked, so a failed expectation does not leave it
    // behind.
    unlink(path);
    char video[64];
    char audio[64];
    snprintf(video, sizeof(video), "SSRC: 0x%08x", kVideoSsrc);
    snprintf(audio, sizeof(audio), "SSRC: 0x%08x", kAudioSsrc);
    // Two crypto sessions (RTP and RTCP) per sender.
    for (const char* field : {"Multimedia Internet KEYing: Pre-shared", "Data Type: Pre-shared (0)", "#CS: 4",
                              "Mac alg: HMAC-SHA-1-160 (1)", static_cast<const char*>(video),
                              static_cast<const char*>(audio)}) {
        EXPECT_NE(text.find(field), std::string::npos) << field << "\n" << text;
    }
    EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
    EXPECT_EQ(text.find("Expert Info"), std::string::npos) << text;
}

// Both the URL and the kind decide: encrypt=1 counts only with kind 1, playback with a token only
// with kind 0, and the parameter name is case-sensitive, as the Token row shows.
TEST(MediaAdapterFactoryTable, AdaptersByUrlAndKind)
{
    testsupport::SvrLogCapture log;
    registerClientEncryptCreater();
    CMediaAdapterFactory* f = CMediaAdapterFactory::instance();
    enum Made { kNone, kMikey, kReplay };
    struct Case {
        const char* url;
        int kind;
        Made made;
    } cases[] = {
        {"rtsp://127.0.0.1/live?encrypt=1", 1, kMikey},
        {"rtsp://127.0.0.1/live?encrypt=0", 1, kNone},
        {"rtsp://127.0.0.1/cam/playback?token=abc", 1, kNone},
        {"rtsp://127.0.0.1/cam/playback?token=abc", 0, kReplay},
        {"rtmp://127.0.0.1/cam/playback?token=abc", 0, kReplay},
        {"rtmp://127.0.0.1/live/x", 0, kNone},
        {"rtsp://127.0.0.1/live?encrypt=1", 0, kNone},
        {"rtsp://127.0.0.1/live?encrypt=1", 2, kNone},
        {"rtsp://127.0.0.1/cam/playback?Token=abc", 0, kNone},
    };
    // The factory is shared by the whole process, so counts are compared with the starting value
    // rather than with zero.
    const size_t before = f->count();
    for (const Case& c : cases) {
        IMediaAdapter* a = f->createMediaAdapter(c.url, c.kind);
        const Made got = a == nullptr                                                           ? kNone
                         : dynamic_cast<CMikeyAdapter*>(a) != nullptr                           ? kMikey
                         : dynamic_cast<Korvex::StreamSvr::COnvifFilePlaybackMediaAdapter*>(a) ? kReplay
                                                                                                 : kNone;
        EXPECT_EQ(got, c.made) << c.url << " kind " << c.kind;
        EXPECT_EQ(f->count(), before + (a != nullptr ? 1 : 0)) << "recorded only when made";
        if (a != nullptr) f->destoryMediaAdapter(a);
        EXPECT_EQ(f->count(), before);
    }
    EXPECT_EQ(f->createMediaAdapter(nullptr, 0), nullptr);
}

TEST(MediaAdapterFactoryTable, DestroyedOnlyByTheFactoryThatMadeThem)
{
    testsupport::SvrLogCapture log;
    registerClientEncryptCreater();
    CMediaAdapterFactory* f = CMediaAdapterFactory::instance();
    const size_t before = f->count();
    IMediaAdapter* mikey = f->createMediaAdapter("rtsp://127.0.0.1/x?encrypt=1", 1);
    ASSERT_NE(mikey, nullptr);
    EXPECT_EQ(f->count(), before + 1);
    mikey->destroy();  // through the factory
    EXPECT_EQ(f->count(), before);
    EXPECT_NE(log.all().find("destroy mikey adpater"), std::string::npos);
    // The object is gone by now, so the factory may only compare the address with its records and
    // must not follow the pointer.
    f->destoryMediaAdapter(mikey);  // a second time: only a warning
    EXPECT_NE(log.all().find("can't find this adapter"), std::string::npos);

    // Made elsewhere: left alone (ASan would see a double delete otherwise).
    IMediaAdapter* foreign = new Korvex::StreamSvr::COnvifFilePlaybackMediaAdapter();
    // The same warning was logged just above, so only a rise in its count proves that this call
    // warned.
    const int warnings = log.count("can't find this adapter");
    f->destoryMediaAdapter(foreign);
    EXPECT_EQ(log.count("can't find this adapter"), warnings + 1);
    // The factory did not take the adapter, so the test still has to free it.
    foreign->destroy();
    f->destoryMediaAdapter(nullptr);
    EXPECT_NE(log.all().find("Invalid parameter"), std::string::npos);
}

}  // namespace
