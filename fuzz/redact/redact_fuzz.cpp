// The redaction helper over outside text. Invariants: it never reads or
// writes out of bounds; the result is at most twice the input plus a few
// characters; a value planted after "password=" anywhere in the text never
// survives; the fixed-buffer form gives a prefix of the string form. Masking
// is not idempotent: a masked value can take away the end of a URL authority
// (corpus/url_inside_token_value), so a second pass may mask more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "infra/redact.h"

namespace {

const char kPlanted[] = "Pl4ntedS3cret";

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string once = Korvex::Ravud::redactText(text);
    check(once.size() <= 2 * text.size() + 4);

    // The fixed-buffer form stops at the first NUL and cuts at the buffer.
    const std::string cText = text.substr(0, text.find('\0'));
    const std::string cOnce = Korvex::Ravud::redactText(cText);
    const size_t room = size > 0 ? data[0] % 64 : 0;
    std::vector<char> buf(room + 1, 'X');
    const size_t written = Korvex::Ravud::redactText(cText.c_str(), buf.data(), room);
    if (room == 0) {
        check(written == 0 && buf[0] == 'X');
    } else {
        check(written == std::min(cOnce.size(), room - 1));
        check(buf[written] == '\0' && buf[room] == 'X');
        check(cOnce.compare(0, written, buf.data(), written) == 0);
    }

    // A secret behind "password=" at a position the input chooses.
    if (text.find(kPlanted) == std::string::npos && size > 0) {
        const size_t at = data[size - 1] % (size + 1);
        const std::string planted =
            text.substr(0, at) + "password=" + kPlanted + text.substr(at);
        check(Korvex::Ravud::redactText(planted).find(kPlanted) == std::string::npos);
    }
    return 0;
}
