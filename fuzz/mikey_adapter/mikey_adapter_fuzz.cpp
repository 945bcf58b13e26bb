// The client's MIKEY adapter from the description on: the key-mgmt line
// looked up at session and media level, the tracks' modes from the SETUP
// replies, then frames through input and output on every track, as the
// session's transport hands them over (interleave headers, private frames,
// encrypted frames, anything else). The offer is a real one, made at start
// with the key below and put where the description says "%OFFER%"; frames
// marked for it are encrypted with the track's key the way a device sends
// them, so the fuzzer reaches the decryption with frames that authenticate.
//
// Input: the description up to the first NUL; then one byte with the number
// of SETUP replies (low 3 bits) and for each two bytes (track index, first
// channel) and a byte choosing the SSRC; then frames, each a byte (bits 0-2
// track, bit 3 encrypt with the track's key, bit 4 a private frame of the
// type in bits 5-7 around the bytes), a 16-bit length and the bytes.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "../svr_quiet_log.h"
#include "streamapp_mediaadapter/media_adapter_factory.h"
#include "streamapp_mediaadapter/mikey_adapter.h"
#include "streamsvr_crypto/encrypt.h"
#include "streamsvr_crypto/mikey.h"
#include "streamsvr_mikey/mikeysettings.h"
#include "streamsvr_streamparser/kxframe.h"

using namespace Korvex::StreamSvr;
using namespace Korvex::StreamApp;

namespace {

const char kPsk[] = "fuzz-device-key";
const uint32_t kSsrcs[] = {0x11223344u, 0x55667788u, 0u, 0xFFFFFFFFu};

struct Device {
    std::string offer;
    unsigned char teks[4][16] = {};
    Device()
    {
        Mikey mikey;
        mikey.SetMikeyConfig(Mikey::kExchangePsk, kPsk, sizeof(kPsk) - 1);
        for (uint32_t s : kSsrcs) mikey.AddSender(s);
        char text[4096];
        int n = sizeof text;
        if (mikey.InitiatorCreateMessage(text, &n) == 0) offer.assign(text, static_cast<size_t>(n));
        for (int i = 0; i < 4; ++i) {
            int len = 16;
            mikey.GenerateTEK(kSsrcs[i], teks[i], &len);
        }
    }
};

Device* g_device = nullptr;

CMediaFrame frameOf(const std::string& bytes)
{
    CMediaFrame f(static_cast<int>(bytes.size()) + 1, MEDIA_MEMORY_PACKET);
    if (f.valid()) f.putBuffer(bytes.data(), static_cast<int>(bytes.size()));
    return f;
}

std::string privateFrame(int letter, const std::string& body)
{
    KxFrameBuilder builder;
    kxframe_build_header(&builder);
    kxframe_type_from_frame(&builder, letter);
    int headerLength = 0;
    const uint32_t total = expand_len(&builder, static_cast<int>(body.size()), &headerLength);
    if (total == 0) return body;
    std::string frame(total, '\0');
    frame.replace(static_cast<size_t>(headerLength), body.size(), body);
    kxframe_write_header(&builder, reinterpret_cast<uint8_t*>(&frame[0]), total);
    return frame;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QuietSvrLog();
    // The one offer is used again and again: no replay or clock check.
    CMikeySettings::setTimestampWindow(0xFFFFFFFFu);
    CMikeySettings::setReplayCacheSize(0);
    registerClientEncryptCreater();
    g_device = new Device;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t at = input.find('\0');
    std::string sdp = input.substr(0, at);
    at = at == std::string::npos ? size : at + 1;
    const size_t marker = sdp.find("%OFFER%");
    if (marker != std::string::npos) sdp.replace(marker, 7, g_device->offer);

    CRtspInfo info;
    int replies = at < size ? data[at++] & 7 : 0;
    int ssrcOfTrack[8] = {0};
    for (; replies > 0 && at + 3 <= size; --replies, at += 3) {
        SetupReply r;
        r.trackIndex = static_cast<int8_t>(data[at]);
        r.transport.clientFirst = static_cast<int8_t>(data[at + 1]);
        r.transport.clientSecond = r.transport.clientFirst + 1;
        const int which = data[at + 2] & 3;
        r.transport.ssrc = kSsrcs[which];
        if (r.transport.clientFirst >= 0 && r.transport.clientFirst / 2 < 8) ssrcOfTrack[r.transport.clientFirst / 2] = which;
        info.setupReplies.push_back(r);
    }
    IMediaAdapter* made = CMediaAdapterFactory::instance()->createMediaAdapter("rtsp://127.0.0.1/live?encrypt=1", 1);
    if (made == nullptr) return 0;
    StreamClientEncryptParam e{};
    e.encryptLevel = 1;
    e.keyExchangeType = Mikey::kExchangePsk;
    std::memcpy(e.psk, kPsk, sizeof(kPsk) - 1);
    e.pskLen = sizeof(kPsk) - 1;
    AdapterParameterInfo p;
    p.rtspInfo = &info;
    p.sdp = sdp.c_str();
    p.encrypt = &e;
    made->setParameter(&p);

    while (at + 3 <= size) {
        const uint8_t kind = data[at];
        const size_t length = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        std::string bytes = input.substr(at, length);
        at += bytes.size();
        const int track = kind & 7;
        if (kind & 0x10) bytes = privateFrame("IPBAJW?x"[kind >> 5], bytes);
        CMediaFrame frame = frameOf(bytes);
        if (kind & 0x08) {
            CMediaFrame encrypted;
            if (private_frame_encrypt(frame, encrypted, g_device->teks[ssrcOfTrack[track]], 0) == 0) frame = encrypted;
        }
        if (made->input(track, frame) < 0) continue;
        CMediaFrame out;
        for (int i = 0; i < 4 && made->output(track, out) >= 0; ++i) {
        }
    }
    made->destroy();
    return 0;
}
