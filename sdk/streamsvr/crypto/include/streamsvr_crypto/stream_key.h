// Constants of the MD5-based key derivations that the devices and the cloud
// share. A key derived with them must equal the device's own, so they are part
// of the private-frame protocol, not settings: the kit's stream, talk, cloud
// and picture keys and the device side take them from here and from nowhere
// else.
#pragma once

#include <cstddef>

namespace Korvex {
namespace StreamSvr {

// Keys longer than this are cut before they are hashed.
constexpr size_t kStreamKeyHashChars = 127;
// Put before the hex digest of the key, and hashed again.
constexpr const char kStreamKeyPrefix[] = "qz:";
// A derived key is this many characters from the start of the Base64 of the
// second digest's hex text.
constexpr size_t kStreamKeyLength = 16;
// Appended to the digest by the oldest picture-key rule (rule 0); seven
// characters.
constexpr const char kPictureKeyOldRuleWord[] = "qzpic00";

}  // namespace StreamSvr
}  // namespace Korvex
