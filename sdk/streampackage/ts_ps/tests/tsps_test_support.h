// Helpers of the TS and PS packager tests: a packager made through the handle
// interface that collects its output, frame records, and readers of the
// fields the tests look at.
#ifndef STREAMPACKAGE_TSPS_TESTS_TSPS_TEST_SUPPORT_H
#define STREAMPACKAGE_TSPS_TESTS_TSPS_TEST_SUPPORT_H

#include <cstdint>
#include <vector>

#include "streampackage_base/stream_package.h"
#include "streampackage_tsps/ps_packager.h"
#include "testsupport/es_bytes.h"

namespace tsps_test {

using namespace Korvex::StreamPackage;
using testsupport::concat;
using testsupport::nal;

// A packager of one type behind the handle interface; every output record
// lands in out (bytes) and outputs (one entry per record).
class Collector {
public:
    explicit Collector(int type, const SGStreamInfo* info = nullptr)
    {
        registerTsPsPackagers();
        SGPackageCallbacks callbacks = {};
        callbacks.size = 20;
        callbacks.user = this;
        callbacks.output = [](SGOutputInfo* output, void* user) {
            Collector* self = static_cast<Collector*>(user);
            self->positions.push_back(output->position);
            self->outputs.emplace_back(output->data, output->data + output->length);
            self->out.insert(self->out.end(), output->data, output->data + output->length);
        };
        handle = stream_package_create(type, &callbacks);
        if (handle != nullptr) {
            stream_package_open(handle, info);
        }
    }
    ~Collector()
    {
        if (handle != nullptr) {
            stream_package_close(handle);
            stream_package_destroy(handle);
        }
    }
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // Feeds one frame; the code, and the bytes it produced in last.
    int feed(const SGFrameInfo& frame)
    {
        const size_t before = out.size();
        const int code = stream_package_input_frame(handle, &frame);
        last.assign(out.begin() + static_cast<long>(before), out.end());
        return code;
    }

    StreamPackageHandle handle = nullptr;
    std::vector<uint8_t> out;
    std::vector<uint8_t> last;
    std::vector<std::vector<uint8_t>> outputs;
    std::vector<uint64_t> positions;
};

inline SGFrameInfo videoFrame(const std::vector<uint8_t>& payload, int32_t encode, int32_t subtype, uint32_t ts,
                              int32_t rate = 25, uint32_t seq = 0)
{
    SGFrameInfo f = {};
    f.size = SG_FRAME_INFO_SIZE;
    f.data = payload.data();
    f.length = static_cast<uint32_t>(payload.size());
    f.frameType = SG_FRAME_VIDEO;
    f.frameSubType = subtype;
    f.encodeType = encode;
    f.timeStamp = ts;
    f.frameRate = rate;
    f.frameSeq = seq;
    f.width = 1280;
    f.height = 720;
    return f;
}

inline SGFrameInfo audioFrame(const std::vector<uint8_t>& payload, int32_t encode, uint32_t ts, int32_t rate = 8000)
{
    SGFrameInfo f = {};
    f.size = SG_FRAME_INFO_SIZE;
    f.data = payload.data();
    f.length = static_cast<uint32_t>(payload.size());
    f.frameType = SG_FRAME_AUDIO;
    f.encodeType = encode;
    f.timeStamp = ts;
    f.samplesPerSec = rate;
    f.bitsPerSample = 16;
    f.channels = 1;
    return f;
}

// A 33-bit PES time stamp field.
inline uint64_t readTime(const uint8_t* p)
{
    return (uint64_t(p[0] & 0x0E) << 29) | (uint64_t(p[1]) << 22) | (uint64_t(p[2] & 0xFE) << 14) |
           (uint64_t(p[3]) << 7) | (uint64_t(p[4]) >> 1);
}

// The 33-bit SCR base of a pack header's six bytes.
inline uint64_t readScr(const uint8_t* p)
{
    return (uint64_t(p[0] & 0x38) << 27) | (uint64_t(p[0] & 0x03) << 28) | (uint64_t(p[1]) << 20) |
           (uint64_t(p[2] & 0xF8) << 12) | (uint64_t(p[2] & 0x03) << 13) | (uint64_t(p[3]) << 5) | (p[4] >> 3);
}

}  // namespace tsps_test

#endif
