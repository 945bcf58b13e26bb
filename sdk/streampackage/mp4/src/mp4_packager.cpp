/*
 * Turns a stream of frames into an MP4 or MOV file in one of six layouts chosen by open(). The
 * usual layouts write the file type, a reserve and a media data header, stream the payloads behind
 * them, and at the tail place the movie box in the reserve or at the end. The no-seek layout gives
 * each payload its own media data box, and the fragmented one hands frames to CMp4Fragments and
 * writes whole fragments. The order is open, writeHeader, inputFrame per frame, writeTail, close.
 * The work buffer is shared scratch space, used under the mutex.
 */
#include "streampackage_mp4/mp4_packager.h"

#include <cstring>
#include <new>

#include "mp4_boxes.h"
#include "mp4_fragments.h"
#include "streampackage_base/writer_helpers.h"
#include "streampackage_base/codec_config.h"

namespace Korvex {
namespace StreamPackage {

namespace {

const SGEncodeTypeInfo kVideoTypes[] = {{SG_ENC_H264_2, 0, 0, 0, {}}, {SG_ENC_MPEG4, 0, 0, 0, {}},
                                        {SG_ENC_H265, 0, 0, 0, {}}, {SG_ENC_MJPEG, 0, 0, 0, {}}};
const SGEncodeTypeInfo kAudioTypes[] = {{SG_ENC_AAC, 0, 0, 0, {}}, {SG_ENC_MPEG_AUDIO, 0, 0, 0, {}}};
// The same lists in the stream parser's public numbering.
const SGEncodeTypeInfo kVideoPublic[] = {{2, 0, 0, 0, {}}, {1, 0, 0, 0, {}}, {5, 0, 0, 0, {}}, {3, 0, 0, 0, {}}};
const SGEncodeTypeInfo kAudioPublic[] = {{33, 0, 0, 0, {}}, {38, 0, 0, 0, {}}};

bool isKeySubtype(int32_t subtype)
{
    return subtype == SG_SUBTYPE_I || subtype == SG_SUBTYPE_KEY2 || subtype == SG_SUBTYPE_KEY3 ||
           subtype == SG_SUBTYPE_KEY4;
}

// These encodings arrive with start codes and are stored with length prefixes, so their stored
// size can differ from the frame's length.
bool isLengthPrefixed(int32_t encode)
{
    return encode == SG_ENC_H264 || encode == SG_ENC_H264_2 || encode == SG_ENC_H265;
}

CPackage* makeMp4(int packageType, const SGPackageCallbacks* callbacks)
{
    return new (std::nothrow) CMp4Packet(packageType, callbacks);
}

}  // namespace

CMp4Packet::CMp4Packet(int packageType, const SGPackageCallbacks* callbacks) : CPackage(packageType, callbacks)
{
    // A failed allocation leaves m_work null, which writeHeader and inputFrame test before using
    // it.
    m_work = static_cast<uint8_t*>(allocate(WORK_BUFFER_SIZE));
}

CMp4Packet::~CMp4Packet()
{
    m_ftyp.reset();
    m_free.reset();
    m_moov.reset();
    m_mdat.reset();
    // The release call needs the allocated size, so each size field must change together with its
    // pointer.
    if (m_query != nullptr) release(m_query, m_querySize);
    if (m_tail != nullptr) release(m_tail, m_tailSize);
    if (m_work != nullptr) release(m_work, WORK_BUFFER_SIZE);
}

int CMp4Packet::open()
{
    switch (packageType()) {
    case PACKAGE_MOV: m_variant = MP4_VARIANT_MOV; break;
    case PACKAGE_MP464: m_variant = MP4_VARIANT_MP464; break;
    case PACKAGE_MOV64: m_variant = MP4_VARIANT_MOV64; break;
    case PACKAGE_MP4NOSEEK: m_variant = MP4_VARIANT_NOSEEK; break;
    case PACKAGE_MP4FRAG: m_variant = MP4_VARIANT_FRAG; break;
    default: m_variant = MP4_VARIANT_MP4; break;
    }
    // Allocation here does not throw; a box that could not be made stays null, and the methods
    // that use the boxes test for that.
    m_ftyp.reset(new (std::nothrow) CBox_ftyp(m_variant));
    m_free.reset(new (std::nothrow) CBox_free(m_variant));
    m_moov.reset(new (std::nothrow) CBox_moov(m_variant));
    m_mdat.reset(new (std::nothrow) CBox_mdat(m_variant));
    if (m_variant == MP4_VARIANT_FRAG) {
        m_fragments.reset(new (std::nothrow) CMp4Fragments);
    }
    m_moovWritten = false;
    return SG_OK;
}

// Drops the boxes and any samples still held without writing them, so writeTail must come first.
// The work, tail and query buffers stay until the destructor.
int CMp4Packet::close()
{
    m_videoStarted = false;
    m_audioStarted = false;
    m_dataStarted = false;
    m_ftyp.reset();
    m_free.reset();
    m_moov.reset();
    m_mdat.reset();
    m_fragments.reset();
    return SG_OK;
}

// Writes zeros in pieces of at most the work buffer and returns how many were taken, stopping at
// the first short write. With advance set they are appended and position is ignored. It overwrites
// m_work, so no payload may be waiting there.
uint64_t CMp4Packet::outputZeros(uint64_t position, uint64_t length, bool advance)
{
    uint64_t done = 0;
    bool cleared = false;
    while (done < length) {
        const uint32_t piece = length - done < WORK_BUFFER_SIZE ? static_cast<uint32_t>(length - done) : WORK_BUFFER_SIZE;
        if (!cleared) {
            std::memset(m_work, 0, piece);
            // Once a full piece has been zeroed, the buffer stays zero for the rest: two and a
            // half buffers of zeros need a single clearing. A first piece that is smaller is also
            // the last.
            cleared = piece == WORK_BUFFER_SIZE;
        }
        const uint32_t taken = advance ? outputBytes(m_work, piece) : outputBytesAt(m_work, piece, position + done);
        done += taken;
        if (taken < piece) {
            break;
        }
    }
    return done;
}

int CMp4Packet::writeHeader(const SGStreamInfo* info, Memory::CPacket*)
{
    CSGAutoMutexLock lock(m_mutex);
    if (!m_ftyp || !m_free || m_work == nullptr) {
        return SG_BAD_ARGUMENT;
    }
    // The reserve box's size field is 32 bits wide.
    if (info != nullptr && info->indexReserve > 0xFFFFFFFFu - 8) {
        return SG_BAD_ARGUMENT;
    }
    outputBytes(m_work, m_ftyp->Write(m_work));
    if (m_variant == MP4_VARIANT_FRAG) {
        // Nothing is ever written back: the movie box follows once the
        // tracks are known.
        return SG_OK;
    }
    if (info != nullptr) {
        m_free->setPayloadLength(info->indexReserve);
    }
    // writeTail comes back to this position if the movie box fits into the reserve, so it is noted
    // before any reserve byte goes out.
    m_reservePosition = outputTotal();
    // The header from the box, the zero payload in pieces: the reserve may
    // be larger than the work buffer.
    const uint32_t header = m_free->WriteHeader(m_work);
    if (outputBytes(m_work, header) == header) {
        outputZeros(0, m_free->payloadLength(), true);
    }
    if (m_variant != MP4_VARIANT_NOSEEK && m_mdat) {
        // The header goes out now to hold its place and is rewritten by writeTail, when the total
        // is known. Its length depends on the variant and not on the total, so the rewrite covers
        // the same bytes.
        m_mdatPosition = outputTotal();
        outputBytes(m_work, m_mdat->WriteHeader(m_work));
    }
    return SG_OK;
}

// In the no-seek layout each payload is prepared 8 bytes into the work buffer, so that its box
// header can be put in front and both go out in one write.
uint32_t CMp4Packet::payloadOffset() const
{
    return m_variant == MP4_VARIANT_NOSEEK ? 8 : 0;
}

uint32_t CMp4Packet::payloadCapacity() const
{
    return m_variant == MP4_VARIANT_NOSEEK ? NOSEEK_CAPACITY : WORK_BUFFER_SIZE;
}

// The 32-bit layouts need the whole payload to end within 4294967295. At a total of 4294967000,
// 200 more bytes fit and 300 do not.
bool CMp4Packet::fitsOffsets(uint32_t length) const
{
    if (mp4Is64(m_variant)) {
        return true;
    }
    return outputTotal() + payloadOffset() + length <= 0xFFFFFFFFull;
}

// Expects the payload at payloadOffset() in m_work and its length already passed to
// m_mdat->addLength, because the no-seek header describes the payload added last.
void CMp4Packet::outputPayload(uint32_t length)
{
    if (m_variant == MP4_VARIANT_NOSEEK) {
        m_mdat->WriteHeader(m_work);
        outputBytes(m_work, length + 8);
    } else {
        outputBytes(m_work, length);
    }
}

int CMp4Packet::inputFrame(const SGFrameInfo* frame, void*)
{
    if (frame == nullptr || frame->data == nullptr || frame->length == 0 || m_work == nullptr) {
        return SG_BAD_ARGUMENT;
    }
    if (!isSupported(frame)) {
        return SG_REFUSED;
    }
    // The tests above read the frame and the buffer pointer, so they need no lock. From here on
    // the boxes and the work buffer are in use, and the helpers called below rely on this lock.
    CSGAutoMutexLock lock(m_mutex);
    if (!m_moov || !m_mdat || (m_variant == MP4_VARIANT_FRAG && !m_fragments)) {
        return SG_OK;
    }
    switch (frame->frameType) {
    case SG_FRAME_VIDEO: return inputVideo(*frame);
    case SG_FRAME_AUDIO: return inputAudio(*frame);
    default: return inputData(*frame);
    }
}

int CMp4Packet::inputVideo(const SGFrameInfo& frame)
{
    const int32_t encode = frame.encodeType;
    if (encode != SG_ENC_MPEG4 && encode != SG_ENC_H264 && encode != SG_ENC_MJPEG && encode != SG_ENC_H264_2 &&
        encode != SG_ENC_H265) {
        return SG_OK;
    }
    // Nothing is stored before the first key frame: the track is set up from its data, and
    // decoding could not begin at another picture.
    if (!m_videoStarted && !isKeySubtype(frame.frameSubType)) {
        return SG_OK;
    }
    // The track is described once, for one encoding, so frames of another are dropped without an
    // error.
    if (m_videoStarted && encode != m_videoEncode) {
        return SG_OK;
    }
    // A frame the work buffer or the 32-bit offsets cannot hold is refused
    // whole rather than cut or wrapped.
    const uint64_t needed = isLengthPrefixed(encode) ? LengthPrefixedSize(frame.data, frame.length) : frame.length;
    if (needed > payloadCapacity() || !fitsOffsets(static_cast<uint32_t>(needed))) {
        return SG_REFUSED;
    }
    if (!m_videoStarted) {
        // The setup record must not carry a frame rate of 0, so 25 stands in for it.
        Mp4VideoSetup setup = {frame.data, frame.length, frame.width, frame.height,
                               frame.frameRate == 0 ? 25 : frame.frameRate, encode};
        m_moov->Setup(MP4_TRACK_VIDEO, &setup);
        if (m_fragments) {
            m_fragments->setVideo(setup.frameRate);
        }
        m_videoEncode = encode;
        m_videoStarted = true;
    }
    uint8_t* payload = m_work + payloadOffset();
    uint32_t length = 0;
    if (isLengthPrefixed(encode)) {
        length = AnnexBToLengthPrefixed(frame.data, frame.length, payload, payloadCapacity());
        if (length == CODEC_CONFIG_NO_OUTPUT) {
            length = 0;
        }
    } else {
        std::memcpy(payload, frame.data, frame.length);
        length = frame.length;
    }
    if (length == 0) {
        return SG_OK;
    }
    if (m_variant == MP4_VARIANT_FRAG) {
        const bool key = isKeySubtype(frame.frameSubType);
        // The held samples go out first, so this picture opens the next fragment. Its payload
        // survives in m_work, since outputFragment builds its bytes in other buffers. If the write
        // fails, the picture is refused and not added.
        if (m_fragments->dueBefore(key, frame.timeStamp) && !outputFragment()) {
            return SG_REFUSED;
        }
        m_fragments->addVideo(payload, length, key, frame.timeStamp);
        return SG_OK;
    }
    // The position must be taken before the payload goes out, because outputTotal() then moves on.
    // In the no-seek layout it points past the 8 header bytes.
    Mp4Sample sample = {payload, length, frame.frameSubType, frame.frameRate, outputTotal() + payloadOffset(),
                        frame.timeStamp};
    m_moov->AddSample(MP4_TRACK_VIDEO, &sample);
    m_mdat->addLength(length);
    outputPayload(length);
    return SG_OK;
}

int CMp4Packet::inputAudio(const SGFrameInfo& frame)
{
    // Sound before the first key picture is dropped, so the sound track never starts a file on its
    // own.
    if (!m_videoStarted) {
        return SG_OK;
    }
    if (frame.length > payloadCapacity() || !fitsOffsets(frame.length)) {
        return SG_REFUSED;
    }
    // In a fragmented file whose movie box is already out, a new sound track has to be written
    // into the room kept behind that box. If that is not possible, the sound is dropped and the
    // pictures go on.
    if (!m_audioStarted && m_moovWritten) {
        if (!addLateAudioTrack(frame)) {
            return SG_OK;
        }
    } else if (!m_audioStarted) {
        Mp4AudioSetup setup = {frame.encodeType, frame.channels, frame.bitsPerSample, frame.samplesPerSec};
        m_moov->Setup(MP4_TRACK_AUDIO, &setup);
        if (m_fragments) {
            // One AAC frame holds 1024 samples and the other accepted sound type is counted at
            // 1152. A sample rate that is not positive becomes 0, which turns sound off in the
            // fragments.
            m_fragments->setAudio(frame.samplesPerSec > 0 ? static_cast<uint32_t>(frame.samplesPerSec) : 0,
                                  frame.encodeType == SG_ENC_AAC ? 1024 : 1152);
        }
        m_audioEncode = frame.encodeType;
        m_audioStarted = true;
    }
    if (frame.encodeType != m_audioEncode) {
        return SG_OK;
    }
    if (m_variant == MP4_VARIANT_FRAG) {
        const uint8_t* data = frame.data;
        uint32_t length = frame.length;
        // AAC goes in without its ADTS header, as the unfragmented file has it.
        if (frame.encodeType == SG_ENC_AAC && length >= 7 && data[0] == 0xFF && (data[1] & 0xF1) == 0xF1) {
            // The frame length is 13 bits spread over three bytes and includes the header. With
            // low bits 0 in the fourth byte, 0x20 in the fifth and 0x1F in the sixth it is 256, so
            // 249 bytes are kept. A length that does not fit the frame is ignored and all bytes
            // behind the header are taken.
            const uint32_t whole = ((data[3] & 3u) << 11) | (uint32_t(data[4]) << 3) | (data[5] >> 5);
            const uint32_t payload = whole >= 7 && whole <= length ? whole - 7 : length - 7;
            data += 7;
            length = payload;
        }
        if (length > 0) {
            m_fragments->addAudio(data, length, frame.timeStamp);
        }
        return SG_OK;
    }
    Mp4Sample sample = {frame.data, frame.length, frame.frameSubType, 0, outputTotal() + payloadOffset(), 0};
    // This call may move sample.data on and shorten sample.length, so the length added and the
    // bytes copied below must come from the record and not from the frame.
    m_moov->AddSample(MP4_TRACK_AUDIO, &sample);
    m_mdat->addLength(sample.length);
    std::memcpy(m_work + payloadOffset(), sample.data, sample.length);
    outputPayload(sample.length);
    return SG_OK;
}

int CMp4Packet::inputData(const SGFrameInfo& frame)
{
    if (m_variant == MP4_VARIANT_FRAG) {
        return SG_OK;
    }
    if (!m_dataStarted) {
        if (!m_videoStarted) {
            return SG_OK;
        }
        // Data frames go into the media data; no track describes them.
        m_dataStarted = true;
    }
    // A data frame passes the same limits as the others, since it moves the file position on for
    // every payload after it.
    if (frame.length > payloadCapacity() || !fitsOffsets(frame.length)) {
        return SG_REFUSED;
    }
    m_mdat->addLength(frame.length);
    std::memcpy(m_work + payloadOffset(), frame.data, frame.length);
    outputPayload(frame.length);
    return SG_OK;
}

// Makes the buffer at least the needed size and keeps a larger one as it is. Old content is not
// carried over: the old block is released before the new one is requested, and on failure the
// pointer stays null with size 0, so nothing is released twice.
bool CMp4Packet::growBuffer(uint8_t** buffer, uint32_t* size, uint32_t needed)
{
    if (*buffer != nullptr && *size >= needed) {
        return true;
    }
    if (*buffer != nullptr) {
        release(*buffer, *size);
        *buffer = nullptr;
        *size = 0;
    }
    *buffer = static_cast<uint8_t*>(allocate(needed));
    if (*buffer == nullptr) {
        return false;
    }
    *size = needed;
    return true;
}

// Builds the movie box for a fragmented file. The mvex box must lie inside it, so its bytes are
// appended and the size at the front is rewritten to the sum: 600 bytes of movie box and 72 of
// mvex give 672.
bool CMp4Packet::movieBytes(std::vector<uint8_t>* out)
{
    // The sizes must be recomputed first, as GetSize() returns the stored value and the buffer is
    // sized from it.
    m_moov->Update();
    const uint64_t size = m_moov->GetSize();
    if (size >= INDEX_QUERY_LIMIT || !growBuffer(&m_tail, &m_tailSize, static_cast<uint32_t>(size))) {
        return false;
    }
    try {
        const uint32_t length = m_moov->Write(m_tail);
        const std::vector<uint8_t> mvex = m_fragments->mvex();
        out->assign(m_tail, m_tail + length);
        out->insert(out->end(), mvex.begin(), mvex.end());
    } catch (const std::bad_alloc&) {
        return false;
    }
    writeU32BE(out->data(), static_cast<uint32_t>(out->size()));
    return true;
}

// Writes the held samples as one fragment, with the movie box in front the first time. Both go
// into one vector and out in one write. If building fails, m_moovWritten stays false and the next
// call builds the movie box again.
bool CMp4Packet::outputFragment()
{
    std::vector<uint8_t> bytes;
    uint32_t room = 0;
    if (!m_moovWritten) {
        if (!movieBytes(&bytes)) {
            return false;
        }
        if (!m_audioStarted) {
            // Room for a sound track that may still begin.
            try {
                const size_t at = bytes.size();
                bytes.resize(at + LATE_TRACK_ROOM, 0);
                // The size of the free box includes its own 8 header bytes, so the box fills
                // exactly the room added.
                writeU32BE(bytes.data() + at, LATE_TRACK_ROOM);
                std::memcpy(bytes.data() + at + 4, "free", 4);
            } catch (const std::bad_alloc&) {
                return false;
            }
            // The room counts the movie box and the free box together, as a longer movie box may
            // later take the place of both.
            room = static_cast<uint32_t>(bytes.size());
        }
    }
    if (!m_fragments->take(&bytes) || bytes.size() > 0xFFFFFFFFu) {
        return false;
    }
    if (!m_moovWritten) {
        // Taken before the write, since the movie box is the first thing in it.
        m_moovPosition = outputTotal();
        m_movieRoom = room;
    }
    m_moovWritten = true;
    return outputBytes(bytes.data(), static_cast<uint32_t>(bytes.size())) == bytes.size();
}

// Rewrites the movie box in place with a sound track added, using up part or all of the free box
// behind it. Fragments already in the file do not move, so their positions still hold.
bool CMp4Packet::addLateAudioTrack(const SGFrameInfo& frame)
{
    if (m_variant != MP4_VARIANT_FRAG || m_movieRoom == 0) {
        return false;
    }
    // One try: whatever happens, the room is not used again.
    const uint32_t room = m_movieRoom;
    m_movieRoom = 0;
    Mp4AudioSetup setup = {frame.encodeType, frame.channels, frame.bitsPerSample, frame.samplesPerSec};
    m_moov->Setup(MP4_TRACK_AUDIO, &setup);
    m_fragments->setAudio(frame.samplesPerSec > 0 ? static_cast<uint32_t>(frame.samplesPerSec) : 0,
                          frame.encodeType == SG_ENC_AAC ? 1024 : 1152);
    std::vector<uint8_t> movie;
    // What is left over must be nothing or enough for a free box header. In a room of 1000 bytes a
    // movie box of 1000 or of up to 992 fits, but one of 995 would leave 5 bytes that no box can
    // describe.
    bool written = movieBytes(&movie) && (movie.size() == room || movie.size() + 8 <= room);
    if (written && movie.size() < room) {
        // The free box's new header lies in the old one's zeros: written
        // first, a file cut between the two writes still reads.
        uint8_t header[8];
        writeU32BE(header, static_cast<uint32_t>(room - movie.size()));
        std::memcpy(header + 4, "free", 4);
        written = outputBytesAt(header, 8, m_moovPosition + movie.size()) == 8;
    }
    // Written last: until this point the old movie box and its free box still describe the file.
    written = written && outputBytesAt(movie.data(), static_cast<uint32_t>(movie.size()), m_moovPosition) ==
                             movie.size();
    if (!written) {
        // The file keeps its movie box without sound: the sound is dropped.
        m_fragments->setAudio(0, 0);
        return false;
    }
    m_audioEncode = frame.encodeType;
    m_audioStarted = true;
    return true;
}

int CMp4Packet::writeTail(void*, void*)
{
    CSGAutoMutexLock lock(m_mutex);
    if (m_variant == MP4_VARIANT_FRAG) {
        if (!m_moov || !m_fragments) {
            return SG_BAD_ARGUMENT;
        }
        // A file that never filled a fragment still gets its movie box here. With no samples held,
        // take() adds nothing and the movie box goes out alone.
        if ((!m_fragments->empty() || !m_moovWritten) && !outputFragment()) {
            return SG_NO_MEMORY;
        }
        return SG_OK;
    }
    if (!m_moov || !m_free || m_work == nullptr) {
        return SG_BAD_ARGUMENT;
    }
    m_moov->Update();
    const uint32_t moovSize = static_cast<uint32_t>(m_moov->GetSize());
    const bool haveTail = growBuffer(&m_tail, &m_tailSize, moovSize);
    const uint64_t reserveBox = m_free->GetSize();
    bool appended = true;
    // The reserve box keeps its own 8 byte header, so the movie box may use the payload part only.
    // With a reserve of 10000 and a movie box of 3000, the payload shrinks to 7000, the reserve
    // box covers 7008 bytes and the movie box ends exactly where the reserve ended.
    if (reserveBox - 8 >= moovSize) {
        // Into the reserve, behind the shortened reserve box.
        appended = false;
        m_free->setPayloadLength(static_cast<uint32_t>(reserveBox - 8 - moovSize));
        const uint32_t header = m_free->WriteHeader(m_work);
        uint64_t written = outputBytesAt(m_work, header, m_reservePosition);
        if (written == header) {
            written += outputZeros(m_reservePosition + header, m_free->payloadLength(), false);
        }
        // The count written is the length of the shortened reserve box, so the movie box starts
        // directly behind it.
        m_moovPosition = m_reservePosition + written;
    } else {
        m_moovPosition = outputTotal();
    }
    if (!haveTail) {
        return SG_NO_MEMORY;
    }
    const uint32_t length = m_moov->Write(m_tail);
    if (appended) {
        outputBytes(m_tail, length);
    } else {
        outputBytesAt(m_tail, length, m_moovPosition);
    }
    if (m_variant != MP4_VARIANT_NOSEEK && m_mdat) {
        // Puts the final total into the header that writeHeader left at this position. The no-seek
        // layout has no such header, as each of its boxes went out with its length known.
        outputBytesAt(m_work, m_mdat->WriteHeader(m_work), m_mdatPosition);
    }
    return SG_OK;
}

// Gives the caller a snapshot of the movie box while the file is still being written. It uses a
// buffer of its own, apart from the one for the tail, and returns the size, or 0 when there is no
// movie box or it reaches the limit.
int CMp4Packet::getIndexData(SGIndexData* out)
{
    if (!m_moov || out == nullptr) {
        return 0;
    }
    CSGAutoMutexLock lock(m_mutex);
    m_moov->Update();
    const uint64_t size = m_moov->GetSize();
    if (size >= INDEX_QUERY_LIMIT) {
        return 0;
    }
    if (!growBuffer(&m_query, &m_querySize, static_cast<uint32_t>(size))) {
        return SG_BAD_ARGUMENT;
    }
    m_moov->Write(m_query);
    // The buffer still belongs to the packager: a later call overwrites it or replaces it with a
    // larger one, so the caller has to be done with the bytes by then.
    out->data = m_query;
    out->length = static_cast<uint32_t>(size);
    out->seekType = 0;
    out->seekPosition = static_cast<uint32_t>(outputTotal());
    return static_cast<int>(size);
}

// Looks at the frame alone and at no member, which lets inputFrame call it before taking the lock.
bool CMp4Packet::isSupported(const SGFrameInfo* frame)
{
    if (frame == nullptr) {
        return false;
    }
    switch (frame->frameType) {
    case SG_FRAME_VIDEO:
        return frame->encodeType == SG_ENC_MPEG4 || frame->encodeType == SG_ENC_H264 ||
               frame->encodeType == SG_ENC_H264_2 || frame->encodeType == SG_ENC_H265;
    case SG_FRAME_AUDIO: return frame->encodeType == SG_ENC_AAC || frame->encodeType == SG_ENC_MPEG_AUDIO;
    case SG_FRAME_DATA: return true;
    default: return false;
    }
}

int CMp4Packet::getEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count)
{
    // The counts 4 and 2 are written out by hand and must follow the tables when an entry is added
    // or removed.
    return pickEncodeTypes(kind, list, count, kVideoTypes, 4, kAudioTypes, 2);
}

int CMp4Packet::getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count)
{
    return pickEncodeTypes(kind, list, count, kVideoPublic, 4, kAudioPublic, 2);
}

void registerMp4Packager()
{
    // One creator serves all the layouts; open() picks the variant from the package type handed to
    // the constructor.
    setPackageCreator(PACKAGER_MP4, makeMp4);
}

}  // namespace StreamPackage
}  // namespace Korvex
