// Reads the names from this unit's static initialiser, before main.
#include <string>

#include "rtspsvr_names/server_names.h"

namespace Korvex {
namespace StreamApp {

std::string g_earlyRtsp;
std::string g_earlyTeardown;
std::string g_earlySnapshot;
std::string g_earlyCookie;
const void* g_earlyRtspAddress = nullptr;

namespace {
struct EarlyReader {
    EarlyReader()
    {
        g_earlyRtsp = kCfgNameRtsp;
        g_earlyTeardown = kRtspMethodTable[7].name;
        g_earlySnapshot = kStreamTypeNames[4];
        g_earlyCookie = kHttpSessionCookie;
        g_earlyRtspAddress = kCfgNameRtsp;
    }
} g_earlyReader;
}  // namespace

}  // namespace StreamApp
}  // namespace Korvex
