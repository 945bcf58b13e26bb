// A picture is parsed; on success the scan offset and every table must lie
// inside it, and the three payload headers are written from the result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "streampackage_base/jpeg_headers.h"

using namespace Korvex::StreamPackage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) {
        return 0;
    }
    std::vector<uint8_t> picture(data, data + size);
    // An empty picture is passed as a null pointer with length 0.
    const uint8_t* begin = picture.empty() ? nullptr : picture.data();
    JpegMainHeader main;
    JpegRestartHeader restart;
    JpegQuantHeader quant;
    const int64_t offset = parseJpegHeaders(begin, static_cast<uint32_t>(picture.size()), &main, &restart, &quant);
    // A negative offset means the picture was refused, so the three header records are not looked
    // at.
    if (offset < 0) {
        return 0;
    }
    // The table count must be checked before the loop uses it to index tables.
    if (static_cast<size_t>(offset) > picture.size() || quant.tableCount > 4) {
        abort();
    }
    uint32_t length = 0;
    for (int i = 0; i < quant.tableCount; ++i) {
        // Bit i of precision marks table i as 128 bytes instead of 64. Precision 2 with two tables
        // gives 64 + 128 = 192, which quant.length must equal.
        const uint32_t tableSize = ((quant.precision >> i) & 1) ? 128 : 64;
        // The tables are pointers into picture, not copies, so picture has to outlive quant.
        if (quant.tables[i] < begin || quant.tables[i] + tableSize > begin + picture.size()) {
            abort();
        }
        length += tableSize;
    }
    if (length != quant.length) {
        abort();
    }
    // Room for the 4-byte header and four 128-byte tables, the largest case let through above.
    std::vector<uint8_t> out(4 + 512);
    (void)writeJpegMainHeader(out.data(), 8, main);
    (void)writeJpegRestartHeader(out.data(), 4, restart);
    if (writeJpegQuantHeader(out.data(), static_cast<uint32_t>(out.size()), quant) != static_cast<int>(4 + length)) {
        abort();
    }
    return 0;
}
