#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../svr_quiet_log.h"
#include "streamapp_transformat/kxtransformat.h"
#include "streamsvr/mediaframe.h"

using namespace Korvex;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietSvrLog();
    return 0;
}

namespace {

struct Releaser {
    void operator()(StreamSvr::ITransformat* t) const { t->release(); }
};

}  // namespace

// Input: frames, each a type byte, a 2-byte length and that many bytes
// (a private frame or anything else), through one transformat; every batch
// is read out whole.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    static const int kTypes[] = {'I', 'P', 'B', 'J', 'A', 1, 2, 'W'};
    std::unique_ptr<StreamSvr::ITransformat, Releaser> t(
        StreamApp::TransformatFactory::createTransformat(StreamApp::KX_TYPE_PRIVATE, StreamApp::KX_TYPE_RTMP));
    if (!t) return 0;
    StreamApp::SdpInfo sdp;
    sdp.set("v=0\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100/1\r\n", 0);
    t->setParameter(sdp);
    size_t at = 0;
    uint64_t ms = 0;
    while (at + 3 <= size) {
        const int type = kTypes[data[at] % 8];
        const size_t n = std::min<size_t>(static_cast<size_t>(data[at + 1]) << 8 | data[at + 2], size - at - 3);
        at += 3;
        StreamSvr::CMediaFrame f(static_cast<int>(n > 0 ? n : 1), StreamSvr::MEDIA_MEMORY_PACKET);
        f.putBuffer(data + at, static_cast<int>(n));
        at += n;
        f.setType(type);
        f.setTimeStamp(ms += 40, 0);
        if (t->input(0, f) != 1) continue;
        StreamSvr::CMediaFrame out;
        int batches = 0;
        while (t->output(0, out) == 0) {
            if (out.size() == 0 || ++batches > 2) std::abort();
            // A chunk's first byte: fmt 0, 1 or 3 on stream 20 or 21.
            const uint8_t b = out.getBuffer()[0];
            if ((b & 0x3F) != 20 && (b & 0x3F) != 21) std::abort();
        }
    }
    return 0;
}
