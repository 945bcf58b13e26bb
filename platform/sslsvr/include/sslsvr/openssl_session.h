// An OpenSSL session to carry with its connection in a CSockTlsStream: what
// a component that accepted TLS with OpenSSL hands on, and what the TLS
// stand-in takes over.
#pragma once

#include <memory>

#include "varedovuradi/sock.h"

struct ssl_st;

namespace qzplatform {

class COpenSslSession : public Korvex::VarEdovuradi::ITlsSession {
public:
    // Takes ssl (freed with the session).
    explicit COpenSslSession(ssl_st* ssl) : m_ssl(ssl) {}
    ~COpenSslSession() override;
    COpenSslSession(const COpenSslSession&) = delete;
    COpenSslSession& operator=(const COpenSslSession&) = delete;

    const char* Library() const override { return kLibrary; }
    ssl_st* ssl() const { return m_ssl; }

    static constexpr const char* kLibrary = "OpenSSL";

private:
    ssl_st* m_ssl;
};

// The connected handle with the OpenSSL session established on it (both
// taken); never null.
std::shared_ptr<Korvex::VarEdovuradi::CSockTlsStream> makeOpenSslStream(int handle, ssl_st* ssl);

}  // namespace qzplatform
