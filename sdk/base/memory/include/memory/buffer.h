#ifndef MEMORY_BUFFER_H
#define MEMORY_BUFFER_H

#include <cstddef>
#include <cstdint>

namespace Korvex {
namespace Memory {

// A growable byte buffer in one heap block (length and capacity ahead of the
// bytes); no block while empty. One thread at a time. Not copyable.
class CBuffer {
public:
    CBuffer() = default;
    ~CBuffer();
    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;

    // Appends len bytes, growing as needed; returns len, or 0 when the
    // memory could not be had (the buffer is then unchanged).
    size_t putBuffer(const void* src, size_t len);
    // The bytes, null while the length is 0.
    uint8_t* getBuffer() const;
    size_t size() const;
    // Sets the length, growing the block to exactly len when needed; new
    // bytes are not initialised. A failure leaves the buffer unchanged.
    void resize(size_t len);
    // Frees the block.
    void clear();

private:
    struct Header {
        size_t length;
        size_t capacity;
    };
    bool grow(size_t capacity, const char* failText);

    Header* m_block = nullptr;
};

}  // namespace Memory
}  // namespace Korvex

#endif
