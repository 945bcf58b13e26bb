/*
 * Builds a Matroska file from video and AAC frames by sending pieces with their absolute positions
 * to the output. The calls go open, writeHeader, frames, writeTail; a supported frame that comes
 * before the header is accepted and dropped. inputFrame hands each frame to inputVideo or
 * inputAudio, and both end in writeBlock, which appends to the current cluster. The count of video
 * frames decides when startCluster opens the next one, so sound goes into whatever cluster video
 * has opened. Sizes and positions not known at first have fixed-width places, which writeBlock and
 * writeTail overwrite later.
 */
#include "streampackage_mkv/mkv_packager.h"

#include <cstring>
#include <ctime>
#include <new>

#include "streampackage_base/codec_config.h"
#include "streampackage_base/writer_helpers.h"

namespace Korvex {
namespace StreamPackage {

namespace {

const SGEncodeTypeInfo kMkvVideoTypes[] = {{4, 0, 0, 0, {}}, {1, 0, 0, 0, {}}};
const SGEncodeTypeInfo kMkvAudioTypes[] = {{26, 0, 0, 0, {}}};
const SGEncodeTypeInfo kMkvVideoPublic[] = {{2, 0, 0, 0, {}}, {1, 0, 0, 0, {}}};
const SGEncodeTypeInfo kMkvAudioPublic[] = {{33, 0, 0, 0, {}}};

// Seconds from 1970 to 2001-01-01, where Matroska dates start.
const int64_t kMkvEpoch = 978307200;

// These subtypes can open the video track; each block of such a kind gets the key flag and a cue.
bool isKey(int32_t subtype) { return subtype == 0 || subtype == 18 || subtype == 20; }

bool isH264(int32_t encode) { return encode == SG_ENC_H264 || encode == SG_ENC_H264_2; }

// Element writers: each appends to out.
void putId(std::vector<uint8_t>& out, uint32_t id) {
    // An ID already contains the marker bits that tell its length, so it is written as it stands
    // without leading zero bytes: 0x4DBB becomes 4D BB.
    if (id > 0xFFFFFF) out.push_back(static_cast<uint8_t>(id >> 24));
    if (id > 0xFFFF) out.push_back(static_cast<uint8_t>(id >> 16));
    if (id > 0xFF) out.push_back(static_cast<uint8_t>(id >> 8));
    out.push_back(static_cast<uint8_t>(id));
}

// A size in the shortest of the 1 to 4-byte forms.
void putSize(std::vector<uint8_t>& out, uint32_t size) {
    // The comparisons leave out the largest value of each form, because all ones means an unknown
    // size in EBML. A size of 127 therefore goes out as 40 7F and not as FF.
    if (size < 0x7F) {
        out.push_back(static_cast<uint8_t>(0x80 | size));
    } else if (size < 0x3FFF) {
        out.push_back(static_cast<uint8_t>(0x40 | (size >> 8)));
        out.push_back(static_cast<uint8_t>(size));
    } else if (size < 0x1FFFFF) {
        out.push_back(static_cast<uint8_t>(0x20 | (size >> 16)));
        out.push_back(static_cast<uint8_t>(size >> 8));
        out.push_back(static_cast<uint8_t>(size));
    } else {
        // The marker takes the top four bits of this form, which leaves 28 bits for the size.
        out.push_back(static_cast<uint8_t>(0x10 | (size >> 24)));
        out.push_back(static_cast<uint8_t>(size >> 16));
        out.push_back(static_cast<uint8_t>(size >> 8));
        out.push_back(static_cast<uint8_t>(size));
    }
}

// The 8-byte size form.
void putSize8(uint8_t* out, uint64_t size) {
    // The marker fills the first byte and the size the other seven. Because the width does not
    // depend on the value, such a size can be overwritten in place once it is known.
    out[0] = 0x01;
    for (int i = 0; i < 7; ++i) {
        out[1 + i] = static_cast<uint8_t>(size >> (8 * (6 - i)));
    }
}

void putSize8(std::vector<uint8_t>& out, uint64_t size) {
    uint8_t b[8];
    putSize8(b, size);
    out.insert(out.end(), b, b + 8);
}

// Writes the value big-endian in exactly width bytes, from 1 to 8, leading zeros included. The
// fixed width lets callers work out element sizes in advance: ID 0xB3 with 1000 in 4 bytes gives
// B3 84 00 00 03 E8.
void putUint(std::vector<uint8_t>& out, uint32_t id, uint64_t value, int width) {
    putId(out, id);
    out.push_back(static_cast<uint8_t>(0x80 | width));
    for (int i = width - 1; i >= 0; --i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

void putBytes(std::vector<uint8_t>& out, uint32_t id, const void* data, uint32_t length) {
    putId(out, id);
    putSize(out, length);
    const uint8_t* d = static_cast<const uint8_t*>(data);
    out.insert(out.end(), d, d + length);
}

// The MPEG-4 configuration: from the first visual object sequence or
// object start code up to the first VOP or GOV start code. Its offset and
// length; length 0 when there is none.
uint32_t mpeg4Config(const uint8_t* d, uint32_t n, uint32_t* offset) {
    // A start equal to n means that no configuration has been found yet.
    uint32_t start = n;
    for (uint32_t i = 0; i + 3 < n; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            const uint8_t code = d[i + 3];
            // Only the first match sets the start; later object and layer start codes belong to
            // the same configuration.
            if (start == n && (code == 0xB0 || code == 0xB5 || code <= 0x2F)) {
                start = i;
            } else if (start != n && (code == 0xB3 || code == 0xB6)) {
                *offset = start;
                return i - start;
            }
        }
    }
    // Also reached when a configuration starts but no picture follows it. The offset is not set
    // then, so callers must look at the length first.
    return 0;
}

}  // namespace

CMkvPacket::CMkvPacket(int packageType, const SGPackageCallbacks* callbacks)
    : CPackage(packageType, callbacks) {
    m_work = static_cast<uint8_t*>(allocate(WORK_BUFFER_SIZE));
}

CMkvPacket::~CMkvPacket() { release(m_work, WORK_BUFFER_SIZE); }

int CMkvPacket::open() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_opened = true;
    return SG_OK;
}

bool CMkvPacket::isSupported(const SGFrameInfo* frame) {
    if (frame == nullptr) {
        return false;
    }
    if (frame->frameType == SG_FRAME_VIDEO) {
        return isH264(frame->encodeType) || frame->encodeType == SG_ENC_MPEG4;
    }
    return frame->frameType == SG_FRAME_AUDIO && frame->encodeType == SG_ENC_AAC;
}

int CMkvPacket::getEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) {
    // The numbers 2 and 1 are the lengths of the tables and must change together with them.
    return pickEncodeTypes(kind, list, count, kMkvVideoTypes, 2, kMkvAudioTypes, 1);
}

int CMkvPacket::getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) {
    return pickEncodeTypes(kind, list, count, kMkvVideoPublic, 2, kMkvAudioPublic, 1);
}

int CMkvPacket::writeHeader(const SGStreamInfo*, Memory::CPacket*) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_opened || m_work == nullptr) {
        return SG_BAD_ARGUMENT;
    }
    std::vector<uint8_t> h;
    putId(h, 0x1A45DFA3);
    // The content is six small numbers of 4 bytes and the 11-byte document type, 35 in all. With
    // 12 bytes of ID and size the Segment starts at 47, as SEGMENT_START says.
    putSize8(h, 35);
    putUint(h, 0x4286, 1, 1);
    putUint(h, 0x42F7, 1, 1);
    putUint(h, 0x42F2, 4, 1);
    putUint(h, 0x42F3, 8, 1);
    putBytes(h, 0x4282, "matroska", 8);
    putUint(h, 0x4287, 4, 1);
    putUint(h, 0x4285, 2, 1);
    putId(h, 0x18538067);
    putSize8(h, 0);  // at the tail
    // SeekHead with three entries (positions at the tail) and a Void up to
    // 500 bytes.
    putId(h, 0x114D9B74);
    // Each of the three entries takes 17 bytes: 3 for its own ID and size, and 7 each for the
    // target's ID and position. writeTail writes the same 51 bytes again with the real positions.
    h.push_back(0x80 | 51);
    for (uint32_t id : {0x1549A966u, 0x1654AE6Bu, 0x1C53BB6Bu}) {
        putId(h, 0x4DBB);
        h.push_back(0x8E);
        putUint(h, 0x53AB, id, 4);
        putUint(h, 0x53AC, 0, 4);
    }
    putId(h, 0xEC);
    // The SeekHead is 4 + 1 + 51 = 56 bytes and the Void's ID and size are 9. The remaining 435
    // bring both to 500, so that Info lands on 559.
    putSize8(h, 500 - 56 - 9);
    h.resize(INFO_POSITION, 0);
    // Info.
    putId(h, 0x1549A966);
    // The four elements take 7 + 11 + 16 + 16 bytes. Any change to the strings below changes this
    // size and moves Tracks away from TRACKS_POSITION.
    putSize8(h, 50);
    // One time unit is a million nanoseconds, so cluster, block and cue times are all in
    // milliseconds.
    putUint(h, 0x2AD7B1, 1000000, 3);
    putUint(h, 0x4461, static_cast<uint64_t>((nowSeconds() - kMkvEpoch) * 1000000000LL), 8);
    putBytes(h, 0x4D80, "qzopensdk 1.0", 13);
    putBytes(h, 0x5741, "qzopensdk 1.0", 13);
    // Tracks: entries and size at the tail.
    putId(h, 0x1654AE6B);
    // The head ends here at 633. The bytes up to the first cluster at 1059 are written by the
    // tail.
    putSize8(h, 0);
    outputBytesAt(h.data(), static_cast<uint32_t>(h.size()), 0);
    m_headerDone = true;
    return SG_OK;
}

// The content is built first because its size goes in front of it. m_rate must already be set and
// above zero. The current entry is replaced only when the new one fits.
bool CMkvPacket::setVideoTrack(const SGFrameInfo& frame, const uint8_t* codecPrivate,
                               uint32_t privateLength) {
    std::vector<uint8_t> e;
    putUint(e, 0xD7, 1, 1);
    putUint(e, 0x73C5, 1, 1);
    putUint(e, 0x83, 1, 1);
    // Both names have 15 characters, so a length of 16 takes in the closing zero as well.
    putBytes(e, 0x86, isH264(frame.encodeType) ? "V_MPEG4/ISO/AVC" : "V_MPEG4/ISO/ASP", 16);
    // The length of one frame in nanoseconds: a rate of 25 gives 40000000.
    putUint(e, 0x23E383, 1000000000u / uint32_t(m_rate), 4);
    putBytes(e, 0x22B59C, "und", 3);
    if (privateLength != 0) {
        putBytes(e, 0x63A2, codecPrivate, privateLength);
    }
    putId(e, 0xE0);
    e.push_back(0x88);
    putUint(e, 0xB0, static_cast<uint16_t>(frame.width), 2);
    putUint(e, 0xBA, static_cast<uint16_t>(frame.height), 2);
    std::vector<uint8_t> entry;
    putId(entry, 0xAE);
    putSize8(entry, e.size());
    entry.insert(entry.end(), e.begin(), e.end());
    // The audio entry (60 bytes) must still fit beside it.
    if (entry.size() + 60 > TRACKS_ROOM) {
        return false;
    }
    m_videoEntry.swap(entry);
    return true;
}

void CMkvPacket::startCluster() {
    if (m_clusterIndex >= 0) {
        // Closes the books on the cluster before. Its 18 bytes are 4 of ID, 8 of size and 6 of
        // Timecode, none of which m_clusterContent includes.
        m_clusterBytes += 18 + m_clusterContent;
        m_clusterPosition += 18 + m_clusterContent;
    }
    ++m_clusterIndex;
    m_clusterContent = 0;
    std::vector<uint8_t> c;
    putId(c, 0x1F43B675);
    putSize8(c, 6);
    // Every cluster starts a whole second after the one before. Its size of 6 covers only this
    // Timecode until writeBlock raises it.
    putUint(c, 0xE7, static_cast<uint64_t>(m_clusterIndex) * 1000, 4);
    outputBytesAt(c.data(), static_cast<uint32_t>(c.size()), m_clusterPosition);
    m_position = m_clusterPosition + 18;
}

void CMkvPacket::writeBlock(uint8_t track, int64_t time, bool key, const uint8_t* payload, uint32_t length) {
    // A block holds its time relative to its cluster in 16 signed bits: 2040 ms in cluster 2
    // becomes 40. Values outside that range are held at its ends, as they would otherwise wrap.
    int64_t relative = time - m_clusterIndex * 1000;
    relative = relative < -32768 ? -32768 : (relative > 32767 ? 32767 : relative);
    std::vector<uint8_t> b;
    putId(b, 0xA3);
    // The 4 extra bytes are the track number, two bytes of time and the flags.
    putSize(b, length + 4);
    b.push_back(static_cast<uint8_t>(0x80 | track));
    b.push_back(static_cast<uint8_t>(uint16_t(relative) >> 8));
    b.push_back(static_cast<uint8_t>(relative));
    b.push_back(key ? 0x80 : 0x00);
    outputBytesAt(b.data(), static_cast<uint32_t>(b.size()), m_position);
    outputBytesAt(payload, length, m_position + b.size());
    m_position += b.size() + length;
    m_clusterContent += b.size() + length;
    uint8_t size[8];
    // The cluster's size is written again after each block, so it is right at that moment without
    // waiting for the tail. The 6 is the Timecode and the 4 below skips the cluster's ID.
    putSize8(size, m_clusterContent + 6);
    outputBytesAt(size, 8, m_clusterPosition + 4);
}

int CMkvPacket::inputVideo(const SGFrameInfo& frame) {
    const uint8_t* payload = frame.data;
    uint32_t length = frame.length;
    if (isH264(frame.encodeType)) {
        // The caller's frame stays as it is: the units go to a copy.
        try {
            // A 3-byte start code becomes a 4-byte length, so a picture of many tiny units grows;
            // the extra third and 16 bytes make room for that.
            m_units.resize(size_t(frame.length) + frame.length / 3 + 16);
        } catch (const std::bad_alloc&) {
            return SG_NO_MEMORY;
        }
        const uint32_t n = AnnexBToLengthPrefixed(frame.data, frame.length, m_units.data(),
                                                  static_cast<uint32_t>(m_units.size()));
        if (n == CODEC_CONFIG_NO_OUTPUT || n == 0) {
            return SG_BAD_ARGUMENT;
        }
        payload = m_units.data();
        length = n;
    }
    if (!m_videoSet) {
        if (!isKey(frame.frameSubType)) {
            // Pictures before the first key frame are dropped without being counted, so the key
            // frame gets frame number 0.
            return SG_OK;
        }
        // A rate of 0 would start no cluster.
        m_rate = frame.frameRate > 0 ? frame.frameRate : 25;
        std::vector<uint8_t> config;
        if (isH264(frame.encodeType)) {
            uint8_t sps[256];
            uint8_t pps[256];
            uint32_t spsLength = FindSps(frame.data, frame.length, sps, 255);
            uint32_t ppsLength = FindPps(frame.data, frame.length, pps, 255);
            // A parameter set that was not found counts as length 0 and is left out of the
            // configuration.
            spsLength = spsLength == CODEC_CONFIG_NO_OUTPUT ? 0 : spsLength;
            ppsLength = ppsLength == CODEC_CONFIG_NO_OUTPUT ? 0 : ppsLength;
            // The start of an AVC decoder configuration: version 1, then profile, compatibility
            // and level from the bytes after the SPS header. The low two bits of 0xFF say that
            // unit lengths have 4 bytes, and the low five bits of the last byte count the SPS that
            // follow.
            config = {1,
                      spsLength >= 4 ? sps[1] : uint8_t(0),
                      spsLength >= 4 ? sps[2] : uint8_t(0),
                      spsLength >= 4 ? sps[3] : uint8_t(0),
                      0xFF,
                      static_cast<uint8_t>(0xE0 | (spsLength ? 1 : 0))};
            if (spsLength != 0) {
                config.push_back(static_cast<uint8_t>(spsLength >> 8));
                config.push_back(static_cast<uint8_t>(spsLength));
                config.insert(config.end(), sps, sps + spsLength);
            }
            config.push_back(ppsLength ? 1 : 0);
            if (ppsLength != 0) {
                config.push_back(static_cast<uint8_t>(ppsLength >> 8));
                config.push_back(static_cast<uint8_t>(ppsLength));
                config.insert(config.end(), pps, pps + ppsLength);
            }
        } else {
            uint32_t offset = 0;
            const uint32_t n = mpeg4Config(frame.data, frame.length, &offset);
            if (n != 0) {
                config.assign(frame.data + offset, frame.data + offset + n);
                // The configuration now lives in the track entry, so the first block starts at the
                // picture itself.
                payload = frame.data + offset + n;
                length = frame.length - offset - n;
            }
        }
        if (!setVideoTrack(frame, config.data(), static_cast<uint32_t>(config.size()))) {
            // m_videoSet is still false here, so the next key frame tries again to set up the
            // track.
            return SG_REFUSED;  // a configuration too long for the head
        }
        m_videoEncode = frame.encodeType;
        m_videoSet = true;
    }
    if (frame.encodeType != m_videoEncode || length == 0) {
        return SG_OK;
    }
    const int32_t s = frame.frameSubType;
    if (!isKey(s) && s != 1 && s != 2 && s != 19) {
        return SG_OK;  // no block for other kinds
    }
    // Clusters follow the count of written pictures and not the key frames. At a rate of 25 the
    // pictures 0, 25 and 50 open the clusters at 0, 1000 and 2000 ms.
    if (m_videoFrames % uint32_t(m_rate) == 0) {
        startCluster();
    }
    // The time comes from the picture count, not from the frame's time stamp. At a rate of 25
    // picture 30 is the fifth after the start of cluster 1: 5 * 1000 / 25 + 1000 = 1200 ms.
    const int64_t decodeTime =
        static_cast<int64_t>((m_videoFrames - uint64_t(m_clusterIndex) * uint32_t(m_rate)) * 1000 /
                             uint32_t(m_rate)) +
        m_clusterIndex * 1000;
    // Blocks carry the time a picture shows (B frames show later).
    const int64_t time = decodeTime + frame.presentationDelay;
    // This has to come before writeBlock, while m_clusterContent still tells where the block will
    // start. The 6 steps over the Timecode, so the first block of a cluster has the relative
    // position 6.
    if (isKey(s)) {
        m_lastKeyTime = time;
        if (m_cues.size() < m_cues.max_size()) {
            m_cues.push_back(Cue{static_cast<uint32_t>(time), m_clusterPosition - SEEKHEAD_POSITION,
                                 static_cast<uint16_t>(m_clusterContent + 6)});
        }
    }
    writeBlock(1, time, isKey(s), payload, length);
    ++m_videoFrames;
    return SG_OK;
}

int CMkvPacket::inputAudio(const SGFrameInfo& frame) {
    // Sound has no cluster to go into until the first picture has opened one.
    if (!m_videoSet || m_clusterIndex < 0) {
        return SG_OK;
    }
    if (!m_audioSet) {
        // The rate is the divisor of the sound clock below, so a track cannot start without one.
        if (frame.samplesPerSec <= 0) {
            return SG_BAD_ARGUMENT;
        }
        const uint16_t config = AdtsToAudioSpecificConfig(&frame);
        std::vector<uint8_t> e;
        putUint(e, 0xD7, 2, 1);
        putUint(e, 0x73C5, 2, 1);
        putUint(e, 0x9C, 0, 1);
        putUint(e, 0x83, 2, 1);
        putBytes(e, 0x86, "A_AAC", 5);
        putBytes(e, 0x22B59C, "und", 3);
        const uint8_t asc[2] = {static_cast<uint8_t>(config >> 8), static_cast<uint8_t>(config)};
        putBytes(e, 0x63A2, asc, 2);
        putId(e, 0xE1);
        // A size of 17: 10 bytes for the sample rate, 3 for the channels and 4 for the bit depth.
        e.push_back(0x91);
        const double rate = frame.samplesPerSec;
        uint64_t bits;
        // Matroska stores the rate as a big-endian float, so the bits of the double are copied
        // into an integer that putUint can write.
        std::memcpy(&bits, &rate, 8);
        putUint(e, 0xB5, bits, 8);
        putUint(e, 0x9F, static_cast<uint8_t>(frame.channels), 1);
        putUint(e, 0x6264, frame.bitsPerSample > 16 ? 16 : static_cast<uint8_t>(frame.bitsPerSample), 1);
        putId(m_audioEntry, 0xAE);
        putSize8(m_audioEntry, e.size());
        m_audioEntry.insert(m_audioEntry.end(), e.begin(), e.end());
        m_audioEncode = frame.encodeType;
        m_sampleRate = frame.samplesPerSec;
        // Sound begins at the time of the latest key frame, and from there only the number of its
        // frames moves it on.
        m_audioBase = m_lastKeyTime;
        m_audioSet = true;
    }
    if (frame.encodeType != m_audioEncode) {
        return SG_OK;
    }
    // Sound runs on its own clock from the key frame it began at.
    const int64_t time =
        m_audioBase + static_cast<int64_t>(m_audioFrames * 1024 * 1000 / uint32_t(m_sampleRate));
    // An AAC frame is taken as 1024 samples: at 48000 the frame with count 3 lies 64 ms after the
    // base. Counting comes before the header check, so a frame refused below still uses up its
    // time.
    ++m_audioFrames;
    const uint8_t* payload = frame.data;
    uint32_t length = frame.length;
    if (length >= 7 && payload[0] == 0xFF && (payload[1] & 0xF0) == 0xF0) {
        // The lowest bit of the second ADTS byte says there is no checksum; without it two more
        // bytes follow the usual 7. Data that has no sync word is taken as raw AAC and written
        // whole.
        const uint32_t header = (payload[1] & 1) ? 7 : 9;
        if (length <= header) {
            return SG_BAD_ARGUMENT;
        }
        payload += header;
        length -= header;
    }
    writeBlock(2, time, true, payload, length);
    return SG_OK;
}

int CMkvPacket::inputFrame(const SGFrameInfo* frame, void*) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (frame == nullptr || frame->data == nullptr || frame->length == 0) {
        return SG_BAD_ARGUMENT;
    }
    if (!isSupported(frame)) {
        return SG_REFUSED;
    }
    // Checked last, so bad or unsupported frames report their error even before the header is
    // written.
    if (!m_opened || !m_headerDone) {
        return SG_OK;
    }
    return frame->frameType == SG_FRAME_VIDEO ? inputVideo(*frame) : inputAudio(*frame);
}

int CMkvPacket::writeTail(void*, void*) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_opened) {
        return SG_BAD_ARGUMENT;
    }
    if (!m_headerDone) {
        return SG_OK;
    }
    std::vector<uint8_t> t(m_videoEntry);
    t.insert(t.end(), m_audioEntry.begin(), m_audioEntry.end());
    const uint64_t entries = t.size();
    putId(t, 0xEC);
    // The Void fills what the entries leave, so the region always ends at the first cluster: with
    // 200 bytes of entries, 633 + 200 + 9 + 217 = 1059.
    putSize8(t, TRACKS_ROOM - entries);
    outputBytesAt(t.data(), static_cast<uint32_t>(t.size()), TRACKS_POSITION + 12);
    uint8_t size[8];
    // Only the entries count as content of Tracks; the Void is the element after it.
    putSize8(size, entries);
    outputBytesAt(size, 8, TRACKS_POSITION + 4);
    // startCluster adds a cluster to m_clusterBytes only when the next one opens, so the last one
    // is added here. With no cluster the cues go directly to 1059.
    const uint64_t clusters = m_clusterIndex >= 0 ? m_clusterBytes + 18 + m_clusterContent : 0;
    const uint64_t cuesPosition = FIRST_CLUSTER + clusters;
    std::vector<uint8_t> seek;
    // Seek positions count from the start of the segment's data, where the SeekHead lies: Info is
    // at 500 and Tracks at 562.
    const uint64_t positions[3] = {INFO_POSITION - SEEKHEAD_POSITION, TRACKS_POSITION - SEEKHEAD_POSITION,
                                   cuesPosition - SEEKHEAD_POSITION};
    const uint32_t ids[3] = {0x1549A966u, 0x1654AE6Bu, 0x1C53BB6Bu};
    for (int i = 0; i < 3; ++i) {
        putId(seek, 0x4DBB);
        seek.push_back(0x8E);
        putUint(seek, 0x53AB, ids[i], 4);
        putUint(seek, 0x53AC, positions[i], 4);
    }
    outputBytesAt(seek.data(), static_cast<uint32_t>(seek.size()), SEEKHEAD_POSITION + 5);
    std::vector<uint8_t> cues;
    putId(cues, 0x1C53BB6B);
    // Each cue point takes 23 bytes: 2 for its ID and size, 6 for the time, 2 to open the track
    // positions and 13 for the three numbers in them. The fixed widths below keep this product
    // right.
    putSize8(cues, 23 * m_cues.size());
    for (const Cue& c : m_cues) {
        putId(cues, 0xBB);
        cues.push_back(0x80 | 21);
        putUint(cues, 0xB3, c.time, 4);
        putId(cues, 0xB7);
        cues.push_back(0x80 | 13);
        putUint(cues, 0xF7, 1, 1);
        putUint(cues, 0xF1, c.clusterPosition, 4);
        putUint(cues, 0xF0, c.relative, 2);
    }
    outputBytesAt(cues.data(), static_cast<uint32_t>(cues.size()), cuesPosition);
    // The 1000 bytes are the head from the SeekHead at 59 up to the first cluster at 1059.
    putSize8(size, clusters + cues.size() + 1000);
    outputBytesAt(size, 8, SEGMENT_START + 4);
    return SG_OK;
}

namespace {

CPackage* makeMkv(int packageType, const SGPackageCallbacks* callbacks) {
    // When memory for the object runs out, the caller gets a null pointer and no exception.
    return new (std::nothrow) CMkvPacket(packageType, callbacks);
}

}  // namespace

void registerMkvPackager() { setPackageCreator(PACKAGER_MKV, makeMkv); }

}  // namespace StreamPackage
}  // namespace Korvex
