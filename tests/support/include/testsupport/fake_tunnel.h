// A stand-in for the P2P tunnel client: each mapped port is a real listening
// socket on 127.0.0.1 whose connections are carried to a device's port on
// 127.0.0.1 (a device simulator), so tunnel ports carry real bytes. The test
// decides per device whether the link comes up and whether the P2P server
// calls the device online. Any thread.
#ifndef TESTSUPPORT_FAKE_TUNNEL_H
#define TESTSUPPORT_FAKE_TUNNEL_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "login/proxy_client.h"

namespace testsupport {

class FakeTunnel : public Korvex::QZCommon::IProxyClient {
public:
    struct Counters {
        int addPort = 0;
        int deletePort = 0;
        int getState = 0;
    };

    FakeTunnel();
    ~FakeTunnel() override;

    // Where the device's remote port leads (target port on 127.0.0.1).
    // A device without a route never links.
    void route(const std::string& deviceId, uint16_t remotePort, uint16_t targetPort);
    // Link state that the device's ports report: kLinking, kLinked (default)
    // or kNoPort (the link is lost: open connections are cut).
    void setLink(const std::string& deviceId, int state);
    // getState's answer (default kDeviceOnline); getState waits until
    // releaseGetState when holdGetState is on (a slow P2P server).
    void setOnline(const std::string& deviceId, bool online);
    void holdGetState(bool hold);
    // Calls the traversal handler as the tunnel does after a link.
    void reportTraversal(const std::string& deviceId, int result);

    Counters counters() const;
    int openPorts() const;

    bool addPort(const std::string& deviceId, uint16_t remotePort, uint16_t* localPort, int flag) override;
    bool deletePort(uint16_t localPort) override;
    int queryPortState(uint16_t localPort, Korvex::QZCommon::LinkInfo* info) override;
    int getState(const std::string& deviceId) override;
    void setLogLevel(int) override {}
    void regP2PTraversalInfoHandler(Korvex::QZCommon::P2PTraversalInfoHandler handler, void* user) override;

    // Installs a factory that hands out this tunnel (owned by the test; the
    // engine's copy only forwards to it) and records the init arguments.
    static void install(FakeTunnel* tunnel);
    static std::vector<std::string> created();  // "server|port|key|name" per engine

private:
    struct Port;
    void cut(Port& port);

    mutable std::mutex m_lock;
    std::map<std::string, std::map<uint16_t, uint16_t>> m_routes;
    std::map<std::string, int> m_links;
    std::map<std::string, bool> m_online;
    std::map<uint16_t, std::shared_ptr<Port>> m_ports;
    Counters m_counters;
    Korvex::QZCommon::P2PTraversalInfoHandler m_handler = nullptr;
    void* m_handlerUser = nullptr;
    std::atomic<bool> m_holdGetState{false};
};

}  // namespace testsupport

#endif
