// Helpers shared by the MIKEY tests: log capture, hex, and an initiator built
// the way the server side builds it.
#ifndef TESTSUPPORT_MIKEY_TEST_UTIL_H
#define TESTSUPPORT_MIKEY_TEST_UTIL_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "streamsvr/svrlog.h"
#include "testsupport/svrlog_capture.h"
#include "streamsvr_mikey/keyagreement.h"
#include "streamsvr_mikey/mikeymessage.h"

namespace mikeytest {

using Bytes = std::vector<uint8_t>;

inline std::string toHex(const uint8_t* p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

inline Bytes fromHex(const std::string& h)
{
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    }
    return out;
}

using LogCapture = testsupport::SvrLogCapture;

inline const Bytes& testPsk()
{
    static const Bytes psk = {'s', 'e', 'c', 'r', 'e', 't', '-', 'k', 'e', 'y', '-', '1', '2', '3'};
    return psk;
}

// The server side: one sender with two crypto sessions and one default SRTP
// policy, a fresh 192-byte TGK, and the initiator message.
struct Initiator {
    std::unique_ptr<Korvex::StreamSvr::CKeyAgreementPSK> ka;
    std::unique_ptr<Korvex::StreamSvr::CMikeyMessage> message;
    Bytes bytes;
};

inline Initiator makeInitiator(uint32_t ssrc, const Bytes& psk = testPsk())
{
    using namespace Korvex::StreamSvr;
    Initiator in;
    in.ka = CKeyAgreementPSK::create(psk.data(), static_cast<int>(psk.size()));
    in.ka->setTgk(nullptr, 192);
    in.ka->setCsIdMapType(0);
    const uint8_t policy = in.ka->addDefaultSrtpPolicy(0);
    in.ka->addCryptoSession(ssrc, 0, policy, 0);
    in.ka->addCryptoSession(0, 0, policy, 0);
    in.message = in.ka->createMessage();
    if (in.message) {
        const uint8_t* raw = in.message->rawMessageData();
        in.bytes.assign(raw, raw + in.message->rawMessageSize());
    }
    return in;
}

}  // namespace mikeytest

#endif
