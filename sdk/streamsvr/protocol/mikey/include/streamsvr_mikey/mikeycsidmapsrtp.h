#ifndef STREAMSVR_MIKEY_MIKEYCSIDMAPSRTP_H
#define STREAMSVR_MIKEY_MIKEYCSIDMAPSRTP_H

#include <stdint.h>

#include <vector>

namespace Korvex {
namespace StreamSvr {

// One crypto session of the SRTP-ID map: 9 bytes on the wire.
struct MikeySrtpCs {
    uint8_t policyNo;
    uint32_t ssrc;
    uint32_t roc;
};

// The SRTP-ID crypto-session map of the common header. A session's csId is
// its 1-based position. Copyable; one thread at a time.
class CMikeyCsIdMapSRTP {
public:
    enum { kEntrySize = 9 };

    CMikeyCsIdMapSRTP() = default;
    // Reads (length / 9) mod 256 entries.
    CMikeyCsIdMapSRTP(const uint8_t* bytes, int length);

    // csId 0 appends; an existing csId is overwritten; any other does nothing.
    void addStream(uint32_t ssrc, uint32_t roc, uint8_t policyNo, uint8_t csId);
    // 1-based position of the first session with that SSRC, or 0.
    uint8_t findCsId(uint32_t ssrc) const;
    void setSsrc(uint32_t ssrc, uint8_t csId);
    void setRoc(uint32_t roc, uint8_t csId);

    int length() const { return kEntrySize * static_cast<int>(m_entries.size()); }
    // Returns the bytes written, or -1 when out is null or too short.
    int write(uint8_t* out, int outLength) const;
    void dump() const;

    int count() const { return static_cast<int>(m_entries.size()); }
    const std::vector<MikeySrtpCs>& entries() const { return m_entries; }

private:
    std::vector<MikeySrtpCs> m_entries;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
