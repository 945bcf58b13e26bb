// Random read sequences on the bounded byte and bit readers, checked against
// a plain model of the same buffer. The input is both the buffer and the
// script: the script is read from its front, the readers read an exact heap
// copy of the whole input, so a read past the end is caught by the sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "infra/bit_reader.h"
#include "infra/byte_reader.h"

using Korvex::Ravud::CBitReader;
using Korvex::Ravud::CByteReader;

namespace {

void check(bool condition)
{
    if (!condition) {
        abort();
    }
}

// What a reader over [begin, begin + size) of the input must do.
struct Model {
    // Invariant: pos never exceeds size. Once failed is set it stays set, so fits() refuses every
    // later request, even one of zero bytes.
    const uint8_t* begin;
    size_t size;
    size_t pos = 0;
    bool failed = false;

    // Comparing n with size - pos, not pos + n with size, keeps lengths near SIZE_MAX from
    // wrapping round.
    bool fits(size_t n) const { return !failed && n <= size - pos; }
    // Needs fits(n) and n up to 8. Bytes are gathered from the most significant down, so
    // little-endian order walks backwards: 01 02 gives 0x0201.
    uint64_t value(size_t n, bool big) const
    {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) {
            const size_t at = big ? pos + i : pos + n - 1 - i;
            v = (v << 8) | begin[at];
        }
        return v;
    }
};

struct Script {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool done() const { return at >= size; }
    // Past the end this yields 0, so an operation begun on the last script byte can still finish.
    uint8_t next() { return at < size ? data[at++] : 0; }
    // A length: mostly small, sometimes huge.
    size_t length()
    {
        // 0xFF must be tested first, because 255 % 64 is 63 as well. It gives a length within 255
        // of SIZE_MAX; the other bytes ending in 63 take two more for a length up to 65535.
        const uint8_t b = next();
        if (b == 0xFF) {
            return SIZE_MAX - next();
        }
        return b % 64 == 63 ? static_cast<size_t>(next()) * 256 + next() : b % 64;
    }
};

// op picks both width and byte order: 7 gives 7 % 5 = 2, so 3 bytes, and 7 / 5 = 1, so
// little-endian, hence le24. The expected value is taken before the model moves; a read that does
// not fit must return 0.
void readInts(CByteReader& r, Model& m, uint8_t op)
{
    static const size_t kWidths[] = {1, 2, 3, 4, 8};
    const size_t width = kWidths[op % 5];
    const bool big = (op / 5) % 2 == 0;
    const bool fits = m.fits(width);
    const uint64_t expected = fits ? m.value(width, big) : 0;
    uint64_t got = 0;
    switch (width) {
    case 1: got = r.u8(); break;
    case 2: got = big ? r.be16() : r.le16(); break;
    case 3: got = big ? r.be24() : r.le24(); break;
    case 4: got = big ? r.be32() : r.le32(); break;
    default: got = big ? r.be64() : r.le64(); break;
    }
    check(got == expected);
    if (fits) {
        m.pos += width;
    } else {
        m.failed = true;
    }
}

// Runs up to 15 operations on a separate bit reader over the bytes the caller has left. The byte
// reader itself does not move. A null p counts as no bits.
void bitReads(const uint8_t* p, size_t n, Script& s)
{
    CBitReader br(p, n);
    const size_t total = p != nullptr ? n * 8 : 0;
    for (int i = 0, count = s.next() % 16; i < count; ++i) {
        const size_t before = br.position();
        const uint8_t op = s.next();
        switch (op % 6) {
        case 0: br.bits(s.next() % 40); break;
        case 1: br.ue(); break;
        case 2: br.se(); break;
        case 3: {
            const unsigned width = s.next() % 33;
            // Noted before the peek, because only a peek with enough bits left is compared: it
            // must not move the position, and bits() must then return the same value.
            const bool had = !br.overrun() && width <= br.bitsLeft();
            const uint32_t peeked = br.peek(width);
            if (had) {
                check(br.position() == before);
                check(br.bits(width) == peeked);
            }
            break;
        }
        case 4: br.skip(s.length()); break;
        default: br.alignToByte(); break;
        }
        check(br.position() <= total);
        check(br.position() >= before);
        // Together with the overrun check below, this means an overrun reader must stand exactly
        // at total.
        check(br.bitsLeft() == total - br.position());
        if (br.overrun()) {
            check(br.bitsLeft() == 0);
        }
    }
}

// Applies each operation to the reader and to its own copy of the model, then compares the two
// after the switch. Each pass takes at least one script byte, so the loop ends.
void run(CByteReader& r, Model m, Script& s, int depth)
{
    while (!s.done()) {
        const uint8_t op = s.next();
        switch (op % 8) {
        case 0:
        case 1:
        case 2:
            readInts(r, m, s.next());
            break;
        case 3: {
            const size_t n = s.length();
            const bool fits = m.fits(n);
            check(r.skip(n) == fits);
            fits ? void(m.pos += n) : void(m.failed = true);
            break;
        }
        case 4: {
            // Bounded before the allocation, as length() can return nearly SIZE_MAX.
            const size_t n = s.length() % 512;
            std::vector<uint8_t> out(n);
            const bool fits = m.fits(n);
            check(r.read(out.data(), n) == fits);
            if (fits) {
                for (size_t i = 0; i < n; ++i) check(out[i] == m.begin[m.pos + i]);
                m.pos += n;
            } else {
                m.failed = true;
            }
            break;
        }
        case 5: {
            const size_t n = s.length();
            const bool fits = m.fits(n);
            const uint8_t* p = r.take(n);
            // Taking zero bytes must give null even when it fits.
            check(p == (fits && n > 0 ? m.begin + m.pos : nullptr));
            fits ? void(m.pos += n) : void(m.failed = true);
            break;
        }
        case 6: {
            const size_t n = s.length();
            const bool fits = m.fits(n);
            CByteReader inner = r.sub(n);
            check(inner.failed() == !fits);
            if (fits) {
                // The inner model starts at the outer position, and the outer one moves past all n
                // bytes at once, however many the inner reader consumes.
                Model im{m.begin + m.pos, n};
                m.pos += n;
                // Caps the recursion; at depth 8 a sub-reader is still created and checked, but
                // not run.
                if (depth < 8) {
                    // The inner script ends at a 0xEE byte or with the input.
                    run(inner, im, s, depth + 1);
                }
            } else {
                m.failed = true;
                check(inner.remaining() == 0 && inner.u8() == 0);
            }
            break;
        }
        default:
            if (op == 0xEE && depth > 0) {
                return;
            }
            bitReads(r.current(), r.remaining(), s);
            // A peek that does not fit gives 0 without failing the reader. The model stays as it
            // was, so a change of state shows in the checks below.
            check(r.peekU8() == (m.fits(1) ? m.begin[m.pos] : 0));
            check(r.peekBe32() == (m.fits(4) ? m.value(4, true) : 0));
            break;
        }
        check(r.failed() == m.failed);
        check(r.position() == m.pos);
        // A failed reader keeps its position but reports nothing remaining, and so a null
        // current().
        check(r.remaining() == (m.failed ? 0 : m.size - m.pos));
        check(r.current() == (r.remaining() > 0 ? m.begin + m.pos : nullptr));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 16)) {
        return 0;
    }
    // An exact heap copy, so that any read past the input is caught.
    std::vector<uint8_t> copy(data, data + size);
    const uint8_t* p = copy.empty() ? nullptr : copy.data();
    CByteReader reader(p, size);
    Model model{p, p != nullptr ? size : 0};
    Script script{data, size};
    run(reader, model, script, 0);
    return 0;
}
