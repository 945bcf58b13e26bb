// The UDP session against the scripted server: socket pairs from the
// allocator or the description, the Transport offers, sockets that follow the
// ports a SETUP answer names and take the server's datagrams only, a second
// description that ends the session, and a multicast session (inside a
// private network namespace) that joins the group and adds no RTCP channel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "testsupport/scripted_server.h"
#include "streamapp_mediaadapter/mikey_adapter.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamapp_rtspclient/rtsp_client_session.h"
#include "streamapp_rtspclient/rtsp_udp_session.h"
#include "streamapp_session/port_pair.h"
#include "streamsvr_transformat/streamparsecreater.h"
#include "streamsvr_transport/transport.h"
#include "testsupport/net.h"

namespace rtspclienttest {
namespace {

using namespace Korvex::StreamApp;
using Korvex::VarEdovuradi::CNetThread;
using Answer = ScriptedServer::Answer;

// One PCMA medium, as a device describes it; extra goes before the medium.
std::string audioSdp(const std::string& extra, int port = 0) {
    // The extra text lands at session level, before the m= line, and must be whole lines ending in
    // CRLF, such as a c= line. Port 0 names no port, which leaves the choice to the allocator.
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Session\r\nt=0 0\r\n" + extra + "m=audio " + std::to_string(port) +
           " RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=0\r\n";
}

// A UDP socket bound to 127.0.0.1:port (0: any port); -1 when it cannot be.
int udpSocket(int port, uint32_t host = INADDR_LOOPBACK) {
    // Address reuse is left off on purpose of the probe in portTaken: without it the bind fails
    // when another socket holds the port, even one that allows reuse. The host is given in host
    // byte order.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Needed for sockets bound to port 0, where the kernel picks the number.
int portOf(int fd) {
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Whether someone holds the UDP port on the any-address.
bool portTaken(int port) {
    // The any-address conflicts with a holder on whichever local address. The answer holds for
    // this moment only, as the probing socket is closed again at once.
    const int fd = udpSocket(port, INADDR_ANY);
    if (fd >= 0) ::close(fd);
    return fd < 0;
}

// Whether a UDP socket of this process is bound to the port. Tests of other
// processes draw from the same port allocator, so a port this session let go
// may be taken again at once: only our own descriptors tell what it holds.
bool heldHere(int port) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return false;
    bool held = false;
    while (const dirent* entry = ::readdir(dir)) {
        // The entries . and .. become 0 through atoi and are skipped together with descriptor 0.
        // The descriptor of the directory listing itself is skipped too.
        const int fd = std::atoi(entry->d_name);
        struct stat st = {};
        if (fd <= 0 || fd == ::dirfd(dir) || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        int type = 0;
        socklen_t typeLen = sizeof type;
        sockaddr_storage a = {};
        socklen_t len = sizeof a;
        // TCP sockets, such as the RTSP connection, have port numbers of their own that could
        // equal the one asked for, so only datagram sockets count.
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || type != SOCK_DGRAM ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            continue;
        }
        // A datagram socket of another family, a Unix one for example, gives 0 and so matches no
        // real port.
        const int bound = a.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                          : a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                                    : 0;
        if (bound == port) {
            held = true;
            break;
        }
    }
    ::closedir(dir);
    return held;
}

// An even port whose pair is free now, outside the allocator's range; each
// process of the suite (the tests may run side by side) starts elsewhere.
int freeEvenPair() {
    // The start is always even and lies between 40000 and 47996. Process 4321 gives 321 times 4,
    // so it starts at 41284. Neighbouring process numbers start four ports, that is two pairs,
    // apart.
    const int first = 40000 + static_cast<int>(::getpid() % 2000) * 4;
    for (int port = first; port < 60000; port += 2) {
        // Both ports have to be free, since RTCP uses the one above RTP. Nothing reserves them
        // afterwards; the caller has to bind soon.
        if (!portTaken(port) && !portTaken(port + 1)) return port;
    }
    return -1;
}

// An RTP packet of PCMA (payload type 8): 160 samples.
std::string pcmaPacket(uint16_t seq, uint32_t ssrc) {
    // 172 bytes: the 12-byte header and 20 ms of sound. First byte 0x80 means version 2 without
    // padding, extension or CSRC entries, so the payload starts right at byte 12.
    std::string p(12 + 160, '\xd5');
    p[0] = '\x80';
    p[1] = 8;
    p[2] = static_cast<char>(seq >> 8);
    p[3] = static_cast<char>(seq);
    // 160 samples per packet keeps time and sequence number in step, e.g. sequence 100 has
    // timestamp 16000. Both this and the SSRC go out high byte first.
    const uint32_t ts = 160u * seq;
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>(ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    return p;
}

// Returns void because ASSERT_EQ leaves the function with a plain return. A failure is recorded,
// but the caller carries on.
void sendTo(int fd, const std::string& bytes, const char* host, int port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, host, &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a));
}

// The client_port (or multicast port) pair and destination of a Transport line.
struct Offer {
    // Both ports stay 0 and the destination stays empty when the text has no such field.
    int first = 0;
    int second = 0;
    std::string destination;
};

Offer offerOf(const std::string& text) {
    Offer o;
    std::smatch m;
    // The alternatives cover a unicast offer, client_port=, and a multicast one, ;port=. The
    // semicolon keeps server_port= from matching. Group 1 is the field name, so the numbers are
    // groups 2 and 3.
    if (std::regex_search(text, m, std::regex("(client_port|;port)=([0-9]+)-([0-9]+)"))) {
        o.first = std::atoi(m[2].str().c_str());
        o.second = std::atoi(m[3].str().c_str());
    }
    if (std::regex_search(text, m, std::regex("destination=([0-9.]+)"))) o.destination = m[1].str();
    return o;
}

// The CSeq must be that of the request, so that the session can match the answer to it. The
// transport text comes without a line end.
std::string setupAnswer(uint32_t cseq, const std::string& transport) {
    return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\nSession: 12345678;timeout=60\r\nTransport: " +
           transport + "\r\n\r\n";
}

// Global because countFrame is a plain function without a context to count in, and atomic because
// the test reads it while frames are being delivered. SetUp puts it back to 0 for each test.
std::atomic<int> g_frames{0};
int countFrame(int, Korvex::StreamSvr::CMediaFrame&) {
    ++g_frames;
    return 0;
}

class UdpSessionTest : public EngineFixture<CRtspUdpSession> {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        g_frames = 0;
    }
    void create(int transport) {
        // Goes straight to the session class; the holder that applications use is covered by
        // HolderMakesUdpSessionsAndRefusesEncryptionOnThem.
        session = CRtspUdpSession::create(transport);
        ASSERT_NE(nullptr, session);
    }
    void startReady(ScriptedServer& server) {
        // READY means the description was handled, and with it the socket pairs exist. The tests
        // therefore read pairPorts right after this call, before any SETUP.
        ASSERT_EQ(0, session->Init(server.url().c_str(), owner->GetID(), 0, RtspMessageProc(&Texts::add, &texts)));
        ASSERT_TRUE(owner->waitFor(MSG_RTSP_READY));
    }
    // PLAY answered; false at once when the session failed instead.
    bool waitPlaying() {
        // Waiting for PLAY alone would sit out the full timeout when the session has already
        // failed.
        testsupport::waitUntil([&] { return owner->count(MSG_RTSP_PLAY) > 0 || owner->count(MSG_RTSP_FAIL) > 0; });
        return owner->count(MSG_RTSP_PLAY) > 0;
    }
    std::vector<Request> setups(ScriptedServer& server) {
        std::vector<Request> out;
        for (const Request& r : server.requests()) {
            if (r.method == RTSP_METHOD_SETUP) out.push_back(r);
        }
        return out;
    }
};

TEST_F(UdpSessionTest, PairsComeFromTheAllocatorAndAreOfferedInOrder) {
    ScriptedServer server;
    ASSERT_TRUE(server.start());  // two media, no ports, connection 0.0.0.0
    create(RTSP_CLIENT_UDP);
    startReady(server);
    ASSERT_EQ(2, session->pairCount());
    int ports[2][2] = {};
    // Checks each pair while no SETUP has been sent: an even RTP port, RTCP right above it, both
    // bound by this process, and from 10000 upwards.
    for (int n = 0; n < 2; ++n) {
        ASSERT_TRUE(session->pairPorts(n, ports[n][0], ports[n][1]));
        EXPECT_EQ(0, ports[n][0] % 2) << "RTP on an even port";
        EXPECT_EQ(ports[n][0] + 1, ports[n][1]);
        EXPECT_GE(ports[n][0], 10000);
        EXPECT_TRUE(heldHere(ports[n][0]) && heldHere(ports[n][1])) << "the pair is bound before SETUP";
    }
    EXPECT_NE(ports[0][0], ports[1][0]);
    // Medium 1 first: the first SETUP still offers pair 0.
    ASSERT_EQ(0, session->send_setup_request(1));
    // The SETUP of medium 1 may still be unanswered here. Play has to work with it and must not
    // add a SETUP for medium 0.
    ASSERT_EQ(0, session->Play());
    ASSERT_TRUE(waitPlaying());
    const std::vector<Request> sent = setups(server);
    ASSERT_EQ(1u, sent.size()) << "an enabled medium: PLAY sets up no other";
    EXPECT_NE(std::string::npos, sent[0].text.find("/live/trackID=1 RTSP/1.0"));
    // Track 1 is offered the ports of pair 0: pairs are handed out in the order of the SETUP
    // requests, not by medium index.
    EXPECT_NE(std::string::npos, sent[0].text.find("Transport: RTP/AVP/UDP;unicast;client_port=" +
                                                   std::to_string(ports[0][0]) + "-" + std::to_string(ports[0][1])))
        << sent[0].text;
    EXPECT_EQ(0, owner->count(MSG_RTSP_FAIL));
}

// The allocator only probes a pair (with address reuse): another program
// that holds it the same way is not seen, and the session's own bind fails.
// The session goes on with the next pair.
TEST_F(UdpSessionTest, AllocatorPairHeldElsewhereGivesWayToTheNext) {
    int taken = 0, probedRtp = 0, probedRtcp = 0;
    ASSERT_EQ(0, getContinuousPair(&taken, &probedRtp, &probedRtcp));
    // The pair the allocator hands out next, held with address reuse.
    const int held = probedRtp + 2;
    int holders[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        holders[i] = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        ::setsockopt(holders[i], SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(held + i));
        ASSERT_EQ(0, ::bind(holders[i], reinterpret_cast<sockaddr*>(&a), sizeof a)) << held + i;
    }
    ScriptedServer server;
    ASSERT_TRUE(server.start());  // two media, no ports
    create(RTSP_CLIENT_UDP);
    startReady(server);
    ASSERT_EQ(2, session->pairCount());
    int rtp = 0, rtcp = 0;
    ASSERT_TRUE(session->pairPorts(0, rtp, rtcp));
    EXPECT_NE(held, rtp) << "the held pair is not the session's";
    // The session has to go forward in the allocator's sequence, past the held pair, and still end
    // with a complete bound pair.
    EXPECT_GT(rtp, held);
    EXPECT_EQ(rtp + 1, rtcp);
    EXPECT_TRUE(heldHere(rtp) && heldHere(rtcp));
    // Giving way is no error: neither the log nor the owner may hear of a failure.
    EXPECT_FALSE(log.contains("open rtp or rtcp socket error!\n"));
    EXPECT_EQ(0, owner->count(MSG_RTSP_FAIL));
    for (int fd : holders) ::close(fd);
}

TEST_F(UdpSessionTest, DescriptionPortsAreBoundUnlessPrivilegedOrTaken) {
    // Only this pair is known to be free. The next one up is then taken by the test itself, and
    // the bind below fails the test if that does not work.
    const int usable = freeEvenPair();
    ASSERT_GT(usable, 0);
    const int held = udpSocket(usable + 2, INADDR_ANY);  // a port someone else holds
    ASSERT_GE(held, 0);
    ScriptedServer server;
    // Three media for three outcomes: a free port that is used as it is, one that the test holds,
    // and 554, which lies below 1024. The missing c= line leads to the log line checked at the
    // end.
    server.setSdp("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=S\r\nt=0 0\r\n"
                  "m=video " + std::to_string(usable) + " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n"
                  "m=audio " + std::to_string(usable + 2) + " RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=1\r\n"
                  "m=audio 554 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:trackID=2\r\n");
    ASSERT_TRUE(server.start());
    create(RTSP_CLIENT_UDP);
    startReady(server);
    ASSERT_EQ(3, session->pairCount());
    int rtp = 0, rtcp = 0;
    ASSERT_TRUE(session->pairPorts(0, rtp, rtcp));
    EXPECT_EQ(usable, rtp) << "the medium's own port";
    EXPECT_EQ(usable + 1, rtcp);
    ASSERT_TRUE(session->pairPorts(1, rtp, rtcp));
    EXPECT_NE(usable + 2, rtp) << "a taken port falls back to the allocator";
    EXPECT_EQ(0, rtp % 2);
    ASSERT_TRUE(session->pairPorts(2, rtp, rtcp));
    EXPECT_GE(rtp, 1024) << "no privileged port is bound";
    EXPECT_TRUE(log.contains("no conn ip info in sdp!\n"));
    ::close(held);
}

TEST_F(UdpSessionTest, AnsweredPortsMoveTheSocketsWhichTakeOnlyTheServersDatagrams) {
    // Taken from outside the allocator's range, so the answered ports are sure to differ from the
    // offered ones and the sockets have to move.
    const int moved = freeEvenPair();
    ASSERT_GT(moved, 0);
    const int serverRtp = udpSocket(0);
    ASSERT_GE(serverRtp, 0);
    // Same address as the server, other port. The session can tell the two apart by the source
    // port only, so a check of the address alone would let the stranger through.
    const int stranger = udpSocket(0);
    ASSERT_GE(stranger, 0);
    const int serverPort = portOf(serverRtp);
    const uint32_t ssrc = 0x1234ABCD;
    ScriptedServer server;
    server.setSdp(audioSdp("c=IN IP4 0.0.0.0\r\n"));
    ASSERT_TRUE(server.start([&](const Request& r) {
        // Only SETUP is scripted; the default Answer leaves the other requests to the server's
        // usual replies.
        if (r.method != RTSP_METHOD_SETUP) return Answer();
        return Answer::raw(setupAnswer(r.cseq, "RTP/AVP/UDP;unicast;client_port=" + std::to_string(moved) + "-" +
                                                   std::to_string(moved + 1) + ";server_port=" +
                                                   std::to_string(serverPort) + "-" + std::to_string(serverPort + 1) +
                                                   ";ssrc=1234ABCD"));
    }));
    create(RTSP_CLIENT_UDP);
    // Set before Init, so that the size is known when the RTP channel is made. 1 shifted by 20 is
    // the 1048576 in the expected log line.
    session->setRecvBuffers(1 << 20, 0);
    startReady(server);
    int offered = 0, offeredRtcp = 0;
    // Read before Play, since pairPorts reports the moved ports afterwards and the offered ones
    // are still needed to check that they were let go.
    ASSERT_TRUE(session->pairPorts(0, offered, offeredRtcp));
    ASSERT_EQ(0, session->attachFrameProc(0, RtspFrameProc(&countFrame)));
    ASSERT_EQ(0, session->Play());
    ASSERT_TRUE(waitPlaying());
    EXPECT_TRUE(log.contains("rtsp setup response port " + std::to_string(moved) + " is different with request " +
                             std::to_string(offered) + "!\n"));
    int rtp = 0, rtcp = 0;
    ASSERT_TRUE(session->pairPorts(0, rtp, rtcp));
    EXPECT_EQ(moved, rtp);
    EXPECT_EQ(moved + 1, rtcp);
    EXPECT_TRUE(heldHere(moved) && heldHere(moved + 1)) << "bound on the answered ports";
    EXPECT_FALSE(heldHere(offered) || heldHere(offeredRtcp)) << "the offered ports are let go";
    EXPECT_TRUE(log.contains("add udp rtcp channel 1 with port " + std::to_string(moved + 1)));
    EXPECT_TRUE(log.contains("udp recv buf is 1048576\n")) << "the receive buffer option reaches the RTP channel";

    // Datagrams of another sender or another SSRC are not taken; then the
    // server's own.
    for (uint16_t seq = 1; seq <= 10; ++seq) {
        // Two kinds of wrong datagrams, each with only one fault: the right SSRC from the wrong
        // port, and the right port with the wrong SSRC. They go first, ahead of the ones that
        // should count.
        sendTo(stranger, pcmaPacket(seq, ssrc), "127.0.0.1", moved);
        sendTo(serverRtp, pcmaPacket(seq, 0x0BADF00D), "127.0.0.1", moved);
    }
    for (uint16_t seq = 100; seq < 110; ++seq) sendTo(serverRtp, pcmaPacket(seq, ssrc), "127.0.0.1", moved);
    // Ten good packets are sent and eight frames are enough, which leaves room for a packet not
    // delivered as a frame in time. Above ten, a wrong datagram must have been counted.
    EXPECT_TRUE(testsupport::waitUntil([&] { return g_frames.load() >= 8; })) << g_frames.load();
    EXPECT_LE(g_frames.load(), 10) << "datagrams of a stranger or another SSRC became frames";
    EXPECT_EQ(0, owner->count(MSG_RTSP_FAIL));
    closeSession();
    // The reactor closes the data channel's transports after the session.
    EXPECT_TRUE(testsupport::waitUntil([&] { return Korvex::StreamSvr::CTransport::liveCount() == m_transports; }));
    EXPECT_FALSE(heldHere(moved) || heldHere(moved + 1)) << "close frees the sockets";
    ::close(serverRtp);
    ::close(stranger);
}

TEST_F(UdpSessionTest, PrivilegedAnsweredPortFailsTheSession) {
    ScriptedServer server;
    server.setSdp(audioSdp(""));
    ASSERT_TRUE(server.start([&](const Request& r) {
        if (r.method != RTSP_METHOD_SETUP) return Answer();
        // The client was never offered 22 and 23. Being below 1024 they are not bound, and the
        // session fails instead of staying on its offered ports.
        return Answer::raw(setupAnswer(r.cseq, "RTP/AVP/UDP;unicast;client_port=22-23;server_port=6000-6001"));
    }));
    create(RTSP_CLIENT_UDP);
    startReady(server);
    ASSERT_EQ(0, session->Play());
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_FAIL));
    EXPECT_EQ(0, owner->param(MSG_RTSP_FAIL)) << "socket pair failures carry code 0";
    EXPECT_TRUE(log.contains("Open rtp Addr fail!\n"));
}

TEST_F(UdpSessionTest, SecondDescriptionAfterARedirectedSetupEndsTheSession) {
    ScriptedServer server;
    // Counts three requests: the first is redirected to /first, the second is answered and brings
    // READY, the third follows the redirect of the SETUP to /second. The session ends on that
    // third description because its pairs already exist.
    int describes = 0;
    ASSERT_TRUE(server.start([&](const Request& r) {
        // The first DESCRIBE is redirected too: no pairs exist yet, so that
        // one is followed.
        if (r.method == RTSP_METHOD_DESCRIBE && ++describes == 1) {
            // The count goes up for DESCRIBE requests only, as the method is tested first. From
            // the second one on, the handler falls through to the default answer.
            return Answer::raw("RTSP/1.0 302 Found\r\nCSeq: " + std::to_string(r.cseq) + "\r\nLocation: " +
                               server.url("/first") + "\r\n\r\n");
        }
        if (r.method == RTSP_METHOD_SETUP) {
            return Answer::raw("RTSP/1.0 302 Found\r\nCSeq: " + std::to_string(r.cseq) + "\r\nLocation: " +
                               server.url("/second") + "\r\n\r\n");
        }
        return Answer();
    }));
    create(RTSP_CLIENT_UDP);
    startReady(server);
    EXPECT_EQ(0, owner->count(MSG_RTSP_FAIL));
    ASSERT_EQ(0, session->Play());
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_FAIL));
    EXPECT_EQ(static_cast<int>(RTSP_ERR_PARSE), owner->param(MSG_RTSP_FAIL));
    EXPECT_EQ(3, describes);
    EXPECT_TRUE(log.contains("on_describe_rsp failed \n"));
}

TEST_F(UdpSessionTest, RedirectWhileMediaArrivesLetsGoOfTheDataChannelFirst) {
    // Medium 0 is set up and receiving when the SETUP of medium 1 is
    // redirected: the redirect replaces the media session the data channel
    // feeds, while the server's datagrams keep coming.
    const int serverRtp = udpSocket(0);
    ASSERT_GE(serverRtp, 0);
    const int serverPort = portOf(serverRtp);
    ScriptedServer server;
    // Written by the server's handler and read by the test and the sender thread. 0 also means
    // that no SETUP has been seen yet, which is how the handler tells the first from the second.
    std::atomic<int> firstPort{0};
    ASSERT_TRUE(server.start([&](const Request& r) {
        if (r.method != RTSP_METHOD_SETUP) return Answer();
        const Offer o = offerOf(r.text);
        if (firstPort == 0) {
            firstPort = o.first;
            return Answer::raw(setupAnswer(r.cseq, "RTP/AVP/UDP;unicast;client_port=" + std::to_string(o.first) + "-" +
                                                       std::to_string(o.second) + ";server_port=" +
                                                       std::to_string(serverPort) + "-" +
                                                       std::to_string(serverPort + 1) + ";ssrc=00000001"));
        }
        return Answer::raw("RTSP/1.0 302 Found\r\nCSeq: " + std::to_string(r.cseq) + "\r\nLocation: " +
                           server.url("/moved") + "\r\n\r\n");
    }));
    create(RTSP_CLIENT_UDP);
    startReady(server);
    ASSERT_EQ(0, session->attachFrameProc(0, RtspFrameProc(&countFrame)));
    ASSERT_EQ(0, session->send_setup_request(0));
    // Only shows that the first SETUP reached the server. Its port is needed before the sender
    // starts, because that is where the datagrams go.
    ASSERT_TRUE(testsupport::waitUntil([&] { return firstPort.load() != 0; }));
    // Video packets of the first medium until the session gives up.
    std::atomic<bool> done{false};
    std::thread sender([&] {
        uint16_t seq = 0;
        while (!done) {
            // Built as a PCMA packet with the SSRC 1 that the answer named, then given payload
            // type 96 for the video medium. The sequence number wraps on its own in uint16_t.
            std::string p = pcmaPacket(seq++, 1);
            p[1] = 96;
            sendTo(serverRtp, p, "127.0.0.1", firstPort);
        }
    });
    ASSERT_EQ(0, session->send_setup_request(1));
    EXPECT_TRUE(owner->waitFor(MSG_RTSP_FAIL));
    EXPECT_EQ(static_cast<int>(RTSP_ERR_PARSE), owner->param(MSG_RTSP_FAIL)) << "the second description";
    // The sender is stopped only after the failure arrived, so datagrams keep coming during the
    // whole redirect. It is joined before its socket is closed.
    done = true;
    sender.join();
    ::close(serverRtp);
}

TEST_F(UdpSessionTest, HolderMakesUdpSessionsAndRefusesEncryptionOnThem) {
    struct Case {
        int transport;
        int expected;
    } cases[] = {{0, RTSP_CLIENT_UDP}, {2, RTSP_CLIENT_MULTICAST}};
    // Each holder is destroyed at the end of its round. The wait after the loop then checks that
    // no session implementation is left.
    for (const Case& c : cases) {
        std::unique_ptr<CRtspClientSession> holder(CRtspClientSession::create(c.transport, false));
        ASSERT_NE(nullptr, holder);
        EXPECT_NE(nullptr, dynamic_cast<CRtspUdpSession*>(holder->impl()));
        EXPECT_EQ(c.expected, holder->impl()->transport());
        EXPECT_TRUE(log.contains("create RtspUdpSession,transProtocol=" + std::to_string(c.transport) + "\n"));
        // All fields but the key length are zero. The refusal rests on the transport, as the log
        // line says, and comes before the session is started.
        StreamClientEncryptParam encrypt{};
        encrypt.pskLen = 16;
        EXPECT_EQ(-1, holder->setOption(CRtspClientSession::OPT_ENCRYPT, sizeof encrypt, &encrypt));
        EXPECT_TRUE(log.contains("encrpt support tcp only! now transtye is " + std::to_string(c.transport) + "\n"));
        // The first value is the size that udpRecvBuffer reports back; the second is left at 0.
        const int32_t buffers[2] = {1 << 20, 0};
        EXPECT_EQ(0, holder->setOption(CRtspClientSession::OPT_RECV_BUFFERS, sizeof buffers, buffers));
        EXPECT_EQ(1 << 20, holder->impl()->udpRecvBuffer());
    }
    EXPECT_TRUE(testsupport::waitUntil([&] { return CRtspClientSessionImpl::instances() == m_before; }));
    EXPECT_TRUE(log.contains("destroy RtspUdpSession\n"));
}

TEST_F(UdpSessionTest, MulticastSessionOffersTheGroupReceivesAndAddsNoRtcpChannel) {
    // Has to come before the first socket: one opened earlier would belong to the old network
    // namespace and could not reach the group in the new one.
    RUN_IN_PRIVATE_NETNS();
    const int sender = udpSocket(0);
    ASSERT_GE(sender, 0);
    ScriptedServer server;
    // The group stands in the c= line without a ttl, so the offer must carry this address and
    // ttl=1.
    server.setSdp(audioSdp("c=IN IP4 239.255.0.7\r\n"));
    ASSERT_TRUE(server.start([&](const Request& r) {
        if (r.method != RTSP_METHOD_SETUP) return Answer();
        const Offer o = offerOf(r.text);
        // Echoes the group and the ports the session offered, so its sockets have no reason to
        // move. The SSRC 0000BEEF is the one the packets below carry.
        return Answer::raw(setupAnswer(r.cseq, "RTP/AVP;multicast;destination=" + o.destination + ";port=" +
                                                   std::to_string(o.first) + "-" + std::to_string(o.second) +
                                                   ";ttl=1;ssrc=0000BEEF"));
    }));
    create(RTSP_CLIENT_MULTICAST);
    startReady(server);
    int rtp = 0, rtcp = 0;
    ASSERT_TRUE(session->pairPorts(0, rtp, rtcp));
    ASSERT_EQ(0, session->attachFrameProc(0, RtspFrameProc(&countFrame)));
    ASSERT_EQ(0, session->Play());
    ASSERT_TRUE(waitPlaying());
    const std::vector<Request> sent = setups(server);
    ASSERT_EQ(1u, sent.size());
    EXPECT_NE(std::string::npos, sent[0].text.find("Transport: RTP/AVP;multicast;destination=239.255.0.7;port=" +
                                                   std::to_string(rtp) + "-" + std::to_string(rtcp) + ";ttl=1\r\n"))
        << sent[0].text << "\nthe group of the description, ttl 1 when it names none";
    for (uint16_t seq = 1; seq <= 10; ++seq) sendTo(sender, pcmaPacket(seq, 0xBEEF), "239.255.0.7", rtp);
    EXPECT_TRUE(testsupport::waitUntil([&] { return g_frames.load() >= 8; })) << g_frames.load();
    EXPECT_FALSE(log.contains("add udp rtcp channel")) << "multicast answers get no RTCP channel";
    EXPECT_EQ(0, owner->count(MSG_RTSP_FAIL));
    ::close(sender);
}

}  // namespace
}  // namespace rtspclienttest
