// A TLS server for the device's "ISslSvr" slot, on OpenSSL: accepts on its
// address, completes the TLS handshake with the configured certificate and
// hands each connection on as a plain loopback TCP connection, copying
// bytes both ways until either side ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "devicecomponents/ssl_svr.h"
#include "varedovuradi/sock.h"

namespace qzplatform {

struct SslSvrSettings {
    std::string certificateFile;  // PEM, the server's certificate (chain)
    std::string keyFile;          // PEM, its private key
    // Takes the plain side of a connection (a connected TCP handle, now the
    // callee's); negative when it refused (the handle is then closed by the
    // callee, as the RTSP loader does).
    std::function<int(int handle)> handOff;
    // The handshake of one connection gives up after this long.
    int handshakeMillis = 10000;
};

class CSslSvrStandIn : public Korvex::Manager::ISslSvr {
public:
    explicit CSslSvrStandIn(const SslSvrSettings& settings);
    ~CSslSvrStandIn() override;

    void destroy() override {}
    Korvex::Ravud::CVersion getVersion() const override;

    int start(const int32_t* parameter, const char* address, uint16_t port) override;
    bool setConfig(const void* record) override;
    void stop(bool force) override;
    int addNewConnect(int handle, const char* bytes, int length) override;
    // Takes over a TLS session established with OpenSSL (COpenSslSession):
    // bytes (already decrypted) go to the plain side first.
    int addNewConnect(const std::shared_ptr<Korvex::VarEdovuradi::CSockTlsStream>& stream, const char* bytes,
                      int length) override;

    // The port listened on (0 before start, or when start failed).
    uint16_t port() const;
    // Connections served now.
    int connections() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// Registers a stand-in as the "ISslSvr" component for the object's life.
class SslSvrRegistration {
public:
    explicit SslSvrRegistration(const SslSvrSettings& settings);
    ~SslSvrRegistration();
    CSslSvrStandIn& server() { return m_server; }

private:
    struct Factory : Korvex::Manager::ISslSvr::IFactory {
        CSslSvrStandIn* owner = nullptr;
        const char* getClassId() const override { return "Local"; }
        Korvex::Manager::ISslSvr* instance() override { return owner; }
    };
    CSslSvrStandIn m_server;
    Factory m_factory;
};

}  // namespace qzplatform
