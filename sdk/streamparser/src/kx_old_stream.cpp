/*
 * Cuts buffered bytes of several older stream layouts into video, audio and data frames, with one
 * parser class for each family. CKXOldStream is the entry: it reports audio by itself until a
 * video header appears, picks a sub-parser from that header, and from then on passes all input to
 * it. In the sub-parsers IsFrameHead remembers the head that was found, BuildFrame fills the frame
 * description from it, and CheckFrame tests the bytes that follow. CHBStream adds a second stage:
 * its video chunks are joined in an inner buffer, and an inner parser reports the frames found
 * there back to the same object.
 */
#include "streamparser/kx_old_stream.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

#include "streamparser/parser_helpers.h"
#include "streamparser/sp_result.h"

namespace Korvex {
namespace StreamParser {

namespace {

constexpr uint32_t OldkAudioHead = 0x000001F0u;
constexpr uint32_t OldkDataHead = 0x000001F1u;
constexpr uint32_t OldkChunkHead = 0x000001F2u;
constexpr uint32_t OldkKxptMagic = 0x4B585054u;  // "KXPT"
constexpr int32_t OldkChunkLength = 1040;
constexpr int32_t OldkChunkHeader = 16;

// Read as one window these bytes give 0xFFFFFFFF, which each IsSyncCode here accepts. They also
// supply the four bytes that the builders want to see behind a frame.
const uint8_t OldkFiller[4] = {0xFF, 0xFF, 0xFF, 0xFF};

uint16_t Oldle16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t Oldle32(const uint8_t* p)
{
    // Each byte is widened before the shift; as a plain int, p[3] << 24 could run into the sign
    // bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t Oldbe32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The four bytes at position as a window; false when not all buffered.
bool OldWindowAt(CLogicData* data, int64_t position, uint32_t* window)
{
    // The position is 64 bits wide, so a large length added by the caller cannot wrap round. With
    // 100 bytes buffered, position 96 passes and 97 does not.
    if (position < 0 || position + 4 > data->GetSize()) {
        return false;
    }
    const uint8_t* b = data->GetData(static_cast<int32_t>(position), 4);
    if (b == nullptr) {
        return false;
    }
    *window = Oldbe32(b);
    return true;
}

void OldSetDate(const SPDateTime& d, SPFrameInfo* info)
{
    info->year = static_cast<uint32_t>(d.year);
    info->month = static_cast<uint32_t>(d.month);
    info->day = static_cast<uint32_t>(d.day);
    info->hour = static_cast<uint32_t>(d.hour);
    info->minute = static_cast<uint32_t>(d.minute);
    info->second = static_cast<uint32_t>(d.second);
    info->millisecond = static_cast<uint32_t>(d.millisecond);
}

void OldCopyDate(const SPFrameInfo& from, SPFrameInfo* info)
{
    info->year = from.year;
    info->month = from.month;
    info->day = from.day;
    info->hour = from.hour;
    info->minute = from.minute;
    info->second = from.second;
    info->millisecond = from.millisecond;
}

// The audio fields the maker's audio headers share; index outside 1-13
// takes the table's first rate.
void OldFillAudio(const uint8_t* head, SPFrameInfo* info)
{
    int index = head[5];
    if (index == 0 || index > 13) {
        index = 0;
    }
    info->frameType = SP_FRAME_AUDIO;
    info->samplesPerSec = SampleRateFromIndex(index);
    info->encodeType = head[4];
    info->channels = 1;
    info->bitsPerSample = (head[4] == 7 || head[4] == 48) ? 8 : 16;
}

// A length from the stream that cannot be a frame: damaged.
bool OldBadLength(int64_t length) { return length <= 0 || length > kOldMaxFrameLength; }

// The last pass of a stream: a filler that the parsers take as a sync code
// lets the last frame pass its check; nothing is kept afterwards.
int OldRunEndWithFiller(IStreamAnalzyer* parser, CLogicData* data, IFrameCallBack* callback)
{
    if (data == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    if (data->Attach(OldkFiller, 4) == SP_OK) {
        parser->ParseData(data, callback);
        // Everything goes, the filler and any unfinished tail alike, so neither can stand in front
        // of later input.
        data->Consume(data->GetSize());
    }
    return SP_OK;
}

// Whether the four bytes after a frame form a sync code of the parser;
// true when they are not buffered.
template <typename Parser>
bool OldNextIsSyncCode(Parser* parser, CLogicData* data, int32_t position, int32_t length)
{
    uint32_t window = 0;
    if (!OldWindowAt(data, static_cast<int64_t>(position) + length, &window)) {
        return true;
    }
    return parser->IsSyncCode(window);
}

// Accepts 0x100 to 0x1FF, that is 00 00 01 and any byte, and also the words 0 and 1, which occur
// when more zero bytes lead the start code.
bool OldIsStartCodeWord(uint32_t w) { return w == 1 || w == 0 || (w >> 8) == 1; }

}  // namespace

// ---- NEW ----

int CNewStream::ParseEnd(CLogicData* data, IFrameCallBack* callback)
{
    return OldRunEndWithFiller(this, data, callback);
}

// Has to run on a head before BuildFrame, which chooses the header form from m_magic. A window
// that is no head leaves m_magic alone.
bool CNewStream::IsFrameHead(uint32_t window)
{
    switch (window) {
    case 0x1F0:
    case 0x1F1:
    case 0x1FA:
    case 0x1FB:
    case 0x1FC:
    case 0x1FD:
        m_magic = window;
        return true;
    default:
        return false;
    }
}

// Takes the same heads as IsFrameHead and the end filler, but leaves m_magic untouched, so it can
// be called while a frame is being built or checked.
bool CNewStream::IsSyncCode(uint32_t window)
{
    switch (window) {
    case 0x1F0:
    case 0x1F1:
    case 0x1FA:
    case 0x1FB:
    case 0x1FC:
    case 0x1FD:
    case 0xFFFFFFFFu:
        return true;
    default:
        return false;
    }
}

bool CNewStream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    info->streamType = 4;
    const bool bd = m_magic == 0x1FB || m_magic == 0x1FD;
    switch (m_magic) {
    case OldkAudioHead:
        return BuildAudioFrame(data, position, info);
    case OldkDataHead:
        return BuildDataFrame(data, position, info);
    default:
        break;
    }
    switch (m_layout) {
    case SP_OLD_NEW_B:
        return bd ? BuildPFrame(data, position, 8, info) : BuildIFrame(data, position, 16, info);
    case SP_OLD_NEW_C:
        return bd ? BuildIFrame(data, position, 20, info) : BuildPFrame(data, position, 12, info);
    default:
        return bd ? BuildIFrame(data, position, 16, info) : BuildPFrame(data, position, 8, info);
    }
}

// Returns false while bytes are still missing. A frame with an impossible length returns true with
// the damaged mark instead, since waiting for more input would not help.
bool CNewStream::BuildIFrame(CLogicData* data, int32_t position, int32_t headerLength, SPFrameInfo* info)
{
    const int64_t buffered = static_cast<int64_t>(data->GetSize()) - position;
    if (buffered <= headerLength + 3) {
        return false;
    }
    const uint8_t* h = data->GetData(position, headerLength);
    if (h == nullptr) {
        return false;
    }
    info->frameType = SP_FRAME_VIDEO;
    // The upper byte of the field is not part of the length; the input
    // itself is left as it is.
    const int32_t length = static_cast<int32_t>(Oldle32(h + 12) & 0x00FFFFFFu);
    // The mask keeps the length between 0 and 16777215, so here the test catches zero and values
    // above the maximum.
    if (OldBadLength(length)) {
        info->valid = SP_VALID_DAMAGED;
        return true;
    }
    // Four bytes beyond the frame are required because CheckFrame reads the next sync code there.
    // A length of 1000 with a 16 byte header waits for 1020 bytes and gives a frame of 1016.
    if (buffered < static_cast<int64_t>(length) + headerLength + 4) {
        return false;
    }
    const uint8_t* frame = data->GetData(position, length + headerLength);
    if (frame == nullptr) {
        info->valid = SP_VALID_DAMAGED;
        return true;
    }
    info->frameSubType = 0;
    info->width = h[6] * 8;
    info->height = h[7] * 8;
    // One byte holds two values: 0x59 gives a rate of 25 from the low five bits and a deinterlace
    // of 2 from the top three.
    info->frameRate = h[5] & 0x1F;
    info->deinterlace = h[5] >> 5;
    // A stored zero is kept only for widths 704 or 352 with heights 576 or 480, such as 88 * 8 by
    // 72 * 8; other sizes get 2.
    if (info->deinterlace == 0 && !((info->width == 704 || info->width == 352) &&
                                    (info->height == 576 || info->height == 480))) {
        info->deinterlace = 2;
    }
    OldSetDate(UnpackKavDateTime(Oldle32(h + 8)), info);
    info->mediaFlag = h[4] & 0x0F;
    info->frameLength = length + headerLength;
    info->bodyLength = length;
    info->frame = frame;
    info->body = frame + headerLength;
    info->encodeType = (m_magic == 0x1FD || m_magic == 0x1FC) ? 4 : 1;
    // Must come after the size rule above, because it overrides whatever that rule chose.
    if (info->encodeType == 4 && info->mediaFlag == 2) {
        info->deinterlace = 1;
    }
    // The two corrections run one after the other and can both apply: 2062 becomes 2020 and then
    // 2004, while 2055 becomes 2013 and stays there. Headers of 20 bytes keep their year.
    if (headerLength == 16) {
        if (info->year > 2049) {
            info->year -= 42;
        }
        if (info->year > 2019) {
            info->year -= 16;
        }
    }
    FillVideoInfo(info);
    return true;
}

// Only the length is taken from this header; the date is copied from m_template. As in
// BuildIFrame, false asks for more input and a bad length is reported as damaged.
bool CNewStream::BuildPFrame(CLogicData* data, int32_t position, int32_t headerLength, SPFrameInfo* info)
{
    const int64_t buffered = static_cast<int64_t>(data->GetSize()) - position;
    if (buffered < headerLength) {
        return false;
    }
    info->frameType = SP_FRAME_VIDEO;
    info->frameSubType = 1;
    const uint8_t* h = data->GetData(position, headerLength);
    if (h == nullptr) {
        return false;
    }
    const int32_t length = static_cast<int32_t>(Oldle32(h + 4) & 0x00FFFFFFu);
    if (OldBadLength(length)) {
        info->valid = SP_VALID_DAMAGED;
        return true;
    }
    if (buffered < static_cast<int64_t>(length) + headerLength + 4) {
        return false;
    }
    const uint8_t* frame = data->GetData(position, length + headerLength);
    if (frame == nullptr) {
        info->valid = SP_VALID_DAMAGED;
        return true;
    }
    info->frameLength = length + headerLength;
    info->bodyLength = length;
    info->frame = frame;
    info->body = frame + headerLength;
    OldCopyDate(m_template, info);
    FillVideoInfo(info);
    return true;
}

bool CNewStream::BuildAudioFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const int64_t buffered = static_cast<int64_t>(data->GetSize()) - position;
    if (buffered <= 7) {
        return false;
    }
    const uint8_t* h = data->GetData(position, 8);
    if (h == nullptr) {
        return false;
    }
    const int32_t length = Oldle16(h + 6);
    // Eight bytes of header and four of the next head come on top of the body: a length of 160
    // needs 172 bytes. The length has 16 bits, so the sum cannot overflow.
    if (buffered < length + 12) {
        return false;
    }
    const uint8_t* frame = data->GetData(position, length + 8);
    if (frame == nullptr) {
        return false;
    }
    OldFillAudio(h, info);
    info->bodyLength = length;
    info->frameLength = length + 8;
    info->frame = frame;
    info->body = frame + 8;
    OldCopyDate(m_template, info);
    return true;
}

// This header gives no total length, so the end is found by searching for the next sync code.
// Until one is buffered the method returns false, and the next try searches again from the head.
bool CNewStream::BuildDataFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const int32_t size = data->GetSize();
    if (static_cast<int64_t>(size) - position <= 16) {
        return false;
    }
    static const int32_t kHeaderLengths[8] = {0, 12, 12, 0, 17, 16, 17, 12};
    const uint8_t selector = data->GetByte(position + 4);
    // The fifth byte selects how much of the frame is header: 1 gives 12 bytes and 4 gives 17.
    // Values of 8 and above count as no header, so the body is then the whole frame.
    const int32_t headerLength = selector < 8 ? kHeaderLengths[selector] : 0;
    // The frame ends at the first sync code after its own head.
    uint32_t window = 0xFFFFFFFFu;
    for (int64_t j = static_cast<int64_t>(position) + 4; j < size; ++j) {
        window = (window << 8) | data->GetByte(static_cast<int32_t>(j));
        if (!IsSyncCode(window)) {
            continue;
        }
        // At a match j stands on the last byte of the sync code, so j - 3 is its first. With
        // position 100 and a code at 150 to 153 the length is 50.
        const int32_t length = static_cast<int32_t>(j - 3 - position);
        info->frameType = SP_FRAME_DATA;
        // The window starts as all ones, so bytes of 0xFF right after the head can match early and
        // give a length below 4. A frame shorter than its own header would make bodyLength
        // negative.
        if (length < 4 || length < headerLength) {
            info->valid = SP_VALID_DAMAGED;
            return true;
        }
        const uint8_t* frame = data->GetData(position, length);
        if (frame == nullptr) {
            info->valid = SP_VALID_DAMAGED;
            return true;
        }
        info->frameLength = length;
        info->bodyLength = length - headerLength;
        info->frame = frame;
        info->body = frame + headerLength;
        return true;
    }
    return false;
}

void CNewStream::CheckFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    if (!OldNextIsSyncCode(this, data, position, info->frameLength)) {
        info->valid = SP_VALID_DAMAGED;
    }
}

void CNewStream::CallBackFrame(SPFrameInfo* info)
{
    if (m_callback == nullptr) {
        return;
    }
    // Video with a width but no height is dropped. Video of zero width is still reported but gets
    // no number here, and the three frame types are counted separately.
    if (info->frameType == SP_FRAME_VIDEO && info->width != 0) {
        if (info->height == 0) {
            return;
        }
        info->frameSeq = static_cast<int32_t>(++m_videoCount);
    } else if (info->frameType == SP_FRAME_AUDIO) {
        info->frameSeq = static_cast<int32_t>(++m_audioCount);
    } else if (info->frameType == SP_FRAME_DATA) {
        info->frameSeq = static_cast<int32_t>(++m_dataCount);
    }
    m_callback->OnFrame(info);
}

// ---- KXPT ----

int CKXPTStream::ParseEnd(CLogicData* data, IFrameCallBack* callback)
{
    return OldRunEndWithFiller(this, data, callback);
}

bool CKXPTStream::IsFrameHead(uint32_t window)
{
    if (window == OldkAudioHead || window == OldkKxptMagic) {
        m_magic = window;
        return true;
    }
    return false;
}

bool CKXPTStream::IsSyncCode(uint32_t window)
{
    return window == OldkAudioHead || window == OldkKxptMagic || window == 0xFFFFFFFFu;
}

bool CKXPTStream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    // The magic was set by IsFrameHead; whatever is not the audio head is read as a video record.
    return m_magic == OldkAudioHead ? BuildAudioFrame(data, position, info) : BuildVideoRecord(data, position, info);
}

bool CKXPTStream::BuildVideoRecord(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const int64_t buffered = static_cast<int64_t>(data->GetSize()) - position;
    if (buffered <= 7) {
        return false;
    }
    const uint8_t* h = data->GetData(position, 8);
    if (h == nullptr) {
        return false;
    }
    info->frameType = SP_FRAME_VIDEO;
    info->streamType = 3;
    // All 32 bits are used here, unlike in CNewStream. A value with the top bit set turns negative
    // and is refused by the length test, so the sums below stay positive.
    const int32_t length = static_cast<int32_t>(Oldle32(h + 4));
    if (OldBadLength(length)) {
        info->valid = SP_VALID_DAMAGED;
        return true;
    }
    if (buffered < static_cast<int64_t>(length) + 12) {
        return false;
    }
    const uint8_t* frame = data->GetData(position, length + 8);
    if (frame == nullptr) {
        info->valid = SP_VALID_DAMAGED;
        return true;
    }
    info->encodeType = SP_ENCODE_MPEG4;
    info->deinterlace = 2;
    info->frameLength = length + 8;
    info->frame = frame;
    info->body = frame + 8;
    info->bodyLength = length;
    AnalyseMpeg4Payload(frame + 8, length, info);
    // The number is given when the frame is built, so a frame that CheckFrame later marks as
    // damaged has used one up as well.
    info->frameSeq = static_cast<int32_t>(++m_videoCount);
    return true;
}

// Only an intra frame is searched for size, rate and time of day. Any other frame gets sub type 1
// and goes straight to FillVideoInfo.
void CKXPTStream::AnalyseMpeg4Payload(const uint8_t* payload, int32_t length, SPFrameInfo* info)
{
    const bool intra = m_es.GetFrameType(payload, length) == 0;
    if (intra) {
        // The size is looked for in the first 100 bytes at most; if that fails, 352 by 288 is
        // assumed.
        if (m_es.ParseFrame(payload, std::min(length, 100), info) != 0) {
            info->width = 352;
            info->height = 288;
        }
        int found = 0;
        uint32_t window = 0xFFFFFFFFu;
        for (int32_t k = 0; k < length; ++k) {
            window = (window << 8) | payload[k];
            if (window == 0x120) {
                // The rate patterns read eleven bytes; a layer cut shorter
                // says nothing.
                if (length - (k + 1) >= 11) {
                    m_es.GuessRateFromVol(payload + k + 1, info, &found);
                }
            } else if (window == 0x1B2 && found == 0) {
                // Once GuessRateFromVol has set found, this second source of the rate is ignored.
                // Here k is the last byte of the start code, so the rate is the seventh byte after
                // it.
                if (k + 7 < length) {
                    int rate = payload[k + 7];
                    if (rate > 100) {
                        // Values above 100 are not taken as rates: 255 becomes 1, and 101 to 254
                        // become 25.
                        rate = rate == 255 ? 1 : 25;
                    }
                    info->frameRate = rate;
                    k += 7;
                    // The window is reset with the jump, so bytes from before and after the
                    // skipped part cannot join into a false start code.
                    window = 0xFFFFFFFFu;
                }
            } else if (window == 0x1B3) {
                if (k + 3 < length) {
                    const uint8_t* gov = payload + k + 1;
                    // The time code packs five bits of hours, six of minutes, a marker bit and six
                    // of seconds. The bytes 6D B7 80 give 13 hours, 40 | 5 = 45 minutes and 28 | 2
                    // = 30 seconds; the masks drop the hour bits and the marker.
                    info->hour = gov[0] >> 3;
                    info->minute = ((gov[0] << 3) & 0x3Fu) | (gov[1] >> 5);
                    info->second = ((gov[1] << 2) & 0x3Fu) | (gov[2] >> 6);
                    // The time code carries no date: the time stamp stays 0.
                    k += 3;
                    window = 0xFFFFFFFFu;
                }
            }
        }
    }
    info->frameSubType = intra ? 0 : 1;
    FillVideoInfo(info);
}

bool CKXPTStream::BuildAudioFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const int64_t buffered = static_cast<int64_t>(data->GetSize()) - position;
    if (buffered <= 7) {
        return false;
    }
    const uint8_t* h = data->GetData(position, 8);
    if (h == nullptr) {
        return false;
    }
    const int32_t length = Oldle16(h + 6);
    if (buffered < length + 12) {
        return false;
    }
    const uint8_t* frame = data->GetData(position, length + 8);
    if (frame == nullptr) {
        return false;
    }
    OldFillAudio(h, info);
    info->streamType = SP_STREAM_AUDIO;
    info->bodyLength = length;
    info->frameLength = length + 8;
    info->frame = frame;
    info->body = frame + 8;
    info->frameSeq = static_cast<int32_t>(++m_audioCount);
    return true;
}

void CKXPTStream::CheckFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    if (!OldNextIsSyncCode(this, data, position, info->frameLength)) {
        info->valid = SP_VALID_DAMAGED;
    }
}

// ---- HB ----

bool CRawMPEG4StreamEx::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    // Audio inside this stream has a 16 byte header, not the 8 bytes used by CKXPTStream; other
    // heads are left to the base class. The frame waits for length + 20 bytes: header, body and
    // the four that follow.
    if (m_magic != OldkAudioHead) {
        return CRawMPEG4Stream::BuildFrame(data, position, info);
    }
    const int64_t buffered = static_cast<int64_t>(data->GetSize()) - position;
    if (buffered <= 15) {
        return false;
    }
    const uint8_t* h = data->GetData(position, 16);
    if (h == nullptr) {
        return false;
    }
    const int32_t length = Oldle16(h + 6);
    if (buffered < length + 20) {
        return false;
    }
    const uint8_t* frame = data->GetData(position, length + 16);
    if (frame == nullptr) {
        return false;
    }
    OldFillAudio(h, info);
    info->streamType = SP_STREAM_AUDIO;
    info->bodyLength = length;
    info->frameLength = length + 16;
    info->frame = frame;
    info->body = frame + 16;
    info->frameSeq = static_cast<int32_t>(++m_audioCount);
    return true;
}

// Left empty on purpose of the override: frames of this parser are not tested for a sync code
// behind them.
void CRawMPEG4StreamEx::CheckFrame(CLogicData*, int32_t, SPFrameInfo*) {}

CHBStream::CHBStream()
{
    // A zero width in the template means that no chunk has been seen yet; BuildVideoChunk relies
    // on this.
    std::memset(&m_template, 0, sizeof(m_template));
    m_innerData.Init();
}

int CHBStream::Init()
{
    return m_innerData.Init();
}

int CHBStream::ParseEnd(CLogicData* data, IFrameCallBack* callback)
{
    const int result = OldRunEndWithFiller(this, data, callback);
    // The outer pass has to run first, since it may still add the last chunk to the inner buffer.
    // The inner parser is then flushed only in state 2, the state in which its frames are passed
    // on.
    if (result == SP_OK && m_state == 2) {
        m_inInner = true;
        m_inner.ParseEnd(&m_innerData, this);
        m_inInner = false;
        m_innerData.Clear();
    }
    return result;
}

bool CHBStream::IsFrameHead(uint32_t window)
{
    if (window == OldkAudioHead || window == OldkChunkHead) {
        m_magic = window;
        return true;
    }
    return false;
}

bool CHBStream::IsSyncCode(uint32_t window)
{
    return window == OldkAudioHead || window == OldkChunkHead || window == 0xFFFFFFFFu;
}

bool CHBStream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    return m_magic == OldkAudioHead ? BuildAudioFrame(data, position, info) : BuildVideoChunk(data, position, info);
}

bool CHBStream::BuildAudioFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const int64_t buffered = static_cast<int64_t>(data->GetSize()) - position;
    if (buffered <= 15) {
        return false;
    }
    const uint8_t* h = data->GetData(position, 16);
    if (h == nullptr) {
        return false;
    }
    const int32_t length = Oldle16(h + 6);
    if (buffered < length + 20) {
        return false;
    }
    const uint8_t* frame = data->GetData(position, length + 16);
    if (frame == nullptr) {
        return false;
    }
    OldFillAudio(h, info);
    info->streamType = 5;
    info->bodyLength = length;
    info->frameLength = length + 16;
    info->frame = frame;
    info->body = frame + 16;
    // The frame takes the count from before the increment, while CKXPTStream reports the count
    // after it.
    info->frameSeq = static_cast<int32_t>(m_audioCount++);
    return true;
}

// Chunks have a fixed size: 1040 bytes, of which 16 are header and 1024 body. With the four bytes
// of the next head, 1044 must be buffered. A chunk is a slice of the inner stream and need not
// match a picture.
bool CHBStream::BuildVideoChunk(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const int64_t buffered = static_cast<int64_t>(data->GetSize()) - position;
    if (buffered < OldkChunkLength + 4) {
        return false;
    }
    const uint8_t* frame = data->GetData(position, OldkChunkLength);
    if (frame == nullptr) {
        return false;
    }
    info->frameType = SP_FRAME_VIDEO;
    info->streamType = 5;
    info->encodeType = SP_ENCODE_MPEG4;
    info->frameLength = OldkChunkLength;
    info->bodyLength = OldkChunkLength - OldkChunkHeader;
    info->frame = frame;
    info->body = frame + OldkChunkHeader;
    info->frameRate = frame[5] >> 3;
    const uint16_t v = Oldle16(frame + 6);
    // Bits 3 to 8 hold the width and bits 9 to 15 the height, both in units of 16. The value
    // 0x24B0 gives 22 * 16 = 352 by 18 * 16 = 288.
    info->width = ((v >> 3) & 0x3F) * 16;
    info->height = ((v >> 9) & 0x7F) * 16;
    info->deinterlace = 2;
    const uint32_t seconds = Oldbe32(frame + 8);
    const time_t t = static_cast<time_t>(seconds);
    struct tm utc;
    // If the conversion fails, the calendar fields keep what they held, and the time stamp below
    // is still set.
    if (gmtime_r(&t, &utc) != nullptr) {
        info->year = static_cast<uint32_t>(utc.tm_year + 1900);
        info->month = static_cast<uint32_t>(utc.tm_mon + 1);
        info->day = static_cast<uint32_t>(utc.tm_mday);
        info->hour = static_cast<uint32_t>(utc.tm_hour);
        info->minute = static_cast<uint32_t>(utc.tm_min);
        info->second = static_cast<uint32_t>(utc.tm_sec);
    }
    // The header's instant itself: the calendar fields are UTC.
    info->timeStamp = seconds;
    // This is the chunk's own sequence number from the header, not a local count;
    // CheckVideoSequence uses it to find gaps.
    info->frameSeq = static_cast<int32_t>(Oldle32(frame + 12));
    // A new size or rate starts the inner stream over: state 0 discards the bytes collected so
    // far. The comparison must precede the assignment to m_template, or no change would ever show.
    if (m_template.width != 0 && (info->width != m_template.width || info->height != m_template.height ||
                                  info->frameRate != m_template.frameRate)) {
        m_haveLast = false;
        m_state = 0;
    }
    m_template = *info;
    return true;
}

// A damaged frame, audio included, breaks the sequence, so joining the video starts again from
// state 0.
void CHBStream::CheckFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    if (!OldNextIsSyncCode(this, data, position, info->frameLength)) {
        info->valid = SP_VALID_DAMAGED;
        m_haveLast = false;
        m_state = 0;
        return;
    }
    if (info->frameType == SP_FRAME_VIDEO) {
        CheckVideoSequence(info);
    }
}

// The first chunk after a break only sets the starting number. After 7 and 8, chunk 10 is marked
// as lost and OnFrame drops it; 11 then starts a new run, OnHBFrame discards it in leaving state
// 0, and 12 is the first to be joined again. The unsigned sum lets 0 follow 0xFFFFFFFF without a
// gap.
void CHBStream::CheckVideoSequence(SPFrameInfo* info)
{
    const uint32_t sequence = static_cast<uint32_t>(info->frameSeq);
    if (!m_haveLast) {
        m_haveLast = true;
        m_lastSequence = sequence;
        m_innerData.Clear();
        return;
    }
    if (sequence == m_lastSequence + 1) {
        m_lastSequence = sequence;
        return;
    }
    m_haveLast = false;
    info->valid = SP_VALID_FRAMES_LOST;
    m_state = 0;
}

void CHBStream::CallBackFrame(SPFrameInfo* info)
{
    OnFrame(info);
}

// Serves both stages: m_inInner tells whether a frame comes from the inner parser or from the
// outer stream. Outer frames go on only when valid, inner ones only when they are MPEG-4.
int CHBStream::OnFrame(SPFrameInfo* info)
{
    if (info == nullptr) {
        return 0;
    }
    if (m_inInner) {
        if (info->streamType == SP_STREAM_MPEG4) {
            OnMpeg4Frame(info);
        }
        return 0;
    }
    if (info->valid == SP_VALID_OK) {
        OnHBFrame(info);
    }
    return 0;
}

void CHBStream::OnHBFrame(SPFrameInfo* info)
{
    if (info->frameType == SP_FRAME_AUDIO) {
        if (m_callback != nullptr) {
            m_callback->OnFrame(info);
        }
        return;
    }
    if (m_state == 0) {
        m_state = 1;
        m_innerData.Clear();
        return;
    }
    if (m_innerData.Attach(info->body, info->bodyLength) != SP_OK) {
        m_innerData.Clear();
        m_state = 1;
        return;
    }
    // The flag must be set for exactly this call: the inner parser reports to this same object,
    // and without it OnFrame would take its frames for outer chunks and attach them again.
    m_inInner = true;
    m_inner.ParseData(&m_innerData, this);
    m_inInner = false;
    if (m_restart) {
        // A copy failed inside the pass: start again at the next I frame.
        m_restart = false;
        m_copies.FreeAll();
        m_innerData.Clear();
        m_state = 1;
    }
}

// Runs inside the inner parser's pass over m_innerData. A failed copy therefore only sets
// m_restart; the buffer is cleared by OnHBFrame after the pass has ended.
void CHBStream::OnMpeg4Frame(SPFrameInfo* info)
{
    if (m_restart) {
        return;
    }
    if (m_state == 1 && info->frameType == SP_FRAME_VIDEO && info->frameSubType == 0) {
        m_state = 2;
    }
    if (m_state != 2 || m_callback == nullptr) {
        return;
    }
    // The callback gets a copy held by m_copies, so the frame does not depend on the inner buffer,
    // which changes with later chunks.
    const uint8_t* copy = m_copies.CopyFrame(info->frame, info->frameLength);
    if (copy == nullptr) {
        m_restart = true;
        return;
    }
    SPFrameInfo out = *info;
    // The body pointer can be moved into the copy only if the body lies wholly inside the frame: a
    // body 20 bytes in becomes copy + 20. Otherwise the whole frame is given as the body.
    const bool bodyInside = info->body != nullptr && info->frame != nullptr && info->body >= info->frame &&
                            info->body + info->bodyLength <= info->frame + info->frameLength;
    out.frame = copy;
    out.body = bodyInside ? copy + (info->body - info->frame) : copy;
    if (!bodyInside) {
        out.bodyLength = info->frameLength;
    }
    out.streamType = 5;
    // The rate of the chunk header replaces the one from the inner stream.
    out.frameRate = m_template.frameRate;
    m_callback->OnFrame(&out);
}

int CHBStream::Reset()
{
    m_state = 2;
    m_copies.FreeAll();
    m_innerData.Clear();
    return 0;
}

// ---- The chooser ----

namespace {

// Any of these values ends the audio-only phase. For 0x1B0 and 0x1B6 ClassifyHeader has no kind,
// so they start no sub-parser.
bool OldIsVideoHeader(uint32_t window)
{
    return window == 0x1B0 || window == 0x1B6 || window == OldkChunkHead || (window >= 0x1FA && window <= 0x1FD) ||
           window == OldkKxptMagic;
}

}  // namespace

int CKXOldStream::GetStreamType()
{
    return m_sub ? m_sub->GetStreamType() : 0;
}

int CKXOldStream::ParseData(CLogicData* data, IFrameCallBack* callback)
{
    if (m_sub) {
        return m_sub->ParseData(data, callback);
    }
    return ParseAudioOnly(data, callback);
}

int CKXOldStream::ParseEnd(CLogicData* data, IFrameCallBack* callback)
{
    return m_sub ? m_sub->ParseEnd(data, callback) : 0;
}

// Returns 0 when the frame and the four bytes behind it are buffered, and 1 when more input is
// needed; info is written only in the first case. Layout 0 has an 8 byte header, any other value
// 16.
int CKXOldStream::ReadAudio(CLogicData* data, int32_t position, int layout, SPFrameInfo* info)
{
    const int32_t header = layout == 0 ? 8 : 16;
    const int64_t buffered = static_cast<int64_t>(data->GetSize()) - position;
    if (buffered < header) {
        return 1;
    }
    const uint8_t* h = data->GetData(position, header);
    if (h == nullptr) {
        return 1;
    }
    const int32_t length = Oldle16(h + 6);
    if (buffered < length + header + 4) {
        return 1;
    }
    const uint8_t* frame = data->GetData(position, length + header);
    if (frame == nullptr) {
        return 1;
    }
    std::memset(info, 0, sizeof(*info));
    OldFillAudio(h, info);
    info->streamType = layout == 0 ? 4 : 5;
    info->bodyLength = length;
    info->frameLength = length + header;
    info->frame = frame;
    info->body = frame + header;
    return 0;
}

bool CKXOldStream::NextIsAudio(CLogicData* data, int32_t position, int32_t length)
{
    uint32_t window = 0;
    if (!OldWindowAt(data, static_cast<int64_t>(position) + length, &window)) {
        return true;
    }
    // A video header may follow the last audio frame as well.
    return window == OldkAudioHead || OldIsVideoHeader(window);
}

// Audio frames are collected in m_pending and delivered only when the pass ends without a video
// header. If one appears, they are dropped, because the sub-parser is given the same buffer from
// its start and finds the audio itself.
int CKXOldStream::ParseAudioOnly(CLogicData* data, IFrameCallBack* callback)
{
    if (data == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_pending.clear();
    // Kept so that a pass that must be repeated can number its frames and choose its layout as if
    // it had not run.
    const uint32_t counterAtStart = m_audioCounter;
    const int layoutAtStart = m_audioLayout;
    const int32_t size = data->GetSize();
    uint32_t window = 0xFFFFFFFFu;
    int64_t last = 0;
    int32_t frameStart = 0;
    for (int64_t i = 0; i < size; ++i) {
        window = (window << 8) | data->GetByte(static_cast<int32_t>(i));
        if (window == OldkAudioHead) {
            frameStart = static_cast<int32_t>(i - 3);
            SPFrameInfo info;
            std::memset(&info, 0, sizeof(info));
            bool more = false;
            if (m_audioLayout >= 0) {
                more = ReadAudio(data, frameStart, m_audioLayout, &info) != 0;
                if (!more && !NextIsAudio(data, frameStart, info.frameLength)) {
                    info.valid = SP_VALID_DAMAGED;
                    // A damaged frame is cut to its four byte head, so the search goes on right
                    // behind it and can still find a head within the supposed body.
                    info.frameLength = 4;
                    info.bodyLength = 4;
                    info.body = info.frame;
                }
            } else {
                SPFrameInfo wide;
                // While the layout is unknown both forms are read, and the frame waits until the
                // longer one is buffered. The right one has a known head behind it: for a length
                // of 160 that is at offset 168 with the short header and at 176 with the long one.
                // The short form is tested first, and the answer is kept for later frames.
                more = ReadAudio(data, frameStart, 1, &wide) != 0 || ReadAudio(data, frameStart, 0, &info) != 0;
                if (!more) {
                    uint32_t after = 0;
                    if (OldWindowAt(data, static_cast<int64_t>(frameStart) + info.frameLength, &after) &&
                        (after == OldkAudioHead || OldIsVideoHeader(after))) {
                        m_audioLayout = 0;
                    } else if (OldWindowAt(data, static_cast<int64_t>(frameStart) + wide.frameLength, &after) &&
                               (after == OldkAudioHead || OldIsVideoHeader(after))) {
                        info = wide;
                        m_audioLayout = 1;
                    } else {
                        info.valid = SP_VALID_DAMAGED;
                        info.frameLength = 4;
                        info.bodyLength = 4;
                        info.body = info.frame;
                    }
                }
            }
            if (more) {
                // The finished frames point into the buffer, so they are delivered before it is
                // consumed. Input from the unfinished head onwards is kept for the next call.
                FlushPending(data, callback);
                return data->Consume(frameStart);
            }
            info.frameSeq = static_cast<int32_t>(m_audioCounter++);
            // Stops on the frame's last byte, as the loop adds one: a frame of 168 bytes at 100
            // sets i to 267, and the search resumes at 268.
            i = static_cast<int64_t>(frameStart) + info.frameLength - 1;
            last = i;
            Pending p;
            p.info = info;
            p.framePos = frameStart;
            p.bodyPos = frameStart + static_cast<int32_t>(info.body - info.frame);
            m_pending.push_back(p);
            continue;
        }
        if (OldIsVideoHeader(window)) {
            const int32_t position = static_cast<int32_t>(i - 3);
            bool more = false;
            const int kind = ClassifyHeader(data, window, position, &more);
            if (more) {
                // The header is cut: this pass is redone whole once the rest
                // has come, so that the sub-parser still sees the audio.
                m_pending.clear();
                m_audioCounter = counterAtStart;
                m_audioLayout = layoutAtStart;
                return data->Consume(0);
            }
            m_pending.clear();
            return StartSubParser(kind, data, callback);
        }
        last = i;
    }
    FlushPending(data, callback);
    // Keeps the last four bytes, as a head may be split between two blocks: with 100 bytes and no
    // frame, 96 are consumed. Shorter input is kept whole.
    return data->Consume(static_cast<int32_t>(std::max<int64_t>(last - 3, 0)));
}

void CKXOldStream::FlushPending(CLogicData* data, IFrameCallBack* callback)
{
    for (Pending& p : m_pending) {
        // The positions are set anew before each callback, so that they belong to the frame being
        // reported.
        data->SetFramePos(p.bodyPos, p.framePos);
        callback->OnFrame(&p.info);
    }
    m_pending.clear();
}

// The same head values occur in three layouts, which differ in header length, so each possible end
// of the header is probed for a start code and the first hit decides. If a probe lies beyond the
// buffered bytes, the method returns 0 with more set; the caller must test more before it trusts
// the kind.
int CKXOldStream::ClassifyHeader(CLogicData* data, uint32_t window, int32_t position, bool* more)
{
    *more = false;
    auto startCodeAt = [&](int32_t offset, bool* found) {
        uint32_t w = 0;
        if (!OldWindowAt(data, static_cast<int64_t>(position) + offset, &w)) {
            *more = true;
            return false;
        }
        *found = OldIsStartCodeWord(w);
        return true;
    };
    int32_t offsets[3];
    if (window == 0x1FB || window == 0x1FD) {
        offsets[0] = 16;
        offsets[1] = 8;
        offsets[2] = 20;
    } else if (window == 0x1FA || window == 0x1FC) {
        offsets[0] = 8;
        offsets[1] = 16;
        offsets[2] = 12;
    } else if (window == OldkChunkHead) {
        return SP_OLD_HB;
    } else if (window == OldkKxptMagic) {
        return SP_OLD_KXPT;
    } else {
        return 0;
    }
    // The order must match the offsets above: for 0x1FB a start code at 16 means layout A, at 8
    // layout B and at 20 layout C.
    static const int kKinds[3] = {SP_OLD_NEW_A, SP_OLD_NEW_B, SP_OLD_NEW_C};
    for (int k = 0; k < 3; ++k) {
        bool found = false;
        if (!startCodeAt(offsets[k], &found)) {
            return 0;
        }
        if (found) {
            return kKinds[k];
        }
    }
    return 0;
}

int CKXOldStream::StartSubParser(int kind, CLogicData* data, IFrameCallBack* callback)
{
    if (kind == 0) {
        // Nothing kept: the buffered input is dropped at the next block.
        return SP_OK;
    }
    IStreamAnalzyer* sub = nullptr;
    switch (kind) {
    case SP_OLD_KXPT:
        sub = new (std::nothrow) CKXPTStream;
        break;
    case SP_OLD_HB:
        sub = new (std::nothrow) CHBStream;
        break;
    default:
        sub = new (std::nothrow) CNewStream(kind);
        break;
    }
    if (sub == nullptr) {
        return SP_ERR_NOT_DETECTED;
    }
    // From here m_sub owns the parser, and ParseData no longer enters the audio-only path.
    m_sub.reset(sub);
    m_kind = kind;
    if (m_sub->Init() != 0) {
        return SP_ERR_MEMORY;
    }
    // Nothing of the buffer has been consumed in this pass, so the sub-parser also sees the audio
    // that came before the video header.
    return m_sub->ParseData(data, callback);
}

}  // namespace StreamParser
}  // namespace Korvex
