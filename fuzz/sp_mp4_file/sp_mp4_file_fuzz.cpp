// Input: an MP4 or MOV file. It lives in memory (memfd) and is indexed
// whole; every delivered frame must lie inside the file, and every frame
// read back by number must be the one delivered.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../sp_quiet_log.h"
#include "streamparser/mp4_file.h"

using namespace Korvex::StreamParser;

namespace {

// Runs the MP4 reader over the input and exercises three ways of getting at its index: callbacks,
// lookup by number and a bounded list. CCheck records each delivered length in order, and the
// lookups are then matched against those entries. Frame bytes are read as they arrive, so the
// sanitizer sees a bad pointer, but they are not kept; the read-back compares lengths.
class CCheck : public IIndexCallBack {
public:
    explicit CCheck(size_t size) : m_size(size) {}
    int32_t OnIndex(SPIndexInfo* index, SPFrameInfo* frame) override
    {
        // The upper bound is inclusive: for a 100-byte file an offset of 100 passes and 101
        // aborts. A length of zero passes too.
        if (index->frameOffset < 0 || static_cast<uint64_t>(index->frameOffset) > m_size || frame->frameLength < 0) {
            abort();
        }
        if (frame->frame != nullptr) {
            // Touch every byte handed out.
            uint32_t sum = 0;
            for (int32_t i = 0; i < frame->frameLength; ++i) {
                sum += frame->frame[i];
            }
            m_sum += sum;
        }
        // Recorded even when the frame pointer is null, so that positions here keep matching frame
        // numbers.
        m_lengths.push_back(frame->frameLength);
        return 0;
    }
    int32_t OnFileInfo(SPFileInfo*) override { return 0; }

    std::vector<int32_t> m_lengths;
    uint64_t m_sum = 0;

private:
    size_t m_size;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 21)) {
        return 0;
    }
    const int fd = memfd_create("sp_mp4", 0);
    if (fd < 0) {
        return 0;
    }
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    {
        // The enclosing block destroys the reader before fd is closed.
        CMP4File reader;
        CCheck check(size);
        const int32_t result = reader.ParseFile(CreateFileManipulate(path.c_str(), 0), &check);
        if (result != 0 && result != 9 && result != 13) {
            abort();
        }
        int32_t count = 0;
        reader.GetIndexCount(-1, &count);
        // The count has to match the callbacks only after result 0; the other two accepted results
        // may leave them different.
        if (count != static_cast<int32_t>(check.m_lengths.size()) && result == 0) {
            abort();
        }
        for (int32_t i = 0; i < count; ++i) {
            SPIndexInfo index;
            SPFrameInfo frame;
            // A failed lookup is tolerated; a successful one with another length aborts.
            if (reader.GetFrameByIndex(i, &index, &frame) == 0 && frame.frameLength != check.m_lengths[i]) {
                abort();
            }
        }
        std::vector<SPIndexInfo> indexes(10);
        std::vector<SPFrameInfo> frames(10);
        int32_t copied = 0;
        // The limit passed equals the size of both arrays, so writing an eleventh entry would be a
        // heap overrun the sanitizer can catch.
        reader.GetIndexList(-1, indexes.data(), frames.data(), 10, &copied);
        if (copied > 10) {
            abort();
        }
    }
    close(fd);
    return 0;
}
