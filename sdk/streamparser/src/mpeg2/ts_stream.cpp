/*
 * Cuts a byte stream into 188-byte transport stream packets and rebuilds audio and video frames
 * from them. ParseData finds the packets and DispatchPacket routes them by PID: 0 to ParsePAT,
 * marked PIDs to ParsePMT, elementary streams to their CTsChnStream. Tables have to come first,
 * since the PAT marks the PMT PIDs and a PMT creates the channels. A channel collects PES payload
 * until the next PES starts; BuildFrame then calls CTSStream::OnFrame, which copies the frame and
 * forwards it to the caller. ParseEnd is needed to release frames that no later PES has closed.
 */
#include <algorithm>
#include <cstring>
#include <new>

#include "analysis_prefix.h"
#include "mpeg2_common.h"
#include "mpeg2_log.h"
#include "streamparser/es_helpers.h"
#include "streamparser/mpeg2_stream.h"
#include "streamparser/sp_result.h"

namespace Korvex {
namespace StreamParser {

namespace {

constexpr int32_t kPacket = 188;
constexpr uint8_t kSync = 0x47;
// A frame that never ends (a video PES stream without pictures) is dropped
// rather than grown without bound.
constexpr int32_t kMaxFrameBytes = 32 * 1024 * 1024;

// The 13-bit PID is the low five bits of byte 1 followed by byte 2, so it never exceeds 8191;
// bytes 0x41 0x00 give 256.
inline uint16_t PidOf(const uint8_t* p) { return static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]); }

// Offset of a PSI section in a packet (after the adaptation field and the
// pointer field), or -1 when it lies outside the packet.
int32_t SectionStart(const uint8_t* p)
{
    int32_t skip = 0;
    // Value 3 means an adaptation field precedes the payload. With p[4] = 7 the skip is 8, the
    // pointer field sits at offset 12, and a pointer of 0 puts the section at offset 13.
    if (((p[3] >> 4) & 3) == 3) {
        skip = p[4] + 1;
    }
    if ((p[1] & 0x40) != 0) {
        // Checked before the pointer field is read, because p[4] can be as large as 255 and would
        // lead past the packet.
        if (4 + skip >= kPacket) {
            return -1;
        }
        skip += p[4 + skip] + 1;
    }
    return 4 + skip < kPacket ? 4 + skip : -1;
}

}  // namespace

// ---- channel ----

// The frame buffer grows with the data (doubling, and it keeps its size
// between frames) instead of taking its full size up front: a map may list
// thousands of PIDs that never carry a byte.
CTsChnStream::CTsChnStream(int programNumber, uint16_t pid, int channel)
    : m_pid(pid), m_program(programNumber), m_channel(channel)
{
}

CTsChnStream::~CTsChnStream() = default;

// Without a parser, BuildFrame neither waits for a picture nor fills in parsed video fields: each
// PES goes out as one frame.
void CTsChnStream::CreateParser()
{
    // Transport streams get no SVAC analysis.
    m_parser.reset(m_encodeType == SP_ENCODE_SVAC ? nullptr : NewESParser(m_encodeType));
}

void CTsChnStream::SetStreamInfo(int frameType, int encodeType, IFrameCallBack* callback)
{
    m_frameType = frameType;
    m_encodeType = encodeType;
    m_callback = callback;
    if (m_frameType == SP_FRAME_VIDEO && !m_parser) {
        CreateParser();
    }
}

// Called by AddStream whenever a PMT lists a PID that already has a channel, so unchanged types
// must leave the collected bytes alone. A new frame type, or a new video encoding, discards them
// first, because they belong to the old coding and the new parser would misread them. A change of
// audio encoding alone keeps the buffer.
void CTsChnStream::Update(int frameType, int encodeType)
{
    if (frameType != m_frameType) {
        SP_MPEG2_LOG(3, "Video FrameType %d changed to %d\n", m_frameType, frameType);
        ClearBuffer();
        if (frameType == SP_FRAME_AUDIO) {
            m_parser.reset();
            m_frameType = frameType;
        } else if (frameType == SP_FRAME_VIDEO) {
            m_frameType = frameType;
        } else {
            // Any other frame type is not taken over; the channel keeps its old types and parser.
            return;
        }
        m_encodeType = encodeType;
    } else if (m_frameType == SP_FRAME_VIDEO && encodeType != m_encodeType) {
        SP_MPEG2_LOG(3, "Video EncodeType %d changed to %d\n", m_encodeType, encodeType);
        ClearBuffer();
        m_parser.reset();
        m_encodeType = encodeType;
    } else if (m_frameType == SP_FRAME_AUDIO) {
        m_encodeType = encodeType;
    }
    if (m_frameType == SP_FRAME_VIDEO && !m_parser) {
        CreateParser();
    }
}

// Takes one packet of this PID. A packet that starts a PES first closes the frame collected so far
// and then begins the next; other packets add their payload to it. Packets that arrive before the
// first PES start are dropped, since they hold the tail of a frame whose head was not seen.
int CTsChnStream::InputPacket(uint16_t pid, const uint8_t* packet, int32_t length)
{
    if (packet == nullptr || length != kPacket || pid != m_pid) {
        return SP_ERR_ARGUMENT;
    }
    const int counter = packet[3] & 0xF;
    // The expected counter is stored unmasked and wraps in the comparison: after 15 it holds 16,
    // and 16 & 0xF matches 0. Until the first PES start there is nothing to compare with, so it is
    // only set.
    if (!m_started) {
        m_nextCounter = counter + 1;
    } else if (counter == (m_nextCounter & 0xF)) {
        m_nextCounter = m_nextCounter + 1;
    } else {
        m_continuityError = true;
        m_nextCounter = counter + 1;
    }
    const uint8_t* payload = nullptr;
    int32_t payloadLength = 0;
    switch ((packet[3] >> 4) & 3) {
    case 1:
        payload = packet + 4;
        payloadLength = 184;
        break;
    case 3:
        // One length byte and packet[4] field bytes follow the 4-byte header: a length of 7 puts
        // the payload at offset 12 with 176 bytes left. From 183 up nothing is left.
        if (packet[4] < 183) {
            payload = packet + 5 + packet[4];
            payloadLength = 183 - packet[4];
        }
        break;
    default:
        break;
    }
    // The unit-start flag alone is not enough; the payload must also open with 00 00 01. The
    // 12-byte minimum covers the fixed header bytes read below, up to payload[8].
    if ((packet[1] & 0x40) != 0 && payloadLength >= 12 && payload[0] == 0 && payload[1] == 0 && payload[2] == 1) {
        PesInfo next;
        next.startCode = (0x100u | payload[3]);
        const int32_t pesLength = (payload[4] << 8) | payload[5];
        // The PES length counts what follows its own field: 3 fixed bytes, payload[8] optional
        // header bytes, then data. With length 1000 and payload[8] = 10 the header is 19 bytes,
        // the whole PES 1006 and the data 987. A length of 0 means the size is not given, and
        // payloadLength 0 turns off the length check in BuildFrame.
        next.headerLength = 9 + payload[8];
        next.totalLength = pesLength != 0 ? pesLength + 6 : 0;
        next.payloadLength = pesLength != 0 ? pesLength - payload[8] - 3 : 0;
        if ((payload[7] & 0x80) != 0 && payload[8] >= 5 && 14 <= payloadLength) {
            next.pts = ReadPts(payload + 9);
        }
        m_started = true;
        // Rounded frames per second from the 90 kHz time stamps, worked out in tenths: a step of
        // 3600 gives 250, then 255 / 10 = 25; a step of 3003 gives 299, then 304 / 10 = 30. The
        // guard also keeps the divisor above zero.
        if (m_current.pts < next.pts) {
            m_rate = static_cast<int>((900000 / (next.pts - m_current.pts) + 5) / 10);
        }
        // The buffered bytes belong to m_current, so the frame is built with its time stamp before
        // next replaces it. Dividing by 90 turns 90 kHz ticks into milliseconds.
        if (m_buffer.Length() > 0) {
            BuildFrame(m_rate, static_cast<uint32_t>(m_current.pts / 90), false);
        }
        // BuildFrame leaves bytes behind only when it found no picture in them; those are what the
        // limit applies to here.
        if (m_buffer.Length() > kMaxFrameBytes) {
            ClearBuffer();
        }
        int result = SP_OK;
        if (next.headerLength < payloadLength) {
            result = m_buffer.Append(payload + next.headerLength, payloadLength - next.headerLength, false);
        }
        m_current = next;
        m_continuityError = false;
        return result == SP_OK ? SP_OK : SP_ERR_MEMORY;
    }
    if (m_started) {
        if (payloadLength == 0) {
            return SP_ERR_MEMORY;
        }
        if (m_buffer.Length() > kMaxFrameBytes) {
            ClearBuffer();
        }
        if (m_buffer.Append(payload, payloadLength, false) != SP_OK) {
            return SP_ERR_MEMORY;
        }
    }
    return SP_OK;
}

// Describes the collected bytes as one frame and hands it to m_callback. The frame points straight
// into m_buffer, which is cleared on return, so the receiver has to copy what it wants to keep.
// With flushing set, the picture test and the length check are skipped, because no more data will
// come to complete the frame.
void CTsChnStream::BuildFrame(int rate, uint32_t timeStamp, bool flushing)
{
    SPFrameInfo info;
    std::memset(&info, 0, sizeof(info));
    const uint8_t* bytes = m_buffer.Data();
    const int32_t length = m_buffer.Length();
    info.frame = bytes;
    info.body = bytes;
    info.frameLength = length;
    info.bodyLength = length;
    info.streamType = SP_STREAM_TS;
    info.timeStamp = timeStamp;
    info.programNumber = static_cast<uint16_t>(m_program);
    info.maCurrentChannel = static_cast<uint8_t>(m_channel & 0xFF);
    if (m_frameType == SP_FRAME_AUDIO) {
        info.frameType = SP_FRAME_AUDIO;
        info.encodeType = static_cast<uint32_t>(m_encodeType);
        info.channels = 1;
        info.bitsPerSample = 16;
        info.samplesPerSec = (m_encodeType == 14 || m_encodeType == 22) ? 8000 : 16000;
        info.bitsPerSecond = 16000;
        // Reads the ADTS header, 7 bytes at least: the rate index is bits 2 to 5 of byte 2, and
        // the channel count is its lowest bit followed by the top two bits of byte 3. Bytes 0x50
        // 0x80 give index 4 and 2 channels. An index of 12 or more keeps the 16000 set above.
        if (m_encodeType == 26 && length >= 7) {
            const int index = (bytes[2] >> 2) & 0xF;
            info.channels = ((bytes[2] & 1) << 2) | (bytes[3] >> 6);
            if (index < 12) {
                info.samplesPerSec = AacSampleRate(index);
            }
        }
    } else if (m_frameType == SP_FRAME_VIDEO) {
        info.frameType = SP_FRAME_VIDEO;
        info.deinterlace = 2;
        info.encodeType = static_cast<uint32_t>(m_encodeType);
        if (m_parser) {
            if (!flushing && !m_hasPicture && length > m_checked) {
                // Only bytes added since the last test are searched, which keeps a long join from
                // being rescanned for every PES. The 5-byte step back catches a start code and its
                // header split across the join.
                const int32_t from = std::max(0, m_checked - 5);
                m_hasPicture = m_parser->HasPicture(bytes + from, length - from);
                m_checked = length;
            }
            if (!flushing && !m_hasPicture) {
                return;  // joined with the next packet's bytes
            }
            const int32_t head = AnalysisPrefix(m_parser->GetEncodeType(), bytes, length);
            m_parser->ParseFrame(bytes, head, &info);
            info.frameSubType = static_cast<uint32_t>(m_parser->GetFrameType(bytes, head));
            info.encodeType = static_cast<uint32_t>(m_parser->GetEncodeType());
            // The rate measured from time stamps replaces the parser's value except for MPEG-2,
            // which keeps its own. If neither gives a rate, 25 is used.
            if (info.encodeType != SP_ENCODE_MPEG2 && rate > 0) {
                info.frameRate = rate;
            }
            if (info.frameRate == 0) {
                info.frameRate = 25;
            }
            info.deinterlace = 2;
            FillVideoInfo(&info);
        }
        // Set again because the parser was given the whole record to fill and these fields must
        // describe the transport stream.
        info.frameType = SP_FRAME_VIDEO;
        info.streamType = SP_STREAM_TS;
        info.timeStamp = timeStamp;
        info.programNumber = static_cast<uint16_t>(m_program);
        info.maCurrentChannel = static_cast<uint8_t>(m_channel & 0xFF);
    }
    if (!flushing && m_current.payloadLength != 0 && m_current.payloadLength != length) {
        SP_MPEG2_LOG(5, "TS PES error len, payload %d, frame %d", m_current.payloadLength, length);
    }
    ++m_frameCount;
    info.frameSeq = m_frameCount;
    if (m_callback != nullptr) {
        m_callback->OnFrame(&info);
    }
    ClearBuffer();
}

// The picture state describes the buffered bytes, so it has to be reset together with them.
void CTsChnStream::ClearBuffer()
{
    m_buffer.Clear();
    m_hasPicture = false;
    m_checked = 0;
}

int CTsChnStream::Flush()
{
    BuildFrame(m_rate, static_cast<uint32_t>(m_current.pts / 90), true);
    return SP_OK;
}

// ---- stream ----

CTSStream::CTSStream()
{
    // -1 marks a PID with no packet seen yet; real counters are 0 to 15.
    std::memset(m_continuity, -1, sizeof(m_continuity));
    std::memset(m_pidKind, 0, sizeof(m_pidKind));
}

CTSStream::~CTSStream()
{
    ClearStreamMap();
}

// Clearing the kinds is what keeps DispatchPacket away from m_channelByPid, whose plain pointers
// are not reset and dangle once m_channels has destroyed the channels.
void CTSStream::ClearStreamMap()
{
    std::memset(m_pidKind, 0, sizeof(m_pidKind));
    m_channels.clear();
}

bool CTSStream::IsFrameHead(uint32_t window)
{
    if ((window >> 24) == kSync) {
        m_magic = window;
        return true;
    }
    return false;
}

// The channel stays owned by m_channels; the pointer must not be used after ClearStreamMap.
const CTsChnStream* CTSStream::Channel(uint16_t pid) const
{
    auto found = m_channels.find(pid);
    return found == m_channels.end() ? nullptr : found->second.get();
}

// Maps a PMT stream type to frame and encoding types; either output may be null. On false the
// outputs are untouched and ParsePMT creates no channel for the entry.
bool CTSStream::GetEncodeType(int streamType, int* frameType, int* encodeType)
{
    int f = 0;
    int e = 0;
    switch (streamType) {
    case 0x02:
        f = 1, e = 9;
        break;
    case 0x03:
    case 0x04:
        f = 2, e = 31;
        break;
    case 0x0F:
        f = 2, e = 26;
        break;
    case 0x10:
        f = 1, e = 1;
        break;
    case 0x1B:
    case 0x20:
        f = 1, e = 4;
        break;
    case 0x21:
        f = 1, e = 6;
        break;
    case 0x24:
        f = 1, e = 12;
        break;
    case 0x90:
        f = 2, e = 14;
        break;
    case 0x91:
        f = 2, e = 22;
        break;
    case 0x92:
        f = 2, e = 34;
        break;
    default:
        SP_MPEG2_LOG(2, "Ts StreamType %d is invailed\n", streamType);
        // Unlisted types from 0x80 to 0xFE are still accepted, as audio with encoding 0, so their
        // data reaches the caller.
        if (streamType >= 0x80 && streamType <= 0xFE) {
            f = 2, e = 0;
            break;
        }
        return false;
    }
    if (frameType != nullptr) {
        *frameType = f;
    }
    if (encodeType != nullptr) {
        *encodeType = e;
    }
    return true;
}

// Walks the input with two positions: i is where the next packet is looked for, and m is how many
// bytes Consume may drop at the end. Bytes from m on stay for the next call, so a packet cut off
// by the end of a block is completed by the following one.
int CTSStream::ParseData(CLogicData* data, IFrameCallBack* callback)
{
    if (data == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_callback = callback;
    m_output = callback;
    OnParseBegin();
    const int32_t size = data->GetSize();
    int32_t i = 0;
    int32_t m = 0;
    // Strictly less, because the byte after the packet is read to confirm it. A packet that
    // exactly ends the data waits for the next call, or for the terminator from ParseEnd.
    while (i + kPacket < size) {
        // A window of two packets and a byte from i: contiguous, and apart
        // from the few bytes after a kept tail, a pointer into the caller's
        // block, so the block is not copied.
        const int32_t span = std::min(size - i, 2 * kPacket + 1);
        const uint8_t* w = data->GetData(i, span);
        if (w == nullptr) {
            break;
        }
        if (w[0] != kSync) {
            // Only positions with a whole packet and one more byte behind them are searched. A
            // full window of 377 bytes gives 189 of them, and without a hit i moves on by 189.
            const int32_t scan = span - kPacket;
            const void* hit = std::memchr(w, kSync, static_cast<size_t>(scan));
            if (hit == nullptr) {
                i += scan;
                m = i - 1;
                continue;
            }
            const int32_t j = static_cast<int32_t>(static_cast<const uint8_t*>(hit) - w);
            m = i + j - 1;
            i += j;
            continue;
        }
        const uint16_t pid = PidOf(w);
        const int counter = w[3] & 0xF;
        // A sync byte right behind the packet confirms it, whatever its counter, and its counter
        // becomes the reference for this PID.
        if (w[kPacket] == kSync) {
            m_lastPid = pid;
            m_continuity[pid] = static_cast<int8_t>(counter);
        } else {
            // No sync byte follows, so either this 0x47 is payload or the packet is short. Two
            // sync bytes 188 apart further on win; the bytes before them are skipped.
            int32_t j = 1;
            for (; j < kPacket; ++j) {
                if (w[j] == kSync && j + kPacket < span && w[j + kPacket] == kSync) {
                    break;
                }
            }
            if (j < kPacket) {
                SP_MPEG2_LOG(3, "Ts Packet is not full %d \n", j);
                i = m = i + j;
                continue;
            }
            // With no better start in the window, the packet is accepted only if its PID is known
            // and its counter continues, 15 being followed by 0. Otherwise the search resumes one
            // byte later.
            if (m_continuity[pid] < 0) {
                SP_MPEG2_LOG(3, "Ts Packet Unknown PID\n");
                m = i;
                ++i;
                continue;
            }
            if (counter != ((m_continuity[pid] + 1) & 0xF)) {
                SP_MPEG2_LOG(3, "Ts Packet Not continue\n");
                m = i;
                ++i;
                continue;
            }
            m_continuity[pid] = static_cast<int8_t>(counter);
        }
        data->SetFramePos(i, i);
        i = m = i + kPacket;
        // The packet goes straight to the dispatcher (what CallBackFrame
        // does with a packet record).
        DispatchPacket(w);
    }
    OnParseEnd();
    if (size == 0) {
        return SP_OK;
    }
    return data->Consume(m);
}

void CTSStream::CallBackFrame(SPFrameInfo* info)
{
    if (info->streamType == SP_STREAM_TS && info->valid == 0) {
        DispatchPacket(info->frame);
    }
}

// Packets of PIDs that no table has announced are ignored. Kind kPidChannel implies a valid
// m_channelByPid entry, which AddStream sets first.
int CTSStream::DispatchPacket(const uint8_t* packet)
{
    const uint16_t pid = PidOf(packet);
    if (pid == 0) {
        return ParsePAT(packet);
    }
    switch (m_pidKind[pid]) {
    case kPidPmt:
        return ParsePMT(pid, packet);
    case kPidChannel:
        return m_channelByPid[pid]->InputPacket(pid, packet, kPacket);
    default:
        return SP_OK;
    }
}

int CTSStream::ParsePAT(const uint8_t* packet)
{
    const int32_t at = SectionStart(packet);
    if (at < 0 || at + 8 > kPacket) {
        return SP_ERR_FORMAT;
    }
    const uint8_t* s = packet + at;
    const int32_t sectionLength = ((s[1] & 0xF) << 8) | s[2];
    // Of the section length, 5 bytes are header and 4 are CRC; the rest are 4-byte program
    // entries. A length of 13 gives one, and below 9 there are none.
    const int32_t count = sectionLength >= 9 ? (sectionLength - 9) / 4 : 0;
    for (int32_t k = 0; k < count; ++k) {
        const int32_t e = at + 8 + 4 * k;
        if (e + 4 > kPacket) {
            break;
        }
        const uint16_t program = static_cast<uint16_t>((packet[e] << 8) | packet[e + 1]);
        const uint16_t pid = static_cast<uint16_t>(((packet[e + 2] & 0x1F) << 8) | packet[e + 3]);
        m_pmtPids[pid] = program;
        // The PAT repeats, and a PID that already feeds a channel must not be turned back into a
        // table PID.
        if (m_pidKind[pid] != kPidChannel) {
            m_pidKind[pid] = kPidPmt;
        }
    }
    m_patSeen = true;
    return SP_OK;
}

int CTSStream::ParsePMT(uint16_t pid, const uint8_t* packet)
{
    if (!m_patSeen) {
        return SP_ERR_FORMAT;
    }
    const int32_t at = SectionStart(packet);
    if (at < 0 || at + 12 > kPacket || packet[at] != 2) {
        return SP_ERR_FORMAT;
    }
    const uint8_t* s = packet + at;
    const uint16_t program = m_pmtPids[pid];
    const int32_t sectionLength = ((s[1] & 0xF) << 8) | s[2];
    const int32_t infoLength = ((s[10] & 0xF) << 8) | s[11];
    int32_t e = at + 12 + infoLength;
    // The 13 covers the 9 section bytes between the length field and the descriptors, plus the
    // 4-byte CRC. A section length of 23 without descriptors leaves 10 bytes, which is two entries
    // of 5.
    const int32_t end = std::min(e + sectionLength - infoLength - 13, kPacket);
    int32_t videoCount = 0;
    int32_t audioCount = 0;
    while (e + 5 <= end) {
        const int streamType = packet[e];
        const uint16_t esPid = static_cast<uint16_t>(((packet[e + 1] & 0x1F) << 8) | packet[e + 2]);
        const int32_t esInfoLength = ((packet[e + 3] & 0xF) << 8) | packet[e + 4];
        int frameType = 0;
        int encodeType = 0;
        if (GetEncodeType(streamType, &frameType, &encodeType)) {
            // Video and audio are numbered separately from 0; the number becomes maCurrentChannel
            // in the frames, and the totals become maTotalChannels.
            const int index = frameType == SP_FRAME_VIDEO ? videoCount++ : audioCount++;
            AddStream(program, esPid, frameType, encodeType, index);
        }
        e += 5 + esInfoLength;
    }
    Program& record = m_programs[program];
    record.pmtPid = pid;
    record.number = program;
    record.videoCount = videoCount;
    record.audioCount = audioCount;
    return SP_OK;
}

// A known PID only has its types updated and keeps the program and index it was created with. A
// new one gets a channel that reports to this object, so its frames pass through OnFrame.
int CTSStream::AddStream(int program, uint16_t pid, int frameType, int encodeType, int index)
{
    auto found = m_channels.find(pid);
    if (found != m_channels.end()) {
        found->second->Update(frameType, encodeType);
        return SP_OK;
    }
    SP_MPEG2_LOG(6, "New CTsChnStream, Program %d, PID %d, Stream %d, FrameType %d\n", program, pid, index, frameType);
    std::unique_ptr<CTsChnStream> channel(new (std::nothrow) CTsChnStream(program, pid, index));
    if (!channel) {
        return SP_ERR_MEMORY;
    }
    channel->Init(frameType, encodeType, this);
    // The plain pointer must be taken before std::move empties channel; m_channels is the owner
    // and m_channelByPid only a quick lookup.
    m_channelByPid[pid] = channel.get();
    m_pidKind[pid] = kPidChannel;
    m_channels[pid] = std::move(channel);
    return SP_OK;
}

int CTSStream::OnFrame(SPFrameInfo* info)
{
    if (info == nullptr) {
        return 0;
    }
    info->programCount = static_cast<uint16_t>(m_pmtPids.size());
    auto program = m_programs.find(info->programNumber);
    if (program != m_programs.end()) {
        info->maTotalChannels = static_cast<uint8_t>(info->frameType == SP_FRAME_VIDEO ? program->second.videoCount
                                                                                        : program->second.audioCount);
    }
    // The frame still lies in the channel's buffer, which is cleared once this returns, so the
    // caller gets a copy. If copying fails, the frame is dropped.
    const uint8_t* copy = m_copies.CopyFrame(info->frame, info->frameLength);
    if (copy == nullptr) {
        return 0;
    }
    info->frame = copy;
    info->body = copy;
    if (m_output == nullptr) {
        SP_MPEG2_LOG(3, "frameCallBack is empty\n");
        return 1;
    }
    m_output->OnFrame(info);
    return 0;
}

int CTSStream::ParseEnd(CLogicData* data, IFrameCallBack* callback)
{
    if (data == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    // One packet that is just a sync byte and zeros. It gives the last real packet the following
    // sync byte that ParseData asks for, and is not dispatched itself because nothing follows it.
    static const uint8_t terminator[kPacket] = {kSync};
    if (data->Attach(terminator, kPacket) == SP_OK) {
        ParseData(data, callback);
    }
    // Flushed frames leave through OnFrame and m_output, which ParseData has not set if Attach
    // failed.
    m_output = callback;
    // Every stream's last frame, not only the last packet's.
    for (auto& entry : m_channels) {
        if (entry.second->PendingBytes() > 0) {
            entry.second->Flush();
        }
    }
    return SP_OK;
}

}  // namespace StreamParser
}  // namespace Korvex
