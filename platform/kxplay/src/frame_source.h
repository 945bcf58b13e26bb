// Splits the pushed byte stream of a port into whole frames. Only the port's
// worker uses a source, so it has no lock.
#ifndef KXPLAY_FRAME_SOURCE_H
#define KXPLAY_FRAME_SOURCE_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "kxplay/kxplay_demux.h"

namespace kxplay {

enum FrameKind { FRAME_VIDEO, FRAME_AUDIO, FRAME_OTHER };

// Private-frame encode codes of the video codecs we decode.
enum { ENCODE_MPEG4 = 1, ENCODE_H264 = 2, ENCODE_MPEG4_ALT = 3, ENCODE_JPEG = 5, ENCODE_H265 = 12 };

struct StreamUnit {
    const uint8_t* data = nullptr;  // the whole unit; valid until the next call
    int length = 0;
    const uint8_t* body = nullptr;  // the elementary-stream data inside it
    int bodyLength = 0;
    FrameKind kind = FRAME_OTHER;
    bool keyFrame = false;
    int encodeCode = -1;
    int sampleRateCode = -1;  // audio: the private frame's rate code
    int frameRate = 0;
    uint16_t msStamp = 0;   // running millisecond counter
    uint32_t dateTime = 0;  // packed local date and time, 0 when unknown
    int millisecond = -1;   // millisecond of the local time, -1 when unknown
    int inputBytes = -1;    // input bytes the unit stands for (may be 0), -1: its length
    int64_t mediaUs = -1;   // file mode: when the picture shows, from the file's start
    int64_t durationUs = 0; // file mode: how long it shows
    // A pushed stream's own presentation time of the picture (a transport
    // stream's, or private frames' stamps counted on past their wrap) and how
    // long a picture shows there (the shortest gap seen); -1 unknown.
    int64_t presentUs = -1;
    int64_t frameUs = 0;
    // A private frame whose body is encrypted (its 0x95 record): kind
    // (0 AES-128 ECB), clear bytes first, then the encrypted ones; -1 clear.
    int encryptKind = -1;
    int encryptStep = 0;
    uint32_t encryptLength = 0;
    bool hasKeyCheck = false;
    uint8_t keyCheck[8] = {};
};

class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual void push(const uint8_t* data, size_t length) = 0;
    // The next whole unit, or false when more bytes are needed. Bytes that
    // cannot belong to any unit are skipped and added to skipped. The unit
    // stays the next one until consume().
    virtual bool next(StreamUnit& unit, size_t& skipped) = 0;
    virtual void consume() = 0;
    virtual void clear() = 0;
    // Whether bytes of an unfinished unit are held; such a unit is cut short
    // by flush once the input has stopped for a while.
    virtual bool holdsPartial() const { return false; }
    virtual bool flush(StreamUnit& unit) { return false; }
    // Once flush has no unit left: bytes held that belong to no unit (they
    // then leave the buffer).
    virtual size_t leftover() { return 0; }
};

// Private frames ("KXAV"), read through the kit's private-frame reader.
std::unique_ptr<FrameSource> makePrivateFrameSource();
// A pushed stream: MPEG transport stream when it begins with a sync byte
// (its first program's video becomes private frames), private frames when
// it begins with their magic, else what the installed demuxer maker reads,
// else private frames.
// The clear body of an encrypted unit (its encryptKind 0, AES-128 ECB) into
// out. false, out unchanged, when key is not 16 bytes, the unit's key check
// does not match key, the encrypted blocks reach past the body, or the kind
// is another.
bool decryptBody(const StreamUnit& unit, const std::vector<uint8_t>& key, std::vector<uint8_t>& out);

std::unique_ptr<FrameSource> makeStreamFrameSource();
// The maker of demuxers for other streams (kxplay/kxplay_demux.h).
void setStreamDemuxerMaker(KxStreamDemuxerMaker maker);

// Video data as one private frame: out receives the frame and unit points
// into it. False when the data does not fit a unit.
bool wrapVideoUnit(const uint8_t* data, int length, int encodeCode, bool key, uint16_t msStamp, int frameRate,
                   int width, int height, uint32_t sequence, std::vector<uint8_t>& out, StreamUnit& unit);

// The largest unit accepted; longer declared lengths are treated as garbage.
constexpr uint32_t kMaxUnitBytes = 16u << 20;

}  // namespace kxplay

#endif
