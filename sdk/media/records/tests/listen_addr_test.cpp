#include "streamapp_records/listen_addr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace Korvex {
namespace StreamApp {
namespace {

// The image a server configuration starts with, byte for byte.
std::string expectedImage()
{
    std::string image;
    image += std::string("0.0.0.0") + std::string(25, '\0');
    image += std::string("::") + std::string(126, '\0');
    image += std::string("0.0.0.0") + std::string(25, '\0');
    image += std::string("::") + std::string(126, '\0');
    image += std::string(24, '\0');
    return image;
}

TEST(ListenAddrRecord, StartValuesOverwriteEveryByte) {
    ListenAddr addr;
    std::memset(&addr, 0xA5, sizeof(addr));  // garbage from an earlier use
    ListenAddr& same = initListenAddr(addr);
    EXPECT_EQ(&addr, &same);
    const std::string image(reinterpret_cast<const char*>(&addr), sizeof(addr));
    ASSERT_EQ(344u, image.size());
    EXPECT_EQ(expectedImage(), image);
}

TEST(ListenAddrRecord, CopiedWholeAsTheConfigurationValue) {
    // The server takes the application's record with one copy of 344 bytes.
    ListenAddr mine;
    initListenAddr(mine);
    std::strcpy(mine.addrv4, "127.0.0.1");
    std::strcpy(mine.sslAddrV6, "::1");
    unsigned char raw[sizeof(ListenAddr)];
    std::memcpy(raw, &mine, sizeof(raw));
    ListenAddr server;
    initListenAddr(server);
    std::memcpy(&server, raw, sizeof(server));
    EXPECT_STREQ("127.0.0.1", server.addrv4);
    EXPECT_STREQ("::", server.addrv6);
    EXPECT_STREQ("0.0.0.0", server.sslAddrV4);
    EXPECT_STREQ("::1", server.sslAddrV6);
    EXPECT_EQ(0, std::memcmp(&mine, &server, sizeof(server)));
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
