#ifndef STREAMSVR_SDPPARSER_H
#define STREAMSVR_SDPPARSER_H

#include <stdint.h>

#include <string>
#include <vector>

namespace Korvex {
namespace StreamSvr {

// Media types answered by CSdpParser::getMediaType.
enum SdpMediaType {
    SDP_MEDIA_AUDIO = 0,
    SDP_MEDIA_VIDEO = 1,
    SDP_MEDIA_TEXT = 2,
    SDP_MEDIA_APPLICATION = 3,
    SDP_MEDIA_MESSAGE = 4,
    SDP_MEDIA_OTHER = 5,
};

// Directions answered by CSdpParser::getMediaDirection.
enum SdpDirection {
    SDP_DIR_SENDRECV = 0,
    SDP_DIR_SENDONLY = 1,
    SDP_DIR_RECVONLY = 2,
    SDP_DIR_NO_MEDIA = 3,
};

// Character fields are NUL-terminated and cut to their size minus one.
struct SdpConnection {
    char netType[16];
    char addrType[16];
    char address[64];
    int32_t count;
    uint8_t ttl;
};

struct SdpBandwidth {
    char type[16];
    uint64_t value;
};

struct SdpTime {
    uint64_t start;
    uint64_t stop;
};

struct SdpZone {
    uint64_t adjustment;
    char offset[16];
};

struct SdpKey {
    char method[32];
    std::string value;
};

struct SdpAttribute {
    char name[32];
    std::string value;  // empty for a flag attribute such as "sendonly"
};

struct SdpMedia {
    int32_t trackId;  // number after "trackID=" in the control attribute, -1 when none
    std::string control;
    char mediaType[32];
    int32_t port;
    int32_t portCount;
    char protocol[16];
    int32_t payloadType;  // last numeric format, -1 when none
    std::vector<std::string> formats;
    std::string information;
    std::vector<SdpConnection> connections;
    std::vector<SdpBandwidth> bandwidths;
    SdpKey key;
    std::vector<SdpAttribute> attributes;
};

struct SdpSession {
    int32_t version;
    char originUser[32];
    uint64_t originSessionId;
    uint64_t originSessionVersion;
    char originNetType[16];
    char originAddrType[16];
    char originAddress[64];
    char sessionName[32];
    std::string information;
    std::string uri;
    std::vector<std::string> emails;
    std::vector<std::string> phones;
    std::vector<SdpConnection> connections;
    std::vector<SdpBandwidth> bandwidths;
    std::vector<SdpTime> times;
    std::vector<SdpZone> zones;
    SdpKey key;
    std::vector<SdpAttribute> attributes;
    std::vector<SdpMedia> media;
};

struct SdpParserInternal;

// One SDP session description as a model: filled from text by attach or by
// the building operations, read by the queries, written back by getSdpText.
// One thread at a time; nothing is locked.
class CSdpParser {
public:
    CSdpParser();
    CSdpParser(const CSdpParser& other);
    ~CSdpParser();
    // Regenerates the source's text and parses it into this model.
    CSdpParser& operator=(const CSdpParser& other);

    // Replaces the model by the parse of text. Malformed lines are dropped one
    // by one. 0, also for null (empty model); -1 only when the text cannot be
    // taken.
    int attach(const char* text);
    // The model as text; valid until the next call or the parser's end.
    const char* getSdpText();
    // The model itself, read-only.
    const SdpSession& session() const;

    // Building.
    int setOrigin(const char* user, uint64_t sessionId, uint64_t sessionVersion, const char* netType,
                  const char* addrType, const char* address);
    int setSessionName(const char* name);
    // Value null removes the attribute; "" makes a flag attribute.
    int addSessionAttribute(const char* name, const char* value);
    int setConnection(const char* address, int ttl, int count, const char* netType = nullptr,
                      const char* addrType = nullptr);
    void clearConnections();
    int addMedia(const char* mediaType, int port, int portCount, const char* protocol,
                 const char* format, int trackId);
    int removeMedia(int index);
    int addMediaAttribute(int index, const char* name, const char* value);
    int setMediaConnection(int index, const char* address, int ttl, int count,
                           const char* netType = nullptr, const char* addrType = nullptr);
    int setMediaPort(int index, int port);

    // Queries; media are addressed by their index in the media list.
    int getMediaCount() const;
    int getMediaType(int index) const;
    const char* getMediaControl(int index) const;
    int getTrackIdByControl(const char* control) const;
    const char* getMediaAttribute(int index, const char* name) const;
    int getMediaPort(int index) const;
    int getPayloadType(int index) const;
    int getMediaConnections(int index, std::vector<SdpConnection>& out) const;
    int getSessionConnections(std::vector<SdpConnection>& out) const;
    int getEncodeName(int index, char* buffer, int size) const;
    int getClockRate(int index) const;
    int getAudioChannels(int index) const;
    int getMediaDirection(int index) const;
    // 0 H264, 1 MP4, 2 H265, 3 SVAC, 4 other or none; *mediaIndex gets the
    // index of the media that decided.
    int getVideoEncodeType(int* mediaIndex) const;
    // 0 PCMU, 1 PCMA, 2 AAC (MP4A-LATM, MPEG4-GENERIC), 3 MPA, 4 other or none.
    int getAudioEncodeType(int* mediaIndex) const;
    int getPacketizationSupported() const;
    int isRtpPayloadSupported() const;
    // Copies the Base64 MIKEY message of the session's key-mgmt attribute.
    // *length: in the buffer size, out the message length.
    int getMikeyMessage(char* buffer, int* length) const;

private:
    SdpParserInternal* m_internal;
};

// Bounded copy into a character field: an over-long source is cut (and
// logged); a null destination or source or a zero size leaves an empty
// destination where there is one.
void sdp_Strncpy(char* dest, const char* src, int size);

// Audio sample rates of the private frame description: code 1..13 <-> Hz.
int sdp_sample_rate_from_code(int code);
uint8_t sdp_sample_rate_to_code(int hz);

}  // namespace StreamSvr
}  // namespace Korvex

#endif
