// The first byte picks the packager (TS or one of the PS flavours). Then
// frames follow, each as a control byte, a 16-bit length and that many
// payload bytes (copied to a buffer of their exact size); the control byte
// picks the frame's kind, subtype, encode type, rate and time step. Every
// output must be whole: 188-byte packets starting 0x47 for TS, start codes
// with lengths that tile the output for PS.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../package_frames.h"
#include "streampackage_base/package.h"
#include "streampackage_tsps/ps_packager.h"
#include "streampackage_tsps/ts_packager.h"

using namespace Korvex::StreamPackage;

namespace {

void checkTs(SGOutputInfo* out, void*)
{
    if (out->length % 188 != 0) {
        abort();
    }
    for (uint32_t at = 0; at < out->length; at += 188) {
        if (out->data[at] != 0x47) {
            abort();
        }
    }
}

void checkPs(SGOutputInfo* out, void*)
{
    const uint8_t* d = out->data;
    uint64_t at = 0;
    while (at < out->length) {
        if (at + 6 > out->length || d[at] != 0 || d[at + 1] != 0 || d[at + 2] != 1) {
            abort();
        }
        at += d[at + 3] == 0xBA ? 14 + (d[at + 13] & 0x07) : 6 + ((uint32_t(d[at + 4]) << 8) | d[at + 5]);
    }
    if (at != out->length) {
        abort();
    }
}

// One work buffer for every run: a fresh 3 MB block per input would make
// most of the fuzzer's time allocation.
void* reuseBuffer(uint32_t size)
{
    static uint8_t* buffer = new uint8_t[0x300000];
    return size <= 0x300000 ? buffer : nullptr;
}

void keepBuffer(void*, uint32_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    static const int kTypes[5] = {PACKAGE_TS, PACKAGE_PS, PACKAGE_KXPS, PACKAGE_RIZORI, PACKAGE_RAZA};
    static const int32_t kVideo[8] = {SG_ENC_H264, SG_ENC_H264_2, SG_ENC_H265, SG_ENC_MPEG4,
                                      SG_ENC_MPEG2, SG_ENC_MJPEG, SG_ENC_H264_3, SG_ENC_VIDEO_PS80};
    static const int32_t kAudio[8] = {SG_ENC_AAC, SG_ENC_MPEG_AUDIO, SG_ENC_G711A, SG_ENC_G711U,
                                      SG_ENC_AUDIO_PS93, SG_ENC_AUDIO_PS99, SG_ENC_PCM16, SG_ENC_AAC};
    static const int32_t kSubtypes[8] = {0, 1, 2, 8, 18, 19, 20, 21};
    static const int32_t kRates[4] = {25, 0, 7, 60};
    const int type = kTypes[data[0] % 5];
    SGPackageCallbacks callbacks = {};
    callbacks.output = type == PACKAGE_TS ? checkTs : checkPs;
    callbacks.allocate = reuseBuffer;
    callbacks.release = keepBuffer;
    CPackage* package = type == PACKAGE_TS ? static_cast<CPackage*>(new CTsPacket(type, &callbacks))
                                           : static_cast<CPackage*>(new CPsPacket(type, &callbacks));
    package->open();
    PackageFrames frames(data, size);
    uint32_t ts = data[0] & 0x80 ? 0 : 5;
    uint32_t seq = 0;
    uint8_t control = 0;
    SGFrameInfo frame;
    while (frames.next(&control, &frame)) {
        frame.frameType = (control & 0x80) ? SG_FRAME_AUDIO : SG_FRAME_VIDEO;
        frame.frameSubType = kSubtypes[control & 7];
        frame.encodeType = frame.frameType == SG_FRAME_AUDIO ? kAudio[(control >> 3) & 7] : kVideo[(control >> 3) & 7];
        frame.frameRate = kRates[(control >> 5) & 3];
        frame.samplesPerSec = (control & 0x40) ? 8000 : 44100;
        frame.width = 1920;
        frame.height = 1080;
        // Time runs forward, stands, or jumps back.
        ts = (control & 0x60) == 0x60 ? ts / 2 : ts + (control & 0x1F) * 7;
        frame.timeStamp = ts;
        frame.frameSeq = seq += (control & 3);
        frame.audioRealign = (control & 0x44) == 0x44;
        package->inputFrame(&frame, nullptr);
    }
    delete package;
    return 0;
}
