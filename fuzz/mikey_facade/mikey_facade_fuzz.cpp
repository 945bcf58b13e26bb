// The client's MIKEY road from the SDP's key-mgmt text on: Base64 decoding,
// authentication with the pre-shared key, the verification message and the
// traffic keys. Seeds are our own initiator messages in Base64, made with the
// key below.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "../svr_quiet_log.h"
#include "streamsvr_crypto/mikey.h"
#include "streamsvr_mikey/mikeysettings.h"

using namespace Korvex::StreamSvr;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    CMikeySettings::setTimestampWindow(0xFFFFFFFFu);
    CMikeySettings::setReplayCacheSize(0);
    QuietSvrLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    static const char kKey[] = "fuzz-psk";
    Mikey mikey;
    if (mikey.SetMikeyConfig(Mikey::kExchangePsk, kKey, sizeof(kKey) - 1) != 0) {
        return 0;
    }
    if (mikey.ResponderAuthenticate(text.c_str(), static_cast<int>(text.size())) != 1) {
        return 0;
    }
    char reply[4096];
    int length = sizeof(reply);
    mikey.ResponderCreateMessage(reply, &length);
    for (uint32_t ssrc : {0u, 0x5EED0001u, 0xFFFFFFFFu}) {
        unsigned char tek[Mikey::kTekLength];
        int tekLength = 0;
        mikey.GenerateTEK(ssrc, tek, &tekLength);
    }
    return 0;
}
