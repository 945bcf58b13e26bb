// Records of the RTSP layer that the media libraries below it read too: the
// transformats and media adapters take the track description from here, so
// they never link the RTSP message library and the coming sessions can link
// the transformats without a cycle.
#pragma once

#include <cstdint>
#include <string>

namespace Korvex {
namespace StreamApp {

// A description record shared by the client, the stream sources and the
// media adapters.
struct SdpInfo {
    int32_t valid = 0;
    std::string text;  // kept whole
    int32_t kind = 0;
    int32_t word1 = 0;
    int32_t word2 = 0;
    int32_t word3 = -1;
    int32_t word4 = -1;

    // Stores the text (empty for null) and the kind; valid and the two words
    // after the kind 0, the last two -1.
    void set(const char* sdp, int32_t sdpKind);
};

}  // namespace StreamApp
}  // namespace Korvex
