#include "player/stream_demuxer.h"

#include <string.h>

#include <deque>
#include <memory>
#include <vector>

#include "kxplay/kxplay_demux.h"
#include "streamparser/es_parser.h"
#include "streamparser/stream_analyzer.h"

namespace {

using namespace Korvex::StreamParser;

// Frames whose bytes failed the format's own checks are not decoded.
bool decodable(uint32_t valid)
{
    return valid != SP_VALID_DAMAGED && valid != SP_VALID_HEADER_CHECKSUM && valid != SP_VALID_BODY_CHECKSUM &&
           valid != SP_VALID_PICTURE_CHECKSUM;
}

int codecOf(uint32_t encodeType)
{
    switch (encodeType) {
    case SP_ENCODE_MPEG4:
        return KX_CODEC_MPEG4;
    case 2:
    case SP_ENCODE_H264:
    case 8:
        return KX_CODEC_H264;
    case 3:
        return KX_CODEC_JPEG;
    case SP_ENCODE_H265:
        return KX_CODEC_H265;
    default:
        return KX_CODEC_UNKNOWN;
    }
}

bool keyOf(const SPFrameInfo& f)
{
    const uint32_t s = f.frameSubType;
    return s == 0 || s == 5 || s == 18 || s == 20;
}

class ParserDemuxer : public IKxStreamDemuxer {
public:
    // The engine reads the stream as the type told from its first bytes,
    // whatever the first block it gets holds.
    bool init(int type) { return m_engine.InitWithType(type) == 0; }

    bool input(const uint8_t* data, int length) override
    {
        if (data == nullptr || length <= 0) {
            return false;
        }
        // The engine reads the block in place until its frames are fetched;
        // they are copied out at once.
        m_block.assign(data, data + length);
        const int r = m_engine.InputData(m_block.data(), static_cast<int32_t>(m_block.size()));
        fetch();
        return r == 0 || r == 15;
    }

    void end() override
    {
        m_engine.InputEnd();
        fetch();
    }

    bool next(KxDemuxedFrame& frame) override
    {
        if (m_current) {
            m_frames.pop_front();
            m_current = false;
        }
        if (m_frames.empty()) {
            return false;
        }
        const Frame& f = m_frames.front();
        frame = f.info;
        frame.data = f.bytes.data();
        frame.length = static_cast<int>(f.bytes.size());
        m_current = true;
        return true;
    }

private:
    struct Frame {
        KxDemuxedFrame info;
        std::vector<uint8_t> bytes;
    };

    void fetch()
    {
        SPFrameInfo f;
        while (m_engine.GetFrame(&f) == 0) {
            if (f.body == nullptr || f.bodyLength <= 0 || !decodable(f.valid)) {
                continue;
            }
            Frame out;
            KxDemuxedFrame& d = out.info;
            memset(&d, 0, sizeof(d));
            d.kind = f.frameType == SP_FRAME_VIDEO ? KX_FRAME_KIND_VIDEO
                     : f.frameType == SP_FRAME_AUDIO ? KX_FRAME_KIND_AUDIO
                                                     : 2;
            // Sound is not played; its bytes are not kept.
            if (d.kind == KX_FRAME_KIND_VIDEO) {
                d.codec = codecOf(f.encodeType);
                d.keyFrame = keyOf(f) ? 1 : 0;
                out.bytes.assign(f.body, f.body + f.bodyLength);
            }
            d.timeMs = f.timeStamp != 0 ? static_cast<int64_t>(f.timeStamp) : -1;
            d.frameRate = f.frameRate > 0 ? f.frameRate : 0;
            d.width = f.width > 0 ? f.width : 0;
            d.height = f.height > 0 ? f.height : 0;
            m_frames.push_back(std::move(out));
        }
    }

    CStreamAnalyzer m_engine{0};
    std::vector<uint8_t> m_block;
    std::deque<Frame> m_frames;
    bool m_current = false;
};

}  // namespace

int playerStreamType(const uint8_t* head, int length, bool canWait)
{
    if (head == nullptr || length <= 0) {
        return 0;
    }
    // The detector reads a copy: it keeps what it holds in place.
    std::vector<uint8_t> copy(head, head + length);
    CLogicData input;
    if (input.Init() != 0 || input.Attach(copy.data(), static_cast<int32_t>(copy.size())) != 0) {
        return 0;
    }
    CStreamTypeDetector detector;
    const int type = detector.Detect(&input);
    // An answer that more bytes could change is not taken while they can
    // come: the stream is read the same however the port cut it.
    if (detector.Tentative() && canWait && length < CStreamAnalyzer::kDetectLimit) {
        return -1;
    }
    return type;
}

IKxStreamDemuxer* makePlayerStreamDemuxer(const uint8_t* head, int length, int* more)
{
    const bool canWait = more != nullptr && *more != 0;
    if (more != nullptr) {
        *more = 0;
    }
    const int type = playerStreamType(head, length, canWait);
    if (type < 0) {
        *more = 1;
        return nullptr;
    }
    if (type == SP_STREAM_UNKNOWN || type == SP_STREAM_KXAV || type == SP_STREAM_TS) {
        return nullptr;
    }
    std::unique_ptr<ParserDemuxer> d(new ParserDemuxer());
    if (!d->init(type)) {
        return nullptr;
    }
    return d.release();
}

namespace {

IKxStreamDemuxer* makeForPlayLibrary(const uint8_t* head, int length, int* more)
{
    return makePlayerStreamDemuxer(head, length, more);
}

}  // namespace

void installPlayerStreamDemuxer() { KXPLAY_SetStreamDemuxerMaker(makeForPlayLibrary); }
