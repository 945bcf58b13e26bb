#ifndef COMPONENT_ERRORS_H
#define COMPONENT_ERRORS_H

#include <cstdint>

namespace Korvex {
namespace Component {

// Last-error codes of the component framework (range 0x10030000..0x100300ff).
enum ComponentError : uint32_t {
    errInterfaceNotFound = 0x10030000,
    errClassNotFound = 0x10030001,
    errClientNotFound = 0x10030002,  // no client factory for the class prefix
    errClientNotExist = 0x10030003,  // the client factory made no client
    errNotLogin = 0x10030004,
    errTryingLogin = 0x10030005,
    errUserNameInvalid = 0x10030006,
    errPasswordInvalid = 0x10030007,
    errPeerBlocked = 0x10030008,
    errPeerInBlacklist = 0x10030009,
    errUserNameUsed = 0x1003000A,
    errTooManyConnections = 0x1003000B,
    errNoAuthority = 0x1003000C,
    errCreateObjectFailed = 0x1003000D,
    errGetInstanceFailed = 0x1003000E,
    errLoginChallenge = 0x1003000F,
    errNotSupported = 0x10030010,  // an operation this implementation lacks
    errUserOrPasswordInvalid = 0x10030015,
};

// Registers the texts of the codes above; once per process. Any thread.
void registerComponentErrors();

}  // namespace Component
}  // namespace Korvex

#endif
