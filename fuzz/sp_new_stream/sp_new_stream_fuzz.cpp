// The NEW frame parser in each of its three layouts, fed in pieces. See
// ../sp_old_fuzz.h for the input.
#include <memory>

#include "../sp_old_fuzz.h"
#include "streamparser/kx_old_stream.h"

using namespace Korvex::StreamParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int kLayouts[4] = {SP_OLD_NEW_A, SP_OLD_NEW_B, SP_OLD_NEW_C, SP_OLD_NEW_A};
    return FuzzOldStream(data, size, [](int choice) { return std::make_unique<CNewStream>(kLayouts[choice]); });
}
