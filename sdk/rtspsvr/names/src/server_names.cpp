/*
 * Defines the shared name strings and tables, turns method and subtype numbers into names by
 * bounds-checked indexing, and keeps the quick multicast verbose flag. A static object registers
 * the debug command during loading; a call of that command then goes through the callback to the
 * setter, and quickMulticastVerbose reads the same atomic.
 */
#include "rtspsvr_names/server_names.h"

#include "varedovuradi/debug_command.h"

namespace Korvex {
namespace StreamApp {

// A const array at namespace scope has internal linkage by default. The extern declarations in the
// included header are what make these definitions visible to other units.
const char kCfgNameQos[] = "Qos";
const char kCfgNameRtsp[] = "RTSP";
const char kCfgNameEncode[] = "Encode";
const char kCfgNameMulticast[] = "Multicast";
const char kCfgNameMultiRtpAv[] = "MultiRTPAV";
const char kCfgNameMultiRtpKx[] = "MultiRTPKX";
const char kCfgNameRemoteChannel[] = "RemoteChannel";
const char kCfgNameRemoteDevice[] = "RemoteDevice";
const char kCfgNameNtp[] = "NTP";
const char kCfgNameNetAutoAdaptEncode[] = "NetAutoAdaptEncode";

const char* const kObservedConfigNames[kObservedConfigCount] = {
    kCfgNameRtsp, kCfgNameEncode, kCfgNameMulticast, kCfgNameNtp, kCfgNameRemoteChannel, kCfgNameNetAutoAdaptEncode,
};

// Row i must hold method number i, because rtspMethodName indexes the table and does not search
// the method field.
const RtspMethodName kRtspMethodTable[kRtspMethodCount] = {
    {0, "OPTIONS"}, {1, "DESCRIBE"}, {2, "ANNOUNCE"},      {3, "SETUP"},         {4, "PLAY"},    {5, "RECORD"},
    {6, "PAUSE"},   {7, "TEARDOWN"}, {8, "SET_PARAMETER"}, {9, "GET_PARAMETER"}, {10, "UNKNOWN"},
};

const char* const kStreamTypeNames[kStreamTypeCount] = {"Main", "Extra1", "Extra2", "Extra3", "Snapshot"};

const char kHttpMethodGet[] = "GET";
const char kHttpMethodPost[] = "POST";
const char kHttpSessionCookie[] = "x-sessioncookie: ";

const char kQuickMulticastDebugCommand[] = "QuickMulticastDebug";
const char kQuickMulticastDebugHelp[] = "调试打印开关(0-关闭，非零-开启)";

namespace {

std::atomic<int> g_quickMulticastVerbose{0};

void onQuickMulticastDebug(int value)
{
    setQuickMulticastVerbose(value);
}

// The commands exist as soon as the library is loaded.
struct RegisterServerCommandsAtLoad {
    RegisterServerCommandsAtLoad() { registerServerDebugCommands(); }
} g_registerServerCommandsAtLoad;

}  // namespace

const char* rtspMethodName(int method)
{
    if (method < 0 || method >= kRtspMethodCount) {
        return nullptr;
    }
    return kRtspMethodTable[method].name;
}

const char* streamTypeName(int subtype)
{
    if (subtype < 0 || subtype >= kStreamTypeCount) {
        return nullptr;
    }
    return kStreamTypeNames[subtype];
}

int registerServerDebugCommands()
{
    // Register answers 0 for a newly added command, which becomes a count of 1; any other answer
    // counts as nothing added.
    return VarEdovuradi::CR3Daemon::Register(&onQuickMulticastDebug, kQuickMulticastDebugCommand,
                                             kQuickMulticastDebugHelp) == 0
               ? 1
               : 0;
}

bool quickMulticastVerbose()
{
    // Relaxed order is enough because the flag publishes no other data.
    return g_quickMulticastVerbose.load(std::memory_order_relaxed) != 0;
}

void setQuickMulticastVerbose(int value)
{
    g_quickMulticastVerbose.store(value, std::memory_order_relaxed);
}

}  // namespace StreamApp
}  // namespace Korvex
