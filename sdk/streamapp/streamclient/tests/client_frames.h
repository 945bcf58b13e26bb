// What the StreamClient suites send and receive: the frames the frame
// callback hands out, and private frames as a device sends them (behind the
// interleave header, or cut into interleaved RTP packets).
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "streamsvr_streamparser/kxframe.h"

namespace streamclienttest {

// Frames as the frame callback hands them out.
class Frames {
public:
    void add(const char* data, int len) {
        std::lock_guard<std::mutex> g(m_lock);
        m_frames.emplace_back(data, static_cast<size_t>(len));
    }
    std::vector<std::string> frames() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_frames;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_frames;
};

// A whole private frame of the given type with a body of bodyLength bytes.
inline std::string privateFrame(int letter, int bodyLength, int fill) {
    using namespace Korvex::StreamSvr;
    KxFrameBuilder builder;
    kxframe_build_header(&builder);
    kxframe_type_from_frame(&builder, letter);
    kxframe_set_size(&builder, 320, 240);
    int headerLength = 0;
    const uint32_t total = expand_len(&builder, bodyLength, &headerLength);
    std::string frame(total, '\0');
    for (int i = 0; i < bodyLength; ++i) frame[static_cast<size_t>(headerLength + i)] = static_cast<char>(fill + i * 7);
    kxframe_write_header(&builder, reinterpret_cast<uint8_t*>(&frame[0]), total);
    return frame;
}

// The private frame behind the 6-byte interleave header (packet type 0).
inline std::string interleavedFrame(int channel, const std::string& frame) {
    std::string packet = "$";
    packet += static_cast<char>(channel);
    const uint32_t n = static_cast<uint32_t>(frame.size());
    for (int shift = 24; shift >= 0; shift -= 8) packet += static_cast<char>((n >> shift) & 0xff);
    return packet + frame;
}

// The private frame cut into interleaved RTP packets (packet type 9), the
// last one marked.
inline std::string rtpFrame(int channel, const std::string& frame, uint32_t ssrc, uint16_t& sequence, uint32_t timestamp) {
    const size_t chunk = 1400;
    std::string out;
    for (size_t at = 0; at < frame.size(); at += chunk) {
        const size_t n = std::min(chunk, frame.size() - at);
        const bool last = at + n >= frame.size();
        std::string rtp(12, '\0');
        rtp[0] = static_cast<char>(0x80);
        rtp[1] = static_cast<char>((last ? 0x80 : 0) | 96);
        rtp[2] = static_cast<char>(sequence >> 8);
        rtp[3] = static_cast<char>(sequence & 0xff);
        ++sequence;
        for (int i = 0; i < 4; ++i) {
            rtp[4 + i] = static_cast<char>((timestamp >> (24 - 8 * i)) & 0xff);
            rtp[8 + i] = static_cast<char>((ssrc >> (24 - 8 * i)) & 0xff);
        }
        rtp += frame.substr(at, n);
        out += '$';
        out += static_cast<char>(channel);
        out += static_cast<char>(rtp.size() >> 8);
        out += static_cast<char>(rtp.size() & 0xff);
        out += rtp;
    }
    return out;
}

}  // namespace streamclienttest
