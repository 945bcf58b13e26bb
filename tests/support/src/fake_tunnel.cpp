/*
 * Plays the proxy client for the engine and carries real TCP traffic over loopback. addPort()
 * opens a listener and starts a thread that joins each accepted connection to the target port
 * given by route(), while state queries are answered from what the test has set. install() makes
 * the factory hand out Forwarders, which the engine owns; the tunnel stays the test's and must
 * outlive them. m_lock guards the maps, counters and handler, and g_factoryLock the factory's
 * globals. route() must come before addPort(), which copies the target once.
 */
#include "testsupport/fake_tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace testsupport {

using Korvex::QZCommon::IProxyClient;
using Korvex::QZCommon::LinkInfo;

namespace {

int listenLoopback(uint16_t* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // sin_port is 0 here, so bind picks a free port and getsockname writes it back into a.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int connectLoopback(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Guards the two globals below, which the factory uses on whichever thread calls it.
std::mutex g_factoryLock;
FakeTunnel* g_tunnel = nullptr;
// One "server|port|key|name" entry for each factory call since the last install().
std::vector<std::string> g_created;

// What the engine owns: forwards to the test's tunnel.
class Forwarder : public IProxyClient {
public:
    explicit Forwarder(FakeTunnel* t) : m_t(t) {}
    bool addPort(const std::string& d, uint16_t r, uint16_t* l, int f) override { return m_t->addPort(d, r, l, f); }
    bool deletePort(uint16_t l) override { return m_t->deletePort(l); }
    int queryPortState(uint16_t l, LinkInfo* i) override { return m_t->queryPortState(l, i); }
    int getState(const std::string& d) override { return m_t->getState(d); }
    void setLogLevel(int level) override { m_t->setLogLevel(level); }
    void regP2PTraversalInfoHandler(Korvex::QZCommon::P2PTraversalInfoHandler h, void* u) override
    {
        m_t->regP2PTraversalInfoHandler(h, u);
    }
    // The tunnel lives on after this object, so the handler and its user pointer must not stay
    // registered there.
    ~Forwarder() override { m_t->regP2PTraversalInfoHandler(nullptr, nullptr); }

private:
    FakeTunnel* m_t;
};

}  // namespace

// One mapped port: its listener, a stop pipe and the carrying thread.
struct FakeTunnel::Port {
    std::string deviceId;
    uint16_t remotePort = 0;
    uint16_t localPort = 0;
    // 0 means no route was known when the port was added: clients are accepted and closed at once.
    uint16_t target = 0;
    int listenFd = -1;
    int wake[2] = {-1, -1};
    std::atomic<bool> stop{false};
    // A count rather than a flag: run() compares it with the value it saw last, so nobody has to
    // reset it, and two cuts before a wake-up act as one.
    std::atomic<int> cutGeneration{0};
    std::thread thread;

    void run()
    {
        std::vector<std::pair<int, int>> pairs;  // (client, device)
        int seenCut = cutGeneration.load();
        while (!stop) {
            std::vector<pollfd> fds;
            fds.push_back({wake[0], POLLIN, 0});
            fds.push_back({listenFd, POLLIN, 0});
            for (auto& p : pairs) {
                fds.push_back({p.first, POLLIN, 0});
                fds.push_back({p.second, POLLIN, 0});
            }
            // There is no timeout, so a stop or a cut is noticed promptly only because poke()
            // writes to the pipe. An interrupted poll just starts over.
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) {
                char b[16];
                (void)!read(wake[0], b, sizeof b);
            }
            const int gen = cutGeneration.load();
            // The polled results belong to the sockets closed here, so the round is abandoned. The
            // listener stays open, and clients can connect again after a cut.
            if (gen != seenCut || stop) {
                seenCut = gen;
                for (auto& p : pairs) {
                    close(p.first);
                    close(p.second);
                }
                pairs.clear();
                continue;
            }
            // A pair accepted below has no entry in fds yet. With 2 pairs fds holds 6 entries, and
            // a third pair is first polled in the next round.
            const size_t polled = pairs.size();
            if (fds[1].revents & POLLIN) {
                int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    int d = target ? connectLoopback(target) : -1;
                    if (d < 0) {
                        close(c);
                    } else {
                        pairs.emplace_back(c, d);
                    }
                }
            }
            std::vector<size_t> dead;
            for (size_t i = 0; i < polled; ++i) {
                // Slots 0 and 1 are the pipe and the listener, so pair 1 sits in slots 4 and 5.
                const pollfd& a = fds[2 + 2 * i];
                const pollfd& b = fds[3 + 2 * i];
                bool gone = false;
                char buf[65536];
                // Any event leads to a read, so a hang-up or an error shows as a result of 0 or
                // less.
                if (a.revents) {
                    ssize_t n = read(pairs[i].first, buf, sizeof buf);
                    // End of input or a failed send on one side ends the whole pair.
                    gone = n <= 0 || !sendAll(pairs[i].second, buf, n);
                }
                if (!gone && b.revents) {
                    ssize_t n = read(pairs[i].second, buf, sizeof buf);
                    gone = n <= 0 || !sendAll(pairs[i].first, buf, n);
                }
                if (gone) dead.push_back(i);
            }
            // Goes from the back so that the remaining indices stay valid: with 0 and 2 dead, 2 is
            // erased first.
            for (size_t k = dead.size(); k-- > 0;) {
                close(pairs[dead[k]].first);
                close(pairs[dead[k]].second);
                pairs.erase(pairs.begin() + static_cast<long>(dead[k]));
            }
        }
        // stop may be set while a round is carrying data; the loop then ends with pairs still
        // open.
        for (auto& p : pairs) {
            close(p.first);
            close(p.second);
        }
    }

    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
    // false result instead of a SIGPIPE that would end the test process.
    static bool sendAll(int fd, const char* data, ssize_t n)
    {
        while (n > 0) {
            ssize_t w = send(fd, data, static_cast<size_t>(n), MSG_NOSIGNAL);
            if (w <= 0) return false;
            data += w;
            n -= w;
        }
        return true;
    }

    void poke() { (void)!write(wake[1], "x", 1); }

    // stop is set before the poke so that the woken thread sees it, and the descriptors are closed
    // only after the join. A port whose setup failed has no thread to join.
    ~Port()
    {
        stop = true;
        poke();
        if (thread.joinable()) thread.join();
        close(listenFd);
        close(wake[0]);
        close(wake[1]);
    }
};

FakeTunnel::FakeTunnel() {}

FakeTunnel::~FakeTunnel()
{
    // The ports are destroyed after the lock is released, because ~Port waits for its thread.
    std::map<uint16_t, std::shared_ptr<Port>> ports;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ports.swap(m_ports);
    }
}

void FakeTunnel::route(const std::string& deviceId, uint16_t remotePort, uint16_t targetPort)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_routes[deviceId][remotePort] = targetPort;
}

void FakeTunnel::cut(Port& port)
{
    port.cutGeneration++;
    port.poke();
}

// Only kNoPort breaks the live connections of the device; other states just change what
// queryPortState() answers.
void FakeTunnel::setLink(const std::string& deviceId, int state)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_links[deviceId] = state;
    if (state == kNoPort) {
        for (auto& kv : m_ports) {
            if (kv.second->deviceId == deviceId) cut(*kv.second);
        }
    }
}

void FakeTunnel::setOnline(const std::string& deviceId, bool online)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_online[deviceId] = online;
}

void FakeTunnel::holdGetState(bool hold)
{
    m_holdGetState = hold;
}

// The handler is copied under the lock and called without it, so it may call back into the tunnel
// without a deadlock.
void FakeTunnel::reportTraversal(const std::string& deviceId, int result)
{
    Korvex::QZCommon::P2PTraversalInfoHandler handler;
    void* user;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        handler = m_handler;
        user = m_handlerUser;
    }
    if (handler) handler(user, deviceId.c_str(), "127.0.0.1", 554, "127.0.0.1", 40000, result);
}

FakeTunnel::Counters FakeTunnel::counters() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_counters;
}

int FakeTunnel::openPorts() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<int>(m_ports.size());
}

bool FakeTunnel::addPort(const std::string& deviceId, uint16_t remotePort, uint16_t* localPort, int)
{
    auto port = std::make_shared<Port>();
    port->deviceId = deviceId;
    port->remotePort = remotePort;
    port->listenFd = listenLoopback(&port->localPort);
    // On failure the Port's destructor closes what was opened, and neither the counter nor
    // *localPort changes.
    if (port->listenFd < 0 || pipe2(port->wake, O_CLOEXEC) != 0) return false;
    std::lock_guard<std::mutex> lock(m_lock);
    m_counters.addPort++;
    auto r = m_routes.find(deviceId);
    if (r != m_routes.end() && r->second.count(remotePort)) port->target = r->second[remotePort];
    Port* raw = port.get();
    // The thread gets a plain pointer: a shared one would keep the Port alive, and its destructor,
    // which stops the thread, would not run.
    port->thread = std::thread([raw] { raw->run(); });
    m_ports[port->localPort] = port;
    *localPort = port->localPort;
    return true;
}

bool FakeTunnel::deletePort(uint16_t localPort)
{
    // Declared outside the locked block so that the Port, and the wait for its thread, ends after
    // m_lock is free.
    std::shared_ptr<Port> port;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_counters.deletePort++;
        auto it = m_ports.find(localPort);
        if (it == m_ports.end()) return false;
        port = it->second;
        m_ports.erase(it);
    }
    return true;
}

// An unknown port or a lost link gives kNoPort, then a missing route gives kLinking, and only then
// does the state from setLink() count, with kLinked as the default.
int FakeTunnel::queryPortState(uint16_t localPort, LinkInfo* info)
{
    if (info) std::memset(info, 0, sizeof *info);
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_ports.find(localPort);
    if (it == m_ports.end()) return kNoPort;
    const Port& p = *it->second;
    if (info) {
        // The memset above and the size minus 1 leave a terminating zero even after a cut name.
        std::strncpy(info->deviceId, p.deviceId.c_str(), sizeof info->deviceId - 1);
        std::strncpy(info->remoteAddr, "127.0.0.1", sizeof info->remoteAddr - 1);
        info->remotePort = p.remotePort;
    }
    auto l = m_links.find(p.deviceId);
    // A lost link is lost whether or not the port ever had a route.
    if (l != m_links.end() && l->second == kNoPort) return kNoPort;
    if (p.target == 0) return kLinking;
    return l == m_links.end() ? kLinked : l->second;
}

int FakeTunnel::getState(const std::string& deviceId)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Counted before the hold, so a test can see that the call has arrived while it is still
        // held. The hold itself is outside m_lock, which leaves the other methods usable.
        m_counters.getState++;
    }
    while (m_holdGetState) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_online.find(deviceId);
    // A device that setOnline() never named counts as online.
    return (it == m_online.end() || it->second) ? kDeviceOnline : kDeviceOffline;
}

void FakeTunnel::regP2PTraversalInfoHandler(Korvex::QZCommon::P2PTraversalInfoHandler handler, void* user)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_handler = handler;
    m_handlerUser = user;
}

// The globals are set before the factory, so its first call already finds the tunnel. Each install
// also starts the created() list afresh.
void FakeTunnel::install(FakeTunnel* tunnel)
{
    {
        std::lock_guard<std::mutex> lock(g_factoryLock);
        g_tunnel = tunnel;
        g_created.clear();
    }
    if (!tunnel) {
        Korvex::QZCommon::setProxyClientFactory(nullptr);
        return;
    }
    Korvex::QZCommon::setProxyClientFactory(
        [](const std::string& server, uint16_t port, const std::string& key, const std::string& name)
            -> std::unique_ptr<IProxyClient> {
            std::lock_guard<std::mutex> lock(g_factoryLock);
            g_created.push_back(server + "|" + std::to_string(port) + "|" + key + "|" + name);
            if (!g_tunnel) return nullptr;
            return std::unique_ptr<IProxyClient>(new Forwarder(g_tunnel));
        });
}

std::vector<std::string> FakeTunnel::created()
{
    std::lock_guard<std::mutex> lock(g_factoryLock);
    return g_created;
}

}  // namespace testsupport
