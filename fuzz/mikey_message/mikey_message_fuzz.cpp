// Received MIKEY messages: parse, authenticate and, for what parses, the
// offer, the verification message and the dumps. The seed corpus holds our
// own messages made with the key below.
#include <stdint.h>

#include <memory>

#include "../svr_quiet_log.h"
#include "streamsvr_mikey/keyagreement.h"
#include "streamsvr_mikey/mikeymessage.h"
#include "streamsvr_mikey/mikeysettings.h"

using namespace Korvex::StreamSvr;

namespace {
const uint8_t kPsk[] = {'f', 'u', 'z', 'z', '-', 'p', 's', 'k'};
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Seeds keep authenticating whatever their age, and nothing is remembered
    // between inputs.
    CMikeySettings::setTimestampWindow(0xFFFFFFFFu);
    CMikeySettings::setReplayCacheSize(0);
    QuietSvrLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 2048) {
        return 0;  // the client decodes into 2048 bytes
    }
    std::unique_ptr<CMikeyMessage> message =
        CMikeyMessage::parseMessage(data, static_cast<int>(size));
    if (!message) {
        return 0;
    }
    for (const auto& p : message->payloads()) {
        p->dump();
    }
    std::unique_ptr<CKeyAgreementPSK> ka = CKeyAgreementPSK::create(kPsk, sizeof(kPsk));
    ka->setTgk(nullptr, 192);
    ka->setCsIdMapType(0);
    if (message->isResponderMessage()) {
        message->authenticate(ka.get());
        message->parseResponse(ka.get());
        return 0;
    }
    ka->setInitiatorMessage(std::move(message));
    CMikeyMessage* initiator = ka->initiatorMessage();
    const bool failed = initiator->authenticate(ka.get());
    // The offer runs even on failure: it must cope with any parsed message.
    if (initiator->setOffer(ka.get()) == 0 && !failed) {
        ka->setStreamSsrc(0x1234, 2);
        std::unique_ptr<CMikeyMessage> reply = initiator->buildResponse(ka.get());
        if (reply) {
            reply->rawMessageData();
        }
        uint8_t tek[16];
        ka->deriveTek(1, tek, sizeof(tek));
    }
    return 0;
}
