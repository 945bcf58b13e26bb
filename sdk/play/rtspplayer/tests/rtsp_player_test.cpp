// The RTSP obtainer and players against a scripted RTSP server on 127.0.0.1:
// the requests they send, the codes that reach the player listener, the
// playback filtering of the player's own PAUSE and PLAY answers, and the
// relay's refusals carried in "x-pcs-mts" messages.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "player/camera.h"
#include "player/player_factory.h"
#include "player/player_listener.h"
#include "rtspplayer/rtsp_client.h"
#include "rtspplayer/rtsp_players.h"
#include "testsupport/scripted_server.h"
#include "testsupport/null_player_listener.h"
#include "testsupport/wait.h"

namespace {

using rtspclienttest::Request;
using rtspclienttest::ScriptedServer;
using testsupport::waitUntil;
namespace rtsp = Korvex::StreamApp;

// The results a player hands its listener, as "code|source".
class Results : public testsupport::NullPlayerListener {
public:
    std::vector<std::string> results()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_results;
    }
    int count(const std::string& r)
    {
        int n = 0;
        for (const std::string& x : results()) n += x == r;
        return n;
    }
    void onPlayerResult(std::string context, int code, int source) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_contexts.push_back(context);
        m_results.push_back(std::to_string(code) + "|" + std::to_string(source));
    }
    std::vector<std::string> contexts()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_contexts;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_results;
    std::vector<std::string> m_contexts;
};

CRTSPCamera* camera(const std::string& url, bool playback, const std::string& context = "42")
{
    CRTSPCamera* c = new CRTSPCamera;
    c->rtspURL = url;
    c->isPlayBack = playback;
    c->context = context;
    return c;
}

// A player made by the factory's table, as the player manager makes it.
IPlayer* makePlayer(CRTSPCamera* cam, IPlayerListener* listener)
{
    registerRtspPlayers();
    IPlayer* p = PlayerFactory::createPlayer(cam, listener, 200);
    if (p == nullptr) delete cam;
    return p;
}

std::string header(const std::string& text, const std::string& name)
{
    const size_t at = text.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "(none)";
    const size_t from = at + name.size() + 4;
    return text.substr(from, text.find("\r\n", from) - from);
}

// The first and the last request of a method; method -1 when there is none.
Request first(const std::vector<Request>& rs, int method)
{
    for (const Request& r : rs) {
        if (r.method == method) return r;
    }
    return Request();
}
Request last(const std::vector<Request>& rs, int method)
{
    Request found;
    for (const Request& r : rs) {
        if (r.method == method) found = r;
    }
    return found;
}

// ---- pure rules ----

TEST(RTSPClientRules, TunnelIsTheParsedHostOnly)
{
    struct Case {
        const char* url;
        bool tunnel;
    } cases[] = {
        {"rtsp://127.0.0.1:554/live", true},
        {"rtsp://admin:pw@127.0.0.1:40000/cam/realmonitor?channel=1", true},
        {"rtsp://[::1]:554/live", true},
        {"rtsp://[::1]/live", true},
        {"rtsp://127.0.0.1/live", true},
        // The loop-back text elsewhere in a relay address names no tunnel.
        {"rtsp://relay.example:554/live?from=127.0.0.1", false},
        {"rtsp://relay.example/127.0.0.1/x", false},
        {"rtsp://127.0.0.1%40@relay.example/live", false},
        {"rtsp://127.0.0.10:554/live", false},
        {"rtsp://127.0.0.1.relay.example/live", false},
        {"rtsp://localhost:554/live", false},
        {"rtsp://[::1", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.tunnel, RTSPClient::isLocalTunnel(c.url)) << c.url;
}

TEST(RTSPClientRules, RelayRefusalsFromXPcsMtsMessages)
{
    const std::string head = "RTSP/1.0 403 Forbidden\r\nCSeq: 2\r\nx-pcs-mts: 1\r\n\r\n";
    struct Case {
        std::string text;
        int code;
    } cases[] = {
        {head + "{\"msg\":\"flow\",\"code\":\"ExceedMaxFlowLimit\"}", 101},
        {head + "{\"msg\":\"conn\",\"code\":\"ExceedMaxNumOfConnections\"}", 102},
        {head + "// the relay's note\n{\"code\":\"ExceedMaxFlowLimit\"}", 101},
        {head + "{\"code\":\"exceedmaxflowlimit\"}", 0},
        {head + "{\"code\":\"SomethingElse\"}", 0},
        {head + "{\"code\":101}", 0},
        {head + "not json", 0},
        {head + "[\"ExceedMaxFlowLimit\"]", 0},
        {"RTSP/1.0 403 Forbidden\r\nx-pcs-mts: 1\r\n{\"code\":\"ExceedMaxFlowLimit\"}", 0},
        {"RTSP/1.0 403 Forbidden\r\nCSeq: 2\r\n\r\n{\"code\":\"ExceedMaxFlowLimit\"}", 0},
        {"", 0},
        // Nesting past the JSON reader's limit, which makes it throw: no
        // refusal, and nothing escapes to the reactor thread that asks.
        {head + std::string(20000, '[') + std::string(20000, ']'), 0},
        {head + "{\"a\":" + std::string(20000, '[') + "1" + std::string(20000, ']') + ",\"code\":\"ExceedMaxFlowLimit\"}", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.code, RTSPClient::relayRefusal(c.text.c_str())) << c.text.substr(0, 200);
    EXPECT_EQ(0, RTSPClient::relayRefusal(nullptr));
}

// The start that a PLAY reply names against the start the PLAY asked.
TEST(RTSPClientRules, StartSkipFromThePlayReplysRange)
{
    const std::string ok = "RTSP/1.0 200 OK\r\nCSeq: 5\r\n";
    struct Case {
        std::string text;
        double asked;
        int skip;
    } cases[] = {
        // gst-rtsp-server's answer to npt=3.4- on a record with key frames every 2 s.
        {ok + "RTP-Info: url=rtsp://127.0.0.1:5/rec/stream=0;seq=5628;rtptime=1991568294\r\nRange: npt=2-10\r\n\r\n",
         3.4, 1400},
        {ok + "Range: npt=4.960-\r\nSession: 1\r\n\r\n", 7, 2040},
        {ok + "range:  npt=6.5-10\r\n\r\n", 7, 500},
        // Starting at or after the asked time, or the start unknown.
        {ok + "Range: npt=7-10\r\n\r\n", 7, -1},
        {ok + "Range: npt=7.5-\r\n\r\n", 7, -1},
        {ok + "Range: npt=2-10\r\n\r\n", -1, -1},
        {ok + "Range: npt=now-\r\n\r\n", 7, -1},
        {ok + "Range: clock=20240101T000000Z-\r\n\r\n", 7, -1},
        {ok + "\r\n", 7, -1},
        // A description's range is no Range header.
        {ok + "Content-Length: 17\r\n\r\na=range:npt=0-10\n", 7, -1},
        // Requests are not replies; a start farther back than ten minutes is
        // another position, not a key frame before the asked one.
        {"PLAY rtsp://127.0.0.1/rec RTSP/1.0\r\nCSeq: 5\r\nRange: npt=2-\r\n\r\n", 7, -1},
        {ok + "Range: npt=0-\r\n\r\n", 601, -1},
        {ok + "Range: npt=0-\r\n\r\n", 600, 600000},
        {"", 7, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.skip, RTSPClient::startSkipMs(c.text.c_str(), c.asked)) << c.text;
    EXPECT_EQ(-1, RTSPClient::startSkipMs(nullptr, 7));
}

// A seek's answer is told by the CSeq of its PLAY.
TEST(RTSPClientRules, PlayRequestsAndRepliesByCSeq)
{
    const struct {
        const char* text;
        uint32_t cseq;
        bool request;
    } cases[] = {
        {"PLAY rtsp://127.0.0.1/rec RTSP/1.0\r\nCSeq: 7\r\nRange: npt=5-\r\n\r\n", 7, true},
        {"RTSP/1.0 200 OK\r\nCSeq: 7\r\nRange: npt=4-\r\n\r\n", 7, false},
        {"RTSP/1.0 200 OK\r\nSession: 1\r\ncseq:12\r\n\r\n", 12, false},
        {"PAUSE rtsp://127.0.0.1/rec RTSP/1.0\r\nCSeq: 8\r\n\r\n", 0, false},
        {"RTSP/1.0 200 OK\r\nSession: 1\r\n\r\n", 0, false},
        // Only the head counts.
        {"RTSP/1.0 200 OK\r\nContent-Length: 8\r\n\r\nCSeq: 9\n", 0, false},
        {"", 0, false},
    };
    for (const auto& c : cases) {
        bool request = !c.request;
        EXPECT_EQ(c.cseq, RTSPClient::playCSeqOf(c.text, &request)) << c.text;
        if (c.cseq != 0) {
            EXPECT_EQ(c.request, request) << c.text;
        }
    }
    bool request = false;
    EXPECT_EQ(0u, RTSPClient::playCSeqOf(nullptr, &request));
}

TEST(RTSPClientRules, NoStreamPauseFailsResumeAndSeekDoNot)
{
    RTSPClient client;
    client.init(0, nullptr);
    EXPECT_EQ(-1, client.pauseStream());
    EXPECT_EQ(0, client.resumeStream());
    EXPECT_EQ(0, client.seekStream(10));
    EXPECT_EQ(0, client.closeStream());
}

TEST(RTSPPlayers, FactoryMakesTheKindTheCameraAsksFor)
{
    Results listener;
    IPlayer* live = makePlayer(camera("rtsp://127.0.0.1:1/live", false), &listener);
    IPlayer* playback = makePlayer(camera("rtsp://127.0.0.1:1/pb", true), &listener);
    ASSERT_NE(nullptr, dynamic_cast<RTSPRTPlayer*>(live));
    ASSERT_NE(nullptr, dynamic_cast<RTSPPBPlayer*>(playback));
    EXPECT_EQ(0, live->getPlayMode());
    EXPECT_EQ(1, playback->getPlayMode());
    EXPECT_TRUE(live->isObtainerPlayer());
    EXPECT_TRUE(playback->isObtainerPlayer());
    delete live;
    delete playback;
}

TEST(RTSPPlayers, AddressesThatCannotBePlayedAreRefused)
{
    Results listener;
    const std::string longUrl = "rtsp://127.0.0.1:1/" + std::string(1010, 'a');
    struct Case {
        std::string url;
        bool playback;
        bool encrypt;
        std::string psk;
        int result;
    } cases[] = {
        {"not impl", true, false, "", -1},
        {"", true, false, "", -1},
        {"rtsp://127.0.0.1:1/pb", true, true, "", -1},
        // Never cut: a shortened address names another stream.
        {longUrl, false, false, "", -1},
        {longUrl, true, false, "", -1},
        {"", false, false, "", -1},
    };
    for (const Case& c : cases) {
        CRTSPCamera* cam = camera(c.url, c.playback);
        cam->isEncrypt = c.encrypt;
        cam->psk = c.psk;
        StreamPlayer* p = dynamic_cast<StreamPlayer*>(makePlayer(cam, &listener));
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(c.result, p->getStream()) << c.url.substr(0, 40);
        EXPECT_EQ(0, p->closeStream());
        delete p;
    }
    EXPECT_TRUE(listener.results().empty());
}

// ---- playback filtering, without a stream ----

TEST(RTSPPlayers, PlaybackFiltersItsOwnPauseAndPlayAnswers)
{
    Results listener;
    RTSPPBPlayer* p = dynamic_cast<RTSPPBPlayer*>(makePlayer(camera("rtsp://127.0.0.1:1/pb", true), &listener));
    ASSERT_NE(nullptr, p);
    p->onMessage(4);  // the first PLAY answer is the play's start
    EXPECT_EQ(-1, p->pauseStream()) << "no stream to pause";
    p->onMessage(6);  // the answer to our own PAUSE
    EXPECT_EQ(0, p->pauseStream()) << "a repeated pause is answered at once";
    EXPECT_EQ(0, p->resumeStream());
    EXPECT_EQ(0, p->resumeStream()) << "a repeated resume is answered at once";
    p->onMessage(4);  // the answer to our own PLAY
    p->onMessage(4);  // a PLAY answer nobody waits for
    p->onMessage(6);  // a PAUSE nobody asked for
    p->onMessage(5);  // end of the recording: not reported
    p->onMessage(1);  // the connection closing after the end is no failure
    p->onMessage(102);
    EXPECT_EQ((std::vector<std::string>{"4|0", "6|0", "4|0", "4|0", "6|0", "102|0"}), listener.results());
    for (const std::string& c : listener.contexts()) EXPECT_EQ("42", c);
    delete p;
}

TEST(RTSPPlayers, LivePlayerReportsEveryCodeAndLeavesTheSeekState)
{
    Results listener;
    RTSPRTPlayer* p = dynamic_cast<RTSPRTPlayer*>(makePlayer(camera("rtsp://127.0.0.1:1/live", false), &listener));
    ASSERT_NE(nullptr, p);
    p->setState(PLAYER_STATE_SEEK_DONE);
    p->onMessage(6);
    EXPECT_EQ(PLAYER_STATE_PLAYING, p->getState());
    p->setState(PLAYER_STATE_PAUSED);
    p->onMessage(1);
    EXPECT_EQ(PLAYER_STATE_PAUSED, p->getState());
    EXPECT_EQ((std::vector<std::string>{"6|0", "1|0"}), listener.results());
    delete p;
}

// ---- against the scripted server ----

class ScriptedPlay : public ::testing::Test {
protected:
    void TearDown() override
    {
        delete player;
        server.stop();
    }
    StreamPlayer* play(const std::string& url, bool playback, float startTime = 0.0f)
    {
        CRTSPCamera* cam = camera(url, playback);
        cam->startTime = startTime;
        player = dynamic_cast<StreamPlayer*>(makePlayer(cam, &listener));
        return player;
    }

    ScriptedServer server;
    Results listener;
    StreamPlayer* player = nullptr;
};

// A tunnel port: plain interleaved TCP with the "p2p" connect type; every
// medium set up, one PLAY, and only the PLAY answer reported.
TEST_F(ScriptedPlay, TunnelAddressAsksForP2PAndSetsUpEveryMedium)
{
    ASSERT_TRUE(server.start());
    ASSERT_NE(nullptr, play(server.url("/cam/realmonitor?channel=1"), false));
    ASSERT_EQ(0, player->getStream());
    ASSERT_TRUE(waitUntil([&] { return listener.count("4|0") == 1; })) << testing::PrintToString(listener.results());
    const std::vector<Request> rs = server.requests();
    const Request describe = first(rs, rtsp::RTSP_METHOD_DESCRIBE);
    ASSERT_EQ(rtsp::RTSP_METHOD_DESCRIBE, describe.method);
    EXPECT_EQ("p2p", header(describe.text, "Connect-Type"));
    EXPECT_EQ("Rtsp Client/2.0 RBNK", header(describe.text, "User-Agent"));
    EXPECT_EQ(2, server.count(rtsp::RTSP_METHOD_SETUP));
    EXPECT_EQ(1, server.count(rtsp::RTSP_METHOD_PLAY));
    const Request setup = first(rs, rtsp::RTSP_METHOD_SETUP);
    EXPECT_NE(std::string::npos, header(setup.text, "Transport").find("interleaved")) << setup.text;
    EXPECT_EQ((std::vector<std::string>{"4|0"}), listener.results()) << "code 2 never reaches the listener";
    EXPECT_EQ(0, player->closeStream());
    EXPECT_TRUE(server.waitFor(rtsp::RTSP_METHOD_TEARDOWN));
}

// The host decides the connection: a tunnel port gets plain interleaved TCP
// with the "p2p" connect type, any other host the relay's private frame
// transport and no connect type header.
TEST_F(ScriptedPlay, RelayAddressSendsNoConnectTypeAndAsksForPrivateFrames)
{
    std::string transports[2];
    for (int relay = 0; relay < 2; ++relay) {
        ScriptedServer s;
        Results results;
        ASSERT_TRUE(s.start());
        // The IPv4-mapped form reaches the same server under a host text that
        // is no loop-back literal.
        const std::string url = relay ? "rtsp://[::ffff:127.0.0.1]:" + std::to_string(s.port()) + "/live" : s.url();
        StreamPlayer* p = dynamic_cast<StreamPlayer*>(makePlayer(camera(url, false), &results));
        ASSERT_NE(nullptr, p);
        ASSERT_EQ(0, p->getStream());
        ASSERT_TRUE(s.waitFor(rtsp::RTSP_METHOD_SETUP)) << url;
        const Request describe = first(s.requests(), rtsp::RTSP_METHOD_DESCRIBE);
        EXPECT_EQ(relay ? "(none)" : "p2p", header(describe.text, "Connect-Type")) << url;
        EXPECT_EQ("Rtsp Client/2.0 RBNK", header(describe.text, "User-Agent"));
        transports[relay] = header(first(s.requests(), rtsp::RTSP_METHOD_SETUP).text, "Transport");
        delete p;
        s.stop();
    }
    EXPECT_EQ(0u, transports[0].find("RTP/AVP/TCP;")) << transports[0];
    EXPECT_EQ(0u, transports[1].find("KX/RTP/TCP;")) << transports[1];
}

// The relay refuses with its own message: the refusal reaches the listener
// once, whatever else the failed request reports.
TEST_F(ScriptedPlay, RelayRefusalsReachTheListener)
{
    for (const auto& c : {std::make_pair(std::string("ExceedMaxFlowLimit"), std::string("101|0")),
                          std::make_pair(std::string("ExceedMaxNumOfConnections"), std::string("102|0"))}) {
        ScriptedServer relay;
        Results results;
        const std::string body = "{\"msg\":\"refused\",\"code\":\"" + c.first + "\"}";
        ASSERT_TRUE(relay.start([&](const Request& r) {
            if (r.method != rtsp::RTSP_METHOD_DESCRIBE) return ScriptedServer::Answer();
            return ScriptedServer::Answer::raw("RTSP/1.0 403 Forbidden\r\nCSeq: " + std::to_string(r.cseq) +
                                               "\r\nx-pcs-mts: 1\r\nContent-Type: application/json\r\n"
                                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        }));
        StreamPlayer* p = dynamic_cast<StreamPlayer*>(makePlayer(camera(relay.url(), false), &results));
        ASSERT_NE(nullptr, p);
        ASSERT_EQ(0, p->getStream());
        ASSERT_TRUE(waitUntil([&] { return results.count(c.second) == 1 && results.count("1|0") == 1; }))
            << testing::PrintToString(results.results());
        EXPECT_EQ(1, results.count(c.second));
        delete p;
        relay.stop();
    }
}

// Playback over a real session: the answers to the player's own PAUSE and
// PLAY are not reported; a second pause sends no second PAUSE.
TEST_F(ScriptedPlay, PlaybackPauseAndResumeOverTheWire)
{
    ASSERT_TRUE(server.start());
    ASSERT_NE(nullptr, play(server.url("/playback"), true, 30.0f));
    ASSERT_EQ(0, player->getStream());
    ASSERT_TRUE(waitUntil([&] { return listener.count("4|0") == 1; })) << testing::PrintToString(listener.results());
    const Request firstPlay = first(server.requests(), rtsp::RTSP_METHOD_PLAY);
    EXPECT_NE(std::string::npos, header(firstPlay.text, "Range").find("npt=30")) << firstPlay.text;

    EXPECT_EQ(0, player->pauseStream());
    ASSERT_TRUE(server.waitFor(rtsp::RTSP_METHOD_PAUSE));
    EXPECT_EQ(0, player->pauseStream());
    EXPECT_EQ(1, listener.count("6|0")) << "the repeat answered at once";
    EXPECT_EQ(0, player->resumeStream());
    ASSERT_TRUE(server.waitFor(rtsp::RTSP_METHOD_PLAY, 2));
    const Request resume = last(server.requests(), rtsp::RTSP_METHOD_PLAY);
    EXPECT_EQ("(none)", header(resume.text, "Range")) << "a resume continues where it paused";
    // One more PLAY round: its answer arrives after the resume's.
    EXPECT_EQ(0, dynamic_cast<RTSPPBPlayer*>(player)->seekByTime(5));
    ASSERT_TRUE(waitUntil([&] { return listener.count("4|0") == 2; })) << testing::PrintToString(listener.results());
    EXPECT_EQ(1, server.count(rtsp::RTSP_METHOD_PAUSE));
    EXPECT_EQ((std::vector<std::string>{"4|0", "6|0", "4|0"}), listener.results());
}

}  // namespace
