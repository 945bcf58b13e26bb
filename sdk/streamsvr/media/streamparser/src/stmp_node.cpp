// Node lists: nodes describe packets by pointing into memory they do not own;
// lists grow by blocks of 16 and are reused frame after frame.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "stmp_routines.h"

extern "C" {

int32_t korvex_stmp_NodeLength(const stmp_node* node) {
    int32_t len = node->ext_hdr_len + node->payload_hdr_len + node->payload_len;
    if (node->ext_data) {
        for (int32_t i = 0; i < node->ext_data_count; ++i) len += node->ext_data[i].len;
    }
    return len;
}

int32_t korvex_stmp_NodeCopy(const stmp_node* node, uint8_t* dst, int32_t* has_ext) {
    uint8_t* out = dst;
    if (node->ext_hdr_len > 0) {
        std::memcpy(out, node->ext_hdr, node->ext_hdr_len);
        out += node->ext_hdr_len;
        if (has_ext) *has_ext = 1;
    }
    if (node->payload_hdr_len > 0) {
        std::memcpy(out, node->payload_hdr, node->payload_hdr_len);
        out += node->payload_hdr_len;
    }
    if (node->ext_data) {
        // The pieces end at the first empty one; NodeLength counts them all.
        for (int32_t i = 0; i < node->ext_data_count && node->ext_data[i].len > 0; ++i) {
            std::memcpy(out, node->ext_data[i].ptr, node->ext_data[i].len);
            out += node->ext_data[i].len;
        }
    }
    if (node->payload_len > 0) {
        std::memcpy(out, node->payload, node->payload_len);
        out += node->payload_len;
    }
    return static_cast<int32_t>(out - dst);
}

int32_t korvex_stmp_NodeListGrow(stmp_node* node) {
    auto* block = static_cast<stmp_node*>(std::calloc(STMP_NODE_BLOCK, sizeof(stmp_node)));
    if (!block) return -1;
    for (int i = 0; i + 1 < STMP_NODE_BLOCK; ++i) block[i].next = &block[i + 1];
    block[STMP_NODE_BLOCK - 1].block = block;
    node->next = block;
    return 0;
}

int32_t korvex_stmp_NodeListDestroy(stmp_node* node) {
    // The first node stays with its owner; clear what it pointed to so that a
    // second destroy or a reuse does not touch freed memory.
    stmp_node* next = node->next;
    extbuf* ext = node->ext_data;
    stmp_node* block = node->block;
    node->next = nullptr;
    node->ext_data = nullptr;
    node->ext_data_size = 0;
    node->ext_data_count = 0;
    std::free(ext);
    std::free(block);
    for (stmp_node* n = next; n;) {
        stmp_node* following = n->next;
        std::free(n->ext_data);
        // The last node of a block frees the block, itself included.
        if (n->block) std::free(n->block);
        n = following;
    }
    return 0;
}

int32_t korvex_stmp_NodeListReset(stmp_node* head) {
    for (stmp_node* n = head->next; n; n = n->next) korvex_stmp_NodeReset(n);
    return 0;
}

int32_t korvex_stmp_NodeReset(stmp_node* node) {
    if (!node) return 0;
    node->ext_hdr_len = 0;
    node->payload_hdr_len = 0;
    if (node->ext_data && node->ext_data_count > 0) {
        int32_t used = node->ext_data_count < node->ext_data_size ? node->ext_data_count : node->ext_data_size;
        std::memset(node->ext_data, 0, sizeof(extbuf) * static_cast<size_t>(used));
    }
    node->payload_len = 0;
    return 0;
}

int32_t korvex_stmp_NodeReserveFragments(stmp_node* node, int32_t n) {
    if (node->ext_data_size >= n) return 0;
    if (n > INT32_MAX - 4) return -1;
    int32_t size = n + 4;
    auto* grown = static_cast<extbuf*>(std::calloc(static_cast<size_t>(size), sizeof(extbuf)));
    if (!grown) return -1;
    if (node->ext_data) {
        int32_t used = node->ext_data_count < node->ext_data_size ? node->ext_data_count : node->ext_data_size;
        if (used > 0) std::memcpy(grown, node->ext_data, sizeof(extbuf) * static_cast<size_t>(used));
        std::free(node->ext_data);
    }
    node->ext_data = grown;
    node->ext_data_size = size;
    return 0;
}

}  // extern "C"
