// A client's side of HTTP Digest (RFC 2617 / 7616, MD5), computed with
// OpenSSL independently of the kit's own MD5, and Basic texts. Tests that
// use it link OpenSSL::Crypto.
#ifndef TESTSUPPORT_DIGEST_ANSWER_H
#define TESTSUPPORT_DIGEST_ANSWER_H

#include <openssl/evp.h>

#include <regex>
#include <string>

namespace testsupport {

inline std::string evpMd5(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1) {
        return std::string();
    }
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

inline std::string base64(const std::string& text)
{
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0u);
    return out;
}

// The nonce of a Digest challenge; empty when there is none.
inline std::string nonceOf(const std::string& challenge)
{
    std::smatch m;
    return std::regex_search(challenge, m, std::regex("nonce=\"([^\"]*)\"")) ? m[1].str() : std::string();
}

// An answer without qop, or with the qop, nc and cnonce given.
struct DigestAnswer {
    std::string user = "admin";
    std::string password = "secret";
    std::string realm;
    std::string nonce;
    std::string uri;
    std::string method = "DESCRIBE";
    std::string qop;
    std::string nc = "00000001";
    std::string cnonce = "0a4f113b";

    std::string response() const
    {
        const std::string ha1 = evpMd5(user + ":" + realm + ":" + password);
        std::string a2 = method + ":" + uri;
        if (qop == "auth-int") {
            a2 += ":" + evpMd5("");
        }
        const std::string ha2 = evpMd5(a2);
        if (qop.empty()) {
            return evpMd5(ha1 + ":" + nonce + ":" + ha2);
        }
        return evpMd5(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
    }
    // The value of an Authorization header.
    std::string header() const
    {
        std::string text = "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
                           "\", uri=\"" + uri + "\", response=\"" + response() + "\"";
        if (!qop.empty()) {
            text += ", qop=" + qop + ", nc=" + nc + ", cnonce=\"" + cnonce + "\"";
        }
        return text;
    }
};

}  // namespace testsupport

#endif
