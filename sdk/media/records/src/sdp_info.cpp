/*
 * Resets every field of a record, since a reused one would otherwise keep its earlier values.
 */
#include "streamapp_records/sdp_info.h"

namespace Korvex {
namespace StreamApp {

void SdpInfo::set(const char* sdp, int32_t sdpKind) {
    text = sdp != nullptr ? sdp : "";
    kind = sdpKind;
    valid = 0;
    word1 = 0;
    word2 = 0;
    word3 = -1;
    word4 = -1;
}

}  // namespace StreamApp
}  // namespace Korvex
