#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../svr_quiet_log.h"
#include "streamsvr_flv/stream2flv.h"

using namespace Korvex::StreamSvr;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietSvrLog();
    return 0;
}

// Every entry must lie inside the frame and be what its length bytes say.
static void checkTable(const FlvNalEntry* table, const uint8_t* frame, size_t size) {
    for (int i = 0; i < kFlvNalMax && table[i].size != 0; ++i) {
        const FlvNalEntry& e = table[i];
        const uint32_t n = (uint32_t(e.lengthBytes[0]) << 24) | (e.lengthBytes[1] << 16) | (e.lengthBytes[2] << 8) |
                           e.lengthBytes[3];
        if (n + 4 != e.size || n == 0 || e.nal < frame || e.nal + n > frame + size) std::abort();
    }
}

// First byte: what to run and a room for the output; the rest is the frame,
// copied to a buffer of its exact size so that any read past it is caught.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 1 << 16) return 0;
    const uint8_t mode = data[0];
    std::vector<uint8_t> frame(data + 1, data + size);
    const uint32_t length = static_cast<uint32_t>(frame.size());

    FlvVideoTag video;
    std::memset(&video, 0, sizeof(video));
    if (Video2FlvStream((mode & 1) ? 'I' : 'P', frame.data(), &video, length, (mode & 2) != 0) == 0) {
        checkTable(video.nals, frame.data(), frame.size());
        if ((mode & 2) && (video.seqTailLength > kFlvSeqTailRoom || video.seqHead[10] != 0xE1)) std::abort();
        // One node per entry, written into a room that may be too small.
        RtmpNode* list = nullptr;
        if (createVideoNodes(&list) != 0) return 0;
        RtmpNode* node = list;
        node->kind = kRtmpNodeVideo;
        node->header2 = video.frameHead;
        node->header2Length = 5;
        for (int i = 0; i < kFlvNalMax && video.nals[i].size != 0; ++i) {
            const uint32_t off = (mode >> 4) % video.nals[i].size;
            node->refs[i] = {&video.nals[i], video.nals[i].size - off, off};
        }
        const uint32_t need = getNodeSize(node);
        const uint32_t room = (mode & 4) && need > 0 ? need - 1 : need;
        std::vector<uint8_t> out(room);
        uint32_t written = 0;
        const int ret = serializeNode(node, out.data(), room, &written);
        if ((ret == 0) != (room == need) || (ret == 0 && written != need)) std::abort();
        freeNodes(list);
    }

    FlvAudioTag audio;
    std::memset(&audio, 0, sizeof(audio));
    static const uint32_t kRates[] = {8000, 16000, 44100, 48000, 96000, 12345};
    if (Audio2FlvStream(&audio, frame.data(), kRates[mode % 6], length, (mode & 8) != 0) == 0) {
        if (audio.payload < frame.data() || audio.payload + audio.payloadLength != frame.data() + frame.size())
            std::abort();
    }

    uint8_t ps[kFlvParamSetRoom];
    uint32_t psLength = sizeof(ps);
    if (GetSPS(frame.data(), length, ps, &psLength) == 0 && psLength > sizeof(ps)) std::abort();
    psLength = sizeof(ps);
    if (GetPPS(frame.data(), length, ps, &psLength) == 0 && psLength > sizeof(ps)) std::abort();
    return 0;
}
