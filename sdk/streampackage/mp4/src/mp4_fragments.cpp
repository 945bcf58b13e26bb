/*
 * Collects length-prefixed pictures and sound samples in one byte buffer and turns them into moof
 * and mdat pairs. Time stamps pass through pictureTime, which unwraps them and rebases them so
 * that the first picture is at 0 ms. The caller asks dueBefore ahead of each addVideo and, when it
 * says so, calls take, which derives decoding times, writes both tracks and empties the buffer.
 * The timeline, the sequence number and the audio clock live on across fragments, so one object
 * serves one file from start to end.
 */
#include "mp4_fragments.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "streampackage_base/writer_helpers.h"

namespace Korvex {
namespace StreamPackage {

namespace {

// Sample flags: a sync sample depends on nothing; any other depends on
// others and is no sync sample.
const uint32_t kSyncFlags = 0x02000000;
const uint32_t kOtherFlags = 0x01010000;
// tfhd: the data offsets count from the moof box.
const uint32_t kBaseIsMoof = 0x020000;
// A stamp this far from the last one starts a new timeline.
const int64_t kMaxJumpMs = 10000;

void put32(std::vector<uint8_t>& out, uint32_t v)
{
    uint8_t b[4];
    writeU32BE(b, v);
    out.insert(out.end(), b, b + 4);
}

void put64(std::vector<uint8_t>& out, uint64_t v)
{
    uint8_t b[8];
    writeU64BE(b, v);
    out.insert(out.end(), b, b + 8);
}

// Starts a box; finish() fills in its size.
size_t begin(std::vector<uint8_t>& out, const char* type)
{
    const size_t at = out.size();
    put32(out, 0);
    out.insert(out.end(), type, type + 4);
    return at;
}

// The box is found by its offset and not by a pointer, since appending the content may have moved
// the vector's storage. The size covers the 8 header bytes as well.
void finish(std::vector<uint8_t>& out, size_t at)
{
    writeU32BE(out.data() + at, static_cast<uint32_t>(out.size() - at));
}

}  // namespace

void CMp4Fragments::setVideo(int32_t frameRate)
{
    m_haveVideo = true;
    // Whole milliseconds: 25 gives 40 and 30 gives 33. Rates outside 1 to 1000 fall back to 40, so
    // the length is never 0.
    m_frameMs = frameRate > 0 && frameRate <= 1000 ? 1000u / static_cast<uint32_t>(frameRate) : 40;
}

void CMp4Fragments::setAudio(uint32_t timescale, uint32_t samplesPerFrame)
{
    // A timescale of 0 turns sound off: addAudio then drops its samples and mvex leaves the track
    // out.
    m_haveAudio = timescale != 0;
    m_audioScale = timescale;
    m_audioDelta = samplesPerFrame;
}

int64_t CMp4Fragments::stampTime(uint32_t stamp) const
{
    int64_t t = static_cast<int64_t>(stamp) + m_shift;
    // Stamps of 16 bits wrap about every 65 s; the step across the wrap is a
    // short one, also backwards (a picture that shows before the last one).
    if (stamp <= 0xFFFF && m_lastStamp <= 0xFFFF && m_lastStamp != 0) {
        // With a shift of 0, a last stamp of 65530 and a new one of 24, the difference is -65506,
        // so 65536 is added and the picture lands at 65560, 30 ms on. A last stamp of 0 counts as
        // no stamp and skips this.
        if (t - m_lastTime < -0x8000) {
            t += 0x10000;
        } else if (t - m_lastTime > 0x8000) {
            t -= 0x10000;
        }
    }
    return t;
}

// Places a picture on the file's timeline and moves m_shift, but leaves the last stamp and time to
// addVideo. With a first stamp of 5000 the shift is -5000, so stamp 5040 gives 40 ms.
int64_t CMp4Fragments::pictureTime(uint32_t stamp)
{
    if (!m_anyPicture) {
        m_shift = -static_cast<int64_t>(stamp);
        return 0;
    }
    // A picture without a stamp follows the last one by the frame rate.
    if (stamp == 0) {
        return m_lastTime + m_frameMs;
    }
    const int64_t t = stampTime(stamp);
    // Storing the shift keeps a wrap that stampTime has just corrected, so later stamps need no
    // second correction.
    m_shift = t - static_cast<int64_t>(stamp);
    if (t - m_lastTime > kMaxJumpMs || m_lastTime - t > kMaxJumpMs) {
        // After a jump the picture follows the last one by one frame length, and the new shift
        // lets the stamps after it count on from there.
        m_shift = m_lastTime + m_frameMs - static_cast<int64_t>(stamp);
        return m_lastTime + m_frameMs;
    }
    return t;
}

bool CMp4Fragments::dueBefore(bool key, uint32_t stamp)
{
    if (m_video.empty()) {
        return false;
    }
    // Only a peek: the state moves on in addVideo.
    const int64_t shift = m_shift;
    const int64_t t = pictureTime(stamp);
    m_shift = shift;
    // The byte and time limits come first, so a stream whose pictures never show in order still
    // cannot hold samples without end.
    if (m_data.size() >= MAX_HELD_BYTES || t - m_heldMin >= kMaxJumpMs) {
        return true;
    }
    // A key picture that shows after all held ones starts a fragment at once, however short the
    // held span. Others wait for the full span: with pictures held from 0 to 960 ms, the one at
    // 1000 ms is due.
    return t > m_heldMax && (key || t - m_heldMin >= static_cast<int64_t>(FRAGMENT_MS));
}

void CMp4Fragments::addVideo(const uint8_t* data, uint32_t length, bool key, uint32_t stamp)
{
    if (!m_haveVideo) {
        return;
    }
    // The time must be worked out before the fields below change, because pictureTime compares the
    // stamp with the previous picture.
    const int64_t t = pictureTime(stamp);
    m_anyPicture = true;
    m_lastStamp = stamp;
    m_lastTime = t;
    if (m_video.empty()) {
        m_heldMax = t;
        m_heldMin = t;
    }
    m_heldMax = std::max(m_heldMax, t);
    m_heldMin = std::min(m_heldMin, t);
    m_latestTime = std::max(m_latestTime, t);
    // The offset is taken before the payload is appended. Sound and pictures share m_data in order
    // of arrival, and the offsets let take() separate them.
    m_video.push_back(Sample{static_cast<uint32_t>(m_data.size()), length, key, t});
    m_data.insert(m_data.end(), data, data + length);
}

void CMp4Fragments::addAudio(const uint8_t* data, uint32_t length, uint32_t stamp)
{
    if (!m_haveAudio) {
        return;
    }
    if (!m_anyAudio) {
        m_anyAudio = true;
        // The fallback start steps back by one sample: 1024 at 48000 Hz lasts 21 ms, so with the
        // latest picture at 500 ms the sound starts at 479 ms. A negative start becomes 0.
        const int64_t lasts = m_audioScale > 0 ? static_cast<int64_t>(m_audioDelta) * 1000 / m_audioScale : 0;
        int64_t start = m_latestTime - lasts;
        const int64_t t = stampTime(stamp);
        if (m_anyPicture && t - m_latestTime <= static_cast<int64_t>(FRAGMENT_MS) &&
            m_latestTime - t <= static_cast<int64_t>(FRAGMENT_MS)) {
            start = t;
        }
        m_audioStart = std::max<int64_t>(start, 0);
    }
    m_audio.push_back(Sample{static_cast<uint32_t>(m_data.size()), length, true, 0});
    m_data.insert(m_data.end(), data, data + length);
}

// The defaults for duration, size and flags are 0 because the track runs carry their own durations
// and sizes. Sound runs carry no flags and so take the 0 given here.
std::vector<uint8_t> CMp4Fragments::mvex() const
{
    std::vector<uint8_t> out;
    const size_t box = begin(out, "mvex");
    for (uint32_t track = 1; track <= 2; ++track) {
        if ((track == 1 && !m_haveVideo) || (track == 2 && !m_haveAudio)) {
            continue;
        }
        const size_t trex = begin(out, "trex");
        put32(out, 0);
        put32(out, track);
        put32(out, 1);  // sample description
        put32(out, 0);  // duration
        put32(out, 0);  // size
        put32(out, 0);  // flags
        finish(out, trex);
    }
    finish(out, box);
    return out;
}

// Builds the moof with blank data offsets, then appends the payloads and fills the offsets in. The
// samples are cleared after the last append, so a failed allocation leaves them held.
bool CMp4Fragments::take(std::vector<uint8_t>* out)
{
    if (empty()) {
        return true;
    }
    const size_t start = out->size();
    try {
        // Decoding times: the held presentation times sorted, never before
        // the last fragment's; the differences become composition offsets.
        std::vector<int64_t> decode;
        decode.reserve(m_video.size());
        for (const Sample& s : m_video) {
            decode.push_back(s.time);
        }
        std::sort(decode.begin(), decode.end());
        for (int64_t& d : decode) {
            // Decoding times must rise strictly, also across fragments: held times 0, 0, 40 become
            // 0, 1, 40. The initial -1 lets the first be 0.
            d = std::max(d, m_lastDecode + 1);
            m_lastDecode = d;
        }
        if (m_delay < 0 && !m_video.empty()) {
            // A picture decoded after the time it shows at (one that follows
            // those it shows before): all show later by the longest such wait.
            m_delay = 0;
            for (size_t i = 0; i < m_video.size(); ++i) {
                // Pictures arriving with times 0, 120, 40, 80 get decoding times 0, 40, 80, 120.
                // The third and fourth would be 40 ms late, so the delay is 40 and the offsets
                // become 40, 120, 0, 0.
                m_delay = std::max(m_delay, decode[i] - m_video[i].time);
            }
        }
        const int64_t delay = std::max<int64_t>(m_delay, 0);
        if (!m_audioPlaced && !m_audio.empty()) {
            m_audioPlaced = true;
            // Sound gets the same delay as the pictures to stay in step, then changes from ms to
            // its own timescale: 520 ms at 48000 is 24960. This happens once; later fragments
            // count on from the sample durations.
            m_audioDecode = static_cast<uint64_t>(m_audioStart + delay) * m_audioScale / 1000;
        }

        std::vector<uint8_t>& o = *out;
        const size_t moofAt = o.size();
        const size_t moof = begin(o, "moof");
        const size_t mfhd = begin(o, "mfhd");
        put32(o, 0);
        put32(o, ++m_sequence);
        finish(o, mfhd);
        size_t videoOffsetAt = 0;
        size_t audioOffsetAt = 0;
        if (!m_video.empty()) {
            const size_t traf = begin(o, "traf");
            const size_t tfhd = begin(o, "tfhd");
            put32(o, kBaseIsMoof);
            put32(o, 1);
            finish(o, tfhd);
            const size_t tfdt = begin(o, "tfdt");
            put32(o, 0x01000000);
            put64(o, static_cast<uint64_t>(decode[0]));
            finish(o, tfdt);
            const size_t trun = begin(o, "trun");
            put32(o, 0x01000F01);  // version 1: signed composition offsets
            put32(o, static_cast<uint32_t>(m_video.size()));
            videoOffsetAt = o.size();
            put32(o, 0);
            for (size_t i = 0; i < m_video.size(); ++i) {
                // The picture after the last one is not known yet, so the last lasts one nominal
                // frame. The next fragment states its own start in tfdt, so a wrong guess does not
                // add up.
                const int64_t step = i + 1 < decode.size() ? decode[i + 1] - decode[i] : m_frameMs;
                put32(o, static_cast<uint32_t>(step));
                put32(o, m_video[i].length);
                put32(o, m_video[i].key ? kSyncFlags : kOtherFlags);
                put32(o, static_cast<uint32_t>(static_cast<int32_t>(m_video[i].time + delay - decode[i])));
            }
            finish(o, trun);
            finish(o, traf);
        }
        if (!m_audio.empty()) {
            const size_t traf = begin(o, "traf");
            const size_t tfhd = begin(o, "tfhd");
            put32(o, kBaseIsMoof);
            put32(o, 2);
            finish(o, tfhd);
            const size_t tfdt = begin(o, "tfdt");
            put32(o, 0x01000000);
            put64(o, m_audioDecode);
            finish(o, tfdt);
            const size_t trun = begin(o, "trun");
            put32(o, 0x00000301);
            put32(o, static_cast<uint32_t>(m_audio.size()));
            audioOffsetAt = o.size();
            put32(o, 0);
            for (const Sample& s : m_audio) {
                put32(o, m_audioDelta);
                put32(o, s.length);
            }
            finish(o, trun);
            finish(o, traf);
            m_audioDecode += static_cast<uint64_t>(m_audioDelta) * m_audio.size();
        }
        finish(o, moof);

        const size_t mdat = begin(o, "mdat");
        if (videoOffsetAt != 0) {
            // The mdat header is already in place, so the current end is where the first video
            // byte will go, counted from the moof. An offset position of 0 means the track has no
            // run, as a real one lies behind the moof header.
            writeU32BE(o.data() + videoOffsetAt, static_cast<uint32_t>(o.size() - moofAt));
        }
        for (const Sample& s : m_video) {
            o.insert(o.end(), m_data.begin() + s.offset, m_data.begin() + s.offset + s.length);
        }
        if (audioOffsetAt != 0) {
            writeU32BE(o.data() + audioOffsetAt, static_cast<uint32_t>(o.size() - moofAt));
        }
        for (const Sample& s : m_audio) {
            o.insert(o.end(), m_data.begin() + s.offset, m_data.begin() + s.offset + s.length);
        }
        finish(o, mdat);
    } catch (const std::bad_alloc&) {
        out->resize(start);
        return false;
    }
    m_video.clear();
    m_audio.clear();
    m_data.clear();
    return true;
}

}  // namespace StreamPackage
}  // namespace Korvex
