// The HB chunk parser with its inner MPEG-4 cutter, fed in pieces. See ../sp_old_fuzz.h for the input.
#include <memory>

#include "../sp_old_fuzz.h"
#include "streamparser/kx_old_stream.h"

using namespace Korvex::StreamParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzOldStream(data, size, [](int) { return std::make_unique<CHBStream>(); });
}
