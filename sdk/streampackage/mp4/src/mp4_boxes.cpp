/*
 * Builds the index of an MP4 or MOV file as a tree of boxes held in memory. A box states the
 * length of its own fields, writes them and lists its children; the base class derives sizes and
 * serialises from these three. A track is set up once from its first frame's record, and later
 * samples pass from the movie box through the track into the sample tables. Sizes and durations
 * are cached, so the tree has to be updated after the last sample and before it is written.
 * Allocation failures leave a child pointer null, and such a child is skipped both in the sizes
 * and in the output.
 */
#include <algorithm>
#include "mp4_boxes.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "infra/bit_reader.h"
#include "infra/print_log.h"
#include "infra/sps_reader.h"
#include "streampackage_base/codec_config.h"
#include "streampackage_base/package_records.h"
#include "streampackage_base/writer_helpers.h"

namespace Korvex {
namespace StreamPackage {

namespace {

// Indexed by a box's type number, so the order is tied to the BOX_ constants; a new type has to be
// added at the matching place. The codes are four characters long, since writeFourcc copies
// exactly four bytes.
const char* const kTypeNames[40] = {"free", "ftyp", "mdat", "moov", "free", "skip", "mvhd", "trak", "tkhd", "mdia",
                                    "mdhd", "hdlr", "minf", "vmhd", "smhd", "dinf", "stbl", "stsd", "stts", "stsz",
                                    "stsc", "stss", "stco", "dref", "url ", "urn ", "avc1", "avcC", "mp4v", "mp4a",
                                    "esds", "KXAV", "jpeg", "wave", "frma", "co64", "hev1", "hvcC", "    ",
                                    "ctts"};

const uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

uint32_t writeFourcc(uint8_t* p, const char* code)
{
    std::memcpy(p, code, 4);
    return 4;
}

uint32_t writeZeros(uint8_t* p, uint32_t n)
{
    std::memset(p, 0, n);
    return n;
}

// Nine 32-bit words, so this adds 36 bytes to the movie header and to each track header.
uint32_t writeMatrix(uint8_t* p)
{
    uint32_t n = 0;
    for (uint32_t v : kMatrix) {
        n += writeU32BE(p + n, v);
    }
    return n;
}

// Cut to 32 bits because the headers below are written in the version with 32-bit times.
uint32_t nowTime1904()
{
    return static_cast<uint32_t>(nowSeconds1904());
}

// Appends without throwing; an entry that finds no room is not added.
template <typename T>
void appendEntry(std::vector<T>& table, T value)
{
    // The first entry reserves 2048 places, so the table is not moved in memory until it outgrows
    // them. The exception is caught here so that it does not reach the caller in the middle of a
    // frame.
    try {
        if (table.capacity() == 0) {
            table.reserve(2048);
        }
        table.push_back(value);
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace

// ---- leaves ----

class CBox_mvhd : public CBox {
public:
    // The time is taken once, so writing the movie box again later keeps the same creation time.
    // Update is called in the body because a base class constructor cannot reach this class's
    // overrides.
    explicit CBox_mvhd(int variant) : CBox(BOX_MVHD, variant), m_time(nowTime1904()) { Update(); }
    uint32_t duration = 0;
    uint32_t nextTrackId = 1;

protected:
    // Must match what writeFields emits: 24 bytes up to the rate, 2 of volume, 10 zeros, 36 of
    // matrix, 24 zeros and 4 for the next track number, together 100.
    uint32_t fieldsLength() const override { return 100; }
    uint32_t writeFields(uint8_t* p) const override
    {
        uint32_t n = writeU32BE(p, 0);
        n += writeU32BE(p + n, m_time);
        n += writeU32BE(p + n, m_time);
        // The movie timescale is 1000, so the duration here and the ones in the track headers are
        // milliseconds, whatever timescale a track's media uses.
        n += writeU32BE(p + n, 1000);
        n += writeU32BE(p + n, duration);
        n += writeU32BE(p + n, 0x00010000);
        n += writeU16BE(p + n, 0x0100);
        n += writeZeros(p + n, 10);
        n += writeMatrix(p + n);
        n += writeZeros(p + n, 24);
        n += writeU32BE(p + n, nextTrackId);
        return n;
    }

private:
    uint32_t m_time;
};

class CBox_tkhd : public CBox {
public:
    explicit CBox_tkhd(int variant) : CBox(BOX_TKHD, variant) { Update(); }
    // The kind doubles as the track number, which makes the number independent of the order in
    // which tracks appear.
    void configure(int kind, int32_t width, int32_t height)
    {
        m_time = nowTime1904();
        m_trackId = static_cast<uint32_t>(kind);
        m_flags = kind == MP4_TRACK_DATA ? 0 : 0x0F;
        m_volume = kind == MP4_TRACK_AUDIO ? 0x0100 : 0;
        if (kind == MP4_TRACK_VIDEO) {
            // Sizes are stored as 16.16 fixed point: a width of 320 becomes 0x01400000.
            m_width = static_cast<uint32_t>(width) << 16;
            m_height = static_cast<uint32_t>(height) << 16;
        }
    }
    uint32_t duration = 0;

protected:
    uint32_t fieldsLength() const override { return 84; }
    uint32_t writeFields(uint8_t* p) const override
    {
        uint32_t n = writeU32BE(p, m_flags);
        n += writeU32BE(p + n, m_time);
        n += writeU32BE(p + n, m_time);
        n += writeU32BE(p + n, m_trackId);
        n += writeU32BE(p + n, 0);
        n += writeU32BE(p + n, duration);
        n += writeZeros(p + n, 8);
        n += writeU32BE(p + n, 0);  // layer, alternate group
        n += writeU16BE(p + n, m_volume);
        n += writeU16BE(p + n, 0);
        n += writeMatrix(p + n);
        n += writeU32BE(p + n, m_width);
        n += writeU32BE(p + n, m_height);
        return n;
    }

private:
    uint32_t m_time = 0;
    uint32_t m_trackId = 0;
    uint32_t m_flags = 0;
    uint16_t m_volume = 0;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
};

class CBox_mdhd : public CBox {
public:
    explicit CBox_mdhd(int variant) : CBox(BOX_MDHD, variant), m_time(nowTime1904()) { Update(); }
    uint32_t timescale = 0;
    uint32_t duration = 0;

protected:
    uint32_t fieldsLength() const override { return 24; }
    uint32_t writeFields(uint8_t* p) const override
    {
        uint32_t n = writeU32BE(p, 0);
        n += writeU32BE(p + n, m_time);
        n += writeU32BE(p + n, m_time);
        n += writeU32BE(p + n, timescale);
        n += writeU32BE(p + n, duration);
        n += writeU16BE(p + n, 0x55C4);
        n += writeU16BE(p + n, 0);
        return n;
    }

private:
    uint32_t m_time;
};

// Keeps the two pointers and does not copy the text, so both strings must outlive the box. The
// callers in this code pass literals from static tables.
class CBox_hdlr : public CBox {
public:
    CBox_hdlr(int variant, const char* type, const char* name) : CBox(BOX_HDLR, variant), m_handler(type), m_name(name)
    {
        Update();
    }

protected:
    // 24 fixed bytes and the name with its terminating zero: "VideoHandler" has 12 characters,
    // which gives 37.
    uint32_t fieldsLength() const override { return 25 + static_cast<uint32_t>(std::strlen(m_name)); }
    uint32_t writeFields(uint8_t* p) const override
    {
        uint32_t n = writeU32BE(p, 0);
        n += writeU32BE(p + n, 0);
        n += writeFourcc(p + n, m_handler);
        n += writeZeros(p + n, 12);
        const uint32_t len = static_cast<uint32_t>(std::strlen(m_name)) + 1;
        std::memcpy(p + n, m_name, len);
        return n + len;
    }

private:
    const char* m_handler;
    const char* m_name;
};

class CBox_vmhd : public CBox {
public:
    explicit CBox_vmhd(int variant) : CBox(BOX_VMHD, variant) { Update(); }

protected:
    uint32_t fieldsLength() const override { return 12; }
    uint32_t writeFields(uint8_t* p) const override
    {
        uint32_t n = writeU32BE(p, 1);
        return n + writeZeros(p + n, 8);
    }
};

class CBox_smhd : public CBox {
public:
    explicit CBox_smhd(int variant) : CBox(BOX_SMHD, variant) { Update(); }

protected:
    uint32_t fieldsLength() const override { return 8; }
    uint32_t writeFields(uint8_t* p) const override { return writeZeros(p, 8); }
};

class CBox_url : public CBox {
public:
    explicit CBox_url(int variant) : CBox(BOX_URL, variant) { Update(); }

protected:
    uint32_t fieldsLength() const override { return 4; }
    // Flag 1 says that the media data is in this same file, so no location text follows.
    uint32_t writeFields(uint8_t* p) const override { return writeU32BE(p, 1); }
};

class CBox_dref : public CBox {
public:
    explicit CBox_dref(int variant) : CBox(BOX_DREF, variant), m_url(new (std::nothrow) CBox_url(variant)) { Update(); }

protected:
    uint32_t fieldsLength() const override { return 8; }
    uint32_t writeFields(uint8_t* p) const override
    {
        uint32_t n = writeU32BE(p, 0);
        return n + writeU32BE(p + n, 1);
    }
    // A child that could not be allocated is left out here. Update and WriteData both use this
    // list, which keeps the size and the bytes in step.
    void children(std::vector<CBox*>& out) const override
    {
        if (m_url) out.push_back(m_url.get());
    }

private:
    std::unique_ptr<CBox_url> m_url;
};

class CBox_dinf : public CBox {
public:
    explicit CBox_dinf(int variant) : CBox(BOX_DINF, variant), m_dref(new (std::nothrow) CBox_dref(variant)) { Update(); }

protected:
    void children(std::vector<CBox*>& out) const override
    {
        if (m_dref) out.push_back(m_dref.get());
    }

private:
    std::unique_ptr<CBox_dref> m_dref;
};

// ---- sample tables ----

class CBox_stts : public CBox {
public:
    explicit CBox_stts(int variant) : CBox(BOX_STTS, variant) { Update(); }
    void setDelta(uint32_t delta) { m_openDelta = delta; }
    // A picture's rate sets its duration in whole milliseconds: 25 gives 40, 30 gives 33. When it
    // changes, the open run is closed first: three pictures at 25 and then one at 20 give (3, 40)
    // and an open (1, 50). Sound, or a rate of 0, continues with the current duration.
    void addSample(int kind, int32_t frameRate)
    {
        if (kind == MP4_TRACK_VIDEO && frameRate > 0) {
            const uint32_t d = 1000u / static_cast<uint32_t>(frameRate);
            if (d != m_openDelta) {
                if (m_openCount > 0) {
                    appendEntry(m_rateRuns, std::make_pair(m_openCount, m_openDelta));
                }
                m_openCount = 0;
                m_openDelta = d;
            }
        }
        ++m_openCount;
        m_rateTotal += m_openDelta;
    }
    // Durations of the rate runs, as added; or, from setTimes on, of the
    // presentation times sorted (the decoding times).
    void setRuns(std::vector<std::pair<uint32_t, uint32_t>> runs, uint64_t total)
    {
        m_timed = true;
        m_timedRuns = std::move(runs);
        m_timedTotal = total;
    }
    void clearTimes() { m_timed = false; }
    // What the rate runs add up to, whatever setRuns said.
    uint64_t rateTotal() const { return m_rateTotal; }
    uint64_t total() const { return m_timed ? m_timedTotal : m_rateTotal; }

protected:
    // Must take the same branches as writeFields. With two closed runs and the open one it returns
    // 8 + 8 x 3 = 32.
    uint32_t fieldsLength() const override
    {
        if (m_variant == MP4_VARIANT_FRAG) {
            return 8;
        }
        return 8 + 8 * static_cast<uint32_t>(m_timed ? m_timedRuns.size() : m_rateRuns.size() + 1);
    }
    uint32_t writeFields(uint8_t* p) const override
    {
        uint32_t n = writeU32BE(p, 0);
        if (m_variant == MP4_VARIANT_FRAG) {
            // The fragments carry every sample's duration.
            return n + writeU32BE(p + n, 0);
        }
        if (m_timed) {
            n += writeU32BE(p + n, static_cast<uint32_t>(m_timedRuns.size()));
            for (const auto& r : m_timedRuns) {
                n += writeU32BE(p + n, r.first);
                n += writeU32BE(p + n, r.second);
            }
            return n;
        }
        n += writeU32BE(p + n, static_cast<uint32_t>(m_rateRuns.size() + 1));
        for (const auto& r : m_rateRuns) {
            n += writeU32BE(p + n, r.first);
            n += writeU32BE(p + n, r.second);
        }
        n += writeU32BE(p + n, m_openCount);
        n += writeU32BE(p + n, m_openDelta);
        return n;
    }

private:
    std::vector<std::pair<uint32_t, uint32_t>> m_rateRuns;
    uint32_t m_openCount = 0;
    uint32_t m_openDelta = 0;
    uint64_t m_rateTotal = 0;
    bool m_timed = false;
    std::vector<std::pair<uint32_t, uint32_t>> m_timedRuns;
    uint64_t m_timedTotal = 0;
};

// Composition offsets: runs of (sample count, presentation minus decoding
// time), present only when some offset is not 0 (pictures out of order).
class CBox_ctts : public CBox {
public:
    explicit CBox_ctts(int variant) : CBox(BOX_CTTS, variant) { Update(); }
    void setRuns(std::vector<std::pair<uint32_t, uint32_t>> runs) { m_runs = std::move(runs); }
    // The sample table box asks this before listing the box, so an empty list removes the box from
    // the file although the object stays.
    bool empty() const { return m_runs.empty(); }

protected:
    uint32_t fieldsLength() const override { return 8 + 8 * static_cast<uint32_t>(m_runs.size()); }
    uint32_t writeFields(uint8_t* p) const override
    {
        uint32_t n = writeU32BE(p, 0);
        n += writeU32BE(p + n, static_cast<uint32_t>(m_runs.size()));
        for (const auto& r : m_runs) {
            n += writeU32BE(p + n, r.first);
            n += writeU32BE(p + n, r.second);
        }
        return n;
    }

private:
    std::vector<std::pair<uint32_t, uint32_t>> m_runs;
};

// An MPEG-4 Visual frame whose first VOP is a B-VOP (vop_coding_type 2).
static bool IsBVop(const uint8_t* data, uint32_t length)
{
    // The bound leaves room for the byte after the 4-byte start code, whose top two bits hold the
    // coding type. The first VOP decides: 0x80 to 0xBF after it means B, anything else means not
    // B.
    for (uint32_t i = 0; data != nullptr && i + 4 < length; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB6) {
            return (data[i + 4] >> 6) == 2;
        }
    }
    return false;
}

// The presentation times of a video track's samples (milliseconds, the
// 16-bit wrap of a private frame's stamp undone). When they are usable (all
// different, neighbours in decoding order less than ten seconds apart) the
// decoding times are the same times sorted: sample i decodes at the i-th
// smallest, shifted back so that no picture shows before it decodes; the
// differences go to ctts.
class CSampleTimes {
public:
    // MPEG-4 Visual: a B picture is never a reference and shows before the
    // reference picture decoded ahead of it.
    void setBShowsBeforeItsReference(bool on) { m_bBeforeReference = on; }
    // rateTime: where the frame rate alone puts the sample (ms).
    void add(uint32_t stamp, bool bPicture, uint64_t rateTime)
    {
        m_anyB = m_anyB || bPicture;
        try {
            m_b.push_back(bPicture);
            m_rateTimes.push_back(static_cast<int64_t>(rateTime));
        } catch (const std::bad_alloc&) {
            // One failed allocation is remembered for good, because the lists no longer line up by
            // index; durations then come from the frame rate.
            m_failed = true;
        }
        int64_t t = static_cast<int64_t>(stamp) + m_wrap;
        // A fall of more than half the 16-bit range is taken as a wrap: 65500 followed by 20
        // becomes 65556. A small step back, such as 120 to 40 for a B picture, is left alone.
        // Stamps above 0xFFFF are not 16-bit values and do not enter this test.
        if (!m_times.empty() && stamp <= 0xFFFF && m_lastStamp <= 0xFFFF &&
            static_cast<int64_t>(stamp) - static_cast<int64_t>(m_lastStamp) < -0x8000) {
            m_wrap += 0x10000;
            t += 0x10000;
        }
        m_lastStamp = stamp;
        try {
            m_times.push_back(t);
        } catch (const std::bad_alloc&) {
            m_failed = true;
        }
    }
    // B pictures whose place only their type tells.
    bool reordersByType() const { return m_bBeforeReference && m_anyB; }
    // False when the times cannot give the timeline (the rate then does).
    // fromRate: the samples carry no times; the rate's are used.
    bool build(std::vector<std::pair<uint32_t, uint32_t>>* stts, uint64_t* total,
               std::vector<std::pair<uint32_t, uint32_t>>* ctts, bool fromRate) const
    {
        const size_t n = m_times.size();
        // With fewer than two samples there is no distance between times to take a duration from.
        if (m_failed || n < 2 || m_rateTimes.size() != n) {
            return false;
        }
        const std::vector<int64_t> times = presented(fromRate ? m_rateTimes : m_times);
        std::vector<int64_t> sorted(times);
        std::sort(sorted.begin(), sorted.end());
        for (size_t i = 0; i + 1 < n; ++i) {
            const int64_t step = sorted[i + 1] - sorted[i];
            const int64_t jump = times[i + 1] - times[i];
            // Two equal times would give a sample no duration, and a jump of more than ten seconds
            // between neighbours means the stamps do not form one timeline. Either one rejects the
            // whole set; exactly 10000 ms is still accepted.
            if (step <= 0 || jump > 10000 || jump < -10000) {
                return false;
            }
        }
        // The shift is the largest lead of a decoding time over its presentation time. For 0, 120,
        // 40, 80 it is 40, from 80 - 40, and the offsets become 40, 120, 0, 0. Without it the last
        // two would be negative, which the unsigned values cannot hold.
        int64_t shift = 0;
        for (size_t i = 0; i < n; ++i) {
            shift = std::max(shift, sorted[i] - times[i]);
        }
        stts->clear();
        ctts->clear();
        *total = 0;
        bool reordered = false;
        for (size_t i = 0; i < n; ++i) {
            // The last picture lasts as long as the one before it.
            const uint32_t step = static_cast<uint32_t>(i + 1 < n ? sorted[i + 1] - sorted[i] : sorted[i] - sorted[i - 1]);
            *total += step;
            // Neighbouring samples with the same duration share one run, so a steady stream needs
            // a single entry.
            if (!stts->empty() && stts->back().second == step) {
                ++stts->back().first;
            } else {
                stts->push_back(std::make_pair(1u, step));
            }
            const uint32_t offset = static_cast<uint32_t>(times[i] - sorted[i] + shift);
            reordered = reordered || offset != 0;
            if (!ctts->empty() && ctts->back().second == offset) {
                ++ctts->back().first;
            } else {
                ctts->push_back(std::make_pair(1u, offset));
            }
        }
        // With all offsets 0 the pictures are already in display order, and an empty list keeps
        // the offsets box out of the file.
        if (!reordered) {
            ctts->clear();
        }
        return true;
    }

private:
    // Times that only count up in decoding order, with B pictures of a
    // codec whose B pictures show before their reference, are decoding
    // times: each reference picture then shows in the slot of the last B
    // picture after it, each of those B pictures one slot earlier.
    std::vector<int64_t> presented(const std::vector<int64_t>& decoded) const
    {
        const size_t n = decoded.size();
        if (!reordersByType() || m_b.size() != n) {
            return decoded;
        }
        // One step that does not rise shows that the stamps already describe the display order;
        // moving them again would spoil it.
        for (size_t i = 0; i + 1 < n; ++i) {
            if (decoded[i + 1] <= decoded[i]) {
                return decoded;  // they already say where each shows
            }
        }
        std::vector<int64_t> out(decoded);
        size_t i = 0;
        while (i < n && m_b[i]) {
            ++i;  // B pictures with no reference before them keep their times
        }
        // Each round handles a reference picture and the B pictures behind it. Times 0, 40, 80,
        // 120 for I, P, B, B become 0, 120, 40, 80: the B pictures move to 40 and 80, and the P
        // picture takes 120, the slot of the last B. A reference with no B behind it keeps its
        // time.
        while (i < n) {
            size_t next = i + 1;
            while (next < n && m_b[next]) {
                out[next] = decoded[next - 1];
                ++next;
            }
            out[i] = decoded[next - 1];
            i = next;
        }
        return out;
    }

    // In decoding order, in milliseconds, with the 16-bit wraps already added.
    std::vector<int64_t> m_times;
    std::vector<int64_t> m_rateTimes;
    std::vector<bool> m_b;
    bool m_anyB = false;
    bool m_bBeforeReference = false;
    // What has been added for wraps so far; it grows by 0x10000 at each wrap and applies to the
    // later stamps.
    int64_t m_wrap = 0;
    uint32_t m_lastStamp = 0;
    bool m_failed = false;
};

// stss, stsz and stco share the shape: version/flags, an optional fixed
// word, a count and 32-bit entries.
class CBox_table32 : public CBox {
public:
    CBox_table32(int typeIndex, int variant, bool sampleSizeWord)
        : CBox(typeIndex, variant), m_sampleSizeWord(sampleSizeWord)
    {
        Update();
    }
    void add(uint32_t value) { appendEntry(m_entries, value); }

protected:
    uint32_t fieldsLength() const override
    {
        // Three sizes take 12 + 12 = 24 bytes, and three sync sample numbers 8 + 12 = 20.
        return (m_sampleSizeWord ? 12 : 8) + 4 * static_cast<uint32_t>(m_entries.size());
    }
    uint32_t writeFields(uint8_t* p) const override
    {
        uint32_t n = writeU32BE(p, 0);
        if (m_sampleSizeWord) {
            // A common size of 0 says that the samples differ and that the table of sizes follows.
            n += writeU32BE(p + n, 0);
        }
        n += writeU32BE(p + n, static_cast<uint32_t>(m_entries.size()));
        for (uint32_t v : m_entries) {
            n += writeU32BE(p + n, v);
        }
        return n;
    }

private:
    std::vector<uint32_t> m_entries;
    bool m_sampleSizeWord;
};

class CBox_stss : public CBox_table32 {
public:
    explicit CBox_stss(int variant) : CBox_table32(BOX_STSS, variant, false) {}
};
class CBox_stsz : public CBox_table32 {
public:
    explicit CBox_stsz(int variant) : CBox_table32(BOX_STSZ, variant, true) {}
};
class CBox_stco : public CBox_table32 {
public:
    explicit CBox_stco(int variant) : CBox_table32(BOX_STCO, variant, false) {}
};

// The 64-bit counterpart of the offset table. A sample table box holds one of the two, chosen by
// the variant.
class CBox_co64 : public CBox {
public:
    explicit CBox_co64(int variant) : CBox(BOX_CO64, variant) { Update(); }
    void AddOffset64(uint64_t offset) { appendEntry(m_entries, offset); }

protected:
    uint32_t fieldsLength() const override { return 8 + 8 * static_cast<uint32_t>(m_entries.size()); }
    uint32_t writeFields(uint8_t* p) const override
    {
        uint32_t n = writeU32BE(p, 0);
        n += writeU32BE(p + n, static_cast<uint32_t>(m_entries.size()));
        for (uint64_t v : m_entries) {
            n += writeU64BE(p + n, v);
        }
        return n;
    }

private:
    std::vector<uint64_t> m_entries;
};

class CBox_stsc : public CBox {
public:
    explicit CBox_stsc(int variant) : CBox(BOX_STSC, variant) { Update(); }

protected:
    // A fragmented file's movie box has no samples, so no chunks either.
    uint32_t fieldsLength() const override { return m_variant == MP4_VARIANT_FRAG ? 8 : 20; }
    uint32_t writeFields(uint8_t* p) const override
    {
        uint32_t n = writeU32BE(p, 0);
        if (m_variant == MP4_VARIANT_FRAG) {
            return n + writeU32BE(p + n, 0);
        }
        // A single entry: from chunk 1 on, one sample per chunk, using sample description 1. This
        // is why the offset tables need an entry for each sample; putting several samples into a
        // chunk would mean changing both.
        n += writeU32BE(p + n, 1);
        n += writeU32BE(p + n, 1);
        n += writeU32BE(p + n, 1);
        return n + writeU32BE(p + n, 1);
    }
};

// ---- sample entries ----

class CBox_avcC : public CBox {
public:
    CBox_avcC(int variant, const uint8_t* frame, uint32_t length) : CBox(BOX_AVCC, variant)
    {
        const uint32_t sps = FindSps(frame, length, m_sps, sizeof(m_sps));
        const uint32_t pps = FindPps(frame, length, m_pps, sizeof(m_pps));
        // The finder's special return value is turned into length 0, so the lengths can be used
        // directly in sizes and copies.
        m_spsLength = sps == CODEC_CONFIG_NO_OUTPUT ? 0 : sps;
        m_ppsLength = pps == CODEC_CONFIG_NO_OUTPUT ? 0 : pps;
        Update();
    }

protected:
    // Eleven bytes are fixed: 8 up to and including the first length word, then 1 for the second
    // count and 2 for its length.
    uint32_t fieldsLength() const override { return 11 + m_spsLength + m_ppsLength; }
    uint32_t writeFields(uint8_t* p) const override
    {
        uint32_t n = writeU8(p, 1);
        // Profile, compatibility and level are bytes 1 to 3 of the parameter set, behind its
        // header byte. A shorter set cannot supply them, and fixed values stand in.
        if (m_spsLength >= 4) {
            n += writeU8(p + n, m_sps[1]);
            n += writeU8(p + n, m_sps[2]);
            n += writeU8(p + n, m_sps[3]);
        } else {
            n += writeU8(p + n, 77);
            n += writeU8(p + n, 64);
            n += writeU8(p + n, 30);
        }
        // The low two bits hold the size of the length prefix minus one; 3 means that samples
        // carry 4-byte lengths.
        n += writeU8(p + n, 0xFF);
        n += writeU8(p + n, static_cast<uint8_t>(0xE0 | (m_spsLength > 0 ? 1 : 0)));
        n += writeU16BE(p + n, static_cast<uint16_t>(m_spsLength));
        std::memcpy(p + n, m_sps, m_spsLength);
        n += m_spsLength;
        n += writeU8(p + n, m_ppsLength > 0 ? 1 : 0);
        n += writeU16BE(p + n, static_cast<uint16_t>(m_ppsLength));
        std::memcpy(p + n, m_pps, m_ppsLength);
        return n + m_ppsLength;
    }

private:
    uint8_t m_sps[256];
    uint8_t m_pps[256];
    uint32_t m_spsLength = 0;
    uint32_t m_ppsLength = 0;
};

// The H.265 decoder configuration. Unit types 32, 33 and 34 (VPS, SPS, PPS) are copied from the
// first frame at construction, and the profile and format fields are read out of the SPS.
class CBox_hvcC : public CBox {
public:
    CBox_hvcC(int variant, const uint8_t* frame, uint32_t length) : CBox(BOX_HVCC, variant)
    {
        for (int i = 0; i < 3; ++i) {
            findUnit(frame, length, static_cast<uint8_t>(32 + i), m_units[i], &m_lengths[i]);
        }
        // Index 1 is the SPS. If it is absent or unreadable, m_info keeps its initial values and
        // the format bytes below use their fallbacks.
        m_haveSps = m_lengths[1] > 0 && readHevcSps(m_units[1], m_lengths[1], &m_info);
        Update();
    }

protected:
    uint32_t fieldsLength() const override
    {
        uint32_t n = 23;
        for (uint32_t l : m_lengths) {
            // A unit that was found adds 5 bytes of its own head: 1 for the type, 2 for the count
            // and 2 for the length. An absent unit adds nothing, and writeFields skips it in the
            // same way.
            n += l > 0 ? 5 + l : 0;
        }
        return n;
    }
    uint32_t writeFields(uint8_t* p) const override
    {
        uint32_t n = writeU8(p, 1);
        n += writeU8(p + n, m_info.profileByte);
        n += writeU32BE(p + n, m_info.compatibility);
        // The constraint flags are 48 bits wide, written as the upper 16 and then the lower 32.
        n += writeU16BE(p + n, static_cast<uint16_t>(m_info.constraints >> 32));
        n += writeU32BE(p + n, static_cast<uint32_t>(m_info.constraints));
        n += writeU8(p + n, m_info.level);
        n += writeU16BE(p + n, 0xF000);
        n += writeU8(p + n, 0xFC);
        // Without an SPS the entry claims 4:2:0 chroma here and 8-bit samples in the next two
        // bytes. The masks keep the reserved upper bits set whatever the SPS held.
        n += writeU8(p + n, static_cast<uint8_t>(0xFC | (m_haveSps ? (m_info.chromaFormat & 3) : 1)));
        n += writeU8(p + n, static_cast<uint8_t>(0xF8 | (m_haveSps ? (m_info.lumaBitDepthMinus8 & 7) : 0)));
        n += writeU8(p + n, static_cast<uint8_t>(0xF8 | (m_haveSps ? (m_info.chromaBitDepthMinus8 & 7) : 0)));
        n += writeU16BE(p + n, 0);
        n += writeU8(p + n, 0x0F);
        uint8_t arrays = 0;
        for (uint32_t l : m_lengths) {
            arrays += l > 0 ? 1 : 0;
        }
        n += writeU8(p + n, arrays);
        for (int i = 0; i < 3; ++i) {
            if (m_lengths[i] == 0) {
                continue;
            }
            n += writeU8(p + n, static_cast<uint8_t>(32 + i));
            n += writeU16BE(p + n, 1);
            n += writeU16BE(p + n, static_cast<uint16_t>(m_lengths[i]));
            std::memcpy(p + n, m_units[i], m_lengths[i]);
            n += m_lengths[i];
        }
        return n;
    }

private:
    // The first unit whose header byte satisfies (byte & 0x7E) = type x 2, up
    // to the next start code; a unit longer than 254 bytes counts as absent.
    static void findUnit(const uint8_t* d, uint32_t length, uint8_t type, uint8_t* out, uint32_t* outLength)
    {
        *outLength = 0;
        for (uint32_t i = 0; d != nullptr && static_cast<uint64_t>(i) + 3 < length; ++i) {
            // The type sits in the middle six bits of the header byte, so type 33 is compared as
            // 0x42. A 4-byte start code matches too, one position later.
            if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1 || (d[i + 3] & 0x7E) != type * 2) {
                continue;
            }
            const uint32_t start = i + 3;
            uint32_t end = length;
            for (uint32_t q = start + 1; static_cast<uint64_t>(q) + 3 <= length; ++q) {
                // Both start code forms end the unit. Testing for the 4-byte form keeps its
                // leading zero out of the copied unit.
                if (d[q] == 0 && d[q + 1] == 0 && (d[q + 2] == 1 || (q + 3 < length && d[q + 2] == 0 && d[q + 3] == 1))) {
                    end = q;
                    break;
                }
            }
            // The limit keeps the copy inside the 256-byte array. The search ends after the first
            // unit of the type even when that one is too long, so a later, shorter one is not
            // used.
            if (end - start <= 254) {
                std::memcpy(out, d + start, end - start);
                *outLength = end - start;
            }
            return;
        }
    }

    uint8_t m_units[3][256];
    uint32_t m_lengths[3] = {0, 0, 0};
    HevcSpsInfo m_info;
    bool m_haveSps = false;
};

// The elementary stream descriptor of MPEG-4 video and of sound: nested descriptors whose lengths
// all depend on the optional decoder specific bytes.
class CBox_esds : public CBox {
public:
    // ES ID 1 in the video track, 2 in the audio track.
    CBox_esds(int variant, uint16_t esId, uint8_t objectType, uint8_t streamType)
        : CBox(BOX_ESDS, variant), m_esId(esId), m_objectType(objectType), m_streamType(streamType)
    {
        Update();
    }
    // Copies the bytes, at most 256 of them. The cached size is stale afterwards until the next
    // Update, which has to run before the box is written.
    void setDsi(const uint8_t* dsi, uint32_t length)
    {
        m_dsiLength = length > sizeof(m_dsi) ? sizeof(m_dsi) : length;
        if (m_dsiLength > 0) {
            std::memcpy(m_dsi, dsi, m_dsiLength);
        }
    }

protected:
    // 13 fixed bytes; the specific bytes add a tag and a 4-byte length, hence 18. For the 2-byte
    // AAC configuration this is 20, and the box's fields take 43.
    uint32_t configLength() const { return m_dsiLength > 0 ? 18 + m_dsiLength : 13; }
    uint32_t fieldsLength() const override { return configLength() + 23; }
    uint32_t writeFields(uint8_t* p) const override
    {
        // Every descriptor length in the 4-byte expandable form, most
        // significant group first, so any stored DSI fits.
        uint32_t n = writeU32BE(p, 0);
        n += writeU8(p + n, 0x03);
        // The outer length covers 3 bytes of its own fields, the 5-byte head of the inner
        // descriptor with its content, and the 6-byte descriptor at the end: 14 more than
        // configLength.
        n += writeDescriptorLength4(p + n, configLength() + 14);
        n += writeU16BE(p + n, m_esId);
        n += writeU8(p + n, 0x10);
        n += writeU8(p + n, 0x04);
        n += writeDescriptorLength4(p + n, configLength());
        n += writeU8(p + n, m_objectType);
        n += writeU8(p + n, m_streamType);
        n += writeZeros(p + n, 11);
        if (m_dsiLength > 0) {
            n += writeU8(p + n, 0x05);
            n += writeDescriptorLength4(p + n, m_dsiLength);
            std::memcpy(p + n, m_dsi, m_dsiLength);
            n += m_dsiLength;
        }
        n += writeU8(p + n, 0x06);
        n += writeDescriptorLength4(p + n, 1);
        return n + writeU8(p + n, 2);
    }

private:
    uint16_t m_esId;
    uint8_t m_objectType;
    uint8_t m_streamType;
    uint8_t m_dsi[256];
    uint32_t m_dsiLength = 0;
};

namespace {

// The 78 bytes that every visual sample entry starts with.
uint32_t writeVisualFields(uint8_t* p, int32_t width, int32_t height)
{
    uint32_t n = writeZeros(p, 6);
    n += writeU16BE(p + n, 1);
    n += writeZeros(p + n, 16);
    n += writeU16BE(p + n, static_cast<uint16_t>(width));
    n += writeU16BE(p + n, static_cast<uint16_t>(height));
    n += writeU32BE(p + n, 0x00480000);
    n += writeU32BE(p + n, 0x00480000);
    n += writeU32BE(p + n, 0);
    n += writeU16BE(p + n, 1);
    n += writeZeros(p + n, 32);
    n += writeU16BE(p + n, 0x0018);
    return n + writeU16BE(p + n, 0xFFFF);
}

}  // namespace

// avc1, hev1, mp4v and jpeg: the visual fields and at most one child.
class CBox_visual : public CBox {
public:
    CBox_visual(int typeIndex, int variant, int32_t width, int32_t height, CBox* child)
        : CBox(typeIndex, variant), m_width(width), m_height(height), m_child(child)
    {
        Update();
    }
    CBox* child() const { return m_child.get(); }

protected:
    uint32_t fieldsLength() const override { return 78; }
    uint32_t writeFields(uint8_t* p) const override { return writeVisualFields(p, m_width, m_height); }
    void children(std::vector<CBox*>& out) const override
    {
        if (m_child) out.push_back(m_child.get());
    }

private:
    int32_t m_width;
    int32_t m_height;
    std::unique_ptr<CBox> m_child;
};

class CBox_avc1 : public CBox_visual {
public:
    CBox_avc1(int variant, const Mp4VideoSetup& s)
        : CBox_visual(BOX_AVC1, variant, s.width, s.height, new (std::nothrow) CBox_avcC(variant, s.data, s.length))
    {
    }
};
class CBox_hev1 : public CBox_visual {
public:
    CBox_hev1(int variant, const Mp4VideoSetup& s)
        : CBox_visual(BOX_HEV1, variant, s.width, s.height, new (std::nothrow) CBox_hvcC(variant, s.data, s.length))
    {
    }
};
class CBox_mp4v : public CBox_visual {
public:
    CBox_mp4v(int variant, const Mp4VideoSetup& s)
        : CBox_visual(BOX_MP4V, variant, s.width, s.height, new (std::nothrow) CBox_esds(variant, 1, 0x20, 0x11))
    {
    }
    // The decoder configuration of a key frame: from the first start code
    // of a configuration header up to the first VOP start code.
    void refreshDsi(const uint8_t* d, uint32_t length)
    {
        // The cast holds because this class's constructor passes a CBox_esds or null as the child.
        CBox_esds* esds = static_cast<CBox_esds*>(child());
        if (esds == nullptr || d == nullptr) {
            return;
        }
        for (uint32_t i = 0; static_cast<uint64_t>(i) + 3 < length; ++i) {
            if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) {
                continue;
            }
            const uint8_t c = d[i + 3];
            // The first start code of one of these kinds begins the configuration. Without one in
            // the frame, the loop runs out and the bytes stored earlier stay.
            if (c != 0x00 && c != 0x01 && c != 0x20 && c != 0xB0 && c != 0xB2 && c != 0xB3 && c != 0xB5) {
                continue;
            }
            uint32_t end = i;
            bool found = false;
            for (uint32_t q = i + 3; static_cast<uint64_t>(q) + 3 < length; ++q) {
                if (d[q] == 0 && d[q + 1] == 0 && d[q + 2] == 1 && d[q + 3] == 0xB6) {
                    end = q;
                    found = true;
                    break;
                }
            }
            // With a header at offset 0 and the VOP at 30, bytes 0 to 29 are stored. If no VOP
            // follows, length 0 clears the stored configuration.
            esds->setDsi(d + i, found ? end - i : 0);
            return;
        }
    }
};
class CBox_jpeg : public CBox_visual {
public:
    CBox_jpeg(int variant, const Mp4VideoSetup& s) : CBox_visual(BOX_JPEG, variant, s.width, s.height, nullptr) {}
};

class CBox_kxav : public CBox {
public:
    explicit CBox_kxav(int variant) : CBox(BOX_KXAV, variant) { Update(); }

protected:
    uint32_t fieldsLength() const override { return 77; }
    uint32_t writeFields(uint8_t* p) const override
    {
        // Uses the first 76 of the 78 visual bytes, with width and height 0, and ends with one
        // byte of 0xFF, hence 77.
        uint8_t full[78];
        writeVisualFields(full, 0, 0);
        std::memcpy(p, full, 76);
        p[76] = 0xFF;
        return 77;
    }
};

class CBox_frma : public CBox {
public:
    explicit CBox_frma(int variant) : CBox(BOX_FRMA, variant) { Update(); }

protected:
    uint32_t fieldsLength() const override { return 4; }
    uint32_t writeFields(uint8_t* p) const override { return writeFourcc(p, "mp4a"); }
};

// The empty mp4a inside wave: a payload of four zero bytes.
class CBox_mp4aMarker : public CBox {
public:
    explicit CBox_mp4aMarker(int variant) : CBox(BOX_MP4A, variant) { Update(); }

protected:
    uint32_t fieldsLength() const override { return 4; }
    uint32_t writeFields(uint8_t* p) const override { return writeZeros(p, 4); }
};

// Owns esds from construction on. The three children are written in the order format, marker,
// descriptor.
class CBox_wave : public CBox {
public:
    CBox_wave(int variant, CBox_esds* esds)
        : CBox(BOX_WAVE, variant), m_frma(new (std::nothrow) CBox_frma(variant)),
          m_mp4a(new (std::nothrow) CBox_mp4aMarker(variant)), m_esds(esds)
    {
        Update();
    }

protected:
    void children(std::vector<CBox*>& out) const override
    {
        if (m_frma) out.push_back(m_frma.get());
        if (m_mp4a) out.push_back(m_mp4a.get());
        if (m_esds) out.push_back(m_esds.get());
    }

private:
    std::unique_ptr<CBox_frma> m_frma;
    std::unique_ptr<CBox_mp4aMarker> m_mp4a;
    std::unique_ptr<CBox_esds> m_esds;
};

namespace {

// AudioSpecificConfig of AAC Low Complexity; 0 bytes for a rate outside the
// table.
uint32_t aacConfig(int32_t rate, int32_t channels, uint8_t out[2])
{
    static const int32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000, 7350};
    // The position in the rate table is the index stored in the configuration. 48000 Hz is index 3
    // and with one channel gives 0x11 0x88; 44100 Hz is index 4 and gives 0x12 0x08.
    for (uint32_t index = 0; index < 13; ++index) {
        if (kRates[index] == rate) {
            out[0] = static_cast<uint8_t>(0x10 | (index >> 1));
            out[1] = static_cast<uint8_t>(((index & 1) << 7) | ((static_cast<uint32_t>(channels) << 3) & 0x78));
            return 2;
        }
    }
    // The output bytes stay unset here, which is harmless for setDsi because it copies nothing for
    // length 0.
    return 0;
}

}  // namespace

// The sound entry. MP4 puts the descriptor directly inside it; MOV uses the longer field layout
// and wraps the descriptor in a wave box.
class CBox_mp4a : public CBox {
public:
    CBox_mp4a(int variant, const Mp4AudioSetup& s) : CBox(BOX_MP4A, variant), m_setup(s)
    {
        CBox_esds* esds = new (std::nothrow)
            CBox_esds(variant, 2, static_cast<uint8_t>(s.encodeType == SG_ENC_AAC ? 0x40 : 0x69), 0x15);
        if (esds != nullptr && s.encodeType == SG_ENC_AAC) {
            uint8_t asc[2];
            esds->setDsi(asc, aacConfig(s.sampleRate, s.channels, asc));
            esds->Update();
        }
        if (mp4IsMov(variant)) {
            // The wave box owns the descriptor only if it was really created. When its allocation
            // fails, nobody has taken the descriptor, so it is deleted here.
            m_child.reset(esds == nullptr ? nullptr : new (std::nothrow) CBox_wave(variant, esds));
            if (!m_child) {
                delete esds;
            }
        } else {
            m_child.reset(esds);
        }
        Update();
    }

protected:
    // 28 bytes in MP4. The MOV form adds the four 32-bit words at the end of writeFields, which
    // makes 44.
    uint32_t fieldsLength() const override { return mp4IsMov(m_variant) ? 44 : 28; }
    uint32_t writeFields(uint8_t* p) const override
    {
        const bool mov = mp4IsMov(m_variant);
        uint32_t n = writeZeros(p, 6);
        n += writeU16BE(p + n, 1);
        n += writeU16BE(p + n, mov ? 1 : 0);
        n += writeU16BE(p + n, 0);
        n += writeU32BE(p + n, 0);
        n += writeU16BE(p + n, static_cast<uint16_t>(m_setup.channels));
        n += writeU16BE(p + n, static_cast<uint16_t>(m_setup.bitsPerSample));
        n += writeU16BE(p + n, mov ? 0xFFFE : 0);
        n += writeU16BE(p + n, 0);
        n += writeU32BE(p + n, static_cast<uint32_t>(m_setup.sampleRate) << 16);
        if (mov) {
            n += writeU32BE(p + n, 1024);
            n += writeU32BE(p + n, 0);
            n += writeU32BE(p + n, 0);
            n += writeU32BE(p + n, 2);
        }
        return n;
    }
    void children(std::vector<CBox*>& out) const override
    {
        if (m_child) out.push_back(m_child.get());
    }

private:
    Mp4AudioSetup m_setup;
    std::unique_ptr<CBox> m_child;
};

class CBox_stsd : public CBox {
public:
    explicit CBox_stsd(int variant) : CBox(BOX_STSD, variant) { Update(); }
    void Setup(int kind, const void* record) override
    {
        // The first record decides the entry, and later calls change nothing. Record must point to
        // the setup type that belongs to kind, because the casts below are unchecked.
        if (m_configured || record == nullptr) {
            return;
        }
        m_configured = true;
        if (kind == MP4_TRACK_VIDEO) {
            const Mp4VideoSetup& s = *static_cast<const Mp4VideoSetup*>(record);
            switch (s.encodeType) {
            case SG_ENC_MPEG4: {
                CBox_mp4v* mp4v = new (std::nothrow) CBox_mp4v(m_variant, s);
                m_mp4v = mp4v;
                m_entry.reset(mp4v);
                break;
            }
            case SG_ENC_H264:
            case SG_ENC_H264_2: m_entry.reset(new (std::nothrow) CBox_avc1(m_variant, s)); break;
            case SG_ENC_MJPEG: m_entry.reset(new (std::nothrow) CBox_jpeg(m_variant, s)); break;
            case SG_ENC_H265: m_entry.reset(new (std::nothrow) CBox_hev1(m_variant, s)); break;
            default: break;
            }
        } else if (kind == MP4_TRACK_AUDIO) {
            m_entry.reset(new (std::nothrow) CBox_mp4a(m_variant, *static_cast<const Mp4AudioSetup*>(record)));
        } else if (kind == MP4_TRACK_DATA) {
            m_entry.reset(new (std::nothrow) CBox_kxav(m_variant));
        }
        Update();
    }
    void AddSample(int kind, Mp4Sample* record) override
    {
        if (kind == MP4_TRACK_VIDEO && m_mp4v != nullptr && record->subType == SG_SUBTYPE_I) {
            m_mp4v->refreshDsi(record->data, record->length);
        }
    }

protected:
    uint32_t fieldsLength() const override { return 8; }
    uint32_t writeFields(uint8_t* p) const override
    {
        uint32_t n = writeU32BE(p, 0);
        // The count follows whether an entry exists: an encode type that the switch does not know
        // leaves the table empty.
        return n + writeU32BE(p + n, m_entry ? 1 : 0);
    }
    void children(std::vector<CBox*>& out) const override
    {
        if (m_entry) out.push_back(m_entry.get());
    }

private:
    std::unique_ptr<CBox> m_entry;
    // Points into m_entry and does not own it; it saves a cast for every sample. It stays null for
    // other codecs.
    CBox_mp4v* m_mp4v = nullptr;
};

// Gathers the tables of one track. Samples are appended as they come, while durations and
// composition offsets of video are worked out again at each update from the whole list of times.
class CBox_stbl : public CBox {
public:
    CBox_stbl(int variant, int kind)
        : CBox(BOX_STBL, variant), m_kind(kind), m_stsd(new (std::nothrow) CBox_stsd(variant)),
          m_stts(new (std::nothrow) CBox_stts(variant)),
          m_stss(kind == MP4_TRACK_VIDEO ? new (std::nothrow) CBox_stss(variant) : nullptr),
          m_stsc(new (std::nothrow) CBox_stsc(variant)), m_stsz(new (std::nothrow) CBox_stsz(variant))
    {
        // Exactly one kind of offset table is requested, so AddSample can feed both pointers and
        // the null one is skipped.
        if (mp4Is64(variant)) {
            m_co64.reset(new (std::nothrow) CBox_co64(variant));
        } else {
            m_stco.reset(new (std::nothrow) CBox_stco(variant));
        }
        Update();
    }
    void Setup(int kind, const void* record) override
    {
        if (m_stsd) m_stsd->Setup(kind, record);
        if (kind == MP4_TRACK_VIDEO && record != nullptr) {
            m_mpeg4 = static_cast<const Mp4VideoSetup*>(record)->encodeType == SG_ENC_MPEG4;
            m_times.setBShowsBeforeItsReference(m_mpeg4);
        }
        Update();
    }
    void setDelta(uint32_t delta)
    {
        if (m_stts) m_stts->setDelta(delta);
    }
    void AddSample(int kind, Mp4Sample* r) override
    {
        ++m_samples;
        if (m_stsd) m_stsd->AddSample(kind, r);
        // Read before the sample is added, so it is the sample's start and not its end: 0, 40, 80
        // for pictures at a rate of 25.
        const uint64_t rateTime = m_stts ? m_stts->rateTotal() : 0;
        if (m_stts) m_stts->addSample(kind, r->frameRate);
        if (kind == MP4_TRACK_VIDEO) {
            // Some layouts mark only key pictures; the VOP header tells.
            const bool b = r->subType == SG_SUBTYPE_B || (m_mpeg4 && IsBVop(r->data, r->length));
            m_times.add(r->timeStamp, b, rateTime);
            // One stamp other than 0 is enough to treat the track as stamped. If they are all 0,
            // the times come from the rate.
            m_stamped = m_stamped || r->timeStamp != 0;
        }
        if (m_stss && (r->subType == SG_SUBTYPE_I || r->subType == SG_SUBTYPE_KEY3 || r->subType == SG_SUBTYPE_KEY4)) {
            // Sync samples are numbered from 1, which works because m_samples was raised at the
            // top of this method.
            m_stss->add(m_samples);
        }
        // The length is the one the track left in the record, after it has taken off an ADTS
        // header.
        if (m_stsz) m_stsz->add(r->length);
        if (m_stco) m_stco->add(static_cast<uint32_t>(r->position));
        if (m_co64) m_co64->AddOffset64(r->position);
    }
    uint64_t duration() const { return m_stts ? m_stts->total() : 0; }
    void Update() override
    {
        // Pictures with time stamps (a transport stream's, a camera's) last
        // what their times say and keep their presentation order; without
        // them, each lasts what the frame rate says.
        if (m_stts && m_kind == MP4_TRACK_VIDEO) {
            std::vector<std::pair<uint32_t, uint32_t>> stts;
            std::vector<std::pair<uint32_t, uint32_t>> ctts;
            uint64_t total = 0;
            // Without stamps the rate times are still worth building when B pictures are known by
            // their type, since their display order differs from the decoding order.
            const bool fromRate = !m_stamped && m_times.reordersByType();
            if ((m_stamped || fromRate) && m_times.build(&stts, &total, &ctts, fromRate)) {
                m_stts->setRuns(std::move(stts), total);
                // Created when offsets first appear and then kept; a later update that finds none
                // empties it, and children then leaves it out.
                if (!ctts.empty() && !m_ctts) {
                    m_ctts.reset(new (std::nothrow) CBox_ctts(m_variant));
                }
                if (m_ctts) {
                    m_ctts->setRuns(std::move(ctts));
                }
            } else {
                m_stts->clearTimes();
                if (m_ctts) {
                    m_ctts->setRuns({});
                }
            }
        }
        // Has to come last: the number of duration runs and the presence of the offsets box, both
        // settled above, change the size computed here.
        CBox::Update();
    }

protected:
    void children(std::vector<CBox*>& out) const override
    {
        if (m_stsd) out.push_back(m_stsd.get());
        if (m_stts) out.push_back(m_stts.get());
        if (m_ctts && !m_ctts->empty()) out.push_back(m_ctts.get());
        // Without samples an empty sync table would mark none as sync.
        if (m_stss && m_variant != MP4_VARIANT_FRAG) out.push_back(m_stss.get());
        if (m_stsc) out.push_back(m_stsc.get());
        if (m_stsz) out.push_back(m_stsz.get());
        if (m_stco) out.push_back(m_stco.get());
        if (m_co64) out.push_back(m_co64.get());
    }

private:
    int m_kind;
    bool m_mpeg4 = false;
    uint32_t m_samples = 0;
    std::unique_ptr<CBox_stsd> m_stsd;
    std::unique_ptr<CBox_stts> m_stts;
    std::unique_ptr<CBox_ctts> m_ctts;
    CSampleTimes m_times;
    bool m_stamped = false;
    std::unique_ptr<CBox_stss> m_stss;
    std::unique_ptr<CBox_stsc> m_stsc;
    std::unique_ptr<CBox_stsz> m_stsz;
    std::unique_ptr<CBox_stco> m_stco;
    std::unique_ptr<CBox_co64> m_co64;
};

class CBox_minf : public CBox {
public:
    CBox_minf(int variant, int kind) : CBox(BOX_MINF, variant), m_dinf(new (std::nothrow) CBox_dinf(variant)),
                                       m_stbl(new (std::nothrow) CBox_stbl(variant, kind))
    {
        // Video and sound have their own media header box. A data track gets none, and the null
        // pointer is skipped in children.
        if (kind == MP4_TRACK_VIDEO) {
            m_header.reset(new (std::nothrow) CBox_vmhd(variant));
        } else if (kind == MP4_TRACK_AUDIO) {
            m_header.reset(new (std::nothrow) CBox_smhd(variant));
        }
        Update();
    }
    CBox_stbl* stbl() const { return m_stbl.get(); }

protected:
    void children(std::vector<CBox*>& out) const override
    {
        if (m_header) out.push_back(m_header.get());
        if (m_dinf) out.push_back(m_dinf.get());
        if (m_stbl) out.push_back(m_stbl.get());
    }

private:
    std::unique_ptr<CBox> m_header;
    std::unique_ptr<CBox_dinf> m_dinf;
    std::unique_ptr<CBox_stbl> m_stbl;
};

class CBox_mdia : public CBox {
public:
    CBox_mdia(int variant, int kind) : CBox(BOX_MDIA, variant), m_mdhd(new (std::nothrow) CBox_mdhd(variant)),
                                       m_minf(new (std::nothrow) CBox_minf(variant, kind))
    {
        static const char* const kHandler[3] = {"vide", "soun", "KXAV"};
        static const char* const kName[3] = {"VideoHandler", "SoundHandler", "KXAVExtHandler"};
        // kind must be 1 to 3, as it indexes both tables without a check. CBox_moov::Setup rejects
        // other values before it creates a track.
        m_hdlr.reset(new (std::nothrow) CBox_hdlr(variant, kHandler[kind - 1], kName[kind - 1]));
        Update();
    }
    CBox_mdhd* mdhd() const { return m_mdhd.get(); }
    CBox_stbl* stbl() const { return m_minf ? m_minf->stbl() : nullptr; }

protected:
    void children(std::vector<CBox*>& out) const override
    {
        if (m_mdhd) out.push_back(m_mdhd.get());
        if (m_hdlr) out.push_back(m_hdlr.get());
        if (m_minf) out.push_back(m_minf.get());
    }

private:
    std::unique_ptr<CBox_mdhd> m_mdhd;
    std::unique_ptr<CBox_hdlr> m_hdlr;
    std::unique_ptr<CBox_minf> m_minf;
};

// One track. It chooses the timescale and the default duration, strips sound headers, and turns
// the duration of its sample table into the two duration fields.
class CBox_trak : public CBox {
public:
    CBox_trak(int variant, int kind) : CBox(BOX_TRAK, variant), m_kind(kind),
                                       m_tkhd(new (std::nothrow) CBox_tkhd(variant)),
                                       m_mdia(new (std::nothrow) CBox_mdia(variant, kind))
    {
    }
    // False when the track cannot be used (a box is missing).
    bool ready() const { return m_tkhd && m_mdia && m_mdia->mdhd() && m_mdia->stbl(); }

    void Setup(int kind, const void* record) override
    {
        if (m_configured || !ready()) {
            return;
        }
        m_configured = true;
        int32_t width = 0;
        int32_t height = 0;
        uint32_t delta = 0;
        if (kind == MP4_TRACK_VIDEO) {
            const Mp4VideoSetup& s = *static_cast<const Mp4VideoSetup*>(record);
            width = s.width;
            height = s.height;
            // Video counts in milliseconds, so its times go in unchanged. A missing rate means 40
            // ms a picture.
            m_timescale = 1000;
            delta = s.frameRate > 0 ? 1000u / static_cast<uint32_t>(s.frameRate) : 40;
        } else if (kind == MP4_TRACK_AUDIO) {
            const Mp4AudioSetup& s = *static_cast<const Mp4AudioSetup*>(record);
            // Sound counts in samples: an AAC frame lasts 1024 of them and other sound 1152. A
            // data track takes neither branch and keeps timescale 0 and duration 0.
            m_timescale = s.sampleRate > 0 ? static_cast<uint32_t>(s.sampleRate) : 0;
            delta = s.encodeType == SG_ENC_AAC ? 1024 : 1152;
        }
        m_tkhd->configure(kind, width, height);
        m_mdia->mdhd()->timescale = m_timescale;
        m_mdia->stbl()->Setup(kind, record);
        // The default duration must be in place before the first sample, because sound has no rate
        // of its own to replace it.
        m_mdia->stbl()->setDelta(delta);
        Update();
    }

    void AddSample(int kind, Mp4Sample* r) override
    {
        if (!m_configured) {
            return;
        }
        // Matches an ADTS header without a checksum, which is 7 bytes long. The length test comes
        // first so that the header bytes can be read.
        if (kind == MP4_TRACK_AUDIO && m_aac && r->length >= 7 && r->data[0] == 0xFF && (r->data[1] & 0xF1) == 0xF1) {
            // Puts the 13-bit frame length together again: bytes of 0, 13 and 3 in their places
            // give 107, and the payload is then 100 bytes.
            const uint32_t frame = ((r->data[3] & 3u) << 11) | (uint32_t(r->data[4]) << 3) | (r->data[5] >> 5);
            // A header whose frame length does not fit the payload keeps what
            // follows the header.
            const uint32_t payload = frame >= 7 && frame <= r->length ? frame - 7 : r->length - 7;
            // The caller's record is changed in place, so the tables below and the caller
            // afterwards see the payload without its header.
            r->data += 7;
            r->length = payload;
        }
        m_mdia->stbl()->AddSample(kind, r);
    }

    void Update() override
    {
        if (m_mdia && m_mdia->stbl() && m_mdia->mdhd()) {
            // The sample table goes first because its update settles the duration that the media
            // header and the track header copy. The base call at the end then computes the sizes
            // of the whole track.
            m_mdia->stbl()->Update();
            m_mdia->mdhd()->duration = static_cast<uint32_t>(m_mdia->stbl()->duration());
        }
        // Converts from the media timescale to milliseconds: 375 AAC frames are 384000 samples, at
        // 48000 Hz 8000 ms. Timescale 0 would divide by zero, so such a track keeps duration 0.
        if (m_tkhd && m_timescale != 0) {
            m_tkhd->duration = static_cast<uint32_t>(
                static_cast<double>(m_mdia ? m_mdia->stbl()->duration() : 0) / m_timescale * 1000.0);
        }
        CBox::Update();
    }

    uint32_t timescale() const { return m_timescale; }
    uint32_t durationMs() const { return m_tkhd ? m_tkhd->duration : 0; }
    void setAac(bool aac) { m_aac = aac; }

protected:
    void children(std::vector<CBox*>& out) const override
    {
        if (m_tkhd) out.push_back(m_tkhd.get());
        if (m_mdia) out.push_back(m_mdia.get());
    }

private:
    int m_kind;
    uint32_t m_timescale = 0;
    bool m_aac = false;
    std::unique_ptr<CBox_tkhd> m_tkhd;
    std::unique_ptr<CBox_mdia> m_mdia;
};

// ---- base ----

void CBox::Setup(int, const void*)
{
    Update();
}

void CBox::AddSample(int, Mp4Sample*) {}

// Works from the leaves up, as a parent's size needs its children's. A url box of 12 bytes makes
// the dref box 8 + 12 + 8 = 28 and the dinf box around it 36.
void CBox::Update()
{
    std::vector<CBox*> list;
    children(list);
    uint32_t payload = fieldsLength();
    for (CBox* c : list) {
        c->Update();
        payload += static_cast<uint32_t>(c->GetSize());
    }
    m_payload = payload;
    m_size = payload + 8;
}

// The buffer must hold the size found by the last Update; nothing here checks it. Null writes
// nothing and returns 0.
uint32_t CBox::Write(uint8_t* buffer)
{
    if (buffer == nullptr) {
        return 0;
    }
    const uint32_t header = WriteHeader(buffer);
    return header + WriteData(buffer + header);
}

uint32_t CBox::WriteHeader(uint8_t* buffer)
{
    // Writes the cached size, so samples added since the last Update are not counted in it.
    writeU32BE(buffer, m_size);
    return 4 + writeFourcc(buffer + 4, kTypeNames[m_type]);
}

uint32_t CBox::WriteData(uint8_t* buffer)
{
    // The fields come before the children, and each child starts where the one before it ended.
    // The total is compared with the cached payload, which differs when the tree changed after its
    // last Update.
    uint32_t n = writeFields(buffer);
    std::vector<CBox*> list;
    children(list);
    for (CBox* c : list) {
        n += c->Write(buffer + n);
    }
    if (n != m_payload) {
        RAVUD_LOG_LIMITED(logError, "%s:WriteData error! %u != %u\n", className(), n, m_payload);
    }
    return n;
}

const char* CBox::className() const
{
    static const char* const kNames[39] = {
        "CBox_free", "CBox_ftyp", "CBox_mdat", "CBox_moov", "CBox_free", "CBox_skip", "CBox_mvhd", "CBox_trak",
        "CBox_tkhd", "CBox_mdia", "CBox_mdhd", "CBox_hdlr", "CBox_minf", "CBox_vmhd", "CBox_smhd", "CBox_dinf",
        "CBox_stbl", "CBox_stsd", "CBox_stts", "CBox_stsz", "CBox_stsc", "CBox_stss", "CBox_stco", "CBox_dref",
        "CBox_url", "CBox_urn", "CBox_avc1", "CBox_avcC", "CBox_mp4v", "CBox_mp4a", "CBox_esds", "CBox_kxav",
        "CBox_jpeg", "CBox_wave", "CBox_frma", "CBox_co64", "CBox_hev1", "CBox_hvcC", "CBox"};
    return kNames[m_type];
}

// ---- file level ----

CBox_ftyp::CBox_ftyp(int variant) : CBox(BOX_FTYP, variant)
{
    Update();
}

uint32_t CBox_ftyp::fieldsLength() const
{
    // Two codes and a version word take 12 bytes; the MP4 form lists four brands and takes 24.
    return mp4IsMov(m_variant) ? 12 : 24;
}

uint32_t CBox_ftyp::writeFields(uint8_t* p) const
{
    if (mp4IsMov(m_variant)) {
        uint32_t n = writeFourcc(p, "qt  ");
        n += writeU32BE(p + n, 512);
        return n + writeFourcc(p + n, "qt  ");
    }
    uint32_t n = writeFourcc(p, "isom");
    n += writeU32BE(p + n, 512);
    for (const char* brand : {"isom", "iso2", "avc1", "mp41"}) {
        n += writeFourcc(p + n, brand);
    }
    return n;
}

uint32_t CBox_free::writeFields(uint8_t* p) const
{
    return writeZeros(p, m_reserve);
}

// Keeps the running total for the one large media box and the latest length for the variant that
// gives each frame its own box.
void CBox_mdat::addLength(uint32_t length)
{
    m_total += length;
    m_last = length;
}

uint32_t CBox_mdat::WriteHeader(uint8_t* buffer)
{
    // A 32-bit size of 1 announces a 64-bit size behind the type, so this header takes 16 bytes
    // and counts them in the size. The return value tells the caller which length was written.
    if (mp4Is64(m_variant)) {
        writeU32BE(buffer, 1);
        writeFourcc(buffer + 4, "mdat");
        writeU64BE(buffer + 8, 16 + m_total);
        return 16;
    }
    // Without seeking, the header covers just the latest frame, so addLength must be called before
    // it: 100 bytes give a size of 108. Otherwise it covers everything added so far.
    const uint64_t size = 8 + (m_variant == MP4_VARIANT_NOSEEK ? m_last : m_total);
    writeU32BE(buffer, static_cast<uint32_t>(size));
    writeFourcc(buffer + 4, "mdat");
    return 8;
}

CBox_moov::CBox_moov(int variant) : CBox(BOX_MOOV, variant), m_mvhd(new (std::nothrow) CBox_mvhd(variant))
{
    Update();
}

// Defined here because the track and movie header classes are complete only in this source, and
// their owning pointers need that to delete them.
CBox_moov::~CBox_moov() = default;

void CBox_moov::Setup(int kind, const void* record)
{
    // A second setup of the same kind is ignored, so the first record fixes a track for the life
    // of the movie box. The range test also protects the index.
    if (record == nullptr || kind < MP4_TRACK_VIDEO || kind > MP4_TRACK_DATA || m_tracks[kind - 1]) {
        return;
    }
    CBox_trak* trak = new (std::nothrow) CBox_trak(m_variant, kind);
    // A track that lacks one of its boxes is dropped whole; later samples of that kind then find
    // no track and are ignored.
    if (trak == nullptr || !trak->ready()) {
        delete trak;
        return;
    }
    if (kind == MP4_TRACK_AUDIO) {
        trak->setAac(static_cast<const Mp4AudioSetup*>(record)->encodeType == SG_ENC_AAC);
    }
    trak->Setup(kind, record);
    m_tracks[kind - 1].reset(trak);
    ++m_trackCount;
    if (m_mvhd) {
        m_mvhd->nextTrackId = m_trackCount + 1;
    }
    Update();
}

void CBox_moov::AddSample(int kind, Mp4Sample* record)
{
    if (record == nullptr || kind < MP4_TRACK_VIDEO || kind > MP4_TRACK_DATA || !m_tracks[kind - 1]) {
        return;
    }
    m_tracks[kind - 1]->AddSample(kind, record);
    // Sizes are recomputed before every serialisation; doing it per sample
    // would walk the whole tree for each frame.
}

// The tracks are updated before the base call because the movie header needs their durations.
// Samples do not trigger this, so the caller has to run it before asking for the size or writing.
void CBox_moov::Update()
{
    for (auto& t : m_tracks) {
        if (t) {
            t->Update();
            // The longest track gives the movie its duration, and the value does not shrink
            // between updates. Tracks with timescale 0 have no duration to offer.
            if (t->timescale() != 0 && t->durationMs() > m_movieDuration) {
                m_movieDuration = t->durationMs();
            }
        }
    }
    if (m_mvhd) {
        m_mvhd->duration = m_movieDuration;
    }
    CBox::Update();
}

uint32_t CBox_moov::WriteData(uint8_t* buffer)
{
    return CBox::WriteData(buffer);
}

const CBox_trak* CBox_moov::track(int kind) const
{
    return kind >= MP4_TRACK_VIDEO && kind <= MP4_TRACK_DATA ? m_tracks[kind - 1].get() : nullptr;
}

// Tracks follow in the order video, sound, data, whichever was set up first.
void CBox_moov::children(std::vector<CBox*>& out) const
{
    if (m_mvhd) out.push_back(m_mvhd.get());
    for (const auto& t : m_tracks) {
        if (t) out.push_back(t.get());
    }
}

// ---- HEVC SPS ----

bool readHevcSps(const uint8_t* unit, uint32_t length, HevcSpsInfo* info)
{
    if (unit == nullptr || info == nullptr) {
        return false;
    }
    uint8_t rbsp[256];
    uint32_t n = 0;
    uint32_t zeros = 0;
    // Undoes the byte stuffing before bits are read: 00 00 03 01 becomes 00 00 01. Reading stops
    // after 256 input bytes, which also bounds the output array.
    for (uint32_t i = 0; i < length && i < 256; ++i) {
        if (zeros >= 2 && unit[i] == 0x03) {
            zeros = 0;
            continue;
        }
        zeros = unit[i] == 0 ? zeros + 1 : 0;
        rbsp[n++] = unit[i];
    }
    Ravud::CBitReader r(rbsp, n);
    r.bit();  // forbidden_zero_bit
    // The six bits after the first are the unit type, and 33 is the SPS; any other unit is
    // refused.
    if (r.bits(6) != 33) {
        return false;
    }
    r.skip(9);  // nuh_layer_id, nuh_temporal_id_plus1
    Ravud::H265Sps sps;
    // Parsing goes as far as the bit depths, the last fields needed here.
    if (Ravud::readH265Sps(r, sps, Ravud::H265SpsPart::kBitDepths).fault != Ravud::H265SpsResult::kNone) {
        return false;
    }
    // Filled in a local first, so a failed parse leaves the caller's structure as it was;
    // CBox_hvcC relies on that for its fallback values.
    HevcSpsInfo v;
    v.profileByte = sps.ptl.profileByte;
    v.compatibility = sps.ptl.compatibility;
    v.constraints = sps.ptl.constraints;
    v.level = sps.ptl.level;
    v.chromaFormat = sps.chromaFormat;
    v.lumaBitDepthMinus8 = sps.bitDepthLumaMinus8;
    v.chromaBitDepthMinus8 = sps.bitDepthChromaMinus8;
    *info = v;
    return true;
}

}  // namespace StreamPackage
}  // namespace Korvex
