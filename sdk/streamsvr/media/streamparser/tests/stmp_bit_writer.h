// Builds bit strings for the header reader tests.
#ifndef STREAMSVR_STREAMPARSER_TESTS_STMP_BIT_WRITER_H
#define STREAMSVR_STREAMPARSER_TESTS_STMP_BIT_WRITER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "testsupport/bit_writer.h"

namespace stmp_test {

using BitWriter = testsupport::BitWriter;

// An exact-size heap copy, so AddressSanitizer sees any read past the end.
struct ExactBuffer {
    explicit ExactBuffer(const std::vector<uint8_t>& v, size_t len)
        : size(len), bytes(new uint8_t[len ? len : 1]) {
        std::copy(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(len), bytes.get());
    }
    explicit ExactBuffer(const std::vector<uint8_t>& v) : ExactBuffer(v, v.size()) {}
    const uint8_t* data() const { return bytes.get(); }
    int32_t len() const { return static_cast<int32_t>(size); }
    size_t size;
    std::unique_ptr<uint8_t[]> bytes;
};

}  // namespace stmp_test

#endif
