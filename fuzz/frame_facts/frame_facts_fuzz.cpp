// Any bytes to every frame-facts reader; the units they find lie inside the
// bytes, and a walk over the extension blocks always ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtspsvr_source/frame_info.h"
#include "streamsvr/svrlog.h"

using namespace Korvex::StreamApp;

namespace {

void inside(const uint8_t* p, int32_t n, const uint8_t* begin, int length)
{
    // Null means the reader found no such unit, which is allowed even on success, so the length is
    // not looked at.
    if (p == nullptr) {
        return;
    }
    // A unit may end exactly where the input ends: with a length of 10, 4 bytes at offset 6 pass
    // and 5 bytes abort.
    if (p < begin || n < 0 || p + n > begin + length) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = Korvex::StreamSvr::CSvrLog::instance()->setConsoleOutput(false) >= 0;
    (void)quiet;
    if (size > (1u << 16)) {
        return 0;
    }
    std::vector<uint8_t> copy(data, data + size);
    // An empty input becomes a null pointer with length 0. The header check and the parameter-set
    // readers get it as it is; the two info parsers are skipped.
    const uint8_t* p = copy.empty() ? nullptr : copy.data();
    const int length = static_cast<int>(size);

    checkFrameHeader(p, length);
    VideoEncodeInfo video{};
    if (p != nullptr && parseVideoInfo(p, &video, nullptr, length) == 0) {
        if (video.encodeType == 3 || video.encodeType == 4 || video.encodeType == 8) {
            abort();
        }
    }
    AudioEncodeInfo audio;
    audio.reset();
    if (p != nullptr && parseAudioInfo(p, nullptr, length, &audio) == 0) {
        if (audio.count < 0 || audio.count > 255) {
            abort();
        }
    }
    ParamSets sets;
    // The low bit of the first byte picks the starting value, so both settings of the flag are
    // tried.
    uint8_t scalable = size > 0 ? static_cast<uint8_t>(data[0] & 1) : 0;
    if (findH264ParamSets(&sets, p, nullptr, length, &scalable) == 0) {
        inside(sets.sps, sets.spsLength, p, length);
        inside(sets.pps, sets.ppsLength, p, length);
    }
    // The sets are not cleared between readers, so a field this reader leaves untouched keeps what
    // an earlier one put there.
    if (findH265ParamSets(p, &sets, nullptr, length) == 0) {
        inside(sets.vps, sets.vpsLength, p, length);
        inside(sets.sps, sets.spsLength, p, length);
        inside(sets.pps, sets.ppsLength, p, length);
    }
    if (findSvacParamSets(p, length, &sets) == 0) {
        inside(sets.sps, sets.spsLength, p, length);
        inside(sets.pps, sets.ppsLength, p, length);
    }
    const uint8_t* vos = nullptr;
    int vosLength = 0;
    if (findMpeg4Vos(&vos, p, length, nullptr, &vosLength) == 0) {
        inside(vos, vosLength, p, length);
        // The longest length accepted is 1023.
        if (vosLength >= 1024) {
            abort();
        }
    }
    return 0;
}
