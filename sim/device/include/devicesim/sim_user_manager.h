// The device's user manager for the server's tests: a "Local" login client
// and the "UserManager" components of device and ONVIF accounts. It keeps
// per user the digest of "user:realm:password" (never the password), the
// rights, and the account kind; logins check Basic passwords and Digest
// responses against that digest in constant time. LDAP logins are refused
// (there is no directory here). Registering while another instance lives
// replaces it.
#ifndef DEVICESIM_SIM_USER_MANAGER_H
#define DEVICESIM_SIM_USER_MANAGER_H

#include <memory>
#include <string>
#include <vector>

namespace qzsim {

class SimUserManager {
public:
    // realm: the realm of the Digest challenges ("Login to " and the device
    // text), which the stored digests are made with.
    explicit SimUserManager(const std::string& realm);
    ~SimUserManager();
    SimUserManager(const SimUserManager&) = delete;
    SimUserManager& operator=(const SimUserManager&) = delete;

    // Adds or replaces a user; onvif selects the ONVIF accounts.
    void addUser(const std::string& name, const std::string& password,
                 const std::vector<std::string>& rights, bool onvif = false);
    void removeUser(const std::string& name, bool onvif = false);
    // A device without users set up refuses every login with the last error
    // 0x10030016.
    void setInitialised(bool initialised);

    int loginCount() const;        // successful logins
    int failedLoginCount() const;  // refused logins
    // The rights asked of checkAuthorityString, in order.
    std::vector<std::string> rightsAsked() const;
    // Logged-in clients still listed.
    int liveClients() const;

    // Lower-case hex MD5 of "user:realm:password".
    static std::string ha1(const std::string& user, const std::string& realm, const std::string& password);

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

}  // namespace qzsim

#endif
