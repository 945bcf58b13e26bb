// See sp_container_fuzz.h for the input layout.
#include "../sp_container_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzContainerStream<Korvex::StreamParser::CWavStream>(data, size);
}
