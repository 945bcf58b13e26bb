// JPEG over RTP back to a complete baseline JPEG image: the header that the
// packets leave out is rebuilt from the main header, the restart marker
// header and the quantisation tables (sent, or computed from Q).
#include <algorithm>

#include "stmp_reassembly_util.h"

namespace {

// Strips the RTP JPEG headers from each packet, so that the nodes' payloads are bare scan data,
// and builds the missing JPEG header once per frame. The first packet alone supplies the type,
// size, restart interval and quantisation tables, gathered in a FrameHeader. buildHeader then
// writes the segments through HeaderWriter into info->param_sets, and the result is copied to the
// first node's ext_hdr. That field may first hold a received extension with the image size, so it
// has to be read before it is overwritten.
constexpr int32_t kMainHeader = 8;
constexpr int32_t kRestartHeader = 4;
constexpr int32_t kQuantHeader = 4;

// Luminance and chrominance tables in zigzag order, scaled by Q.
const uint8_t kLumaQuant[64] = {
    16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 40,  26, 24, 22, 22, 24, 49,
    35, 37, 29, 40, 58, 51, 61, 60, 57, 51, 56, 55, 64, 72, 92, 78,  64, 68, 87, 69, 55, 56,
    80, 109, 81, 87, 95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
// The zigzag order matters: quantTable writes the scaled values out as they stand, and a DQT
// segment expects them in that order.
const uint8_t kChromaQuant[64] = {
    17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The standard Huffman tables: 16 code counts, then the symbols.
const uint8_t kLumaDcCounts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
// The counts of a table must add up to the size of its symbol array, here 1 + 5 + 6 = 12, or a
// decoder would misread the segment.
const uint8_t kLumaDcSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t kChromaDcCounts[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const uint8_t kChromaDcSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t kLumaAcCounts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const uint8_t kLumaAcSymbols[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const uint8_t kChromaAcCounts[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const uint8_t kChromaAcSymbols[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Both tables for a Q of 1..127 (clamped to 1..99), as the sender derives them.
void tablesFromQ(int q, uint8_t luma[64], uint8_t chroma[64]) {
    // The clamp also keeps q = 0 from dividing by zero.
    q = std::clamp(q, 1, 99);
    // The scale is a percentage: q = 25 gives 200, q = 50 gives 100 and q = 75 gives 50.
    int scale = q < 50 ? 5000 / q : 200 - 2 * q;
    for (int i = 0; i < 64; ++i) {
        // Rounds to nearest, then keeps the value in one byte and above zero, as a quantiser of 0
        // is not valid. For the entry 16, q = 75 gives 850 / 100 = 8, q = 99 gives 82 / 100 = 0,
        // raised to 1, and q = 1 gives 800, cut to 255.
        luma[i] = static_cast<uint8_t>(std::clamp((kLumaQuant[i] * scale + 50) / 100, 1, 255));
        chroma[i] = static_cast<uint8_t>(std::clamp((kChromaQuant[i] * scale + 50) / 100, 1, 255));
    }
}

// Appends header bytes to a buffer owned by the caller. It knows no buffer size, so there must be
// room for the whole header.
class HeaderWriter {
public:
    explicit HeaderWriter(uint8_t* out) : m_out(out) {}
    void byte(int v) { m_out[m_len++] = static_cast<uint8_t>(v); }
    // JPEG stores 16-bit fields high byte first: 1080 is written as 0x04 0x38.
    void be16(int v) {
        byte(v >> 8);
        byte(v & 0xFF);
    }
    void bytes(const uint8_t* p, int32_t n) {
        std::memcpy(m_out + m_len, p, static_cast<size_t>(n));
        m_len += n;
    }
    // The segment length in kDqt is 0x43, or 67: 2 for itself, 1 for the id and 64 for the table.
    // An id of 0 or 1 leaves the upper four bits zero, which marks 8-bit entries.
    void quantTable(int id, const uint8_t* table) {
        bytes(kDqt, 4);
        byte(id);
        bytes(table, 64);
    }
    void huffmanTable(int class_id, const uint8_t* counts, const uint8_t* symbols, int32_t symbol_count) {
        byte(0xFF);
        byte(0xC4);
        // The length covers itself, the class byte, the 16 counts and the symbols: 31 for a DC
        // table and 181 for an AC table.
        be16(3 + 16 + symbol_count);
        // The upper four bits are 0 for DC and 1 for AC, the lower four the table number.
        byte(class_id);
        bytes(counts, 16);
        bytes(symbols, symbol_count);
    }
    int32_t length() const { return m_len; }

private:
    static constexpr uint8_t kDqt[4] = {0xFF, 0xDB, 0x00, 0x43};
    uint8_t* m_out;
    int32_t m_len = 0;
};

struct FrameHeader {
    int type;  // 0 (4:2:2) or 1 (4:2:0)
    int width, height;
    bool restart;
    int restart_interval;
    const uint8_t* tables[2];  // null when absent
};

// The header in front of the scan; at most about 620 bytes.
int32_t buildHeader(const FrameHeader& h, uint8_t* out) {
    HeaderWriter w(out);
    w.byte(0xFF);
    w.byte(0xD8);
    for (int i = 0; i < 2; ++i) {
        if (h.tables[i]) w.quantTable(i, h.tables[i]);
    }
    static const uint8_t kSof[5] = {0xFF, 0xC0, 0x00, 0x11, 0x08};
    // The length 0x11 is 17: 8 fixed bytes plus 3 for each of three components. The last byte is
    // the sample precision of 8 bits.
    w.bytes(kSof, 5);
    // The frame header takes the height before the width.
    w.be16(h.height);
    w.be16(h.width);
    w.byte(3);
    w.byte(1);
    // Luma sampling, horizontal then vertical: 2x1 against chroma's 1x1 is 4:2:2, and 2x2 is
    // 4:2:0.
    w.byte(h.type == 0 ? 0x21 : 0x22);
    w.byte(0);
    w.byte(2);
    w.byte(0x11);
    w.byte(1);
    w.byte(3);
    w.byte(0x11);
    w.byte(1);
    // The table numbers must match the selectors in kSos, where component 1 uses 0x00 and the two
    // chroma components use 0x11.
    w.huffmanTable(0x00, kLumaDcCounts, kLumaDcSymbols, sizeof(kLumaDcSymbols));
    w.huffmanTable(0x10, kLumaAcCounts, kLumaAcSymbols, sizeof(kLumaAcSymbols));
    w.huffmanTable(0x01, kChromaDcCounts, kChromaDcSymbols, sizeof(kChromaDcSymbols));
    w.huffmanTable(0x11, kChromaAcCounts, kChromaAcSymbols, sizeof(kChromaAcSymbols));
    // The restart interval has to be defined before the scan it applies to.
    if (h.restart) {
        static const uint8_t kDri[4] = {0xFF, 0xDD, 0x00, 0x04};
        w.bytes(kDri, 4);
        w.be16(h.restart_interval);
    }
    static const uint8_t kSos[14] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00,
                                     0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
    // The scan header comes last, because the entropy-coded data in the packets' payloads follows
    // it directly.
    w.bytes(kSos, 14);
    return w.length();
}

}  // namespace

extern "C" int32_t korvex_stmp_RtpToJpeg(stmp_node* head, int32_t count, stmp_video_info* info) {
    if (!head || !info || count <= 0) return -1;
    // The received header extension, which the first node's ext_hdr holds
    // until the rebuilt header replaces it: only its SOF0 size is of use.
    int ext_width = -1, ext_height = -1;
    // The test for 13 bytes covers the reads up to offset 12. After 4 bytes of extension header
    // come the marker (2), length (2) and precision (1), which puts the height at 9 and the width
    // at 11.
    if (head->ext_hdr_len >= 13 && head->ext_hdr_len <= 1024 && head->ext_hdr[4] == 0xFF && head->ext_hdr[5] == 0xC0) {
        ext_height = stmp::getBe16(head->ext_hdr + 9);
        ext_width = stmp::getBe16(head->ext_hdr + 11);
    }
    FrameHeader frame{};
    // Declared outside the loop because frame.tables may point at them until buildHeader has run.
    uint8_t luma[64], chroma[64];
    stmp_node* node = head;
    for (int32_t i = 0; i < count && node; ++i, node = node->next) {
        stmp::resetNode(node);
        const uint8_t* p = node->rtp_payload;
        int32_t len = stmp::rtpLen(node);
        if (len < kMainHeader) return -1;
        int type = p[4];
        // The low six bits must be 0 or 1, the two sampling layouts buildHeader can write; bit
        // 0x40 marks a restart header.
        if (p[0] != 0 || (type & 0x3F) > 1) return -1;
        int q = p[5];
        int32_t header = kMainHeader;
        if (type & 0x40) header += kRestartHeader;
        const uint8_t* qtable = nullptr;
        int32_t qtable_len = 0;
        bool sent_tables = false;
        // A quantisation header is looked for just in the first packet, and there for a Q of 128
        // or more.
        if (i == 0 && q >= 128) {
            if (header + kQuantHeader > len) return -1;
            sent_tables = p[header] == 0;
            qtable_len = stmp::getBe16(p + header + 2);
            qtable = p + header + kQuantHeader;
            header += kQuantHeader + qtable_len;
        }
        // Since header includes the tables' length, this also proves that the tables lie inside
        // the packet, with at least one byte of scan data after them.
        if (header >= len) return -1;
        stmp::setPayload(node, header);
        // Later packets still pass the checks above, but give nothing except their payload.
        if (i != 0) continue;

        frame.type = type & 1;
        // Sizes are sent in units of 8 pixels, so 240 means 1920 and the largest possible is 2040.
        frame.width = p[6] * 8;
        frame.height = p[7] * 8;
        // Two zero fields mean the size is not in the main header, and the one from the extension
        // is taken if there was one.
        if (p[6] == 0 && p[7] == 0 && ext_width >= 0) {
            frame.width = ext_width;
            frame.height = ext_height;
        }
        frame.restart = (type & 0x40) != 0;
        if (frame.restart) frame.restart_interval = stmp::getBe16(p + kMainHeader);
        if (sent_tables) {
            // A table header too short for the tables it stands for is refused.
            if (qtable_len < 64) return -1;
            frame.tables[0] = qtable;
            // 128 bytes are two tables, the second starting at byte 64.
            frame.tables[1] = qtable_len == 128 ? qtable + 64 : nullptr;
        } else {
            tablesFromQ(q, luma, chroma);
            frame.tables[0] = luma;
            frame.tables[1] = chroma;
        }
    }
    int32_t header_len = buildHeader(frame, info->param_sets);
    info->param_sets_len = header_len;
    // Safe for the extension size, which was copied to ext_width and ext_height at the start.
    std::memcpy(head->ext_hdr, info->param_sets, static_cast<size_t>(header_len));
    head->ext_hdr_len = header_len;
    info->width = stmp::clampDimension(frame.width);
    info->height = stmp::clampDimension(frame.height);
    info->frame_type = STMP_FRAME_JPEG;
    info->progressive = 1;
    return 1;
}
