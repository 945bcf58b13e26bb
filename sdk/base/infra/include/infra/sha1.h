#ifndef INFRA_SHA1_H
#define INFRA_SHA1_H

#include <cstddef>

namespace Korvex {
namespace Utils {

enum { Sha1HashSize = 20 };

struct Sha1State;

// SHA-1 (FIPS 180-1). One message at a time; not shared between threads.
class CSha1 {
public:
    CSha1();
    ~CSha1();
    CSha1(const CSha1&) = delete;
    CSha1& operator=(const CSha1&) = delete;

    // Adds bytes; null data or a length of 0 is ignored. After the digest was
    // produced, the first update starts a new message.
    void update(const void* data, size_t len);
    // Writes the 20-byte digest; repeated calls write the same digest again.
    // A null destination or len < 20 ends the process (assertion).
    void final(unsigned char* hash, size_t len);

private:
    Sha1State* m_state;
};

}  // namespace Utils
}  // namespace Korvex

#endif
