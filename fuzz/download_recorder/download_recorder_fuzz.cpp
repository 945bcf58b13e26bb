// Bytes as a download receives them, into the MP4 recorder. The first byte
// says whether a stream key is set, whether the download reached its end
// and how the rest is cut into blocks. A download that did not reach its end
// never leaves a file under the save path; a key failure is told at most once.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "../svr_quiet_log.h"
#include "download/download_recorders.h"
#include "sdklog/sdk_log.h"

namespace {

// The process's own folder for the output, removed at exit.
char g_folder[] = "/tmp/qz_download_fuzz_XXXXXX";

const char* folder()
{
    static const bool made = [] {
        if (mkdtemp(g_folder) == nullptr) abort();
        atexit([] { rmdir(g_folder); });
        return true;
    }();
    (void)made;
    return g_folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > (1u << 20)) return 0;
    QuietSvrLog();
    log_set_info("", 0, 2);
    const uint8_t flags = data[0];
    const bool keyed = (flags & 1) != 0;
    const bool complete = (flags & 2) != 0;
    const size_t block = (flags >> 2) == 0 ? size : static_cast<size_t>(flags >> 2) * 97;
    const std::string save = std::string(folder()) + "/out.mp4";
    remove(save.c_str());
    remove(downloadPartPath(save).c_str());
    {
        CDownloadMP4Recorder recorder(save);
        if (!recorder.startRecord()) abort();
        if (keyed && !recorder.setRecordExtInfo("0123456789abcdef", 16)) abort();
        int keyFailures = 0;
        for (size_t at = 1; at < size; at += block) {
            const size_t n = size - at < block ? size - at : block;
            int status = 0;
            if (!recorder.recordData(reinterpret_cast<const char*>(data + at), static_cast<int>(n), &status) &&
                status == 14) {
                ++keyFailures;
            }
        }
        if (keyFailures > 1) abort();
        if (complete) recorder.markComplete();
        recorder.stopRecord();
        if (!complete && access(save.c_str(), F_OK) == 0) abort();
    }
    remove(save.c_str());
    remove(downloadPartPath(save).c_str());
    return 0;
}
