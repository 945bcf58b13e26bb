// The child process helper: output lines awaited, ports read from them, exit
// codes, and a stop that ends a child that ignores its input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"

namespace {

using testsupport::ChildProcess;

TEST(ChildProcess, ReadsTheLineThatHoldsTheText)
{
    ChildProcess p;
    // The awaited line goes to stderr, the stream asked for here, while the other two go to
    // stdout.
    ASSERT_TRUE(p.start({"sh", "-c", "echo starting; echo 'listening on AF=2 127.0.0.1:40123' >&2; echo done"},
                        ChildProcess::kStderr));
    const std::string line = p.readUntil("listening on");
    EXPECT_EQ("listening on AF=2 127.0.0.1:40123", line);
    // The line holds other digits, in AF=2 and the address, so this shows that the number at the
    // end is the one taken.
    EXPECT_EQ(40123, testsupport::portInLine(line));
    EXPECT_EQ(0, p.wait());
}

TEST(ChildProcess, OutputThatEndsWithoutTheTextGivesEmpty)
{
    ChildProcess p;
    ASSERT_TRUE(p.start({"sh", "-c", "printf 'port 5'; exit 3"}));
    EXPECT_EQ("", p.readUntil("port "));  // no line end: never a whole line
    // The unfinished line is not lost: output() still holds it.
    EXPECT_EQ("port 5", p.output());
    EXPECT_EQ(3, p.wait());
}

TEST(ChildProcess, InputReachesTheChildAndStopEndsIt)
{
    ChildProcess echo;
    ASSERT_TRUE(echo.start({"cat"}, ChildProcess::kStdout, true));
    ASSERT_TRUE(echo.writeInput("port 8554\n"));
    EXPECT_EQ(8554, testsupport::portInLine(echo.readUntil("port")));
    // cat runs until its input ends, so without this the wait below would not see it exit.
    echo.closeInput();
    EXPECT_EQ(0, echo.wait());

    ChildProcess stubborn;
    ASSERT_TRUE(stubborn.start({"sleep", "600"}));
    // The child sleeps far longer than 1 ms, so the wait times out with -1 and leaves it running
    // for stop to end.
    EXPECT_EQ(-1, stubborn.wait(std::chrono::milliseconds(1)));
    stubborn.stop();
    EXPECT_FALSE(stubborn.running());
}

TEST(ChildProcess, MissingProgramExits127)
{
    EXPECT_FALSE(testsupport::haveProgram("qz-no-such-program"));
    EXPECT_TRUE(testsupport::haveProgram("sh"));
    ChildProcess p;
    // start succeeds even though the program does not exist. The failure shows up as exit code
    // 127, the code shells use for a command not found.
    ASSERT_TRUE(p.start({"qz-no-such-program"}));
    EXPECT_EQ(127, p.wait());
}

TEST(PortInLine, Table)
{
    // 0 stands for no usable port: no number, an empty line, or a value above 65535 such as 65536.
    // The IPv6 row shows that the digits and colons of the address are not taken for the port.
    const struct {
        const char* line;
        int port;
    } cases[] = {
        {"port 8554", 8554}, {"listening on AF=10 [0000:0000:0000:0000:0000:0000:0000:0001]:39999", 39999},
        {"http 0", 0},       {"port 65536", 0}, {"no number", 0}, {"port 123456", 0}, {"", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.port, testsupport::portInLine(c.line)) << c.line;
    }
}

TEST(Wait, CounterAndGateWakeWaiters)
{
    testsupport::Counter counter;
    testsupport::Gate gate;
    std::atomic<bool> passed{false};
    std::thread t([&] {
        counter.add();
        passed = gate.wait();
        counter.add();
    });
    EXPECT_TRUE(counter.waitFor(1));
    // Waits until the thread is held at the gate. Its second add comes after the gate, so the
    // value of 1 checked next cannot change before open.
    EXPECT_TRUE(gate.waitForWaiters(1));
    EXPECT_EQ(1, counter.value());
    gate.open();
    EXPECT_TRUE(counter.waitFor(2));
    t.join();
    EXPECT_TRUE(passed);
    // No third add ever comes, so this returns false by running out of time, as does the last
    // waitUntil.
    EXPECT_FALSE(counter.waitFor(3, std::chrono::milliseconds(1)));
    EXPECT_TRUE(testsupport::waitUntil([&] { return counter.value() == 2; }));
    EXPECT_FALSE(testsupport::waitUntil([] { return false; }, 1));
}

}  // namespace

// A missing peer skips on a developer's machine and fails under CI. The test
// runs itself in a child (QZ_PEER_PROBE set), once with each environment,
// where it meets the missing peer.
TEST(PeerRequired, AMissingPeerSkipsOutsideCiAndFailsUnderIt)
{
    // This branch runs in the child. The variable also keeps the child from starting children of
    // its own. The failure after the macro is reached only if the macro does not leave the test,
    // and the parent looks for its text.
    if (std::getenv("QZ_PEER_PROBE") != nullptr) {
        QZ_SKIP_WITHOUT_PEER("probe peer " << 7 << " not installed");
        ADD_FAILURE() << "ran past the skip";
        return;
    }
    // CI=false counts like an unset CI. A skipped test still lets the gtest program exit with 0,
    // while a failed one makes it exit with 1.
    const struct {
        const char* ci;  // nullptr: unset
        int exitCode;
        const char* seen;
    } cases[] = {
        {nullptr, 0, "[  SKIPPED ]"},
        {"false", 0, "[  SKIPPED ]"},
        {"true", 1, "peer missing (CI=true): probe peer 7 not installed"},
        {"1", 1, "peer missing (CI=1): probe peer 7 not installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ci != nullptr ? c.ci : "unset");
        // Removes an inherited CI first, so the unset case holds even when the parent itself runs
        // under CI.
        std::vector<std::string> argv = {"env", "-u", "CI", "QZ_PEER_PROBE=1"};
        if (c.ci != nullptr) argv.push_back(std::string("CI=") + c.ci);
        // Names the parent's pid because env opens this path, and /proc/self/exe would there mean
        // env itself. The filter limits the child to this one test.
        argv.insert(argv.end(), {"/proc/" + std::to_string(getpid()) + "/exe",
                                 "--gtest_filter=PeerRequired.AMissingPeerSkipsOutsideCiAndFailsUnderIt"});
        ChildProcess p;
        ASSERT_TRUE(p.start(argv));
        // Since the text does not occur, this reads until the output ends, so output() is complete
        // for the checks below.
        p.readUntil("a line that never comes: read to the end");
        EXPECT_EQ(c.exitCode, p.wait());
        EXPECT_NE(p.output().find(c.seen), std::string::npos) << p.output();
        EXPECT_EQ(p.output().find("ran past the skip"), std::string::npos) << p.output();
    }
}
