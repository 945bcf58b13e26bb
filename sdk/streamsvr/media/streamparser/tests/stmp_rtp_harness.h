// A small RTP receiver for the reassembly tests: it collects the packets of
// one frame in a node list the way the RTP decoder does (a new time stamp or
// the marker bit ends a frame), calls a reassembly routine and serialises
// the result.
#ifndef STREAMSVR_STREAMPARSER_TESTS_STMP_RTP_HARNESS_H
#define STREAMSVR_STREAMPARSER_TESTS_STMP_RTP_HARNESS_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "streamsvr_streamparser/stmp.h"
#include "streamsvr_streamparser/stmp_reassembly.h"

namespace stmp_test {

using Bytes = std::vector<uint8_t>;

// A node list with its first node owned here.
class NodeList {
public:
    NodeList() : m_head(new stmp_node()) {}
    ~NodeList() { stmp_function_table.NodeListDestroy(m_head.get()); }
    NodeList(const NodeList&) = delete;
    NodeList& operator=(const NodeList&) = delete;

    stmp_node* head() { return m_head.get(); }

    // Puts payloads into the list from the first node on -> the node count.
    int32_t fill(const std::vector<Bytes>& payloads) {
        stmp_node* node = m_head.get();
        int32_t n = 0;
        for (const Bytes& p : payloads) {
            node = append(node, p.data(), static_cast<int32_t>(p.size()));
            ++n;
        }
        return n;
    }

    // Sets one node's received payload; returns the node after it, growing
    // the list when needed.
    static stmp_node* append(stmp_node* node, const uint8_t* payload, int32_t len) {
        stmp_function_table.NodeReset(node);
        node->rtp_payload = payload;
        node->rtp_payload_len = len;
        if (!node->next) stmp_function_table.NodeListGrow(node);
        return node->next;
    }

    // The serialised form of the first count nodes.
    Bytes serialise(int32_t count) {
        Bytes out;
        stmp_node* node = m_head.get();
        for (int32_t i = 0; i < count && node; ++i, node = node->next) {
            size_t at = out.size();
            out.resize(at + static_cast<size_t>(stmp_function_table.NodeLength(node)));
            int32_t has_ext = 0;
            int32_t written = stmp_function_table.NodeCopy(node, out.data() + at, &has_ext);
            out.resize(at + static_cast<size_t>(written));
        }
        return out;
    }

private:
    std::unique_ptr<stmp_node> m_head;
};

struct RtpPacket {
    uint16_t seq = 0;
    uint32_t ts = 0;
    uint8_t pt = 0;
    bool marker = false;
    const uint8_t* ext = nullptr;  // the header extension with its 4-byte head
    int32_t ext_len = 0;
    const uint8_t* payload = nullptr;
    int32_t payload_len = 0;
};

// Splits an RTP packet; false for RTCP and malformed packets.
inline bool parseRtp(const Bytes& b, RtpPacket& out) {
    if (b.size() < 12 || (b[0] >> 6) != 2) return false;
    if (b[1] >= 200 && b[1] <= 204) return false;  // RTCP on the same port
    size_t header = 12 + 4u * (b[0] & 0x0F);
    if (b[0] & 0x10) {
        if (header + 4 > b.size()) return false;
        size_t words = (size_t(b[header + 2]) << 8) | b[header + 3];
        out.ext = b.data() + header;
        out.ext_len = static_cast<int32_t>(4 + 4 * words);
        header += 4 + 4 * words;
    }
    size_t padding = (b[0] & 0x20) ? b.back() : 0;
    if (header + padding > b.size()) return false;
    out.seq = static_cast<uint16_t>((b[2] << 8) | b[3]);
    out.ts = (uint32_t(b[4]) << 24) | (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7];
    out.pt = b[1] & 0x7F;
    out.marker = (b[1] & 0x80) != 0;
    out.payload = b.data() + header;
    out.payload_len = static_cast<int32_t>(b.size() - header - padding);
    return true;
}

struct ReassembledFrame {
    Bytes data;
    int32_t result = 0;
    uint32_t frame_type = 0;
    int32_t packets = 0;
};

// Frames made from a packet sequence by one reassembly routine.
class FrameCollector {
public:
    using Routine = std::function<int32_t(stmp_node* head, int32_t count)>;

    FrameCollector(Routine routine, const stmp_video_info* info = nullptr, bool keep_extension = false)
        : m_routine(std::move(routine)), m_info(info), m_keepExtension(keep_extension) {}

    // The packet's bytes must outlive the collector's next frame.
    void put(const RtpPacket& p) {
        if (m_count > 0 && p.ts != m_lastTs) make(false);
        stmp_node* node = m_write;
        m_write = NodeList::append(node, p.payload, p.payload_len);
        if (m_keepExtension && p.ext && p.ext_len <= 1024) {
            std::memcpy(node->ext_hdr, p.ext, static_cast<size_t>(p.ext_len));
            node->ext_hdr_len = p.ext_len;
        }
        ++m_count;
        m_lastTs = p.ts;
        if (p.marker) make(true);
    }

    void finish() {
        if (m_count > 0) make(false, true);
    }

    const std::vector<ReassembledFrame>& frames() const { return m_frames; }
    const std::vector<int32_t>& errors() const { return m_errors; }
    Bytes stream() const {
        Bytes all;
        for (const auto& f : m_frames) all.insert(all.end(), f.data.begin(), f.data.end());
        return all;
    }

private:
    // As the RTP decoder does: a unit of parameter sets or SEI only stays
    // pending for the next picture; so does an undecided frame closed by the
    // marker bit.
    void make(bool at_marker, bool last = false) {
        int32_t r = m_routine(m_list.head(), m_count);
        if (r < 0) {
            m_errors.push_back(r);
            clear();
            return;
        }
        if (!last && (r == STMP_REASSEMBLE_SEI_ONLY || r == STMP_REASSEMBLE_PARAMS_ONLY)) return;
        if (!last && r == STMP_REASSEMBLE_UNDECIDED && at_marker) return;
        ReassembledFrame f;
        f.data = m_list.serialise(m_count);
        f.result = r;
        f.frame_type = m_info ? m_info->frame_type : 0;
        f.packets = m_count;
        m_frames.push_back(std::move(f));
        clear();
    }
    void clear() {
        m_count = 0;
        m_write = m_list.head();
    }

    Routine m_routine;
    const stmp_video_info* m_info;
    bool m_keepExtension;
    NodeList m_list;
    stmp_node* m_write = m_list.head();
    int32_t m_count = 0;
    uint32_t m_lastTs = 0;
    std::vector<ReassembledFrame> m_frames;
    std::vector<int32_t> m_errors;
};

}  // namespace stmp_test

#endif
