/*
 * Lays pictures and sound into RIFF AVI by positioned writes, so sizes and counts can be filled in
 * after the chunks they describe. inputFrame passes frames to inputVideo or inputAudio; those that
 * can be placed reach writeChunk, which appends at m_end and notes the chunk for the indexes.
 * m_riffStart, m_moviCode and m_end describe the open RIFF: closeRiff needs them for its indexes
 * and sizes before startExtension moves them on. writeTail closes the last RIFF, unless that is
 * already done, and then rewrites the header list, whose fixed size keeps the chunks behind it in
 * place.
 */
#include "streampackage_avi/avi_packager.h"

#include <cstring>
#include <new>

#include "streampackage_base/codec_config.h"
#include "streampackage_base/writer_helpers.h"

namespace Korvex {
namespace StreamPackage {

namespace {

// The getters pass these four tables on with the literal counts 4 and 10, so a table that changes
// length needs its count changed too. isSupported has its own list of codes, which also takes
// video code 2.
const SGEncodeTypeInfo kAviVideoTypes[] = {{4, 0, 0, 0, {}}, {1, 0, 0, 0, {}}, {12, 0, 0, 0, {}}, {3, 0, 0, 0, {}}};
const SGEncodeTypeInfo kAviAudioTypes[] = {{14, 0, 0, 0, {}}, {22, 0, 0, 0, {}}, {26, 0, 0, 0, {}},
                                           {16, 0, 0, 0, {}}, {10, 0, 0, 0, {}}, {11, 0, 0, 0, {}},
                                           {25, 0, 0, 0, {}}, {8, 0, 0, 0, {}},  {13, 0, 0, 0, {}},
                                           {15, 0, 0, 0, {}}};
const SGEncodeTypeInfo kAviVideoPublic[] = {{2, 0, 0, 0, {}}, {1, 0, 0, 0, {}}, {5, 0, 0, 0, {}}, {3, 0, 0, 0, {}}};
const SGEncodeTypeInfo kAviAudioPublic[] = {{28, 0, 0, 0, {}}, {31, 0, 0, 0, {}}, {33, 0, 0, 0, {}},
                                            {30, 0, 0, 0, {}}, {21, 0, 0, 0, {}}, {25, 0, 0, 0, {}},
                                            {32, 0, 0, 0, {}}, {22, 0, 0, 0, {}}, {27, 0, 0, 0, {}},
                                            {29, 0, 0, 0, {}}};

enum { VIDEO = 0, AUDIO = 1 };
// Sizes include each chunk's 8-byte header. headerList subtracts them from the filler, so a field
// added there must be counted here.
enum : uint32_t {
    AVIH_BYTES = 64,
    // 12 for the list header, 64 for strh, 48 for strf and 1032 for the super index.
    VIDEO_STRL_BYTES = 1156,
    // As for video, but strf takes 26: its header and 18 bytes of format.
    AUDIO_STRL_BYTES = 1134,  // plus the format's extra bytes
    // 32 bytes of header and fields plus 62 entries of 16 make 1024; the other 8 stay zero.
    SUPER_INDEX_BYTES = 1032,
    ODML_BYTES = 268,
    VIDEO_BUFFER_DEFAULT = 1048576,
    AUDIO_BUFFER_DEFAULT = 12288
};

const uint8_t kChunkId[2][4] = {{'0', '0', 'd', 'c'}, {'0', '1', 'w', 'b'}};
const uint8_t kIndexId[2][4] = {{'i', 'x', '0', '0'}, {'i', 'x', '0', '1'}};

// The first letter goes into the lowest byte, so a little-endian write puts the letters in the
// file in reading order: "H264" is 0x34363248. Going through uint8_t keeps a signed char from
// spreading its sign into the higher bytes.
uint32_t fourcc(const char* s)
{
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// 0 means the codec has no AVI stream. Both H.264 codes give the same value, so inputVideo lets
// them share one stream.
uint32_t videoFourcc(int32_t encode)
{
    switch (encode) {
    case SG_ENC_MPEG4: return fourcc("XVID");
    case SG_ENC_H264:
    case SG_ENC_H264_2: return fourcc("H264");
    case SG_ENC_MJPEG: return fourcc("MJPG");
    case SG_ENC_H265: return fourcc("hev1");
    default: return 0;
    }
}

// Decides both where the video may start and how pictures are marked in the indexes.
bool isKey(int32_t subtype) { return subtype == 0 || subtype == 18 || subtype == 20; }

// Little-endian writer over a growing byte list.
class Out {
public:
    // Holds a reference and appends to what is already there, so the list must outlive the writer.
    explicit Out(std::vector<uint8_t>& bytes) : m_bytes(bytes) {}
    // Takes exactly four bytes and no terminator.
    void tag(const char* s) { m_bytes.insert(m_bytes.end(), s, s + 4); }
    void tag(const uint8_t* s) { m_bytes.insert(m_bytes.end(), s, s + 4); }
    void u8(uint8_t v) { m_bytes.push_back(v); }
    void u16(uint16_t v)
    {
        u8(uint8_t(v));
        u8(uint8_t(v >> 8));
    }
    void u32(uint32_t v)
    {
        u16(uint16_t(v));
        u16(uint16_t(v >> 16));
    }
    void u64(uint64_t v)
    {
        u32(uint32_t(v));
        u32(uint32_t(v >> 32));
    }
    void zeros(size_t n) { m_bytes.insert(m_bytes.end(), n, 0); }
    size_t size() const { return m_bytes.size(); }

private:
    std::vector<uint8_t>& m_bytes;
};

}  // namespace

CAviPacket::CAviPacket(int packageType, const SGPackageCallbacks* callbacks) : CPackage(packageType, callbacks) {}

bool CAviPacket::isSupported(const SGFrameInfo* frame)
{
    if (frame == nullptr) {
        return false;
    }
    const int32_t e = frame->encodeType;
    if (frame->frameType == SG_FRAME_VIDEO) {
        return e == 4 || e == 2 || e == 1 || e == 12 || e == 3;
    }
    if (frame->frameType == SG_FRAME_AUDIO) {
        return e == 14 || e == 22 || e == 26 || e == 16 || e == 11 || e == 25 || e == 8 || e == 10 || e == 13 ||
               e == 15;
    }
    return false;
}

int CAviPacket::getEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count)
{
    return pickEncodeTypes(kind, list, count, kAviVideoTypes, 4, kAviAudioTypes, 10);
}

int CAviPacket::getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count)
{
    return pickEncodeTypes(kind, list, count, kAviVideoPublic, 4, kAviAudioPublic, 10);
}

// An idx1 without entries comes here with length 0 and causes no write.
void CAviPacket::output(const uint8_t* data, uint32_t length, uint64_t position)
{
    if (length != 0) {
        outputBytesAt(data, length, position);
    }
}

// Runs once for the stream; later pictures of another size or rate leave these values as they are.
void CAviPacket::declareVideo(int32_t encode, int32_t width, int32_t height, int32_t rate)
{
    Stream& v = m_streams[VIDEO];
    v.declared = true;
    v.encode = encode;
    v.fourcc = videoFourcc(encode);
    v.width = width;
    v.height = height;
    // A rate of 0 would leave the stream without a clock.
    v.rate = rate > 0 ? rate : 25;
}

bool CAviPacket::declareAudio(int32_t encode, int32_t sampleRate, int32_t bits, int32_t channels)
{
    const uint16_t tag = waveFormatTag(encode);
    // Tag 0 means no wave format for this codec: the stream stays undeclared and its sound is
    // dropped.
    if (tag == 0) {
        return false;
    }
    Stream& a = m_streams[AUDIO];
    a.declared = true;
    a.encode = encode;
    a.fourcc = tag;
    a.sampleRate = sampleRate > 0 ? sampleRate : 8000;
    // G.711 is 8 bits a sample whatever the record says.
    a.bits = tag == 6 || tag == 7 ? 8 : bits > 0 ? bits : 16;
    a.channels = channels > 0 ? channels : 1;
    return true;
}

uint32_t CAviPacket::blockAlign() const
{
    const Stream& a = m_streams[AUDIO];
    // One sample of every channel: 16-bit stereo gives 4. Fewer than 8 bits would give 0, so the
    // result is raised to 1 because audioUnits divides by it.
    const uint32_t block = static_cast<uint32_t>(a.channels) * static_cast<uint32_t>(a.bits / 8);
    return block != 0 ? block : 1;
}

// AAC is timed in frames, other sound in blocks (one sample of every
// channel).
uint32_t CAviPacket::audioUnits(uint32_t payload) const
{
    return m_streams[AUDIO].fourcc == 0xFF ? 1 : payload / blockAlign();
}

// Once written, the header isn't written again, so a later call with stream info declares nothing.
// Without info the header list goes out with no streams, and the first frames declare them.
int CAviPacket::writeHeader(const SGStreamInfo* info, Memory::CPacket*)
{
    if (m_headerWritten) {
        return SG_OK;
    }
    if (info != nullptr) {
        if (info->hasVideo != 0 && videoFourcc(info->videoEncodeType) != 0) {
            declareVideo(info->videoEncodeType, info->width, info->height, info->frameRate);
        }
        // Sound is declared only beside video, which keeps video as stream 00 and sound as 01, as
        // the chunk names require.
        if (info->hasAudio != 0 && m_streams[VIDEO].declared) {
            declareAudio(info->audioEncodeType, info->samplesPerSec, info->bitsPerSample, info->channels);
        }
    }
    std::vector<uint8_t> head;
    Out o(head);
    o.tag("RIFF");
    // Placeholder for the RIFF size, which closeRiff fills in.
    o.u32(0);
    o.tag("AVI ");
    const std::vector<uint8_t> list = headerList();
    head.insert(head.end(), list.begin(), list.end());
    o.tag("LIST");
    // 4 covers just the movi tag; closeRiff replaces it too.
    o.u32(4);
    o.tag("movi");
    output(head.data(), static_cast<uint32_t>(head.size()), 0);
    m_riffStart = 0;
    m_moviCode = MOVI_POSITION + 8;
    m_end = MOVI_POSITION + 12;
    m_headerWritten = true;
    return SG_OK;
}

int CAviPacket::inputFrame(const SGFrameInfo* frame, void*)
{
    if (frame == nullptr || frame->data == nullptr || frame->length == 0) {
        return SG_BAD_ARGUMENT;
    }
    if (!isSupported(frame)) {
        return SG_REFUSED;
    }
    if (m_full || m_tailWritten) {
        return SG_REFUSED;
    }
    try {
        // A caller that skipped writeHeader gets the header here, before the first chunk.
        if (!m_headerWritten) {
            writeHeader(nullptr, nullptr);
        }
        const int result = frame->frameType == SG_FRAME_VIDEO ? inputVideo(*frame) : inputAudio(*frame);
        // Checked after the frame is written, so a RIFF may pass the limit by that last frame.
        // When closing it fills a super index, no new RIFF is opened and later frames are refused.
        if (result == SG_OK && m_end - m_riffStart > RIFF_LIMIT) {
            closeRiff(true);
            if (!m_full) {
                startExtension();
            }
        }
        return result;
    } catch (const std::bad_alloc&) {
        return SG_NO_MEMORY;
    }
}

int CAviPacket::inputVideo(const SGFrameInfo& frame)
{
    Stream& v = m_streams[VIDEO];
    if (!v.declared) {
        // MJPEG may start with any picture, whatever its subtype.
        if (!isKey(frame.frameSubType) && frame.encodeType != SG_ENC_MJPEG) {
            return SG_OK;  // nothing before the first key frame
        }
        declareVideo(frame.encodeType, frame.width, frame.height, frame.frameRate);
    }
    // A picture of another codec cannot go into this stream.
    if (videoFourcc(frame.encodeType) != v.fourcc) {
        return SG_OK;
    }
    const bool key = isKey(frame.frameSubType);
    // Every picture that is not a key frame, B frames too, is a delta
    // frame to a reader of the standard index.
    writeChunk(VIDEO, frame.data, frame.length, key, !key);
    // One unit is one picture, as the stream header's scale of 1 over the frame rate says.
    v.units += 1;
    v.riffUnits += 1;
    return SG_OK;
}

int CAviPacket::inputAudio(const SGFrameInfo& frame)
{
    if (!m_streams[VIDEO].declared) {
        return SG_OK;  // sound only after the first picture
    }
    Stream& a = m_streams[AUDIO];
    const bool aac = frame.encodeType == SG_ENC_AAC;
    // The 12-bit sync word and two zero layer bits; the mask leaves out the version and CRC bits.
    // 0xF1 and 0xF9 pass, while 0xFB, an MP3 header, gives 0xF2 and fails.
    const bool adts = frame.length >= 7 && frame.data[0] == 0xFF && (frame.data[1] & 0xF6) == 0xF0;
    if (!a.declared) {
        if (aac && !adts) {
            return SG_OK;  // the configuration comes from the ADTS header
        }
        if (!declareAudio(frame.encodeType, frame.samplesPerSec, frame.bitsPerSample, frame.channels)) {
            return SG_OK;
        }
        if (aac) {
            a.config = AdtsToAudioSpecificConfig(&frame);
            a.haveConfig = true;
        }
    }
    // Sound of another format is dropped with success, because the stream header can describe only
    // one.
    if (waveFormatTag(frame.encodeType) != a.fourcc) {
        return SG_OK;
    }
    const uint8_t* payload = frame.data;
    uint32_t length = frame.length;
    if (aac && adts) {
        // 9 bytes when the header carries a CRC.
        const uint32_t header = (frame.data[1] & 1) != 0 ? 7 : 9;
        // A header with no sound behind it would make an empty chunk.
        if (length <= header) {
            return SG_OK;
        }
        payload += header;
        length -= header;
    }
    writeChunk(AUDIO, payload, length, true, false);
    const uint32_t units = audioUnits(length);
    a.units += units;
    a.riffUnits += units;
    return SG_OK;
}

// Chunks are appended at m_end, and m_end moves only after the index entries have taken their
// offsets from it.
void CAviPacket::writeChunk(int stream, const uint8_t* data, uint32_t length, bool key, bool delta)
{
    Stream& s = m_streams[stream];
    uint8_t header[8];
    std::memcpy(header, kChunkId[stream], 4);
    writeU32LE(header + 4, length);
    output(header, 8, m_end);
    output(data, length, m_end + 8);
    // RIFF chunks start at even offsets. The pad byte isn't counted in the chunk's length, only in
    // m_end: 5 bytes of data take 8 + 5 + 1 = 14.
    if ((length & 1) != 0) {
        const uint8_t pad = 0;
        output(&pad, 1, m_end + 8 + length);
    }
    // idx1 and the first-RIFF counts cover only the first RIFF; chunks in an AVIX are found
    // through the standard indexes.
    if (!m_extension) {
        Out o(m_idx1);
        o.tag(kChunkId[stream]);
        o.u32(stream == AUDIO || key ? 0x10 : 0);
        // Counted from the movi tag to the chunk's header, so the first chunk is at 4.
        o.u32(static_cast<uint32_t>(m_end - m_moviCode));
        o.u32(length);
        ++s.firstChunks;
        s.firstBytes += length;
    }
    // The standard index points at the data, past the 8-byte header, so the same first chunk is at
    // 12 here.
    s.index.push_back(static_cast<uint32_t>(m_end + 8 - m_moviCode));
    // The top bit marks a picture that can't be decoded on its own.
    s.index.push_back(length | (stream == VIDEO && delta ? 0x80000000u : 0));
    if (length > s.largest) {
        s.largest = length;
    }
    m_end += 8 + length + (length & 1);
}

// The order matters: standard indexes go in before the movi size is taken, since they are part of
// the list, and idx1 after it, since it lies outside.
void CAviPacket::closeRiff(bool standardIndexes)
{
    for (int k = VIDEO; k <= AUDIO; ++k) {
        Stream& s = m_streams[k];
        if (!standardIndexes) {
            // Without standard indexes the super indexes stay empty, and headerList then leaves
            // out the OpenDML parts.
            s.index.clear();
            continue;
        }
        // A stream with no chunks in this RIFF gets no index and no super index entry.
        if (!s.declared || s.index.empty()) {
            continue;
        }
        const uint32_t entries = static_cast<uint32_t>(s.index.size() / 2);
        m_chunk.clear();
        Out o(m_chunk);
        o.tag(kIndexId[k]);
        // 24 bytes of fixed fields, then an offset and a size for each chunk: 100 chunks give 824.
        o.u32(24 + 8 * entries);
        o.u16(2);
        o.u8(0);
        o.u8(1);
        o.u32(entries);
        o.tag(kChunkId[k]);
        // The base the 32-bit offsets are added to. It is 64-bit, so chunks far into a large file
        // can still be reached.
        o.u64(m_moviCode);
        o.u32(0);
        for (uint32_t word : s.index) {
            o.u32(word);
        }
        output(m_chunk.data(), static_cast<uint32_t>(m_chunk.size()), m_end);
        if (s.super.size() < SUPER_INDEX_ENTRIES) {
            s.super.push_back({m_end, static_cast<uint32_t>(m_chunk.size()), static_cast<uint32_t>(s.riffUnits)});
        }
        // The 62nd entry of either stream makes this the last RIFF, because the next one couldn't
        // be listed.
        if (s.super.size() >= SUPER_INDEX_ENTRIES) {
            m_full = true;
        }
        m_end += m_chunk.size();
        s.index.clear();
        // Starts the next RIFF's duration at 0; units goes on counting for the whole file.
        s.riffUnits = 0;
    }
    uint8_t size[4];
    // The movi list holds the chunks and their standard indexes.
    writeU32LE(size, static_cast<uint32_t>(m_end - m_moviCode));
    // The size field lies just before the movi tag.
    output(size, 4, m_moviCode - 4);
    if (!m_extension) {
        uint8_t header[8] = {'i', 'd', 'x', '1'};
        writeU32LE(header + 4, static_cast<uint32_t>(m_idx1.size()));
        output(header, 8, m_end);
        output(m_idx1.data(), static_cast<uint32_t>(m_idx1.size()), m_end + 8);
        m_end += 8 + m_idx1.size();
        // Swapping with an empty vector gives the memory back, which clear() would not; idx1 isn't
        // needed again.
        std::vector<uint8_t>().swap(m_idx1);
    }
    // The RIFF size leaves out its own 8-byte header.
    writeU32LE(size, static_cast<uint32_t>(m_end - m_riffStart - 8));
    output(size, 4, m_riffStart + 4);
}

// Must follow closeRiff, which still needs the old positions and the old m_extension.
void CAviPacket::startExtension()
{
    m_extension = true;
    m_riffStart = m_end;
    // The movi tag comes after 20 bytes: the RIFF header, its AVIX type and the list header.
    m_moviCode = m_riffStart + 20;
    uint8_t head[24] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', 'X', 'L', 'I', 'S', 'T', 0, 0, 0, 0,
                        'm', 'o', 'v', 'i'};
    // 16 and 4 are the sizes of a RIFF with no chunks, so they are right even if no frame follows.
    writeU32LE(head + 4, 16);
    writeU32LE(head + 16, 4);
    output(head, sizeof(head), m_riffStart);
    m_end = m_riffStart + sizeof(head);
}

int CAviPacket::writeTail(void*, void*)
{
    // Without a header there is no file to finish, and a second call changes nothing.
    if (!m_headerWritten || m_tailWritten) {
        return SG_OK;
    }
    // Set before the work, so a call that runs out of memory isn't repeated and later frames are
    // refused.
    m_tailWritten = true;
    try {
        // A file that stayed in one RIFF is a plain AVI: idx1 only.
        if (!m_full) {
            closeRiff(m_extension);
        }
        const std::vector<uint8_t> list = headerList();
        output(list.data(), static_cast<uint32_t>(list.size()), HEADER_LIST_POSITION);
    } catch (const std::bad_alloc&) {
        return SG_NO_MEMORY;
    }
    return SG_OK;
}

// Builds the list from the current counts: streams not yet declared are left out, and JUNK fills
// their room. The result has the same size before the first frame and at the tail, so it can be
// written over itself.
std::vector<uint8_t> CAviPacket::headerList() const
{
    const Stream& v = m_streams[VIDEO];
    const Stream& a = m_streams[AUDIO];
    const bool odml = !v.super.empty() || !a.super.empty();
    std::vector<uint8_t> bytes;
    bytes.reserve(HEADER_LIST_SIZE);
    Out o(bytes);
    o.tag("LIST");
    o.u32(HEADER_LIST_SIZE - 8);
    o.tag("hdrl");

    o.tag("avih");
    o.u32(56);
    const uint32_t rate = static_cast<uint32_t>(v.rate);
    // The length of a picture in microseconds: 25 a second gives 40000. The rate is 0 only while
    // no video is declared.
    o.u32(rate != 0 ? 1000000 / rate : 0);
    // Average picture size times the rate, worked out in 64 bits because the product can pass 4
    // GiB.
    o.u32(v.firstChunks != 0 ? static_cast<uint32_t>(v.firstBytes * rate / v.firstChunks) : 0);
    o.u32(0);
    o.u32(0x810);
    // Pictures of the first RIFF only; the whole count goes into the stream header and dmlh.
    o.u32(v.firstChunks);
    o.u32(0);
    o.u32((v.declared ? 1 : 0) + (a.declared ? 1 : 0));
    o.u32(v.largest > a.largest ? v.largest : a.largest);
    o.u32(static_cast<uint32_t>(v.width));
    o.u32(static_cast<uint32_t>(v.height));
    o.zeros(16);

    uint32_t strl = 0;
    auto superIndex = [&](const Stream& s, int k) {
        // An unused super index keeps its room as JUNK of the same size, so readers skip it and
        // the layout doesn't change.
        o.tag(s.super.empty() ? "JUNK" : "indx");
        o.u32(SUPER_INDEX_BYTES - 8);
        o.u16(4);
        o.u8(0);
        o.u8(0);
        o.u32(static_cast<uint32_t>(s.super.size()));
        o.tag(kChunkId[k]);
        o.zeros(12);
        for (const SuperEntry& e : s.super) {
            o.u64(e.offset);
            o.u32(e.size);
            o.u32(e.duration);
        }
        // Can't go below zero, because closeRiff stops at 62 entries: 1032 - 32 - 992 leaves 8.
        o.zeros(SUPER_INDEX_BYTES - 32 - 16 * s.super.size());
    };
    auto frameRect = [&] {
        o.u16(0);
        o.u16(0);
        o.u16(static_cast<uint16_t>(v.width));
        o.u16(static_cast<uint16_t>(v.height));
    };
    if (v.declared) {
        o.tag("LIST");
        o.u32(VIDEO_STRL_BYTES - 8);
        o.tag("strl");
        o.tag("strh");
        o.u32(56);
        o.tag("vids");
        o.u32(v.fourcc);
        o.u32(0);
        o.u16(0);
        o.u16(0);
        o.u32(0);
        o.u32(1);
        o.u32(rate);
        o.u32(0);
        o.u32(static_cast<uint32_t>(v.units));
        o.u32(v.largest != 0 ? v.largest : VIDEO_BUFFER_DEFAULT);
        o.u32(0xFFFFFFFF);
        o.u32(0);
        frameRect();
        o.tag("strf");
        o.u32(40);
        o.u32(40);
        o.u32(static_cast<uint32_t>(v.width));
        o.u32(static_cast<uint32_t>(v.height));
        o.u16(1);
        o.u16(24);
        o.u32(v.fourcc);
        o.u32(static_cast<uint32_t>(v.width) * static_cast<uint32_t>(v.height) * 3);
        o.zeros(16);
        superIndex(v, VIDEO);
        strl += VIDEO_STRL_BYTES;
    }
    if (a.declared) {
        const bool aac = a.fourcc == 0xFF;
        // The two configuration bytes lengthen strf and the strl around it, and strl below counts
        // them so the filler shrinks by the same amount.
        const uint32_t extra = aac && a.haveConfig ? 2 : 0;
        const uint32_t block = blockAlign();
        const bool linear = a.fourcc == 1 || a.fourcc == 6 || a.fourcc == 7;
        o.tag("LIST");
        o.u32(AUDIO_STRL_BYTES - 8 + extra);
        o.tag("strl");
        o.tag("strh");
        o.u32(56);
        o.tag("auds");
        o.u32(1);
        o.u32(0);
        o.u16(0);
        o.u16(0);
        o.u32(0);
        // Readers time sound in blocks of nBlockAlign bytes: the scale and
        // the sample size are one block, so PCM and G.711 of any channel
        // count and sample size keep their true clock.
        o.u32(aac ? 1024 : block);
        // Rate over scale is units a second: 16-bit mono at 16000 Hz gives 32000 over 2, and AAC
        // at 48000 Hz gives 48000 over 1024, about 46.9 frames.
        o.u32(aac ? static_cast<uint32_t>(a.sampleRate) : linear ? static_cast<uint32_t>(a.sampleRate) * block : 0);
        o.u32(0);
        // Must be in the units audioUnits counts: 640 bytes of 16-bit mono are 320.
        o.u32(static_cast<uint32_t>(a.units));
        o.u32(a.largest != 0 ? a.largest : AUDIO_BUFFER_DEFAULT);
        o.u32(0xFFFFFFFF);
        o.u32(aac ? 0 : block);
        frameRect();
        o.tag("strf");
        o.u32(18 + extra);
        o.u16(static_cast<uint16_t>(a.fourcc));
        o.u16(static_cast<uint16_t>(a.channels));
        o.u32(static_cast<uint32_t>(a.sampleRate));
        o.u32(static_cast<uint32_t>(a.sampleRate) * block);
        o.u16(static_cast<uint16_t>(aac ? a.channels * 768 : block));
        o.u16(static_cast<uint16_t>(a.bits));
        o.u16(static_cast<uint16_t>(extra));
        if (extra != 0) {
            // High byte first, unlike the little-endian fields around it, because
            // AudioSpecificConfig is a big-endian bit string.
            o.u8(static_cast<uint8_t>(a.config >> 8));
            o.u8(static_cast<uint8_t>(a.config));
        }
        superIndex(a, AUDIO);
        strl += AUDIO_STRL_BYTES + extra;
    }
    if (odml) {
        o.tag("LIST");
        o.u32(ODML_BYTES - 8);
        o.tag("odml");
        o.tag("dmlh");
        o.u32(248);
        uint32_t total = 0;
        // Each entry holds one RIFF's pictures, and their sum is the length of the whole file.
        for (const SuperEntry& e : v.super) {
            total += e.duration;
        }
        o.u32(total);
        o.zeros(244);
    }
    o.tag("JUNK");
    // 4104 less 12 for the list header, 64 for avih and 8 for this chunk's own header is 4020;
    // streams and odml come off that. Video and mono PCM in one RIFF leave 4020 - 1156 - 1134 =
    // 1730.
    o.u32(4020 - strl - (odml ? uint32_t(ODML_BYTES) : 0u));
    o.zeros(HEADER_LIST_SIZE - o.size());
    return bytes;
}

namespace {

CPackage* makeAvi(int packageType, const SGPackageCallbacks* callbacks)
{
    // Returns null when there is no memory, instead of throwing to the caller.
    return new (std::nothrow) CAviPacket(packageType, callbacks);
}

}  // namespace

void registerAviPackager() { setPackageCreator(PACKAGER_AVI, makeAvi); }

}  // namespace StreamPackage
}  // namespace Korvex
