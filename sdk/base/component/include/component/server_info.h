#ifndef COMPONENT_SERVER_INFO_H
#define COMPONENT_SERVER_INFO_H

#include <cstdint>

namespace Korvex {
namespace Component {

// Where a component's implementation lives. Texts may be null (read as the
// empty text); the framework copies what it keeps. Fields the framework
// neither interprets nor names are passed through for the client classes.
struct ServerInfo {
    const char* address = nullptr;
    int32_t port = 0;
    const char* userName = nullptr;
    const char* password = nullptr;
    const char* text5 = nullptr;
    uint8_t loginType = 0;  // 3: LDAP login
    uint8_t flag7 = 0;
    uint16_t value8 = 0;  // neither kept nor compared
    const char* protocol = nullptr;
    const char* text10 = nullptr;
    const char* text11 = nullptr;
    const char* text12 = nullptr;  // kept, not compared
    int32_t value13 = 0;
    const char* text14 = nullptr;
    uint8_t transport = 0;  // 0 TCP, 1 UDP
    int32_t rtspPort = 0;   // 0 means 554
    int32_t value17 = 0;    // kept, not compared
    const char* text18 = nullptr;
    const char* text19 = nullptr;
    const char* text20 = nullptr;  // kept, not compared
    uint8_t reserved[64] = {};
};

// The built-in default record. Passing exactly this object (not an equal
// copy) asks for a local implementation.
const ServerInfo& defaultServerInfo();

}  // namespace Component
}  // namespace Korvex

#endif
