// The addresses the RTSP service loader's servers listen on. The record is
// copied whole, as 344 bytes, from the application's configuration value into
// the server configuration, so its layout is fixed: four NUL-terminated texts
// and a reserved tail. It ends every server configuration record.
#pragma once

#include <cstddef>

namespace Korvex {
namespace StreamApp {

struct ListenAddr {
    char addrv4[32];      // the RTSP server's IPv4 address
    char addrv6[128];     // the RTSP server's IPv6 address
    char sslAddrV4[32];   // the TLS RTSP server's IPv4 address
    char sslAddrV6[128];  // the TLS RTSP server's IPv6 address
    char reserved[24];
};

static_assert(sizeof(ListenAddr) == 344, "ListenAddr is copied as 344 bytes");
static_assert(offsetof(ListenAddr, addrv4) == 0, "ListenAddr layout");
static_assert(offsetof(ListenAddr, addrv6) == 32, "ListenAddr layout");
static_assert(offsetof(ListenAddr, sslAddrV4) == 160, "ListenAddr layout");
static_assert(offsetof(ListenAddr, sslAddrV6) == 192, "ListenAddr layout");
static_assert(offsetof(ListenAddr, reserved) == 320, "ListenAddr layout");

// Gives the record its start values: "0.0.0.0" for both IPv4 addresses, "::"
// for both IPv6 addresses, every other byte zero (all interfaces: the kit
// registers the server but does not start it). Returns the same record.
ListenAddr& initListenAddr(ListenAddr& addr);

}  // namespace StreamApp
}  // namespace Korvex
