// The "rtsp" console command: its usage text, the configuration dump, the
// trace filters, the frame-timing thresholds, the log level and the UDP
// send strategy, as an operator sees them on standard output.
#include "rtspsvr_console/rtsp_console.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "netautoadaptor/naa_console.h"
#include "rtspsvr_loader/server_options.h"
#include "rtspsvr_service/rtsp_service_loader.h"
#include "streamsvr/debugfilter.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_transport/frame_state.h"

using namespace Korvex;
using namespace Korvex::StreamApp;

namespace {

// What the command answers while it lives.
struct ConsoleText {
    // Grows with each piece the command writes, so an answer sent in several parts is compared as
    // one string.
    std::string text;
    ConsoleText()
    {
        // The callback holds this object's address, so a ConsoleText must stay where it was built:
        // text written after a copy would still go to the first one.
        setRtspConsoleOutput([this](const char* piece) { text += piece; });
    }
    // Takes the callback away before text is destroyed; otherwise the next command run without its
    // own ConsoleText would append to a dead string.
    ~ConsoleText() { setRtspConsoleOutput(nullptr); }
};

// Runs the command with these words after "rtsp"; its answer.
std::string run(CRtspServiceLoader& loader, std::vector<std::string> words)
{
    // The command takes writable char pointers. They point into words, which run owns by value;
    // for an empty word &w[0] is the terminating null, so "" arrives as an empty argument.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    // argv ends in a null pointer like the one main receives, but the count leaves it out: {"-s",
    // "vod"} gives 2, and no words give 0 with a valid argv.
    argv.push_back(nullptr);
    ConsoleText out;
    EXPECT_EQ(0, rtspConsoleCommand(loader, static_cast<int>(words.size()), argv.data()));
    return out.text;
}

// Returns the file half of the trace filter; the function half is read only because the getter
// fills both buffers. The filter is not part of a loader, so it carries over from one command to
// the next.
std::string fileFilter()
{
    char file[StreamSvr::DEBUG_FILTER_MAX];
    char function[StreamSvr::DEBUG_FILTER_MAX];
    StreamSvr::debugFilterGet(file, function);
    return file;
}

// Compared byte for byte: spelling, tabs and trailing blanks all count, and a change to the
// command's usage text has to be repeated here.
const char kUsage[] =
    "-----------------------------------------------------------------------------------------\n"
    "rtsp command usage:\n"
    "rtsp -p [file] [function] : Open file or funtion print \n"
    "rtsp -v                   : Show streamsvr and streamapp version  \n"
    "rtsp -s [stream]          : Open [stream] print, stream support "
    "[live][vod][evod][talksink][rlive][qmuti][client][onviffile] \n"
    "rtsp -l [level]           : Set log print level(Default level info, 1-open print, 2-debug, 4-info, 5-warn, "
    "6-error, 7-close print) \n"
    "rtsp -c                   : Dump rtsp config  \n"
    "rtsp -n [detail]          : Dump rtsp sessions, detail-1, dump detail url info \n"
    "rtsp -w [content] [direct]: Save stream file, content[cam/realmonitor?...] direct[/home]\n"
    "rtsp -b [choice]\t\t  : Begin or end save stream file, 1---begin, other---end\n"
    "rtsp -f [arg]             : eg: rtsp -f open:  opend fstat debug \n"
    "                                rtsp -f close: close fstat debug \n"
    "                                rtsp -f /home: directory[/home] will create a file to write fstat, "
    "directory[//] will close to write \n"
    "                                rtsp -f 20 20 40 40 50 60 0 40: set the threshold of fstat \n"
    "rtsp -u [config] \t\t  : Set RtspSvrConfigUdpSendStrategy(StrategyNone-0, StrategyUniform-1)\n";

// No words and one empty word both count as no option. With -v and -x the command still returns 0,
// which run checks, yet writes nothing to the console output.
TEST(RtspConsole, UsageWithoutAnOption)
{
    CRtspServiceLoader loader;
    EXPECT_EQ(kUsage, run(loader, {}));
    EXPECT_EQ(kUsage, run(loader, {""}));
    EXPECT_EQ("", run(loader, {"-v"}));
    EXPECT_EQ("", run(loader, {"-x", "1"}));
}

TEST(RtspConsole, ConfigurationDumpInOrderWithoutKeys)
{
    CRtspServiceLoader loader;
    RbnkEncryptInfo rbnk;
    rbnk.Level = 1;
    memcpy(rbnk.psk, "pskSecret123", 12);
    // The length must match the bytes copied, as memcpy adds no terminator here: "pskSecret123"
    // has 12 characters, and the dump is expected to print psklen=12.
    rbnk.psklen = 12;
    ASSERT_EQ(0, loader.setConfig(RtspSvrConfigRBNKEncrypt, &rbnk));
    TjmEncryptInfo tjm;
    tjm.enctype = 2;
    memcpy(tjm.encKey, "tjmKeyMaterial", 14);
    tjm.keyLen = 14;
    ASSERT_EQ(0, loader.setConfig(RtspSvrConfigTJMEncrypt, &tjm));
    const int32_t maxConns = 7;
    ASSERT_EQ(0, loader.setConfig(RtspSvrConfigMaxConns, &maxConns));
    const std::string dump = run(loader, {"-c"});
    EXPECT_EQ(std::string::npos, dump.find("pskSecret123")) << "a key is never shown";
    EXPECT_EQ(std::string::npos, dump.find("tjmKeyMaterial"));
    // Entries that end in a newline pin a value; the others stop before it and check only the
    // label and its place.
    const char* const order[] = {
        "RtspSvrConfigStartChannel: ",
        "RtspSvrConfigRBNKEncrypt : Level=1, Alg=3, keyType=3, psklen=12, dataUnvarnished=0 \n",
        "RtspSvrConfigTJMEncrypt : enctype=2, mediatype=0, offset=0, encLen=0, keyLen=14 \n",
        "RtspSvrConfigNeedRtcp     : 1 \n",
        "RtspSvrConfigTcpSndBufLen : ",
        "RtspSvrConfigTcpRcvBufLen : ",
        "RtspSvrConfigRtspAuthType        (None-0, Basic-1, Digest-2, Alter-3) : ",
        "RtspSvrConfigRtspOverHttpAuthType(None-0, Basic-1, Digest-2, Alter-3) : ",
        "RtspSvrConfigOnvifAuthType       (None-0, Basic-1, Digest-2, Alter-3) : ",
        "RtspSvrConfigRtspMsgProc   : empty(1) \n",
        "RtspSvrConfigRtspMsgPreProc: empty(1) \n",
        "RtspSvrConfigExtUrlMapProc : empty(1) \n",
        "RtspSvrConfigUdpSendStrategy(StrategyNone-0, StrategyUniform-1): 0 \n",
        "RtspSvrConfigOnvifPlaybackSdpProc: ",
        "RtspSvrConfigPlaybackBlock(NotUsed-0, Used-1):  ",
        "RtspSvrConfigSendFrameEventProc:   ",
        "RtspSvrConfigOnvifRecvInterval: ",
        "RtspSvrConfigSubcribeRtspState: ",
        "RtspSvrConfigChannelAuth         (Close-0, Unclose-else)    : ",
        "RtspSvrConfigAuthHookProc         : ",
        "m_time_zone                       : ",
        "RtspSvrConfigMaxConns             : 7 \n",
        "RtspSvrConfigAuthCreateProc       : empty(",
        "RtspSvrConfigKeepAliveSeconds     : ",
        "RtspSvrConfigSendKeepAliveEnable  : ",
        "mtu          \t\t\t          : ",
        "RtspSvrConfigStreamSendStrategy: \n \t\t\toptionStrategy            :\t",
        " \t\t\tpolicy                    : ",
        " \t\t\tmaxQueueDelay             : ",
        " \t\t\tmaxDataLength             : ",
        " \t\t\tthreshold                 : ",
        "RtspSvrConfigMediaFlowCalc streamtype:",
        "RtspSvrConfigUrlMapProc   : empty(",
        "RtspSvrConfigSrcTypeProc  : empty(",
        "RtspSvrConfigUrlParserProc: empty(",
        "RtspSvrConfigListenAddr       : \n \t\t\trtsp_svr                  : ",
        " \t\t\taddrv4                    : ",
        " \t\t\taddrv6                    : ",
        " \t\t\tsslAddrV4                 : ",
        " \t\t\tsslAddrV6                 : ",
        "sndbuf_len[0]:",
    };
    // Each search starts where the previous match ended, so a label that exists but comes too
    // early fails just as a missing one does.
    size_t at = 0;
    for (const char* line : order) {
        const size_t found = dump.find(line, at);
        ASSERT_NE(std::string::npos, found) << "missing or out of order: [" << line << "]\n" << dump;
        at = found + strlen(line);
    }
    // The whole dump of a loader with its defaults and these options.
    const char kGolden[] =
        "RtspSvrConfigStartChannel: 0 \n"
        "RtspSvrConfigRBNKEncrypt : Level=1, Alg=3, keyType=3, psklen=12, dataUnvarnished=0 \n"
        "RtspSvrConfigTJMEncrypt : enctype=2, mediatype=0, offset=0, encLen=0, keyLen=14 \n"
        "RtspSvrConfigNeedRtcp     : 1 \n"
        "RtspSvrConfigTcpSndBufLen : 0 \n"
        "RtspSvrConfigTcpRcvBufLen : 0 \n"
        "RtspSvrConfigRtspAuthType        (None-0, Basic-1, Digest-2, Alter-3) : 4 \n"
        "RtspSvrConfigRtspOverHttpAuthType(None-0, Basic-1, Digest-2, Alter-3) : 4 \n"
        "RtspSvrConfigOnvifAuthType       (None-0, Basic-1, Digest-2, Alter-3) : 4 \n"
        "RtspSvrConfigRtspMsgProc   : empty(1) \n"
        "RtspSvrConfigRtspMsgPreProc: empty(1) \n"
        "RtspSvrConfigExtUrlMapProc : empty(1) \n"
        "RtspSvrConfigUdpSendStrategy(StrategyNone-0, StrategyUniform-1): 0 \n"
        "RtspSvrConfigOnvifPlaybackSdpProc: (nil) \n"
        "RtspSvrConfigPlaybackBlock(NotUsed-0, Used-1):  1 \n"
        "RtspSvrConfigSendFrameEventProc:   0 \n"
        "RtspSvrConfigOnvifRecvInterval: -1 \n"
        "RtspSvrConfigSubcribeRtspState: 0 \n"
        "RtspSvrConfigChannelAuth         (Close-0, Unclose-else)    : 0 \n"
        "RtspSvrConfigAuthHookProc         : (nil) \n"
        "m_time_zone                       : 13 \n"
        "RtspSvrConfigMaxConns             : 7 \n"
        "RtspSvrConfigAuthCreateProc       : empty(1) \n"
        "RtspSvrConfigKeepAliveSeconds     : 60 \n"
        "RtspSvrConfigSendKeepAliveEnable  : 0 \n"
        "mtu          \t\t\t          : 1460 \n"
        "RtspSvrConfigStreamSendStrategy: \n"
        " \t\t\toptionStrategy            :\t1 \n"
        " \t\t\tpolicy                    : 0 \n"
        " \t\t\tmaxQueueDelay             : 0 \n"
        " \t\t\tmaxDataLength             : 8192 \n"
        " \t\t\tthreshold                 : 0 \n"
        "RtspSvrConfigMediaFlowCalc streamtype:0 \n"
        "RtspSvrConfigUrlMapProc   : empty(1) \n"
        "RtspSvrConfigSrcTypeProc  : empty(1) \n"
        "RtspSvrConfigUrlParserProc: empty(1) \n"
        "RtspSvrConfigListenAddr       : \n"
        " \t\t\trtsp_svr                  : (nil) \n"
        " \t\t\taddrv4                    : 0.0.0.0 \n"
        " \t\t\taddrv6                    : :: \n"
        " \t\t\tsslAddrV4                 : 0.0.0.0 \n"
        " \t\t\tsslAddrV6                 : :: \n"
        "sndbuf_len[0]:0\t\n";
    // Comes after the ordered search, whose ASSERT names the first label missing or misplaced.
    // This comparison then also pins the defaults, such as mtu 1460 and keep-alive 60.
    EXPECT_EQ(kGolden, dump);
}

TEST(RtspConsole, StreamNamesSetTheFileFilter)
{
    CRtspServiceLoader loader;
    EXPECT_EQ("stream = vod \n", run(loader, {"-s", "vod"}));
    EXPECT_EQ("local_vod_source", fileFilter());
    // The word is echoed whether or not it is known, so the answer alone proves no match. The
    // prefix vo is not taken for vod.
    EXPECT_EQ("stream = vo \n", run(loader, {"-s", "vo"}));
    EXPECT_EQ("local_vod_source", fileFilter()) << "not a stream name: nothing changes";
    // The option is accepted without its dash too, and the filter need not equal the stream name:
    // qmuti selects quick_multicast.
    EXPECT_EQ("stream = qmuti \n", run(loader, {"s", "qmuti"}));
    EXPECT_EQ("quick_multicast", fileFilter());
    EXPECT_TRUE(StreamSvr::debugFilterSelects("/src/quick_multicast.cpp", "any"));
    EXPECT_EQ("close stream print. \n", run(loader, {"-s"}));
    EXPECT_EQ("", fileFilter());

    // argc counts the option but not the word rtsp: -p, sessions and Korvex::A::f make 3. Each
    // argument gets its own line before the summary line that shows both.
    EXPECT_EQ("__FUNCTION__=Korvex::StreamApp::CRtspServiceLoader::onConsole, argc=3, \nDebugfile=sessions \n"
              "Debugproc=Korvex::A::f \nDebugfile=sessions, Debugproc=Korvex::A::f \n",
              run(loader, {"-p", "sessions", "Korvex::A::f"}));
    // With -p alone argc is 1, the lines per argument are absent, and the summary shows both
    // filters empty instead of the values set just above.
    EXPECT_EQ("__FUNCTION__=Korvex::StreamApp::CRtspServiceLoader::onConsole, argc=1, \nDebugfile=, Debugproc= \n",
              run(loader, {"-p"}));
}

TEST(RtspConsole, FrameTimingThresholds)
{
    CRtspServiceLoader loader;
    // Three values fill the first three thresholds and the remaining five become 0, so nothing
    // from an earlier command stays behind them.
    run(loader, {"-f", "5", "0", "7"});
    const StreamSvr::FrameStatSettings s = StreamSvr::framestate_settings();
    const float want[8] = {5, 0, 7, 0, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(want[i], s.thresholds[i]) << i;
    // A negative threshold is stored as 0, here -3 in the second place, while the seven others are
    // kept as given.
    run(loader, {"-f", "20", "-3", "40", "40", "50", "60", "0", "40"});
    const StreamSvr::FrameStatSettings t = StreamSvr::framestate_settings();
    const float want2[8] = {20, 0, 40, 40, 50, 60, 0, 40};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(want2[i], t.thresholds[i]) << i;
    run(loader, {"-f", "open"});
    EXPECT_TRUE(StreamSvr::framestate_is_on());
    run(loader, {"-f", "close"});
    EXPECT_FALSE(StreamSvr::framestate_is_on());
    // Too many arguments: nothing happens.
    run(loader, {"-f", "1", "2", "3", "4", "5", "6", "7", "8", "9"});
    // Nine values are one more than there are thresholds, and the command drops them all: the
    // first stays 20 from the earlier call instead of becoming 1.
    EXPECT_EQ(20, StreamSvr::framestate_settings().thresholds[0]);
    // The thresholds are kept outside the loader and would outlive this test, so all eight are put
    // back to 0.
    run(loader, {"-f", "0", "0", "0", "0", "0", "0", "0", "0"});
}

TEST(RtspConsole, LevelsAndUdpStrategy)
{
    CRtspServiceLoader loader;
    StreamSvr::CSvrLog* log = StreamSvr::CSvrLog::instance();
    // The logger is one shared instance, so its level is saved here and restored below. An ASSERT
    // failing in between would skip the restore; the EXPECT lines do not.
    const int before = log->getLevel();
    EXPECT_EQ("loglevel = 3. \n", run(loader, {"-l", "3"}));
    EXPECT_EQ(3, log->getLevel());
    EXPECT_EQ("open console print \n", run(loader, {"-l", "0"}));
    EXPECT_EQ("close console print \n", run(loader, {"-l", "9"}));
    EXPECT_EQ(3, log->getLevel()) << "0 and 9 only switch the console";
    log->setLevel(before);

    int32_t strategy = -1;
    EXPECT_EQ(" RtspSvrConfigUdpSendStrategy config StrategyUniform  config = 1 \n", run(loader, {"-u", "1"}));
    strategy = loader.options().record().RtspSvrConfigUdpSendStrategy;
    EXPECT_EQ(1, strategy);
    // 2 is refused by its message alone: the command still returns 0, as run expects, and the
    // record keeps the 1 set before.
    EXPECT_EQ(" RtspSvrConfigUdpSendStrategy error config = 2 (config must be 0 or 1) \n", run(loader, {"-u", "2"}));
    strategy = loader.options().record().RtspSvrConfigUdpSendStrategy;
    EXPECT_EQ(1, strategy) << "unchanged";
    EXPECT_EQ(" RtspSvrConfigUdpSendStrategy config StrategyNone  config = 0 \n", run(loader, {"-u", "0"}));
    strategy = loader.options().record().RtspSvrConfigUdpSendStrategy;
    EXPECT_EQ(0, strategy);
}

// Keeps what registerCmd was given, so that the test can call the command through proc the way a
// console would.
class FakeConsole : public Manager::IConsole {
public:
    void destroy() override {}
    Ravud::CVersion getVersion() const override { return Ravud::CVersion("FakeConsole", 1, 0, 0, "1", __DATE__); }
    bool registerCmd(const CommandProc& p, const char* n, const char* h) override
    {
        proc = p;
        name = n;
        help = h;
        return true;
    }
    bool unregisterCmd(const char*) override
    {
        // The name passed in is not compared, as this console holds one command at most; name and
        // help keep their last values.
        proc = CommandProc();
        return true;
    }
    CommandProc proc;
    std::string name;
    std::string help;
};

// Registers itself as a source of IConsole for as long as it lives, so the line where the test
// creates it is the point where a console becomes available.
class FakeConsoleFactory : public Manager::IConsole::IFactory {
public:
    FakeConsoleFactory() { registerFactory(Manager::IConsole::iid); }
    ~FakeConsoleFactory() override { unregisterFactory(Manager::IConsole::iid); }
    const char* getClassId() const override { return "Local"; }
    // Hands out the same member each time, so the test inspects the very console the command was
    // registered with. Ownership stays with the factory, which is why FakeConsole::destroy does
    // nothing.
    Manager::IConsole* instance() override { return &console; }
    FakeConsole console;
};

TEST(RtspConsole, RegisteredWithTheDeviceConsole)
{
    CRtspServiceLoader loader;
    EXPECT_FALSE(registerRtspConsoleCommand(loader)) << "no console yet";
    FakeConsoleFactory factory;
    ASSERT_TRUE(registerRtspConsoleCommand(loader));
    EXPECT_EQ("rtsp", factory.console.name);
    EXPECT_EQ("rtsp operate!", factory.console.help);
    char option[] = "-s";
    char value[] = "rlive";
    char* argv[] = {option, value, nullptr};
    {
        // Lives only in this block: at its end the destructor clears the callback, and the same
        // call below then runs with no output set.
        ConsoleText out;
        EXPECT_EQ(0, factory.console.proc(2, argv));
        EXPECT_EQ("stream = rlive \n", out.text);
    }
    // Without a place for its answers the command writes nothing on the
    // program's standard output.
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, factory.console.proc(2, argv));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ("remote_live_source", fileFilter());
    // Clears the file filter again, since it would otherwise stay set after this test.
    run(loader, {"-s"});
    EXPECT_TRUE(unregisterRtspConsoleCommand());
}

}  // namespace
