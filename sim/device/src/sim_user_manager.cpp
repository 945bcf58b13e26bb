/*
 * Answers logins and rights questions from accounts held in memory, in separate tables for device
 * and ONVIF users. Constructing SimUserManager publishes its Impl and registers factories for
 * clients and for the two manager class ids. A client made by the factory looks up the published
 * Impl at each login or logout, and a successful login ties its id to a user. Later rights
 * questions go from the current client's id to that user's account, with one mutex guarding
 * accounts, logins and counters.
 */
#include "devicesim/sim_user_manager.h"

#include <atomic>
#include <map>
#include <mutex>

#include "component/client.h"
#include "component/errors.h"
#include "devicecomponents/user_manager.h"
#include "infra/error.h"
#include "infra/md5.h"
#include "infra/secret_compare.h"

namespace qzsim {

using namespace Korvex;

namespace {

std::string md5Hex(const std::string& text)
{
    // The digest fills all 32 characters with no room for a terminator, so the string is built
    // with an explicit length.
    Utils::CMd5 md5;
    md5.update(text.data(), text.size());
    char hex[32];
    md5.hex(hex);
    return std::string(hex, sizeof(hex));
}

// Building a std::string from null is undefined, so the C strings of a login pass through here
// first.
std::string orEmpty(const char* s)
{
    return s != nullptr ? s : "";
}

}  // namespace

// Holds the digest of user, realm and password instead of the password, which is enough for both
// ways of logging in.
struct SimAccount {
    std::string ha1;
    std::vector<std::string> rights;
};

struct SimUserManager::Impl {
    std::string realm;
    mutable std::mutex lock;
    std::map<std::string, SimAccount> device;
    std::map<std::string, SimAccount> onvif;
    bool initialised = true;
    int logins = 0;
    int failed = 0;
    // Every right asked for, in order and with repeats, whether granted or not.
    std::vector<std::string> asked;
    // client id -> (onvif accounts, user)
    std::map<int, std::pair<bool, std::string>> loggedIn;

    // The login of one client; the last error on refusal.
    bool login(int id, const Manager::UserLoginInfo& info)
    {
        // Taken here for check() as well, which must not lock again because the mutex is not
        // recursive.
        std::lock_guard<std::mutex> guard(lock);
        const bool ok = check(info);
        ++(ok ? logins : failed);
        if (ok) {
            // Records which table the user came from, since the same name may exist in both.
            loggedIn[id] = std::make_pair(orEmpty(info.protocol) == "Onvif", orEmpty(info.userName));
        }
        return ok;
    }

    // Expects the lock to be held. Sets the last error on each path that returns false.
    bool check(const Manager::UserLoginInfo& info)
    {
        if (!initialised) {
            Ravud::setLastError(Manager::IUserManager::errDeviceNotInitialised);
            return false;
        }
        // Refused before any account is looked up, whatever the credentials.
        if (info.loginType == 3) {
            Ravud::setLastError(Component::errUserOrPasswordInvalid);
            return false;
        }
        const std::map<std::string, SimAccount>& table = orEmpty(info.protocol) == "Onvif" ? onvif : device;
        const auto found = table.find(orEmpty(info.userName));
        // An unknown name gives the same error as a wrong password, so the caller cannot tell them
        // apart.
        if (found == table.end()) {
            Ravud::setLastError(Component::errUserOrPasswordInvalid);
            return false;
        }
        const std::string method = orEmpty(info.authMethod);
        // Stays false for any method other than the two below.
        bool ok = false;
        if (method == "Plain") {
            ok = Utils::secretsEqual(ha1(found->first, realm, orEmpty(info.password)), found->second.ha1);
        } else if (method == "HttpDigest") {
            // The expected response is the MD5 of ha1:random:authorityInfo, so authorityInfo has
            // to bring the whole rest of the digest input, inner colons included. The password
            // field carries the client's response.
            const std::string expected =
                md5Hex(found->second.ha1 + ":" + orEmpty(info.random) + ":" + orEmpty(info.authorityInfo));
            std::string response = orEmpty(info.password);
            // Hex digits may arrive in upper case; they are lowered because the comparison is by
            // character.
            for (char& c : response) {
                if (c >= 'A' && c <= 'F') {
                    c = static_cast<char>(c - 'A' + 'a');
                }
            }
            ok = Utils::secretsEqual(expected, response);
        }
        if (!ok) {
            Ravud::setLastError(Component::errUserOrPasswordInvalid);
        }
        return ok;
    }

    // Erasing an unknown id does nothing, so logging out twice is harmless.
    void logout(int id)
    {
        std::lock_guard<std::mutex> guard(lock);
        loggedIn.erase(id);
    }

    // The account is looked up at each question, so changed rights or a removed user take effect
    // at once for clients already logged in.
    bool hasRight(int id, const char* right)
    {
        std::lock_guard<std::mutex> guard(lock);
        asked.push_back(orEmpty(right));
        const auto user = loggedIn.find(id);
        if (user == loggedIn.end()) {
            return false;
        }
        const std::map<std::string, SimAccount>& table = user->second.first ? onvif : device;
        const auto found = table.find(user->second.second);
        if (found == table.end()) {
            return false;
        }
        for (const std::string& r : found->second.rights) {
            if (r == orEmpty(right)) {
                return true;
            }
        }
        return false;
    }

    // Clients may outlive the manager in the framework's list (a refused
    // login's client waits there for the idle sweep, and a later lookup
    // with the same fields takes it up again): they log in to the manager
    // registered when they do.
    static std::mutex& currentLock()
    {
        // Allocated once and never freed, so a client destroyed late during process exit still
        // finds a live mutex. The weak pointer below is kept the same way.
        static std::mutex* lock = new std::mutex;
        return *lock;
    }
    static std::weak_ptr<Impl>& current()
    {
        static std::weak_ptr<Impl>* impl = new std::weak_ptr<Impl>;
        return *impl;
    }
    static std::shared_ptr<Impl> currentImpl()
    {
        // The shared pointer returned keeps the Impl alive while the caller uses it, even if the
        // manager is destroyed meanwhile.
        std::lock_guard<std::mutex> guard(currentLock());
        return current().lock();
    }

    class Client : public Component::IClient {
    public:
        // The login fields are copied into strings because login() runs later and needs them
        // again.
        Client(int id, const Component::ServerInfo& server) : m_id(id)
        {
            const Manager::UserLoginInfo info = Manager::fromServerInfo(server);
            m_user = orEmpty(info.userName);
            m_password = orEmpty(info.password);
            m_random = orEmpty(info.random);
            m_protocol = orEmpty(info.protocol);
            m_authorityInfo = orEmpty(info.authorityInfo);
            m_method = orEmpty(info.authMethod);
            m_loginType = info.loginType;
        }
        void destroy() override
        {
            logout();
            // The object must come from new, as in ClientFactory, and is gone after this call.
            delete this;
        }
        Ravud::CVersion getVersion() const override
        {
            return Ravud::CVersion("SimUserClient", 1, 0, 0, "1", __DATE__);
        }
        bool checkBroken() override { return false; }
        bool login() override
        {
            Manager::UserLoginInfo info;
            // These pointers refer to the client's own strings, which outlast the call.
            info.userName = m_user.c_str();
            info.password = m_password.c_str();
            info.random = m_random.c_str();
            info.protocol = m_protocol.c_str();
            info.authorityInfo = m_authorityInfo.c_str();
            info.authMethod = m_method.c_str();
            info.loginType = m_loginType;
            // Without a live manager the login is refused like a wrong password.
            const std::shared_ptr<Impl> owner = currentImpl();
            if (!owner) {
                Ravud::setLastError(Component::errUserOrPasswordInvalid);
                return false;
            }
            return owner->login(m_id, info);
        }
        void logout() override
        {
            if (const std::shared_ptr<Impl> owner = currentImpl()) {
                owner->logout(m_id);
            }
        }
        bool getClientId(int& id) override
        {
            id = m_id;
            return true;
        }

    private:
        const int m_id;
        std::string m_user, m_password, m_random, m_protocol, m_authorityInfo, m_method;
        uint8_t m_loginType = 0;
    };

    struct ClientFactory : Component::IClient::IFactory {
        Impl* owner = nullptr;
        const char* getClassId() const override { return Manager::IUserManager::kDeviceAccounts; }
        Component::IClient* create(const Component::ServerInfo& server) override
        {
            // One counter for the whole process, so clients of successive managers do not share an
            // id.
            static std::atomic<int> nextId{1};
            return new Client(nextId.fetch_add(1), server);
        }
    } clientFactory;

    struct UserManagerObject : Korvex::Manager::IUserManager {
        Impl* owner = nullptr;
        // Nothing to free: the object is a member of Impl and ends with it.
        void destroy() override {}
        Ravud::CVersion getVersion() const override
        {
            return Ravud::CVersion("SimUserManager", 1, 0, 0, "1", __DATE__);
        }
        bool checkAuthorityString(const char* right) override
        {
            // The id comes from the framework's current client; one that is not logged in has no
            // rights.
            return owner->hasRight(Component::getCurrentClient(), right);
        }
    } manager;

    // Two of these are registered under different class ids, and both hand out the same manager
    // object.
    struct ManagerFactory : Korvex::Manager::IUserManager::IFactory {
        Impl* owner = nullptr;
        const char* classId = nullptr;
        const char* getClassId() const override { return classId; }
        Korvex::Manager::IUserManager* instance() override { return &owner->manager; }
    } deviceFactory, onvifFactory;
};

SimUserManager::SimUserManager(const std::string& realm) : m_impl(std::make_shared<Impl>())
{
    {
        std::lock_guard<std::mutex> guard(Impl::currentLock());
        // The manager constructed last is the one clients log in to.
        Impl::current() = m_impl;
    }
    m_impl->realm = realm;
    // The back pointers and class ids are filled in before registration, which makes the factories
    // reachable.
    m_impl->clientFactory.owner = m_impl.get();
    m_impl->manager.owner = m_impl.get();
    m_impl->deviceFactory.owner = m_impl.get();
    m_impl->deviceFactory.classId = Manager::IUserManager::kDeviceAccounts;
    m_impl->onvifFactory.owner = m_impl.get();
    m_impl->onvifFactory.classId = Manager::IUserManager::kOnvifAccounts;
    m_impl->clientFactory.registerFactory(Component::IClient::iid);
    m_impl->deviceFactory.registerFactory(Manager::IUserManager::iid);
    m_impl->onvifFactory.registerFactory(Manager::IUserManager::iid);
}

SimUserManager::~SimUserManager()
{
    {
        std::lock_guard<std::mutex> guard(Impl::currentLock());
        // Withdraws only its own entry, so a newer manager that has taken the place stays
        // published.
        if (Impl::current().lock() == m_impl) {
            Impl::current().reset();
        }
    }
    // The factories are members of Impl, so they have to leave the registry before m_impl is
    // released.
    m_impl->onvifFactory.unregisterFactory(Manager::IUserManager::iid);
    m_impl->deviceFactory.unregisterFactory(Manager::IUserManager::iid);
    m_impl->clientFactory.unregisterFactory(Component::IClient::iid);
}

void SimUserManager::addUser(const std::string& name, const std::string& password,
                             const std::vector<std::string>& rights, bool onvif)
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    // Creates the account or finds the existing one; adding a name again replaces its password
    // digest and rights.
    SimAccount& account = (onvif ? m_impl->onvif : m_impl->device)[name];
    account.ha1 = ha1(name, m_impl->realm, password);
    account.rights = rights;
}

// A logged-in client of this user stays in loggedIn and still counts in liveClients(), but
// hasRight() then answers false.
void SimUserManager::removeUser(const std::string& name, bool onvif)
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    (onvif ? m_impl->onvif : m_impl->device).erase(name);
}

// Affects later logins only; clients already logged in keep their rights.
void SimUserManager::setInitialised(bool initialised)
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->initialised = initialised;
}

int SimUserManager::loginCount() const
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->logins;
}

int SimUserManager::failedLoginCount() const
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->failed;
}

std::vector<std::string> SimUserManager::rightsAsked() const
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    // Returns a copy made under the lock, so the caller can read it while more questions come in.
    return m_impl->asked;
}

// Counts the ids logged in, not the Client objects that exist.
int SimUserManager::liveClients() const
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return static_cast<int>(m_impl->loggedIn.size());
}

// User a, realm b and password c hash as "a:b:c". addUser() and the Plain check both come through
// here, so they agree as long as the realm is the same.
std::string SimUserManager::ha1(const std::string& user, const std::string& realm, const std::string& password)
{
    return md5Hex(user + ":" + realm + ":" + password);
}

}  // namespace qzsim
