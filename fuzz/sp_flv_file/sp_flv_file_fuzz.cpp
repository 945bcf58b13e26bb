// Input: an FLV file, indexed whole by its reader; every indexed frame is read
// back and must equal what indexing reported.
#include "../sp_file_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzIndexedFile(data, size, Korvex::StreamParser::SP_STREAM_FLV, "sp_flv");
}
