#ifndef STREAMSVR_MIKEY_MIKEYPAYLOAD_H
#define STREAMSVR_MIKEY_MIKEYPAYLOAD_H

#include <stdint.h>

#include <list>
#include <memory>

namespace Korvex {
namespace StreamSvr {

// Payload kinds as they appear in next-payload fields (the header has none of
// its own and is named -1 here).
enum {
    MIKEYPAYLOAD_HDR_PAYLOAD_TYPE = -1,
    MIKEYPAYLOAD_LAST_PAYLOAD = 0,
    MIKEYPAYLOAD_KEMAC_PAYLOAD_TYPE = 1,
    MIKEYPAYLOAD_T_PAYLOAD_TYPE = 5,
    MIKEYPAYLOAD_V_PAYLOAD_TYPE = 9,
    MIKEYPAYLOAD_SP_PAYLOAD_TYPE = 10,
    MIKEYPAYLOAD_RAND_PAYLOAD_TYPE = 11,
    MIKEYPAYLOAD_ERR_PAYLOAD_TYPE = 12,
    MIKEYPAYLOAD_KEYDATA_PAYLOAD_TYPE = 20,
};

// Encryption and MAC algorithms of KEMAC and V.
enum {
    MIKEY_ENCR_NULL = 0,
    MIKEY_ENCR_AES_CM_128 = 1,
    MIKEY_MAC_NULL = 0,
    MIKEY_MAC_HMAC_SHA1_160 = 1,
};

enum { MIKEY_MAC_LENGTH = 20 };

// One MIKEY payload: built from values or parsed from received bytes. A
// parsed payload points into the bytes it came from, which must outlive it.
// Not thread-safe; one thread at a time.
class CMikeyPayload {
public:
    virtual ~CMikeyPayload();
    // Encoded length in bytes.
    virtual int length() const = 0;
    // Writes the encoding into out; returns the bytes written, or -1 when out
    // is null or shorter than length().
    virtual int write(uint8_t* out, int outLength) const = 0;
    // Logs a description at info level; key material appears as lengths only.
    virtual void dump() const;

    int payloadType() const { return m_payload_type; }
    void setNextPayloadType(int type) { m_next_payload_type = type; }
    // -1 (with an error line) when the field was never set.
    int nextPayloadType() const;
    // End of a parsed payload within the received bytes; null for built ones.
    const uint8_t* parseEnd() const { return m_end; }
    bool isParsed() const { return m_parsed; }

    CMikeyPayload(const CMikeyPayload&) = delete;
    CMikeyPayload& operator=(const CMikeyPayload&) = delete;

protected:
    // Built payload: next payload 0.
    explicit CMikeyPayload(int payloadType);
    // Parsed payload spanning [start, start + extent); the next-payload byte is
    // read at nextOffset (0 for every kind but the header).
    CMikeyPayload(int payloadType, const uint8_t* start, int extent, int nextOffset);

private:
    bool m_parsed;
    const uint8_t* m_start;
    const uint8_t* m_end;
    int m_next_payload_type;
    int m_payload_type;
};

typedef std::list<std::unique_ptr<CMikeyPayload>> CMikeyPayloadList;

// The payload factory: a parsed payload of the given kind (-1, 1, 5, 9, 10, 11
// or 20) from start with remaining bytes after it, or null when the kind is
// not parsed or the payload does not lie within the bytes.
std::unique_ptr<CMikeyPayload> parsePayload(int kind, const uint8_t* start, int remaining);

// Appends the payloads found in bytes, starting with firstKind, to list. Stops
// at the end of the bytes, at next payload 0 or at the first payload that
// does not parse; what was parsed before stays in the list.
void parsePayloadChain(int firstKind, const uint8_t* bytes, int length, CMikeyPayloadList& list);

}  // namespace StreamSvr
}  // namespace Korvex

#endif
