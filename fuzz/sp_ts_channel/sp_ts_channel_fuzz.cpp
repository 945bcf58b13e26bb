// Input: one byte choosing the channel's frame and encode type, then
// 188-byte TS packets (a shorter last one too); every packet carries the
// channel's PID, so all of them reach it. Ended with a flush.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../sp_frame_check.h"
#include "../sp_quiet_log.h"
#include "streamparser/mpeg2_stream.h"

using namespace Korvex::StreamParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    static const int kVideo[] = {1, 4, 9, 12, 6};
    static const int kAudio[] = {26, 14, 31, 0};
    CFrameCheck check;
    CTsChnStream channel(1, 0x100, data[0] & 3);
    if (data[0] & 0x80) {
        channel.Init(SP_FRAME_AUDIO, kAudio[(data[0] >> 2) % 4], &check);
    } else {
        channel.Init(SP_FRAME_VIDEO, kVideo[(data[0] >> 2) % 5], &check);
    }
    for (size_t at = 1; at < size; at += 188) {
        std::vector<uint8_t> packet(data + at, data + (size - at < 188 ? size : at + 188));
        if (packet.size() == 188) {
            packet[1] = static_cast<uint8_t>((packet[1] & 0xE0) | 0x01);
            packet[2] = 0x00;
        }
        const int result = channel.InputPacket(0x100, packet.data(), static_cast<int32_t>(packet.size()));
        if (packet.size() != 188 && result != 6) {
            abort();
        }
        if ((data[0] & 0x40) && at > 188 * 4) {
            channel.Update((data[0] & 0x20) ? SP_FRAME_AUDIO : SP_FRAME_VIDEO, kVideo[at % 5]);
        }
    }
    channel.Flush();
    return 0;
}
