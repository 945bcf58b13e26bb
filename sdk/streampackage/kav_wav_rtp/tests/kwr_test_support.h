// Helpers of the KAV, WAV and RTP packager tests: a packager behind the
// handle interface that keeps each output record, and the stream parser
// reading KAV bytes back.
#ifndef STREAMPACKAGE_KWR_TESTS_KWR_TEST_SUPPORT_H
#define STREAMPACKAGE_KWR_TESTS_KWR_TEST_SUPPORT_H

#include <cstdint>
#include <vector>

#include "streampackage_base/stream_package.h"
#include "streampackage_kwr/kwr_packagers.h"
#include "streamparser/frame_info.h"
#include "streamparser/stream_parser_api.h"
#include "testsupport/es_bytes.h"
#include "testsupport/package_sink.h"

namespace kwr_test {

using namespace Korvex::StreamPackage;
using Korvex::StreamParser::SPFrameInfo;

struct Piece {
    std::vector<uint8_t> bytes;
    uint32_t kind;
    uint64_t position;
};

class Collector : public testsupport::PackageSink {
public:
    explicit Collector(int type)
        : PackageSink(type, registerKavWavRtpPackagers, [this](SGOutputInfo& o) {
              outputs.push_back(
                  Piece{std::vector<uint8_t>(o.data, o.data + o.length), o.positionKind, o.position});
          }) {}
    ~Collector() { release(); }
    // All bytes in output order.
    std::vector<uint8_t> all() const {
        std::vector<uint8_t> v;
        for (const Piece& o : outputs) {
            v.insert(v.end(), o.bytes.begin(), o.bytes.end());
        }
        return v;
    }
    std::vector<Piece> outputs;
};

// A parsed frame with a copy of its body (the parser's pointers do not
// outlive the next call).
struct Parsed {
    SPFrameInfo info;
    std::vector<uint8_t> body;
};

// The frames the stream parser finds in bytes (key: AES key for protected
// bodies, may be empty).
inline std::vector<Parsed> parseKav(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& key = {}) {
    std::vector<Parsed> frames;
    const int32_t h = stream_parser_create_with_type(8, 0x100000);  // the private frame parser
    if (h == 0) {
        return frames;
    }
    if (!key.empty()) {
        stream_parser_set_key(h, 1, key.data(), static_cast<int32_t>(key.size()));
    }
    auto drain = [&] {
        SPFrameInfo f = {};
        while (stream_parser_get_frame(h, &f) == 0) {
            Parsed p;
            p.info = f;
            if (f.body != nullptr && f.bodyLength > 0) {
                p.body.assign(f.body, f.body + f.bodyLength);
            }
            frames.push_back(p);
            f = {};
        }
    };
    stream_parser_input_data(h, bytes.data(), static_cast<int32_t>(bytes.size()));
    drain();
    stream_parser_input_end(h);
    drain();
    stream_parser_destroy(h);
    return frames;
}

inline SGFrameInfo video(const std::vector<uint8_t>& payload, int32_t subtype, int32_t width = 1920,
                         int32_t height = 1080, int32_t rate = 25, int32_t encode = SG_ENC_H264) {
    SGFrameInfo f = testsupport::frameRecord(payload, SG_FRAME_VIDEO, encode);
    f.frameSubType = subtype;
    f.width = width;
    f.height = height;
    f.frameRate = rate;
    return f;
}

inline SGFrameInfo audio(const std::vector<uint8_t>& payload, int32_t encode, int32_t rate,
                         int32_t channels = 1) {
    SGFrameInfo f = testsupport::frameRecord(payload, SG_FRAME_AUDIO, encode);
    f.samplesPerSec = rate;
    f.channels = channels;
    f.bitsPerSample = 16;
    return f;
}

inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace kwr_test

#endif
