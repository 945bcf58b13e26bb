// Input of the RTP reassembly fuzz targets: a run of packets, each behind a
// 16-bit big-endian length whose top bit closes a frame (as the marker bit
// does). Each frame's payloads go into one node list, each in an exact-size
// heap block, so a read past a payload's end is seen; the reassembled frame
// is serialised, which reads every piece the routine pointed at.
#ifndef FUZZ_STMP_RTP_PACKETS_H
#define FUZZ_STMP_RTP_PACKETS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "streamsvr_streamparser/stmp.h"
#include "streamsvr_streamparser/stmp_reassembly.h"

namespace stmp_fuzz {

class Frames {
public:
    Frames() : m_head(new stmp_node()) {}
    ~Frames() { stmp_function_table.NodeListDestroy(m_head.get()); }

    // Calls make(head, count) for each frame of the input and serialises
    // the nodes when the result is not negative.
    template <typename Make>
    void run(const uint8_t* data, size_t size, Make make) {
        std::vector<std::unique_ptr<uint8_t[]>> payloads;
        stmp_node* write = m_head.get();
        int32_t count = 0;
        size_t at = 0;
        while (at + 2 <= size && payloads.size() < 512) {
            size_t len = ((size_t(data[at]) & 0x7F) << 8) | data[at + 1];
            bool end = (data[at] & 0x80) != 0;
            at += 2;
            if (len > size - at) len = size - at;
            std::unique_ptr<uint8_t[]> copy(new uint8_t[len ? len : 1]);
            if (len) std::memcpy(copy.get(), data + at, len);
            at += len;
            stmp_function_table.NodeReset(write);
            if (count == 0 && m_extLen > 0) {
                std::memcpy(write->ext_hdr, m_ext, static_cast<size_t>(m_extLen));
                write->ext_hdr_len = m_extLen;
            }
            write->rtp_payload = copy.get();
            write->rtp_payload_len = static_cast<int32_t>(len);
            payloads.push_back(std::move(copy));
            if (!write->next && stmp_function_table.NodeListGrow(write) != 0) return;
            write = write->next;
            ++count;
            if (end || at + 2 > size) {
                serialise(count, make(m_head.get(), count));
                write = m_head.get();
                count = 0;
            }
        }
    }

    // A received header extension that every frame's first node carries.
    void setExtension(const uint8_t* ext, int32_t len) {
        m_ext = ext;
        m_extLen = len < 0 ? 0 : len > 1024 ? 1024 : len;
    }

private:
    void serialise(int32_t count, int32_t result) {
        if (result < 0) return;
        stmp_node* node = m_head.get();
        for (int32_t i = 0; i < count && node; ++i, node = node->next) {
            int32_t len = stmp_function_table.NodeLength(node);
            if (len < 0) __builtin_trap();
            std::unique_ptr<uint8_t[]> out(new uint8_t[len ? len : 1]);
            int32_t has_ext = 0;
            if (stmp_function_table.NodeCopy(node, out.get(), &has_ext) > len) __builtin_trap();
        }
    }

    std::unique_ptr<stmp_node> m_head;
    const uint8_t* m_ext = nullptr;
    int32_t m_extLen = 0;
};

}  // namespace stmp_fuzz

#endif
