/*
 * Turns encoded video and sound frames into ASF bytes and puts them out at running byte positions.
 * inputFrame checks a frame and passes it to inputVideo or inputAudio; the first key frame brings
 * out the header region, and buildPackets cuts each frame into fixed-size packets in the shared
 * work buffer. m_packets counts the packets of both streams and m_position the bytes put out, and
 * both feed the final header. For a file, writeTail must come after the last frame and before
 * close, which drops the index; a stream gets no tail.
 */
#include "streampackage_asf/asf_packager.h"

#include <cstring>
#include <ctime>
#include <new>

#include "streampackage_base/writer_helpers.h"

namespace Korvex {
namespace StreamPackage {

namespace {

// Numbered as isSupported tests encodeType; the two public lists below use other numbers. The
// lengths 3 and 10 are passed by hand where the lists are handed out, so a new entry means
// changing them too.
const SGEncodeTypeInfo kAsfVideoTypes[] = {{4, 0, 0, 0, {}}, {1, 0, 0, 0, {}}, {3, 0, 0, 0, {}}};
const SGEncodeTypeInfo kAsfAudioTypes[] = {{14, 0, 0, 0, {}}, {22, 0, 0, 0, {}}, {26, 0, 0, 0, {}},
                                           {16, 0, 0, 0, {}}, {10, 0, 0, 0, {}}, {11, 0, 0, 0, {}},
                                           {25, 0, 0, 0, {}}, {8, 0, 0, 0, {}},  {13, 0, 0, 0, {}},
                                           {15, 0, 0, 0, {}}};
const SGEncodeTypeInfo kAsfVideoPublic[] = {{2, 0, 0, 0, {}}, {1, 0, 0, 0, {}}, {3, 0, 0, 0, {}}};
const SGEncodeTypeInfo kAsfAudioPublic[] = {{28, 0, 0, 0, {}}, {31, 0, 0, 0, {}}, {33, 0, 0, 0, {}},
                                            {30, 0, 0, 0, {}}, {21, 0, 0, 0, {}}, {25, 0, 0, 0, {}},
                                            {32, 0, 0, 0, {}}, {22, 0, 0, 0, {}}, {27, 0, 0, 0, {}},
                                            {29, 0, 0, 0, {}}};

// GUIDs as written: the first three fields little-endian.
struct Guid {
    uint32_t a;
    uint16_t b;
    uint16_t c;
    uint8_t d[8];
};

const Guid kHeaderObject = {0x75B22630, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}};
const Guid kDataObject = {0x75B22636, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}};
const Guid kSimpleIndex = {0x33000890, 0xE5B1, 0x11CF, {0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB}};
const Guid kFileProperties = {0x8CABDCA1, 0xA947, 0x11CF, {0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
const Guid kStreamProperties = {0xB7DC0791, 0xA9B7, 0x11CF, {0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
const Guid kHeaderExtension = {0x5FBF03B5, 0xA92E, 0x11CF, {0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
const Guid kReserved1 = {0xABD3D211, 0xA9BA, 0x11CF, {0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
const Guid kPadding = {0x1806D474, 0xCADF, 0x4509, {0xA4, 0xBA, 0x9A, 0xAB, 0xCB, 0x96, 0xAA, 0xE8}};
const Guid kAudioMedia = {0xF8699E40, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}};
const Guid kVideoMedia = {0xBC19EFC0, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}};
const Guid kNoErrorCorrection = {0x20FB5700, 0x5B55, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}};
const Guid kAudioSpread = {0xBFC3CD50, 0x618F, 0x11CF, {0x8B, 0xB2, 0x00, 0xAA, 0x00, 0xB4, 0xE2, 0x20}};
const Guid kLanguageList = {0x7C4346A9, 0xEFE0, 0x4BFC, {0xB2, 0x29, 0x39, 0x3E, 0xDE, 0x41, 0x5C, 0x85}};
const Guid kExtendedStream = {0x14E6A5CB, 0xC672, 0x4332, {0x83, 0x99, 0xA9, 0x69, 0x52, 0x06, 0x5B, 0x5A}};
const Guid kFileId = {0xDF608C92, 0x71EA, 0x43FE, {0x81, 0x04, 0x22, 0x51, 0xD3, 0x94, 0xF3, 0x9D}};

// These sizes go into the objects' size fields and must equal what buildHeader really writes. The
// 30 bytes that open the header, 104 and 634 add up to HEADER_SIZE, 768.
enum : uint32_t {
    FILE_PROPERTIES_BYTES = 104,
    LANGUAGE_LIST_BYTES = 39,
    EXTENDED_STREAM_BYTES = 88,
    VIDEO_STREAM_BYTES = 129,  // plus the codec data
    AUDIO_STREAM_BYTES = 116,
    HEADER_EXTENSION_BYTES = 634,  // less the stream objects
    PACKET_HEADER_BYTES = 28,
    MAX_BITRATE = 1511712,
    INDEX_MAX_PACKETS = 41960
};

// 100 ns units from 1601-01-01 to 1970-01-01.
const uint64_t kEpoch1601 = 116444736000000000ull;

// Little-endian writer over a buffer it does not own. It checks no limit, so the caller must know
// beforehand that the bytes fit; size() gives the count written so far.
class Out {
public:
    explicit Out(uint8_t* p) : m_p(p) {}
    void u8(uint8_t v) { m_p[m_n++] = v; }
    void u16(uint16_t v) { m_n += writeU16LE(m_p + m_n, v); }
    void u32(uint32_t v) { m_n += writeU32LE(m_p + m_n, v); }
    void u64(uint64_t v) { m_n += writeU64LE(m_p + m_n, v); }
    void guid(const Guid& g)
    {
        u32(g.a);
        u16(g.b);
        u16(g.c);
        bytes(g.d, 8);
    }
    void bytes(const uint8_t* d, uint32_t n)
    {
        if (n != 0) {
            std::memcpy(m_p + m_n, d, n);
        }
        m_n += n;
    }
    void zeros(uint32_t n)
    {
        std::memset(m_p + m_n, 0, n);
        m_n += n;
    }
    void fourcc(const char* s) { bytes(reinterpret_cast<const uint8_t*>(s), 4); }
    uint32_t size() const { return m_n; }

private:
    uint8_t* m_p;
    uint32_t m_n = 0;
};

// A frame that passes can open the output, gets the key bit in its packets and becomes an index
// target. inputVideo tests SG_SUBTYPE_KEY2 separately, only to refresh the parameters.
bool isKey(int32_t subtype) { return subtype == 0 || subtype == 18 || subtype == 20; }

const char* compression(int32_t encode)
{
    switch (encode) {
    case SG_ENC_MPEG4: return "M4S2";
    case SG_ENC_MJPEG: return "MJPG";
    default: return "H264";
    }
}

// The MPEG-4 headers at the front of a frame: from the first VOS, VO, VOL,
// user data or GOV start code to the first VOP start code. Its start and
// length in *start and *length; false when the frame has none.
bool findMpeg4Headers(const uint8_t* d, uint32_t n, uint32_t* start, uint32_t* length)
{
    uint32_t first = n;
    // Written as i + 3 < n because n - 3 would wrap for a frame shorter than three bytes.
    for (uint32_t i = 0; i + 3 < n; ++i) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) {
            continue;
        }
        const uint8_t code = d[i + 3];
        // With a VOL at 0 and this start code at 30 the answer is start 0, length 30. A frame that
        // opens with its VOP ends the search at once.
        if (code == 0xB6) {
            if (first == n) {
                return false;
            }
            *start = first;
            *length = i - first;
            return true;
        }
        if (first == n && (code <= 0x2F || code == 0xB0 || code == 0xB2 || code == 0xB3 || code == 0xB5)) {
            first = i;
        }
    }
    return false;
}

}  // namespace

CAsfPacket::CAsfPacket(int packageType, const SGPackageCallbacks* callbacks)
    : CPackage(packageType, callbacks), m_stream(packageType == PACKAGE_ASF_STREAM)
{
    // A constructor cannot return an error, so a null m_work is tested later: inputFrame answers
    // SG_BAD_ARGUMENT and writeTail writes nothing.
    m_work = static_cast<uint8_t*>(allocate(WORK_BUFFER_SIZE));
}

CAsfPacket::~CAsfPacket() { release(m_work, WORK_BUFFER_SIZE); }

int CAsfPacket::close()
{
    // Swapping with an empty vector gives the memory back, which clear() need not do. A writeTail
    // after this would find no entries to write.
    std::vector<IndexEntry>().swap(m_index);
    return SG_OK;
}

bool CAsfPacket::isSupported(const SGFrameInfo* frame)
{
    if (frame == nullptr) {
        return false;
    }
    const int32_t e = frame->encodeType;
    if (frame->frameType == SG_FRAME_VIDEO) {
        return e == 4 || e == 2 || e == 1 || e == 3;
    }
    if (frame->frameType == SG_FRAME_AUDIO) {
        return e == 14 || e == 22 || e == 26 || e == 16 || e == 11 || e == 25 || e == 8 || e == 10 || e == 13 ||
               e == 15;
    }
    return false;
}

int CAsfPacket::getEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count)
{
    return pickEncodeTypes(kind, list, count, kAsfVideoTypes, 3, kAsfAudioTypes, 10);
}

int CAsfPacket::getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count)
{
    return pickEncodeTypes(kind, list, count, kAsfVideoPublic, 3, kAsfAudioPublic, 10);
}

// Writes 818 bytes whatever the codec data and sound, so writeTail can lay a second header over
// the first without touching the packets that start at 818. In a file's first header the counts,
// duration and size are still zero.
uint32_t CAsfPacket::buildHeader(uint8_t* out) const
{
    const uint32_t videoBytes = VIDEO_STREAM_BYTES + m_codecLength;
    const uint32_t streamBytes = videoBytes + (m_audioDeclared ? uint32_t(AUDIO_STREAM_BYTES) : 0u);
    Out o(out);
    o.guid(kHeaderObject);
    o.u64(HEADER_SIZE);
    o.u32(2 + 1 + (m_audioDeclared ? 1 : 0));
    o.u8(1);
    o.u8(2);

    // Milliseconds to 100 ns units. inputVideo advances m_videoTime after each frame, so by the
    // tail it is the end of the last one.
    const uint64_t duration = m_stream ? 1 : m_videoTime * 10000;
    o.guid(kFileProperties);
    o.u64(FILE_PROPERTIES_BYTES);
    o.guid(kFileId);
    o.u64(m_stream ? 0 : m_position);
    o.u64(m_creation);
    o.u64(m_packets);
    o.u64(duration);
    o.u64(duration);
    o.u64(0);
    o.u32(m_stream ? 3 : 2);
    o.u32(PACKET_SIZE);
    o.u32(PACKET_SIZE);
    o.u32(MAX_BITRATE);

    // The extension gives up what the stream objects take. Video alone without codec data leaves
    // 634 - 129 = 505 bytes, 332 of them padding; 64 codec bytes and sound leave 634 - 309 = 325,
    // with 152 of padding. So the padding stays above its own 24 bytes, which the subtraction in
    // zeros() relies on.
    const uint32_t extension = HEADER_EXTENSION_BYTES - streamBytes;
    o.guid(kHeaderExtension);
    o.u64(extension);
    o.guid(kReserved1);
    o.u16(6);
    o.u32(extension - 46);
    o.guid(kLanguageList);
    o.u64(LANGUAGE_LIST_BYTES);
    o.u16(1);
    o.u8(12);
    for (const char* c = "zh-cn"; *c != 0; ++c) {
        o.u16(static_cast<uint16_t>(*c));
    }
    o.u16(0);
    o.guid(kExtendedStream);
    o.u64(EXTENDED_STREAM_BYTES);
    o.u64(0);
    o.u64(0);
    o.zeros(28);
    o.u32(2);
    o.u16(1);
    o.u16(0);
    // Frame time in 100 ns units, 400000 at 25 frames a second. m_frameRate starts at 25 and takes
    // only positive values, so the divisor is not zero.
    o.u64(10000000ull / static_cast<uint32_t>(m_frameRate));
    o.u16(0);
    o.u16(0);
    const uint32_t padding = extension - 46 - LANGUAGE_LIST_BYTES - EXTENDED_STREAM_BYTES;
    o.guid(kPadding);
    o.u64(padding);
    o.zeros(padding - 24);

    o.guid(kStreamProperties);
    o.u64(videoBytes);
    o.guid(kVideoMedia);
    o.guid(kNoErrorCorrection);
    o.u64(0);
    // 11 bytes of sizes and flags, a 40-byte format record and the codec data. m_codecLength also
    // counts in the object size above and in the two lengths below, and all of them have to agree.
    o.u32(51 + m_codecLength);
    o.u32(0);
    o.u16(1);
    o.u32(0);
    o.u32(static_cast<uint32_t>(m_width));
    o.u32(static_cast<uint32_t>(m_height));
    o.u8(2);
    o.u16(static_cast<uint16_t>(40 + m_codecLength));
    o.u32(40 + m_codecLength);
    o.u32(static_cast<uint32_t>(m_width));
    o.u32(static_cast<uint32_t>(m_height));
    o.u16(1);
    o.u16(24);
    o.fourcc(compression(m_videoEncode));
    o.zeros(20);
    o.bytes(m_codecData, m_codecLength);

    if (m_audioDeclared) {
        const bool g711 = m_formatTag == 6 || m_formatTag == 7;
        const uint32_t sampleBytes = g711 ? 1 : static_cast<uint32_t>(m_bits / 8);
        const uint32_t block = static_cast<uint32_t>(m_channels) * sampleBytes;
        o.guid(kStreamProperties);
        o.u64(AUDIO_STREAM_BYTES);
        o.guid(kAudioMedia);
        o.guid(kAudioSpread);
        o.u64(0);
        o.u32(30);
        o.u32(8);
        o.u16(2);
        o.u32(0);
        o.u16(m_formatTag);
        o.u16(static_cast<uint16_t>(m_channels));
        o.u32(static_cast<uint32_t>(m_sampleRate));
        o.u32(static_cast<uint32_t>(m_sampleRate) * block);
        o.u16(static_cast<uint16_t>(block != 0 ? block : 1));
        o.u16(static_cast<uint16_t>(g711 ? 8 : m_bits));
        o.u16(12);
        o.zeros(12);
        o.u8(1);
        o.u16(2048);
        o.u16(2048);
        o.u16(1);
        o.u8(0);
    }

    o.guid(kDataObject);
    // The index of a file follows this object and is not counted in it.
    o.u64(DATA_HEADER_SIZE + m_packets * PACKET_SIZE);
    o.guid(kFileId);
    o.u64(m_packets);
    o.u16(0x0101);
    return o.size();
}

// Cuts one frame into packets of one payload each. A frame of 5,000 bytes gives payloads of 2,048,
// 2,048 and 904 at offsets 0, 2,048 and 4,096, in all 6,228 bytes. The room at out is not checked
// here; both callers do that first.
uint32_t CAsfPacket::buildPackets(uint8_t* out, const uint8_t* data, uint32_t length, uint8_t streamByte,
                                  uint8_t objectNumber, uint32_t time)
{
    uint32_t at = 0;
    for (uint32_t offset = 0; offset < length; offset += PAYLOAD_MAX) {
        const uint32_t payload = length - offset < PAYLOAD_MAX ? length - offset : PAYLOAD_MAX;
        Out o(out + at);
        o.u8(0x82);
        o.u8(0);
        o.u8(0);
        o.u8(0x90);
        o.u8(0x5D);
        // The padding length, 1,144 for a payload of 904. The zeros written below match it and
        // bring each packet to the 2,076 bytes the header declares.
        o.u16(static_cast<uint16_t>(PAYLOAD_MAX - payload));
        o.u32(time);
        o.u16(0);
        o.u8(streamByte);
        o.u8(objectNumber);
        o.u32(offset);
        o.u8(8);
        o.u32(length);
        o.u32(time);
        o.bytes(data + offset, payload);
        o.zeros(PAYLOAD_MAX - payload);
        at += o.size();
        ++m_packets;
    }
    return at;
}

int CAsfPacket::inputFrame(const SGFrameInfo* frame, void*)
{
    if (frame == nullptr || frame->data == nullptr || frame->length == 0 ||
        (frame->frameType != SG_FRAME_VIDEO && frame->frameType != SG_FRAME_AUDIO)) {
        return SG_BAD_ARGUMENT;
    }
    if (!isSupported(frame)) {
        return SG_REFUSED;
    }
    if (m_work == nullptr || m_tailWritten) {
        return SG_BAD_ARGUMENT;
    }
    // Growing m_index can throw; the caller gets a code instead of the exception.
    try {
        return frame->frameType == SG_FRAME_VIDEO ? inputVideo(*frame) : inputAudio(*frame);
    } catch (const std::bad_alloc&) {
        return SG_NO_MEMORY;
    }
}

// The size check comes before any member changes, so a frame refused for its size leaves the
// packager as it was. After it come parameters, header, packets, index entry and output, in an
// order where each step uses what the one before has set.
int CAsfPacket::inputVideo(const SGFrameInfo& frame)
{
    const uint8_t* data = frame.data;
    uint32_t length = frame.length;
    const bool refresh = isKey(frame.frameSubType) || frame.frameSubType == SG_SUBTYPE_KEY2;
    uint32_t headerAt = 0;
    uint32_t headerLength = 0;
    // Codec headers become the stream's codec data when they fit it; once
    // the header is out, only headers equal to it leave the frame (a reader
    // puts them back in front), any others stay in it.
    bool mpeg4Headers = refresh && frame.encodeType == SG_ENC_MPEG4 &&
                        findMpeg4Headers(data, length, &headerAt, &headerLength) && headerAt == 0 &&
                        headerLength <= CODEC_DATA_MAX;
    if (mpeg4Headers && m_headerBuilt) {
        mpeg4Headers = headerLength == m_codecLength && std::memcmp(data + headerAt, m_codecData, headerLength) == 0;
    }
    // Packets, and the header region before the first ones, must fit.
    const uint64_t packets = (uint64_t(length) + PAYLOAD_MAX - 1) / PAYLOAD_MAX;
    // With 818 bytes kept for the header, 1,009 packets fit, which allows a frame of up to
    // 2,066,432 bytes.
    if (packets * PACKET_SIZE + HEADER_SIZE + DATA_HEADER_SIZE > WORK_BUFFER_SIZE) {
        return SG_BAD_ARGUMENT;
    }
    if (refresh) {
        if (mpeg4Headers) {
            std::memcpy(m_codecData, data + headerAt, headerLength);
            m_codecLength = headerLength;
        }
        // Once the header is out, a frame of another encode type no longer changes the declared
        // format. The frame time is a whole number of milliseconds: 40 at 25 frames a second, 33
        // at 30.
        if (!m_headerBuilt || frame.encodeType == m_videoEncode) {
            m_videoEncode = frame.encodeType;
            m_width = frame.width;
            m_height = frame.height;
            if (frame.frameRate > 0) {
                m_frameRate = frame.frameRate;
                m_frameDuration = 1000 / static_cast<uint32_t>(frame.frameRate);
            }
        }
    }
    // findMpeg4Headers succeeds only at a VOP start code, so at least those four bytes remain to
    // be packed.
    if (mpeg4Headers && headerAt + headerLength < length) {
        data += headerAt + headerLength;
        length -= headerAt + headerLength;
    }
    uint32_t at = 0;
    if (!m_headerBuilt) {
        if (!isKey(frame.frameSubType)) {
            return SG_OK;  // nothing before the first key frame
        }
        if (m_stream) {
            m_audioDeclared = true;  // the stream declares its sound at once
        }
        m_creation = kEpoch1601 + static_cast<uint64_t>(std::time(nullptr)) * 10000000ull;
        m_headerBuilt = true;
        // Built at the front of m_work; the first packets follow it there and leave in the same
        // output call.
        at += buildHeader(m_work);
        m_position = 0;
    }
    const bool key = isKey(frame.frameSubType);
    const uint64_t first = m_packets;
    at += buildPackets(m_work + at, data, length, key ? 0x81 : 0x01, m_videoObject,
                       static_cast<uint32_t>(m_videoTime));
    // Packet numbers include sound. A key frame of 5,000 bytes that begins at packet 120 leaves
    // 120 and 3 here.
    if (key) {
        m_keyPacket = static_cast<uint32_t>(first);
        m_keyCount = static_cast<uint16_t>(m_packets - first);
    }
    // One entry for each second begun, pointing at the latest key frame. At 25 frames a second,
    // frame 0 adds the first entry and frame 25, at 1,000 ms, the second. A frame lasts at most
    // 1,000 ms, so one entry a frame keeps pace.
    if (m_videoTime >= m_index.size() * 1000ull) {
        m_index.push_back({m_keyPacket, m_keyCount});
    }
    ++m_videoObject;
    m_videoTime += m_frameDuration;
    outputBytesAt(m_work, at, m_position);
    m_position += at;
    return SG_OK;
}

int CAsfPacket::inputAudio(const SGFrameInfo& frame)
{
    const uint16_t tag = waveFormatTag(frame.encodeType);
    // Sound without a format tag, or ahead of the first video key frame, is dropped and still
    // answers SG_OK; the output has to begin with the header.
    if (tag == 0 || !m_headerBuilt) {
        return SG_OK;
    }
    const uint64_t packets = (uint64_t(frame.length) + PAYLOAD_MAX - 1) / PAYLOAD_MAX;
    if (packets * PACKET_SIZE > WORK_BUFFER_SIZE) {
        return SG_BAD_ARGUMENT;
    }
    m_audioEncode = frame.encodeType;
    m_formatTag = tag;
    if (frame.samplesPerSec > 0) {
        m_sampleRate = frame.samplesPerSec;
    }
    if (frame.bitsPerSample > 0) {
        m_bits = frame.bitsPerSample;
    }
    if (frame.channels > 0) {
        m_channels = frame.channels;
    }
    // A file's first header knows no sound stream. From here on the tail's header declares one,
    // its 116 bytes taken from the padding.
    m_audioDeclared = true;
    const uint32_t at = buildPackets(m_work, frame.data, frame.length, 0x82, m_audioObject++,
                                     static_cast<uint32_t>(m_audioTime));
    // Sound's clock from its bytes: G.711 has one byte a sample.
    const uint64_t sampleBytes = tag == 6 || tag == 7 ? 1 : static_cast<uint64_t>(m_bits / 8);
    const uint64_t perSecond = static_cast<uint64_t>(m_sampleRate) * static_cast<uint64_t>(m_channels) * sampleBytes;
    // The frame was stamped above, so this sets the time of the next one: 640 bytes of 16-bit mono
    // at 16,000 Hz add 640 * 1000 / 32,000 = 20 ms. For other formats the byte count gives no
    // time, and the video clock is taken.
    if ((tag == 1 || tag == 6 || tag == 7) && perSecond != 0) {
        m_audioTime += uint64_t(frame.length) * 1000 / perSecond;
    } else {
        m_audioTime = m_videoTime;
    }
    outputBytesAt(m_work, at, m_position);
    m_position += at;
    return SG_OK;
}

int CAsfPacket::writeTail(void*, void*)
{
    if (m_stream || m_work == nullptr || !m_headerBuilt || m_tailWritten) {
        return SG_OK;
    }
    // From here on inputFrame answers SG_BAD_ARGUMENT, and another call of this method writes
    // nothing.
    m_tailWritten = true;
    const uint32_t entries = static_cast<uint32_t>(m_index.size());
    const uint64_t indexBytes = 56 + 6ull * entries;
    std::vector<uint8_t> index;
    try {
        index.resize(indexBytes);
    } catch (const std::bad_alloc&) {
        return SG_NO_MEMORY;
    }
    Out o(index.data());
    o.guid(kSimpleIndex);
    o.u64(indexBytes);
    o.guid(kFileId);
    // One second in 100 ns units, which has to match the 1,000 ms step at which inputVideo adds
    // entries.
    o.u64(10000000);
    o.u32(INDEX_MAX_PACKETS);
    o.u32(entries);
    for (const IndexEntry& e : m_index) {
        o.u32(e.packet);
        o.u16(e.count);
    }
    outputBytesAt(index.data(), static_cast<uint32_t>(index.size()), m_position);
    // Advanced before the header is rebuilt, so that the file size written there includes the
    // index.
    m_position += index.size();
    const uint32_t header = buildHeader(m_work);
    outputBytesAt(m_work, header, 0);
    return SG_OK;
}

namespace {

CPackage* makeAsf(int packageType, const SGPackageCallbacks* callbacks)
{
    // Gives null rather than an exception when there is no memory for the object.
    return new (std::nothrow) CAsfPacket(packageType, callbacks);
}

}  // namespace

void registerAsfPackager() { setPackageCreator(PACKAGER_ASF, makeAsf); }

}  // namespace StreamPackage
}  // namespace Korvex
