// Input: one control byte, then bytes. Odd control: the bytes are one data
// packet of their own length, and every payload found must lie inside it.
// Even control: the bytes are an ASF file (in memory, memfd), indexed whole;
// every indexed frame is read back and must equal what indexing reported
// last under its number (camera frames holding a program stream report each
// frame inside it under the one entry).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "streamparser/asf_file.h"
#include "streamparser/file_parse_base.h"
#include "streamparser/stream_type.h"

using namespace Korvex::StreamParser;

namespace {

class CKeep : public IIndexCallBack {
public:
    struct Frame {
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> body;
    };
    int32_t OnIndex(SPIndexInfo* index, SPFrameInfo* frame) override
    {
        if (frame->frame == nullptr || frame->frameLength <= 0 || frame->bodyLength < 0 ||
            (frame->bodyLength > 0 && frame->body == nullptr) || index->indexNumber < 0) {
            abort();
        }
        const size_t n = static_cast<size_t>(index->indexNumber);
        if (n > frames.size()) {
            abort();  // numbers come in order
        }
        if (n == frames.size()) {
            frames.emplace_back();
        }
        frames[n].bytes.assign(frame->frame, frame->frame + frame->frameLength);
        frames[n].body.assign(frame->body, frame->body + frame->bodyLength);
        return 0;
    }
    int32_t OnFileInfo(SPFileInfo*) override { return 0; }
    std::vector<Frame> frames;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 21)) {
        return 0;
    }
    const uint8_t* bytes = data + 1;
    const size_t length = size - 1;
    if ((data[0] & 1) != 0) {
        std::vector<ASFPayloadInfo> payloads;
        ParseAsfPacket(bytes, static_cast<uint32_t>(length), 1000, &payloads);
        for (const ASFPayloadInfo& p : payloads) {
            if (p.position < 1000 || uint64_t(p.position - 1000) + p.payloadLength > length) {
                abort();
            }
        }
        return 0;
    }
    std::unique_ptr<IFileAnalzyer> parser(CreateFileAnalyzerByType(SP_STREAM_ASF));
    const int fd = memfd_create("sp_asf", 0);
    if (fd < 0) {
        return 0;
    }
    if (length > 0 && write(fd, bytes, length) != static_cast<ssize_t>(length)) {
        close(fd);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    CKeep keep;
    parser->ParseFile(CreateFileManipulate(path.c_str(), 0), &keep);
    int32_t count = 0;
    parser->GetIndexCount(-1, &count);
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
        if (frame.frameLength != static_cast<int32_t>(want.bytes.size()) ||
            std::memcmp(frame.frame, want.bytes.data(), want.bytes.size()) != 0 ||
            frame.bodyLength != static_cast<int32_t>(want.body.size()) ||
            (!want.body.empty() && std::memcmp(frame.body, want.body.data(), want.body.size()) != 0)) {
            abort();
        }
    }
    close(fd);
    return 0;
}
