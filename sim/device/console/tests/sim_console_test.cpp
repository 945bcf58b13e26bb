// The simulated device's console, and the device simulator taking the "rtsp"
// command on its standard input.
#include "devicesim_console/sim_console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/process.h"

namespace {

// Checks that a console line is split into words and handed to the procedure registered for its
// first word, in-process and then through the standard input of a simulator child process. The
// recorder copies the words of each call, so the first test can compare them after the calls have
// returned. It answers 7, which tells a command's own result from the 0 of a blank line and the -1
// of an unknown command.
struct Recorder {
    std::vector<std::vector<std::string>> calls;
    int onCommand(int argc, char** argv)
    {
        std::vector<std::string> words;
        for (int i = 0; i < argc; ++i) words.push_back(argv[i]);
        // The argument array ends in a null pointer that argc does not count, as main's does.
        EXPECT_EQ(nullptr, argv[argc]);
        calls.push_back(words);
        return 7;
    }
};

TEST(SimConsole, LinesRunTheirCommands)
{
    qzsim::SimConsole console;
    Recorder r;
    ASSERT_TRUE(console.registerCmd(Korvex::Manager::IConsole::CommandProc(&Recorder::onCommand, &r), "rtsp", "h"));
    EXPECT_FALSE(console.registerCmd(Korvex::Manager::IConsole::CommandProc(), "x", "h"));
    EXPECT_EQ(7, console.run("rtsp -f 5 0 7"));
    EXPECT_EQ(7, console.run("  rtsp\t "));
    EXPECT_EQ(0, console.run("   "));
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, console.run("nosuch -c"));
    EXPECT_EQ("unknown command: nosuch\n", testing::internal::GetCapturedStdout());
    // Only the two rtsp lines count: the blank and the unknown one must not reach the recorder.
    ASSERT_EQ(2u, r.calls.size());
    EXPECT_EQ((std::vector<std::string>{"-f", "5", "0", "7"}), r.calls[0]);
    EXPECT_TRUE(r.calls[1].empty());
    // Found through the component registry while it lives.
    auto found = Korvex::Component::getComponentInstance<Korvex::Manager::IConsole>();
    EXPECT_EQ(&console, found.get());
    EXPECT_TRUE(console.unregisterCmd("rtsp"));
    EXPECT_EQ(-1, console.run("rtsp -c"));
}

TEST(DeviceSimulatorConsole, RtspCommandOnStandardInput)
{
    testsupport::ChildProcess sim;
    ASSERT_TRUE(sim.start({QZ_DEVICE_SIM, "--port", "0"}, testsupport::ChildProcess::kStdout, true));
    ASSERT_NE("", sim.readUntil("port ")) << sim.output();
    ASSERT_TRUE(sim.writeInput("rtsp -s vod\nrtsp -u 2\nrtsp -c\nrtsp\n"));
    // The bare command is written last, so its usage text shows that the earlier commands have
    // been handled.
    ASSERT_NE("", sim.readUntil("rtsp -u [config]")) << sim.output();
    const std::string out = sim.output();
    // End of input is what the simulator is expected to exit on, with status 0.
    sim.closeInput();
    EXPECT_EQ(0, sim.wait());
    EXPECT_NE(std::string::npos, out.find("stream = vod \n")) << out;
    EXPECT_NE(std::string::npos, out.find(" RtspSvrConfigUdpSendStrategy error config = 2 (config must be 0 or 1) \n"));
    const size_t dump = out.find("RtspSvrConfigStartChannel: 0 \n");
    ASSERT_NE(std::string::npos, dump) << out;
    EXPECT_NE(std::string::npos, out.find("sndbuf_len[0]:", dump));
    EXPECT_NE(std::string::npos, out.find("rtsp command usage:\n", dump)) << "the bare command prints its usage";
}

}  // namespace
