// Input: one header byte choosing the pipeline, then frames of
// [type][rate: 4 bytes LE][channels][bits][capacity: 2 bytes LE][length: 2 bytes LE][body].
// Output areas are allocated at exactly the capacity asked for, so a write
// past them is an ASan report.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "streampackage_audio/aac_encoder.h"
#include "streampackage_audio/audio_to_aac.h"
#include "streampackage_audio/audio_to_g711a.h"
#include "streampackage_audio/audio_to_pcm.h"
#include "streampackage_audio/resampler.h"

using namespace Korvex::StreamConvertor;

namespace {

// A cursor over the fuzz input. take() copies a whole field or nothing: with fewer than n bytes
// left it returns false and leaves p and left unchanged.
struct Reader {
    const uint8_t* p;
    size_t left;
    bool take(void* out, size_t n)
    {
        if (left < n) {
            return false;
        }
        // Copied rather than cast, since a field can start at any address, aligned or not.
        memcpy(out, p, n);
        p += n;
        left -= n;
        return true;
    }
};

struct Frame {
    int type;
    int rate;
    int channels;
    int bits;
    int capacity;
    std::vector<uint8_t> body;
};

// An incomplete header returns false, which ends the caller's loop. A body shorter than its length
// field is still accepted, cut to the bytes that are left.
bool nextFrame(Reader& r, Frame& f)
{
    uint8_t type, channels, bits;
    int32_t rate;
    uint16_t capacity, length;
    if (!r.take(&type, 1) || !r.take(&rate, 4) || !r.take(&channels, 1) || !r.take(&bits, 1) ||
        !r.take(&capacity, 2) || !r.take(&length, 2)) {
        return false;
    }
    static const int kTypes[] = {7, 14, 16, 22, 26};
    // Types below 250 fold onto the five listed codes: 8 gives 8 % 5 = 3, hence 22. Values 250 to
    // 255 pass unchanged, so unlisted types are tried too.
    f.type = type < 250 ? kTypes[type % 5] : type;
    f.rate = rate;
    // The signed cast lets negative counts through: byte 0xFF becomes -1.
    f.channels = static_cast<int8_t>(channels);
    f.bits = bits;
    f.capacity = capacity;
    const size_t n = length < r.left ? length : r.left;
    f.body.assign(r.p, r.p + n);
    r.p += n;
    r.left -= n;
    return true;
}

// The result borrows f.body, so it holds only until nextFrame refills f or f is destroyed.
SPFrameInfo infoOf(const Frame& f)
{
    SPFrameInfo info{};
    info.frameType = Korvex::StreamParser::SP_FRAME_AUDIO;
    info.encodeType = static_cast<uint32_t>(f.type);
    info.body = f.body.empty() ? nullptr : f.body.data();
    info.bodyLength = static_cast<int>(f.body.size());
    info.samplesPerSec = f.rate;
    info.bitsPerSample = f.bits;
    info.channels = f.channels;
    return info;
}

const int kAacRates[] = {8000, 16000, 22050, 44100, 48000, 12345};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    Reader r = {data + 1, size - 1};
    const int target = data[0] % 4;
    Frame f;
    int frames = 0;
    if (target == 0) {
        AudioToPcm conv;
        // The first byte is used twice: 0x80 picks this pipeline (128 % 4 = 0) and 16000, while
        // 0x00 picks it with 8000.
        if (conv.create() != 0 || conv.setFormat(8000, (data[0] & 0x80) ? 16000 : 8000, 16, 1) != 0) {
            return 0;
        }
        while (frames++ < 8 && nextFrame(r, f)) {
            std::vector<uint8_t> out(static_cast<size_t>(f.capacity));
            int bytes = 0;
            conv.convert(infoOf(f), out.data(), f.capacity, &bytes);
        }
    } else if (target == 1) {
        CAudioToG711A conv;
        if (conv.create() != 0 || !nextFrame(r, f) ||
            conv.setFormat(f.type, f.rate, f.bits, f.channels, 8000) != 1) {
            return 0;
        }
        // The frame that set the format is converted as well, so up to nine frames run here,
        // against eight in the loops that test first.
        do {
            const uint8_t* out = nullptr;
            int length = 0;
            if (conv.convert(f.body.empty() ? nullptr : f.body.data(), static_cast<int>(f.body.size()), &out,
                             &length) == 0) {
                // The volatile store forces the read of the last byte, so a length beyond the
                // memory behind out can be reported by the sanitizer.
                volatile uint8_t sink = length > 0 ? out[length - 1] : 0;
                (void)sink;
            }
        } while (frames++ < 8 && nextFrame(r, f));
    } else if (target == 2) {
        AudioToAac conv;
        if (conv.create() != 0 || !nextFrame(r, f)) {
            return 0;
        }
        // The unsigned cast keeps the index in range for negative rates: -1 becomes 4294967295,
        // and % 6 gives 3, so 44100.
        const int rate = kAacRates[static_cast<unsigned>(f.rate) % 6];
        if (conv.setFormat({rate, f.channels, 2 * rate, 0}) != AAC_ENC_OK) {
            return 0;
        }
        do {
            std::vector<uint8_t> out(static_cast<size_t>(f.capacity));
            int count = 0;
            conv.encode(infoOf(f), out.data(), f.capacity, &count);
        } while (frames++ < 8 && nextFrame(r, f));
        // This branch needs data[0] % 4 == 2, so the flush area has from 32 to 4064 bytes.
        std::vector<uint8_t> tail(static_cast<size_t>(data[0]) * 16);
        int count = 0;
        conv.flush(tail.data(), static_cast<int>(tail.size()), &count);
    } else {
        Resampler* rs = nullptr;
        if (Resampler::create(&rs) != 0) {
            return 0;
        }
        while (frames++ < 8 && nextFrame(r, f)) {
            // Keep the fuzzer's rates within a ratio the capacity can meet.
            const int64_t outRate = int64_t(f.rate) + static_cast<int16_t>(f.capacity);
            // Capacity doubles as a signed offset to the rate: 40000 reads as -25536, so 48000
            // asks for 22464. The sum is made in 64 bits because a rate near the int limit would
            // overflow.
            if (outRate < INT32_MIN || outRate > INT32_MAX ||
                rs->setup(f.rate, static_cast<int>(outRate), f.bits) != 0) {
                continue;
            }
            std::vector<uint8_t> out(static_cast<size_t>(f.capacity));
            AudioSampleBlock in = {f.body.data(), f.rate, static_cast<int>(f.body.size()), 16,
                                   f.bits, f.channels, static_cast<int>(f.body.size())};
            AudioSampleBlock dst = {out.data(), 0, 0, 0, 0, 0, f.capacity};
            rs->process(&in, &dst);
        }
        Resampler::destroy(rs);
    }
    return 0;
}
