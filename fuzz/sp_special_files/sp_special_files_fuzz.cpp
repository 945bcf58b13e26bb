// Input: one control byte choosing the format (KAER, KXPS, AVI, ZLAV with
// and without a key, old formats; STAR from 0xF0 on), then a file (in
// memory, memfd) indexed whole. Every frame indexed with bytes reads back
// with the same frame bytes and body length, or answers that the file no
// longer gives it (a frame whose pieces lie far apart in the file). A frame
// of a ZEV program stream inside STAR always reads back, body and all.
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

class CKeep : public IIndexCallBack {
public:
    int32_t OnIndex(SPIndexInfo*, SPFrameInfo* frame) override {
        Frame f;
        f.bodyLength = frame->bodyLength;
        f.streamType = frame->streamType;
        if (frame->frame != nullptr && frame->frameLength > 0) {
            f.bytes.assign(frame->frame, frame->frame + frame->frameLength);
        }
        if (frame->body != nullptr && frame->bodyLength > 0) {
            f.body.assign(frame->body, frame->body + frame->bodyLength);
        }
        frames.push_back(f);
        return 0;
    }
    int32_t OnFileInfo(SPFileInfo*) override { return 0; }
    struct Frame {
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> body;
        int32_t bodyLength;
        uint32_t streamType;
    };
    std::vector<Frame> frames;
};

const int kTypes[] = {SP_STREAM_KAER, SP_STREAM_KXPS,    SP_STREAM_AVI, SP_STREAM_ZLAV,
                      SP_STREAM_ZLAV, SP_STREAM_KX_OLD, SP_STREAM_STAR};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 21)) {
        return 0;
    }
    const int choice = data[0] >= 0xF0 ? 6 : data[0] % 6;
    std::unique_ptr<IFileAnalzyer> parser(CreateFileAnalyzerByType(kTypes[choice]));
    if (choice == 4) {
        const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        parser->SetKey(1, key, 16);
    }
    const int fd = memfd_create("sp_special", 0);
    if (fd < 0) {
        return 0;
    }
    if (size > 1 && write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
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
        const int32_t result = parser->GetFrameByIndex(i, &index, &frame);
        const auto& want = keep.frames[static_cast<size_t>(i)];
        if (want.bytes.empty()) {
            continue;
        }
        // ZLAV with a key decrypts its read-back: only the lengths must hold.
        const bool decrypted = choice == 4;
        const bool zevPs = choice == 6 && want.streamType == SP_STREAM_ZEV_PS;
        if (result == 9 && !zevPs) {
            continue;
        }
        if (choice == 6 && result == 0 && frame.bodyLength > 0 &&
            (want.body.size() != static_cast<size_t>(frame.bodyLength) ||
             std::memcmp(frame.body, want.body.data(), want.body.size()) != 0)) {
            abort();
        }
        if (result != 0 || frame.frameLength != static_cast<int32_t>(want.bytes.size()) ||
            frame.bodyLength != want.bodyLength ||
            (!decrypted && std::memcmp(frame.frame, want.bytes.data(), want.bytes.size()) != 0)) {
            abort();
        }
    }
    close(fd);
    return 0;
}
