#include "p2p_tunnel/proxy_config.h"

#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {

namespace {

enum OptionKind { kindNone = 0, kindFlag = 1, kindInt = 2 };

struct OptionDefault {
    OptionKind kind;
    int32_t value;
};

const int kOptionCount = 19;

const OptionDefault kClientOptions[kOptionCount] = {
    {kindFlag, 1},        // 0
    {kindInt, 1280},      // 1
    {kindFlag, 1},        // 2
    {kindFlag, 1},        // 3
    {kindInt, 4},         // 4
    {kindInt, 0x80000},   // 5
    {kindInt, 0x20000},   // 6
    {kindInt, 0xFFFF},    // 7
    {kindInt, 0x80000},   // 8
    {kindFlag, 1},        // 9
    {kindFlag, 1},        // 10
    {kindNone, 0},        // 11
    {kindFlag, 1},        // 12
    {kindNone, 0},        // 13
    {kindNone, 0},        // 14
    {kindNone, 0},        // 15
    {kindNone, 0},        // 16
    {kindInt, 0x80000},   // 17
    {kindInt, 0x80000},   // 18
};

// The device side is configured by the device; these are the client's
// values where the numbers meet, and off for flag 11.
const OptionDefault kServerOptions[kOptionCount] = {
    {kindFlag, 1},        // 0
    {kindInt, 1280},      // 1
    {kindFlag, 1},        // 2
    {kindNone, 0},        // 3
    {kindInt, 4},         // 4
    {kindInt, 0x80000},   // 5
    {kindInt, 0x20000},   // 6
    {kindInt, 0xFFFF},    // 7
    {kindInt, 0x80000},   // 8
    {kindFlag, 1},        // 9
    {kindNone, 0},        // 10
    {kindFlag, 0},        // 11
    {kindFlag, 1},        // 12
    {kindNone, 0},        // 13
    {kindNone, 0},        // 14
    {kindNone, 0},        // 15
    {kindNone, 0},        // 16
    {kindInt, 0x80000},   // 17
    {kindInt, 0x80000},   // 18
};

void setDefaults(const OptionDefault* table, int32_t* values)
{
    for (int i = 0; i < kOptionCount; ++i) {
        values[i] = table[i].kind == kindFlag ? (table[i].value != 0 ? 1 : 0) : table[i].value;
    }
}

bool optionExists(const OptionDefault* table, unsigned option)
{
    if (option >= static_cast<unsigned>(kOptionCount) || table[option].kind == kindNone) {
        NYX_LOG(nyxError, "Invalid option[%u].\r\n", option);
        return false;
    }
    return true;
}

}  // namespace

CProxyClientConfig::CProxyClientConfig()
{
    Ravud::CPlainGuard guard(m_lock);
    setDefaults(kClientOptions, m_values);
}

int CProxyClientConfig::getConfig(unsigned option)
{
    if (!optionExists(kClientOptions, option)) {
        return -1;
    }
    Ravud::CPlainGuard guard(m_lock);
    return m_values[option];
}

CProxyServerConfig::CProxyServerConfig()
{
    Ravud::CPlainGuard guard(m_lock);
    setDefaults(kServerOptions, m_values);
}

int CProxyServerConfig::getConfig(unsigned option)
{
    if (!optionExists(kServerOptions, option)) {
        return -1;
    }
    Ravud::CPlainGuard guard(m_lock);
    return m_values[option];
}

}  // namespace Nyx
}  // namespace Korvex
