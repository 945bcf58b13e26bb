// The debug command registry and the trace switches.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/log_capture.h"
#include "varedovuradi/debug_command.h"

using namespace Korvex::VarEdovuradi;

namespace {

// Keeps the joined text and the size of each piece, so a test can check the output and how it was
// cut up.
struct Console {
    std::string text;
    std::vector<size_t> pieces;
    void onText(const char* t, size_t n) {
        text.append(t, n);
        pieces.push_back(n);
    }
};

void noop(int) {}

TEST(DebugCommand, TheLibraryCommandsAreThereAfterLoadAndSetTheirSwitch) {
    struct Case {
        const char* name;
        TraceKind kind;
    };
    // Ties each command name to the switch it has to drive. The spelling matters, mixed case
    // included, because lookups are exact.
    const Case cases[] = {{"threadpool", traceReactor},
                          {"mediastreamreceiver", traceReceiver},
                          {"streamsender", traceSender},
                          {"MediaBufferPrt", traceBuffer}};
    TFuncBox& box = CR3Daemon::Registry();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TFuncBox::Entry e;
        ASSERT_TRUE(box.Find(c.name, &e));
        EXPECT_FALSE(e.help.empty());
        // Needs the switch to be off at the start; the loop turns it off again for whatever runs
        // next.
        EXPECT_EQ(0, traceSwitch(c.kind));
        EXPECT_EQ(0, box.Call(c.name, 1));
        EXPECT_EQ(1, traceSwitch(c.kind));
        EXPECT_EQ(0, box.Call(c.name, 0));
        EXPECT_EQ(0, traceSwitch(c.kind));
    }
    EXPECT_TRUE(box.Find("varedovuradiversion", nullptr));
    EXPECT_EQ(-1, box.Call("nosuchcommand", 1));
    EXPECT_FALSE(box.Find("threadPool", nullptr)) << "names compare exactly";
}

TEST(DebugCommand, RegisteringTheCommandsAgainChangesNothing) {
    TFuncBox& box = CR3Daemon::Registry();
    const int before = box.Count();
    testsupport::LogCapture log;
    EXPECT_EQ(0, registerNetDebugCommands());
    // One refusal for each of the four switch commands and one for the version command, yet the
    // call as a whole still returns 0.
    EXPECT_EQ(5, log.count("TFuncBox::Register already exist!"));
    EXPECT_EQ(before, box.Count());
}

TEST(DebugCommand, RefusedRegistrations) {
    TFuncBox box;
    EXPECT_EQ(-1, box.Register(nullptr, "a", "help"));
    EXPECT_EQ(-1, box.Register(noop, nullptr, "help"));
    // A missing help text is accepted and takes the first slot, which is why the loop below starts
    // at 1 to fill the box exactly.
    EXPECT_EQ(0, box.Register(noop, "a", nullptr));
    for (int i = 1; i < TFuncBox::kCapacity; ++i)
        ASSERT_EQ(0, box.Register(noop, ("cmd" + std::to_string(i)).c_str(), "")) << i;
    EXPECT_EQ(TFuncBox::kCapacity, box.Count());
    // Opened after the box is full, so the count covers just the refused registration.
    testsupport::LogCapture log;
    EXPECT_EQ(-1, box.Register(noop, "one more", ""));
    EXPECT_EQ(1, log.count("CR3Daemon::Register func box full!"));
    EXPECT_EQ(TFuncBox::kCapacity, box.Count());
    EXPECT_FALSE(box.Find("one more", nullptr));
}

TEST(DebugCommand, VersionCommandPrintsTheBannerToTheConsole) {
    Console console;
    // The trace keeps a pointer to this local object, so it has to be detached before the test
    // returns.
    attachTraceConsole(TraceConsole(&Console::onText, &console));
    EXPECT_EQ(0, CR3Daemon::Registry().Call("varedovuradiversion", 0));
    detachTraceConsole();
    EXPECT_EQ("Korvex<VarEdovuradi> 1.0.0 | Nov  4 2016 15:09:29\r\n", console.text);
}

TEST(DebugCommand, TracePrintTurnsLineEndsIntoCrLfInPiecesOf4096) {
    Console console;
    // Sent before a console is attached; the exact comparison below would show it if it had been
    // kept.
    tracePrint("dropped: no console\n");
    attachTraceConsole(TraceConsole(&Console::onText, &console));
    // The lone '\n' gains a '\r', while the existing "\r\n" must not become "\r\r\n".
    tracePrint("a\nb\r\n%s", "c");
    EXPECT_EQ("a\r\nb\r\nc", console.text);
    tracePrint("%s", "");
    EXPECT_EQ(1u, console.pieces.size()) << "an empty text is not handed on";
    // Cleared in place: the attached pointer stays valid and no second attach is needed.
    console = Console();
    // 3000 line ends grow the text past one piece; the format buffer keeps
    // at most 4095 characters.
    std::string lines;
    for (int i = 0; i < 3000; ++i) lines += "\n";
    tracePrint("%s%s", lines.c_str(), std::string(2000, 'x').c_str());
    detachTraceConsole();
    ASSERT_GE(console.pieces.size(), 2u);
    for (size_t n : console.pieces) EXPECT_LE(n, 4096u);
    // Of 5000 characters 4095 survive formatting: 3000 line ends, doubled to 6000, and 1095 of the
    // 'x'. The total of 7095 needs at least two pieces.
    EXPECT_EQ(6000u + 1095u, console.text.size());
}

// Switches written by a console thread are read by working threads.
TEST(DebugCommand, SwitchesAreReadWhileTheyChange) {
    std::atomic<bool> stop{false};
    std::atomic<long> on{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!stop.load())
                if (traceOn(traceSender)) on++;
        });
    // Alternates 1, 0, 1, 0; the last round has i = 1999 and writes 0, which the final check
    // relies on. How often the readers saw the switch on depends on timing, so that is not
    // checked.
    for (int i = 0; i < 2000; ++i) CR3Daemon::Registry().Call("streamsender", (i + 1) % 2);
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(0, traceSwitch(traceSender));
}

}  // namespace
