// Private frames ("KXAV") between the forms an RTSP session needs: behind the
// 6-byte interleave header towards the network, and back with each frame's
// type, sequence and time filled from its header; or cut down to the raw
// frame. One track conversion of one session: one thread, no lock.
#ifndef STREAMAPP_TRANSFORMAT_KXTRANSFORMAT_H
#define STREAMAPP_TRANSFORMAT_KXTRANSFORMAT_H

#include <stdint.h>

#include "streamsvr/mediaframe.h"
#include "streamsvr_transformat/transformatbase.h"

namespace Korvex {
namespace StreamApp {

// Packet types of the factory.
enum {
    KX_TYPE_PRIVATE = 0,
    KX_TYPE_PRIVATE_INTERLEAVED = 1,
    KX_TYPE_RAW = 8,
    KX_TYPE_RTMP = 10,
};

// Answers 0 to setParameter, -1 to the track and option operations; a media
// adapter given to it is released. release deletes it.
class CKXTransformatBase : public StreamSvr::ITransformat {
public:
    int setParameter(const SdpInfo& sdp) override;
    void release() override;
    int setOption(const char* name, int* value, int length) override;
    int setMediaAdapter(const Memory::TSharedPtr<StreamSvr::IMediaAdapter>& adapter) override;

protected:
    CKXTransformatBase(int srcType, int dstType) : m_src_type(srcType), m_dst_type(dstType) {}
    ~CKXTransformatBase() override = default;

    int32_t m_src_type;
    int32_t m_dst_type;
};

class CKXTransformat : public CKXTransformatBase {
public:
    enum { kMaxMedia = 8, kHeaderSize = 6 };

    CKXTransformat(int srcType, int dstType);

    // 1 held for output, 0 dropped (a header on its own), -1 refused.
    int input(int mediaIndex, StreamSvr::CMediaFrame& frame) override;
    // 0 with the held frame, -1 when none (or the index is above 7).
    int output(int mediaIndex, StreamSvr::CMediaFrame& frame) override;

private:
    Stream::CMediaFrame m_header;
    StreamSvr::CMediaFrame m_held;
    uint64_t m_stamp[kMaxMedia];
    uint16_t m_last_ms[kMaxMedia];
};

class CKX2RawTransformat : public CKXTransformatBase {
public:
    CKX2RawTransformat(int srcType, int dstType);

    // 1 with the body held, -1 for a frame that is not a whole private frame.
    int input(int mediaIndex, StreamSvr::CMediaFrame& frame) override;
    int output(int mediaIndex, StreamSvr::CMediaFrame& frame) override;

private:
    StreamSvr::CMediaFrame m_held;
};

namespace TransformatFactory {
// (0, 1) and (1, 0) a CKXTransformat, (0, 8) a CKX2RawTransformat, (0, 10) a
// CKX2RtmpTransformat; every other pair null, logged.
StreamSvr::ITransformat* createTransformat(int srcType, int dstType);
}  // namespace TransformatFactory

}  // namespace StreamApp
}  // namespace Korvex

#endif
