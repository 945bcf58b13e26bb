#include "frame_source.h"

#include <string.h>

#include <vector>

#include "infra/byte_reader.h"
#include "streamsvr_streamparser/kxframe.h"

namespace kxplay {
namespace {

using namespace Korvex::StreamSvr;

using Korvex::Ravud::getLe32;

class PrivateFrameSource : public FrameSource {
public:
    void push(const uint8_t* data, size_t length) override
    {
        // Compact before growing so the buffer stays near one unit's size.
        if (m_pos > 0 && m_pos >= m_buf.size() / 2) {
            m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<long>(m_pos));
            m_pos = 0;
        }
        m_buf.insert(m_buf.end(), data, data + length);
    }

    bool next(StreamUnit& unit, size_t& skipped) override
    {
        m_unitLength = 0;
        for (;;) {
            const size_t avail = m_buf.size() - m_pos;
            if (avail < KXFRAME_HEADER_SIZE + KXFRAME_TRAILER_SIZE) {
                return false;
            }
            const uint8_t* p = m_buf.data() + m_pos;
            if (memcmp(p, "KXAV", 4) != 0) {
                skipTo(p, avail, skipped);
                continue;
            }
            const uint32_t total = getLe32(p + 12);
            if (total < KXFRAME_HEADER_SIZE + KXFRAME_TRAILER_SIZE || total > kMaxUnitBytes) {
                skip(1, skipped);
                continue;
            }
            if (avail < total) {
                return false;
            }
            KxFrameInfo info;
            if (kxframe_parse(p, static_cast<int>(total), &info) != KXFRAME_OK) {
                skip(1, skipped);
                continue;
            }
            m_unitLength = total;
            unit = StreamUnit();
            unit.data = p;
            unit.length = static_cast<int>(total);
            unit.body = p + info.headerLength;
            unit.bodyLength = info.bodyLength;
            const int type = info.header.type;
            if (type == KXFRAME_TYPE_I || type == KXFRAME_TYPE_P || type == KXFRAME_TYPE_B ||
                type == KXFRAME_TYPE_JPEG) {
                unit.kind = FRAME_VIDEO;
                unit.keyFrame = type == KXFRAME_TYPE_I || type == KXFRAME_TYPE_JPEG;
            } else if (type == KXFRAME_TYPE_AUDIO) {
                unit.kind = FRAME_AUDIO;
            }
            unit.encodeCode = info.encodeCode;
            if (type == KXFRAME_TYPE_JPEG && unit.encodeCode < 0) {
                unit.encodeCode = ENCODE_JPEG;
            }
            unit.frameRate = info.frameRate;
            unit.msStamp = info.header.msStamp;
            unit.dateTime = info.header.dateTime;
            unit.millisecond = info.millisecond;
            return true;
        }
    }

    void consume() override
    {
        m_pos += m_unitLength;
        m_unitLength = 0;
    }

    void clear() override
    {
        m_buf.clear();
        m_pos = 0;
        m_unitLength = 0;
    }

private:
    void skip(size_t n, size_t& skipped)
    {
        m_pos += n;
        skipped += n;
    }

    // Skips to the next possible magic; keeps a tail that may begin one.
    void skipTo(const uint8_t* p, size_t avail, size_t& skipped)
    {
        const void* hit = memmem(p + 1, avail - 1, "KXAV", 4);
        size_t n = hit != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - p) : avail - 3;
        skip(n, skipped);
    }

    std::vector<uint8_t> m_buf;
    size_t m_pos = 0;
    size_t m_unitLength = 0;
};

}  // namespace

std::unique_ptr<FrameSource> makePrivateFrameSource() { return std::unique_ptr<FrameSource>(new PrivateFrameSource()); }

}  // namespace kxplay
