/*
 * Holds two fixed tables of numbered options, one for the client and one for the device side, and
 * answers lookups by number. The constructor copies a table's values into the store, and getConfig
 * reads them under the lock.
 */
#include "p2p_tunnel/proxy_config.h"

#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {

namespace {

// An option of kindNone does not exist for that side, and getConfig refuses it.
enum OptionKind { kindNone = 0, kindFlag = 1, kindInt = 2 };

typedef CNyxOptionStore::Option Option;

// The position in the table is the option number, so entries must not be moved or removed.
const Option kClientOptions[CNyxOptionStore::kOptionCount] = {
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
const Option kServerOptions[CNyxOptionStore::kOptionCount] = {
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

}  // namespace

// The table is kept for later checks of the kind, so it must outlive the store.
CNyxOptionStore::CNyxOptionStore(const Option (&table)[kOptionCount]) : m_table(table)
{
    Ravud::CPlainGuard guard(m_lock);
    for (int i = 0; i < kOptionCount; ++i) {
        // Flags are reduced to 0 or 1, so a flag given as 5 reads back as 1; numbers are kept as
        // they are.
        m_values[i] = table[i].kind == kindFlag ? (table[i].value != 0 ? 1 : 0) : table[i].value;
    }
}

// Returns -1 for an unknown number or an option this side lacks: 11 is refused for the client but
// reads 0 for the server. As the parameter is unsigned, a negative number turns into a large one
// and is refused too.
int CNyxOptionStore::getConfig(unsigned option)
{
    if (option >= static_cast<unsigned>(kOptionCount) || m_table[option].kind == kindNone) {
        NYX_LOG(nyxError, "Invalid option[%u].\r\n", option);
        return -1;
    }
    Ravud::CPlainGuard guard(m_lock);
    return m_values[option];
}

CProxyClientConfig::CProxyClientConfig() : CNyxOptionStore(kClientOptions) {}

CProxyServerConfig::CProxyServerConfig() : CNyxOptionStore(kServerOptions) {}

}  // namespace Nyx
}  // namespace Korvex
