/*
 * Ties the KAV, RTP and WAV package types to functions that build their packagers, through one
 * template instantiated per class.
 */
#include <new>

#include "streampackage_kwr/kav_packager.h"
#include "streampackage_kwr/kwr_packagers.h"
#include "streampackage_kwr/rtp_packager.h"
#include "streampackage_kwr/wav_packager.h"

namespace Korvex {
namespace StreamPackage {

namespace {

template <class T>
CPackage* make(int packageType, const SGPackageCallbacks* callbacks) {
    // Callers get null when memory runs out, so they must check it.
    return new (std::nothrow) T(packageType, callbacks);
}

}  // namespace

void registerKavWavRtpPackagers() {
    setPackageCreator(PACKAGER_KAV, make<CKavPacket>);
    setPackageCreator(PACKAGER_RTP, make<CRtpPacket>);
    setPackageCreator(PACKAGER_WAV, make<CWavPacket>);
}

}  // namespace StreamPackage
}  // namespace Korvex
