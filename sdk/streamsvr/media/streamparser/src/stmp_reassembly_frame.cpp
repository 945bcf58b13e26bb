// Reassembly of payloads that need no rebuilding: other application data,
// plain audio and L16 (the decoder turns L16 samples to host order), and the
// assist frame.
#include <cstdio>

#include "stmp_reassembly_util.h"

namespace stmp {
const uint8_t kStartCode[4] = {0, 0, 0, 1};
}

namespace {
// The assist header in front of the first packet's data.
constexpr int32_t kAssistHeader = 8;
}

extern "C" {

int32_t korvex_stmp_RtpToFrame(stmp_node* head, int32_t count, void* /*unused*/) {
    if (!head) return -1;
    stmp_node* node = head;
    for (int32_t i = 0; i < count && node; ++i, node = node->next) {
        stmp::resetNode(node);
        stmp::setPayload(node, 0);
    }
    return 1;
}

int32_t korvex_stmp_RtpToAssistFrame(stmp_node* head, int32_t count, uint8_t* assist_type) {
    if (!head || !assist_type) return -1;
    stmp_node* node = head;
    for (int32_t i = 0; i < count && node; ++i, node = node->next) {
        stmp::resetNode(node);
        if (i == 0) {
            // The kind is the header's first byte; a packet too short to hold
            // the header is no assist frame.
            if (!node->rtp_payload || node->rtp_payload_len < kAssistHeader) return -1;
            *assist_type = node->rtp_payload[0];
            stmp::setPayload(node, kAssistHeader);
        } else {
            stmp::setPayload(node, 0);
        }
    }
    return 1;
}

}  // extern "C"
