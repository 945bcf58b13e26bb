// A stream read through an installed demuxer whose frames the input makes
// up: each frame is a 12-byte record (kind, codec, key, time, rate, width,
// height, length) and that many bytes; the maker asks for more bytes as the
// input's second byte says. The first byte sets the piece size. Frames with
// any fields (negative, huge, unknown codecs) must be wrapped or dropped, and
// their bytes leave the buffer.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "decoder.h"
#include "frame_source.h"
#include "kxplay/kxplay_demux.h"
#include "svr_quiet_log.h"

namespace {

// Runs a stream source and a video decoder on fuzz input, with a toy demuxer in the middle. The
// maker is installed once for the process, while g_looksWanted is set afresh in each run and
// counted down by toyMaker, so no count carries over from the run before. A run pushes pieces,
// empties the source after each push by next, take and consume, then flushes what is left and
// drains the decoder. Units whose body lies outside their data trap.
int g_looksWanted = 0;

class ToyDemuxer : public IKxStreamDemuxer {
public:
    // The insert may reallocate the buffer, so a frame pointer that next() gave out is good only
    // until this call.
    bool input(const uint8_t* data, int length) override
    {
        m_buf.insert(m_buf.end(), data, data + length);
        return true;
    }
    void end() override { m_ended = true; }
    bool next(KxDemuxedFrame& f) override
    {
        if (m_buf.size() - m_pos < 12) {
            return false;
        }
        const uint8_t* p = m_buf.data() + m_pos;
        const size_t length = static_cast<size_t>(p[10] | (p[11] << 8));
        const size_t avail = m_buf.size() - m_pos - 12;
        // An incomplete body waits for more input until end() is called; after that the frame is
        // cut to what is there, so a stated length of 100 with 30 bytes left gives 30.
        if (length > avail && !m_ended) {
            return false;
        }
        memset(&f, 0, sizeof(f));
        // The sign survives the remainder, so kinds run from -3 to 3.
        f.kind = static_cast<int8_t>(p[0]) % 4;
        f.codec = static_cast<int8_t>(p[1]);
        f.keyFrame = p[2] & 1;
        f.timeMs = (p[2] & 2) != 0 ? -1 : static_cast<int64_t>(p[3]) * 1000003;
        f.frameRate = static_cast<int8_t>(p[4]) * 3;
        f.width = static_cast<int16_t>(p[5] | (p[6] << 8)) * 4;
        f.height = static_cast<int16_t>(p[7] | (p[8] << 8)) * 4;
        f.data = p + 12;
        f.length = static_cast<int>(length <= avail ? length : avail);
        if ((p[9] & 1) != 0) {
            f.data = nullptr;
        }
        // Steps over the record and its body even when the data pointer was nulled, so each frame
        // is read once.
        m_pos += 12 + static_cast<size_t>(f.length);
        return true;
    }

private:
    std::vector<uint8_t> m_buf;
    size_t m_pos = 0;
    bool m_ended = false;
};

IKxStreamDemuxer* toyMaker(const uint8_t*, int length, int* more)
{
    if (g_looksWanted > 0) {
        --g_looksWanted;
        *more = 1;
        return nullptr;
    }
    *more = 0;
    // A look length divisible by 5 gives no demuxer and asks for no more bytes, which is a final
    // refusal.
    return length % 5 == 0 ? nullptr : new ToyDemuxer();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    av_log_set_level(AV_LOG_QUIET);
    QuietSvrLog();
    kxplay::setStreamDemuxerMaker(toyMaker);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Two control bytes and at least one stream byte are needed.
    if (size < 3 || size > (1 << 20)) {
        return 0;
    }
    // Pieces run from 1 to 2041 bytes, so the step is never zero and the push loop ends.
    const size_t piece = static_cast<size_t>(data[0]) * 8 + 1;
    g_looksWanted = data[1] % 4;
    data += 2;
    size -= 2;
    std::unique_ptr<kxplay::FrameSource> source = kxplay::makeStreamFrameSource();
    kxplay::VideoDecoder decoder;
    int decoded = 0;
    const auto sink = [](const AVFrame*) {};
    size_t held = 0;
    const auto take = [&](const kxplay::StreamUnit& unit) {
        if (unit.length <= 0 || unit.data == nullptr || unit.body < unit.data ||
            unit.body + unit.bodyLength > unit.data + unit.length) {
            __builtin_trap();
        }
        held -= unit.inputBytes >= 0 ? static_cast<size_t>(unit.inputBytes) : 0;
        if (unit.kind == kxplay::FRAME_VIDEO && decoded < 4) {
            decoder.decode(unit.encodeCode, unit.body, unit.bodyLength, 40 * decoded, sink);
            ++decoded;
        }
    };
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        source->push(data + at, n);
        held += n;
        kxplay::StreamUnit unit;
        size_t skipped = 0;
        while (source->next(unit, skipped)) {
            take(unit);
            source->consume();
        }
    }
    kxplay::StreamUnit unit;
    while (source->flush(unit)) {
        take(unit);
        source->consume();
    }
    (void)source->leftover();
    decoder.drain(sink);
    return 0;
}
