/*
 * Turns a recording file into a sequence of private-frame units with times in microseconds. The
 * opener looks at the first bytes and picks one of two sources: one walks private frames through
 * an index of offsets, the other lets libavformat read the container and wraps each video packet
 * as a private frame. Either way index() comes first, since it builds what next() and seek() rely
 * on; then next() steps forward from wherever the last seek() left the position. Units point into
 * a buffer of the source that the following next() overwrites.
 */
#include "file_source.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "streamsvr_streamparser/kxframe.h"

namespace kxplay {
namespace {

using namespace Korvex::StreamSvr;

// 40 ms, the time of one picture at 25 a second; used where neither the frame nor the container
// gives a rate.
constexpr int64_t kDefaultFrameUs = 40000;
// A jump of the running millisecond counter beyond this is a new start.
constexpr int kMaxStampGapMs = 5000;
// A unit may straddle two chunks: the scanner keeps the unfinished tail until the next push.
constexpr size_t kReadChunk = 1u << 20;

struct FileCloser {
    void operator()(FILE* f) const
    {
        if (f != nullptr) {
            fclose(f);
        }
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// A file of private frames, indexed once so that it can be sought.
class KavFileSource : public FileSource {
public:
    // Takes over the open file. Its read position does not matter, as index() and next() both seek
    // before they read.
    explicit KavFileSource(FilePtr file) : m_file(std::move(file)), m_reader(makePrivateFrameSource()) {}

    // Scans with a throwaway reader and notes each unit's place and time, so that next() can later
    // fetch a unit with one seek and one read.
    bool index(FileFacts& facts) override
    {
        m_entries.clear();
        m_next = 0;
        // The opener has already read the magic, and the offsets below count from byte 0.
        if (fseeko(m_file.get(), 0, SEEK_SET) != 0) {
            return false;
        }
        std::unique_ptr<FrameSource> scan = makePrivateFrameSource();
        std::vector<uint8_t> chunk(kReadChunk);
        int64_t offset = 0;
        bool haveVideo = false;
        uint16_t lastStamp = 0;
        int64_t clockMs = 0;
        size_t n;
        while ((n = fread(chunk.data(), 1, chunk.size(), m_file.get())) > 0) {
            scan->push(chunk.data(), n);
            StreamUnit unit;
            // The scanner adds to this even when it returns false, hence the second addition after
            // the inner loop. With 10 stray bytes before a 100-byte unit, the unit is noted at
            // offset 10 and the next one is looked for at 110.
            size_t skipped = 0;
            while (scan->next(unit, skipped)) {
                offset += static_cast<int64_t>(skipped);
                skipped = 0;
                Entry e;
                e.offset = offset;
                e.length = unit.length;
                e.video = unit.kind == FRAME_VIDEO;
                e.key = unit.keyFrame;
                if (e.video) {
                    if (haveVideo) {
                        // The 16-bit subtraction carries over the counter's wrap: 65530 to 34
                        // gives 40 ms. A step back, such as 1000 to 960, comes out as 65496, is
                        // over the limit and counts as one picture's time instead, so the clock
                        // never runs backwards.
                        int gap = static_cast<uint16_t>(unit.msStamp - lastStamp);
                        if (gap > kMaxStampGapMs) {
                            gap = unit.frameRate > 0 ? 1000 / unit.frameRate : 40;
                        }
                        clockMs += gap;
                    }
                    haveVideo = true;
                    lastStamp = unit.msStamp;
                }
                // Units other than video take the time of the last video frame before them, or 0
                // when there is none yet.
                e.mediaUs = clockMs * 1000;
                e.frameUs = unit.frameRate > 0 ? 1000000 / unit.frameRate : kDefaultFrameUs;
                if (unit.dateTime != 0) {
                    // The first and last dates are those met in file order, not the smallest and
                    // largest.
                    const int64_t utc = static_cast<int64_t>(kxframe_unpack_time(unit.dateTime));
                    if (m_firstUtc == 0) {
                        m_firstUtc = utc;
                    }
                    m_lastUtc = utc;
                }
                m_entries.push_back(e);
                offset += unit.length;
                // Without this the scanner would give the same unit again.
                scan->consume();
            }
            offset += static_cast<int64_t>(skipped);
        }
        // A file with sound alone is refused too; the empty index then makes next() report the
        // end.
        if (!haveVideo) {
            m_entries.clear();
            return false;
        }
        // A picture lasts until the next one begins.
        int64_t durationUs = 0;
        Entry* previous = nullptr;
        for (Entry& e : m_entries) {
            if (!e.video) {
                continue;
            }
            // The real distance replaces the one derived from the frame rate. Equal stamps would
            // give 0, so it is held to at least 1. Only the last picture keeps its rate-based
            // time.
            if (previous != nullptr) {
                previous->frameUs = std::max<int64_t>(e.mediaUs - previous->mediaUs, 1);
            }
            previous = &e;
        }
        // At least one video entry exists here, so previous is set. A last picture at 960000
        // lasting 40000 makes a duration of one second.
        durationUs = previous->mediaUs + previous->frameUs;
        facts.durationUs = durationUs;
        facts.beginUtc = m_firstUtc;
        facts.endUtc = m_lastUtc;
        return true;
    }

    bool next(StreamUnit& unit) override
    {
        while (m_next < m_entries.size()) {
            // The position moves on before the read, so a unit that fails is not tried again by
            // the next call.
            const Entry& e = m_entries[m_next++];
            m_buf.resize(static_cast<size_t>(e.length));
            if (fseeko(m_file.get(), e.offset, SEEK_SET) != 0 ||
                fread(m_buf.data(), 1, m_buf.size(), m_file.get()) != m_buf.size()) {
                return false;
            }
            // The unit given last was never consumed and would still be at the front of the
            // reader's buffer.
            m_reader->clear();
            m_reader->push(m_buf.data(), m_buf.size());
            size_t skipped = 0;
            // The file changed since it was indexed: that unit is gone.
            if (!m_reader->next(unit, skipped) || skipped != 0) {
                continue;
            }
            // Read alone, a unit has only its own 16-bit stamp; the running time comes from the
            // index.
            unit.mediaUs = e.mediaUs;
            unit.durationUs = e.frameUs;
            return true;
        }
        return false;
    }

    // Media times never fall along the index, so the search can stop at the first key frame past
    // us. With key frames at 0, 2 and 4 seconds, asking for 3 lands on 2. A time before the first
    // key frame goes to that frame, and a file without key frames starts at its first unit.
    bool seek(int64_t us) override
    {
        const size_t none = m_entries.size();
        size_t chosen = none;
        size_t firstKey = none;
        for (size_t i = 0; i < m_entries.size(); ++i) {
            const Entry& e = m_entries[i];
            if (!e.video || !e.key) {
                continue;
            }
            if (firstKey == none) {
                firstKey = i;
            }
            if (e.mediaUs > us) {
                break;
            }
            chosen = i;
        }
        m_next = chosen != none ? chosen : (firstKey != none ? firstKey : 0);
        return true;
    }

private:
    // Place of a whole unit in the file, header and trailer included, and its time on the media
    // clock.
    struct Entry {
        int64_t offset = 0;
        int length = 0;
        bool video = false;
        bool key = false;
        int64_t mediaUs = 0;
        int64_t frameUs = 0;
    };

    FilePtr m_file;
    std::unique_ptr<FrameSource> m_reader;
    std::vector<Entry> m_entries;
    size_t m_next = 0;
    std::vector<uint8_t> m_buf;
    int64_t m_firstUtc = 0;
    int64_t m_lastUtc = 0;
};

// Any container libavformat reads; the video stream's packets become private
// frames with Annex B bodies.
class AvFileSource : public FileSource {
public:
    // Nothing is opened until index().
    explicit AvFileSource(std::string path) : m_path(std::move(path)) {}

    // Each of these calls accepts a null pointer, so an index() that stopped halfway is cleaned up
    // here as well.
    ~AvFileSource() override
    {
        av_packet_free(&m_packet);
        av_packet_free(&m_pending);
        av_bsf_free(&m_bsf);
        avformat_close_input(&m_fmt);
    }

    bool index(FileFacts& facts) override
    {
        if (avformat_open_input(&m_fmt, m_path.c_str(), nullptr, nullptr) < 0) {
            return false;
        }
        if (avformat_find_stream_info(m_fmt, nullptr) < 0) {
            return false;
        }
        m_stream = av_find_best_stream(m_fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (m_stream < 0) {
            return false;
        }
        const AVStream* st = m_fmt->streams[m_stream];
        const AVCodecParameters* par = st->codecpar;
        // MP4 and similar containers store NAL units behind length fields, while private frames
        // carry start codes; the filter converts them. JPEG needs no change, and the "null" filter
        // lets it take the same path.
        const char* filter = nullptr;
        switch (par->codec_id) {
        case AV_CODEC_ID_H264:
            m_encode = ENCODE_H264;
            filter = "h264_mp4toannexb";
            break;
        case AV_CODEC_ID_HEVC:
            m_encode = ENCODE_H265;
            filter = "hevc_mp4toannexb";
            break;
        case AV_CODEC_ID_MJPEG:
            m_encode = ENCODE_JPEG;
            filter = "null";
            break;
        default:
            return false;
        }
        const AVBitStreamFilter* bsf = av_bsf_get_by_name(filter);
        if (bsf == nullptr || av_bsf_alloc(bsf, &m_bsf) < 0 ||
            avcodec_parameters_copy(m_bsf->par_in, par) < 0) {
            return false;
        }
        // The filter needs its input parameters and time base before it is initialised.
        m_bsf->time_base_in = st->time_base;
        if (av_bsf_init(m_bsf) < 0) {
            return false;
        }
        m_packet = av_packet_alloc();
        if (m_packet == nullptr) {
            return false;
        }
        m_timeBase = st->time_base;
        m_width = par->width;
        m_height = par->height;
        // The whole rate goes into the frame header, the exact time into m_frameUs: 30000/1001
        // gives 30 and 33367 microseconds. An unknown rate leaves 0 and the default time.
        if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) {
            m_frameRate = static_cast<int>(av_q2d(st->avg_frame_rate) + 0.5);
            m_frameUs = av_rescale_q(1, av_inv_q(st->avg_frame_rate), AVRational{1, 1000000});
        }
        m_start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
        int64_t durationUs = 0;
        // The stream's duration is in its own time base, the container's in AV_TIME_BASE units. A
        // file that states neither is refused.
        if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
            durationUs = av_rescale_q(st->duration, m_timeBase, AVRational{1, 1000000});
        } else if (m_fmt->duration != AV_NOPTS_VALUE && m_fmt->duration > 0) {
            durationUs = av_rescale_q(m_fmt->duration, AVRational{1, AV_TIME_BASE}, AVRational{1, 1000000});
        }
        if (durationUs <= 0) {
            return false;
        }
        facts.durationUs = durationUs;
        // Must be set before the seek, which refuses to work without it.
        m_indexed = true;
        return seek(0);
    }

    // Drains the filter first and feeds it one more packet only when it asks for input with
    // EAGAIN.
    bool next(StreamUnit& unit) override
    {
        if (!m_indexed) {
            return false;
        }
        for (;;) {
            const int r = av_bsf_receive_packet(m_bsf, m_packet);
            if (r == 0) {
                const bool ok = wrap(m_packet, unit);
                av_packet_unref(m_packet);
                // A packet that cannot be wrapped, such as an empty one, is dropped and the loop
                // goes on.
                if (ok) {
                    return true;
                }
                continue;
            }
            if (r != AVERROR(EAGAIN)) {
                return false;
            }
            // The packet kept by seek() is the first of the new position and must go in ahead of
            // anything read now. Clearing the member hands its ownership to this call.
            AVPacket* in = m_pending;
            m_pending = nullptr;
            if (in == nullptr) {
                in = av_packet_alloc();
                if (in == nullptr) {
                    return false;
                }
                int got;
                while ((got = av_read_frame(m_fmt, in)) >= 0 && in->stream_index != m_stream) {
                    av_packet_unref(in);
                }
                if (got < 0) {
                    av_packet_free(&in);
                    return false;
                }
            }
            // The filter takes over the contents on success; freeing afterwards releases the
            // shell, or the whole packet on failure.
            const int sent = av_bsf_send_packet(m_bsf, in);
            av_packet_free(&in);
            if (sent < 0) {
                return false;
            }
        }
    }

    bool seek(int64_t us) override
    {
        if (!m_indexed) {
            return false;
        }
        // The container seeks by decoding time, so the key frame it finds may
        // show after the asked time: step further back until it does not.
        int64_t back = 0;
        // The step back doubles from half a second: for 10 s the tries are at 10, 9.5, 9, 8 and so
        // on. The ninth try, or one from the very start, is accepted even if its picture shows
        // late.
        for (int attempt = 0;; ++attempt) {
            const int64_t at = std::max<int64_t>(us - back, 0);
            const int64_t ts = m_start + av_rescale_q(at, AVRational{1, 1000000}, m_timeBase);
            // The kept packet and whatever the filter holds belong to the old position.
            av_packet_free(&m_pending);
            av_bsf_flush(m_bsf);
            if (av_seek_frame(m_fmt, m_stream, ts, AVSEEK_FLAG_BACKWARD) < 0) {
                if (at == 0) {
                    return false;
                }
                // A failed seek makes the next try go straight to the start; only a failure there
                // is final.
                back = us;
                continue;
            }
            AVPacket* first = av_packet_alloc();
            if (first == nullptr) {
                return false;
            }
            int got;
            while ((got = av_read_frame(m_fmt, first)) >= 0 && first->stream_index != m_stream) {
                av_packet_unref(first);
            }
            if (got < 0) {
                av_packet_free(&first);
                return at == 0;
            }
            // Presentation time is compared, since us is the time at which a picture shows.
            const int64_t firstUs = mediaUs(first->pts != AV_NOPTS_VALUE ? first->pts : first->dts);
            m_pending = first;
            if (firstUs <= us || at == 0 || attempt >= 8) {
                return true;
            }
            back = back == 0 ? 500000 : back * 2;
        }
    }

private:
    // Stream ticks to microseconds from the stream's start: at 1/90000 with a start of 9000, 99000
    // becomes 1000000. A missing time counts as 0.
    int64_t mediaUs(int64_t ts) const
    {
        return ts == AV_NOPTS_VALUE ? 0 : av_rescale_q(ts - m_start, m_timeBase, AVRational{1, 1000000});
    }

    // Copies the packet into m_frame, so the caller may release it at once. The header stamp
    // follows decoding time and keeps 16 bits (70000 ms is stored as 4464), while mediaUs follows
    // presentation time and does not wrap.
    bool wrap(const AVPacket* pkt, StreamUnit& unit)
    {
        const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        const int64_t decodeMs = mediaUs(pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts) / 1000;
        if (!wrapVideoUnit(pkt->data, pkt->size, m_encode, key, static_cast<uint16_t>(decodeMs & 0xFFFF), m_frameRate,
                           m_width, m_height, m_sequence++, m_frame, unit)) {
            return false;
        }
        unit.mediaUs = mediaUs(pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts);
        unit.durationUs = pkt->duration > 0 ? av_rescale_q(pkt->duration, m_timeBase, AVRational{1, 1000000}) : m_frameUs;
        return true;
    }

    const std::string m_path;
    AVFormatContext* m_fmt = nullptr;
    AVBSFContext* m_bsf = nullptr;
    AVPacket* m_packet = nullptr;
    AVPacket* m_pending = nullptr;  // read by the last seek, not yet filtered
    int m_stream = -1;
    int m_encode = -1;
    AVRational m_timeBase{1, 1000000};
    // In ticks of m_timeBase, not microseconds.
    int64_t m_start = 0;
    int m_width = 0;
    int m_height = 0;
    int m_frameRate = 0;
    int64_t m_frameUs = kDefaultFrameUs;
    uint32_t m_sequence = 1;
    bool m_indexed = false;
    // Backs the pointers of the unit given last; the next wrap() overwrites it.
    std::vector<uint8_t> m_frame;
};

}  // namespace

std::unique_ptr<FileSource> openFileSource(const std::string& path)
{
    if (path.empty()) {
        return nullptr;
    }
    FilePtr f(fopen(path.c_str(), "rb"));
    if (f == nullptr) {
        return nullptr;
    }
    struct stat st;
    // On Linux a directory can be opened for reading as well, so the type is checked on the open
    // file.
    if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
        return nullptr;
    }
    char magic[4] = {0, 0, 0, 0};
    const size_t n = fread(magic, 1, sizeof(magic), f.get());
    // An empty file also goes to the private-frame source, whose index() then finds no video and
    // returns false.
    if (n == 0 || (n == sizeof(magic) && memcmp(magic, "KXAV", 4) == 0)) {
        return std::unique_ptr<FileSource>(new KavFileSource(std::move(f)));
    }
    // This source opens the path itself; the handle used for the checks closes on return.
    return std::unique_ptr<FileSource>(new AvFileSource(path));
}

}  // namespace kxplay
