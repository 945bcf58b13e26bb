// The device's user manager, as the RTSP server's authentication reaches
// it. A lookup with a ServerInfo that carries a client's credentials makes
// the component framework log that client in first (a client class of the
// prefix "Local"); a failed login yields no instance, and the last error
// tells why (errDeviceNotInitialised when the device has no users yet).
// The returned pointer's client is the logged-in user whose rights
// checkAuthorityString reads.
#ifndef DEVICECOMPONENTS_USER_MANAGER_H
#define DEVICECOMPONENTS_USER_MANAGER_H

#include "component/component.h"

namespace Korvex {
namespace Manager {

class IUserManager : public Component::IUnknown {
public:
    static constexpr const char* iid = "UserManager";
    // Class ids: device accounts, and the accounts of the ONVIF entry.
    static constexpr const char* kDeviceAccounts = "Local";
    static constexpr const char* kOnvifAccounts = "Local.SHA-1";
    // The last error of a login refused because the device is not set up.
    enum { errDeviceNotInitialised = 0x10030016 };

    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IUserManager* instance() = 0;
    };

    // Whether the calling thread's current client holds the right
    // ("Monitor_01", "Replay_04", ...).
    virtual bool checkAuthorityString(const char* right);
};

// Where a login's fields travel in the framework's ServerInfo (the fields
// the framework leaves to the client classes).
struct UserLoginInfo {
    const char* userName = nullptr;
    // Basic: the password as presented; Digest: the client's response.
    const char* password = nullptr;
    const char* random = nullptr;  // Digest: the server's nonce
    uint8_t loginType = 0;         // 3: LDAP
    const char* clientType = nullptr;
    const char* clientIp = nullptr;
    const char* protocol = nullptr;  // "Onvif" for ONVIF accounts
    // Digest: what follows the nonce in the response's hash input.
    const char* authorityInfo = nullptr;
    const char* authMethod = nullptr;  // "Plain" or "HttpDigest"
};

// Both directions of that mapping; texts are not copied.
Component::ServerInfo toServerInfo(const UserLoginInfo& login);
UserLoginInfo fromServerInfo(const Component::ServerInfo& server);

}  // namespace Manager
}  // namespace Korvex

#endif
