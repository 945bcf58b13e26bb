// One PES packet (any bytes) through the PES helpers and the plain header
// readers: the payload they find
// lies inside the input and the lengths they answer fit it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../sp_quiet_log.h"
#include "streamparser/es_helpers.h"
#include "streamparser/mpeg2_stream.h"

using namespace Korvex::StreamParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) {
        return 0;
    }
    const int32_t n = static_cast<int32_t>(size);
    uint64_t pts = 0;
    CPESParser::GetPTS(data, n, &pts);
    if (pts >= (1ULL << 33)) {
        abort();
    }
    SPPesPayload out{};
    const int32_t used = CPESParser::GetPayloadWithParse(data, n, &out);
    if (used < 4 || (used > n && used != 4)) {
        abort();
    }
    if (out.payload != nullptr) {
        if (out.payload < data || out.length < 0 || out.payload + out.length > data + size) {
            abort();
        }
        volatile uint8_t sum = 0;
        for (int32_t i = 0; i < out.length; ++i) {
            sum = static_cast<uint8_t>(sum + out.payload[i]);
        }
    }
    const int32_t skip = SkipPESPacket(data, n);
    if (skip != 4 && skip > n) {
        abort();
    }
    const int32_t next = FindNextStartCode(data, n, size > 0 ? data[0] % 16 : 0);
    if (next > n || next < 0) {
        abort();
    }
    DetectVideoEncodeType(data, n);

    // The plain helpers: an accepted header's lengths add up, and the
    // payload handed out lies inside the input.
    PESHeaderInfo info{};
    if (ParsePESHeader(data, n, &info) == 0 && info.totalLength != 0 &&
        (info.payloadLength > info.totalLength || info.headerLength + info.payloadLength != info.totalLength)) {
        abort();
    }
    PESPayload plain{};
    GetPESPayload(data, n, &plain);
    if (plain.length < 0 || (plain.length > 0 && (plain.data == nullptr || plain.data + plain.length > data + size))) {
        abort();
    }
    return 0;
}
