// The simulator on its own: its verifier against literal vectors, scripted
// answers, and the standalone wrapper.
#include <gtest/gtest.h>

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "openapisim/openapi_simulator.h"

extern char** environ;

using qzsim::OpenApiSimulator;
using qzsim::SimAnswer;

namespace {

// 26 lowercase and 6 uppercase letters make the 32 characters that verify() demands.
const char kNonce[] = "abcdefghijklmnopqrstuvwxyzABCDEF";

// Joins plain text: params goes in as JSON, and sign is taken as given. A test that wants a good
// signature must pass the digest for exactly these params, this time and nonce, and the secret
// "S".
std::string envelope(const std::string& params, const std::string& sign, const std::string& appId = "app") {
    return "{\"system\":{\"ver\":\"1.0\",\"appId\":\"" + appId + "\",\"time\":\"1700000000\",\"nonce\":\"" + kNonce +
           "\",\"sign\":\"" + sign + "\"},\"id\":\"7\",\"params\":" + params + "}";
}

// Checks the signed text and its digest separately, so a failure shows which half is wrong.
TEST(SimSignature, LiteralVectors) {
    // MD5 values computed outside this code base.
    EXPECT_EQ("account:X,time:1700000000,nonce:abcdefghijklmnopqrstuvwxyzABCDEF,appSecret:S",
              qzsim::simSignedText("{\"account\":\"X\"}", "1700000000", kNonce, "S"));
    EXPECT_EQ("9474323ed44df024f0bcbfd7ac9c7f46",
              qzsim::simMd5Hex("account:X,time:1700000000,nonce:abcdefghijklmnopqrstuvwxyzABCDEF,appSecret:S"));
    // Covers sorting and value types together: 'B' comes before 'a', and the number 2 appears just
    // as the string "1" does, without quotes.
    EXPECT_EQ("B:2,a:1,time:1700000000,nonce:abcdefghijklmnopqrstuvwxyzABCDEF,appSecret:S",
              qzsim::simSignedText("{\"a\":\"1\",\"B\":2}", "1700000000", kNonce, "S"));
    EXPECT_EQ("c6a63887d5a114d4b58702225d821fce",
              qzsim::simMd5Hex("B:2,a:1,time:1700000000,nonce:abcdefghijklmnopqrstuvwxyzABCDEF,appSecret:S"));
}

// Gives each test its own simulator on a free port. No TearDown is needed, since the simulator's
// destructor stops the server.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        OpenApiSimulator::Options o;
        // Both values must agree with envelope() and with the literal digests, which were made
        // with the secret "S".
        o.appId = "app";
        o.appSecret = "S";
        sim_.setOptions(o);
        port_ = sim_.startHttp();
        ASSERT_GT(port_, 0);
    }
    // Uses a new client for each request. The result tests false when no reply came at all, so
    // check it before reading a status.
    httplib::Result post(const std::string& path, const std::string& body) {
        httplib::Client c("127.0.0.1", port_);
        return c.Post(path.c_str(), body, "application/json");
    }
    OpenApiSimulator sim_;
    int port_ = -1;
};

TEST_F(SimTest, VerifiesAndEchoesId) {
    sim_.setAnswer("/openapi/userTokenByAccount", [] {
        SimAnswer a;
        a.dataJson = "{\"userToken\":\"u\"}";
        return a;
    }());
    // In order: a good request; other params under the same digest; the good digest under a
    // foreign appId; a body without "system" or "id", whose reply therefore echoes an empty id.
    struct Case {
        std::string body;
        bool signatureOk;
        std::string reply;
    } cases[] = {
        {envelope("{\"account\":\"X\"}", "9474323ed44df024f0bcbfd7ac9c7f46"), true,
         "{\"result\":{\"code\":\"0\",\"msg\":\"Operation succeeded\",\"data\":{\"userToken\":\"u\"}},\"id\":\"7\"}"},
        {envelope("{\"account\":\"Y\"}", "9474323ed44df024f0bcbfd7ac9c7f46"), false,
         "{\"result\":{\"code\":\"10002\",\"msg\":\"signature error\"},\"id\":\"7\"}"},
        {envelope("{\"account\":\"X\"}", "9474323ed44df024f0bcbfd7ac9c7f46", "intruder"), false,
         "{\"result\":{\"code\":\"10002\",\"msg\":\"signature error\"},\"id\":\"7\"}"},
        {"{\"params\":{}}", false, "{\"result\":{\"code\":\"10002\",\"msg\":\"signature error\"},\"id\":\"\"}"},
    };
    for (const auto& c : cases) {
        // Empties the record so that index 0 below is this case's request.
        sim_.clearRequests();
        auto res = post("/openapi/userTokenByAccount", c.body);
        ASSERT_TRUE(res);
        // A signature error shows in the body's code, not in the HTTP status.
        EXPECT_EQ(200, res->status);
        EXPECT_EQ(c.reply, res->body) << c.body;
        ASSERT_EQ(1u, sim_.requests().size());
        EXPECT_EQ(c.signatureOk, sim_.requests()[0].signatureOk) << sim_.requests()[0].error;
    }
}

TEST_F(SimTest, ScriptedAnswers) {
    EXPECT_EQ(-1, sim_.loadAnswers("{\"answers\":[{\"status\":200}]}"));  // no path
    // An unknown "id" mode is an error and does not fall back to echo.
    EXPECT_EQ(-1, sim_.loadAnswers("{\"answers\":[{\"path\":\"/a\",\"id\":\"sometimes\"}]}"));
    EXPECT_EQ(-1, sim_.loadAnswers("not json"));
    ASSERT_EQ(2, sim_.loadAnswers("{\"answers\":[{\"path\":\"/a\",\"status\":503,\"code\":\"9\",\"msg\":\"busy\","
                                  "\"id\":\"wrong\",\"data\":{\"k\":[1]},\"headers\":{\"X-Sim\":\"1\"}},"
                                  "{\"path\":\"/b\",\"emptyBody\":true}]}"));
    // The signature covers the params, time, nonce and secret but not the path, so this one body
    // passes on every path below.
    const std::string signedBody = envelope("{\"account\":\"X\"}", "9474323ed44df024f0bcbfd7ac9c7f46");
    auto a = post("/a", signedBody);
    ASSERT_TRUE(a);
    EXPECT_EQ(503, a->status);
    EXPECT_EQ("1", a->get_header_value("X-Sim"));
    // "79" is the request's id "7" with the extra digit of the "wrong" mode.
    EXPECT_EQ("{\"result\":{\"code\":\"9\",\"msg\":\"busy\",\"data\":{\"k\":[1]}},\"id\":\"79\"}", a->body);
    auto b = post("/b", signedBody);
    ASSERT_TRUE(b);
    // The entry for /b gives no status and keeps the default 200.
    EXPECT_EQ(200, b->status);
    EXPECT_EQ("", b->body);
    auto none = post("/nowhere", signedBody);
    ASSERT_TRUE(none);
    EXPECT_EQ(404, none->status);

    // One-shot answers come first, in order, then the standing one again.
    SimAnswer first, second;
    first.code = "1";
    second.code = "2";
    // Without an id, the expected replies end right after "result".
    first.id = second.id = SimAnswer::Id::Omit;
    sim_.pushAnswer("/b", first);
    sim_.pushAnswer("/b", second);
    EXPECT_EQ("{\"result\":{\"code\":\"1\",\"msg\":\"Operation succeeded\"}}", post("/b", signedBody)->body);
    EXPECT_EQ("{\"result\":{\"code\":\"2\",\"msg\":\"Operation succeeded\"}}", post("/b", signedBody)->body);
    // Both one-shot answers are used up, so the empty body from the table is back.
    EXPECT_EQ("", post("/b", signedBody)->body);
}

TEST_F(SimTest, PlainFilesSkipTheSignatureCheck) {
    char path[] = "/tmp/simfileXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The length is given because the text holds zero bytes: 4 bytes, the 7 letters of "picture"
    // and a final zero make 12. Without it the string would stop after 2.
    const std::string bytes("\xff\xd8\x00\x01picture\x00", 12);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
    close(fd);
    // A missing file fails the load itself, not a later request.
    EXPECT_EQ(-1, sim_.loadAnswers("{\"answers\":[{\"path\":\"/f\",\"bodyFile\":\"/nonexistent/f\"}]}"));
    ASSERT_EQ(2, sim_.loadAnswers(std::string("{\"answers\":[{\"path\":\"/cover/1\",\"plain\":true,") +
                                  "\"contentType\":\"image/jpeg\",\"bodyFile\":\"" + path +
                                  "\"},{\"path\":\"/signed\",\"bodyFile\":\"" + path + "\"}]}"));
    // Deleted before the first request, which shows that the bytes were taken in while loading.
    unlink(path);
    httplib::Client c("127.0.0.1", port_);
    auto got = c.Get("/cover/1");
    ASSERT_TRUE(got);
    EXPECT_EQ(200, got->status);
    EXPECT_EQ(bytes, got->body);
    EXPECT_EQ("image/jpeg", got->get_header_value("Content-Type"));
    // Without "plain" an unsigned request still gets the signature error.
    auto refused = c.Get("/signed");
    ASSERT_TRUE(refused);
    // A GET has no body to parse, so there is no id to echo.
    EXPECT_EQ("{\"result\":{\"code\":\"10002\",\"msg\":\"signature error\"},\"id\":\"\"}", refused->body);
}

TEST_F(SimTest, StartStopAndPorts) {
    EXPECT_EQ(-1, sim_.startHttp());  // already serving
    EXPECT_EQ(port_, sim_.httpPort());
    EXPECT_EQ(-1, sim_.httpsPort());
    // The files cannot be loaded, so the start fails and the HTTPS slot stays empty.
    EXPECT_EQ(-1, sim_.startHttps("/nonexistent/cert.pem", "/nonexistent/key.pem"));
    sim_.stop();
    // The second call finds both slots empty and does nothing.
    sim_.stop();
    EXPECT_EQ(-1, sim_.httpPort());
    // Nobody listens on the old port any more, so there is no reply rather than an error status.
    EXPECT_FALSE(post("/a", "{}"));
}

// Runs the real program with pipes as its input and output: reads the port it prints, sends one
// request, then closes its input and expects a normal exit.
TEST(SimWrapper, RunsUntilStdinCloses) {
    int in[2], out[2];
    ASSERT_EQ(0, pipe(in));
    ASSERT_EQ(0, pipe(out));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child must not keep the writing end of its own input, or it would never see that input
    // close.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string exe = OPENAPI_SIM_EXE;
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--app-id"), const_cast<char*>("app"),
                    const_cast<char*>("--http-port"), const_cast<char*>("0"), nullptr};
    pid_t pid;
    ASSERT_EQ(0, posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ));
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    // With this copy closed, fgets below sees the end of the output if the child dies early,
    // instead of waiting forever.
    close(out[1]);
    char line[64] = {0};
    FILE* f = fdopen(out[0], "r");
    // Blocks until the program flushes its port line. That happens after the server has started,
    // so no retry is needed before connecting.
    ASSERT_NE(nullptr, fgets(line, sizeof(line), f));
    int port = 0;
    ASSERT_EQ(1, std::sscanf(line, "http %d", &port)) << line;
    httplib::Client c("127.0.0.1", port);
    // "{}" has no valid envelope, yet the reply is 404 and not a signature error, because an
    // unknown path keeps its status.
    auto res = c.Post("/openapi/accessToken", "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(404, res->status);  // no answers loaded
    close(in[1]);  // the wrapper ends when its input closes
    int status = -1;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    // 0 means that the program left its loop and stopped the simulator itself.
    EXPECT_EQ(0, WEXITSTATUS(status));
    fclose(f);
}

}  // namespace
