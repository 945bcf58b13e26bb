/*
 * Cuts media frames into RTP, transport stream or program stream packets. CStreamEnc::Input finds
 * the payload behind the private frame header, chooses an encode type and gives both to a packer's
 * PutFrame; Output then draws packets through GetPacketSize, GetPacket and NextPacket, one per
 * call or all in one buffer. For transport stream over RTP two packers are chained, the muxed
 * buffer of the first being the input of the second. A packer holds the packets of one frame, so
 * Output should be called until it gives an empty frame before the next Input replaces them.
 */
#include "streamsvr_streamparser/streamenc.h"

#include <string.h>

#include <new>

#include "infra/byte_writer.h"
#include "infra/random.h"
#include "parser_log.h"
#include "streamsvr/sdphelper.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_streamparser/kxframe.h"

namespace Korvex {
namespace StreamSvr {

namespace {

const stmp_function_table_t& Stmp = stmp_function_table;

enum {
    kEncRtpHeader = 12,
    kRtpMaxPayload = 1440,
    kTsOverRtpPayload = 1316,
    kTsBufferStart = 0x80000,
    kPsBufferStart = 0x80000,
    kPsPesDefault = 8000,
};

// Joins two draws, the first shifted into the upper 16 bits and the second filling the lower ones.
uint32_t random32()
{
    return (static_cast<uint32_t>(Ravud::Random::rand15()) << 16) | static_cast<uint32_t>(Ravud::Random::rand15());
}

// Key frames are marked either by the number 1 or by a letter, so both notations have to be
// accepted.
bool isKeyType(int frameType) { return frameType == 1 || frameType == 'I' || frameType == 'J'; }

}  // namespace

// Translates RTP encode types into the stream kinds used by the TS and PS packers. A value without
// a case of its own is passed through unchanged.
int stream_kind_of_encode_type(int encodeType)
{
    switch (encodeType) {
    case RTP_ENCODE_H264: return STMP_TS_KIND_H264;
    case RTP_ENCODE_MPEG4: return STMP_TS_KIND_MPEG4;
    case RTP_ENCODE_H265: return STMP_TS_KIND_H265;
    case RTP_ENCODE_AUDIO: return STMP_TS_KIND_OTHER;
    // MPEG audio is the MPEG audio kind, so that it is carried as audio.
    case RTP_ENCODE_MPA: return STMP_TS_KIND_MPA;
    case 13: return STMP_TS_KIND_MPA;
    case RTP_ENCODE_AAC: return STMP_TS_KIND_AAC;
    default: return encodeType;
    }
}

// ---------------------------------------------------------------- send state

CRtpSendState::CRtpSendState()
    : encodeType(0), payloadType(0), sequence(static_cast<uint16_t>(Ravud::Random::rand15())),
      timeStampBase(random32()), ssrc(random32()), clockRate(90000), flags(0), extensionLength(0), extension()
{
}

CRtpSendState::CRtpSendState(int32_t encodeType_, uint8_t payloadType_, uint16_t sequence_, uint32_t timeStampBase_,
                             uint32_t ssrc_, uint32_t clockRate_, uint32_t flags_, int32_t extensionLength_,
                             const uint8_t* extension_)
    : encodeType(encodeType_), payloadType(payloadType_), sequence(sequence_), timeStampBase(timeStampBase_),
      ssrc(ssrc_), clockRate(clockRate_), flags(flags_), extensionLength(0), extension()
{
    // A longer extension is cut to the size of the array. With a null pointer or a length of 0 or
    // less, extensionLength stays 0 while the flags are still kept as given.
    if (extensionLength_ > 0 && extension_ != nullptr) {
        extensionLength = extensionLength_ < RTP_SEND_EXTENSION_SIZE ? extensionLength_ : RTP_SEND_EXTENSION_SIZE;
        memcpy(extension, extension_, static_cast<size_t>(extensionLength));
    }
}

// ---------------------------------------------------------------- RTP

CFrame2Rtp::CFrame2Rtp()
    : m_enc_type(0), m_ssrc(0), m_pt(0), m_seq(0), m_ts_base(0), m_clock(90000), m_elapsed(0), m_first_time(0),
      m_head(), m_current(nullptr), m_count(0), m_index(0), m_flags(0), m_extension(), m_assist(),
      m_unsupported(0), m_frame_type(0), m_samples()
{
}

CFrame2Rtp::~CFrame2Rtp() { Stmp.NodeListDestroy(&m_head); }

// Also restarts the clock: with m_first_time at 0 the next PutFrame takes its own time as the
// origin, so that frame is stamped with exactly timeStampBase.
void CFrame2Rtp::setRtp(uint32_t ssrc, uint8_t payloadType, uint16_t sequence, uint32_t timeStampBase,
                        uint32_t clockRate)
{
    m_ssrc = ssrc;
    m_pt = payloadType;
    m_seq = sequence;
    m_ts_base = timeStampBase;
    m_clock = clockRate;
    m_elapsed = 0;
    m_first_time = 0;
}

void CFrame2Rtp::setExtension(uint32_t flags, const uint8_t* extension)
{
    // Flags are only added here, so a flag once set stays set. A null extension keeps the bytes
    // stored before; any other pointer must offer RTP_SEND_EXTENSION_SIZE readable bytes.
    m_flags |= flags;
    if (extension != nullptr) {
        memcpy(m_extension, extension, RTP_SEND_EXTENSION_SIZE);
    }
}

// Multiplies before dividing: 40 ms at 44100 Hz give 40 * 44100 / 1000 = 1764 ticks, while
// dividing the clock first would give 1760. The cast lets the sum wrap at 32 bits, as RTP
// timestamps do.
uint32_t CFrame2Rtp::timeStamp() const
{
    // Exact for clocks that are no multiple of 1000 (44100 Hz).
    return static_cast<uint32_t>(m_elapsed.load() * m_clock / 1000u + m_ts_base);
}

// The cutter for the encode type fills the list at m_head and returns the number of packets, which
// becomes m_count. The frame's time is kept as milliseconds since the first frame, and timeStamp
// turns that into clock ticks.
int CFrame2Rtp::PutFrame(const uint8_t* data, int length, int encodeType, uint64_t timeStamp, int frameType)
{
    int r = -1;
    const char c = static_cast<char>(frameType);
    switch (encodeType) {
    case RTP_ENCODE_H264:
    case RTP_ENCODE_H264_SVC:
        r = Stmp.RtpCutH264(&m_head, data, length, c, encodeType == RTP_ENCODE_H264_SVC ? 1 : 0);
        break;
    case RTP_ENCODE_MPEG4:
        r = Stmp.RtpCutMpeg4(&m_head, data, length, kRtpMaxPayload);
        break;
    case RTP_ENCODE_JPEG:
        r = Stmp.RtpCutJpeg(&m_head, data, length);
        break;
    case RTP_ENCODE_MP2T:
        // 1316 bytes are seven transport stream packets of 188 bytes, so a muxed buffer is split
        // at packet borders.
        r = Stmp.RtpCutFrame(&m_head, data, length, kTsOverRtpPayload);
        break;
    case RTP_ENCODE_ASSIST:
        m_assist[0] = static_cast<uint8_t>(frameType);
        r = Stmp.RtaCutAssistFrame(&m_head, data, length, m_assist);
        break;
    case RTP_ENCODE_APPDATA:
    case RTP_ENCODE_PRIVATE_VIDEO:
    case RTP_ENCODE_AUDIO:
    case RTP_ENCODE_PRIVATE_AUDIO:
        r = Stmp.RtpCutFrame(&m_head, data, length, kRtpMaxPayload);
        break;
    case RTP_ENCODE_H265:
        r = Stmp.RtpCutH265(&m_head, data, length);
        break;
    case RTP_ENCODE_MPA:
        r = Stmp.RtpCutMpa(&m_head, data, length);
        break;
    case RTP_ENCODE_AAC:
        r = Stmp.RtpCutAac(&m_head, data, length);
        break;
    case RTP_ENCODE_L16:
        if (length <= 0 || data == nullptr) {
            PARSER_LOG(this, SVR_LOG_ERR, "len = %d is invalid\n", length);
            break;
        }
        // The cutter gets a copy it may change without touching the caller's frame. The copy is a
        // member so that it outlives this call.
        m_samples.assign(data, data + length);
        r = Stmp.RtpCutL16(&m_head, m_samples.data(), length, c);
        break;
    default:
        ++m_unsupported;
        // Logged for the first such frame only, as a stream of an unsupported type would otherwise
        // write a line per frame.
        if (m_unsupported <= 1) {
            PARSER_LOG(this, SVR_LOG_ERR, "not support encType(%d), num = %d\n", encodeType, m_unsupported);
        }
        return -1;
    }
    // A cut into zero packets counts as a failure too. Clearing m_current makes GetPacketSize
    // return 0, so nothing of an earlier frame is sent again.
    if (r <= 0) {
        if (m_unsupported == 0) {
            PARSER_LOG(this, SVR_LOG_ERR, "CFrame2Rtp::PutFrame error for encType = %d, ret = %d\n", encodeType, r);
        }
        m_count = 0;
        m_current = nullptr;
        return -1;
    }
    m_count = r;
    m_current = &m_head;
    m_index = 0;
    m_enc_type = encodeType;
    m_frame_type = frameType;
    // Zero stands for no origin yet. With a first frame at 5000 ms and the next at 5040 ms,
    // m_elapsed is 40, which is 3600 ticks at 90000 Hz.
    if (m_first_time == 0) {
        m_first_time = timeStamp;
    }
    m_elapsed = timeStamp - m_first_time;
    return 0;
}

// Must agree with the bytes GetPacket puts between RTP header and payload. GetPacketSize leaves
// them out, and CStreamEnc::Output adds this value to size its buffer.
int CFrame2Rtp::extensionBytes() const
{
    if ((m_flags & RTP_SEND_FLAG_EXTENSION) != 0) {
        return m_enc_type == RTP_ENCODE_JPEG ? RTP_SEND_EXTENSION_SIZE + 4 : RTP_SEND_EXTENSION_SIZE;
    }
    return (m_frame_type == 1 || m_frame_type == 2) ? RTP_SEND_EXTENSION_SIZE : 0;
}

// Counts the 12 header bytes and the node, without any extension. Returns 0 when the frame has no
// packet left, which Output takes as the end.
int CFrame2Rtp::GetPacketSize()
{
    return m_current != nullptr && m_index < m_count ? Stmp.NodeLength(m_current) + kEncRtpHeader : 0;
}

// Walks the list from the current packet to the last one, adding an RTP header for each; packets
// already passed by NextPacket are not counted.
int CFrame2Rtp::GetRemainSize()
{
    int total = 0;
    const stmp_node* node = m_current;
    for (int i = m_index; i < m_count && node != nullptr; ++i, node = node->next) {
        total += Stmp.NodeLength(node) + kEncRtpHeader;
    }
    return total;
}

// Writes the current packet and returns its length. The destination needs GetPacketSize plus
// extensionBytes of room. Each call takes a new sequence number and does not move on, so call it
// once per packet and then NextPacket.
int CFrame2Rtp::GetPacket(uint8_t* d)
{
    if (d == nullptr || m_current == nullptr || m_index >= m_count) {
        return 0;
    }
    // Protocol version 2 with no padding, extension or contributing sources; the extension bit is
    // added below when needed.
    d[0] = 0x80;
    // The marker bit goes on the last packet of the frame. With three packets it is set at index
    // 2, and payload type 96 then gives the byte 0xE0.
    d[1] = static_cast<uint8_t>((m_index >= m_count - 1 ? 0x80 : 0) | (m_pt & 0x7F));
    Ravud::putBe16(d + 2, m_seq.fetch_add(1));
    Ravud::putBe32(d + 4, timeStamp());
    Ravud::putBe32(d + 8, m_ssrc);
    int x = 0;
    if ((m_flags & RTP_SEND_FLAG_EXTENSION) != 0) {
        if (m_frame_type == 1 || m_frame_type == 2) {
            Ravud::putBe16(m_extension + 14, static_cast<uint32_t>(m_frame_type));
        }
        memcpy(d + kEncRtpHeader, m_extension, RTP_SEND_EXTENSION_SIZE);
        x = RTP_SEND_EXTENSION_SIZE;
        if (m_enc_type == RTP_ENCODE_JPEG) {
            // The length field of an RTP extension counts 32-bit words after its own four bytes,
            // so the four bytes added below make it 4 instead of 3. It is changed in the packet
            // only, leaving m_extension fit for other encode types.
            Ravud::putBe16(d + kEncRtpHeader + 2, 4);
            const uint8_t soi[4] = {0xFF, 0xD8, 0x00, 0x02};
            memcpy(d + kEncRtpHeader + x, soi, 4);
            x += 4;
        }
        d[0] |= 0x10;
    } else if (m_frame_type == 1 || m_frame_type == 2) {
        // Without an extension from the caller, frame types 1 and 2 still get one built here: a
        // marker in the first two bytes, a length of three words and the frame type in bytes 14
        // and 15.
        memset(m_extension, 0, sizeof(m_extension));
        m_extension[0] = 0xAB;
        m_extension[1] = 0xAC;
        m_extension[3] = 0x03;
        Ravud::putBe16(m_extension + 14, static_cast<uint32_t>(m_frame_type));
        memcpy(d + kEncRtpHeader, m_extension, RTP_SEND_EXTENSION_SIZE);
        x = RTP_SEND_EXTENSION_SIZE;
        d[0] |= 0x10;
    }
    int32_t hasExt = 0;
    const int n = Stmp.NodeCopy(m_current, d + kEncRtpHeader + x, &hasExt);
    // The first byte was written before the node was read, so the extension bit is added
    // afterwards if NodeCopy reports an extension of its own.
    if (hasExt) {
        d[0] |= 0x10;
    }
    return kEncRtpHeader + x + n;
}

// Returns 0 while there is another packet and -1 after the last. Clearing m_current at the end
// makes the size and packet calls return 0 until the next PutFrame.
int CFrame2Rtp::NextPacket()
{
    if (m_current == nullptr) {
        return -1;
    }
    if (m_index < m_count - 1) {
        ++m_index;
        m_current = m_current->next;
        return m_current != nullptr ? 0 : -1;
    }
    m_current = nullptr;
    return -1;
}

// ---------------------------------------------------------------- TS

CFrame2Ts::CFrame2Ts()
    : m_buffer(kTsBufferStart), m_chunk(7 * STMP_TS_PACKET_SIZE), m_frames(0), m_length(0), m_offset(0),
      m_audio_only(false), m_pcr_set(false), m_info()
{
    m_info.program_count = 1;
    // No stream carries the program clock until the first PutFrame chooses one.
    m_info.programs[0].pcr_index = -1;
    m_info.programs[0].streams[0].kind = STMP_TS_KIND_MPEG4;
    m_info.programs[0].streams[1].kind = STMP_TS_KIND_OTHER;
}

CFrame2Ts::~CFrame2Ts() {}

// Fills the stream slots in order, video first, and declares audio only when it is AAC. A
// videoKind of -1 means no video; AAC then moves to slot 0 and m_audio_only tells PutFrame so. A
// packetsPerOutput of 0 or less keeps the current chunk size.
void CFrame2Ts::setUp(int videoKind, int audioKind, int packetsPerOutput)
{
    int count = 0;
    m_audio_only = false;
    if (videoKind != -1) {
        m_info.programs[0].streams[count++].kind = videoKind;
    }
    if (audioKind == STMP_TS_KIND_AAC) {
        m_info.programs[0].streams[count++].kind = audioKind;
        m_audio_only = videoKind == -1;
    }
    m_info.programs[0].stream_count = count;
    if (packetsPerOutput > 0) {
        m_chunk = packetsPerOutput * STMP_TS_PACKET_SIZE;
    }
    SVR_DEBUG("v_enc_type:%d, a_enc_type:%d\n", videoKind, audioKind);
}

int CFrame2Ts::PutFrame(const uint8_t* data, int length, int encodeType, uint64_t timeStamp, int frameType)
{
    if (data == nullptr || length <= 0) {
        return -1;
    }
    // Checks the ADTS sync bits and the two layer bits behind them. The mask ignores the version
    // and protection bits, so 0xF1 and 0xF9 both pass. The length test comes first because two
    // bytes are read.
    if (encodeType == RTP_ENCODE_AAC && (length < 2 || data[0] != 0xFF || (data[1] & 0xF6) != 0xF0)) {
        PARSER_LOG(this, SVR_LOG_ERR, "no adts header found,when AAC, require adts header\n");
        return -1;
    }
    stmp_ts_pack_param p = {};
    p.program_index = 0;
    // Encode types above 10 go to the second slot, which setUp fills after video. If audio is
    // alone, its stream is in slot 0.
    p.stream_index = (encodeType > 10 && !m_audio_only) ? 1 : 0;
    p.data = data;
    p.length = length;
    // Milliseconds become 90 kHz ticks, so 40 ms are 3600.
    p.time = timeStamp * 90;
    stmp_ts_program& program = m_info.programs[0];
    if (p.stream_index == 0 || program.stream_count == 2) {
        // The program tables are repeated with every tenth counted frame, starting with the first,
        // so that a receiver can join a running stream.
        if (m_frames++ % 10 == 0) {
            p.with_psi = 1;
        }
    }
    // An H.264 key frame is a point where decoding can start, so it gets the tables whatever the
    // frame count says.
    if (encodeType == RTP_ENCODE_H264 && isKeyType(frameType)) {
        p.with_psi = 1;
    }
    // The stream of the first frame to arrive carries the clock from then on; setUp does not
    // change that choice.
    if (!m_pcr_set) {
        program.pcr_index = p.stream_index;
        m_pcr_set = true;
    }
    // The buffer grows for any frame that needs it.
    const int32_t need = Stmp.TsGetPackLen(&p, &m_info);
    if (need > static_cast<int32_t>(m_buffer.size())) {
        PARSER_LOG(this, SVR_LOG_WARN, "ts buffer:%d is not enough than frame len:%d  \n",
                   static_cast<int>(m_buffer.size()), need);
        // Rounds up to blocks of 64 KiB with some room to spare: 600000 bytes need 9 whole blocks
        // and a part, so 10 blocks or 655360 bytes are taken.
        const size_t grown = (static_cast<size_t>(need) / 65536 + 1) * 65536;
        PARSER_LOG(this, SVR_LOG_WARN, "CFrame2Ts::alloc_ts_buffer:%u \n", static_cast<unsigned>(grown));
        m_buffer.resize(grown);
    }
    m_length = Stmp.TsPack(&p, m_buffer.data(), static_cast<int32_t>(m_buffer.size()), &m_info);
    if (m_length <= 0) {
        PARSER_LOG(this, SVR_LOG_ERR, "CFrame2Ts::PutFrame TsStream fail\n");
        // A length of 0 makes GetPacketSize return 0, so the failed frame gives no packets.
        m_length = 0;
        m_offset = 0;
        return -1;
    }
    m_offset = 0;
    return 0;
}

// Rounds up, since the last chunk may be short: 3008 bytes in chunks of 1316 make 3 packets. It
// counts the whole frame, including chunks already taken.
int CFrame2Ts::GetPacketCount() { return (m_length + m_chunk - 1) / m_chunk; }

// Full chunks come first and the rest last: 3008 bytes are given out as 1316, 1316 and 376, and
// then the size is 0.
int CFrame2Ts::GetPacketSize()
{
    const int rest = m_length - m_offset;
    return rest < m_chunk ? rest : m_chunk;
}

int CFrame2Ts::GetPacket(uint8_t* destination)
{
    const int n = GetPacketSize();
    if (destination == nullptr || n <= 0) {
        return 0;
    }
    memcpy(destination, m_buffer.data() + m_offset, static_cast<size_t>(n));
    return n;
}

// Returns -1 once the offset reaches the end, that is on leaving the last chunk and on each later
// call.
int CFrame2Ts::NextPacket()
{
    const int n = GetPacketSize();
    if (n <= 0) {
        return -1;
    }
    m_offset += n;
    return m_offset < m_length ? 0 : -1;
}

// ---------------------------------------------------------------- PS

CFrame2Ps::CFrame2Ps()
    : m_buffer(kPsBufferStart), m_max_pes(kPsPesDefault), m_length(0), m_pieces(), m_piece(0), m_offset(0),
      m_info()
{
    m_info.program_count = 1;
    m_info.stream_count = 2;
    m_info.kinds[0] = STMP_TS_KIND_MPEG4;
    m_info.kinds[1] = STMP_TS_KIND_OTHER;
}

CFrame2Ps::~CFrame2Ps() {}

void CFrame2Ps::setUp(int videoKind, int audioKind, int maxPesPayload, int muxRate)
{
    m_info.kinds[0] = videoKind;
    m_info.kinds[1] = audioKind;
    m_max_pes = maxPesPayload;
    m_info.mux_rate = muxRate;
}

// Called back by PsPack through a plain function pointer, with the packer passed as user. Only
// lengths are stored, because GetPacket finds a piece by adding up the lengths before it; the
// pieces must therefore lie back to back in m_buffer.
void CFrame2Ps::onPiece(const uint8_t* /*piece*/, int32_t length, void* user)
{
    static_cast<CFrame2Ps*>(user)->m_pieces.push_back(length);
}

int CFrame2Ps::PutFrame(const uint8_t* data, int length, int encodeType, uint64_t timeStamp, int /*frameType*/)
{
    if (data == nullptr || length <= 0) {
        return -1;
    }
    // onPiece appends, so the pieces of the previous frame have to go before packing starts.
    m_pieces.clear();
    stmp_ps_pack_param p = {};
    p.stream_index = encodeType > 10 ? 1 : 0;
    p.data = data;
    p.length = length;
    p.time = timeStamp * 90;
    p.max_pes_payload = m_max_pes;
    p.piece_proc = &CFrame2Ps::onPiece;
    p.user = this;
    // Room for the headers and a PES header per smallest piece.
    const size_t need = 128 + static_cast<size_t>(length) +
                        static_cast<size_t>(STMP_PS_PES_HEADER) * (static_cast<size_t>(length) / STMP_PS_PES_MIN + 1);
    // The added 1 in the division above covers a last short piece. The buffer is never shrunk, so
    // its size settles at the largest need so far.
    if (need > m_buffer.size()) {
        m_buffer.resize(need);
    }
    m_length = Stmp.PsPack(&p, m_buffer.data(), static_cast<int32_t>(m_buffer.size()), &m_info);
    if (m_length <= 0) {
        PARSER_LOG(this, SVR_LOG_ERR, "CFrame2Ps::PutFrame PsStream fail\n");
        m_length = 0;
        // onPiece may have stored pieces before the failure, and GetPacketSize looks at m_pieces
        // rather than m_length, so they must be removed.
        m_pieces.clear();
        return -1;
    }
    m_piece = 0;
    m_offset = 0;
    return 0;
}

// Unlike the transport stream chunks, pieces differ in size, so the size is looked up for the
// current index. Past the last piece it is 0.
int CFrame2Ps::GetPacketSize() { return m_piece < m_pieces.size() ? m_pieces[m_piece] : 0; }

int CFrame2Ps::GetPacket(uint8_t* destination)
{
    const int n = GetPacketSize();
    if (destination == nullptr || n <= 0) {
        return 0;
    }
    memcpy(destination, m_buffer.data() + m_offset, static_cast<size_t>(n));
    return n;
}

int CFrame2Ps::NextPacket()
{
    const int n = GetPacketSize();
    if (n <= 0) {
        return -1;
    }
    // Offset and index must move together, as the offset is the sum of the lengths of all pieces
    // before m_piece.
    m_offset += n;
    ++m_piece;
    return m_piece < m_pieces.size() ? 0 : -1;
}

// Adds up the pieces not yet passed by NextPacket, so the result shrinks as the frame is drawn.
int CFrame2Ps::GetRemainSize()
{
    int total = 0;
    for (size_t i = m_piece; i < m_pieces.size(); ++i) {
        total += m_pieces[i];
    }
    return total;
}

// ---------------------------------------------------------------- encoder

CStreamEnc* CStreamEnc::Create(int srcType, int dstType)
{
    // Unsupported types are refused before anything is allocated. The caller gets nullptr for them
    // and also when allocation fails, and otherwise owns the encoder.
    if (srcType != PACKET_TYPE_FRAME_AUTO) {
        SVR_ERR("CStreamEnc::Create src_type[%s] unsupported!\n", packet_type_name(srcType));
        return nullptr;
    }
    if (dstType != PACKET_TYPE_RTP && dstType != PACKET_TYPE_TS && dstType != PACKET_TYPE_PS &&
        dstType != PACKET_TYPE_TS_OVER_RTP) {
        SVR_ERR("CStreamEnc::Create dst_type[%s] unsupported!\n", packet_type_name(dstType));
        return nullptr;
    }
    CStreamEnc* encoder = new (std::nothrow) CStreamEnc(srcType, dstType);
    if (encoder != nullptr) {
        SVR_INFO("CStreamEnc::Create [%s] -> [%s]\n", packet_type_name(srcType), packet_type_name(dstType));
    }
    return encoder;
}

CStreamEnc::CStreamEnc(int srcType, int dstType)
    : CStreamParser(srcType, dstType), m_statis(), m_held(), m_output{0, '$', 0, 0, 0}, m_rtp_state(),
      m_ts_param{0, 0, 7}, m_ps_param{0, 0, kPsPesDefault, 0}, m_packer(nullptr), m_ts(nullptr), m_frame_type(0)
{
    // The destination type fixes the class behind m_packer. SetParam and GetParam cast m_packer on
    // the strength of this mapping, so a new destination has to be added in both places.
    switch (dstType) {
    case PACKET_TYPE_RTP: m_packer = new (std::nothrow) CFrame2Rtp; break;
    case PACKET_TYPE_TS: m_packer = new (std::nothrow) CFrame2Ts; break;
    case PACKET_TYPE_PS: m_packer = new (std::nothrow) CFrame2Ps; break;
    case PACKET_TYPE_TS_OVER_RTP:
        m_ts = new (std::nothrow) CFrame2Ts;
        // The RTP packer is the one in m_packer because its packets leave the encoder; Output then
        // needs no special case for the chained muxer.
        m_packer = new (std::nothrow) CFrame2Rtp;
        break;
    default: break;
    }
}

CStreamEnc::~CStreamEnc()
{
    delete m_packer;
    delete m_ts;
}

// Parameters that do not fit the destination are ignored and still return 0; the overloads for
// TsMuxParam and CRtpSendState do the same.
int CStreamEnc::SetParam(const PsMuxParam& param)
{
    if (m_dst_type == PACKET_TYPE_PS && m_packer != nullptr) {
        // The multiplex rate of a program stream is counted in units of 50 bytes, or 400 bits, per
        // second. 4000000 bit/s give 10001; the added 1 keeps the rate above 0 for low bit rates.
        static_cast<CFrame2Ps*>(m_packer)->setUp(stream_kind_of_encode_type(param.videoEncodeType),
                                                 stream_kind_of_encode_type(param.audioEncodeType),
                                                 param.maxPesPayload, param.bitRate / 400 + 1);
        m_ps_param = param;
    }
    return 0;
}

int CStreamEnc::SetParam(const TsMuxParam& param)
{
    // The muxer is m_packer for plain transport stream, but m_ts when its output is carried over
    // RTP.
    CFrame2Ts* ts = m_dst_type == PACKET_TYPE_TS ? static_cast<CFrame2Ts*>(m_packer)
                    : m_dst_type == PACKET_TYPE_TS_OVER_RTP ? m_ts
                                                            : nullptr;
    if (ts != nullptr) {
        ts->setUp(stream_kind_of_encode_type(param.videoEncodeType),
                  stream_kind_of_encode_type(param.audioEncodeType), param.packetsPerOutput);
        m_ts_param = param;
    }
    return 0;
}

// With the extension flag set, only flags and extension reach the packer, and its ssrc, sequence
// and clock stay as they are; without it, only those are set. Giving both takes two calls. Each
// call replaces m_rtp_state as a whole, so encodeType must be right in both, as Input reads it
// from there.
int CStreamEnc::SetParam(const CRtpSendState& param)
{
    if ((m_dst_type == PACKET_TYPE_RTP || m_dst_type == PACKET_TYPE_TS_OVER_RTP) && m_packer != nullptr) {
        CFrame2Rtp* rtp = static_cast<CFrame2Rtp*>(m_packer);
        if ((param.flags & RTP_SEND_FLAG_EXTENSION) != 0) {
            // setExtension copies the full extension size, so a shorter one is passed as null and
            // leaves the stored bytes alone.
            rtp->setExtension(param.flags, param.extensionLength >= RTP_SEND_EXTENSION_SIZE ? param.extension : nullptr);
        } else {
            rtp->setRtp(param.ssrc, param.payloadType, param.sequence, param.timeStampBase, param.clockRate);
        }
        m_rtp_state = param;
    }
    return 0;
}

int CStreamEnc::SetParam(const PacketOutputParam& param)
{
    m_output = param;
    return 0;
}

// Starts from the last parameters set and replaces the running values with those of the packer.
// The time base returned is the current timestamp, so a sender set up from this state continues
// the clock instead of jumping back.
int CStreamEnc::GetParam(CRtpSendState& state)
{
    if ((m_dst_type == PACKET_TYPE_RTP || m_dst_type == PACKET_TYPE_TS_OVER_RTP) && m_packer != nullptr) {
        const CFrame2Rtp* rtp = static_cast<const CFrame2Rtp*>(m_packer);
        state = m_rtp_state;
        state.ssrc = rtp->ssrc();
        state.payloadType = rtp->payloadType();
        state.sequence = rtp->sequence();
        state.timeStampBase = rtp->timeStamp();
        state.clockRate = rtp->clockRate();
    }
    return 0;
}

int CStreamEnc::GetStatis(StreamStatis& statis)
{
    statis.bitRate = m_statis.m_bit_rate;
    statis.frameRate = m_statis.m_frame_rate;
    return 0;
}

// Packs one frame and returns STREAM_PARSER_INPUT_READY when packets can be drawn with Output.
// Empty frames and a missing packer are told apart by their return codes.
int CStreamEnc::Input(CMediaFrame& frame)
{
    const uint8_t* bytes = frame.getBuffer();
    const int size = static_cast<int>(frame.size());
    if (!frame.valid() || bytes == nullptr || size <= 0) {
        return STREAM_PARSER_NO_DATA;
    }
    if (m_packer == nullptr) {
        return STREAM_PARSER_NOT_SET_UP;
    }
    int body = 0;
    const int header = kxframe_header_length(bytes, size, &body);
    int type = frame.getType();
    // Saved before the assist case below replaces type, so that Output marks its packets with the
    // type of the frame itself.
    m_frame_type = type;
    int e = 0;
    if (m_dst_type == PACKET_TYPE_RTP || m_dst_type == PACKET_TYPE_TS_OVER_RTP) {
        e = m_rtp_state.encodeType;
        // For assist data the type is read from the frame's bytes, and the RTP packer later puts
        // it into its assist header. Frames of type 'M' are sent as application data instead.
        if (e == RTP_ENCODE_ASSIST) {
            if (type == 'M') {
                e = RTP_ENCODE_APPDATA;
            }
            type = kxframe_assist_type(bytes, size);
        }
    } else if (m_dst_type == PACKET_TYPE_TS) {
        e = type == 'A' ? m_ts_param.audioEncodeType : m_ts_param.videoEncodeType;
    } else if (m_dst_type == PACKET_TYPE_PS) {
        e = type == 'A' ? m_ps_param.audioEncodeType : m_ps_param.videoEncodeType;
    }
    const uint8_t* payload = bytes + header;
    int length = body;
    // In this mode the whole frame, private header included, is the payload, and the encode type
    // chosen above is replaced by a private audio or video one.
    if ((m_rtp_state.flags & RTP_SEND_FLAG_PRIVATE_FRAMES) != 0) {
        payload = bytes;
        length = size;
        e = type == 'A' ? RTP_ENCODE_PRIVATE_AUDIO : RTP_ENCODE_PRIVATE_VIDEO;
    }
    if (length <= 0) {
        PARSER_LOG(this, SVR_LOG_ERR, "CStreamEnc::Input parse frame error\n");
        return STREAM_PARSER_FAILED;
    }
    const uint64_t stamp = frame.getTimeStamp(0);
    int r = 0;
    if (m_dst_type == PACKET_TYPE_TS_OVER_RTP) {
        if (m_ts == nullptr) {
            return STREAM_PARSER_NOT_SET_UP;
        }
        if (m_ts->PutFrame(payload, length, e, stamp, type) != 0) {
            PARSER_LOG(this, SVR_LOG_ERR, "CStreamEnc::Input parse frame error\n");
            return STREAM_PARSER_FAILED;
        }
        // PutFrame has just set the muxer's offset to 0, so the remaining size is the whole muxed
        // frame. The original stamp and type are passed on, so the RTP timestamp follows the media
        // time.
        r = m_packer->PutFrame(m_ts->data(), m_ts->GetRemainSize(), RTP_ENCODE_MP2T, stamp, type);
    } else {
        r = m_packer->PutFrame(payload, length, e, stamp, type);
    }
    if (r != 0) {
        return STREAM_PARSER_FAILED;
    }
    // Reached only after successful packing; a failed frame changes neither the held frame nor the
    // statistics. Output takes the timestamp of its packets from here.
    m_held = frame;
    frame_statis_update(m_statis, stamp, static_cast<uint32_t>(size), static_cast<uint32_t>(frame.getSequence()));
    return STREAM_PARSER_INPUT_READY;
}

int CStreamEnc::extensionBytes() const { return m_packer != nullptr ? m_packer->extensionBytes() : 0; }

// Returns an empty frame when nothing is left to send, which ends the caller's loop. Without
// oneBuffer each call gives one packet; with it a single call gives all remaining ones.
CMediaFrame& CStreamEnc::Output(CMediaFrame& frame)
{
    frame = CMediaFrame();
    if (m_packer == nullptr) {
        return frame;
    }
    const int x = extensionBytes();
    // Interleaved output puts four bytes before each packet: magic, channel and a 16-bit length.
    const int prefix = m_output.interleaved ? 4 : 0;
    if (!m_output.oneBuffer) {
        const int s = m_packer->GetPacketSize();
        if (s < 1) {
            return frame;
        }
        const int total = prefix + s + x;
        CMediaFrame out(total, MEDIA_MEMORY_PACKET);
        if (!out.valid() || out.getBuffer() == nullptr || !out.resize(total)) {
            PARSER_LOG(this, SVR_LOG_ERR, "CStreamEnc::Output frame alloc failed!\n");
            return frame;
        }
        uint8_t* d = out.getBuffer();
        if (prefix) {
            d[0] = m_output.magic;
            d[1] = m_output.channel;
            // The length does not count the four prefix bytes: a packet of 1452 bytes without
            // extension is announced as 1452 and fills 1456.
            Ravud::putBe16(d + 2, static_cast<uint32_t>(s + x));
        }
        const int written = m_packer->GetPacket(d + prefix);
        // The buffer was sized from the announced lengths; it is cut to what GetPacket really
        // wrote.
        out.resize(prefix + written);
        m_packer->NextPacket();
        out.setType(m_frame_type);
        out.setTimeStamp(m_held.getTimeStamp(0), 0);
        frame = out;
        return frame;
    }
    const int n = m_packer->GetPacketCount();
    const int t = m_packer->GetRemainSize();
    if (t <= 0) {
        return frame;
    }
    // Each packet needs its own extension and prefix. Three packets with 3008 bytes in all, no
    // extension and a prefix of 4 take 3020 bytes.
    const int total = t + n * x + n * prefix;
    CMediaFrame out(total, MEDIA_MEMORY_PACKET);
    if (!out.valid() || out.getBuffer() == nullptr || !out.resize(total)) {
        PARSER_LOG(this, SVR_LOG_ERR, "CStreamEnc::Output frame alloc failed!\n");
        return frame;
    }
    uint8_t* d = out.getBuffer();
    int at = 0;
    for (int i = 0; i < n; ++i) {
        const int s = m_packer->GetPacketSize();
        // Stops before a packet that would run past the buffer, in case the sizes do not add up to
        // the total.
        if (s <= 0 || at + prefix + s + x > total) {
            break;
        }
        if (prefix) {
            d[at] = m_output.magic;
            d[at + 1] = m_output.channel;
            Ravud::putBe16(d + at + 2, static_cast<uint32_t>(s + x));
        }
        // Moves on by the bytes actually written, so the packets stay without gaps even if one is
        // shorter than announced.
        at += prefix + m_packer->GetPacket(d + at + prefix);
        m_packer->NextPacket();
    }
    out.resize(at);
    out.setType(m_frame_type);
    out.setTimeStamp(m_held.getTimeStamp(0), 0);
    frame = out;
    return frame;
}

}  // namespace StreamSvr
}  // namespace Korvex
