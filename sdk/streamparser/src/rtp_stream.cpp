/*
 * Turns RTP packets into whole media frames and hands them to a callback. The stream object
 * matches a packet's payload type to its video or audio container, whose Input strips the RTP
 * header and gathers payload in m_buffer. Output, run on the marker bit, or OutputAudio, run for
 * each packet of an audio codec, then fills an SPFrameInfo and passes it on through Emit. Input
 * must come before output for the same packet, since header parsing leaves the timestamp, payload
 * bounds and loss flag in shared members. After a frame, a flag makes the next Input start afresh.
 */
#include "streamparser/rtp_stream.h"

#include <cstring>
#include <new>

#include "infra/byte_reader.h"
#include "streamparser/sp_result.h"

namespace Korvex {
namespace StreamParser {

namespace {

// A frame that never ends (no marker, no picture, no SOF0) is dropped
// rather than grown without bound.
constexpr int32_t kMaxRtpFrameBytes = 8 * 1024 * 1024;
// Annex B start code, put before each NAL unit because RTP carries the units without one.
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

using Ravud::getBe16;
using Ravud::getBe32;

}  // namespace

// ---- base ----

bool CRTPMediaContainer::ParseHeader(const uint8_t* p, int32_t len)
{
    if (p == nullptr || len < 12 || (p[0] >> 6) != 2) {
        return false;
    }
    // The extension header follows the CSRC list.
    const int32_t fixed = 12 + 4 * (p[0] & 0x0F);
    // Cleared for each packet, because a packet without the extension bit would otherwise reuse
    // the length of an earlier one.
    m_extensionLength = 0;
    if ((p[0] & 0x10) != 0) {
        if (len < fixed + 4) {
            return false;
        }
        m_extensionLength = 4 + 4 * static_cast<int32_t>(getBe16(p + fixed + 2));
    }
    // When the padding bit is set, the last byte of the packet gives the padding count, itself
    // included.
    m_paddingLength = (p[0] & 0x20) != 0 ? p[len - 1] : 0;
    m_timeStamp = getBe32(p + 4);
    m_payloadOffset = fixed + m_extensionLength;
    m_payloadLength = len - m_payloadOffset - m_paddingLength;
    if (m_payloadLength <= 0) {
        return false;
    }
    // Reached only with a non-empty payload, so a rejected packet leaves both sequence numbers as
    // they were.
    m_previousSequence = m_sequence;
    m_sequence = static_cast<uint16_t>(getBe16(p + 2));
    // A previous value of 0 counts as no packet yet. The 16-bit cast handles wrap-around: 65535 to
    // 0 gives 1 and passes, while 10 to 12 gives 2 and marks a loss.
    if (m_discard && m_previousSequence != 0 && static_cast<uint16_t>(m_sequence - m_previousSequence) != 1) {
        m_loss = true;
    }
    return true;
}

void CRTPMediaContainer::NewBuffer()
{
    if (m_buffer) {
        m_buffer->Clear();
    } else {
        m_buffer.reset(new (std::nothrow) CSPDynamicBuffer);
    }
}

// Creates the buffer on first use or after a failure. When the size limit, the allocation or the
// copy fails, the gathered frame is given up as a whole, so no truncated frame is left for the
// output step.
bool CRTPMediaContainer::Append(const uint8_t* bytes, int32_t n)
{
    if (!m_buffer) {
        NewBuffer();
    }
    // The sum is done in 64 bits so that a large n cannot overflow before the comparison with the
    // limit.
    if (!m_buffer || m_buffer->Length() + static_cast<int64_t>(n) > kMaxRtpFrameBytes ||
        m_buffer->Append(bytes, n, false) != SP_OK) {
        FreeBuffer();
        return false;
    }
    return true;
}

bool CRTPMediaContainer::Input(const uint8_t* packet, int32_t length)
{
    return packet != nullptr && Append(packet, length);
}

// Clearing waits until the next packet instead of happening in the output step, because Emit hands
// out pointers into m_buffer. A bad header also discards what the current frame had gathered.
bool CRTPMediaContainer::StartPacket(const uint8_t* packet, int32_t length)
{
    if (m_newFrame) {
        NewBuffer();
        m_newFrame = false;
    }
    if (!ParseHeader(packet, length)) {
        FreeBuffer();
        return false;
    }
    return true;
}

// Same delayed reset as StartPacket, but driven by m_frameDone and releasing the buffer instead of
// clearing it. The MPEG-4 and JPEG output steps set that flag.
bool CRTPWholeFrameContainer::Input(const uint8_t* packet, int32_t length)
{
    if (m_frameDone) {
        FreeBuffer();
        m_frameDone = false;
    }
    if (!ParseHeader(packet, length)) {
        FreeBuffer();
        return false;
    }
    return Append(packet + m_payloadOffset, m_payloadLength);
}

// Needs a non-null m_buffer. It zeroes info first, so callers must set fields such as timeStamp
// and deinterlace afterwards. The assignments after ParseFrame override whatever the parser stored
// in those fields.
void CRTPMediaContainer::FillVideoInfo(CESParser* parser, SPFrameInfo* info)
{
    std::memset(info, 0, sizeof(*info));
    const uint8_t* d = m_buffer->Data();
    const int32_t n = m_buffer->Length();
    parser->ParseFrame(d, n, info);
    info->frameType = SP_FRAME_VIDEO;
    info->frameSubType = static_cast<uint32_t>(parser->GetFrameType(d, n));
    info->encodeType = static_cast<uint32_t>(parser->GetEncodeType());
    info->frameSeq = m_frameCounter;
}

// Reading the flag also clears it, so one gap costs one frame. Callers raise m_frameCounter
// beforehand, which leaves a hole in frameSeq where a frame was dropped.
bool CRTPMediaContainer::DropForLoss()
{
    if (m_discard && m_loss) {
        m_loss = false;
        return true;
    }
    return false;
}

// Passes the buffer without copying: frame and body both point at its start. The container reuses
// or frees that memory when a later packet arrives.
void CRTPMediaContainer::Emit(SPFrameInfo* info)
{
    info->streamType = SP_STREAM_RTP;
    info->frame = m_buffer->Data();
    info->body = m_buffer->Data();
    info->frameLength = m_buffer->Length();
    info->bodyLength = m_buffer->Length();
    info->maCurrentChannel = static_cast<uint8_t>(m_channelId);
    if (m_callback != nullptr) {
        m_callback->OnFrame(info);
    }
}

// ---- H.264 ----

bool CRTPVideoH264Container::AppendNal(const uint8_t* nal, int32_t n)
{
    const int type = nal[0] & 0x1F;
    if (type == 1 || type == 5) {
        m_pictureSeen = true;
    }
    return Append(kStartCode, 4) && Append(nal, n);
}

bool CRTPVideoH264Container::Input(const uint8_t* packet, int32_t length)
{
    if (!StartPacket(packet, length)) {
        return false;
    }
    const uint8_t* payload = packet + m_payloadOffset;
    const int32_t n = m_payloadLength;
    const int type = payload[0] & 0x1F;
    // FU-A: one NAL unit split over several packets, with an indicator byte and a header byte
    // ahead of the fragment.
    if (type == 28) {
        if (n < 2) {
            return false;
        }
        const int rebuilt = payload[1] & 0x1F;
        bool ok = true;
        // Only the start fragment writes a start code and a rebuilt NAL header, joining the top
        // three bits of the indicator with the type from the FU header. For example, 0x7C and 0x85
        // give 0x65. Later fragments just add their bytes.
        if ((payload[1] & 0x80) != 0) {
            const uint8_t header = static_cast<uint8_t>((payload[0] & 0xE0) | rebuilt);
            ok = Append(kStartCode, 4) && Append(&header, 1);
        }
        if (rebuilt == 1 || rebuilt == 5) {
            m_pictureSeen = true;
        }
        return ok && Append(payload + 2, n - 2);
    }
    if (type == 24) {
        // STAP-A: each aggregated unit gets its own start code.
        for (int32_t at = 1; at + 2 <= n;) {
            const int32_t size = static_cast<int32_t>(getBe16(payload + at));
            at += 2;
            // A zero or overlong size ends the walk, but units already added stay in the frame.
            if (size == 0 || at + size > n) {
                break;
            }
            if (!AppendNal(payload + at, size)) {
                return false;
            }
            at += size;
        }
        return true;
    }
    return AppendNal(payload, n);
}

bool CRTPVideoH264Container::Output()
{
    // Parameter sets that arrive with a marker but no slice stay in the buffer, as m_newFrame is
    // not set, and so go out in front of the next picture.
    if (!m_pictureSeen || !m_buffer) {
        return true;
    }
    ++m_frameCounter;
    if (DropForLoss()) {
        FreeBuffer();
    } else {
        // Zero means no base time yet. The first frame emitted sets it, so output times start at
        // 0.
        if (m_firstTimeStamp == 0) {
            m_firstTimeStamp = m_timeStamp;
        }
        SPFrameInfo info;
        FillVideoInfo(&m_parser, &info);
        // Converts the 90 kHz video clock to milliseconds: 3000 ticks become 33. The unsigned
        // 32-bit difference stays right when the RTP timestamp wraps.
        info.timeStamp = static_cast<uint32_t>(static_cast<uint32_t>(m_timeStamp - m_firstTimeStamp) / 90.0);
        info.deinterlace = static_cast<uint32_t>(m_deinterlace);
        Emit(&info);
        m_pictureSeen = false;
    }
    m_newFrame = true;
    return true;
}

// ---- MPEG-4 ----

bool CRTPVideoMpeg4Container::Output()
{
    if (!m_buffer) {
        return true;
    }
    ++m_frameCounter;
    if (!DropForLoss()) {
        SPFrameInfo info;
        FillVideoInfo(&m_parser, &info);
        info.deinterlace = static_cast<uint32_t>(m_deinterlace);
        Emit(&info);
    }
    m_frameDone = true;
    return true;
}

// ---- JPEG ----

bool CRTPVideoJpegContainer::Output()
{
    if (!m_buffer) {
        return true;
    }
    const uint8_t* b = m_buffer->Data();
    const int32_t n = m_buffer->Length();
    int32_t width = -1;
    int32_t height = -1;
    for (int32_t i = 0; i + 1 < n;) {
        if (b[i] != 0xFF) {
            ++i;
            continue;
        }
        const uint8_t marker = b[i + 1];
        // SOI and EOI have no length field, so only the marker itself is skipped.
        if (marker == 0xD8 || marker == 0xD9) {
            i += 2;
            continue;
        }
        if (marker == 0xC0) {
            // After the marker come two length bytes and one precision byte, then height and
            // width. FF C0 00 11 08 02 D0 05 00 gives height 720 and width 1280.
            if (i + 9 <= n) {
                height = static_cast<int32_t>(getBe16(b + i + 5));
                width = static_cast<int32_t>(getBe16(b + i + 7));
            }
            break;
        }
        if (i + 4 > n) {
            break;
        }
        // The segment length counts its own two bytes but not the marker, hence the extra 2: a
        // length of 16 moves on 18 bytes. The step is at least 2, so the loop always advances.
        i += static_cast<int32_t>(getBe16(b + i + 2)) + 2;
    }
    if (width < 0) {
        return true;  // no SOF0 yet: keep gathering
    }
    SPFrameInfo info;
    std::memset(&info, 0, sizeof(info));
    info.frameType = SP_FRAME_VIDEO;
    info.frameSubType = 8;
    info.encodeType = 3;
    info.width = width;
    info.height = height;
    info.deinterlace = static_cast<uint32_t>(m_deinterlace);
    info.frameRate = m_frameRate;
    Emit(&info);
    m_frameDone = true;
    return true;
}

// ---- audio ----

int CRTPAudioContainer::SampleRateIndex(int32_t rate)
{
    switch (rate) {
    case 48000:
        return 3;
    case 44100:
        return 4;
    case 32000:
        return 5;
    case 22050:
        return 7;
    case 16000:
        return 8;
    case 11025:
        return 10;
    default:
        return 11;
    }
}

bool CRTPAudioContainer::Input(const uint8_t* packet, int32_t length)
{
    if (!StartPacket(packet, length)) {
        return false;
    }
    const uint8_t* payload = packet + m_payloadOffset;
    const int32_t n = m_payloadLength;
    if (m_encodeType == 26 || m_encodeType == 31) {
        // The AU header section comes first; a payload without room for it
        // carries no audio.
        if (n < 4) {
            FreeBuffer();
            return false;
        }
        // This type drops the same four bytes but is stored without ADTS headers.
        if (m_encodeType == 31) {
            return Append(payload + 4, n - 4);
        }
        // AU-headers-length in bits, then one 16-bit header (13-bit size)
        // per access unit; each unit gets its own ADTS header.
        const int32_t headerBits = static_cast<int32_t>(getBe16(payload));
        const int32_t headerBytes = (headerBits + 7) / 8;
        const int32_t units = headerBits / 16;
        const uint8_t index = static_cast<uint8_t>(SampleRateIndex(m_sampleRate));
        const uint8_t channels = static_cast<uint8_t>(GetChannels() & 7);
        auto unit = [&](const uint8_t* bytes, int32_t size) {
            // The ADTS length covers its own 7 bytes and is split 2, 8 and 3 bits over three
            // bytes. A 200-byte unit gives 207: 0, then 25, then 7 in the top bits of the sixth
            // byte.
            const int32_t frameLength = 7 + size;
            const uint8_t adts[7] = {
                0xFF,
                0xF1,
                static_cast<uint8_t>((1 << 6) | (index << 2) | ((channels >> 2) & 1)),
                static_cast<uint8_t>(((channels & 3) << 6) | ((frameLength >> 11) & 3)),
                static_cast<uint8_t>((frameLength >> 3) & 0xFF),
                static_cast<uint8_t>(((frameLength & 7) << 5) | 0x1F),
                0xFC,
            };
            return Append(adts, 7) && Append(bytes, size);
        };
        // With a single unit the size field is not consulted: everything after the 4 header bytes
        // is the unit.
        if (units <= 1) {
            return unit(payload + 4, n - 4);
        }
        // Audio data follows the 2-byte length and all AU headers. With headerBits 32 there are
        // two units and data starts at 6; a header of 0x0640 shifted right by 3 gives a size of
        // 200.
        int32_t at = 2 + headerBytes;
        for (int32_t u = 0; u < units && at < n && 2 + 2 * u + 2 <= n; ++u) {
            const int32_t size = static_cast<int32_t>(getBe16(payload + 2 + 2 * u) >> 3);
            // A bad size stops the loop, since the start of the following units depends on it.
            if (size <= 0 || at + size > n || !unit(payload + at, size)) {
                break;
            }
            at += size;
        }
        return true;
    }
    return Append(payload, n);
}

// Here the RTP clock is taken to run at the sample rate, so 1024 ticks at 48000 Hz become 21 ms. A
// rate of zero or less gives time 0 and avoids the division.
bool CRTPAudioContainer::OutputAudio(int32_t sampleRate, int32_t channels)
{
    if (!m_buffer) {
        return false;
    }
    ++m_frameCounter;
    if (!DropForLoss()) {
        if (m_firstTimeStamp == 0) {
            m_firstTimeStamp = m_timeStamp;
        }
        SPFrameInfo info;
        std::memset(&info, 0, sizeof(info));
        info.frameType = SP_FRAME_AUDIO;
        info.encodeType = static_cast<uint32_t>(m_encodeType);
        info.maTotalChannels = static_cast<uint8_t>(m_channelCount);
        info.samplesPerSec = sampleRate;
        info.channels = channels;
        info.frameSeq = m_frameCounter;
        const uint64_t elapsed = static_cast<uint32_t>(m_timeStamp - m_firstTimeStamp);
        info.timeStamp = sampleRate > 0 ? static_cast<uint32_t>(elapsed * 1000 / static_cast<uint64_t>(sampleRate)) : 0;
        Emit(&info);
    }
    m_newFrame = true;
    return true;
}

// ---- others ----

bool CRTPOthersContainer::Input(const uint8_t* packet, int32_t length)
{
    if (!StartPacket(packet, length)) {
        return false;
    }
    return Append(packet + m_payloadOffset, m_payloadLength);
}

bool CRTPOthersContainer::Output()
{
    if (!m_buffer) {
        return true;
    }
    ++m_frameCounter;
    if (!DropForLoss()) {
        SPFrameInfo info;
        std::memset(&info, 0, sizeof(info));
        info.frameType = SP_FRAME_DATA;
        info.frameSeq = m_frameCounter;
        Emit(&info);
    }
    m_newFrame = true;
    return true;
}

// ---- parser ----

CRTPMediaContainer* CRTPStream::CreateContainer(int32_t encodeType)
{
    if (encodeType == 1) {
        return new (std::nothrow) CRTPVideoMpeg4Container;
    }
    if (encodeType == 2 || encodeType == 4) {
        return new (std::nothrow) CRTPVideoH264Container;
    }
    if (encodeType == 3) {
        return new (std::nothrow) CRTPVideoJpegContainer;
    }
    if ((encodeType >= 7 && encodeType <= 16) || encodeType == 22 || (encodeType >= 25 && encodeType <= 33) ||
        encodeType == 48) {
        CRTPMediaContainer* audio = new (std::nothrow) CRTPAudioContainer(encodeType);
        if (audio != nullptr) {
            audio->m_isAudio = 1;
        }
        return audio;
    }
    return new (std::nothrow) CRTPOthersContainer;
}

// Treats the whole of data as one packet and consumes it on every path once size is above zero.
// SP_OK means a container took the packet, not that a frame came out.
int CRTPStream::ParseData(CLogicData* data, IFrameCallBack* callback)
{
    if (data == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    const int32_t size = data->GetSize();
    const uint8_t* p = size >= 12 ? data->GetData(0, size) : nullptr;
    int result = SP_ERR_ARGUMENT;
    // The range 0x80 to 0xBF is RTP version 2, whose top two bits are 10.
    if (p != nullptr && p[0] >= 0x80 && p[0] <= 0xBF) {
        const int32_t type = p[1] & 0x7F;
        const bool marker = (p[1] & 0x80) != 0;
        // Video is tested first, so it wins if both payload types are set to the same number.
        if (type == m_payloadType) {
            if (!m_video) {
                data->Consume(size);
                return SP_ERR_ARGUMENT;
            }
            m_video->m_callback = callback;
            m_video->Input(p, size);
            if (marker) {
                m_video->Output();
            }
            result = SP_OK;
        } else if (type == m_audioPayloadType && m_audio) {
            m_audio->m_callback = callback;
            // Rate and channels must be set before Input, which writes them into the ADTS headers.
            m_audio->m_sampleRate = m_audioSample;
            m_audio->SetChannels(m_audioChannels);
            m_audio->Input(p, size);
            if (m_audio->m_isAudio != 0 || marker) {
                m_audio->OutputAudio(m_audioSample, m_audioChannels);
            }
            result = SP_OK;
        }
    }
    // Nothing carries over: the next call is a packet of its own.
    if (size > 0) {
        data->Consume(size);
    }
    return result;
}

// Changing an encode type replaces that container along with any half-gathered frame. Channel
// count, channel id, discard flag and the like live in the containers, so they must be set after
// the encode type. Unknown names are ignored and still return true.
bool CRTPStream::SetParam(const char* name, int64_t value64)
{
    if (name == nullptr) {
        return true;
    }
    const int32_t value = static_cast<int32_t>(value64);
    auto is = [name](const char* text) { return std::strcmp(name, text) == 0; };
    if (is("rtp_encode_type")) {
        m_video.reset();
        m_encodeType = value;
        m_video.reset(CreateContainer(value));
    } else if (is("rtp_audio_encode_type")) {
        m_audio.reset();
        m_audioEncodeType = value;
        m_audio.reset(CreateContainer(value));
    } else if (is("rtp_payload_type")) {
        m_payloadType = value;
    } else if (is("rtp_audio_payload_type")) {
        m_audioPayloadType = value;
    } else if (is("rtp_audio_sample")) {
        m_audioSample = value;
    } else if (is("rtp_audio_channels")) {
        m_audioChannels = value;
    }
    for (CRTPMediaContainer* c : {m_audio.get(), m_video.get()}) {
        if (c == nullptr) {
            continue;
        }
        if (is("rtp_channel_count")) {
            c->m_channelCount = value;
        } else if (is("rtp_channel_id")) {
            c->m_channelId = value;
        } else if (is("rtp_discard_flag")) {
            c->m_discard = value != 0;
        } else if (c == m_video.get() && is("rtp_deinter_lace")) {
            c->m_deinterlace = value;
        } else if (c == m_video.get() && is("rtp_frame_rate")) {
            c->m_frameRate = value;
        }
    }
    return true;
}

// An unknown name, or a container setting when no container exists, leaves *value untouched while
// true is still returned.
bool CRTPStream::GetParam(const char* name, int64_t* value)
{
    if (name == nullptr || value == nullptr) {
        return true;
    }
    auto is = [name](const char* text) { return std::strcmp(name, text) == 0; };
    if (is("rtp_payload_type")) {
        *value = m_payloadType;
    } else if (is("rtp_encode_type")) {
        *value = m_encodeType;
    } else if (is("rtp_audio_encode_type")) {
        *value = m_audioEncodeType;
    } else if (is("rtp_audio_payload_type")) {
        *value = m_audioPayloadType;
    } else if (is("rtp_audio_sample")) {
        *value = m_audioSample;
    } else if (is("rtp_audio_channels")) {
        *value = m_audioChannels;
    }
    // Video comes last, so its value is the one reported when both containers hold the setting.
    for (CRTPMediaContainer* c : {m_audio.get(), m_video.get()}) {
        if (c == nullptr) {
            continue;
        }
        if (is("rtp_channel_count")) {
            *value = c->m_channelCount;
        } else if (is("rtp_channel_id")) {
            *value = c->m_channelId;
        } else if (is("rtp_discard_flag")) {
            *value = c->m_discard ? 1 : 0;
        } else if (c == m_video.get() && is("rtp_deinter_lace")) {
            *value = c->m_deinterlace;
        } else if (c == m_video.get() && is("rtp_frame_rate")) {
            *value = c->m_frameRate;
        }
    }
    return true;
}

}  // namespace StreamParser
}  // namespace Korvex
