/*
 * Builds each media frame as one contiguous block in m_frame and hands it to the output function,
 * for inputFrameTo also to the caller's packet. Both entry points go through prepare, which turns
 * away unusable records, and build, which gathers extension blocks in m_ext and then joins header,
 * extension, payload and trailer. The payload has to be made ready before the common blocks, which
 * hold its checksum and say whether it is encrypted. Picture facts from key frames, sequence
 * counters and the clock carry over between calls, so frames must arrive in stream order, and
 * video has to start with a key frame.
 */
#include "streampackage_kwr/kav_packager.h"

#include <cstring>
#include <new>

namespace Korvex {
namespace StreamPackage {

namespace {

// The lengths of these four lists are repeated as 6 and 5 in getEncodeTypes and
// getSupportedEncodeTypes, so both places change together. The lists do not decide what is
// accepted: isSupported goes by videoCode, which also knows 2, 11 and 129, and takes audio of any
// nonzero type.
const SGEncodeTypeInfo kKavVideoTypes[] = {{4, 0, 0, 0, {}}, {1, 0, 0, 0, {}}, {12, 0, 0, 0, {}},
                                           {3, 0, 0, 0, {}}, {9, 0, 0, 0, {}}, {35, 0, 0, 0, {}}};
const SGEncodeTypeInfo kKavAudioTypes[] = {
    {14, 0, 0, 0, {}}, {22, 0, 0, 0, {}}, {26, 0, 0, 0, {}}, {31, 0, 0, 0, {}}, {7, 0, 0, 0, {}}};
const SGEncodeTypeInfo kKavVideoPublic[] = {{2, 0, 0, 0, {}}, {1, 0, 0, 0, {}}, {5, 0, 0, 0, {}},
                                            {3, 0, 0, 0, {}}, {6, 0, 0, 0, {}}, {7, 0, 0, 0, {}}};
const SGEncodeTypeInfo kKavAudioPublic[] = {
    {28, 0, 0, 0, {}}, {31, 0, 0, 0, {}}, {33, 0, 0, 0, {}}, {38, 0, 0, 0, {}}, {21, 0, 0, 0, {}}};

// Subtypes at which build stores the picture facts anew. The set differs from the one in
// videoBlocks, which also describes 19 and, except for MJPEG, passes over 8.
bool isKeyForKav(int32_t subtype) { return subtype == 0 || subtype == 8 || subtype == 18 || subtype == 20; }

// The order of the tests matters: MJPEG is settled before the subtype is looked at, so such a
// picture gets 0xFB whatever its subtype.
uint8_t frameTypeByte(const SGFrameInfo& f) {
    if (f.frameType == SG_FRAME_AUDIO) {
        return 0xF0;
    }
    if (f.frameType == SG_FRAME_DATA) {
        return 0xF1;
    }
    if (f.encodeType == SG_ENC_MJPEG) {
        return 0xFB;
    }
    switch (f.frameSubType) {
        case 0:
        case 18:
        case 20:
            return 0xFD;
        case 1:
        case 19:
            return 0xFC;
        case 2:
            return 0xFE;
        default:
            return 0x00;
    }
}

// Subtypes 18 and 19 share one value here and are told apart by frameTypeByte, 0xFD against 0xFC.
uint8_t subTypeByte(const SGFrameInfo& f) {
    if (f.frameType == SG_FRAME_DATA) {
        return static_cast<uint8_t>(f.frameSubType);
    }
    if (f.frameType != SG_FRAME_VIDEO) {
        return 0;
    }
    if (f.frameSubType == 18 || f.frameSubType == 19) {
        return 1;
    }
    return f.frameSubType == 20 ? 2 : 0;
}

uint8_t bitRateIndex(int32_t rate) { return rate == 16000 ? 1 : (rate == 32000 ? 2 : 0); }

}  // namespace

// m_frameClock starts from m_constructed, which works because the class declares m_constructed
// first; members are initialised in declaration order.
CKavPacket::CKavPacket(int packageType, const SGPackageCallbacks* callbacks)
    : CPackage(packageType, callbacks), m_constructed(nowSeconds()), m_frameClock(m_constructed) {}

CKavPacket::~CKavPacket() = default;

// 0 doubles as the mark for an unknown type: isSupported refuses a video frame by it, so a new
// type is accepted once it has a case here. Input and code often differ, as 4 becomes 8 and 35
// becomes 13.
uint8_t CKavPacket::videoCode(int32_t encodeType) {
    switch (encodeType) {
        case 1:
            return 1;
        case 2:
            return 2;
        case 3:
            return 5;
        case 4:
            return 8;
        case 9:
            return 9;
        case 11:
            return 11;
        case 12:
            return 12;
        case 35:
            return 13;
        case 129:
            return 14;
        default:
            return 0;
    }
}

// Only exact rates match: 8000 gives 2 and 44100 gives 8, while 44000 gives 0, the same as a rate
// of 0. The index itself goes into the audio block, so reordering the table would change the
// format.
uint8_t CKavPacket::sampleRateIndex(int32_t rate) {
    static const int32_t kRates[10] = {0, 4000, 8000, 11025, 16000, 20000, 22050, 32000, 44100, 48000};
    for (uint8_t i = 0; i < 10; ++i) {
        if (kRates[i] == rate) {
            return i;
        }
    }
    return 0;
}

bool CKavPacket::isSupported(const SGFrameInfo* frame) {
    if (frame == nullptr) {
        return false;
    }
    // False ends as SG_REFUSED in prepare. Kinds other than video, audio and data pass here and
    // get SG_BAD_ARGUMENT from build.
    if (frame->frameType == SG_FRAME_VIDEO) {
        return videoCode(frame->encodeType) != 0;
    }
    if (frame->frameType == SG_FRAME_AUDIO) {
        return frame->encodeType != 0;
    }
    // Auxiliary data always; other kinds are answered by the frame path.
    return true;
}

int CKavPacket::getEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) {
    return pickEncodeTypes(kind, list, count, kKavVideoTypes, 6, kKavAudioTypes, 5);
}

int CKavPacket::getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) {
    return pickEncodeTypes(kind, list, count, kKavVideoPublic, 6, kKavAudioPublic, 5);
}

int CKavPacket::setEncryptKey(int kind, const uint8_t* key, uint32_t length) {
    m_cipher.reset();
    // A clearing call is answered before kind is looked at, so it succeeds with any kind.
    if (key == nullptr || length == 0) {
        return SG_OK;
    }
    if (kind != 0) {
        return SG_BAD_ARGUMENT;
    }
    std::unique_ptr<CAes> aes(new (std::nothrow) CAes);
    if (aes && aes->setKey(key, static_cast<int>(length))) {
        m_cipher = std::move(aes);
    }
    return SG_OK;
}

// The only place that adds to m_ext. It keeps m_extLength at 255 or below, which lets build store
// it in the single header byte 22.
void CKavPacket::addBlock(const uint8_t* block, uint32_t length) {
    // A block that does not fit the one-byte extension length is left out;
    // the following ones are still tried.
    if (m_extLength + length > MAX_EXTENSION) {
        return;
    }
    std::memcpy(m_ext + m_extLength, block, length);
    m_extLength += length;
}

// Returns either the frame's own data or m_cipherText, which is overwritten by the next encrypted
// frame. m_encrypted is true only when the returned bytes are cipher text, because commonBlocks
// adds the 0x95 block by it.
const uint8_t* CKavPacket::preparePayload(const SGFrameInfo& frame) {
    m_encrypted = false;
    if (frame.frameType == SG_FRAME_DATA || !m_cipher || !m_cipher->hasKey()) {
        return frame.data;
    }
    // The offset is clamped first so that frame.length - offset cannot wrap. An offset past the
    // end leaves an empty region, and the frame goes out as it came.
    const uint32_t offset = frame.encryptOffset < frame.length ? frame.encryptOffset : frame.length;
    uint32_t region = frame.encryptLength;
    if (region > frame.length - offset) {
        region = frame.length - offset;
    }
    if (region < 16) {
        return frame.data;
    }
    try {
        m_cipherText.assign(frame.data, frame.data + frame.length);
    } catch (const std::bad_alloc&) {
        return frame.data;
    }
    // Rounds down to whole 16-byte blocks. With length 100, offset 40 and encryptLength 200 the
    // region is cut to 60 and whole is 48: bytes 40 to 87 are encrypted, 88 to 99 stay clear, and
    // the payload keeps its length.
    const uint32_t whole = region & ~15u;
    int written = static_cast<int>(whole);
    // In place: ECB takes each block on its own, the bytes after the last
    // whole block stay clear.
    if (!m_cipher->encrypt(m_cipherText.data() + offset, static_cast<int>(whole),
                           m_cipherText.data() + offset, &written)) {
        return frame.data;
    }
    m_encrypted = true;
    return m_cipherText.data();
}

// Describes the stream from the facts stored at the latest key frame, not from this frame's own
// fields, so a frame of subtype 19 repeats that key frame's size and rate. MJPEG pictures carry
// the blocks whatever their subtype.
void CKavPacket::videoBlocks(const SGFrameInfo& frame) {
    const int32_t s = frame.frameSubType;
    if (frame.encodeType != SG_ENC_MJPEG && s != 0 && s != 18 && s != 19 && s != 20) {
        return;
    }
    const uint8_t interlace = static_cast<uint8_t>(2 - m_deinterlace);
    // The short form keeps each side divided by 8 in one byte, hence the multiple of 8 and the
    // limit of 2048 (2040 / 8 = 255). 1920x1080 becomes 240 and 135; 1366x768 takes the long form
    // because 1366 leaves a remainder of 6.
    if (m_width % 8 == 0 && m_height % 8 == 0 && m_width >= 0 && m_height >= 0 && m_width < 2048 &&
        m_height < 2048) {
        const uint8_t b[4] = {0x80, interlace, static_cast<uint8_t>(m_width / 8),
                              static_cast<uint8_t>(m_height / 8)};
        addBlock(b, 4);
    } else {
        uint8_t b[8] = {0x82, interlace, 0, 0};
        writeU16LE(b + 4, static_cast<uint16_t>(m_width));
        writeU16LE(b + 6, static_cast<uint16_t>(m_height));
        addBlock(b, 8);
    }
    const uint8_t rate[4] = {0x81, 0x00, videoCode(m_videoEncode), static_cast<uint8_t>(m_rate)};
    addBlock(rate, 4);
}

void CKavPacket::audioBlocks(const SGFrameInfo& frame) {
    const uint8_t channels = static_cast<uint8_t>(frame.channels);
    const uint8_t encode = static_cast<uint8_t>(frame.encodeType);
    const uint8_t rate = sampleRateIndex(frame.samplesPerSec);
    // The longer block is used only when there is a bit rate to tell. Unlike video, the encode
    // type goes in untranslated, as its low byte.
    if (frame.bitRate == 0) {
        const uint8_t b[4] = {0x83, channels, encode, rate};
        addBlock(b, 4);
    } else {
        const uint8_t b[8] = {0x8C, 0x08, channels, encode, rate, bitRateIndex(frame.bitRate), 0, 0};
        addBlock(b, 8);
    }
}

void CKavPacket::commonBlocks(const SGFrameInfo& frame, const uint8_t* payload) {
    uint8_t crc[8] = {0x88};
    // The checksum covers the payload as it goes out, so for an encrypted frame it is taken over
    // the cipher text and can be checked without the key. Blocks added earlier have first claim on
    // the 255 bytes; this one follows only the video or audio blocks.
    writeU32LE(crc + 1, StreamPackage::crc32(payload, frame.length));
    crc[7] = 0x02;  // CRC-32
    addBlock(crc, 8);
    if (m_encrypted) {
        uint8_t b[8] = {0x95, 0x00};
        writeU16LE(b + 2, frame.encryptOffset);
        writeU16LE(b + 4, static_cast<uint16_t>(frame.encryptLength));
        addBlock(b, 8);
    }
    if (frame.blockListPresent != 0 && frame.blocks != nullptr && frame.blocksPerRow > 0 &&
        frame.blockRows > 0) {
        // Both counts are narrowed to the byte in which they are stored. 256 would become 0, which
        // is why they are tested against 0 again below.
        const uint32_t n = static_cast<uint8_t>(frame.blocksPerRow);
        const uint32_t m = static_cast<uint8_t>(frame.blockRows);
        const uint32_t size = 8 + 16 * n * m;
        // Testing the size here, ahead of addBlock, also keeps the loop inside b. A 4 by 3 grid
        // needs 8 + 16 * 12 = 200 bytes and can fit; 4 by 4 needs 264 and is left out whole.
        if (n > 0 && m > 0 && m_extLength + size <= MAX_EXTENSION) {
            uint8_t b[MAX_EXTENSION] = {0x99, static_cast<uint8_t>(n), static_cast<uint8_t>(m)};
            writeU16LE(b + 3, static_cast<uint16_t>(frame.width));
            writeU16LE(b + 5, static_cast<uint16_t>(frame.height));
            for (uint32_t i = 0; i < n * m; ++i) {
                uint8_t* e = b + 8 + 16 * i;
                const SGBlockEntry& entry = frame.blocks[i];
                writeU16LE(e, entry.left);
                writeU16LE(e + 2, entry.top);
                writeU16LE(e + 4, entry.right);
                writeU16LE(e + 6, entry.bottom);
                writeU32LE(e + 8, entry.dataOffset);
                writeU32LE(e + 12, entry.zero);
            }
            addBlock(b, size);
        }
    }
    if (frame.rotationAngle != 0 && frame.frameSubType == 0) {
        const uint8_t b[4] = {0x8B, static_cast<uint8_t>(frame.rotationAngle), 0, 0};
        addBlock(b, 4);
    }
    if (frame.tpCompanyType != 0) {
        uint8_t b[8] = {0x92, 0x00};
        writeU16LE(b + 2, static_cast<uint16_t>(frame.tpCompanyType));
        writeU16LE(b + 4, static_cast<uint16_t>(frame.tpStreamHeaderLength));
        addBlock(b, 8);
    }
    if (frame.maTotalChannels > 1) {
        const uint8_t b[4] = {0x96, frame.maTotalChannels, frame.maCurrentChannel, 0};
        addBlock(b, 4);
    }
}

int CKavPacket::build(const SGFrameInfo& frame) {
    if (frame.frameType != SG_FRAME_VIDEO && frame.frameType != SG_FRAME_AUDIO &&
        frame.frameType != SG_FRAME_DATA) {
        return SG_BAD_ARGUMENT;
    }
    if (frame.frameType == SG_FRAME_VIDEO) {
        // Stored before the test of m_videoStarted, so the first key frame passes it. Video before
        // that gets SG_BAD_ARGUMENT, while audio and data do not have to wait.
        if (isKeyForKav(frame.frameSubType)) {
            m_videoEncode = frame.encodeType;
            m_deinterlace = frame.deinterlace;
            m_width = frame.width;
            m_height = frame.height;
            m_rate = frame.frameRate;
            m_videoStarted = true;
        }
        if (!m_videoStarted) {
            return SG_BAD_ARGUMENT;
        }
    }
    m_extLength = 0;
    const uint8_t* payload = preparePayload(frame);
    if (frame.frameType == SG_FRAME_VIDEO) {
        videoBlocks(frame);
    } else if (frame.frameType == SG_FRAME_AUDIO) {
        audioBlocks(frame);
    }
    commonBlocks(frame, payload);

    uint32_t seq;
    uint32_t* counter = frame.frameType == SG_FRAME_VIDEO ? &m_videoSeq : &m_otherSeq;
    // A sequence number in the record wins and moves the counter along: after 500 the next frame
    // without one gets 501. Audio and data share one counter, video has its own, and both start at
    // 1.
    if (frame.frameSeq != 0) {
        seq = frame.frameSeq;
        *counter = seq + 1;
    } else {
        seq = (*counter)++;
    }
    uint16_t ms;
    if (frame.frameType == SG_FRAME_VIDEO) {
        // A timestamp, in milliseconds, is preferred. 70000 moves the clock 70 s past construction
        // and leaves 4464 in the 16-bit field. Without one, time is worked out from the sequence
        // number: 30 at rate 25 gives 31 / 25 = 1 s and 1200 ms. A missing rate takes the first
        // branch, which keeps the divisions away from zero.
        if (frame.timeStamp != 0 || m_rate <= 0) {
            m_frameClock = m_constructed + frame.timeStamp / 1000;
            ms = static_cast<uint16_t>(frame.timeStamp);
        } else {
            m_frameClock = m_constructed + (int64_t(seq) + 1) / m_rate;
            ms = static_cast<uint16_t>(uint64_t(seq) * 1000 / uint32_t(m_rate));
            m_lastMs = ms;
        }
    } else {
        // Audio and data without a timestamp borrow the milliseconds last worked out for video
        // from its sequence number and rate.
        ms = frame.timeStamp != 0 ? static_cast<uint16_t>(frame.timeStamp) : m_lastMs;
    }
    const uint32_t date = packLocalDateTime(frame.dateTime != 0 ? int64_t(frame.dateTime) : m_frameClock);

    // Added in 64 bits because a length near 2^32 would wrap, and the total has to fit the 32-bit
    // fields in header and trailer. A 1000-byte payload with 16 bytes of extension gives 24 + 16 +
    // 1000 + 8 = 1048.
    const uint64_t total64 = uint64_t(HEADER_SIZE) + m_extLength + frame.length + TRAILER_SIZE;
    if (total64 > 0xFFFFFFFFu) {
        return SG_BAD_ARGUMENT;
    }
    const uint32_t total = static_cast<uint32_t>(total64);
    uint8_t head[HEADER_SIZE] = {'K', 'X', 'A', 'V', frameTypeByte(frame), subTypeByte(frame), 1, 0};
    writeU32LE(head + 8, seq);
    writeU32LE(head + 12, total);
    writeU32LE(head + 16, date);
    writeU16LE(head + 20, ms);
    head[22] = static_cast<uint8_t>(m_extLength);
    // Must be filled in last, since it sums the 23 bytes before it.
    head[23] = byteSum8(head, 23);
    uint8_t trail[TRAILER_SIZE] = {'k', 'x', 'a', 'v'};
    writeU32LE(trail + 4, total);

    m_frame.clear();
    if (m_frame.append(head, HEADER_SIZE) != SG_OK ||
        (m_extLength != 0 && m_frame.append(m_ext, m_extLength) != SG_OK) ||
        m_frame.append(payload, frame.length) != SG_OK || m_frame.append(trail, TRAILER_SIZE) != SG_OK) {
        return SG_NO_MEMORY;
    }
    return SG_OK;
}

int CKavPacket::prepare(const SGFrameInfo* frame) {
    // An empty payload counts as a bad argument, so no frame without payload is ever built.
    if (frame == nullptr || frame->data == nullptr || frame->length == 0) {
        return SG_BAD_ARGUMENT;
    }
    if (!isSupported(frame)) {
        return SG_REFUSED;
    }
    return build(*frame);
}

int CKavPacket::inputFrame(const SGFrameInfo* frame, void*) {
    const int built = prepare(frame);
    if (built == SG_OK) {
        outputBytesAppend(m_frame.data(), m_frame.length());
    }
    return built;
}

int CKavPacket::inputFrameTo(const SGFrameInfo* frame, Memory::CPacket* packet) {
    // Tested before prepare, so a missing or invalid packet uses up no sequence number and leaves
    // the key frame facts alone. A packet that proves too small further down is found only after
    // the frame was built, and the output function is then not called.
    if (packet == nullptr || !packet->valid()) {
        return SG_BAD_ARGUMENT;
    }
    const int built = prepare(frame);
    if (built != SG_OK) {
        return built;
    }
    // A packet too small for the whole frame gets nothing.
    if (!packet->resize(m_frame.length()) || packet->getBuffer() == nullptr) {
        return SG_BAD_ARGUMENT;
    }
    std::memcpy(packet->getBuffer(), m_frame.data(), m_frame.length());
    outputBytesAppend(m_frame.data(), m_frame.length());
    return SG_OK;
}

}  // namespace StreamPackage
}  // namespace Korvex
