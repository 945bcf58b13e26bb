// A SHA-256 digest of bytes as they pass (links OpenSSL's crypto library).
#ifndef TESTSUPPORT_SHA256_H
#define TESTSUPPORT_SHA256_H

#include <openssl/evp.h>

#include <cstddef>
#include <string>

namespace testsupport {

class Sha256 {
public:
    Sha256() : m_ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(m_ctx); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, size_t size) { EVP_DigestUpdate(m_ctx, data, size); }
    // The 32 digest bytes.
    std::string final()
    {
        unsigned char out[32];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_ctx, out, &length);
        return std::string(reinterpret_cast<char*>(out), length);
    }

private:
    EVP_MD_CTX* m_ctx;
};

}  // namespace testsupport

#endif
