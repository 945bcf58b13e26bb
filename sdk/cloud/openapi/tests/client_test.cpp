// The engine against the simulator over HTTP: kinds, reply parsing, failures.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "infra/print_log.h"
#include "sim_fixture.h"

using namespace QZOpenApi;

namespace {

// Texts printed through the foundation's log while alive.
class PrintCapture {
public:
    PrintCapture() { Korvex::Ravud::attachPrintHook(hook()); }
    ~PrintCapture() { Korvex::Ravud::detachPrintHook(hook()); }
    // Returns a copy made under the lock, so onText may add text from another thread meanwhile.
    std::string text() {
        std::lock_guard<std::mutex> guard(mutex_);
        return text_;
    }

private:
    // The hook carries this object's address, so the capture has to stay in place until its
    // destructor detaches it. Both ends build the hook here from the same method and object.
    Korvex::Ravud::PrintHook hook() { return Korvex::Ravud::PrintHook(&PrintCapture::onText, this); }
    void onText(const char* text) {
        std::lock_guard<std::mutex> guard(mutex_);
        text_ += text;
    }
    std::mutex mutex_;
    std::string text_;
};

// Owns one request and one response and frees them through their own op_free. A null member is
// skipped, so a test that frees one by hand sets it to null afterwards.
template <class Req, class Resp>
struct Pair {
    Req* req;
    Resp* resp;
    Pair(Req* q, Resp* r) : req(q), resp(r) {}
    ~Pair() {
        if (req) req->base.op_free(&req->base);
        if (resp) resp->base.op_free(&resp->base);
    }
};

using TokenPair = Pair<qzopenapi_AccessTokenRequest, qzopenapi_AccessTokenResponse>;
// The braces build the returned Pair in place. That matters, as a copied Pair would hold the same
// two pointers and free them again.
TokenPair tokenPair() { return {qzopenapi_api_init_AccessTokenRequest(), qzopenapi_api_init_AccessTokenResponse()}; }

// Sends each kind once and checks both directions: the token read from the reply, and what the
// simulator recorded of the request. A kind added to the engine needs a row here with its path and
// exact params text.
TEST_F(SimFixture, TokenAndBindingKinds) {
    struct Case {
        const char* path;
        std::function<int(qzopenapi_client*, std::string* token)> run;  // fills, runs, reads the token
        const char* params;                                              // what the simulator must see
        const char* data;                                                // answered "data"
        const char* token;                                               // expected token, or null
    } cases[] = {
        {"/openapi/accessToken",
         [](qzopenapi_client* c, std::string* token) {
             // This kind has no parameters of its own, so "_nouse" must arrive as 0. The answer's
             // "expireTime" is not in the data description and has to be ignored.
             Pair p(qzopenapi_api_init_AccessTokenRequest(), qzopenapi_api_init_AccessTokenResponse());
             const int rc = qzopenapi_client_request(c, &p.req->base, &p.resp->base, 10);
             // Copied into the string now, because Pair frees the response when the lambda
             // returns.
             if (p.resp->data.accessToken) *token = p.resp->data.accessToken;
             return rc;
         },
         "{\"_nouse\":0}", "{\"accessToken\":\"at-1\",\"expireTime\":1}", "at-1"},
        {"/openapi/userBind",
         [](qzopenapi_client* c, std::string*) {
             Pair p(qzopenapi_api_init_UserBindRequest(), qzopenapi_api_init_UserBindResponse());
             // The request takes over these heap copies; a literal would not do, since it cannot
             // be freed.
             p.req->params.phone = qz_strdup("13800000000");
             p.req->params.smsCode = qz_strdup("1234");
             return qzopenapi_client_request(c, &p.req->base, &p.resp->base, 10);
         },
         "{\"phone\":\"13800000000\",\"smsCode\":\"1234\"}", "", nullptr},
        {"/openapi/userBindNoVerify",
         [](qzopenapi_client* c, std::string*) {
             Pair p(qzopenapi_api_init_UserBindNoVerifyRequest(), qzopenapi_api_init_UserBindNoVerifyResponse());
             p.req->params.account = qz_strdup("alice");
             return qzopenapi_client_request(c, &p.req->base, &p.resp->base, 10);
         },
         "{\"account\":\"alice\"}", "", nullptr},
        {"/openapi/userBindSms",
         [](qzopenapi_client* c, std::string*) {
             Pair p(qzopenapi_api_init_userBindSmsRequest(), qzopenapi_api_init_userBindSmsResponse());
             p.req->params.phone = qz_strdup("139");
             return qzopenapi_client_request(c, &p.req->base, &p.resp->base, 10);
         },
         "{\"phone\":\"139\"}", "", nullptr},
        {"/openapi/userToken",
         [](qzopenapi_client* c, std::string* token) {
             Pair p(qzopenapi_api_init_UserTokenRequest(), qzopenapi_api_init_UserTokenResponse());
             // phone left null: sent as ""
             const int rc = qzopenapi_client_request(c, &p.req->base, &p.resp->base, 10);
             if (p.resp->data.userToken) *token = p.resp->data.userToken;
             return rc;
         },
         "{\"phone\":\"\"}", "{\"userToken\":\"ut-2\"}", "ut-2"},
        {"/openapi/userTokenByAccount",
         [](qzopenapi_client* c, std::string* token) {
             Pair p(qzopenapi_api_init_UserTokenByAccountRequest(), qzopenapi_api_init_UserTokenByAccountResponse());
             p.req->params.account = qz_strdup("X");
             const int rc = qzopenapi_client_request(c, &p.req->base, &p.resp->base, 10);
             // The answer spells the name "USERTOKEN" while the description says "userToken", so
             // this row also shows that data fields are matched without regard to case.
             if (p.resp->data.userToken) *token = p.resp->data.userToken;
             return rc;
         },
         "{\"account\":\"X\"}", "{\"USERTOKEN\":\"ut-3\"}", "ut-3"},
    };
    for (const auto& c : cases) {
        // Forgets the previous row's request, so that exactly one is expected below and seen[0]
        // belongs to this row.
        sim_.clearRequests();
        sim_.setAnswer(c.path, answer("0", c.data));
        std::string token;
        ASSERT_EQ(0, c.run(client_, &token)) << c.path;
        // A row without a token expects the string to stay empty, as its lambda leaves it.
        EXPECT_EQ(c.token ? c.token : "", token) << c.path;
        const auto seen = sim_.requests();
        ASSERT_EQ(1u, seen.size()) << c.path;
        const auto& r = seen[0];
        EXPECT_EQ("POST", r.method);
        EXPECT_EQ(c.path, r.path);
        EXPECT_EQ("application/json", r.contentType);
        EXPECT_EQ(c.params, r.paramsJson) << c.path;
        EXPECT_TRUE(r.signatureOk) << c.path << ": " << r.error;
        EXPECT_EQ("1.0", r.ver);
        EXPECT_EQ(kAppId, r.appId);
        // The order counts: the build writes "ver" and "appId", then signing appends the other
        // three.
        EXPECT_EQ((std::vector<std::string>{"ver", "appId", "time", "nonce", "sign"}), r.systemKeys);
    }
}

// Keeps the outcome of the exchange apart from that of the envelope. An HTTP 500, a result code
// other than "0" and a body that is not an envelope still return 0; only the reply with a foreign
// id returns -1.
TEST_F(SimFixture, ResponseTable) {
    struct Case {
        const char* what;
        qzsim::SimAnswer answer;
        int rc;
        long status;
        const char* reason;
        const char* code;  // null: unset
        const char* msg;
        bool hasId;
        const char* token;
    };
    // Sends the text as the complete body, for replies that answer() would not produce.
    auto raw = [](const char* body) {
        qzsim::SimAnswer a;
        a.hasRawBody = true;
        a.rawBody = body;
        return a;
    };
    // Takes the answer by value and returns the changed copy, so it can wrap answer() inside the
    // table.
    auto withStatus = [](qzsim::SimAnswer a, int status) {
        a.status = status;
        return a;
    };
    auto withId = [](qzsim::SimAnswer a, qzsim::SimAnswer::Id id) {
        a.id = id;
        return a;
    };
    qzsim::SimAnswer empty;
    empty.emptyBody = true;
    // In the row with another id, code and msg are set although the call fails, because the ids
    // are compared after parsing. In the array row code, msg and id stay unset although they are
    // well formed, because "data" is checked before anything is stored. The numeric id counts as
    // absent, so there is nothing to compare and the reply is accepted.
    const Case cases[] = {
        {"success with token", answer("0", "{\"accessToken\":\"t\"}"), 0, 200, "OK", "0", "Operation succeeded", true,
         "t"},
        {"data without the token", answer("0", "{\"other\":1}"), 0, 200, "OK", "0", "Operation succeeded", true,
         nullptr},
        {"result code failure", answer("10001"), 0, 200, "OK", "10001", "Operation succeeded", true, nullptr},
        {"HTTP 500 with envelope", withStatus(answer("49999"), 500), 0, 500, "Internal Server Error", "49999",
         "Operation succeeded", true, nullptr},
        {"empty body", empty, 0, 200, "OK", nullptr, nullptr, false, nullptr},
        {"empty body with 404", withStatus(empty, 404), 0, 404, "Not Found", nullptr, nullptr, false, nullptr},
        {"reply without id accepted", withId(answer("0"), qzsim::SimAnswer::Id::Omit), 0, 200, "OK", "0",
         "Operation succeeded", false, nullptr},
        {"reply with another id", withId(answer("0"), qzsim::SimAnswer::Id::Wrong), -1, 200, "OK", "0",
         "Operation succeeded", true, nullptr},
        {"data as an array", answer("0", "[1,2]"), 0, 200, "OK", nullptr, nullptr, false, nullptr},
        {"code as a number", raw("{\"result\":{\"code\":0,\"msg\":\"m\"}}"), 0, 200, "OK", nullptr, nullptr, false,
         nullptr},
        {"msg missing", raw("{\"result\":{\"code\":\"0\"}}"), 0, 200, "OK", nullptr, nullptr, false, nullptr},
        {"not JSON", raw("<html>oops</html>"), 0, 200, "OK", nullptr, nullptr, false, nullptr},
        {"truncated JSON", raw("{\"result\":{\"code\":\"0\",\"msg\":\"m\""), 0, 200, "OK", nullptr, nullptr, false,
         nullptr},
        {"numeric id ignored", raw("{\"id\":5,\"result\":{\"code\":\"0\",\"msg\":\"m\"}}"), 0, 200, "OK", "0", "m",
         false, nullptr},
    };
    for (const auto& c : cases) {
        sim_.setAnswer("/openapi/accessToken", c.answer);
        // A fresh pair for each row, so a text left from an earlier reply cannot satisfy a check.
        TokenPair p = tokenPair();
        EXPECT_EQ(c.rc, qzopenapi_client_request(client_, &p.req->base, &p.resp->base, 10)) << c.what;
        const qzopenapi_response& r = p.resp->base;
        EXPECT_EQ(c.status, r.http_status) << c.what;
        EXPECT_STREQ(c.reason, r.reason) << c.what;
        // EXPECT_STREQ treats null as equal only to null, so a null in the table demands an unset
        // field, not an empty one.
        EXPECT_STREQ(c.code, r.code) << c.what;
        EXPECT_STREQ(c.msg, r.msg) << c.what;
        EXPECT_EQ(c.hasId, r.id != nullptr) << c.what;
        EXPECT_STREQ(c.token, p.resp->data.accessToken) << c.what;
        ASSERT_NE(nullptr, r.headers) << c.what;
        EXPECT_EQ(0, std::strncmp(r.headers, "HTTP/1.1 ", 9)) << c.what;
        // None of these bodies holds a NUL, so strlen must agree with body_length. For the empty
        // rows this also needs body to be "" rather than null.
        EXPECT_EQ(static_cast<int>(std::strlen(r.body)), r.body_length) << c.what;
    }
}

TEST_F(SimFixture, ResponseCopyIsDeep) {
    sim_.setAnswer("/openapi/accessToken", answer("0", "{\"accessToken\":\"deep\"}"));
    TokenPair p = tokenPair();
    ASSERT_EQ(0, qzopenapi_client_request(client_, &p.req->base, &p.resp->base, 10));
    auto* copy = qzopenapi_api_init_AccessTokenResponse();
    ASSERT_EQ(0, copy->base.op_copy(&copy->base, &p.resp->base));
    ASSERT_EQ(0, copy->base.op_copy(&copy->base, &p.resp->base));  // copying again replaces, no leak
    // The original goes first, so a text shared by both would now be read after it was freed.
    p.resp->base.op_free(&p.resp->base);
    // Keeps Pair's destructor from freeing the response again.
    p.resp = nullptr;
    EXPECT_STREQ("deep", copy->data.accessToken);
    EXPECT_STREQ("0", copy->base.code);
    EXPECT_EQ(200, copy->base.http_status);
    // The copy is not held by a Pair, so it is released by hand.
    copy->base.op_free(&copy->base);
}

TEST_F(SimFixture, BadSignatureIsAnsweredByTheSimulator) {
    sim_.setAnswer("/openapi/accessToken", answer("0", "{\"accessToken\":\"t\"}"));
    // The app id stays right and only the secret differs, so the signature is the one thing the
    // simulator can object to.
    ASSERT_EQ(0, qzopenapi_client_set_identity(client_, kAppId, "not-the-secret"));
    TokenPair p = tokenPair();
    // Returns 0 although the simulator refuses the request: the refusal is an ordinary reply, and
    // its reason is in code.
    ASSERT_EQ(0, qzopenapi_client_request(client_, &p.req->base, &p.resp->base, 10));
    EXPECT_STREQ("10002", p.resp->base.code);
    EXPECT_EQ(nullptr, p.resp->data.accessToken);
    const auto seen = sim_.requests();
    ASSERT_EQ(1u, seen.size());
    // The envelope was well formed, so the refusal comes from the signature and not from a broken
    // body.
    EXPECT_TRUE(seen[0].envelopeOk);
    EXPECT_FALSE(seen[0].signatureOk);
}

TEST_F(SimFixture, ClientIdentityOverridesProcessIdentity) {
    qzsim::OpenApiSimulator::Options o;
    o.appId = "other-app";
    o.appSecret = "other-secret";
    // The simulator now expects the other identity, so a request signed with the process-wide one
    // would fail the signature check below.
    sim_.setOptions(o);
    sim_.setAnswer("/openapi/accessToken", answer("0"));
    ASSERT_EQ(0, qzopenapi_client_set_identity(client_, "other-app", "other-secret"));
    // A half identity is refused and must leave the pair set just before in force; the signature
    // check at the end depends on that.
    EXPECT_EQ(-1, qzopenapi_client_set_identity(client_, "id-without-secret", nullptr));
    TokenPair p = tokenPair();
    ASSERT_EQ(0, qzopenapi_client_request(client_, &p.req->base, &p.resp->base, 10));
    EXPECT_STREQ("0", p.resp->base.code);
    ASSERT_EQ(1u, sim_.requests().size());
    EXPECT_TRUE(sim_.requests()[0].signatureOk) << sim_.requests()[0].error;
}

TEST_F(SimFixture, MissingIdentityIsRefusedBeforeSending) {
    // Only the secret is cleared; an app id alone must not be enough to send.
    qzopenapi_set_app_secret(nullptr);
    TokenPair p = tokenPair();
    EXPECT_EQ(-1, qzopenapi_client_request(client_, &p.req->base, &p.resp->base, 10));
    EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(SimFixture, NullArgumentsAndClosedPort) {
    TokenPair p = tokenPair();
    EXPECT_EQ(-1, qzopenapi_client_request(nullptr, &p.req->base, &p.resp->base, 10));
    EXPECT_EQ(-1, qzopenapi_client_request(client_, nullptr, &p.resp->base, 10));
    EXPECT_EQ(-1, qzopenapi_client_request(client_, &p.req->base, nullptr, 10));
    EXPECT_EQ(nullptr, qzopenapi_client_create(nullptr, 80));
    // Destroying null is allowed and does nothing.
    qzopenapi_client_destroy(nullptr);
    // With the simulator stopped nothing should answer on the port, so this failure comes from the
    // transfer and not from the argument checks above.
    sim_.stop();
    EXPECT_EQ(-1, qzopenapi_client_request(client_, &p.req->base, &p.resp->base, 10));
}

// Two sizes of one parameter: the first is stopped while signing, the second is sent. Both use the
// same request object, so this also shows that a request can be built and signed again after a
// failed attempt.
TEST_F(SimFixture, LargeBodyWithExpectContinue) {
    sim_.setAnswer("/openapi/userTokenByAccount", answer("0", "{\"userToken\":\"big\"}"));
    Pair p(qzopenapi_api_init_UserTokenByAccountRequest(), qzopenapi_api_init_UserTokenByAccountResponse());
    const std::string account(4100, 'a');
    p.req->params.account = qz_strdup(account.c_str());
    // This is beyond the signed text limit, so it is refused before sending ...
    EXPECT_EQ(-1, qzopenapi_client_request(client_, &p.req->base, &p.resp->base, 10));
    EXPECT_TRUE(sim_.requests().empty());
    // ... while a body of 2 KiB within the limit goes through (over 1 KiB, so
    // libcurl sends "Expect: 100-continue" first).
    qz_free(p.req->params.account);
    // The old text was freed just above, since the request owns whatever its field points to.
    p.req->params.account = qz_strdup(std::string(2000, 'b').c_str());
    ASSERT_EQ(0, qzopenapi_client_request(client_, &p.req->base, &p.resp->base, 10));
    EXPECT_STREQ("big", p.resp->data.userToken);
    EXPECT_EQ(200, p.resp->base.http_status);
    ASSERT_EQ(1u, sim_.requests().size());
    const auto seen = sim_.requests();
    const auto& r = seen[0];
    EXPECT_TRUE(r.signatureOk) << r.error;
    bool accept = false, closeConn = false;
    for (const auto& h : r.headers) {
        // Header names are compared without case, as HTTP treats them. An "Accept" seen here would
        // mean that the bare "Accept:" line no longer removes libcurl's default header.
        if (strcasecmp(h.first.c_str(), "Accept") == 0) accept = true;
        if (strcasecmp(h.first.c_str(), "Connection") == 0 && h.second == "close") closeConn = true;
    }
    EXPECT_FALSE(accept);
    EXPECT_TRUE(closeConn);
}

TEST_F(SimFixture, OversizedReplyFails) {
    qzsim::SimAnswer a;
    a.hasRawBody = true;
    // The body alone is one byte over the cap given to setText, so the transfer has to fail
    // instead of returning a shortened reply.
    a.rawBody.assign(kMaxReplyBytes + 1, ' ');
    sim_.setAnswer("/openapi/accessToken", a);
    TokenPair p = tokenPair();
    EXPECT_EQ(-1, qzopenapi_client_request(client_, &p.req->base, &p.resp->base, 30));
}

// The target differs from the original URL in scheme, with the simulator's port kept. The policy
// allows redirects only on the scheme in use, so the call has to fail instead of handing back the
// 302.
TEST_F(SimFixture, RedirectToAnotherSchemeIsNotFollowed) {
    qzsim::SimAnswer a;
    a.status = 302;
    a.emptyBody = true;
    a.headers.emplace_back("Location", "https://127.0.0.1:" + std::to_string(port_) + "/openapi/accessToken");
    sim_.setAnswer("/openapi/moved", a);
    Pair p(qzopenapi_api_init_AccessTokenRequest(), qzopenapi_api_init_AccessTokenResponse());
    // The head owns its path, so the old text is freed before the new one is stored.
    qz_free(p.req->base.path);
    p.req->base.path = qz_strdup("/openapi/moved");
    EXPECT_EQ(-1, qzopenapi_client_request(client_, &p.req->base, &p.resp->base, 10));
    // The one request is the original; nothing followed it to the new location.
    EXPECT_EQ(1u, sim_.requests().size());
}

TEST(ClientUrl, SchemeByPortAndLimits) {
    // AUTO picks HTTPS for 443 only, so 8443 needs an explicit scheme, and an explicit HTTP wins
    // even on 443.
    struct Case {
        int port;
        qzopenapi_scheme scheme;
        const char* want;
    } cases[] = {
        {443, QZOPENAPI_SCHEME_AUTO, "https://h.test:443/p"},
        {80, QZOPENAPI_SCHEME_AUTO, "http://h.test:80/p"},
        {8443, QZOPENAPI_SCHEME_AUTO, "http://h.test:8443/p"},
        {8443, QZOPENAPI_SCHEME_HTTPS, "https://h.test:8443/p"},
        {443, QZOPENAPI_SCHEME_HTTP, "http://h.test:443/p"},
    };
    for (const auto& c : cases) {
        qzopenapi_client* client = qzopenapi_client_create("h.test", c.port);
        ASSERT_EQ(0, qzopenapi_client_set_scheme(client, c.scheme));
        char url[kUrlSize];
        ASSERT_EQ(0, qzopenapi_client_url(client, "/p", url, sizeof(url)));
        EXPECT_STREQ(c.want, url);
        qzopenapi_client_destroy(client);
    }
    // "http://" + host + ":80" + "/p" = 1023 characters fits; one more does not.
    for (size_t hostLen : {1011u, 1012u}) {
        qzopenapi_client* client = qzopenapi_client_create(std::string(hostLen, 'h').c_str(), 80);
        char url[kUrlSize];
        EXPECT_EQ(hostLen == 1011 ? 0 : -1, qzopenapi_client_url(client, "/p", url, sizeof(url))) << hostLen;
        qzopenapi_client_destroy(client);
    }
    qzopenapi_client* client = qzopenapi_client_create("h", 80);
    EXPECT_EQ(-1, qzopenapi_client_set_scheme(client, static_cast<qzopenapi_scheme>(7)));
    qzopenapi_client_destroy(client);
}

// A one-shot HTTP peer that writes canned bytes, for status lines httplib never sends.
class RawPeer {
public:
    // Binds to port 0 on the loopback address, so the system picks a free port and getsockname
    // reads it back. If a step fails, port_ stays -1 and no thread starts, which the test checks
    // through port(). The socket already listens when the constructor returns, so a client may
    // connect before the thread reaches accept.
    explicit RawPeer(std::string reply) : reply_(std::move(reply)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd_, 1) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string in;
            char buf[4096];
            // Read the whole request: headers, then Content-Length bytes.
            while (true) {
                const size_t end = in.find("\r\n\r\n");
                if (end != std::string::npos) {
                    const size_t cl = in.find("Content-Length: ");
                    // 16 is the length of "Content-Length: ", so the number is read right after
                    // it. A request without that header counts as having no body.
                    const size_t want = cl == std::string::npos ? 0 : std::strtoul(in.c_str() + cl + 16, nullptr, 10);
                    // The 4 covers the blank line that ends the headers. Reading everything first
                    // matters: closing a socket with unread input can reset the connection and
                    // lose the reply.
                    if (in.size() >= end + 4 + want) break;
                }
                const ssize_t n = recv(c, buf, sizeof(buf), 0);
                // A closed or failed connection ends the reading, so the thread cannot loop
                // forever.
                if (n <= 0) break;
                in.append(buf, n);
            }
            // MSG_NOSIGNAL makes a client that has already gone an error return instead of a
            // SIGPIPE that would end the test program.
            send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            close(c);
        });
    }
    // shutdown wakes a thread still waiting in accept when no client came; without it join could
    // block forever. The descriptor is closed only after the join, so the thread cannot use a
    // number that has been given away.
    ~RawPeer() {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

private:
    std::string reply_;
    int fd_ = -1;
    int port_ = -1;
    std::thread thread_;
};

TEST(RawReply, StatusLineWithoutReasonGivesEmptyReason) {
    // There is no fixture here to set an identity, and without one the request would be refused
    // before reaching the peer.
    qzopenapi_set_app_id("a");
    qzopenapi_set_app_secret("s");
    const std::string body = "{\"result\":{\"code\":\"0\",\"msg\":\"m\",\"data\":{\"accessToken\":\"r\"}}}";
    // The status line ends right after "200", so the search for " 200 " with its trailing space
    // finds nothing there and the reason has to come out as "", while the status and the body are
    // still read.
    RawPeer peer("HTTP/1.1 200\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                 body);
    ASSERT_GT(peer.port(), 0);
    qzopenapi_client* client = qzopenapi_client_create("127.0.0.1", peer.port());
    TokenPair p = tokenPair();
    ASSERT_EQ(0, qzopenapi_client_request(client, &p.req->base, &p.resp->base, 10));
    EXPECT_EQ(200, p.resp->base.http_status);
    EXPECT_STREQ("", p.resp->base.reason);
    EXPECT_STREQ("r", p.resp->data.accessToken);
    qzopenapi_client_destroy(client);
}

// The split of a received reply, without a transport: headers, reason, body
// with its NUL bytes, and header sizes that do not fit refused.
TEST(RawReply, TakeSplitsHeadersReasonAndBody) {
    struct Case {
        // std::string rather than const char*, because a reply may contain a NUL.
        std::string reply;
        long headerSize;
        long status;
        int result;
        const char* reason;
        std::string body;
    };
    // The second header repeats "404" between spaces; the reason must still come from the status
    // line.
    const std::string head = "HTTP/1.1 404 Not Found Here\r\nX: 404 y\r\n\r\n";
    // The first row passes a length of 3 so that the NUL inside "a\0b" is kept. The second asks
    // for status 200, which this head does not contain, so the reason is empty. In the third, 15
    // is the whole text, leaving no line end and no body. The last two put the border one past the
    // end and below zero.
    const Case cases[] = {
        {head + std::string("a\0b", 3), static_cast<long>(head.size()), 404, 0, "Not Found Here", std::string("a\0b", 3)},
        {head, static_cast<long>(head.size()), 200, 0, "", ""},
        {"HTTP/1.1 200 OK", 15, 200, 0, "", ""},  // no line end after the reason
        {head, static_cast<long>(head.size()) + 1, 404, -1, nullptr, ""},
        {head, -1, 404, -1, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        TokenPair p = tokenPair();
        EXPECT_EQ(c.result, qzopenapi_response_take(&p.resp->base, c.reply.data(), static_cast<int>(c.reply.size()),
                                                    c.headerSize, c.status));
        if (c.result == 0) {
            EXPECT_EQ(c.status, p.resp->base.http_status);
            EXPECT_STREQ(c.reason, p.resp->base.reason);
            // Has to be an ASSERT: the next line reads body by the expected length and would run
            // past a shorter one.
            ASSERT_EQ(static_cast<int>(c.body.size()), p.resp->base.body_length);
            EXPECT_EQ(c.body, std::string(p.resp->base.body, c.body.size()));
        }
    }
    EXPECT_EQ(-1, qzopenapi_response_take(nullptr, "x", 1, 0, 200));
}

// Diagnostics name the path and the kind, never the secret, the signature or the params.
TEST_F(SimFixture, SecretsAndParamsAreNeverPrinted) {
    sim_.setAnswer("/openapi/userTokenByAccount", answer("0", "{\"userToken\":\"tok-Do-Not-Print\"}"));
    const int savedLevel = Korvex::Ravud::getPrintLogLevel();
    // Raises the level so that the trace lines are printed too; the old level is kept because the
    // setting belongs to the whole process.
    Korvex::Ravud::setPrintLogLevel(Korvex::Ravud::logLevelDebug);
    PrintCapture capture;
    Pair p(qzopenapi_api_init_UserTokenByAccountRequest(), qzopenapi_api_init_UserTokenByAccountResponse());
    p.req->params.account = qz_strdup("account-Do-Not-Print");
    testing::internal::CaptureStdout();
    const int rc = qzopenapi_client_request(client_, &p.req->base, &p.resp->base, 10);
    const std::string stdoutText = testing::internal::GetCapturedStdout();
    // Level and standard output are both restored before the first ASSERT, which would otherwise
    // return early and leave them changed for later tests.
    Korvex::Ravud::setPrintLogLevel(savedLevel);
    ASSERT_EQ(0, rc);
    const std::string out = capture.text();
    // These two lines prove that the log was really captured; with an empty capture the searches
    // below would pass without showing anything.
    EXPECT_NE(std::string::npos, out.find("/openapi/userTokenByAccount")) << out;
    EXPECT_NE(std::string::npos, out.find("return: 200")) << out;
    // "Do-Not-Print" is part of both the account sent and the token received, so one search covers
    // both directions. The signature is read from the request, which still holds it after the
    // call.
    for (const std::string& secret :
         {std::string(kAppSecret), std::string("Do-Not-Print"), std::string(p.req->base.sign)})
    {
        EXPECT_EQ(std::string::npos, out.find(secret)) << secret << " in " << out;
    }
    EXPECT_EQ("", stdoutText) << "the kit writes nothing to the program's standard output";
}

}  // namespace
