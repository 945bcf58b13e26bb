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
#include "testsupport/package_sink.h"

namespace tsps_test {

using namespace Korvex::StreamPackage;
using testsupport::concat;
using testsupport::nal;

// A packager of one type behind the handle interface; every output record
// lands in out (bytes) and outputs (one entry per record).
class Collector : public testsupport::PackageSink {
public:
    explicit Collector(int type, const SGStreamInfo* info = nullptr)
        : PackageSink(
              type, registerTsPsPackagers,
              [this](SGOutputInfo& output) {
                  positions.push_back(output.position);
                  outputs.emplace_back(output.data, output.data + output.length);
                  out.insert(out.end(), output.data, output.data + output.length);
              },
              20)
    {
        if (handle != nullptr) {
            stream_package_open(handle, info);
        }
    }
    ~Collector() { release(); }

    // Feeds one frame; the code, and the bytes it produced in last.
    int feed(const SGFrameInfo& frame)
    {
        const size_t before = out.size();
        const int code = PackageSink::feed(frame);
        last.assign(out.begin() + static_cast<long>(before), out.end());
        return code;
    }

    std::vector<uint8_t> out;
    std::vector<uint8_t> last;
    std::vector<std::vector<uint8_t>> outputs;
    std::vector<uint64_t> positions;
};

inline SGFrameInfo videoFrame(const std::vector<uint8_t>& payload, int32_t encode, int32_t subtype, uint32_t ts,
                              int32_t rate = 25, uint32_t seq = 0)
{
    SGFrameInfo f = testsupport::frameRecord(payload, SG_FRAME_VIDEO, encode);
    f.frameSubType = subtype;
    f.timeStamp = ts;
    f.frameRate = rate;
    f.frameSeq = seq;
    f.width = 1280;
    f.height = 720;
    return f;
}

inline SGFrameInfo audioFrame(const std::vector<uint8_t>& payload, int32_t encode, uint32_t ts, int32_t rate = 8000)
{
    SGFrameInfo f = testsupport::frameRecord(payload, SG_FRAME_AUDIO, encode);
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
