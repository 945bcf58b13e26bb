// Input: a Matroska file (in memory, memfd), indexed whole; every indexed
// frame is read back and must equal what indexing reported.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "streamparser/file_parse_base.h"
#include "streamparser/stream_type.h"

using namespace Korvex::StreamParser;

namespace {

// Indexes the input once, copying frames as they are reported, then fetches them again by number
// and compares length and bytes. OnIndex appends in callback order, so entry i of the vector is
// the expected content of frame i. A null or empty frame aborts in the callback; a failed or
// differing read-back aborts in the loop.
class CKeep : public IIndexCallBack {
public:
    int32_t OnIndex(SPIndexInfo*, SPFrameInfo* frame) override {
        if (frame->frame == nullptr || frame->frameLength <= 0) {
            abort();
        }
        frames.emplace_back(frame->frame, frame->frame + frame->frameLength);
        return 0;
    }
    int32_t OnFileInfo(SPFileInfo*) override { return 0; }
    std::vector<std::vector<uint8_t>> frames;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 21)) {
        return 0;
    }
    std::unique_ptr<IFileAnalzyer> parser(CreateFileAnalyzerByType(SP_STREAM_MKV));
    const int fd = memfd_create("sp_mkv", 0);
    if (fd < 0) {
        return 0;
    }
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    // The path names the descriptor itself, so fd must still be open when the reader opens it.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    CKeep keep;
    parser->ParseFile(CreateFileManipulate(path.c_str(), 0), &keep);
    int32_t count = 0;
    parser->GetIndexCount(-1, &count);
    // Zero on both sides passes: a file that yields no frames is accepted and the loop below does
    // not run.
    if (static_cast<size_t>(count) != keep.frames.size()) {
        abort();
    }
    // Three frames are fetched as 2, 1, 0, against the order in which they were reported.
    for (int32_t i = count - 1; i >= 0; --i) {
        SPIndexInfo index;
        SPFrameInfo frame;
        if (parser->GetFrameByIndex(i, &index, &frame) != 0) {
            abort();
        }
        const auto& want = keep.frames[static_cast<size_t>(i)];
        if (frame.frameLength != static_cast<int32_t>(want.size()) ||
            std::memcmp(frame.frame, want.data(), want.size()) != 0) {
            abort();
        }
    }
    close(fd);
    return 0;
}
