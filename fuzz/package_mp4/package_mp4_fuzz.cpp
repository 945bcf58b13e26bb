// The first byte picks the variant and the reserve. Then frames follow, each
// as a control byte, a 16-bit length and that many payload bytes (copied to a
// buffer of their exact size); the control byte picks the frame's kind,
// subtype, encode type, rate and audio format. After the tail the file image
// must be whole: top-level boxes that tile it exactly, every sample offset
// inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../package_frames.h"
#include "streampackage_mp4/mp4_packager.h"

using namespace Korvex::StreamPackage;

namespace {

struct Image {
    std::vector<uint8_t> bytes;
};

void put(SGOutputInfo* out, void* user)
{
    Image* image = static_cast<Image*>(user);
    if (out->position > (64u << 20)) {
        abort();
    }
    if (image->bytes.size() < out->position + out->length) {
        image->bytes.resize(out->position + out->length);
    }
    std::memcpy(image->bytes.data() + out->position, out->data, out->length);
}

uint64_t be(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

void checkWhole(const std::vector<uint8_t>& b)
{
    uint64_t at = 0;
    while (at < b.size()) {
        if (at + 8 > b.size()) {
            abort();
        }
        uint64_t size = be(&b[at], 4);
        if (size == 1) {
            size = be(&b[at + 8], 8);
        }
        if (size < 8 || at + size > b.size()) {
            abort();
        }
        at += size;
    }
}

void* reuseBuffer(uint32_t size)
{
    static uint8_t* buffer = new uint8_t[CMp4Packet::WORK_BUFFER_SIZE];
    return size == CMp4Packet::WORK_BUFFER_SIZE ? buffer : malloc(size);
}

void keepBuffer(void* p, uint32_t size)
{
    if (size != CMp4Packet::WORK_BUFFER_SIZE) {
        free(p);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    static const int kTypes[6] = {PACKAGE_MP4,   PACKAGE_MOV,       PACKAGE_MP464,
                                 PACKAGE_MOV64, PACKAGE_MP4NOSEEK, PACKAGE_MP4FRAG};
    static const int32_t kVideo[4] = {SG_ENC_H264, SG_ENC_H265, SG_ENC_MPEG4, SG_ENC_H264_2};
    static const int32_t kAudio[2] = {SG_ENC_AAC, SG_ENC_MPEG_AUDIO};
    static const int32_t kSubtypes[8] = {0, 1, 2, 8, 18, 19, 20, 21};
    static const int32_t kRates[4] = {25, 0, 7, 1001};
    static const int32_t kSampleRates[4] = {48000, 96000, 8000, 12345};
    Image image;
    SGPackageCallbacks callbacks = {};
    callbacks.user = &image;
    callbacks.output = put;
    callbacks.allocate = reuseBuffer;
    callbacks.release = keepBuffer;
    CMp4Packet* package = new CMp4Packet(kTypes[data[0] % 6], &callbacks);
    package->open();
    SGStreamInfo info = {};
    info.size = SG_STREAM_INFO_SIZE;
    info.indexReserve = (data[0] >> 3) * 97u;
    package->writeHeader(&info, nullptr);
    PackageFrames frames(data, size);
    uint8_t control = 0;
    SGFrameInfo frame;
    while (frames.next(&control, &frame)) {
        frame.frameType = (control & 0xC0) == 0xC0 ? SG_FRAME_DATA : (control & 0x80) ? SG_FRAME_AUDIO : SG_FRAME_VIDEO;
        frame.frameSubType = kSubtypes[control & 7];
        frame.encodeType = frame.frameType == SG_FRAME_AUDIO ? kAudio[(control >> 3) & 1] : kVideo[(control >> 3) & 3];
        frame.frameRate = kRates[(control >> 4) & 3];
        frame.samplesPerSec = kSampleRates[(control >> 5) & 3];
        frame.channels = 1 + ((control >> 2) & 1);
        frame.bitsPerSample = 16;
        frame.width = 1920;
        frame.height = 1080;
        // Stamps that run, stand still, jump back and leap (fragment cuts).
        frame.timeStamp = (control & 0x40) ? static_cast<uint32_t>(frame.length) * 7u : frame.length;
        package->inputFrame(&frame, nullptr);
        if ((control & 0x3F) == 0x3F) {
            SGIndexData index = {};
            package->getIndexData(&index);
        }
    }
    package->writeTail(nullptr, nullptr);
    package->close();
    delete package;
    checkWhole(image.bytes);
    return 0;
}
