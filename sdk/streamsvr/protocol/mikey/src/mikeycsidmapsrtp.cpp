/*
 * Keeps the SRTP streams of an exchange and converts them to and from their wire form. A stream's
 * CS ID is not stored: it is the entry's position counted from 1, so removing or reordering
 * entries would renumber the streams. 0 stands for no stream.
 */
#include "streamsvr_mikey/mikeycsidmapsrtp.h"

#include <string>

#include "mikeyutil.h"

namespace Korvex {
namespace StreamSvr {

using namespace MikeyUtil;

CMikeyCsIdMapSRTP::CMikeyCsIdMapSRTP(const uint8_t* bytes, int length)
{
    if (bytes == nullptr || length <= 0) {
        return;
    }
    // Bytes left over after the last whole entry are ignored.
    const int n = (length / kEntrySize) % 256;
    for (int i = 0; i < n; ++i) {
        const uint8_t* p = bytes + i * kEntrySize;
        m_entries.push_back(MikeySrtpCs{p[0], getBe32(p + 1), getBe32(p + 5)});
    }
}

void CMikeyCsIdMapSRTP::addStream(uint32_t ssrc, uint32_t roc, uint8_t policyNo, uint8_t csId)
{
    // CS ID 0 appends, an ID from 1 to the entry count overwrites, and a higher one is ignored.
    if (csId == 0) {
        m_entries.push_back(MikeySrtpCs{policyNo, ssrc, roc});
        return;
    }
    if (csId <= m_entries.size()) {
        m_entries[csId - 1] = MikeySrtpCs{policyNo, ssrc, roc};
    }
}

uint8_t CMikeyCsIdMapSRTP::findCsId(uint32_t ssrc) const
{
    // The limit keeps i + 1 within a byte. If an SSRC occurs twice, the first entry wins.
    for (size_t i = 0; i < m_entries.size() && i < 255; ++i) {
        if (m_entries[i].ssrc == ssrc) {
            return static_cast<uint8_t>(i + 1);
        }
    }
    return 0;
}

void CMikeyCsIdMapSRTP::setSsrc(uint32_t ssrc, uint8_t csId)
{
    if (csId != 0 && csId <= m_entries.size()) {
        m_entries[csId - 1].ssrc = ssrc;
    }
}

void CMikeyCsIdMapSRTP::setRoc(uint32_t roc, uint8_t csId)
{
    if (csId != 0 && csId <= m_entries.size()) {
        m_entries[csId - 1].roc = roc;
    }
}

int CMikeyCsIdMapSRTP::write(uint8_t* out, int outLength) const
{
    // The size is checked up front, so a short buffer is refused before a byte is written.
    if (out == nullptr || outLength < length()) {
        return -1;
    }
    uint8_t* p = out;
    for (const MikeySrtpCs& e : m_entries) {
        p[0] = e.policyNo;
        putBe32(p + 1, e.ssrc);
        putBe32(p + 5, e.roc);
        p += kEntrySize;
    }
    return length();
}

void CMikeyCsIdMapSRTP::dump() const
{
    std::string text;
    int csId = 1;
    for (const MikeySrtpCs& e : m_entries) {
        text += "csId: <" + std::to_string(csId++) + ">\n";
        text += "   policyNo: <" + std::to_string(e.policyNo) + ">\n";
        text += "   SSRC: <" + std::to_string(e.ssrc) + ">\n";
        text += "   ROC: <" + std::to_string(e.roc) + ">\n";
        text += "\n";
    }
    MIKEY_INFO(this, "\n%s\n", text.c_str());
}

}  // namespace StreamSvr
}  // namespace Korvex
