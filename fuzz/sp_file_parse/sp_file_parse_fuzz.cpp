// Input: one control byte choosing the file parser (private frames, ZEV,
// raw H.264, H.265, MPEG-4, MPEG-2, SVAC), then the file. The file lives in
// memory (memfd) and is indexed whole; every indexed frame is read back and
// must equal the file's bytes at its offset, and the index must stay in
// file order.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "streamparser/file_parse_base.h"

using namespace Korvex::StreamParser;

namespace {

class CCheck : public IIndexCallBack {
public:
    CCheck(const uint8_t* file, size_t size) : m_file(file), m_size(size) {}
    int32_t OnIndex(SPIndexInfo* index, SPFrameInfo* frame) override
    {
        if (index->frameOffset < m_last || index->frameOffset < 0 || frame->frameLength <= 0 ||
            static_cast<uint64_t>(index->frameOffset) + static_cast<uint64_t>(frame->frameLength) > m_size) {
            abort();
        }
        m_last = index->frameOffset;
        return 0;
    }
    int32_t OnFileInfo(SPFileInfo* info) override
    {
        if (info->fileLength != static_cast<uint32_t>(m_size)) {
            abort();
        }
        return 0;
    }

private:
    const uint8_t* m_file;
    size_t m_size;
    int64_t m_last = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 21)) {
        return 0;
    }
    static const int kTypes[7] = {8, 144, 22, 23, 21, 25, 26};
    std::unique_ptr<IFileAnalzyer> parser(CreateFileAnalyzerByType(kTypes[data[0] % 7]));
    if (!parser) {
        abort();
    }
    const int fd = memfd_create("sp_file", 0);
    if (fd < 0) {
        return 0;
    }
    const uint8_t* file = data + 1;
    const size_t length = size - 1;
    if (length > 0 && write(fd, file, length) != static_cast<ssize_t>(length)) {
        close(fd);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    CCheck check(file, length);
    parser->ParseFile(CreateFileManipulate(path.c_str(), 0), &check);
    int32_t count = 0;
    parser->GetIndexCount(-1, &count);
    for (int32_t i = 0; i < count; ++i) {
        SPIndexInfo index;
        SPFrameInfo frame;
        if (parser->GetFrameByIndex(i, &index, &frame) != 0) {
            abort();
        }
        if (std::memcmp(frame.frame, file + index.frameOffset, static_cast<size_t>(frame.frameLength)) != 0 ||
            frame.body < frame.frame || frame.body + frame.bodyLength > frame.frame + frame.frameLength) {
            abort();
        }
    }
    close(fd);
    return 0;
}
