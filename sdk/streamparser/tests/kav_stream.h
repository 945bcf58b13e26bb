// Streams of the maker's 24-byte frame header for detection and engine
// tests, and a minimal parser that cuts them (the header's length field
// counts the whole frame; byte 8 is a sequence number).
#ifndef STREAMPARSER_TESTS_KAV_STREAM_H
#define STREAMPARSER_TESTS_KAV_STREAM_H

#include <cstdint>
#include <string>
#include <vector>

#include "streamparser/stream_parse_base.h"

namespace kav {

// This is also the smallest total length a frame can state, since its length field includes the
// header.
constexpr int32_t kHeader = 24;

// The length goes in low byte first: a body of 1000 gives 1024, stored as 00 04 00 00 from byte
// 12. Byte 23 is the sum of the 23 bytes before it, modulo 256, so it has to be computed after the
// other fields are set. With goodSum false it is off by one.
inline void appendFrame(std::vector<uint8_t>& out, uint8_t seq, int32_t bodyLength, uint8_t kind = 0x80,
                        bool goodSum = true)
{
    const int32_t total = kHeader + bodyLength;
    uint8_t h[kHeader] = {'K', 'X', 'A', 'V', kind};
    h[8] = seq;
    h[12] = static_cast<uint8_t>(total);
    h[13] = static_cast<uint8_t>(total >> 8);
    h[14] = static_cast<uint8_t>(total >> 16);
    h[15] = static_cast<uint8_t>(total >> 24);
    uint8_t sum = 0;
    for (int i = 0; i < 23; ++i) {
        sum = static_cast<uint8_t>(sum + h[i]);
    }
    h[23] = static_cast<uint8_t>(goodSum ? sum : sum + 1);
    out.insert(out.end(), h, h + kHeader);
    for (int32_t i = 0; i < bodyLength; ++i) {
        // Body bytes that never form a start code or a magic.
        out.push_back(static_cast<uint8_t>(0x20 + (seq + i) % 0x40));
    }
}

// frames frames of bodyLength bytes each, sequence numbers from 0.
inline std::vector<uint8_t> makeStream(int frames, int32_t bodyLength)
{
    std::vector<uint8_t> out;
    for (int i = 0; i < frames; ++i) {
        // The sequence number is one byte, so it wraps: frame 256 carries 0 again.
        appendFrame(out, static_cast<uint8_t>(i), bodyLength);
    }
    return out;
}

class CKavTestParser : public Korvex::StreamParser::CStreamParseBase {
public:
    int GetStreamType() override { return 8; }
    // Both tests compare with the bytes K X A V read high byte first; this one also stores the
    // match in m_magic, while IsSyncCode changes nothing.
    bool IsFrameHead(uint32_t window) override
    {
        if (window != 0x4B584156u) {
            return false;
        }
        m_magic = window;
        return true;
    }
    bool IsSyncCode(uint32_t window) override { return window == 0x4B584156u; }
    // Returns false while data cannot supply the header or the whole frame. A stated length
    // outside 24 to 4194304 returns true with the frame marked damaged, so the parser does not
    // wait for bytes that may not come. The pointers put into info lead into data's buffer, not to
    // copies.
    bool BuildFrame(Korvex::StreamParser::CLogicData* data, int32_t position,
                    Korvex::StreamParser::SPFrameInfo* info) override
    {
        const uint8_t* h = data->GetData(position, kHeader);
        if (h == nullptr) {
            return false;
        }
        // The top byte is widened to unsigned before the shift because 0x80 or more would overflow
        // an int. Such a length turns negative and is caught by the lower limit.
        int32_t total = static_cast<int32_t>(h[12] | (h[13] << 8) | (h[14] << 16) | (static_cast<uint32_t>(h[15]) << 24));
        if (total < kHeader || total > (1 << 22)) {
            info->valid = Korvex::StreamParser::SP_VALID_DAMAGED;
            return true;
        }
        const uint8_t* frame = data->GetData(position, total);
        if (frame == nullptr) {
            return false;
        }
        info->frameType = Korvex::StreamParser::SP_FRAME_VIDEO;
        info->frameSubType = frame[8] % 5 == 0 ? 0 : 1;
        info->streamType = 8;
        info->frameSeq = frame[8];
        info->frame = frame;
        info->frameLength = total;
        info->body = frame + kHeader;
        info->bodyLength = total - kHeader;
        return true;
    }
    // Nothing is checked here, so a frame built with goodSum false still passes this parser.
    void CheckFrame(Korvex::StreamParser::CLogicData*, int32_t, Korvex::StreamParser::SPFrameInfo*) override {}
    // Keys are copied by length and may contain zero bytes. A null key is recorded as an empty
    // string, whatever keyLength says.
    int SetKey(int keyType, const uint8_t* key, int keyLength) override
    {
        ++keyCalls;
        lastKey.assign(key != nullptr ? reinterpret_cast<const char*>(key) : "", key != nullptr ? keyLength : 0);
        return 0;
    }
    bool SetParam(const char* name, int64_t value) override
    {
        params.emplace_back(name, value);
        return true;
    }
    bool GetParam(const char* name, int64_t* value) override
    {
        std::string n(name);
        if (n == "rtp_payload_type") {
            *value = 96;
            return true;
        }
        if (n == "rtp_frame_rate") {
            *value = 25;
            return true;
        }
        return false;
    }
    // failInit has to be set before the engine calls Init to have an effect; 13 is then the error
    // a test can look for.
    int Init() override { return failInit ? 13 : 0; }

    int keyCalls = 0;
    std::string lastKey;
    std::vector<std::pair<std::string, int64_t>> params;
    bool failInit = false;
};

}  // namespace kav

#endif
