/*
 * Reads ASF files: it builds an index of the media objects in them and gives single frames back by
 * number. ParseFile checks the header, lets ParseHeader take the stream descriptions, then walks
 * the fixed-size packets; ParseAsfPacket splits a packet into payload records, OnPayload gathers
 * them per stream, and Emit indexes and reports a completed object. Only file positions are kept,
 * so GetFrameByIndexInfo reads the bytes again through a file handle of its own. The fragment and
 * camera tables run in step with the index, and m_mutex guards them together with the read buffer.
 * Lookups find nothing until ParseFile has added entries.
 */
#include "streamparser/asf_file.h"

#include <cctype>
#include <cstring>
#include <new>

#include "streamparser/parser_helpers.h"
#include "streamparser/sp_result.h"
#include "streamparser/vendor_streams.h"

namespace Korvex {
namespace StreamParser {

namespace {

// The GUIDs stand in the byte order of the file, so objects are recognised with a plain 16-byte
// memcmp.
const uint8_t kAsfHeaderGuid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const uint8_t kAsfDataGuid[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                               0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const uint8_t kAsfFilePropertiesGuid[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                         0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
const uint8_t kAsfStreamPropertiesGuid[16] = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                           0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
const uint8_t kAsfVideoMediaGuid[16] = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11,
                                     0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
const uint8_t kAsfAudioMediaGuid[16] = {0x40, 0x9E, 0x69, 0xF8, 0x4D, 0x5B, 0xCF, 0x11,
                                     0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};

// Packets are read this many at a time.
const uint32_t kAsfReadBlock = 1 << 20;
// Larger packets than this are not ASF as any writer makes it.
const uint32_t kAsfMaxPacketSize = 1 << 16;

// The little-endian readers put values together byte by byte, so they work at odd addresses and on
// hosts of either byte order. The wider ones cast before shifting, which keeps a high half of
// 0x8000 or more out of the sign bit. They check no bounds; the caller must have done so.
uint16_t AsfLe16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t AsfLe32(const uint8_t* p) { return AsfLe16(p) | uint32_t(AsfLe16(p + 2)) << 16; }
uint64_t AsfLe64(const uint8_t* p) { return AsfLe32(p) | uint64_t(AsfLe32(p + 4)) << 32; }

// Bounded reading of a packet's fields.
class AsfReader {
public:
    // Borrows the bytes and owns nothing. The end is an offset from p, not a count of bytes left.
    AsfReader(const uint8_t* p, uint32_t end) : m_p(p), m_end(end) {}
    bool ok() const { return m_ok; }
    uint32_t at() const { return m_at; }
    // Moves the limit once the padding is known; offsets already handed out by at() stay valid.
    void setEnd(uint32_t end) { m_end = end; }
    uint32_t end() const { return m_end; }
    // Take advances first, so the value lies just behind m_at. A failed read gives 0, which is
    // also a legal value, so only ok() tells the two apart.
    uint32_t u8() { return Take(1) ? m_p[m_at - 1] : 0; }
    uint32_t u16() { return Take(2) ? AsfLe16(m_p + m_at - 2) : 0; }
    uint32_t u32() { return Take(4) ? AsfLe32(m_p + m_at - 4) : 0; }
    // A field of length type 0 (absent), 1 (byte), 2 (word) or 3 (dword).
    uint32_t byType(uint32_t type) { return type == 1 ? u8() : type == 2 ? u16() : type == 3 ? u32() : 0; }
    bool skip(uint32_t n) { return Take(n); }

private:
    // Failure is sticky: after one field that does not fit, later reads fail too, so a caller can
    // read several fields and test ok() once. The room is computed by subtraction because m_at + n
    // could wrap with an n taken from the file. With end 100 and m_at 98, Take(4) finds 4 > 2,
    // fails and leaves m_at at 98.
    bool Take(uint32_t n)
    {
        if (!m_ok || m_at > m_end || n > m_end - m_at) {
            m_ok = false;
            return false;
        }
        m_at += n;
        return true;
    }
    const uint8_t* m_p;
    uint32_t m_end;
    uint32_t m_at = 0;
    bool m_ok = true;
};

// Ignores letter case and reads exactly four bytes. Unknown codes give 0 and the stream is still
// indexed; 130 and 131 send a stream down the camera paths of Emit and GetFrameByIndexInfo.
int32_t AsfFourccToEncodeType(const uint8_t* fourcc)
{
    char c[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        c[i] = static_cast<char>(std::toupper(fourcc[i]));
    }
    static const struct {
        const char* code;
        int32_t encode;
    } kTable[] = {{"X264", 4}, {"H264", 4}, {"MP4S", 1}, {"M4S2", 1}, {"MCM4", 1}, {"MP43", 39}, {"MP42", 38},
                  {"WMV1", 40}, {"WMV2", 41}, {"HKH4", 130}, {"N264", 131}, {"MJPG", 3}, {"H265", 12}};
    for (const auto& e : kTable) {
        if (std::memcmp(c, e.code, 4) == 0) {
            return e.encode;
        }
    }
    return 0;
}

bool AsfHasStartCode(const std::vector<uint8_t>& b)
{
    // Accepts both the 00 00 01 and the 00 00 00 01 form; four bytes are demanded for either.
    return b.size() >= 4 && b[0] == 0 && b[1] == 0 && (b[2] == 1 || (b[2] == 0 && b[3] == 1));
}

// An SPS among the first start-coded units of an H.264 frame.
bool AsfHasSps(const std::vector<uint8_t>& b)
{
    // Only the first 256 bytes are searched, and the byte after the start code must lie among
    // them. The low five bits of that byte are the unit type, so 0x67 gives 7, an SPS. A four-byte
    // start code is matched from its second zero.
    const size_t window = b.size() < 256 ? b.size() : 256;
    for (size_t i = 0; i + 3 < window; ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] & 0x1F) == 7) {
            return true;
        }
    }
    return false;
}

// Keeps what the PS demultiplexer reports for one frame; the bodies stay
// valid until its next call.
class AsfPsReports : public IIndexCallBack {
public:
    int32_t OnIndex(SPIndexInfo* index, SPFrameInfo* frame) override
    {
        // Copies the records but not the bytes they point to. An allocation failure is caught here
        // so that it does not travel through the demultiplexer; the report is then left out.
        if (index != nullptr && frame != nullptr) {
            try {
                reports.push_back({*index, *frame});
            } catch (const std::bad_alloc&) {
            }
        }
        return 0;
    }
    int32_t OnFileInfo(SPFileInfo*) override { return 0; }
    struct Report {
        SPIndexInfo index;
        SPFrameInfo frame;
    };
    std::vector<Report> reports;
};

// Bytes of a program-stream picture up to the end of its first stream map
// (cut at the picture's end); 0 without a map.
int32_t AsfStreamMapEnd(const uint8_t* p, int32_t length)
{
    for (int32_t i = 0; i + 3 < length; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0xBC) {
            // The map's two length bytes are cut off, so the whole picture counts as map.
            if (i + 6 > length) {
                return length;
            }
            // The length field counts what follows the six bytes of start code and length. A map
            // at offset 14 with the length bytes 00 12 ends at 14 + 6 + 18 = 38.
            const int64_t end = int64_t(i) + 6 + (int32_t(p[i + 4]) << 8 | p[i + 5]);
            return end < length ? static_cast<int32_t>(end) : length;
        }
    }
    return 0;
}

// One picture through a fresh demultiplexer (kept in *demux: the bodies
// reported are its copies), after the start of the map picture when there
// is one; the frames inside go to reports.
bool AsfDemuxPicture(const uint8_t* mapStart, int32_t mapLength, const SPIndexInfo& index, const SPFrameInfo& frame,
                     std::unique_ptr<CZevPsStream>* demux, AsfPsReports* reports)
{
    // Replacing the demultiplexer frees the copies of the one before, so bodies reported through
    // the same pointer by an earlier call end here. Starting fresh makes the result depend only on
    // the map and the picture, so indexing and later reading can give the same frames.
    demux->reset(new (std::nothrow) CZevPsStream);
    if (!*demux) {
        return false;
    }
    // The map bytes go in first, and whatever they yield is thrown away; they only teach the
    // demultiplexer which streams the picture holds.
    if (mapStart != nullptr && mapLength > 0) {
        AsfPsReports ignored;
        SPIndexInfo i = index;
        SPFrameInfo f = frame;
        f.frame = mapStart;
        f.frameLength = mapLength;
        (*demux)->DemuxIndexedFrame(&i, &f, &ignored);
    }
    SPIndexInfo i = index;
    SPFrameInfo f = frame;
    (*demux)->DemuxIndexedFrame(&i, &f, reports);
    // A picture that yields no frame counts as failed.
    return !reports->reports.empty();
}

const int32_t kEncodeCameraPrivate = 130;  // "HKH4": private header or PS inside
const int32_t kEncodeCameraNal = 131;      // "N264": NAL units behind their lengths

// Meant for values that are not negative. 1000 / 40 gives 25, 1000 / 33 = 30.3 gives 30, and 1000
// / 67 = 14.9 gives 15.
int32_t AsfRoundHalfUp(double x)
{
    const int32_t whole = static_cast<int32_t>(x);
    return x - whole >= 0.5 ? whole + 1 : whole;
}

}  // namespace

// Appends to payloads without clearing it. A false result can still leave good entries there,
// namely those read before the damaged spot. position is the packet's offset in the file, which
// makes the payload positions absolute.
bool ParseAsfPacket(const uint8_t* packet, uint32_t size, int64_t position, std::vector<ASFPayloadInfo>* payloads)
{
    if (packet == nullptr || payloads == nullptr || size == 0) {
        return false;
    }
    AsfReader r(packet, size);
    const uint32_t first = r.u8();
    // A set top bit marks error correction data in front: 0x82 means that two bytes follow and are
    // skipped. Without that bit the byte already belongs to the length flags, so the reader starts
    // again at offset 0.
    if ((first & 0x80) != 0) {
        // Error correction data: its length in the low bits (length type 0).
        if (((first >> 5) & 3) == 0 && !r.skip(first & 0x0F)) {
            return false;
        }
    } else {
        r = AsfReader(packet, size);  // that byte is the length type flags
    }
    // Bit 0 says several payloads; bits 1-2, 3-4 and 5-6 give the length types of the sequence,
    // padding and packet length fields. For example, 0x09 means several payloads, a one-byte
    // padding field, and neither of the other two. The fields must be read in the order below,
    // since each one's place depends on the sizes of those before it.
    const uint32_t lengthFlags = r.u8();
    // Gives the length types used in each payload header: bits 0-1 replicated data length, 2-3
    // offset into the object, 4-5 object number. With 0x5D these are a byte, a dword and a byte.
    const uint32_t propertyFlags = r.u8();
    const uint32_t packetLength = r.byType((lengthFlags >> 5) & 3);
    r.byType((lengthFlags >> 1) & 3);  // sequence
    const uint32_t paddingField = r.byType((lengthFlags >> 3) & 3);
    r.u32();  // send time
    r.u16();  // duration
    if (!r.ok()) {
        return false;
    }
    // A packet shorter than the fixed size says so; the padding ends it, or
    // (as some writers count it) lies behind the stated length.
    uint32_t end = size;
    uint32_t padding = paddingField;
    if (packetLength != 0 && packetLength <= size) {
        end = packetLength;
        // With size 3200, a stated length of 3000 and padding of 200 the sum is the full size, so
        // the padding lies behind the stated length and the payloads end at 3000. With padding of
        // 100 it lies inside, and they end at 2900. The sum is taken in 64 bits so that it cannot
        // wrap.
        if (uint64_t(packetLength) + padding == size) {
            padding = 0;
        }
    }
    // The first test must come first: with end below the read position the subtraction would wrap
    // and let any padding pass.
    if (end < r.at() || padding > end - r.at()) {
        return false;
    }
    end -= padding;
    // From here a payload length that would reach into the padding fails in the reader.
    r.setEnd(end);
    const bool multiple = (lengthFlags & 1) != 0;
    uint32_t count = 1;
    uint32_t payloadLengthType = 0;
    if (multiple) {
        // The low six bits count the payloads and the top two give the type of their length
        // fields: 0x82 is two payloads with word lengths.
        const uint32_t flags = r.u8();
        count = flags & 0x3F;
        payloadLengthType = flags >> 6;
    }
    for (uint32_t i = 0; i < count && r.ok(); ++i) {
        ASFPayloadInfo p;
        std::memset(&p, 0, sizeof(p));
        const uint32_t stream = r.u8();
        p.streamNumber = stream & 0x7F;
        p.keyFrame = stream >> 7;
        p.mediaObjectNumber = r.byType((propertyFlags >> 4) & 3);
        p.offsetIntoMediaObject = r.byType((propertyFlags >> 2) & 3);
        const uint32_t replicated = r.byType(propertyFlags & 3);
        // A replicated length of 1 marks compressed payloads. The packet is given up at that
        // point, but payloads listed before it stay.
        if (!r.ok() || replicated == 1) {
            return r.ok();  // compressed payloads are not taken
        }
        if (replicated < 8) {
            return false;  // no object size or time: broken
        }
        const uint32_t replicatedAt = r.at();
        if (!r.skip(replicated)) {
            return false;
        }
        // Read straight from the packet; skip has proved that the replicated bytes are there, and
        // the test for 8 covers both fields.
        p.mediaObjectSize = AsfLe32(packet + replicatedAt);
        p.presentationTime = AsfLe32(packet + replicatedAt + 4);
        // A payload without a length field of its own runs to the end of the payload area, that is
        // up to the padding.
        uint32_t length = r.end() - r.at();
        if (multiple && payloadLengthType != 0) {
            length = r.byType(payloadLengthType);
        }
        // Taken after the length field has been read, so it is the offset of the first data byte.
        const uint32_t at = r.at();
        if (!r.ok() || !r.skip(length)) {
            return false;
        }
        p.position = position + at;
        p.payloadLength = length;
        payloads->push_back(p);
    }
    return r.ok();
}

CASFFile::~CASFFile()
{
    // Closing happens under the mutex that lookups hold while they read from this file.
    CSPAutoMutexLock lock(&m_mutex);
    if (m_ownFile) {
        m_ownFile->Close();
    }
}

// Walks the objects of a header that is wholly in memory and fills the stream fields. The first
// object starts at 30, behind the header object's own GUID, size, count and reserved bytes. An
// object of no interest is stepped over by its size.
int CASFFile::ParseHeader(const uint8_t* header, uint32_t length)
{
    for (uint32_t at = 30; at + 24 <= length;) {
        const uint8_t* object = header + at;
        const uint64_t size = AsfLe64(object + 16);
        // The size includes the object's 24 leading bytes, so a smaller one is damaged, and a zero
        // would keep the loop in place for ever. What was read before the break still counts.
        if (size < 24 || size > length - at) {
            break;
        }
        if (std::memcmp(object, kAsfFilePropertiesGuid, 16) == 0 && size >= 104) {
            m_preroll = AsfLe64(object + 80);
            m_packetSize = AsfLe32(object + 92);
        } else if (std::memcmp(object, kAsfStreamPropertiesGuid, 16) == 0 && size >= 78) {
            // The type-specific data starts at byte 78 and its length stands at 64. Both lengths
            // come from the file and are added in 64 bits, so that two large values cannot wrap
            // past the test; an object that fails is skipped and the walk goes on.
            const uint32_t typeLength = AsfLe32(object + 64);
            const uint32_t correctionLength = AsfLe32(object + 68);
            const int32_t stream = AsfLe16(object + 72) & 0x7F;
            const uint8_t* data = object + 78;
            if (uint64_t(typeLength) + correctionLength > size - 78) {
                at += static_cast<uint32_t>(size);
                continue;
            }
            if (std::memcmp(object + 24, kAsfVideoMediaGuid, 16) == 0 && typeLength >= 51) {
                // Eleven bytes stand before a 40-byte bitmap header, hence the minimum of 51.
                // Width, height and codec code lie 4, 8 and 16 bytes into that header, and what
                // follows byte 51 is codec data.
                m_videoStream = stream;
                m_width = static_cast<int32_t>(AsfLe32(data + 11 + 4));
                m_height = static_cast<int32_t>(AsfLe32(data + 11 + 8));
                m_videoEncode = AsfFourccToEncodeType(data + 11 + 16);
                if (typeLength > 51 && m_codecPrivate.empty()) {
                    m_codecPrivate.assign(data + 51, data + typeLength);
                }
            } else if (std::memcmp(object + 24, kAsfAudioMediaGuid, 16) == 0 && typeLength >= 18) {
                // The data is a wave format header: tag at 0, channels at 2, sample rate at 4,
                // bytes per second at 8, bits per sample at 14.
                m_audioStream = stream;
                m_formatTag = AsfLe16(data);
                m_channels = AsfLe16(data + 2);
                m_sampleRate = static_cast<int32_t>(AsfLe32(data + 4));
                m_bytesPerSecond = AsfLe32(data + 8);
                m_bitsPerSample = AsfLe16(data + 14);
            }
        }
        at += static_cast<uint32_t>(size);
    }
    // ParseFile divides by the packet size, so zero must not pass. The upper limit of 65536 means
    // that a read block holds at least 16 packets.
    return m_packetSize != 0 && m_packetSize <= kAsfMaxPacketSize ? SP_OK : SP_ERR_FORMAT;
}

// Runs the whole walk in the calling thread and calls back from inside it. Errors in the headers
// end it with a code; once the packets are reached the result is SP_OK, even when a read fails or
// m_stop ends the walk early.
int32_t CASFFile::ParseFile(CSPSmartPtr<IFileManipulate> file, IIndexCallBack* callback)
{
    if (!file) {
        return SP_ERR_ARGUMENT;
    }
    m_callback = callback;
    m_fileLength = file->GetSize();
    {
        // A second handle is opened from the path because frames are read in the middle of the
        // walk and after this call has returned. It has a read position of its own, so those reads
        // do not move the one used here.
        CSPSmartPtr<IFileManipulate> own = CreateFileManipulate(file->GetPath(), 0);
        if (!own || !own->IsOpen()) {
            return SP_ERR_OPEN;
        }
        CSPAutoMutexLock lock(&m_mutex);
        m_ownFile = own;
    }
    uint8_t head[30];
    if (!file->Seek(0, 0) || file->Read(head, 30) != 30 || std::memcmp(head, kAsfHeaderGuid, 16) != 0) {
        return SP_ERR_FORMAT;
    }
    // The header is read whole, so its size must be plausible first.
    const uint64_t headerSize = AsfLe64(head + 16);
    // At least 30 is needed because 30 bytes are copied into the buffer below and headerSize - 30
    // must not wrap. The upper limits keep a damaged size from causing a huge allocation.
    if (headerSize < 30 || headerSize > static_cast<uint64_t>(m_fileLength) ||
        headerSize > static_cast<uint64_t>(kMaxHeaderSize)) {
        return SP_ERR_FORMAT;
    }
    std::vector<uint8_t> header;
    std::vector<uint8_t> block;
    try {
        header.resize(headerSize);
        block.resize(kAsfReadBlock);
        m_buffer.reserve(0x4000);
    } catch (const std::bad_alloc&) {
        return SP_ERR_MEMORY;
    }
    std::memcpy(header.data(), head, 30);
    // Continues from the 30 bytes already read. That leaves the position at the end of the header,
    // where the next read expects the data object.
    if (file->Read(header.data() + 30, static_cast<int64_t>(headerSize - 30)) != static_cast<int64_t>(headerSize - 30)) {
        return SP_ERR_FORMAT;
    }
    if (ParseHeader(header.data(), static_cast<uint32_t>(headerSize)) != SP_OK) {
        return SP_ERR_FORMAT;
    }
    uint8_t data[50];
    if (file->Read(data, 50) != 50 || std::memcmp(data, kAsfDataGuid, 16) != 0) {
        return SP_ERR_FORMAT;
    }
    const int64_t dataStart = static_cast<int64_t>(headerSize);
    const uint64_t dataSize = AsfLe64(data + 16);
    int64_t dataEnd = m_fileLength;
    // The stored size counts from the start of the data object, including its 50 leading bytes. A
    // size that is too small or runs past the file is ignored and the walk goes to the end of the
    // file. With a 5000-byte header and a stored size of 900050, the data ends at 905050.
    if (dataSize >= 50 && dataSize <= static_cast<uint64_t>(m_fileLength - dataStart)) {
        dataEnd = dataStart + static_cast<int64_t>(dataSize);
    }
    // Packets back to back at the fixed size: a damaged one costs only
    // itself, and the walk ends at the data's end.
    const uint32_t perBlock = kAsfReadBlock / m_packetSize;
    int64_t position = dataStart + 50;
    std::vector<ASFPayloadInfo> payloads;
    // A last packet that is cut short is not read. m_stop is tested here and before each packet,
    // so a stop takes effect within one packet.
    while (!m_stop && position + m_packetSize <= dataEnd) {
        const int64_t whole = (dataEnd - position) / m_packetSize;
        const uint32_t packets = whole < perBlock ? static_cast<uint32_t>(whole) : perBlock;
        const int64_t want = int64_t(packets) * m_packetSize;
        if (!file->Seek(position, 0) || file->Read(block.data(), want) != want) {
            break;
        }
        for (uint32_t k = 0; k < packets && !m_stop; ++k) {
            payloads.clear();
            const int64_t at = position + int64_t(k) * m_packetSize;
            // The result is not needed: payloads listed before a damaged spot are used, and the
            // next packet starts at its fixed place anyway.
            ParseAsfPacket(block.data() + size_t(k) * m_packetSize, m_packetSize, at, &payloads);
            for (const ASFPayloadInfo& p : payloads) {
                OnPayload(p);
            }
        }
        position += want;
        if (m_fileLength > 0) {
            m_progress = static_cast<int32_t>(static_cast<double>(position) * 100.0 / static_cast<double>(m_fileLength));
        }
    }
    m_progress = 100;
    if (m_callback != nullptr) {
        SPFileInfo info;
        std::memset(&info, 0, sizeof(info));
        info.fileLength = static_cast<uint32_t>(m_fileLength);
        info.frameCount = static_cast<uint32_t>(m_videoCount + m_audioCount);
        info.videoCount = static_cast<uint32_t>(m_videoCount);
        info.audioCount = static_cast<uint32_t>(m_audioCount);
        info.keyFrameCount = static_cast<uint32_t>(m_keyCount);
        info.maxFrameLength = m_largest;
        // Whole seconds at the last measured rate, so 750 pictures at 25 give 30; 0 when no rate
        // was measured.
        info.duration = m_rate > 0 ? static_cast<uint32_t>(m_videoCount / m_rate) : 0;
        m_callback->OnFileInfo(&info);
    }
    return SP_OK;
}

// Joins payloads into objects by noting where the pieces lie; no bytes are read until the object
// is complete. Each stream has its own pending object, so interleaved audio and video do not
// disturb each other.
void CASFFile::OnPayload(const ASFPayloadInfo& p)
{
    const int32_t stream = static_cast<int32_t>(p.streamNumber);
    // Payloads of streams the header does not describe are left out.
    if (stream != m_videoStream && stream != m_audioStream) {
        return;
    }
    Pending& pending = m_pending[stream];
    // The field may be a byte, a word or a dword in the file. Stored and compared numbers are both
    // cut to 8 bits.
    const uint8_t number = static_cast<uint8_t>(p.mediaObjectNumber);
    if (p.offsetIntoMediaObject == 0) {
        // A new object: what is left of the one before was not complete.
        pending = Pending();
        pending.active = true;
        pending.objectNumber = number;
        pending.objectSize = p.mediaObjectSize;
        pending.time = p.presentationTime;
        pending.key = p.keyFrame != 0;
    } else if (!pending.active || pending.objectNumber != number || pending.gathered != p.offsetIntoMediaObject) {
        // Pieces must arrive in order and without gaps. An object of 5000 bytes may come as 3000
        // at offset 0 and 2000 at offset 3000; a second piece at any other offset loses it. Its
        // remaining pieces are then ignored until one with offset 0 starts a new object.
        pending.active = false;  // a piece missing: the object is lost
        return;
    }
    try {
        pending.fragments.push_back({p.position, p.payloadLength});
    } catch (const std::bad_alloc&) {
        pending.active = false;
        return;
    }
    pending.gathered += p.payloadLength;
    // An object that overshoots its stated size is dropped, and so is an empty one, because Emit
    // needs bytes to read.
    if (pending.gathered >= pending.objectSize) {
        if (pending.gathered == pending.objectSize && pending.gathered != 0) {
            Emit(static_cast<uint32_t>(stream), pending);
        }
        pending.active = false;
    }
}

// Fills the records, reads the bytes, takes camera payloads apart, stores the entry and then
// reports it. Storing comes last but one, so that a picture which fails to open leaves no entry
// behind. The entry's place in m_frames and m_camera is the number under which lookups ask for it.
int CASFFile::Emit(uint32_t stream, Pending& pending)
{
    SPIndexInfo index;
    SPFrameInfo frame;
    std::memset(&index, 0, sizeof(index));
    std::memset(&frame, 0, sizeof(frame));
    // Only the place of the first piece. A frame of several pieces is not contiguous in the file,
    // so its bytes must be read through the fragment list.
    index.frameOffset = pending.fragments.front().position;
    index.bodyOffset = index.frameOffset;
    frame.frameLength = static_cast<int32_t>(pending.gathered);
    frame.bodyLength = frame.frameLength;
    // Presentation times count the preroll; frames start at 0.
    frame.timeStamp = pending.time >= m_preroll ? static_cast<uint32_t>(pending.time - m_preroll) : 0;
    frame.streamType = 9;
    if (static_cast<int32_t>(stream) == m_videoStream) {
        frame.frameType = SP_FRAME_VIDEO;
        // 0 means key frame here, and ReadFrame tests for that value when it decides about
        // parameter sets.
        frame.frameSubType = pending.key ? 0 : 1;
        frame.encodeType = static_cast<uint32_t>(m_videoEncode);
        frame.width = m_width;
        frame.height = m_height;
        // The rate comes from the gap to the picture before: 40 ms gives 25. Equal or backward
        // times leave it as it was, and a gap above 2000 ms rounds to 0, in which case 25 is
        // reported below.
        if (m_haveVideoTime && pending.time > m_lastVideoTime) {
            m_rate = AsfRoundHalfUp(1000.0 / static_cast<double>(pending.time - m_lastVideoTime));
        }
        m_lastVideoTime = pending.time;
        m_haveVideoTime = true;
        frame.frameRate = m_rate > 0 ? m_rate : 25;
        frame.frameSeq = ++m_videoCount;
        m_keyCount += pending.key ? 1 : 0;
        if (pending.gathered > m_largest) {
            m_largest = pending.gathered;
        }
    } else {
        frame.frameType = SP_FRAME_AUDIO;
        frame.encodeType = static_cast<uint32_t>(WaveFormatTagToEncodeType(m_formatTag));
        frame.channels = m_channels;
        frame.samplesPerSec = m_sampleRate;
        frame.bitsPerSecond = m_bytesPerSecond * 8;
        int32_t bits = m_sampleRate > 0 && frame.bitsPerSecond > 0
                           ? static_cast<int32_t>(frame.bitsPerSecond / static_cast<uint32_t>(m_sampleRate))
                           : m_bitsPerSample;
        // Bit rate divided by sample rate comes first: 8000 bytes a second at 8000 Hz is 64000 /
        // 8000 = 8. At low bit rates the division gives 0, as with 32000 / 44100; then the
        // header's value is taken, and 16 if that is 0 too.
        frame.bitsPerSample = bits != 0 ? bits : m_bitsPerSample != 0 ? m_bitsPerSample : 16;
        frame.frameSeq = ++m_audioCount;
    }
    const bool camera = static_cast<int32_t>(stream) == m_videoStream &&
                        (m_videoEncode == kEncodeCameraPrivate || m_videoEncode == kEncodeCameraNal);
    // A camera picture that is dropped takes no number and is not counted.
    auto drop = [this, &pending](int result) {
        --m_videoCount;
        m_keyCount -= pending.key ? 1 : 0;
        return result;
    };
    int32_t kind = kPayloadPlain;
    {
        CSPAutoMutexLock lock(&m_mutex);
        // Ends the copies made for the frame before, so bytes passed to the callback last only
        // until the next object is emitted.
        m_parseCopies.FreeAll();
        const uint8_t* bytes = nullptr;
        int32_t length = 0;
        bool read = false;
        // The -1 marks indexing, the only mode in which ReadFrame may learn parameter sets. A
        // plain frame that cannot be read is still indexed, with its gathered length and null
        // bytes.
        if (ReadFrame(pending.fragments, frame, -1, &bytes, &length) == SP_OK) {
            // The bytes are copied because they lie in m_buffer, which the next ReadFrame
            // overwrites, possibly for a lookup. The length is taken over as well, since ReadFrame
            // may have put headers in front.
            const uint8_t* copy = m_parseCopies.CopyAndKeep(bytes, length);
            if (copy != nullptr) {
                frame.frame = copy;
                frame.body = copy;
                frame.frameLength = length;
                frame.bodyLength = length;
                read = true;
            }
        }
        if (camera) {
            // The kind is learnt from the first frame that has data; until
            // then frames are taken as they stand.
            if (m_payloadKind == kPayloadUndecided && read) {
                if (m_videoEncode == kEncodeCameraNal) {
                    m_payloadKind = kPayloadNal;
                } else {
                    // The probe's answers serve as the payload kinds themselves. Any other first
                    // four bytes leave the kind undecided, and the next frame is probed; once
                    // decided, the kind holds for the rest of the stream.
                    const int probed = length >= 4 ? DetectZevFrameKind(frame.frame) : 0;
                    m_payloadKind = probed == 144 || probed == 145 ? probed : kPayloadUndecided;
                }
            }
            kind = m_payloadKind;
            if (kind != kPayloadUndecided && !read) {
                return drop(SP_ERR_READ);  // nothing to take the frame apart from
            }
            if ((kind == kPayloadPrivate || kind == kPayloadNal) && !RewriteVendorFrame(kind, &frame, &m_parseCopies)) {
                return drop(SP_ERR_FORMAT);  // a damaged payload costs its frame only
            }
        }
    }
    AsfPsReports ps;
    std::vector<uint8_t> mapStart;
    // The number this entry will get, as entries are only appended, and only here.
    const int32_t self = static_cast<int32_t>(m_frames.size());
    int32_t mapOf = -1;
    if (kind == kPayloadPs) {
        index.indexNumber = self;
        const int32_t mapEnd = AsfStreamMapEnd(frame.frame, frame.frameLength);
        // The entry whose stream map this picture needs: itself, the last one that had a map, or
        // -1 when none has come yet. If picture 0 has a map and 1 to 24 have none, they all refer
        // to 0, and a lookup can then open any of them on its own.
        mapOf = mapEnd > 0 ? self : m_psLastMap;
        const bool own = mapOf == self || mapOf < 0;
        if (!AsfDemuxPicture(own ? nullptr : m_psMapStart.data(), own ? 0 : static_cast<int32_t>(m_psMapStart.size()),
                             index, frame, &m_psIndexing, &ps)) {
            return drop(SP_ERR_FORMAT);  // a damaged payload costs its picture only
        }
        if (mapEnd > 0) {
            try {
                mapStart.assign(frame.frame, frame.frame + mapEnd);
            } catch (const std::bad_alloc&) {
                return SP_ERR_MEMORY;
            }
        }
    }
    const int32_t lastMap = m_psLastMap;
    {
        CSPAutoMutexLock lock(&m_mutex);
        try {
            // Stored before the index entry is added, so that an entry which a lookup can find
            // already has its fragments.
            m_frames.push_back(pending.fragments);
            // The last field notes whether parameter sets were known at this point. A lookup hands
            // it back to ReadFrame, so sets learnt from a later frame do not change what an
            // earlier one reads as.
            m_camera.push_back({kind, mapOf, !m_parameterSets.empty()});
        } catch (const std::bad_alloc&) {
            // When only the second append failed, the first is taken back; the two tables must
            // keep the same length because one number indexes both.
            if (m_frames.size() > m_camera.size()) {
                m_frames.pop_back();
            }
            return SP_ERR_MEMORY;
        }
        if (kind == kPayloadPs) {
            m_psLastMap = mapOf;
        }
    }
    const int32_t added = m_index.AddIndex(&index, &frame);
    if (added != SP_OK) {
        CSPAutoMutexLock lock(&m_mutex);
        // Without an index entry the table rows must go too, or each later number would point at
        // the wrong fragments.
        m_frames.pop_back();
        m_camera.pop_back();
        m_psLastMap = lastMap;
        return added;
    }
    if (mapOf == self) {
        // Replaced only once the entry is stored, so the kept map bytes belong to the entry that
        // m_psLastMap names.
        m_psMapStart.swap(mapStart);
    }
    // No lock is held from here on, so the callback may itself ask for frames.
    if (m_callback == nullptr) {
        return SP_OK;
    }
    if (kind == kPayloadPs) {
        // The frame is in the index as it is stored; the caller hears of
        // each frame the program stream holds.
        for (auto& r : ps.reports) {
            // One stored picture can hold several frames; they are all reported under its single
            // entry number.
            r.index.indexNumber = index.indexNumber;
            m_callback->OnIndex(&r.index, &r.frame);
        }
    } else {
        m_callback->OnIndex(&index, &frame);
    }
    return SP_OK;
}

bool CASFFile::RewriteVendorFrame(int32_t kind, SPFrameInfo* frame, CSPBufferList* copies)
{
    // Handles the private and the length-prefixed kind; callers hold the mutex, since the parser
    // and the work buffer are shared. frame changes only on success. For the private kind the
    // bytes may be filled in place, so they must be a kept copy and not m_buffer.
    if (kind == kPayloadPrivate) {
        if (!m_private) {
            m_private.reset(new (std::nothrow) CZevPrivateStream);
            if (!m_private) {
                return false;
            }
        }
        SPIndexInfo context;
        // The parser refuses a null context, so it gets an empty one.
        std::memset(&context, 0, sizeof(context));
        SPFrameInfo rewritten = *frame;
        if (m_private->ParseFrameInPlace(&context, &rewritten) != SP_OK) {
            return false;
        }
        *frame = rewritten;
        return true;
    }
    // NAL units behind their lengths: the frame's bytes, then the units
    // with start codes as the body.
    try {
        m_reframe.assign(frame->frame, frame->frame + frame->frameLength);
        // Reads from the frame and not from m_reframe, because growing the vector may move its
        // storage.
        ExtractH264Nalus(frame->frame, frame->frameLength, &m_reframe);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // What was appended beyond the raw frame; nothing appended means no usable unit was found.
    const int32_t units = static_cast<int32_t>(m_reframe.size()) - frame->frameLength;
    if (units <= 0) {
        return false;
    }
    const uint8_t* copy = copies->CopyAndKeep(m_reframe.data(), static_cast<int32_t>(m_reframe.size()));
    if (copy == nullptr) {
        return false;
    }
    frame->frame = copy;
    // Raw frame and units share one block: a 1000-byte frame with 990 bytes of units makes 1990,
    // and the body starts at 1000. frameLength keeps the raw 1000.
    frame->body = copy + frame->frameLength;
    frame->bodyLength = units;
    frame->streamType = 9;
    frame->encodeType = SP_ENCODE_H264;
    return true;
}

int CASFFile::ReadFrame(const std::vector<Fragment>& fragments, const SPFrameInfo& frame, int sets, const uint8_t** out,
                        int32_t* length)
{
    // Callers hold the mutex. The result lies in m_buffer and lasts until the next call. sets is
    // -1 while indexing, and for stored entries 1 or 0, depending on whether parameter sets were
    // known when the entry was made.
    uint64_t total = 0;
    for (const Fragment& f : fragments) {
        total += f.length;
    }
    // The upper limit is what the int32_t length can carry. There is no own file until ParseFile
    // has opened one.
    if (total == 0 || total > 0x7FFFFFFF || !m_ownFile) {
        return SP_ERR_READ;
    }
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(static_cast<size_t>(total));
    } catch (const std::bad_alloc&) {
        return SP_ERR_MEMORY;
    }
    size_t at = 0;
    for (const Fragment& f : fragments) {
        // One short piece fails the whole frame; no partly filled frame is returned.
        if (!m_ownFile->Seek(f.position, 0) || m_ownFile->Read(bytes.data() + at, f.length) != f.length) {
            return SP_ERR_READ;
        }
        at += f.length;
    }
    m_buffer.clear();
    const bool video = frame.frameType == SP_FRAME_VIDEO;
    // The stream's own codec decides: a camera frame is stored as H.264
    // once re-framed, but its bytes are not.
    const uint32_t encode = video ? static_cast<uint32_t>(m_videoEncode) : frame.encodeType;
    const bool key = video && frame.frameSubType == 0;
    try {
        if (video && encode == SP_ENCODE_H264 && key && AsfHasStartCode(m_codecPrivate) &&
            !AsfHasSps(bytes)) {
            // Parameter sets kept in the stream header (as ffmpeg writes
            // them) go in front of key frames that lack them.
            m_buffer.assign(m_codecPrivate.begin(), m_codecPrivate.end());
        } else if (video && encode == SP_ENCODE_MPEG4 && key && !m_codecPrivate.empty()) {
            // The decoder needs the stream headers in front of a key frame
            // that does not start with them.
            const bool headed = bytes.size() >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1 &&
                                (bytes[3] == 0xB0 || bytes[3] == 0x00);
            if (!headed) {
                m_buffer.assign(m_codecPrivate.begin(), m_codecPrivate.end());
            }
        } else if (video && encode == SP_ENCODE_H264) {
            // Some cameras send their parameter sets as a small key frame
            // of their own: it goes in front of the key frames after it.
            if (key && bytes.size() <= 99) {
                // Only indexing may learn the sets, and the first ones found stay. The small frame
                // itself is returned unchanged.
                if (sets < 0 && m_parameterSets.empty()) {
                    m_parameterSets = bytes;
                }
            } else if (key && sets != 0 && !m_parameterSets.empty()) {
                // The result grows by the sets: 30 bytes in front of a 20000-byte key frame give
                // 20030, which is why callers take the returned length over the stored one.
                m_buffer.assign(m_parameterSets.begin(), m_parameterSets.end());
            } else if (!key && sets != 0 && !m_parameterSets.empty() && bytes.size() >= 4) {
                bytes[3] = 0x61;
            }
        }
        m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
    } catch (const std::bad_alloc&) {
        return SP_ERR_MEMORY;
    }
    *out = m_buffer.data();
    *length = static_cast<int32_t>(m_buffer.size());
    return SP_OK;
}

int32_t CASFFile::GetProgress(int32_t* percent)
{
    if (percent == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    *percent = m_progress;
    return SP_OK;
}

int32_t CASFFile::GetFrameByIndexInfo(SPIndexInfo* index, SPFrameInfo* frame)
{
    if (index == nullptr || frame == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    // The number is read from index first, because GetIndex then fills the same record.
    const int32_t number = index->indexNumber;
    const int32_t found = m_index.GetIndex(number, index, frame);
    if (found != SP_OK) {
        return found;
    }
    // The stored pointers date from indexing, and their copies may be gone by now.
    frame->frame = nullptr;
    frame->body = nullptr;
    CSPAutoMutexLock lock(&m_mutex);
    // Bytes from the lookup before end here. Lookups and indexing keep separate lists, so neither
    // ends what the other handed out.
    m_accessCopies.FreeAll();
    if (number < 0 || static_cast<size_t>(number) >= m_frames.size()) {
        return SP_ERR_INDEX_RANGE;
    }
    const uint8_t* bytes = nullptr;
    int32_t length = 0;
    const int result =
        ReadFrame(m_frames[static_cast<size_t>(number)], *frame, m_camera[static_cast<size_t>(number)].sets ? 1 : 0,
                  &bytes, &length);
    if (result != SP_OK) {
        return result;
    }
    // The lengths found while indexing are saved before they are overwritten; the private kind
    // locates its body with them.
    const int32_t storedLength = frame->frameLength;
    const int32_t storedBody = frame->bodyLength;
    const uint8_t* copy = m_accessCopies.CopyAndKeep(bytes, length);
    if (copy == nullptr) {
        return SP_ERR_MEMORY;
    }
    frame->frame = copy;
    frame->body = copy;
    frame->frameLength = length;
    frame->bodyLength = length;
    const bool camera = frame->frameType == SP_FRAME_VIDEO &&
                        (m_videoEncode == kEncodeCameraPrivate || m_videoEncode == kEncodeCameraNal);
    if (!camera) {
        return SP_OK;
    }
    const int32_t kind = m_camera[static_cast<size_t>(number)].kind;
    switch (kind) {
    case kPayloadPrivate:
        // The body is where indexing found it: behind the group header.
        if (length != storedLength || storedBody <= 0 || storedBody > length) {
            return SP_ERR_READ;
        }
        // The body is the tail of the frame, so the offset follows from the two lengths: 1068
        // bytes with a 1000-byte body put it at 68. The check above refuses a frame whose length
        // no longer matches the index.
        frame->body = copy + (length - storedBody);
        frame->bodyLength = storedBody;
        return SP_OK;
    case kPayloadNal:
        // The index refers to the bytes as they lie in the file, so the units are extracted again
        // at each lookup.
        return RewriteVendorFrame(kind, frame, &m_accessCopies) ? SP_OK : SP_ERR_FORMAT;
    case kPayloadPs: {
        const int32_t mapFrame = m_camera[static_cast<size_t>(number)].mapOf;
        std::vector<uint8_t> mapStart;
        if (mapFrame >= 0 && mapFrame != number) {
            const uint8_t* mapBytes = nullptr;
            int32_t mapLength = 0;
            SPFrameInfo mapInfo = *frame;
            // This overwrites m_buffer, which does no harm because the wanted picture was already
            // copied to m_accessCopies.
            if (ReadFrame(m_frames[static_cast<size_t>(mapFrame)], mapInfo, 0, &mapBytes, &mapLength) != SP_OK) {
                return SP_ERR_READ;
            }
            try {
                mapStart.assign(mapBytes, mapBytes + AsfStreamMapEnd(mapBytes, mapLength));
            } catch (const std::bad_alloc&) {
                return SP_ERR_MEMORY;
            }
        }
        AsfPsReports ps;
        // An empty map start has length 0, and the picture then goes through without one. The
        // bodies returned belong to m_psReading and last until the next program-stream lookup.
        AsfDemuxPicture(mapStart.data(), static_cast<int32_t>(mapStart.size()), *index, *frame, &m_psReading, &ps);
        if (ps.reports.empty()) {
            return SP_ERR_FORMAT;
        }
        // The last frame the program stream holds, under this entry's
        // number and sequence.
        const int32_t sequence = frame->frameSeq;
        *frame = ps.reports.back().frame;
        // The record was replaced by the demultiplexer's, which carries its own numbering, so the
        // entry's sequence is put back.
        frame->frameSeq = sequence;
        return SP_OK;
    }
    default:
        return SP_OK;
    }
}

int32_t CASFFile::GetFrameByIndex(int32_t number, SPIndexInfo* index, SPFrameInfo* frame)
{
    if (index == nullptr || frame == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    index->indexNumber = number;
    return GetFrameByIndexInfo(index, frame);
}

// Counts stored entries: a program-stream picture counts once, even if OnIndex was called for
// several frames inside it.
int32_t CASFFile::GetIndexCount(int32_t filter, int32_t* count) { return m_index.GetIndexCount(filter, count); }

int32_t CASFFile::GetIndexList(int32_t filter, SPIndexInfo* indexes, SPFrameInfo* frames, int32_t maximum,
                               int32_t* count)
{
    return m_index.GetIndexList(filter, indexes, frames, maximum, count);
}

}  // namespace StreamParser
}  // namespace Korvex
