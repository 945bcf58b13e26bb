#ifndef STREAMSVR_CRYPTO_MIKEY_H
#define STREAMSVR_CRYPTO_MIKEY_H

#include <stdint.h>

namespace Korvex {
namespace StreamSvr {

struct MikeyState;

// One MIKEY exchange of an RTSP session in pre-shared-key mode. The server is
// the initiator (SetMikeyConfig, AddSender per media, InitiatorCreateMessage
// for the SDP, GenerateTEK per sender); the client is the responder
// (SetMikeyConfig, ResponderAuthenticate with the SDP's message,
// ResponderCreateMessage, GenerateTEK per SSRC). Messages travel as Base64
// text. The message and key operations are serialised by the object's lock;
// SetMikeyConfig comes first, before the others run.
class Mikey {
public:
    enum {
        kExchangePsk = 0,
        kExchangeNone = 3,
        kMaxKeyLength = 1024,       // a key must be shorter
        kMaxMessageLength = 2047,   // decoded bytes accepted from a peer
        kTekLength = 16,
    };

    Mikey();
    ~Mikey();

    // 0, or -1 for a null key, a negative or too long length or a type other
    // than kExchangePsk (the type is stored even then).
    int SetMikeyConfig(int exchangeType, const char* key, int length);
    int AddSender(uint32_t ssrc);
    // Base64 of the initiator message into text (size *length in, text
    // length out); 0 or -1.
    int InitiatorCreateMessage(char* text, int* length);
    // 1 when the initiator's message authenticates with the pre-shared key
    // and its keys were taken over, else 0.
    int ResponderAuthenticate(const char* text, int length);
    // Base64 of the verification message; 0 or -1.
    int ResponderCreateMessage(char* text, int* length);
    // The traffic key of the crypto session of ssrc into tek (16 bytes);
    // *length becomes 16. 0 or -1.
    int GenerateTEK(uint32_t ssrc, unsigned char* tek, int* length);

    Mikey(const Mikey&) = delete;
    Mikey& operator=(const Mikey&) = delete;

private:
    int createKeyAgreement();
    void addSenderToKa();

    MikeyState* m_state;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
