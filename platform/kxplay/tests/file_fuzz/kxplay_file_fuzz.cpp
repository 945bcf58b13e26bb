// What a play port in file mode does with a recording file: the input is the
// file (private frames, or a container libavformat reads); it is indexed,
// read through, sought to the middle and read a little again.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "file_source.h"
#include "svr_quiet_log.h"

namespace {
std::string g_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    av_log_set_level(AV_LOG_QUIET);
    QuietSvrLog();
    char name[] = "/tmp/kxplay_file_fuzz_XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) {
        close(fd);
        g_path = name;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_path.empty() || size > (1 << 20)) {
        return 0;
    }
    FILE* f = fopen(g_path.c_str(), "wb");
    if (f == nullptr) {
        return 0;
    }
    fwrite(data, 1, size, f);
    fclose(f);
    std::unique_ptr<kxplay::FileSource> source = kxplay::openFileSource(g_path);
    if (source == nullptr) {
        return 0;
    }
    kxplay::FileFacts facts;
    if (!source->index(facts)) {
        return 0;
    }
    kxplay::StreamUnit unit;
    int n = 0;
    while (n < 2000 && source->next(unit)) {
        if (unit.length <= 0 || unit.data == nullptr || unit.body < unit.data ||
            unit.body + unit.bodyLength > unit.data + unit.length) {
            __builtin_trap();
        }
        ++n;
    }
    source->seek(facts.durationUs / 2);
    for (int i = 0; i < 8 && source->next(unit); ++i) {
    }
    source->seek(facts.durationUs + 1000000);
    source->next(unit);
    return 0;
}
