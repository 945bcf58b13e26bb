// The file-reader targets share one check: the input is a whole file (in
// memory, memfd), indexed by the reader of one type; every indexed frame is
// read back, last first, and must equal what indexing reported.
#ifndef FUZZ_SP_FILE_FUZZ_H
#define FUZZ_SP_FILE_FUZZ_H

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

// Copies each frame reported while indexing, then asks the reader for the same frames by number.
// ParseFile fills the callback's vector through OnIndex, so a frame's position there serves as its
// number for GetFrameByIndex. A disagreement calls abort, which the fuzzer reports as a crash.
class CKeepIndexedFrames : public Korvex::StreamParser::IIndexCallBack {
public:
    int32_t OnIndex(Korvex::StreamParser::SPIndexInfo*, Korvex::StreamParser::SPFrameInfo* frame) override
    {
        if (frame->frame == nullptr || frame->frameLength <= 0) {
            abort();
        }
        frames.emplace_back(frame->frame, frame->frame + frame->frameLength);
        return 0;
    }
    int32_t OnFileInfo(Korvex::StreamParser::SPFileInfo*) override { return 0; }
    std::vector<std::vector<uint8_t>> frames;
};

inline int FuzzIndexedFile(const uint8_t* data, size_t size, int32_t type, const char* name)
{
    using namespace Korvex::StreamParser;
    if (size > (1u << 21)) {
        return 0;
    }
    std::unique_ptr<IFileAnalzyer> parser(CreateFileAnalyzerByType(type));
    if (!parser) {
        abort();
    }
    const int fd = memfd_create(name, 0);
    if (fd < 0) {
        return 0;
    }
    // Empty input skips the write and is still indexed, as a zero-length file; a short write ends
    // the run without a verdict.
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    // Opening this path gives a separate file offset, so it does not matter that write left fd's
    // own at the end.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    CKeepIndexedFrames keep;
    parser->ParseFile(CreateFileManipulate(path.c_str(), 0), &keep);
    int32_t count = 0;
    parser->GetIndexCount(-1, &count);
    // A negative count becomes a huge size_t and fails here too, so past this point i is a valid
    // position in keep.frames.
    if (static_cast<size_t>(count) != keep.frames.size()) {
        abort();
    }
    for (int32_t i = count - 1; i >= 0; --i) {
        SPIndexInfo index;
        SPFrameInfo frame;
        if (parser->GetFrameByIndex(i, &index, &frame) != 0) {
            abort();
        }
        const auto& want = keep.frames[static_cast<size_t>(i)];
        // The length is compared first, so memcmp runs only when both sides claim want.size()
        // bytes.
        if (frame.frameLength != static_cast<int32_t>(want.size()) ||
            std::memcmp(frame.frame, want.data(), want.size()) != 0) {
            abort();
        }
    }
    close(fd);
    return 0;
}

#endif
