// The option stores: every option number with its default, and the refusal
// of numbers that do not exist.
#include <gtest/gtest.h>

#include <string>

#include "p2p_tunnel/proxy_config.h"
#include "tunnel_log.h"

using namespace Korvex::Nyx;

namespace {

const int kNone = -1;

}  // namespace

TEST(ProxyClientConfig, EveryOptionNumber)
{
    const int expected[] = {
        1,        // 0 flag
        1280,     // 1 session MTU
        1,        // 2 flag
        1,        // 3 relay attempt
        4,        // 4
        0x80000,  // 5
        0x20000,  // 6
        0xFFFF,   // 7
        0x80000,  // 8
        1,        // 9 LAN attempt
        1,        // 10 link switch
        kNone,    // 11
        1,        // 12 flag
        kNone,    // 13
        kNone,    // 14
        kNone,    // 15
        kNone,    // 16
        0x80000,  // 17 relay receive buffer
        0x80000,  // 18 relay send queue
        kNone,    // 19
    };
    tunneltest::TunnelLog log;
    CProxyClientConfig config;
    for (unsigned option = 0; option < sizeof(expected) / sizeof(expected[0]); ++option) {
        EXPECT_EQ(config.getConfig(option), expected[option]) << option;
    }
    EXPECT_EQ(config.getConfig(0xFFFFFFFFu), kNone);
    EXPECT_EQ(log.count("Invalid option[11]."), 1);
    EXPECT_EQ(log.count("Invalid option[4294967295]."), 1);
    EXPECT_EQ(log.count("Invalid option["), 7);
}

TEST(ProxyServerConfig, OptionsOfTheDeviceSide)
{
    tunneltest::TunnelLog log;
    CProxyServerConfig config;
    // Flags read as 0 or 1.
    for (unsigned flag : {0u, 2u, 9u, 11u, 12u}) {
        const int v = config.getConfig(flag);
        EXPECT_TRUE(v == 0 || v == 1) << flag;
    }
    EXPECT_EQ(config.getConfig(1), 1280);
    EXPECT_GT(config.getConfig(5), 0);
    EXPECT_GT(config.getConfig(8), 0);
    for (unsigned value : {4u, 6u, 7u, 17u, 18u}) {
        EXPECT_GE(config.getConfig(value), 0) << value;
    }
    for (unsigned missing : {3u, 10u, 13u, 16u, 19u, 1000u}) {
        EXPECT_EQ(config.getConfig(missing), kNone) << missing;
    }
    EXPECT_TRUE(log.contains("Invalid option[3]."));
}
