#include "frame_source.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <vector>

extern "C" {
#include <libavutil/aes.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}
#include "infra/byte_reader.h"
#include "streamsvr_streamparser/checksum.h"
#include "streamsvr_streamparser/kxframe.h"
#include "streamsvr_streamparser/stmp_ts.h"
#include "streamsvr_streamparser/ts2frame.h"

namespace kxplay {
namespace {

using namespace Korvex::StreamSvr;

using Korvex::Ravud::getLe32;

// The running 16-bit millisecond stamps of private frames as one clock: a
// video frame's stamp is when it shows, so a seek's skip can count from it.
struct StampClock {
    int64_t lastMs = -1;
    int64_t frameUs = 40000;  // the shortest gap seen, one picture's time
    bool gapSeen = false;

    int64_t peek(uint16_t stamp) const
    {
        if (lastMs < 0) {
            return stamp;
        }
        return lastMs + static_cast<int16_t>(static_cast<uint16_t>(stamp - static_cast<uint16_t>(lastMs & 0xFFFF)));
    }
    void commit(int64_t ms)
    {
        if (lastMs >= 0) {
            const int64_t gap = ms > lastMs ? ms - lastMs : lastMs - ms;
            if (gap > 0 && gap < 1000 && (!gapSeen || gap * 1000 < frameUs)) {
                frameUs = gap * 1000;
                gapSeen = true;
            }
        }
        lastMs = ms < 0 ? 0 : ms;
    }
};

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
            unit.sampleRateCode = info.sampleRateCode;
            if (type == KXFRAME_TYPE_JPEG && unit.encodeCode < 0) {
                unit.encodeCode = ENCODE_JPEG;
            }
            unit.frameRate = info.frameRate;
            unit.msStamp = info.header.msStamp;
            m_unitPresentMs = -1;
            if (unit.kind == FRAME_VIDEO) {
                m_unitPresentMs = m_clock.peek(unit.msStamp);
                unit.presentUs = m_unitPresentMs * 1000;
                unit.frameUs = m_clock.frameUs;
            }
            unit.dateTime = info.header.dateTime;
            unit.millisecond = info.millisecond;
            unit.encryptKind = info.encryptKind;
            unit.encryptStep = info.encryptStep;
            unit.encryptLength = info.encryptLength;
            unit.hasKeyCheck = info.hasKeyCheck != 0;
            memcpy(unit.keyCheck, info.keyCheck, sizeof(unit.keyCheck));
            return true;
        }
    }

    void consume() override
    {
        m_pos += m_unitLength;
        m_unitLength = 0;
        if (m_unitPresentMs >= 0) {
            m_clock.commit(m_unitPresentMs);
            m_unitPresentMs = -1;
        }
    }

    void clear() override
    {
        m_buf.clear();
        m_pos = 0;
        m_unitLength = 0;
        m_unitPresentMs = -1;
        // A new position: its stamps are not counted on from the old ones.
        m_clock.lastMs = -1;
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
    StampClock m_clock;
    int64_t m_unitPresentMs = -1;  // of the unit next() gave, until consumed
};

constexpr int kTsPacket = 188;
constexpr int kTsDefaultFrameMs = 40;

// Transport stream: the packets go through the toolkit's assembler, which
// completes a frame when the next one begins; the bytes of every packet up
// to a frame (sound and tables too) leave the buffer with it.
class TsFrameSource : public FrameSource {
public:
    void push(const uint8_t* data, size_t length) override
    {
        if (m_pos > 0 && m_pos >= m_buf.size() / 2) {
            m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<long>(m_pos));
            m_pos = 0;
        }
        m_buf.insert(m_buf.end(), data, data + length);
    }

    bool next(StreamUnit& unit, size_t& skipped) override
    {
        if (m_ready) {
            unit = m_unit;
            return true;
        }
        for (;;) {
            const size_t avail = m_buf.size() - m_pos;
            if (avail < static_cast<size_t>(kTsPacket)) {
                return false;
            }
            const uint8_t* p = m_buf.data() + m_pos;
            if (p[0] != 0x47) {
                const void* hit = memchr(p + 1, 0x47, avail - 1);
                const size_t n = hit != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - p) : avail;
                m_pos += n;
                skipped += n;
                continue;
            }
            const int r = m_ts.inputPacket(p, kTsPacket, 0);
            if (r == CTs2Frame::TS_INPUT_BEFORE) {
                // The packet begins the next frame: it is fed again after this one.
                if (takeFrame(false)) {
                    unit = m_unit;
                    return true;
                }
                continue;
            }
            m_pos += kTsPacket;
            m_held += kTsPacket;
            if (r == CTs2Frame::TS_INPUT_ERROR) {
                skipped += m_held;
                m_held = 0;
            } else if (r == CTs2Frame::TS_INPUT_COMPLETE && takeFrame(false)) {
                unit = m_unit;
                return true;
            }
        }
    }

    void consume() override
    {
        m_ready = false;
        m_frame.clear();
    }

    void clear() override
    {
        m_buf.clear();
        m_pos = 0;
        m_held = 0;
        m_ready = false;
        m_ts.clearFrame();
        m_lastPresentUs = -1;
    }

    bool holdsPartial() const override { return !m_ready && m_ts.frameLength() > 0; }

    bool flush(StreamUnit& unit) override
    {
        if (m_ready) {
            unit = m_unit;
            return true;
        }
        if (m_ts.frameLength() <= 0) {
            return false;
        }
        // A tail shorter than a packet belongs to nothing.
        m_held += m_buf.size() - m_pos;
        m_pos = m_buf.size();
        if (!takeFrame(true)) {
            return false;
        }
        unit = m_unit;
        return true;
    }

private:
    // The assembled frame as the next unit; false (the bytes then left as
    // skipped with the next unit) for a frame that is no video.
    bool takeFrame(bool cut)
    {
        const int length = m_ts.frameLength();
        const uint8_t* data = m_ts.frameData();
        int codec = cut ? m_codec : m_ts.codec();
        int encode = codec == STMP_TS_KIND_H264 ? ENCODE_H264 : codec == STMP_TS_KIND_H265 ? ENCODE_H265 : -1;
        bool key = false;
        uint16_t stamp;
        // The frame's own stamp is its presentation time, as a private
        // frame's is (what a recording of it keeps); B-frames have theirs
        // before the pictures decoded ahead of them.
        uint16_t shown;
        if (cut) {
            key = false;
            stamp = static_cast<uint16_t>(m_lastStamp + kTsDefaultFrameMs);
            shown = stamp;
        } else {
            m_codec = codec;
            key = m_ts.frameType() == 'I';
            // Presentation times come in decoding order; the pace follows
            // the latest one, so it never runs backwards.
            const uint64_t t = m_ts.frameTime();
            if (!m_timed || t > m_latest || m_latest - t > 5000) {
                m_latest = t;
                m_timed = true;
            }
            stamp = static_cast<uint16_t>(m_latest & 0xFFFF);
            shown = static_cast<uint16_t>(t & 0xFFFF);
            if (m_ts.width() > 0) {
                m_width = m_ts.width();
                m_height = m_ts.height();
            }
        }
        const bool ok = encode >= 0 && length > 0 &&
                        wrapVideoUnit(data, length, encode, key, shown, 0, m_width, m_height, m_sequence++, m_frame,
                                      m_unit);
        m_ts.clearFrame();
        if (!ok) {
            return false;
        }
        m_unit.msStamp = stamp;
        m_lastStamp = stamp;
        m_unit.presentUs = -1;
        if (!cut) {
            const int64_t us = static_cast<int64_t>(m_ts.frameTime()) * 1000;
            noteGap(us);
            m_unit.presentUs = us;
            m_unit.frameUs = m_frameUs;
        }
        m_unit.inputBytes = static_cast<int>(m_held);
        m_held = 0;
        m_ready = true;
        return true;
    }

    // In decoding order the smallest positive gap between presentation
    // times is one picture's time, B-frames or not.
    void noteGap(int64_t us)
    {
        if (m_lastPresentUs >= 0) {
            const int64_t gap = us > m_lastPresentUs ? us - m_lastPresentUs : m_lastPresentUs - us;
            if (gap > 0 && gap < 1000000 && (!m_gapSeen || gap < m_frameUs)) {
                m_frameUs = gap;
                m_gapSeen = true;
            }
        }
        m_lastPresentUs = us;
    }

    CTs2Frame m_ts;
    int64_t m_lastPresentUs = -1;
    int64_t m_frameUs = kTsDefaultFrameMs * 1000;
    bool m_gapSeen = false;
    std::vector<uint8_t> m_buf;
    size_t m_pos = 0;
    size_t m_held = 0;  // input bytes taken since the last unit
    bool m_ready = false;
    StreamUnit m_unit;
    std::vector<uint8_t> m_frame;
    int m_codec = STMP_TS_KIND_H264;
    int m_width = 0;
    int m_height = 0;
    uint16_t m_lastStamp = 0;
    uint64_t m_latest = 0;
    bool m_timed = false;
    uint32_t m_sequence = 1;
};

std::atomic<KxStreamDemuxerMaker> g_demuxerMaker{nullptr};

int encodeOfCodec(int codec)
{
    switch (codec) {
    case KX_CODEC_H264:
        return ENCODE_H264;
    case KX_CODEC_H265:
        return ENCODE_H265;
    case KX_CODEC_MPEG4:
        return ENCODE_MPEG4;
    case KX_CODEC_JPEG:
        return ENCODE_JPEG;
    default:
        return -1;
    }
}

// A stream read by an installed demuxer: its video frames become private
// frames. The input bytes leave the buffer with the next picture after them.
class DemuxFrameSource : public FrameSource {
public:
    explicit DemuxFrameSource(IKxStreamDemuxer* demuxer) : m_demuxer(demuxer) {}

    void push(const uint8_t* data, size_t length) override
    {
        // Blocks past an int's range are fed in pieces.
        while (length > 0) {
            const int n = static_cast<int>(std::min<size_t>(length, 1u << 30));
            m_demuxer->input(data, n);
            m_held += static_cast<size_t>(n);
            data += n;
            length -= static_cast<size_t>(n);
        }
    }

    bool next(StreamUnit& unit, size_t& skipped) override
    {
        if (m_ready) {
            unit = m_unit;
            return true;
        }
        KxDemuxedFrame f;
        while (m_demuxer->next(f)) {
            if (take(f)) {
                unit = m_unit;
                return true;
            }
        }
        if (m_ended) {
            // Nothing more comes: what is left belongs to no picture.
            skipped += m_held;
            m_held = 0;
        }
        return false;
    }

    void consume() override
    {
        m_ready = false;
        m_frame.clear();
    }

    // The sniffing source drops this one on a reset; a new stream gets a new
    // demuxer.
    void clear() override
    {
        m_ready = false;
        m_held = 0;
        m_ended = false;
    }

    // The demuxer ends a frame only when the next begins or the input ends;
    // a pause of the input does not end the stream.
    bool holdsPartial() const override { return false; }

    bool flush(StreamUnit& unit) override
    {
        if (m_ready) {
            unit = m_unit;
            return true;
        }
        if (!m_ended) {
            m_ended = true;
            m_demuxer->end();
        }
        size_t skipped = 0;
        if (next(unit, skipped)) {
            return true;
        }
        m_held += skipped;
        return false;
    }

    size_t leftover() override
    {
        if (!m_ended) {
            return 0;
        }
        const size_t n = m_held;
        m_held = 0;
        return n;
    }

private:
    bool take(const KxDemuxedFrame& f)
    {
        const int encode = encodeOfCodec(f.codec);
        if (f.kind != KX_FRAME_KIND_VIDEO || encode < 0 || f.data == nullptr || f.length <= 0) {
            return false;
        }
        uint16_t stamp;
        if (f.timeMs >= 0) {
            stamp = static_cast<uint16_t>(static_cast<uint64_t>(f.timeMs) & 0xFFFF);
        } else {
            const int step = f.frameRate > 0 && f.frameRate <= 1000 ? 1000 / f.frameRate : kTsDefaultFrameMs;
            stamp = static_cast<uint16_t>(m_lastStamp + (m_sequence > 1 ? step : 0));
        }
        const int width = f.width > 0 && f.width <= 0xFFFF ? f.width : 0;
        const int height = f.height > 0 && f.height <= 0xFFFF ? f.height : 0;
        if (!wrapVideoUnit(f.data, f.length, encode, f.keyFrame != 0, stamp, f.frameRate > 0 && f.frameRate < 256 ? f.frameRate : 0,
                           width, height, m_sequence, m_frame, m_unit)) {
            return false;
        }
        ++m_sequence;
        m_lastStamp = stamp;
        m_unit.inputBytes = static_cast<int>(std::min<size_t>(m_held, 0x7FFFFFFF));
        m_held = 0;
        m_ready = true;
        return true;
    }

    std::unique_ptr<IKxStreamDemuxer> m_demuxer;
    StreamUnit m_unit;
    std::vector<uint8_t> m_frame;
    size_t m_held = 0;
    bool m_ready = false;
    bool m_ended = false;
    uint16_t m_lastStamp = 0;
    uint32_t m_sequence = 1;
};

// Decides on the first bytes which source the stream needs. A stream that
// is neither a transport stream nor private frames is shown to the demuxer
// maker, each time its first bytes have doubled, until the maker decides.
class SniffingFrameSource : public FrameSource {
public:
    // The first look, and the most held before the stream is read as
    // private frames.
    static constexpr size_t kSniffBytes = 4096;
    static constexpr size_t kSniffLimit = 1u << 20;

    void push(const uint8_t* data, size_t length) override
    {
        if (length == 0) {
            return;
        }
        if (m_inner != nullptr) {
            m_inner->push(data, length);
            return;
        }
        if (m_head.empty()) {
            const KxStreamDemuxerMaker maker = g_demuxerMaker.load();
            if (data[0] == 0x47 || (length >= 4 && memcmp(data, "KXAV", 4) == 0) || maker == nullptr) {
                m_inner = data[0] == 0x47 ? std::unique_ptr<FrameSource>(new TsFrameSource())
                                          : makePrivateFrameSource();
                m_inner->push(data, length);
                return;
            }
        }
        m_head.insert(m_head.end(), data, data + length);
        if (m_head.size() >= m_nextLook) {
            choose(m_head.size() >= kSniffLimit);
        }
    }
    bool next(StreamUnit& unit, size_t& skipped) override { return m_inner != nullptr && m_inner->next(unit, skipped); }
    void consume() override
    {
        if (m_inner != nullptr) {
            m_inner->consume();
        }
    }
    void clear() override
    {
        m_inner.reset();
        m_head.clear();
        m_nextLook = kSniffBytes;
    }
    bool holdsPartial() const override { return m_inner != nullptr && m_inner->holdsPartial(); }
    bool flush(StreamUnit& unit) override
    {
        if (m_inner == nullptr && !m_head.empty()) {
            choose(true);
        }
        return m_inner != nullptr && m_inner->flush(unit);
    }
    size_t leftover() override { return m_inner != nullptr ? m_inner->leftover() : 0; }

private:
    // last: no more bytes will be waited for.
    void choose(bool last)
    {
        const KxStreamDemuxerMaker maker = g_demuxerMaker.load();
        IKxStreamDemuxer* d = nullptr;
        if (maker != nullptr) {
            // On entry: whether more bytes can still come.
            int more = last ? 0 : 1;
            d = maker(m_head.data(), static_cast<int>(std::min<size_t>(m_head.size(), 0x7FFFFFFF)), &more);
            if (d == nullptr && more != 0 && !last) {
                m_nextLook = m_head.size() * 2;
                return;
            }
        }
        m_inner = d != nullptr ? std::unique_ptr<FrameSource>(new DemuxFrameSource(d)) : makePrivateFrameSource();
        m_inner->push(m_head.data(), m_head.size());
        std::vector<uint8_t>().swap(m_head);
    }

    std::unique_ptr<FrameSource> m_inner;
    std::vector<uint8_t> m_head;
    size_t m_nextLook = kSniffBytes;
};

}  // namespace

void setStreamDemuxerMaker(KxStreamDemuxerMaker maker) { g_demuxerMaker.store(maker); }

bool wrapVideoUnit(const uint8_t* data, int length, int encodeCode, bool key, uint16_t msStamp, int frameRate,
                   int width, int height, uint32_t sequence, std::vector<uint8_t>& out, StreamUnit& unit)
{
    if (data == nullptr || length <= 0 || length > static_cast<int>(kMaxUnitBytes) - 1024) {
        return false;
    }
    KxFrameBuilder b;
    kxframe_build_header(&b);
    kxframe_type_from_frame(&b, encodeCode == ENCODE_JPEG ? 'J' : (key ? 'I' : 'P'));
    kxframe_set_sequence(&b, sequence);
    kxframe_set_ms_stamp(&b, msStamp);
    kxframe_set_encode(&b, encodeCode);
    kxframe_set_frame_rate(&b, frameRate);
    kxframe_set_size(&b, width, height);
    int headerLength = 0;
    const uint32_t total = expand_len(&b, length, &headerLength);
    out.resize(total);
    memcpy(out.data() + headerLength, data, static_cast<size_t>(length));
    if (kxframe_write_header(&b, out.data(), total) < 0) {
        return false;
    }
    unit = StreamUnit();
    unit.data = out.data();
    unit.length = static_cast<int>(total);
    unit.body = out.data() + headerLength;
    unit.bodyLength = length;
    unit.kind = FRAME_VIDEO;
    unit.keyFrame = key || encodeCode == ENCODE_JPEG;
    unit.encodeCode = encodeCode;
    unit.frameRate = frameRate;
    unit.msStamp = msStamp;
    return true;
}

namespace {

const size_t kAesKeyBytes = 16;

// The 0xB3 check: CRC-32 of the key's upper-case MD5 text, "KXAV" and the
// record's two salt bytes, stored as its low and high halves.
bool keyFits(const std::vector<uint8_t>& key, const uint8_t* check)
{
    uint8_t digest[16];
    av_md5_sum(digest, key.data(), static_cast<int>(key.size()));
    static const char kHex[] = "0123456789ABCDEF";
    uint8_t text[32 + 4 + 2];
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = static_cast<uint8_t>(kHex[digest[i] >> 4]);
        text[2 * i + 1] = static_cast<uint8_t>(kHex[digest[i] & 15]);
    }
    memcpy(text + 32, "KXAV", 4);
    memcpy(text + 36, check + 4, 2);
    const uint32_t crc = Korvex::StreamSvr::checksum_crc32(text, sizeof(text));
    const uint32_t stored = static_cast<uint32_t>(check[6] | check[7] << 8) << 16 | (check[2] | check[3] << 8);
    return crc == stored;
}

}  // namespace

bool decryptBody(const StreamUnit& unit, const std::vector<uint8_t>& key, std::vector<uint8_t>& out)
{
    if (unit.encryptKind != 0 || key.size() != kAesKeyBytes || (unit.hasKeyCheck && !keyFits(key, unit.keyCheck))) {
        return false;
    }
    const uint64_t blocks = (static_cast<uint64_t>(unit.encryptLength) + 15) / 16;
    const uint64_t end = static_cast<uint64_t>(unit.encryptStep) + 16 * blocks;
    if (unit.body == nullptr || unit.bodyLength < 0 || unit.encryptStep < 0 ||
        end > static_cast<uint64_t>(unit.bodyLength)) {
        return false;
    }
    struct AVAES* aes = av_aes_alloc();
    if (aes == nullptr || av_aes_init(aes, key.data(), 128, 1) != 0) {
        av_free(aes);
        return false;
    }
    out.assign(unit.body, unit.body + unit.bodyLength);
    // ECB: each 16-byte block on its own, no chaining value.
    if (blocks > 0) {
        av_aes_crypt(aes, out.data() + unit.encryptStep, out.data() + unit.encryptStep, static_cast<int>(blocks),
                     nullptr, 1);
    }
    av_free(aes);
    return true;
}

std::unique_ptr<FrameSource> makeStreamFrameSource() { return std::unique_ptr<FrameSource>(new SniffingFrameSource()); }

std::unique_ptr<FrameSource> makePrivateFrameSource() { return std::unique_ptr<FrameSource>(new PrivateFrameSource()); }

}  // namespace kxplay
