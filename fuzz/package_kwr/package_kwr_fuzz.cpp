// The first byte picks the packager (KAV with or without a key, Matroska,
// FLV file or stream, WAV, AVI, ASF file or stream, RTP) and
// the RTP settings (maximum packet length, custom data, extension, one output
// per frame). Then frames follow, each as a control byte, a 16-bit length and
// that many payload bytes; the control byte picks the frame's kind, subtype,
// encode type and time step. Every output must be whole: a KAV frame whose
// lengths, checksum and trailer agree; an RTP unit within the maximum length
// whose length prefix matches; FLV tags whose sizes and previous-tag sizes
// agree; WAV, AVI and ASF bytes at positions inside what was written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../package_frames.h"
#include "streampackage_asf/asf_packager.h"
#include "streampackage_avi/avi_packager.h"
#include "streampackage_flv/flv_packager.h"
#include "streampackage_kwr/kav_packager.h"
#include "streampackage_kwr/rtp_packager.h"
#include "streampackage_kwr/wav_packager.h"
#include "streampackage_mkv/mkv_packager.h"

using namespace Korvex::StreamPackage;

namespace {

// What the output callback needs to know about the run. The entry point fills it in before output
// can arrive and passes it through callbacks.user.
struct Check {
    int kind = 0;  // 0 KAV, 1 WAV, 2 RTP, 3 FLV, 4 Matroska, 5 AVI, 6 ASF
    // Largest RTP unit in bytes, counting custom data and length prefix.
    uint32_t maxPacket = 1000;
    // Bytes of custom data ahead of the length prefix; set again for each frame.
    uint32_t custom = 0;
    bool prefixed = true;
    // Turns off the RTP size and prefix checks, for the one-output-per-frame setting.
    bool all = false;
    // End of the furthest byte written so far, for WAV, AVI and ASF.
    uint64_t written = 0;
};

// Reads a little-endian value; each byte is widened before the shift so that the top one cannot
// overflow an int.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The fixed parts take 32 bytes, and the count in byte 22 must fit on top: with n = 40 it may be
// at most 8. The n < 32 test has to stay first, as it guards the reads after it.
void checkKav(const uint8_t* d, uint32_t n) {
    if (n < 32 || std::memcmp(d, "KXAV", 4) != 0 || le32(d + 12) != n ||
        std::memcmp(d + n - 8, "kxav", 4) != 0 || le32(d + n - 4) != n || 32u + d[22] > n) {
        abort();
    }
    uint8_t sum = 0;
    // Byte 23 holds the sum of bytes 0 to 22, modulo 256.
    for (int i = 0; i < 23; ++i) {
        sum = static_cast<uint8_t>(sum + d[i]);
    }
    if (sum != d[23]) {
        abort();
    }
}

// Walks the output tag by tag, so each output must end on a tag boundary. The file header is
// optional, because later outputs start directly with a tag.
void checkFlv(const uint8_t* d, uint32_t n) {
    uint32_t at = 0;
    if (n >= 13 && std::memcmp(d, "FLV", 3) == 0) {
        // Skips the 9-byte file header and the 4-byte previous-tag size after it.
        at = 13;
    }
    while (at < n) {
        // 15 bytes are an 11-byte tag header and a 4-byte trailing size with an empty body; 8, 9
        // and 18 are audio, video and script data.
        if (at + 15 > n || (d[at] != 8 && d[at] != 9 && d[at] != 18)) {
            abort();
        }
        const uint32_t size = (uint32_t(d[at + 1]) << 16) | (uint32_t(d[at + 2]) << 8) | d[at + 3];
        // A 5-byte body at offset 13 ends at 29; the four bytes there must read 16, and the next
        // tag starts at 33.
        const uint32_t end = at + 11 + size;
        if (end + 4 > n || ((uint32_t(d[end]) << 24) | (uint32_t(d[end + 1]) << 16) |
                            (uint32_t(d[end + 2]) << 8) | d[end + 3]) != 11 + size) {
            abort();
        }
        at = end + 4;
    }
}

// Output callback: picks the check by kind and aborts on the first output that breaks its rule. An
// empty output is an error for each kind.
void check(SGOutputInfo* out, void* user) {
    Check* c = static_cast<Check*>(user);
    if (out->length == 0 || out->data == nullptr) {
        abort();
    }
    if (c->kind == 0) {
        checkKav(out->data, out->length);
    } else if (c->kind == 3) {
        checkFlv(out->data, out->length);
    } else if (c->kind == 4) {
        // Matroska pieces go to places inside the head or past it; nothing
        // lands beyond what the frames can have made.
        if (out->positionKind != SG_OUTPUT_AT_POSITION || out->position > (uint64_t(1) << 32)) {
            abort();
        }
    } else if (c->kind == 1 || c->kind == 5 || c->kind == 6) {
        // A write may go back over old bytes or append, but may not leave a gap. With 44 bytes
        // written, positions 4 and 44 pass and 45 aborts.
        if (out->position > c->written) {
            abort();
        }
        // Overwriting earlier bytes leaves the end where it was.
        if (out->position + out->length > c->written) {
            c->written = out->position + out->length;
        }
    } else if (!c->all) {
        if (out->length > c->maxPacket) {
            abort();
        }
        if (c->prefixed) {
            const uint8_t* p = out->data + c->custom;
            // The unit needs room for custom data, prefix and the 12-byte RTP header before the
            // prefix is read. With 5 custom bytes and a length of 119, the prefix must say 112.
            if (out->length < c->custom + 2 + 12 ||
                ((uint32_t(p[0]) << 8) | p[1]) != out->length - c->custom - 2) {
                abort();
            }
        }
    }
}

}  // namespace

// Builds one packager from byte 0, feeds it the frames and writes the tail, while check tests each
// output as it is made.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    static const int32_t kVideo[8] = {SG_ENC_H264,  SG_ENC_H264_2, SG_ENC_H265, SG_ENC_MPEG4,
                                      SG_ENC_MJPEG, SG_ENC_MPEG2,  35,          129};
    static const int32_t kAudio[8] = {
        SG_ENC_AAC, SG_ENC_MPEG_AUDIO, SG_ENC_G711A, SG_ENC_G711U, SG_ENC_PCM16, SG_ENC_PCM8, 0, SG_ENC_AAC};
    static const int32_t kSubtypes[8] = {0, 1, 2, 8, 18, 19, 20, 21};
    static const uint32_t kMaxPacket[4] = {1000, 0, 60, 1400};
    static const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Static, so the pointers put in the RTP parameters stay valid for as long as the packager may
    // use them.
    static const uint8_t kCustom[5] = {'$', 1, 2, 3, 4};
    static const uint8_t kExtension[6] = {0xBE, 0xDE, 0, 1, 2, 3};

    Check c;
    const uint8_t mode = data[0];
    // The low two bits pick KAV, FLV, WAV or RTP; bit 3 then turns the first three into Matroska,
    // ASF or AVI. Mode 0x0A gives WAV first and so ends as AVI. For RTP, bit 3 belongs to the
    // packet length choice instead.
    static const int kKinds[4] = {0, 3, 1, 2};
    c.kind = kKinds[mode & 3];
    if (c.kind == 0 && (mode & 8) != 0) {
        c.kind = 4;
    } else if (c.kind == 1 && (mode & 8) != 0) {
        c.kind = 5;
    } else if (c.kind == 3 && (mode & 8) != 0) {
        c.kind = 6;
    }
    SGPackageCallbacks callbacks = {};
    callbacks.output = check;
    // The kind must be final by now, since writing a header below can already call check.
    callbacks.user = &c;
    CPackage* package = nullptr;
    if (c.kind == 5) {
        package = new CAviPacket(PACKAGE_AVI, &callbacks);
        package->open();
        package->writeHeader(nullptr, nullptr);
    } else if (c.kind == 6) {
        package = new CAsfPacket((mode & 4) ? PACKAGE_ASF_STREAM : PACKAGE_ASF, &callbacks);
    } else if (c.kind == 4) {
        package = new CMkvPacket(PACKAGE_MKV, &callbacks);
        package->open();
        package->writeHeader(nullptr, nullptr);
    } else if (c.kind == 0) {
        CKavPacket* kav = new CKavPacket(PACKAGE_KAV, &callbacks);
        if (mode & 4) {
            kav->setEncryptKey(0, kKey, 16);
        }
        package = kav;
    } else if (c.kind == 3) {
        package = new CFlvPacket((mode & 4) ? PACKAGE_FLV_STREAM : PACKAGE_FLV, &callbacks);
    } else if (c.kind == 1) {
        package = new CWavPacket(PACKAGE_WAV, &callbacks);
        package->writeHeader(nullptr, nullptr);
    } else {
        CRtpPacket* rtp = new CRtpPacket(PACKAGE_RTP, &callbacks);
        RtpPackageParam p = {};
        // Starts from the packager's own settings, so fields not set below keep their values.
        rtp->getRtpParam(p);
        p.maxPacketLength = kMaxPacket[(mode >> 2) & 3];
        // A length of 0 is passed on as it is, but the check then holds units to 1000 bytes. Mode
        // 0x07 is such a case.
        c.maxPacket = p.maxPacketLength != 0 ? p.maxPacketLength : 1000;
        if (mode & 0x10) {
            p.customData = kCustom;
            p.customLength = 5;
        }
        if (mode & 0x20) {
            p.extensionData = kExtension;
            p.extensionLength = 6;
        }
        p.audioSampleRate = (mode & 0x40) ? 48000 : 0;
        p.outputAll = (mode & 0x80) ? 1 : 0;
        // Has to follow outputAll, or whole-frame outputs would be held to the packet limit.
        c.all = p.outputAll == 1;
        rtp->setRtpParam(p);
        package = rtp;
    }
    // Takes the whole input, because PackageFrames itself starts reading at byte 1.
    PackageFrames frames(data, size);
    uint32_t ts = 0;
    uint8_t control = 0;
    SGFrameInfo frame;
    while (frames.next(&control, &frame)) {
        // The top two bits give the kind, and both 0x00 and 0x40 mean video. The fields below
        // share the remaining bits, so they vary together: 0x91 is G.711 A-law audio at 22000 Hz
        // with two channels and 16 bits.
        const int type = control & 0xC0;
        frame.frameType = type == 0x80 ? SG_FRAME_AUDIO : type == 0xC0 ? SG_FRAME_DATA : SG_FRAME_VIDEO;
        frame.frameSubType = kSubtypes[control & 7];
        frame.encodeType =
            frame.frameType == SG_FRAME_AUDIO ? kAudio[(control >> 3) & 7] : kVideo[(control >> 3) & 7];
        frame.frameRate = (control & 0x20) ? 0 : 25;
        frame.width = (control & 0x10) ? 2560 : 1920;
        frame.height = 1080;
        static const int32_t kRates[4] = {44100, 22000, 5500, 0};
        frame.samplesPerSec = kRates[(control >> 4) & 3];
        frame.channels = (control & 1) + 1;
        frame.bitsPerSample = (control & 2) ? 8 : 16;
        frame.presentationDelay = (control & 0x40) ? control : 0;
        frame.bitRate = (control & 0x08) ? 32000 : 0;
        // Neither value depends on the payload size, so the range to encrypt can reach past the
        // end of the frame. The largest offset, 765, fits in 16 bits.
        frame.encryptOffset = static_cast<uint16_t>(control * 3);
        frame.encryptLength = static_cast<uint32_t>(control) * 5;
        // With bits 4 and 5 both set the clock halves and so jumps back; otherwise it advances by
        // 0 to 341. From 100, control 0x30 gives 50 and 0x05 gives 155.
        ts = (control & 0x30) == 0x30 ? ts / 2 : ts + (control & 0x1F) * 11;
        frame.timeStamp = ts;
        frame.frameSeq = (control & 0x04) ? control : 0;
        // The RTP units are prefixed except H.265 and JPEG without custom
        // data.
        if (c.kind == 2) {
            // Set before inputFrame, because check reads prefixed and custom while that call
            // produces output.
            const bool bare = frame.frameType == SG_FRAME_VIDEO &&
                              (frame.encodeType == SG_ENC_H265 || frame.encodeType == SG_ENC_MJPEG);
            c.prefixed = !(bare && (mode & 0x10) == 0);
            // Only video units are expected to carry the 5 bytes of kCustom; audio and data units
            // start with the prefix.
            c.custom = frame.frameType == SG_FRAME_DATA ? 0
                       : (mode & 0x10)                  ? (frame.frameType == SG_FRAME_AUDIO ? 0 : 5)
                                                        : 0;
        }
        package->inputFrame(&frame, nullptr);
    }
    package->writeTail(&c, nullptr);
    // Whichever branch made the packager, it is owned here and is destroyed while c and callbacks
    // are still in scope.
    delete package;
    return 0;
}
