// The UDP stream sender: media set up from an SDP or from codec names, the
// payload tables, key-frame-only video, and datagrams on 127.0.0.1 (and on a
// multicast group inside a private network namespace).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "streamsvr/mediaframe.h"
#include "streamsvr/sdphelper.h"
#include "streamsvr_quickmulticast/udpstreamsender.h"
#include "testsupport/svrlog_capture.h"
#include "udp_test_util.h"

namespace {

using namespace Korvex::StreamApp;
using Korvex::StreamSvr::CMediaFrame;
using Korvex::StreamSvr::CRtpSendState;
using Bytes = std::vector<uint8_t>;

// Lets a unique_ptr end a sender through destroy(), also when an ASSERT leaves the test early.
struct SenderDeleter {
    void operator()(CUdpStreamSender* s) const { s->destroy(); }
};
using SenderPtr = std::unique_ptr<CUdpStreamSender, SenderDeleter>;

// Builds a packet frame whose capacity is exactly the input size, so putBuffer, which stops at the
// capacity, takes all the bytes.
CMediaFrame frameOf(const Bytes& bytes, int letter, uint64_t ms)
{
    CMediaFrame f(static_cast<int>(bytes.size()), Korvex::StreamSvr::MEDIA_MEMORY_PACKET);
    f.putBuffer(bytes.data(), static_cast<int>(bytes.size()));
    f.setType(letter);
    f.setTimeStamp(ms, 0);
    return f;
}

// One NAL unit behind a 4-byte start code: header 0x65 is an IDR slice (type 5), 0x41 a non-IDR
// slice (type 1). The 0x33 filler can't form another start code, so the frame stays a single unit.
// size must be at least 5 for the memcpy.
Bytes h264Frame(bool key, size_t size)
{
    Bytes b(size, 0x33);
    const uint8_t nal[5] = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)};
    std::memcpy(b.data(), nal, 5);
    return b;
}

UdpSenderMediaInfo record(uint32_t index, const char* name, uint32_t rate = 0, uint8_t keyOnly = 0)
{
    // Zeroing the record first and copying at most size - 1 characters keeps encodeName terminated
    // even for a name that is too long.
    UdpSenderMediaInfo r{};
    r.mediaIndex = index;
    std::strncpy(r.encodeName, name, sizeof(r.encodeName) - 1);
    r.sampleRate = rate;
    r.keyFrameOnly = keyOnly;
    return r;
}

TEST(UdpStreamSender, SetUpFromSdp)
{
    testsupport::SvrLogCapture log;
    SenderPtr s(CUdpStreamSender::create(2));
    ASSERT_TRUE(s);
    const char* sdp =
        "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=m\r\nt=0 0\r\n"
        "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000\r\n"
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    // -7 is a value setSdp is not expected to write, so entries it leaves alone can be told apart
    // from real indexes.
    int indexes[8] = {-7, -7, -7, -7, -7, -7, -7, -7};
    EXPECT_EQ(s->setSdp(sdp, indexes), 2);
    // Entries follow the order of the media lines but hold the media index: audio comes first here
    // and still gets 1, while video gets 0.
    EXPECT_EQ(indexes[0], 1);
    EXPECT_EQ(indexes[1], 0);
    EXPECT_EQ(indexes[2], -7) << "one entry per media line only";
    CRtpSendState st;
    ASSERT_TRUE(s->sendState(1, &st));
    EXPECT_EQ(st.payloadType, 97);
    EXPECT_EQ(st.clockRate, 16000u);
    ASSERT_TRUE(s->sendState(0, &st));
    EXPECT_EQ(st.payloadType, 96);
    EXPECT_EQ(st.clockRate, 90000u);

    // More media lines than the caller's array holds are refused.
    std::string nine = "v=0\r\ns=m\r\nt=0 0\r\n";
    // Nine lines are one more than the eight entries of indexes, so accepting them would write
    // past the array.
    for (int i = 0; i < 9; ++i) nine += "m=audio 0 RTP/AVP 8\r\n";
    EXPECT_EQ(s->setSdp(nine.c_str(), indexes), -1);
    EXPECT_EQ(s->setSdp("not an sdp", indexes), -1);
    EXPECT_EQ(s->setSdp(nullptr, indexes), -1);
    EXPECT_EQ(s->setSdp("v=0\r\ns=m\r\nt=0 0\r\n", indexes), -1);
    EXPECT_NE(log.all().find("meidaNum invalid!"), std::string::npos);

    // With another packing the same valid SDP yields 0 media, which is distinct from the -1 for a
    // refused SDP.
    SenderPtr ts(CUdpStreamSender::create(3));
    EXPECT_EQ(ts->setSdp(sdp, indexes), 0) << "only RTP packing";
}

TEST(UdpStreamSender, SetUpFromCodecNames)
{
    testsupport::SvrLogCapture log;
    using namespace Korvex::StreamSvr;
    // payloadType and clock are compared only when result is positive; rows expecting -1 carry
    // filler there.
    struct Case {
        const char* what;
        UdpSenderMediaInfo r;
        int result;
        int payloadType;
        uint32_t clock;
    } cases[] = {
        {"H.264", record(0, "H.264"), 1, 96, 90000},
        {"H.265", record(0, "H.265"), 1, 98, 90000},
        {"MJPG", record(0, "MJPG"), 1, 26, 90000},
        {"MPEG4", record(0, "MPEG4"), 1, 96, 90000},
        {"H264 without the dot", record(0, "H264"), -1, -1, 0},
        {"G711 at 8000", record(1, "G711", 8000), 1, 8, 8000},
        {"PCMU", record(2, "PCMU", 8000), 1, 0, 8000},
        {"ADPCM at 16000", record(1, "ADPCM", 16000), 1, 6, 16000},
        {"MP2L2 at 44100: MPEG audio on the 90 kHz clock", record(1, "MP2L2", 44100), 1, 14, 90000},
        {"AAC at 44100 on its own rate", record(1, "AAC", 44100), 1, 97, 44100},
        {"unknown name is G711", record(1, "OPUS", 8000), 1, 8, 8000},
        {"rate 0", record(1, "PCMA", 0), -1, -1, 0},
    };
    for (const Case& c : cases) {
        SenderPtr s(CUdpStreamSender::create(2));
        UdpSenderMediaInfo info[8];
        // Filler records carry media index 7 and must not add to the count, which stays 1 for each
        // accepted case.
        for (UdpSenderMediaInfo& r : info) r = record(7, "none");
        // Slot 3 instead of 0 shows that the answer is stored by slot: indexes[3] receives the
        // record's media index and indexes[0] keeps its -1.
        info[3] = c.r;
        int indexes[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
        EXPECT_EQ(s->setMediaInfo(info, indexes), c.result) << c.what;
        if (c.result < 0) continue;
        EXPECT_EQ(indexes[3], static_cast<int>(c.r.mediaIndex)) << c.what;
        EXPECT_EQ(indexes[0], -1) << c.what;
        CRtpSendState st;
        ASSERT_TRUE(s->sendState(static_cast<int>(c.r.mediaIndex), &st)) << c.what;
        EXPECT_EQ(st.payloadType, c.payloadType) << c.what;
        EXPECT_EQ(st.clockRate, c.clock) << c.what;
    }
    // The log gathers text over the whole loop, so the refused cases are looked up once at the
    // end; [3] is the slot the record was put in.
    EXPECT_NE(log.all().find("error, [3]:H264"), std::string::npos);
    EXPECT_NE(log.all().find("get_audio_playload failed!"), std::string::npos);
}

TEST(UdpStreamSender, AudioTables)
{
    struct Case {
        const char* name;
        int code;
    } codes[] = {{"G711", 7},   {"G.729", 8},    {"PCMU", 10},  {"G.711Mu", 10}, {"PCMA", 14},
                 {"PCM", 16},   {"AAC", 26},     {"G.726", 30}, {"MP2L2", 31},   {"G722.1", 34},
                 {"g711", 7},   {"nothing", 7}};
    // An unknown name gives 7, the same code as G711, so the "g711" row passes whether or not the
    // lookup ignores case.
    for (const Case& c : codes) EXPECT_EQ(CUdpStreamSender::audioCodeOf(c.name), c.code) << c.name;
    int pt = 0, clock = 0;
    const char* name = nullptr;
    ASSERT_TRUE(CUdpStreamSender::audioPayloadOf(9, 16000, &pt, &clock, &name));
    EXPECT_EQ(pt, 6);
    // No row pairs code 9 with 11025, so the lookup falls back to the code alone and answers 5,
    // where the exact pair with 16000 gave 6. Code 99 has no row at all and fails.
    ASSERT_TRUE(CUdpStreamSender::audioPayloadOf(9, 11025, &pt, &clock, &name));
    EXPECT_EQ(pt, 5) << "by code alone: the first row";
    EXPECT_STREQ(name, "DVI4");
    EXPECT_FALSE(CUdpStreamSender::audioPayloadOf(99, 8000, &pt, &clock, &name));
}

TEST(UdpStreamSender, AttachArguments)
{
    testsupport::SvrLogCapture log;
    SenderPtr s(CUdpStreamSender::create(2));
    EXPECT_FALSE(s->Attach(0, 8, "127.0.0.1", 9, true));
    EXPECT_FALSE(s->Attach(-1, 0, "127.0.0.1", 9, true));
    EXPECT_FALSE(s->Attach(0, 0, nullptr, 9, true));
    EXPECT_FALSE(s->Attach(0, 0, "127.0.0.1", -1, true));
    // A channel that could not be added is reported, not hidden.
    EXPECT_FALSE(s->Attach(0, 0, "not an address", 9, true));
    // Nothing has to listen on port 9, since attaching a UDP destination needs no answer from it.
    // Using channel 0 and media 0 again also shows that the refused calls did not occupy them.
    EXPECT_TRUE(s->Attach(0, 0, "127.0.0.1", 9, true));
    EXPECT_TRUE(s->detach(0));
}

TEST(UdpStreamSender, PutSendsRtpAndDropsNonKeyFramesWhenAsked)
{
    testsupport::SvrLogCapture log;
    // Both receivers are bound before Attach because their ports are its arguments; datagrams then
    // wait in the kernel until receive is called.
    const int video = udptest::bindUdp(INADDR_LOOPBACK, 0);
    const int audio = udptest::bindUdp(INADDR_LOOPBACK, 0);
    ASSERT_GE(video, 0);
    ASSERT_GE(audio, 0);
    SenderPtr s(CUdpStreamSender::create(2));
    UdpSenderMediaInfo info[8];
    for (UdpSenderMediaInfo& r : info) r = record(9, "");
    // The last argument sets keyFrameOnly for the video record; the audio record leaves it 0.
    info[0] = record(0, "H.264", 0, 1);
    info[1] = record(1, "PCMA", 8000);
    int indexes[8] = {};
    ASSERT_EQ(s->setMediaInfo(info, indexes), 2);
    ASSERT_TRUE(s->Attach(0, 0, "127.0.0.1", udptest::portOf(video), true));
    ASSERT_TRUE(s->Attach(0, 1, "127.0.0.1", udptest::portOf(audio), true));

    // put answers true although nothing is sent, so the drop can only be seen from the first
    // datagram on the video socket.
    CMediaFrame p = frameOf(h264Frame(false, 200), 'P', 0);
    EXPECT_TRUE(s->put(0, p)) << "dropped, but consumed";
    // 3000 bytes do not fit into one packet of the usual network size, which forces the frame to
    // be split into FU-A fragments.
    CMediaFrame i = frameOf(h264Frame(true, 3000), 'I', 40);
    EXPECT_TRUE(s->put(0, i));
    const Bytes first = udptest::receive(video, 5000);
    // 14 bytes are the 12-byte RTP header plus the FU indicator and FU header.
    ASSERT_GE(first.size(), 14u);
    // The top two bits hold the RTP version, 2. Below, 0x7F strips the marker bit from the payload
    // type and 0x1F keeps the NAL type: 28 for FU-A, whereas a P frame sent whole would give 0x41
    // & 0x1F = 1.
    EXPECT_EQ(first[0] & 0xC0, 0x80);
    EXPECT_EQ(first[1] & 0x7F, 96);
    EXPECT_EQ(first[12] & 0x1F, 28) << "the key frame's FU-A comes first, the P frame never";

    // The frame is typed 'P' on purpose: if the key-frame rule reached audio, it would be dropped
    // and the receive below would come back empty.
    CMediaFrame a = frameOf(Bytes(160, 0xD5), 'P', 0);
    EXPECT_TRUE(s->put(1, a)) << "the key-frame rule is for video only";
    const Bytes audioPacket = udptest::receive(audio, 5000);
    ASSERT_EQ(audioPacket.size(), 12u + 160u);
    EXPECT_EQ(audioPacket[1] & 0x7F, 8);

    CMediaFrame invalid;
    // Three different refusals: a frame without a packet, a media index beyond the eight slots,
    // and an index in range for which no media was set up. Only the last is matched against the
    // log.
    EXPECT_FALSE(s->put(0, invalid));
    EXPECT_FALSE(s->put(8, a));
    EXPECT_FALSE(s->put(2, a)) << "no encoder for media 2";
    EXPECT_NE(log.all().find("media index 2 has no stream parser create."), std::string::npos);
    close(video);
    close(audio);
}

TEST(UdpStreamSenderNetns, MulticastGroupReceivesTheStream)
{
    // Must come before any socket is made, because a socket stays in the network namespace it was
    // created in.
    RUN_IN_PRIVATE_NETNS();
    testsupport::SvrLogCapture log;
    const uint32_t group = 0xEFFF0001;  // 239.255.0.1, inside this namespace only
    const int rx = udptest::bindUdp(INADDR_ANY, 0);
    ASSERT_GE(rx, 0);
    ip_mreq join{};
    join.imr_multiaddr.s_addr = htonl(group);
    // Joins on the loopback interface, so the stream has to leave through loopback to be received.
    join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)), 0);
    SenderPtr s(CUdpStreamSender::create(2));
    UdpSenderMediaInfo info[8];
    for (UdpSenderMediaInfo& r : info) r = record(9, "");
    info[0] = record(0, "H.264");
    int indexes[8] = {};
    ASSERT_EQ(s->setMediaInfo(info, indexes), 1);
    ASSERT_TRUE(s->Attach(0, 0, "239.255.0.1", udptest::portOf(rx), true));
    // Each frame is received before the next is put, which ties every datagram to its frame
    // number.
    for (int n = 0; n < 3; ++n) {
        CMediaFrame f = frameOf(h264Frame(n == 0, 500), n == 0 ? 'I' : 'P', 40u * n);
        ASSERT_TRUE(s->put(0, f));
        const Bytes d = udptest::receive(rx, 5000);
        // The 4-byte start code is not sent, so 500 bytes become a 496-byte NAL unit behind the
        // 12-byte RTP header. That fits one datagram, so byte 12 is the NAL header itself and not
        // an FU indicator.
        ASSERT_EQ(d.size(), 12u + 496u) << "frame " << n;
        EXPECT_EQ(d[12], n == 0 ? 0x65 : 0x41);
    }
    close(rx);
}

}  // namespace
