// SETUP: the transport a client asks for is checked against the configuration
// and the described tracks, and answered with the server's side of it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rtspsvr_session/setup_transport.h"
#include "scripted_session.h"
#include "streamsvr_mediasession/media_session.h"
#include "testsupport/svrlog_capture.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace StreamApp {
namespace {

using namespace scripted;

// Track 0 is recvonly and track 1 sendonly, and this difference decides the data direction in the
// media settings. The control names match the /trackID= part that setupRequest builds.
const char kTwoTracks[] =
    "v=0\r\n"
    "o=- 7 7 IN IP4 127.0.0.1\r\n"
    "s=Media Server\r\n"
    "t=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=control:trackID=0\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=recvonly\r\n"
    "m=audio 0 RTP/AVP 0\r\n"
    "a=control:trackID=1\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=sendonly\r\n";

// Valid session lines but no m= line, so even track 0 does not exist and SETUP is answered 451.
const char kNoMedia[] =
    "v=0\r\n"
    "o=- 7 7 IN IP4 127.0.0.1\r\n"
    "s=Media Server\r\n"
    "t=0 0\r\n";

// Runs the real SETUP handler; the concrete session's transport and the
// media session are stand-ins that record what they were given.
class SetupSession : public ScriptedSession {
public:
    // The description, the ready flag and the url info are in place before the DESCRIBE goes in,
    // since its handling reads from the session. The constructor returns only after the answer, so
    // a test can count from there. DESCRIBE is answered even when ready is false; only SETUP waits
    // for the source.
    SetupSession(const char* sdp, bool ready) {
        m_session_sdp = sdp;
        m_source_ready = ready;
        m_url_info.urlType = 0;
        m_url_info.channel = 0;
        m_url_info.subtype = 0;
        // SETUP follows a DESCRIBE (answered here at once).
        const std::string text = request(RTSP_METHOD_DESCRIBE, 1);
        recv_request(text.data(), static_cast<int>(text.size()));
        waitSent(1);
    }
    // What followed the DESCRIBE answer.
    bool waitAnswers(int n) { return waitSent(n + 1); }
    // Drops the DESCRIBE answer, which is the first message sent. At least that one must be there,
    // because erasing from an empty vector is undefined; the constructor's wait takes care of it.
    std::vector<std::string> answers() {
        std::vector<std::string> all = sentCopy();
        all.erase(all.begin());
        return all;
    }
    void setMulticastUrl(bool on) { m_url_info.multicast = on; }
    void setProto(int proto) { m_url_info.proto = proto; }
    // Gives the session's live entry and not a copy, so values to compare across two SETUPs have
    // to be saved first. The index is not checked.
    const MediaTransportEntry& entry(int track) const { return m_media_entries[track]; }
    int packetType() const { return m_packet_type; }

    // Raised inside the handler and polled by the test's thread, hence atomic.
    std::atomic<int> setups{0};
    std::vector<StreamSvr::MediaConfigInfo> configured;
    std::vector<MulticastCfgInfo> groups;
    // Handed back by update_transport; a test that wants a failure sets it before sending the
    // SETUP.
    int transportResult = 0;

protected:
    // Counts on entry and then runs the real handler. The count covers a SETUP that gets no answer
    // yet; an answer is waited for separately with waitAnswers.
    int deal_setup_request(uint32_t cseq) override {
        ++setups;
        return CSvrSessionBase::deal_setup_request(cseq);
    }
    int update_transport(int) override { return transportResult; }
    int update_multicast_group(int, const MulticastCfgInfo& group, int) override {
        groups.push_back(group);
        return 0;
    }
    // Stands in for the media session. The fixed ssrc is what lets the tests expect the text
    // ssrc=12AB34CD in the answer.
    int config_media(const StreamSvr::MediaConfigInfo& info, uint32_t* ssrc) override {
        configured.push_back(info);
        *ssrc = 0x12AB34CDu;
        return 0;
    }
};

// The track goes into the url, not into a header. Without a session id the Session line is left
// out, as in a client's first SETUP.
std::string setupRequest(uint32_t cseq, int track, const std::string& transport,
                         const std::string& session = std::string()) {
    return std::string("SETUP ") + kUrl + "/trackID=" + std::to_string(track) + " RTSP/1.0\r\nCSeq: " +
           std::to_string(cseq) + "\r\nTransport: " + transport + "\r\n" +
           (session.empty() ? std::string() : "Session: " + session + "\r\n") + "\r\n";
}

class SetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        // The two masks together give 255, so every transport bit is set unless a test publishes
        // its own mask.
        publish(254 | 255);
    }
    void TearDown() override { publishRtspSvrConfig(noAuthConfig()); }

    // Publishes a configuration with one enabled multicast group. The 45 seconds come back to the
    // client as ";timeout=45" in the Transport line.
    static void publish(int mask) {
        RtspSvrConfig config = noAuthConfig();
        config.transportSupportMask = static_cast<uint8_t>(mask);
        config.RtspSvrConfigKeepAliveSeconds = 45;
        // The list must have its element before the next line takes a reference to it.
        config.multicastConfig.resizeRtp(1);
        MulticastGroupConfig& group = config.multicastConfig.m_rtp_multicast[0];
        group.enable = true;
        group.channel = 0;
        group.streamType = "Main";
        group.localAddrType = "IPV4";
        group.multicastAddr = "239.1.1.1";
        group.port = 40000;
        group.ttl = 16;
        publishRtspSvrConfig(config);
    }

    // Sends one SETUP and waits for the handler to have run.
    static void send(SetupSession& s, const std::string& text) {
        // Read before the request goes in; otherwise a quick handler could already be counted and
        // the wait would not end in time.
        const int before = s.setups.load();
        s.recv_request(text.data(), static_cast<int>(text.size()));
        // A failed ASSERT leaves only this function, not the test that called it.
        ASSERT_TRUE(testsupport::waitUntil([&] { return s.setups.load() > before; }));
    }
    // One SETUP on a fresh session, the answer it got.
    static std::string answerOf(SetupSession& s, const std::string& text) {
        // Meant for the first SETUP of a session: waitAnswers(1) is already satisfied on a second
        // one and last() could then be the older answer.
        send(s, text);
        EXPECT_TRUE(s.waitAnswers(1));
        return s.last();
    }
};

// One row of the table: the mask goes into the configuration, the url fields into the session, and
// track and transport into the request. An urlType of 1 makes it a recording, and proto 3 selects
// the transport stream.
struct SetupCase {
    const char* name;
    const char* sdp;
    int mask;
    bool multicastUrl;
    int proto;
    int urlType;
    int track;
    const char* transport;
    int status;
    const char* answerHas;  // in the Transport line of a 200
};

// Each row runs on a fresh session. A transport that is not allowed gets 461, a track that the
// description lacks gets 451, and both end the session before the media is configured.
TEST_F(SetupTest, TransportTable) {
    const SetupCase cases[] = {
        // The server numbers the channels, whatever the client asked.
        {"rtp over tcp", kTwoTracks, 255, false, 0, 0, 0, "RTP/AVP/TCP;unicast;interleaved=6-7", 200,
         "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=12AB34CD\r\n"},
        {"rtp over tcp, second track", kTwoTracks, 255, false, 0, 0, 1, "RTP/AVP/TCP;unicast;interleaved=0-1", 200,
         "interleaved=2-3;"},
        // Mask 254 only forbids private frames interleaved.
        {"mask 254 rtp over tcp", kTwoTracks, 254, false, 0, 0, 0, "RTP/AVP/TCP;unicast;interleaved=0-1", 200,
         "RTP/AVP/TCP"},
        {"mask 254 private over tcp", kTwoTracks, 254, false, 0, 0, 0, "KX/AVP/TCP;unicast;interleaved=0-1", 461,
         nullptr},
        {"private over tcp allowed", kTwoTracks, 1, false, 0, 0, 0, "KX/AVP/TCP;unicast;interleaved=0-1", 200,
         "Transport: KX/AVP/TCP;unicast;interleaved=0-1;"},
        {"rtp over udp without bit 8", kTwoTracks, 7, false, 0, 0, 0, "RTP/AVP;unicast;client_port=5000-5001", 461,
         nullptr},
        {"track 8", kTwoTracks, 255, false, 0, 0, 8, "RTP/AVP/TCP;unicast;interleaved=0-1", 451, nullptr},
        {"description without media", kNoMedia, 255, false, 0, 0, 0, "RTP/AVP/TCP;unicast;interleaved=0-1", 451,
         nullptr},
        {"multicast from the configured group", kTwoTracks, 255, false, 0, 0, 0, "RTP/AVP;multicast", 200,
         "Transport: RTP/AVP;multicast;destination=239.1.1.1;port=40000;ttl=16;ssrc=12AB34CD\r\n"},
        {"multicast to a unicast destination", kTwoTracks, 255, false, 0, 0, 0,
         "RTP/AVP;multicast;destination=192.168.1.10;port=5000-5001", 461, nullptr},
        {"multicast to the client's group", kTwoTracks, 255, false, 0, 0, 0,
         "RTP/AVP;multicast;destination=239.9.9.9;port=6000-6001;ttl=3", 200,
         "destination=239.9.9.9;port=6000-6001;ttl=3;"},
        {"multicast of a recording", kTwoTracks, 255, false, 0, 1, 0, "RTP/AVP;multicast", 461, nullptr},
        {"interleaved on a multicast url", kTwoTracks, 255, true, 0, 0, 0, "RTP/AVP/TCP;unicast;interleaved=0-1",
         461, nullptr},
        {"udp on a multicast url", kTwoTracks, 255, true, 0, 0, 0, "RTP/AVP;unicast;client_port=5000-5001", 461,
         nullptr},
        {"private udp mode", kTwoTracks, 255, false, 0, 0, 0, "RTP/AVP/KXTP;unicast", 461, nullptr},
        {"transport stream over tcp", kTwoTracks, 255, false, 3, 0, 0, "RTP/AVP/TCP;unicast;interleaved=0-1", 200,
         "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;"},
    };
    for (const SetupCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Published before the session is made, so that the whole exchange sees this row's mask.
        publish(c.mask);
        SetupSession s(c.sdp, true);
        s.setMulticastUrl(c.multicastUrl);
        s.setProto(c.proto);
        s.setUrlType(c.urlType);
        const std::string answer = answerOf(s, setupRequest(5, c.track, c.transport));
        EXPECT_EQ(c.status, statusOf(answer)) << answer;
        // The CSeq must come back on refusals too, or the client could not match them to its
        // request.
        EXPECT_NE(std::string::npos, answer.find("CSeq: 5\r\n")) << answer;
        if (c.status == 200) {
            EXPECT_NE(std::string::npos, answer.find(c.answerHas)) << answer;
            EXPECT_NE(std::string::npos, answer.find(";timeout=45")) << answer;
            EXPECT_EQ(0, s.exits.load());
            // One SETUP configures one track, and the check also guards the element access that
            // follows.
            ASSERT_EQ(1u, s.configured.size());
            EXPECT_EQ(c.track, s.configured[0].mediaIndex);
            // Channels follow from the track number alone: track 1 gets 2 and 3 although its
            // client asked for 0-1. The same numbers are set for multicast.
            EXPECT_EQ(2 * c.track, s.configured[0].rtpChannel);
            EXPECT_EQ(2 * c.track + 1, s.configured[0].rtcpChannel);
        } else {
            // At least one exit is asked for, not exactly one, because a refusal may report the
            // end more than once.
            EXPECT_GE(s.exits.load(), 1);
            EXPECT_TRUE(s.configured.empty());
        }
    }
}

// The profile name, the transport and the url's proto together choose the packet type: plain RTP
// over TCP is kPacketRtp, but the same line with proto 3 is kPacketTsOverRtp. RTCP is not wanted
// for private interleaved frames or for multicast.
TEST_F(SetupTest, PacketTypeAndMediaSettings) {
    struct Case {
        const char* transport;
        int proto;
        int track;
        int packetType;
        bool needRtcp;
        int direction;
    } cases[] = {
        {"RTP/AVP/TCP;unicast;interleaved=0-1", 0, 0, kPacketRtp, true, StreamSvr::dataOut},
        {"KX/AVP/TCP;unicast;interleaved=0-1", 0, 0, kPacketKxInterleaved, false, StreamSvr::dataOut},
        {"KX/AVP;unicast;client_port=5000-5001", 0, 0, kPacketKxOverRtp, true, StreamSvr::dataOut},
        {"RTP/AVP/TCP;unicast;interleaved=0-1", 3, 0, kPacketTsOverRtp, true, StreamSvr::dataOut},
        {"RTP/AVP;multicast", 0, 0, kPacketRtp, false, StreamSvr::dataOut},
        // The source's sendonly track is the client's back channel.
        {"RTP/AVP/TCP;unicast;interleaved=2-3", 0, 1, kPacketRtp, true, StreamSvr::dataIn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transport);
        SetupSession s(kTwoTracks, true);
        s.setProto(c.proto);
        const std::string answer = answerOf(s, setupRequest(2, c.track, c.transport));
        ASSERT_EQ(200, statusOf(answer)) << answer;
        ASSERT_EQ(1u, s.configured.size());
        EXPECT_EQ(c.packetType, s.packetType());
        // The session and the media must agree on the type, since one frames what the other
        // produces.
        EXPECT_EQ(c.packetType, s.configured[0].pkttype);
        EXPECT_EQ(c.needRtcp, s.configured[0].needRtcp);
        EXPECT_EQ(c.direction, s.configured[0].dataDirection);
        // Only the back channel needs the description to read the client's audio.
        EXPECT_EQ(c.direction == StreamSvr::dataIn, !s.configured[0].sdp.text.empty());
    }
}

// A SETUP that comes before the source is ready is held back. Event 12 releases it, and three
// threads report that event at once to show that only the first report produces an answer.
TEST_F(SetupTest, ParkedUntilTheSourceIsReadyThenAnsweredOnce) {
    SetupSession s(kTwoTracks, false);
    send(s, setupRequest(3, 0, "RTP/AVP/TCP;unicast;interleaved=0-1"));
    // The one message is the DESCRIBE answer, so nothing has been said about the SETUP yet.
    EXPECT_EQ(1u, s.sentSize());
    // Readiness may be reported more than once and from several threads.
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] { s.onStreamEvent(12, 0); });
    }
    // All reports are finished before the test goes on, so a second answer would have to come
    // ahead of the OPTIONS answer.
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(s.waitAnswers(1));
    // OPTIONS serves as a marker: if SETUP had been answered twice, the list would hold three
    // messages or show CSeq 3 in second place.
    const std::string options = request(RTSP_METHOD_OPTIONS, 4);
    s.recv_request(options.data(), static_cast<int>(options.size()));
    ASSERT_TRUE(s.waitAnswers(2));
    const std::vector<std::string> sent = s.answers();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(200, statusOf(sent[0])) << sent[0];
    EXPECT_NE(std::string::npos, sent[0].find("CSeq: 3\r\n")) << sent[0];
    EXPECT_NE(std::string::npos, sent[1].find("CSeq: 4\r\n")) << sent[1];
    // The media was configured once too, so the extra reports did not run the handler's work
    // again.
    EXPECT_EQ(1u, s.configured.size());
}

// Repeating SETUP for a track takes over the client's new ports but leaves the server's sockets
// alone. Opening a new pair would change the server_port the client was already told.
TEST_F(SetupTest, SecondUdpSetupKeepsItsPorts) {
    testsupport::SvrLogCapture log;
    SetupSession s(kTwoTracks, true);
    send(s, setupRequest(2, 0, "RTP/AVP;unicast;client_port=5000-5001"));
    ASSERT_TRUE(s.waitAnswers(1));
    const std::string first = s.last();
    ASSERT_EQ(200, statusOf(first)) << first;
    // Saved as plain values, because entry() refers to the live data that the second SETUP works
    // on.
    const int rtpSock = s.entry(0).serverRtpSock;
    const int port = s.entry(0).serverRtpPort;
    EXPECT_GT(rtpSock, 0);
    // RTP takes the even port and RTCP the odd one above it, within 20000 to 49999.
    EXPECT_EQ(0, port % 2);
    EXPECT_GE(port, 20000);
    EXPECT_LT(port, 50000);
    EXPECT_NE(std::string::npos, first.find("client_port=5000-5001;server_port=" + std::to_string(port) + "-" +
                                            std::to_string(port + 1)))
        << first;
    // Sent with the id from the first answer, so that it is a repeat within the same session.
    send(s, setupRequest(3, 0, "RTP/AVP;unicast;client_port=5002-5003", sessionOf(first)));
    ASSERT_TRUE(s.waitAnswers(2));
    EXPECT_NE(std::string::npos, s.last().find("server_port=" + std::to_string(port) + "-")) << s.last();
    EXPECT_EQ(rtpSock, s.entry(0).serverRtpSock);
    EXPECT_EQ(5002, s.entry(0).clientRtpPort);
    EXPECT_TRUE(log.contains("rtp and rtcp port has get already!"));
}

// The requested transport is one the table accepts with 200; the refusal comes only from
// update_transport returning -1.
TEST_F(SetupTest, FailingTransportRefuses) {
    SetupSession s(kTwoTracks, true);
    s.transportResult = -1;
    const std::string answer = answerOf(s, setupRequest(2, 0, "RTP/AVP/TCP;unicast;interleaved=0-1"));
    EXPECT_EQ(461, statusOf(answer)) << answer;
    EXPECT_GE(s.exits.load(), 1);
}

// Bit 1 allows private frames interleaved and bit 2 every RTP-based type interleaved; bit 4 allows
// private frames in RTP over UDP and bit 8 the other RTP types. So 253, which lacks only bit 2,
// refuses RTP over TCP. Multicast passes even with mask 0, while the private UDP mode and no
// transport at all fail even with 255.
TEST(SetupTransport, SupportMask) {
    struct Case {
        int mask, packetType, transportType;
        bool allowed;
    } cases[] = {
        {1, kPacketKxInterleaved, kSetupTransportInterleaved, true},
        {254, kPacketKxInterleaved, kSetupTransportInterleaved, false},
        {2, kPacketRtp, kSetupTransportInterleaved, true},
        {2, kPacketTsOverRtp, kSetupTransportInterleaved, true},
        {2, kPacketKxOverRtp, kSetupTransportInterleaved, true},
        {253, kPacketRtp, kSetupTransportInterleaved, false},
        {4, kPacketKxOverRtp, kSetupTransportUdp, true},
        {4, kPacketRtp, kSetupTransportUdp, false},
        {8, kPacketRtp, kSetupTransportUdp, true},
        {8, kPacketTsOverRtp, kSetupTransportUdp, true},
        {8, kPacketKxInterleaved, kSetupTransportUdp, false},
        {0, kPacketRtp, kSetupTransportMulticast, true},
        {255, kPacketRtp, kSetupTransportKxtp, false},
        {255, kPacketRtp, kSetupTransportNone, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.allowed, checkTansportSupport(static_cast<uint8_t>(c.mask), c.packetType, c.transportType))
            << c.mask << " " << c.packetType << " " << c.transportType;
    }
}

TEST(SetupTransport, MulticastAddresses) {
    struct Case {
        const char* address;
        bool multicast;
    } cases[] = {
        {"224.0.0.0", true},      {"239.255.255.255", true}, {"239.1.1.1", true},
        {"223.255.255.255", false}, {"240.0.0.0", false},   {"192.168.1.10", false},
        {"ff02::1", true},        {"fe80::1", false},        {"::1", false},
        // Names are never looked up, even one the resolver knows.
        {"localhost", false},     {"ip6-allnodes", false},   {"", false},
        {"239.1.1", false},       {"239.1.1.1.1", false},    {"ff02::1%lo", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.multicast, is_multicast_address(c.address)) << c.address;
    }
    // Null is a permitted argument and counts as not multicast.
    EXPECT_FALSE(is_multicast_address(nullptr));
}

void closePair(int a, int b) {
    ::close(a);
    ::close(b);
}

// The start 49999 is both odd and the last port of the range, so no pair fits there. The search
// goes on from the low end and still has to give an even port with its neighbour.
TEST(SetupTransport, PortPairsWrapOnceOverTheRange) {
    int rtpSock = -1, rtcpSock = -1, rtpPort = 0, rtcpPort = 0;
    // The last start of the range wraps to its low end instead of failing.
    ASSERT_EQ(0, alloc_port_pair_from(49999, false, rtpSock, rtpPort, rtcpSock, rtcpPort));
    EXPECT_GE(rtpPort, 20000);
    EXPECT_LT(rtpPort, 50000);
    EXPECT_EQ(0, rtpPort % 2);
    EXPECT_EQ(rtpPort + 1, rtcpPort);
    // A pair we hold is busy for the next search from the same start.
    int sock2 = -1, sock3 = -1, port2 = 0, port3 = 0;
    // Both sockets of the first pair are still open here, so a start at its own port has to move
    // on.
    ASSERT_EQ(0, alloc_port_pair_from(rtpPort, false, sock2, port2, sock3, port3));
    EXPECT_NE(rtpPort, port2);
    EXPECT_EQ(0, port2 % 2);
    // Closed only now, after the ports were compared; each successful search leaves both sockets
    // to the caller.
    closePair(sock2, sock3);
    closePair(rtpSock, rtcpSock);
    // Over IPv6 where the machine has it.
    if (alloc_port_pair(true, rtpSock, rtpPort, rtcpSock, rtcpPort) == 0) {
        // A machine without IPv6 skips this part without failing; where it works, the same pairing
        // rule holds.
        EXPECT_EQ(rtpPort + 1, rtcpPort);
        closePair(rtpSock, rtcpSock);
    }
}

// A pair is usable only if both ports can be bound. Here the even port is free and the odd one
// taken, so the search must give up the even port again and try further on.
TEST(SetupTransport, BusyRtcpPortMovesToTheNextPair) {
    int rtpSock = -1, rtcpSock = -1, rtpPort = 0, rtcpPort = 0;
    ASSERT_EQ(0, alloc_port_pair(false, rtpSock, rtpPort, rtcpSock, rtcpPort));
    // Free the even port only: its odd neighbour stays busy.
    ::close(rtpSock);
    // Separate variables keep the first RTCP socket open during the search; overwriting its number
    // would lose the means to close it.
    int a = -1, b = -1, p = 0, q = 0;
    ASSERT_EQ(0, alloc_port_pair_from(rtpPort, false, a, p, b, q));
    // Getting the freed port back would mean that it was handed out without its RTCP neighbour.
    EXPECT_NE(rtpPort, p);
    closePair(a, b);
    ::close(rtcpSock);
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
