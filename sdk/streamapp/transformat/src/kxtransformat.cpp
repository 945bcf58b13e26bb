/*
 * Converts private frames between plain, interleaved and raw form, and picks the class for a pair
 * of packet types. Both converters here hold a single frame: input checks and stores it, output
 * hands it over and empties the hold, so the two calls should alternate. Towards the network input
 * builds the 6-byte header and output attaches it; on the way back output reads type, sequence and
 * time from the private header. Time stamps are kept per track from frame to frame, while the held
 * frame is shared by the tracks.
 */
#include "streamapp_transformat/kxtransformat.h"
#include "streamapp_transformat/kx2rtmptransformat.h"

#include <string.h>

#include <new>

#include "infra/byte_reader.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_streamparser/kxframe.h"

namespace Korvex {
namespace StreamApp {

using StreamSvr::CMediaFrame;

namespace {

// Needs this, so the factory function below logs through SVR_ERR and SVR_DEBUG instead.
#define KX_LOG(level, ...)                                                                              \
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), this, 0, __FILE__, __LINE__, "", (level), __VA_ARGS__)

// kx2rtmptransformat.cpp has its own constants for the same 24 and 8 bytes; a change of layout has
// to reach both.
const int kPrivateHeader = 24;
const int kPrivateTrailer = 8;

using Ravud::getLe32;

// Covers the fixed header only, which makes bytes 0 to 23 readable; the extension and trailer are
// not checked against the size here.
bool isPrivateFrame(const CMediaFrame& frame)
{
    return frame.size() >= static_cast<uint32_t>(kPrivateHeader) && memcmp(frame.getBuffer(), "KXAV", 4) == 0;
}

}  // namespace

int CKXTransformatBase::setParameter(const SdpInfo&) { return 0; }

// The destructor is protected, so objects come from new and end through this call.
void CKXTransformatBase::release() { delete this; }

int CKXTransformatBase::setOption(const char*, int*, int) { return -1; }

int CKXTransformatBase::setMediaAdapter(const Memory::TSharedPtr<StreamSvr::IMediaAdapter>& adapter)
{
    // Not used here: the caller's reference is all that keeps it.
    Memory::TSharedPtr<StreamSvr::IMediaAdapter> dropped = adapter;
    dropped.reset();
    return -1;
}

// A zero in m_stamp marks a track that has had no private frame yet; output relies on it to choose
// the starting point.
CKXTransformat::CKXTransformat(int srcType, int dstType) : CKXTransformatBase(srcType, dstType), m_stamp(), m_last_ms()
{
    KX_LOG(StreamSvr::SVR_LOG_DEBUG, "CKXTransformat create! src_type:%d >> dst_type:%d\n", srcType, dstType);
}

int CKXTransformat::input(int mediaIndex, CMediaFrame& frame)
{
    if (!frame.valid() || frame.size() == 0) {
        KX_LOG(StreamSvr::SVR_LOG_ERR, "frame is invalid\n");
        return -1;
    }
    // The newest frame wins. The header goes with the old frame, since its length field describes
    // that frame alone.
    if (m_held.valid()) {
        KX_LOG(StreamSvr::SVR_LOG_WARN, "frame has't been fetched yet, will be dropped\n");
        m_held = CMediaFrame();
        m_header = Stream::CMediaFrame();
    }
    if (m_src_type == KX_TYPE_PRIVATE && m_dst_type == KX_TYPE_PRIVATE_INTERLEAVED) {
        Stream::CMediaFrame header(kHeaderSize);
        if (header.getBuffer() == nullptr) {
            KX_LOG(StreamSvr::SVR_LOG_ERR, "frame is invalid, Packet Memory is unsufficient\n");
            return -1;
        }
        const uint32_t n = frame.size();
        // The channel is twice the track index and the length takes four bytes, high byte first:
        // track 1 with 1000 bytes gives '$', 2, 0, 0, 0x03, 0xE8.
        const uint8_t bytes[kHeaderSize] = {'$', static_cast<uint8_t>(mediaIndex * 2), static_cast<uint8_t>(n >> 24),
                                            static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                                            static_cast<uint8_t>(n)};
        header.putBuffer(bytes, kHeaderSize);
        m_header = header;
        m_held = frame;
        return 1;
    }
    // The first byte alone decides. A private frame starts with 'K', so it is not mistaken for an
    // interleave header.
    if (frame.getBuffer()[0] == '$') {
        return 0;
    }
    m_held = frame;
    return 1;
}

int CKXTransformat::output(int mediaIndex, CMediaFrame& out)
{
    // Tested before the hold is emptied, so a bad index leaves the frame there for a later call.
    if (!m_held.valid() || mediaIndex < 0 || mediaIndex >= kMaxMedia) {
        return -1;
    }
    out = m_held;
    m_held = CMediaFrame();
    if (m_header.getBuffer() != nullptr) {
        // The header travels beside the frame as an extra packet; the frame's own bytes and size
        // stay as they were.
        out.setExtraPacket(m_header);
        m_header = Stream::CMediaFrame();
    }
    if ((m_src_type == KX_TYPE_PRIVATE && m_dst_type == KX_TYPE_PRIVATE_INTERLEAVED) || !isPrivateFrame(out)) {
        return 0;
    }
    const uint8_t* h = out.getBuffer();
    const int type = h[4];
    const int sub = h[5];
    // Zero stands for a combination without a letter, for example 0xF1 with sub type 1; the frame
    // then keeps the type it came with.
    int letter = 0;
    switch (type) {
    case 0xF0: letter = 'A'; break;
    case 0xFD: letter = sub == 1 ? 1 : 'I'; break;
    case 0xFC: letter = sub == 1 ? 2 : 'P'; break;
    case 0xFB: letter = 'J'; break;
    case 0xF1: letter = sub == 6 ? 'W' : sub == 0 ? 'M' : sub == 5 ? 'X' : 0; break;
    default: break;
    }
    if (letter != 0) {
        out.setType(letter);
    }
    out.setSequence(static_cast<int>(getLe32(h + 8)));
    const uint64_t t = StreamSvr::kxframe_unpack_time(getLe32(h + 16));
    const uint16_t ms = static_cast<uint16_t>(h[20] | h[21] << 8);
    // The first frame of a track starts from its full time in seconds plus milliseconds. Later
    // ones add only the 16-bit difference, which survives the wrap: from 65000 to 200 it is 200 -
    // 65000 + 65536 = 736. This holds while neighbouring frames of a track are less than 65536 ms
    // apart.
    if (m_stamp[mediaIndex] == 0) {
        m_stamp[mediaIndex] = t * 1000 + ms;
    } else {
        m_stamp[mediaIndex] += static_cast<uint16_t>(ms - m_last_ms[mediaIndex]);
    }
    m_last_ms[mediaIndex] = ms;
    out.setTimeStamp(m_stamp[mediaIndex], 0);
    out.setTime(static_cast<double>(t));
    return 0;
}

CKX2RawTransformat::CKX2RawTransformat(int srcType, int dstType) : CKXTransformatBase(srcType, dstType)
{
    KX_LOG(StreamSvr::SVR_LOG_INFO, "CKXTransformat create! src_type:%d >> dst_type:%d\n", srcType, dstType);
}

int CKX2RawTransformat::input(int, CMediaFrame& frame)
{
    if (!frame.valid() || frame.size() == 0) {
        KX_LOG(StreamSvr::SVR_LOG_ERR, "frame is invalid\n");
        return -1;
    }
    // The header's extension length must leave room for the trailer.
    if (!isPrivateFrame(frame)) {
        KX_LOG(StreamSvr::SVR_LOG_ERR, "frame is invalid\n");
        return -1;
    }
    const int ext = frame.getBuffer()[22];
    // What remains after both ends are cut: 40 bytes with an extension of 4 leave 40 - 24 - 4 - 8
    // = 4. A negative result means the claimed extension does not fit.
    const int body = static_cast<int>(frame.size()) - kPrivateHeader - ext - kPrivateTrailer;
    if (body < 0) {
        KX_LOG(StreamSvr::SVR_LOG_ERR, "frame is invalid\n");
        return -1;
    }
    // An empty body is accepted, and one byte is requested so that the allocation size is not
    // zero.
    CMediaFrame raw(body > 0 ? body : 1, StreamSvr::MEDIA_MEMORY_PACKET);
    if (!raw.valid()) {
        return -1;
    }
    raw.putBuffer(frame.getBuffer() + kPrivateHeader + ext, body);
    raw.setMediaIndex(frame.getMediaIndex());
    if (frame.getPacket().getKind() != 0) {
        raw.setType(frame.getType());
    }
    // A body that was not fetched is replaced here without a warning.
    m_held = raw;
    return 1;
}

int CKX2RawTransformat::output(int, CMediaFrame& out)
{
    if (!m_held.valid()) {
        return -1;
    }
    out = m_held;
    m_held = CMediaFrame();
    return 0;
}

// The caller owns the result and ends it with release. Null means either an unsupported pair or a
// failed allocation; only the first is logged as an error.
StreamSvr::ITransformat* TransformatFactory::createTransformat(int srcType, int dstType)
{
    StreamSvr::ITransformat* t = nullptr;
    if ((srcType == KX_TYPE_PRIVATE && dstType == KX_TYPE_PRIVATE_INTERLEAVED) ||
        (srcType == KX_TYPE_PRIVATE_INTERLEAVED && dstType == KX_TYPE_PRIVATE)) {
        t = new (std::nothrow) CKXTransformat(srcType, dstType);
    } else if (srcType == KX_TYPE_PRIVATE && dstType == KX_TYPE_RAW) {
        t = new (std::nothrow) CKX2RawTransformat(srcType, dstType);
    } else if (srcType == KX_TYPE_PRIVATE && dstType == KX_TYPE_RTMP) {
        t = new (std::nothrow) CKX2RtmpTransformat(srcType, dstType);
    } else {
        SVR_ERR("UNSUPPORTED!,src=%d, dst=%d\n", srcType, dstType);
        return nullptr;
    }
    SVR_DEBUG("create transformat, src=%d, dst=%d\n", srcType, dstType);
    return t;
}

}  // namespace StreamApp
}  // namespace Korvex
