// Registration of the KAV, WAV and RTP packagers with the handle interface.
#ifndef STREAMPACKAGE_KWR_KWR_PACKAGERS_H
#define STREAMPACKAGE_KWR_KWR_PACKAGERS_H

namespace Korvex {
namespace StreamPackage {

// Registers the three creators; after it stream_package_create makes
// package types 3 and 19 (KAV), 9 (RTP) and 16 (WAV). Any thread, any number
// of times.
void registerKavWavRtpPackagers();

}  // namespace StreamPackage
}  // namespace Korvex

#endif
