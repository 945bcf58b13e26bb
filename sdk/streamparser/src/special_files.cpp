/*
 * Adapts the generic file parser to containers whose frames need extra work while indexing or when
 * they are read back. Indexing runs through OnFrame; read-back looks up the entry, reads the
 * stored bytes and then rebuilds a header, reparses, decrypts or unpacks them. Rebuilt bytes sit
 * in m_out, so pointers into it hold until that buffer is next changed. Reparsed and unpacked
 * frames must match the indexed lengths, or an error is returned. State that is saved while
 * indexing and needed for reading is guarded by m_mutex.
 */
#include "streamparser/special_files.h"

#include <cstring>
#include <memory>
#include <new>

#include "streamparser/container_streams.h"
#include "streamparser/kx_old_stream.h"
#include "streamparser/kxav_stream.h"
#include "streamparser/kxps_stream.h"
#include "streamparser/logic_data.h"
#include "streamparser/sp_result.h"
#include "streamparser/star_stream.h"
#include "streamparser/stream_type.h"
#include "streamparser/vendor_streams.h"
#include "streamparser/zev_private_stream.h"
#include "streamparser/zev_ps_stream.h"

namespace Korvex {
namespace StreamParser {

// ---- AVI ----

CAVIFile::CAVIFile() : CFileParseBase(new (std::nothrow) CAVIStream) {}

// Keeps the first 7 bytes of the first matching audio body as the pattern for the headers that
// GetFrameByIndexInfo puts back. Frames not marked valid end here and never reach the base class,
// yet the caller still gets SP_OK.
int CAVIFile::OnFrame(SPFrameInfo* info) {
    if (info == nullptr || info->valid != SP_VALID_OK) {
        return SP_OK;
    }
    if (info->frameType == SP_FRAME_AUDIO && info->encodeType == 26 && info->body != nullptr &&
        info->bodyLength > 7) {
        // The flag and the bytes change together under the lock, as a read-back may look at them
        // at the same time.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_haveHeader) {
            std::memcpy(m_header, info->body, 7);
            m_haveHeader = true;
        }
    }
    return CFileParseBase::OnFrame(info);
}

// Puts a header in front of the audio body that the base class has read. Until a header has been
// remembered, the body goes out as read.
int32_t CAVIFile::GetFrameByIndexInfo(SPIndexInfo* index, SPFrameInfo* frame) {
    const int32_t result = CFileParseBase::GetFrameByIndexInfo(index, frame);
    if (result != SP_OK || frame->frameType != SP_FRAME_AUDIO || frame->encodeType != 26) {
        return result;
    }
    uint8_t header[7];
    {
        // Copied out so that the lock is not held through the lookup and the allocation below.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_haveHeader) {
            return result;
        }
        std::memcpy(header, m_header, 7);
    }
    // The indexed body length counts the header; the file holds the rest.
    SPIndexInfo stored;
    SPFrameInfo record;
    // Looked up into local records, so that the frame already read is not overwritten.
    if (LookUpIndex(index->indexNumber, &stored, &record) != SP_OK) {
        return result;
    }
    const int32_t length = record.bodyLength;
    // A body of 7 bytes or fewer has nothing after its header. The read must have supplied the
    // other length - 7 bytes, or the insert below would run past them.
    if (length <= 7 || length - 7 > frame->bodyLength) {
        return SP_ERR_FORMAT;
    }
    // The 13-bit total length is spread over three bytes without touching the neighbouring bits:
    // 1003 puts 0 in the low two bits of header[3], 125 in header[4] and 3 in the top three bits
    // of header[5] (0x60).
    header[3] = static_cast<uint8_t>((header[3] & 0xFC) | ((length >> 11) & 3));
    header[4] = static_cast<uint8_t>((length >> 3) & 0xFF);
    header[5] = static_cast<uint8_t>(((length << 5) & 0xE0) | (header[5] & 0x1F));
    try {
        m_out.assign(header, header + 7);
        m_out.insert(m_out.end(), frame->body, frame->body + (length - 7));
    } catch (const std::bad_alloc&) {
        return SP_ERR_MEMORY;
    }
    frame->body = m_out.data();
    frame->bodyLength = length;
    return SP_OK;
}

// ---- read-back by a fresh parser ----

namespace {

// Collects the first frame of the wanted type from a reparse and ignores the rest. The bytes are
// copied because the caller uses them after the parser that reported them is gone.
class CReparsedFirstFrame : public IFrameCallBack {
public:
    explicit CReparsedFirstFrame(uint32_t frameType) : m_frameType(frameType) {}
    int OnFrame(SPFrameInfo* info) override {
        if (found || info == nullptr || info->frameType != m_frameType || info->frame == nullptr ||
            info->frameLength <= 0) {
            return 0;
        }
        record = *info;
        try {
            const uint8_t* f = info->frame;
            const uint8_t* b = info->body;
            bytes.assign(f, f + info->frameLength);
            // bodyAt is an offset and not a pointer, because the bytes later change owner. A body
            // outside the frame is appended: a 100-byte frame with a separate 80-byte body gives
            // 180 bytes and bodyAt 100.
            if (b != nullptr && b >= f && b + info->bodyLength <= f + info->frameLength) {
                bodyAt = b - f;
            } else if (b != nullptr && info->bodyLength > 0) {
                bodyAt = static_cast<int64_t>(bytes.size());
                bytes.insert(bytes.end(), b, b + info->bodyLength);
            }
        } catch (const std::bad_alloc&) {
            return 0;
        }
        found = true;
        return 0;
    }
    bool found = false;
    SPFrameInfo record{};
    std::vector<uint8_t> bytes;
    int64_t bodyAt = 0;

private:
    uint32_t m_frameType;
};

}  // namespace

// The parser given to the base class does the indexing. makeParser supplies a fresh one for each
// read-back, so no state from other frames gets in, and slack tells how many bytes to read beyond
// the indexed length.
CReparseFile::CReparseFile(IStreamAnalzyer* parser, std::function<IStreamAnalzyer*()> makeParser,
                           std::function<int64_t(int32_t)> slack)
    : CFileParseBase(parser), m_makeParser(std::move(makeParser)), m_slack(std::move(slack)) {}

int32_t CReparseFile::GetFrameByIndexInfo(SPIndexInfo* index, SPFrameInfo* frame) {
    if (index == nullptr || frame == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    const int32_t found = LookUpIndex(index->indexNumber, index, frame);
    if (found != SP_OK) {
        return found;
    }
    // Cleared so that no failure below leaves the caller with pointers.
    frame->frame = nullptr;
    frame->body = nullptr;
    if (frame->frameLength <= 0) {
        return SP_ERR_ARGUMENT;
    }
    const int64_t want = static_cast<int64_t>(frame->frameLength) + m_slack(frame->frameLength);
    // Attach takes the length as 32 bits, so a larger span cannot be handed to the parser.
    if (want > 0x7FFFFFFF) {
        return SP_ERR_FORMAT;
    }
    try {
        m_read.resize(static_cast<size_t>(want));
    } catch (const std::bad_alloc&) {
        return SP_ERR_MEMORY;
    }
    // Near the end of the file the slack may not be there, so a read shorter than want will do as
    // long as it covers the frame length.
    const int64_t got = ReadOwnFile(index->frameOffset, m_read.data(), want);
    // A file cut short since it was indexed must not hand out stale bytes.
    if (got < frame->frameLength) {
        return SP_ERR_READ;
    }
    std::unique_ptr<IStreamAnalzyer> parser(m_makeParser());
    CLogicData data;
    if (!parser || parser->Init() != 0 || data.Init() != SP_OK ||
        data.Attach(m_read.data(), static_cast<int32_t>(got)) != SP_OK) {
        return SP_ERR_MEMORY;
    }
    CReparsedFirstFrame first(frame->frameType);
    parser->ParseData(&data, &first);
    parser->ParseEnd(&data, &first);
    // The parser's return codes are not looked at: what counts is that a frame was found and that
    // both its lengths are those of the index.
    if (!first.found || first.record.frameLength != frame->frameLength ||
        first.record.bodyLength != frame->bodyLength) {
        return SP_ERR_FORMAT;
    }
    // The swap keeps the bytes alive after the collector goes out of scope.
    m_out.swap(first.bytes);
    frame->frame = m_out.data();
    frame->body = m_out.data() + first.bodyAt;
    return SP_OK;
}

CKaerFile::CKaerFile()
    : CReparseFile(
          new (std::nothrow) CKaerStream, [] { return new (std::nothrow) CKaerStream; },
          // The frame length is that of its packets; bytes that are no
          // packet may lie between them, and the parser looks at a header
          // only with a byte after it.
          [](int32_t) { return int64_t{65536}; }) {}

CKXPSFile::CKXPSFile()
    : CReparseFile(
          new (std::nothrow) CKXPSStream, [] { return new (std::nothrow) CKXPSStream; },
          // The indexed length is the payload's; the pack around it adds
          // its headers (a PES header per packet, a map now and then).
          [](int32_t length) { return static_cast<int64_t>(length) / 4 + 65536; }) {}

// ---- ZLAV ----

CZLAVFile::CZLAVFile() : CFileParseBase(new (std::nothrow) CZLAVStream) {}

// A key of type 1 is also kept in m_aes, because OnReadBack decrypts without the parser. The
// result returned is the parser's alone.
int32_t CZLAVFile::SetKey(int keyType, const uint8_t* key, int32_t length) {
    if (keyType == 1) {
        m_aes.SetKey(key, length);
    }
    return Parser() != nullptr ? Parser()->SetKey(keyType, key, length) : SP_OK;
}

// The body lies at the same distance from the start in the copy as in the frame, so that offset
// locates the bytes to decrypt.
void CZLAVFile::OnReadBack(uint8_t* copy, SPFrameInfo* frame) {
    DecryptKavBody(m_aes, *frame, copy + (frame->body - frame->frame), frame->bodyLength);
}

// ---- STAR ----

CStarFile::CStarFile() : CFileParseBase(new (std::nothrow) CStarStream) {}

namespace {

// Every frame a ZEV program-stream frame gives, in order.
class CStarZevPsFrames : public IFrameCallBack {
public:
    // A frame without a body still takes a slot, since places are counted over every reported
    // frame. A failed allocation would shift the later ones, so it sets a flag that voids the
    // whole run.
    int OnFrame(SPFrameInfo* info) override {
        try {
            if (info != nullptr && info->body != nullptr && info->bodyLength > 0) {
                bodies.emplace_back(info->body, info->body + info->bodyLength);
            } else {
                bodies.emplace_back();
            }
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        return 0;
    }
    std::vector<std::vector<uint8_t>> bodies;
    bool failed = false;
};

}  // namespace

// For a frame unpacked from a ZEV program-stream unit, notes the demuxer state before that unit
// and the frame's place in it, so that ReadZevPsFrame can repeat the unpacking. m_indexed stands
// for the number of the coming entry and therefore moves only when the base class accepts the
// frame.
int CStarFile::OnFrame(SPFrameInfo* info) {
    CMPEG2PSDemux::UnitState before;
    int64_t unit = 0;
    int32_t place = 0;
    auto* star = static_cast<CStarStream*>(Parser());
    const bool zevPs = info != nullptr && info->streamType == SP_STREAM_ZEV_PS && star != nullptr &&
                       star->ZevPsReport(&before, &unit, &place);
    const int32_t number = m_indexed;
    if (zevPs) {
        // Known before the entry becomes visible: read-backs may come at once.
        std::lock_guard<std::mutex> lock(m_mutex);
        try {
            // Frames of one unit share one saved state: if entries 5 and 6 come from the first
            // unit, they are stored as {0, 0} and {0, 1}.
            if (unit != m_lastUnit || m_zevPsUnits.empty()) {
                m_zevPsUnits.push_back(before);
                m_lastUnit = unit;
            }
            m_zevPsEntries[number] = {static_cast<int32_t>(m_zevPsUnits.size()) - 1, place};
        } catch (const std::bad_alloc&) {
            return SP_ERR_MEMORY;
        }
    }
    const int result = CFileParseBase::OnFrame(info);
    if (result == SP_OK) {
        ++m_indexed;
    } else if (zevPs) {
        // The frame was not accepted, so its number goes to the next one and must not keep this
        // entry.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_zevPsEntries.erase(number);
    }
    return result;
}

// Demuxes the stored unit again from its saved state and picks the body at the noted place. On
// success m_out holds the packed frame followed by that body, and the caller sets the pointers.
int32_t CStarFile::ReadZevPsFrame(int32_t number, SPFrameInfo* frame) {
    CMPEG2PSDemux::UnitState before;
    ZevPsEntry entry;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_zevPsEntries.find(number);
        if (it == m_zevPsEntries.end()) {
            return SP_ERR_FORMAT;
        }
        entry = it->second;
        // Copied under the lock so that the demuxing below runs without it.
        before = m_zevPsUnits[static_cast<size_t>(entry.unit)];
    }
    if (!m_zevPsReader) {
        m_zevPsReader.reset(new (std::nothrow) CZevPsStream);
        if (!m_zevPsReader) {
            return SP_ERR_MEMORY;
        }
    }
    // The reader is reused, so whatever an earlier read left in it has to be replaced before each
    // run.
    m_zevPsReader->RestoreDemuxState(before);
    CStarZevPsFrames frames;
    SPFrameInfo copy = *frame;
    copy.body = frame->frame;
    copy.bodyLength = frame->frameLength;
    m_zevPsReader->DemuxFrame(&copy, &frames);
    if (frames.failed) {
        return SP_ERR_MEMORY;
    }
    if (entry.place < 0 || static_cast<size_t>(entry.place) >= frames.bodies.size()) {
        return SP_ERR_FORMAT;
    }
    const std::vector<uint8_t>& body = frames.bodies[static_cast<size_t>(entry.place)];
    try {
        m_out.assign(frame->frame, frame->frame + frame->frameLength);
        m_out.insert(m_out.end(), body.begin(), body.end());
    } catch (const std::bad_alloc&) {
        return SP_ERR_MEMORY;
    }
    return SP_OK;
}

int32_t CStarFile::GetFrameByIndexInfo(SPIndexInfo* index, SPFrameInfo* frame) {
    const int32_t result = CFileParseBase::GetFrameByIndexInfo(index, frame);
    // What a ZEV program stream holds is unpacked whatever its kind (its
    // sound too); other audio and data frames are returned as read.
    if (result != SP_OK || (frame->frameType != SP_FRAME_VIDEO && frame->streamType != SP_STREAM_ZEV_PS)) {
        return result;
    }
    const uint8_t* bytes = frame->frame;
    const int32_t length = frame->frameLength;
    try {
        switch (frame->streamType) {
            case SP_STREAM_LIYUAN:
                // The packed bytes go first and the extracted ones after them; the check and the
                // pointers at the end rely on this layout.
                m_out.assign(bytes, bytes + length);
                ExtractH264Nalus(bytes, length, &m_out);
                frame->encodeType = SP_ENCODE_H264;
                break;
            case SP_STREAM_ZEV_PS: {
                const int32_t read = ReadZevPsFrame(index->indexNumber, frame);
                if (read != SP_OK) {
                    return read;
                }
                break;
            }
            case SP_STREAM_ZEV_PRIVATE:
            case SP_STREAM_KXAV: {
                // Only the body is taken from the inner parser: the rest of the
                // record stays as indexed.
                SPFrameInfo copy = *frame;
                copy.body = bytes;
                copy.bodyLength = length;
                SPIndexInfo context;
                std::memset(&context, 0, sizeof(context));
                if (frame->streamType == SP_STREAM_KXAV) {
                    CKXAVStream inner;
                    inner.ParseFrameInfo(&context, &copy);
                } else {
                    CZevPrivateStream inner;
                    inner.ParseFrameInPlace(&context, &copy);
                }
                // The inner parser may move the body, but it has to stay inside the bytes that
                // were read.
                if (copy.body == nullptr || copy.body < bytes || copy.bodyLength < 0 ||
                    copy.body + copy.bodyLength > bytes + length) {
                    return SP_ERR_FORMAT;
                }
                frame->body = copy.body;
                frame->bodyLength = copy.bodyLength;
                return SP_OK;
            }
            default:
                return SP_OK;
        }
    } catch (const std::bad_alloc&) {
        return SP_ERR_MEMORY;
    }
    // Bytes that no longer unpack to the indexed body are not handed out
    // as it.
    SPIndexInfo storedIndex;
    SPFrameInfo stored;
    // With a 1000-byte frame and 1900 bytes in m_out the body is 900 bytes, and the index must say
    // the same.
    if (LookUpIndex(index->indexNumber, &storedIndex, &stored) != SP_OK ||
        stored.bodyLength != static_cast<int32_t>(m_out.size()) - length) {
        return SP_ERR_FORMAT;
    }
    frame->frame = m_out.data();
    frame->body = m_out.data() + length;
    frame->bodyLength = stored.bodyLength;
    return SP_OK;
}

// ---- old formats ----

CKXOldFile::CKXOldFile() : CFileParseBase(new (std::nothrow) CKXOldStream) {}

int CKXOldFile::OnFrame(SPFrameInfo* info) {
    // A stream of this type ends the parse: the frame is dropped without being indexed, and the
    // caller sees no error.
    if (info != nullptr && info->streamType == SP_STREAM_HB) {
        Stop();
        return SP_OK;
    }
    return CFileParseBase::OnFrame(info);
}

}  // namespace StreamParser
}  // namespace Korvex
