// A small format on the parse base, for tests and fuzzing: "TOYF", a
// little-endian u32 total length (header included), a sequence byte, then the
// payload. A first payload byte 'D' fails the frame check.
#ifndef TESTSUPPORT_TOY_PARSER_H
#define TESTSUPPORT_TOY_PARSER_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "streamparser/stream_parse_base.h"

namespace toy {

// Recognises, builds and checks frames of the toy format for the parse base, and offers a
// collector and a writer to test it with. The parser matches the magic, then BuildFrame reads the
// length and points the frame info into the data object's buffer, and CheckFrame can still mark
// the result damaged. The collector copies what it is handed into Frame values that can be
// compared. appendFrame produces the byte layout that BuildFrame reads.
constexpr uint32_t kMagic = 0x544F5946u;  // "TOYF"
constexpr int32_t kHeader = 9;
constexpr int32_t kMaxFrame = 1 << 20;

class CToyParser : public Korvex::StreamParser::CStreamParseBase {
public:
    // With trustLength the length field is taken as it stands, however
    // small, so the base's own guard is what stops the scan from stalling.
    explicit CToyParser(bool trustLength = false) : m_trustLength(trustLength) {}

    int GetStreamType() override { return 200; }
    bool IsFrameHead(uint32_t window) override
    {
        // The window holds the first byte in its top bits, so 'T' (0x54) must lead.
        if (window != kMagic) {
            return false;
        }
        m_magic = window;
        return true;
    }
    bool IsSyncCode(uint32_t window) override { return window == kMagic; }
    bool BuildFrame(Korvex::StreamParser::CLogicData* data, int32_t position,
                    Korvex::StreamParser::SPFrameInfo* info) override
    {
        const uint8_t* head = data->GetData(position, kHeader);
        if (head == nullptr) {
            return false;
        }
        // The top byte is widened to unsigned before the shift; 0x80 or more there makes length
        // negative, which the checks against kHeader catch.
        int32_t length = static_cast<int32_t>(head[4] | (head[5] << 8) | (head[6] << 16) |
                                              (static_cast<uint32_t>(head[7]) << 24));
        // Still returns true, with only valid set: the frame and body fields are left as they came
        // in.
        if (!m_trustLength && (length < kHeader || length > kMaxFrame)) {
            info->valid = Korvex::StreamParser::SP_VALID_DAMAGED;
            return true;
        }
        // Hands on a length of 0 to 8, or a negative one, unchanged; bodyLength is not set here.
        if (m_trustLength && length < kHeader) {
            info->frameLength = length;
            info->frame = head;
            info->body = head;
            return true;
        }
        // Asks for the whole frame, so one whose payload is not all available gives false, as a
        // short header does.
        const uint8_t* frame = data->GetData(position, length);
        if (frame == nullptr) {
            return false;
        }
        info->frameType = Korvex::StreamParser::SP_FRAME_VIDEO;
        info->frameSeq = frame[8];
        info->frame = frame;
        info->frameLength = length;
        info->body = frame + kHeader;
        info->bodyLength = length - kHeader;
        return true;
    }
    void CheckFrame(Korvex::StreamParser::CLogicData*, int32_t, Korvex::StreamParser::SPFrameInfo* info) override
    {
        // The length test comes first so that a header-only frame's body is not read.
        if (info->bodyLength > 0 && info->body[0] == 'D') {
            info->valid = Korvex::StreamParser::SP_VALID_DAMAGED;
        }
    }
    void OnParseBegin() override { ++begins; }
    void OnParseEnd() override { ++ends; }

    // Running totals over the parser's life; nothing here resets them.
    int begins = 0;
    int ends = 0;

private:
    bool m_trustLength;
};

// What a test keeps of one delivered frame.
struct Frame {
    int64_t frameOffset;
    int64_t bodyOffset;
    uint32_t valid;
    int32_t seq;
    std::string bytes;
    bool operator==(const Frame& o) const
    {
        return frameOffset == o.frameOffset && bodyOffset == o.bodyOffset && valid == o.valid && seq == o.seq &&
               bytes == o.bytes;
    }
};

class CCollector : public Korvex::StreamParser::IFrameCallBack {
public:
    // Keeps the pointer without owning it, so the data object must outlive the collector's use.
    explicit CCollector(Korvex::StreamParser::CLogicData* data) : m_data(data) {}
    int OnFrame(Korvex::StreamParser::SPFrameInfo* info) override
    {
        Frame f;
        // The body offset is the first argument, the frame offset the second.
        m_data->GetFrameOffset(&f.bodyOffset, &f.frameOffset);
        f.valid = info->valid;
        f.seq = info->frameSeq;
        // A trusted length can be negative, and the cast to size_t would turn it into a huge
        // count; such a frame keeps empty bytes.
        if (info->frame != nullptr && info->frameLength > 0) {
            f.bytes.assign(reinterpret_cast<const char*>(info->frame), static_cast<size_t>(info->frameLength));
        }
        frames.push_back(f);
        return 0;
    }
    std::vector<Frame> frames;

private:
    Korvex::StreamParser::CLogicData* m_data;
};

inline void appendFrame(std::vector<uint8_t>& out, uint8_t seq, const std::string& payload)
{
    // The length counts the header: payload "abc" gives 12, written 0C 00 00 00.
    uint32_t length = static_cast<uint32_t>(kHeader + payload.size());
    const uint8_t head[kHeader] = {'T',
                                   'O',
                                   'Y',
                                   'F',
                                   static_cast<uint8_t>(length),
                                   static_cast<uint8_t>(length >> 8),
                                   static_cast<uint8_t>(length >> 16),
                                   static_cast<uint8_t>(length >> 24),
                                   seq};
    out.insert(out.end(), head, head + kHeader);
    out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace toy

#endif
