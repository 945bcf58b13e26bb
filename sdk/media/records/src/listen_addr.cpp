#include "streamapp_records/listen_addr.h"

#include <cstring>

namespace Korvex {
namespace StreamApp {

namespace {

// The whole field is cleared first, so the bytes after the text are zero
// whatever the record held: the record is compared and copied byte for byte.
template <size_t N>
void setField(char (&field)[N], const char* text)
{
    std::memset(field, 0, N);
    const size_t length = std::strlen(text);
    std::memcpy(field, text, length < N ? length : N - 1);
}

}  // namespace

ListenAddr& initListenAddr(ListenAddr& addr)
{
    setField(addr.addrv4, "0.0.0.0");
    setField(addr.addrv6, "::");
    setField(addr.sslAddrV4, "0.0.0.0");
    setField(addr.sslAddrV6, "::");
    std::memset(addr.reserved, 0, sizeof(addr.reserved));
    return addr;
}

}  // namespace StreamApp
}  // namespace Korvex
