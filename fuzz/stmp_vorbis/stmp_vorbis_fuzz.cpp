// Vorbis packed configuration reader.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "streamsvr_streamparser/stmp.h"

// The size cap keeps the cast to int32_t exact; the config is examined only when the reader
// returns 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    auto config = std::make_unique<stmp_vorbis_config>();
    if (stmp_function_table.VorbisAnalyse(data, static_cast<int32_t>(size), config.get()) == 0) {
        // Everything claimed as written must be readable.
        volatile uint8_t sum = 0;
        // Summing into a volatile keeps the optimiser from dropping these reads.
        for (int32_t i = 0; i < config->config_len; ++i) sum = sum + config->config[i];
        if (config->config_len > STMP_VORBIS_CONFIG_MAX) __builtin_trap();
    }
    return 0;
}
