// The session state's tables and the client's request pipeline, driven by a
// scripted owner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streamapp_rtsp/rtsp_parser.h"
#include "streamapp_session/rtsp_state.h"

namespace Korvex {
namespace StreamApp {
namespace {

const int O = RTSP_METHOD_OPTIONS, D = RTSP_METHOD_DESCRIBE, A = RTSP_METHOD_ANNOUNCE, S = RTSP_METHOD_SETUP,
          P = RTSP_METHOD_PLAY, R = RTSP_METHOD_RECORD, Z = RTSP_METHOD_PAUSE, T = RTSP_METHOD_TEARDOWN,
          SP = RTSP_METHOD_SET_PARAMETER, GP = RTSP_METHOD_GET_PARAMETER;

// Drives a state to the wanted one through allowed requests.
void reach(CRtspState& s, int state) {
    const std::vector<int> path[] = {{}, {D}, {D, S}, {D, S, P}, {D, S, R}, {T}};
    for (int m : path[state]) ASSERT_TRUE(s.complete(m));
    ASSERT_EQ(state, s.state());
}

TEST(RtspState, CanHandleTable) {
    // Rows: states S_INIT..S_FINISH; columns: OPTIONS..GET_PARAMETER, then 10.
    const char* const allowed[] = {
        // O D A S P R Z T SP GP reply
        "11100001110",  // the last column is method 10: never
        "11110001110",
        "10011101110",
        "10011011110",
        "10010111110",
        "00000000000",
    };
    for (int state = S_INIT; state <= S_FINISH; ++state) {
        for (int method = 0; method <= RTSP_METHOD_REPLY; ++method) {
            CRtspState s;
            reach(s, state);
            Ravud::CGuard guard(s.lock());
            EXPECT_EQ(allowed[state][method] == '1', s.canHandle(method)) << "state " << state << " method " << method;
        }
    }
    CRtspState s;
    Ravud::CGuard guard(s.lock());
    EXPECT_TRUE(s.canHandle(-1));
    EXPECT_FALSE(s.canHandle(11));
}

TEST(RtspState, AdvanceTable) {
    struct Case {
        int from;
        int method;
        int to;
    } cases[] = {
        {S_INIT, D, S_DESCRIBE}, {S_INIT, A, S_DESCRIBE}, {S_INIT, S, S_INIT},       {S_INIT, T, S_FINISH},
        {S_DESCRIBE, S, S_READY}, {S_DESCRIBE, P, S_DESCRIBE}, {S_READY, P, S_PLAY}, {S_READY, R, S_RECORD},
        {S_READY, Z, S_READY},   {S_PLAY, Z, S_READY},     {S_RECORD, Z, S_READY},   {S_PLAY, S, S_PLAY},
        {S_PLAY, O, S_PLAY},     {S_RECORD, T, S_FINISH},  {S_FINISH, D, S_FINISH},  {S_PLAY, GP, S_PLAY},
    };
    for (const Case& c : cases) {
        CRtspState s;
        reach(s, c.from);
        Ravud::CGuard guard(s.lock());
        s.advance(c.method);
        EXPECT_EQ(c.to, s.state()) << c.from << " by " << c.method;
    }
}

TEST(RtspState, SecondSetupWaitsForTheFirst) {
    CRtspState s;
    ASSERT_TRUE(s.complete(D));
    Ravud::CGuard guard(s.lock());
    EXPECT_TRUE(s.canHandle(S));
    EXPECT_EQ(1, s.setupProgress());
    EXPECT_FALSE(s.canHandle(S)) << "a SETUP is under way";
    s.advance(S);
    EXPECT_EQ(2, s.setupProgress());
    EXPECT_TRUE(s.canHandle(S));
}

class ScriptedClient : public IClientStateOwner {
public:
    int SendRequest(uint32_t cseq, int method) override {
        sent.push_back({cseq, method});
        return 0;
    }
    int handleResponse(uint32_t cseq, int status, int method, const char* text) override {
        answered.push_back({cseq, method});
        statuses.push_back(status);
        texts.push_back(text != nullptr ? text : "");
        return 0;
    }
    std::vector<std::pair<uint32_t, int>> sent, answered;
    std::vector<int> statuses;
    std::vector<std::string> texts;
};

typedef std::vector<std::pair<uint32_t, int>> Requests;

TEST(ClientStateMachine, RequestsLeaveOnePerAnswer) {
    ScriptedClient owner;
    CClientStateMachine m(&owner);
    EXPECT_EQ(0, m.request(1, D));
    EXPECT_EQ(0, m.request(2, S));
    EXPECT_EQ(0, m.request(3, S));
    EXPECT_EQ(0, m.request(4, P));
    EXPECT_EQ(S_PLAY, m.requestedState());
    EXPECT_EQ(Requests({{1, D}}), owner.sent);
    EXPECT_EQ(3u, m.queuedCount());

    EXPECT_EQ(0, m.onResponse(1, 200, "describe"));
    EXPECT_EQ(Requests({{1, D}, {2, S}}), owner.sent);
    EXPECT_EQ(S_DESCRIBE, m.confirmedState());
    EXPECT_EQ(0, m.onResponse(2, 200, "setup"));
    EXPECT_EQ(Requests({{1, D}, {2, S}, {3, S}}), owner.sent);
    EXPECT_EQ(0, m.onResponse(3, 200, "setup"));
    EXPECT_EQ(Requests({{1, D}, {2, S}, {3, S}, {4, P}}), owner.sent);
    EXPECT_EQ(0, m.onResponse(4, 200, "play"));
    EXPECT_EQ(S_PLAY, m.confirmedState());
    EXPECT_EQ(Requests({{1, D}, {2, S}, {3, S}, {4, P}}), owner.answered);
    EXPECT_EQ("play", owner.texts.back());
    EXPECT_EQ(0u, m.queuedCount());
    EXPECT_EQ(0u, m.awaitingCount());
}

TEST(ClientStateMachine, RefusedRequests) {
    ScriptedClient owner;
    CClientStateMachine m(&owner);
    EXPECT_EQ(-1, m.request(1, P)) << "PLAY before DESCRIBE";
    EXPECT_EQ(0, m.request(2, D));
    EXPECT_EQ(0, m.request(3, S));
    EXPECT_EQ(-1, m.request(4, Z)) << "PAUSE in S_READY";
    for (uint32_t cseq = 5; cseq < 9; ++cseq) EXPECT_EQ(0, m.request(cseq, O)) << "OPTIONS in any live state";
    EXPECT_EQ(0, m.request(9, T));
    for (int method : {O, D, S, P, GP, T}) EXPECT_EQ(-1, m.request(10, method)) << method;
    EXPECT_EQ(S_FINISH, m.reset());
    EXPECT_EQ(S_INIT, m.requestedState());
    EXPECT_EQ(S_INIT, m.confirmedState());
    EXPECT_EQ(0u, m.queuedCount());
    EXPECT_EQ(0u, m.awaitingCount());
    EXPECT_EQ(0, m.request(11, D)) << "a reset session starts over";
}

TEST(ClientStateMachine, AnOlderUnansweredRequestCountsAsDone) {
    ScriptedClient owner;
    CClientStateMachine m(&owner);
    ASSERT_EQ(0, m.request(5, D));
    ASSERT_EQ(0, m.request(7, O));  // sent at once: OPTIONS goes in any state
    ASSERT_EQ(Requests({{5, D}, {7, O}}), owner.sent);
    EXPECT_EQ(-1, m.onResponse(4, 200, "")) << "no request with CSeq 4";
    EXPECT_EQ(2u, m.awaitingCount());
    EXPECT_TRUE(owner.answered.empty());
    EXPECT_EQ(0, m.onResponse(7, 200, "options"));
    EXPECT_EQ(Requests({{7, O}}), owner.answered) << "only 7's answer reaches the owner";
    EXPECT_EQ(S_DESCRIBE, m.confirmedState()) << "DESCRIBE 5 taken as done";
    EXPECT_EQ(0u, m.awaitingCount());
    EXPECT_EQ(-1, m.onResponse(5, 200, "")) << "5 is gone";
}

TEST(ClientStateMachine, OnlySuccessConfirms) {
    for (int status : {401, 0, 300, 454, -1}) {
        ScriptedClient owner;
        CClientStateMachine m(&owner);
        ASSERT_EQ(0, m.request(1, D));
        ASSERT_EQ(0, m.request(2, S));
        EXPECT_EQ(0, m.onResponse(1, status, "")) << status;
        EXPECT_EQ(S_INIT, m.confirmedState()) << status;
        EXPECT_EQ(Requests({{1, D}}), owner.sent) << "SETUP stays queued after " << status;
        EXPECT_EQ(status, owner.statuses.back());
    }
    ScriptedClient owner;
    CClientStateMachine m(&owner);
    ASSERT_EQ(0, m.request(1, D));
    EXPECT_EQ(0, m.onResponse(1, 1, ""));
    EXPECT_EQ(S_DESCRIBE, m.confirmedState());
}

// An owner that asks for the next request from inside the answer, as a
// session engine does after DESCRIBE.
class ChainingClient : public ScriptedClient {
public:
    int handleResponse(uint32_t cseq, int status, int method, const char* text) override {
        ScriptedClient::handleResponse(cseq, status, method, text);
        if (method == D) machine->request(cseq + 1, S);
        return 0;
    }
    CClientStateMachine* machine = nullptr;
};

TEST(ClientStateMachine, OwnerMayRequestFromItsAnswer) {
    ChainingClient owner;
    CClientStateMachine m(&owner);
    owner.machine = &m;
    ASSERT_EQ(0, m.request(1, D));
    ASSERT_EQ(0, m.onResponse(1, 200, ""));
    EXPECT_EQ(Requests({{1, D}, {2, S}}), owner.sent);
}

// A transport that delivers each answer while the request is being sent.
class SynchronousServer : public ScriptedClient {
public:
    int SendRequest(uint32_t cseq, int method) override {
        ScriptedClient::SendRequest(cseq, method);
        machine->onResponse(cseq, 200, "at once");
        return 0;
    }
    CClientStateMachine* machine = nullptr;
};

TEST(ClientStateMachine, AnswerArrivingWhileSendingSendsEachRequestOnce) {
    SynchronousServer owner;
    CClientStateMachine m(&owner);
    owner.machine = &m;
    ASSERT_EQ(0, m.request(1, D));
    ASSERT_EQ(0, m.request(2, S));
    ASSERT_EQ(0, m.request(3, P));
    EXPECT_EQ(Requests({{1, D}, {2, S}, {3, P}}), owner.sent);
    EXPECT_EQ(Requests({{1, D}, {2, S}, {3, P}}), owner.answered);
    EXPECT_EQ(S_PLAY, m.confirmedState());
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
