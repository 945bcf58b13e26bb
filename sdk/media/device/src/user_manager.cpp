/*
 * Carries login fields between UserLoginInfo and the framework's ServerInfo, and gives the rights
 * check a fallback that refuses. The two conversions mirror each other field by field, so a
 * changed mapping must be changed in both, or a login loses or swaps fields on the way.
 */
#include "devicecomponents/user_manager.h"

#include "infra/error.h"

namespace Korvex {
namespace Manager {

bool IUserManager::checkAuthorityString(const char*)
{
    // A component without its own check grants no right at all.
    Ravud::setLastError(Component::errNotSupported);
    return false;
}

Component::ServerInfo toServerInfo(const UserLoginInfo& login)
{
    // Only pointers are assigned, so the login's strings must outlive the returned record.
    Component::ServerInfo server;
    server.userName = login.userName;
    server.password = login.password;
    server.text5 = login.random;
    server.loginType = login.loginType;
    server.protocol = login.protocol;
    server.text10 = login.clientType;
    server.text11 = login.clientIp;
    server.text14 = login.authorityInfo;
    server.text18 = login.authMethod;
    return server;
}

UserLoginInfo fromServerInfo(const Component::ServerInfo& server)
{
    UserLoginInfo login;
    login.userName = server.userName;
    login.password = server.password;
    login.random = server.text5;
    login.loginType = server.loginType;
    login.protocol = server.protocol;
    login.clientType = server.text10;
    login.clientIp = server.text11;
    login.authorityInfo = server.text14;
    login.authMethod = server.text18;
    return login;
}

}  // namespace Manager
}  // namespace Korvex
