/*
 * Carries out the operator's "rtsp" command. The console calls a plain function, which finds the
 * loader in a file-level pointer set at registration and passes the arguments on; the first letter
 * of the option then picks the action. Actions change the loader's configuration, the trace
 * filters, the log, the frame statistics or the stream saving, and the configuration dump reads
 * the loader's record and options. Answers are formatted in one place and go, under a mutex, to
 * the output function or to the server's log. Registration has to come first for console calls to
 * reach a loader.
 */
#include "rtspsvr_console/rtsp_console.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "netautoadaptor/naa_console.h"
#include "rtspsvr_loader/server_options.h"
#include "rtspsvr_service/rtsp_service_loader.h"
#include "rtspsvr_source/stream_source.h"
#include "rtspsvr_svrconfig/rtsp_svr_config.h"
#include "streamsvr/debugfilter.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_transport/frame_state.h"

namespace Korvex {
namespace StreamApp {

namespace {

// Guards g_output and is also held while the output function runs, so pieces of text from
// different threads never overlap.
std::mutex g_outputLock;
RtspConsoleOutput g_output;

// The command's answer goes where the application said; without a place,
// to the server's log.
__attribute__((format(printf, 1, 2))) void consolePrintf(const char* format, ...)
{
    // One call yields at most 1023 characters and vsnprintf cuts off the rest, so long answers
    // have to be split over several calls.
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // Taken only after the formatting is done. The mutex is not recursive: an output function that
    // printed through here again, or called setRtspConsoleOutput, would block on its own thread.
    std::lock_guard<std::mutex> guard(g_outputLock);
    if (g_output) {
        g_output(text);
    } else {
        SVR_INFO("%s", text);
    }
}

// Printed one entry per consolePrintf call, so each entry, not the whole text, has to fit that
// function's buffer. Adjacent literals without a comma between them form a single entry.
const char* const kUsage[] = {
    "-----------------------------------------------------------------------------------------\n",
    "rtsp command usage:\n",
    "rtsp -p [file] [function] : Open file or funtion print \n",
    "rtsp -v                   : Show streamsvr and streamapp version  \n",
    "rtsp -s [stream]          : Open [stream] print, stream support "
    "[live][vod][evod][talksink][rlive][qmuti][client][onviffile] \n",
    "rtsp -l [level]           : Set log print level(Default level info, 1-open print, 2-debug, 4-info, 5-warn, "
    "6-error, 7-close print) \n",
    "rtsp -c                   : Dump rtsp config  \n",
    "rtsp -n [detail]          : Dump rtsp sessions, detail-1, dump detail url info \n",
    "rtsp -w [content] [direct]: Save stream file, content[cam/realmonitor?...] direct[/home]\n",
    "rtsp -b [choice]\t\t  : Begin or end save stream file, 1---begin, other---end\n",
    "rtsp -f [arg]             : eg: rtsp -f open:  opend fstat debug \n",
    "                                rtsp -f close: close fstat debug \n",
    "                                rtsp -f /home: directory[/home] will create a file to write fstat, "
    "directory[//] will close to write \n",
    "                                rtsp -f 20 20 40 40 50 60 0 40: set the threshold of fstat \n",
    "rtsp -u [config] \t\t  : Set RtspSvrConfigUdpSendStrategy(StrategyNone-0, StrategyUniform-1)\n",
};

// The stream names of "-s" and the source files whose trace lines they open.
struct StreamFile {
    // Compared exactly and case-sensitively with the argument of "-s".
    const char* name;
    const char* file;
};
const StreamFile kStreamFiles[] = {
    {"live", "local_live_source"},   {"vod", "local_vod_source"},       {"talksink", "talk_sink"},
    {"evod", "encrypt_vod_source"},  {"rlive", "remote_live_source"},   {"qmuti", "quick_multicast"},
    {"client", "data_sink"},         {"onviffile", "onvif_file_source"},
};

// Not owned. The loader has to stay alive for as long as the console can still call the command.
CRtspServiceLoader* g_consoleLoader = nullptr;

// The console is given a plain function with no context argument, so the loader comes from
// g_consoleLoader. With no loader registered the command does nothing and returns 0.
int consoleEntry(int argc, char** argv)
{
    return g_consoleLoader != nullptr ? rtspConsoleCommand(*g_consoleLoader, argc, argv) : 0;
}

// Gives null for an argument that was not typed, which lets the options below test for a missing
// argument without looking at argc themselves.
const char* argAt(int argc, char** argv, int index)
{
    return argv != nullptr && index < argc ? argv[index] : nullptr;
}

// Gives the running server the record again (the option set to the value
// it has).
void handOverRecord(CRtspServiceLoader& loader)
{
    const int32_t strategy = loader.options().record().RtspSvrConfigUdpSendStrategy;
    loader.setConfig(RtspSvrConfigUdpSendStrategy, &strategy);
}

// P has to be the type that getConfig fills in for this option, since the address of a local P is
// handed over. The result is 1 for an empty callback, to match the "empty(%d)" lines of the dump.
template <class P>
int emptyOf(CRtspServiceLoader& loader, int option)
{
    P proc;
    loader.getConfig(option, &proc);
    return proc.empty() ? 1 : 0;
}

// A fixed text field that may lack its terminator.
std::string fieldText(const char* field, size_t size)
{
    // strnlen stops at the terminator or at the field's end, whichever comes first: a 4-byte field
    // holding "abcd" gives all four characters, one holding "ab" and a zero gives two.
    return std::string(field, strnlen(field, size));
}

}  // namespace

bool registerRtspConsoleCommand(CRtspServiceLoader& loader)
{
    Component::TComPtr<Manager::IConsole> console = Component::getComponentInstance<Manager::IConsole>();
    if (!console) {
        SVR_ERR("rtsp::consolePtr is NULL!\n");
        return false;
    }
    // Set before registerCmd, so a command that arrives as soon as it is registered already finds
    // its loader. A later registration with another loader replaces this one.
    g_consoleLoader = &loader;
    return console->registerCmd(Manager::IConsole::CommandProc(&consoleEntry), "rtsp", "rtsp operate!");
}

void setRtspConsoleOutput(RtspConsoleOutput output)
{
    // consolePrintf calls the function under the same lock, so once this returns the previous
    // output is no longer running and will not be called again.
    std::lock_guard<std::mutex> guard(g_outputLock);
    g_output = std::move(output);
}

bool unregisterRtspConsoleCommand()
{
    Component::TComPtr<Manager::IConsole> console = Component::getComponentInstance<Manager::IConsole>();
    // False both when there is no console component and when the console does not remove the
    // command.
    return console && console->unregisterCmd("rtsp");
}

int rtspConsoleCommand(CRtspServiceLoader& loader, int argc, char** argv)
{
    const char* option = argAt(argc, argv, 0);
    // No option, an empty one or a lone "-" prints the usage.
    if (argc <= 0 || option == nullptr || option[0] == '\0' || (option[0] == '-' && option[1] == '\0')) {
        for (const char* line : kUsage) {
            consolePrintf("%s", line);
        }
        return 0;
    }
    // Only the first letter after an optional dash counts, so "-c", "c" and "-config" all choose
    // the dump.
    const char letter = option[0] == '-' ? option[1] : option[0];
    const char* a1 = argAt(argc, argv, 1);
    const char* a2 = argAt(argc, argv, 2);
    switch (letter) {
    case 'b':
        // Only the number 1 begins saving; a missing argument or any other number ends it.
        CStreamSource::SetWriteOption(a1 != nullptr && atoi(a1) == 1);
        break;
    case 'c':
        dumpRtspConfig(loader);
        break;
    case 'f':
        // At most nine: the option itself plus eight thresholds.
        if (a1 == nullptr || argc < 2 || argc > 9) {
            break;
        }
        if (strcmp(a1, "open") == 0 || strcmp(a1, "close") == 0) {
            // The first argument tells framestate_config how to read the second: 0 for switching,
            // with null meaning close, 1 for a directory, 2 for the threshold list.
            StreamSvr::framestate_config(0, strcmp(a1, "open") == 0 ? "open" : nullptr);
            handOverRecord(loader);
        } else if (a1[0] == '/') {
            StreamSvr::framestate_config(1, a1);
        } else {
            std::string text;
            // Always builds eight fields joined by "|". Missing, zero, negative or non-numeric
            // arguments become "0": "-f 20 20 40" gives "20|20|40|0|0|0|0|0".
            for (int i = 0; i < 8; ++i) {
                const char* v = i < argc - 1 ? argv[i + 1] : nullptr;
                if (i > 0) text += "|";
                text += v != nullptr && atoi(v) > 0 ? v : "0";
            }
            StreamSvr::framestate_config(2, text.c_str());
        }
        break;
    case 'l': {
        // A missing or non-numeric level counts as 0 and so opens the console print. Values 2 to 6
        // set the log level and leave the console print as it is; 7 and above close it.
        const int level = a1 != nullptr ? atoi(a1) : 0;
        StreamSvr::CSvrLog* log = StreamSvr::CSvrLog::instance();
        if (level < 2) {
            consolePrintf("open console print \n");
            log->setConsoleOutput(true);
        } else if (level > 6) {
            consolePrintf("close console print \n");
            log->setConsoleOutput(false);
        } else {
            consolePrintf("loglevel = %d. \n", level);
            log->setLevel(level);
        }
        break;
    }
    case 'n':
        // The session dump belongs to the running server; nothing is
        // printed here without one.
        break;
    case 'p': {
        consolePrintf("__FUNCTION__=%s, argc=%d, \n", "Korvex::StreamApp::CRtspServiceLoader::onConsole", argc);
        if (a1 != nullptr) consolePrintf("Debugfile=%s \n", a1);
        if (a2 != nullptr) consolePrintf("Debugproc=%s \n", a2);
        // Sets both filters together, a missing argument going in as null. They are then read
        // back, so the last line shows what the filter holds rather than what was typed.
        StreamSvr::debugFilterSet(a1, a2);
        char file[StreamSvr::DEBUG_FILTER_MAX];
        char function[StreamSvr::DEBUG_FILTER_MAX];
        StreamSvr::debugFilterGet(file, function);
        consolePrintf("Debugfile=%s, Debugproc=%s \n", file, function);
        break;
    }
    case 's': {
        char file[StreamSvr::DEBUG_FILTER_MAX];
        char function[StreamSvr::DEBUG_FILTER_MAX];
        // debugFilterSet takes file and function together, so the current function is read first
        // and passed back; "-s" then changes only the file part.
        StreamSvr::debugFilterGet(file, function);
        if (a1 == nullptr) {
            consolePrintf("close stream print. \n");
            StreamSvr::debugFilterSet(nullptr, function);
            break;
        }
        consolePrintf("stream = %s \n", a1);
        // A name that is not in the table leaves the filter unchanged, although the name has
        // already been echoed.
        for (const StreamFile& s : kStreamFiles) {
            if (strcmp(a1, s.name) == 0) {
                StreamSvr::debugFilterSet(s.file, function);
                break;
            }
        }
        break;
    }
    case 'u': {
        if (a1 == nullptr) {
            break;
        }
        const int32_t value = atoi(a1);
        if (value == 0 || value == 1) {
            consolePrintf(value == 0 ? " RtspSvrConfigUdpSendStrategy config StrategyNone  config = %d \n"
                              : " RtspSvrConfigUdpSendStrategy config StrategyUniform  config = %d \n",
                   value);
            loader.setConfig(RtspSvrConfigUdpSendStrategy, &value);
        } else {
            consolePrintf(" RtspSvrConfigUdpSendStrategy error config = %d (config must be 0 or 1) \n", value);
            // The rejected value never reaches the configuration; the strategy already in the
            // record is applied again.
            handOverRecord(loader);
        }
        break;
    }
    case 'w':
        if (!CStreamSource::SetWriteConfig(a1, a2)) {
            // This message goes to the server's log, not to the console output.
            SVR_ERR("Args error\n");
        }
        break;
    default:
        break;
    }
    return 0;
}

void dumpRtspConfig(CRtspServiceLoader& loader)
{
    // A copy, so all the lines printed from r show the record as it was at one moment. The options
    // fetched with getConfig below are read separately.
    const RtspSvrConfig r = loader.options().record();
    // Given a start value, as are onvifSdp and frameEvent below, so that the dump prints something
    // defined even if getConfig does not fill it in.
    int32_t startChannel = 0;
    loader.getConfig(RtspSvrConfigStartChannel, &startChannel);
    RbnkEncryptInfo rbnk;
    loader.getConfig(RtspSvrConfigRBNKEncrypt, &rbnk);
    TjmEncryptInfo tjm;
    loader.getConfig(RtspSvrConfigTJMEncrypt, &tjm);
    OnvifPlaybackSdpProc onvifSdp = nullptr;
    loader.getConfig(RtspSvrConfigOnvifPlaybackSdpProc, &onvifSdp);
    SendFrameEventOption frameEvent{};
    loader.getConfig(RtspSvrConfigSendFrameEventProc, &frameEvent);

    consolePrintf("RtspSvrConfigStartChannel: %d \n", startChannel);
    // Lengths only: the keys themselves are never shown.
    consolePrintf("RtspSvrConfigRBNKEncrypt : Level=%d, Alg=%d, keyType=%d, psklen=%d, dataUnvarnished=%d \n", rbnk.Level,
           rbnk.Alg, rbnk.keyType, rbnk.psklen, rbnk.dataUnvarnished ? 1 : 0);
    consolePrintf("RtspSvrConfigTJMEncrypt : enctype=%d, mediatype=%d, offset=%u, encLen=%u, keyLen=%d \n", tjm.enctype,
           tjm.mediatype, static_cast<unsigned>(tjm.offset), tjm.encLen, tjm.keyLen);
    consolePrintf("RtspSvrConfigNeedRtcp     : %d \n", r.RtspSvrConfigNeedRtcp ? 1 : 0);
    consolePrintf("RtspSvrConfigTcpSndBufLen : %d \n", r.RtspSvrConfigTcpSndBufLen);
    consolePrintf("RtspSvrConfigTcpRcvBufLen : %d \n", r.RtspSvrConfigTcpRcvBufLen);
    consolePrintf("RtspSvrConfigRtspAuthType        (None-0, Basic-1, Digest-2, Alter-3) : %d \n",
           r.RtspSvrConfigRtspAuthType);
    consolePrintf("RtspSvrConfigRtspOverHttpAuthType(None-0, Basic-1, Digest-2, Alter-3) : %d \n",
           r.RtspSvrConfigRtspOverHttpAuthType);
    consolePrintf("RtspSvrConfigOnvifAuthType       (None-0, Basic-1, Digest-2, Alter-3) : %d \n",
           r.RtspSvrConfigOnvifAuthType);
    // Callbacks held as objects cannot be printed as an address, so these lines show 1 when none
    // is set and 0 when one is.
    consolePrintf("RtspSvrConfigRtspMsgProc   : empty(%d) \n", r.RtspSvrConfigRtspMsgProc.empty() ? 1 : 0);
    consolePrintf("RtspSvrConfigRtspMsgPreProc: empty(%d) \n", r.RtspSvrConfigRtspMsgPreProc.empty() ? 1 : 0);
    consolePrintf("RtspSvrConfigExtUrlMapProc : empty(%d) \n", emptyOf<UrlMapProc>(loader, RtspSvrConfigExtUrlMapProc));
    consolePrintf("RtspSvrConfigUdpSendStrategy(StrategyNone-0, StrategyUniform-1): %d \n", r.RtspSvrConfigUdpSendStrategy);
    consolePrintf("RtspSvrConfigOnvifPlaybackSdpProc: %p \n", reinterpret_cast<void*>(onvifSdp));
    consolePrintf("RtspSvrConfigPlaybackBlock(NotUsed-0, Used-1):  %d \n", r.RtspSvrConfigPlaybackBlock ? 1 : 0);
    consolePrintf("RtspSvrConfigSendFrameEventProc:   %d \n", frameEvent.flags);
    consolePrintf("RtspSvrConfigOnvifRecvInterval: %d \n", r.RtspSvrConfigOnvifRecvInterval);
    consolePrintf("RtspSvrConfigSubcribeRtspState: %#x \n", static_cast<unsigned>(r.RtspSvrConfigSubcribeRtspState));
    consolePrintf("RtspSvrConfigChannelAuth         (Close-0, Unclose-else)    : %d \n", r.RtspSvrConfigChannelAuth ? 1 : 0);
    consolePrintf("RtspSvrConfigAuthHookProc         : %p \n", reinterpret_cast<void*>(r.RtspSvrConfigAuthHookProc));
    consolePrintf("m_time_zone                       : %d \n", r.m_time_zone);
    consolePrintf("RtspSvrConfigMaxConns             : %d \n", r.RtspSvrConfigMaxConns);
    consolePrintf("RtspSvrConfigAuthCreateProc       : empty(%d) \n", r.RtspSvrConfigAuthCreateProc.empty() ? 1 : 0);
    consolePrintf("RtspSvrConfigKeepAliveSeconds     : %d \n", r.RtspSvrConfigKeepAliveSeconds);
    consolePrintf("RtspSvrConfigSendKeepAliveEnable  : %d \n", r.RtspSvrConfigSendKeepAliveEnable ? 1 : 0);
    consolePrintf("mtu          \t\t\t          : %d \n", r.mtu);
    // The five strategy values go out in a single call, so they reach the output function as one
    // piece of text.
    const StreamSendStrategy& s = r.RtspSvrConfigStreamSendStrategy;
    consolePrintf("RtspSvrConfigStreamSendStrategy: \n \t\t\toptionStrategy            :\t%d \n \t\t\tpolicy                    : "
           "%d \n \t\t\tmaxQueueDelay             : %d \n \t\t\tmaxDataLength             : %d \n \t\t\tthreshold     "
           "            : %d \n",
           s.optionStrategy, s.policy, s.maxQueueDelay, s.maxDataLength, s.threshold);
    consolePrintf("RtspSvrConfigMediaFlowCalc streamtype:%#x \n", static_cast<unsigned>(r.RtspSvrConfigMediaFlowCalc.streamTypes));
    consolePrintf("RtspSvrConfigUrlMapProc   : empty(%d) \n", r.RtspSvrConfigUrlMapProc.empty() ? 1 : 0);
    consolePrintf("RtspSvrConfigSrcTypeProc  : empty(%d) \n", r.RtspSvrConfigSrcTypeProc.empty() ? 1 : 0);
    consolePrintf("RtspSvrConfigUrlParserProc: empty(%d) \n", r.RtspSvrConfigUrlParserProc.empty() ? 1 : 0);
    const ListenAddr& a = r.RtspSvrConfigListenAddr;
    // The address fields may lack a terminator, so each goes through fieldText before "%s". The
    // temporary strings live until the call ends, which keeps their c_str() pointers valid.
    consolePrintf("RtspSvrConfigListenAddr       : \n \t\t\trtsp_svr                  : %p \n \t\t\taddrv4                    : "
           "%s \n \t\t\taddrv6                    : %s \n \t\t\tsslAddrV4                 : %s \n \t\t\tsslAddrV6     "
           "            : %s \n",
           static_cast<void*>(nullptr), fieldText(a.addrv4, sizeof(a.addrv4)).c_str(),
           fieldText(a.addrv6, sizeof(a.addrv6)).c_str(), fieldText(a.sslAddrV4, sizeof(a.sslAddrV4)).c_str(),
           fieldText(a.sslAddrV6, sizeof(a.sslAddrV6)).c_str());
    // Shows only the first entry of sndbuf_len.
    consolePrintf("sndbuf_len[%d]:%d\t\n", 0, r.sndbuf_len[0]);
}

}  // namespace StreamApp
}  // namespace Korvex
