#ifndef INFRA_MD5_H
#define INFRA_MD5_H

#include <cstddef>

namespace Korvex {
namespace Utils {

struct Md5State;

// MD5 (RFC 1321). One message at a time; not shared between threads.
class CMd5 {
public:
    CMd5();
    ~CMd5();
    CMd5(const CMd5&) = delete;
    CMd5& operator=(const CMd5&) = delete;

    // Starts a new message.
    void init();
    // Adds bytes; null data or a length of 0 is ignored. After the digest was
    // produced, the first update starts a new message.
    void update(const void* data, size_t len);
    // Writes the 16-byte digest; repeated calls write the same digest again.
    // A null destination ends the process (assertion).
    void final(unsigned char* digest);
    // Writes the digest as exactly 32 lower-case hex characters, without a
    // terminating NUL. A null destination ends the process (assertion).
    void hex(char* hash);

private:
    Md5State* m_state;
};

}  // namespace Utils
}  // namespace Korvex

#endif
