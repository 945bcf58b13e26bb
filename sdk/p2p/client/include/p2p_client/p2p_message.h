// The P2P server text protocol: one HTTP-like message per datagram, WSSE
// UsernameToken authentication with a server-time correction, and an XML
// body of key/value pairs.
#ifndef P2P_CLIENT_P2P_MESSAGE_H
#define P2P_CLIENT_P2P_MESSAGE_H

#include <cstdint>
#include <map>
#include <string>

namespace Korvex {
namespace Nyx {

enum P2PMethod { P2P_KXPOST = 0, P2P_KXGET = 1, P2P_POST = 2, P2P_GET = 3, P2P_RESPONSE = 100 };

// Every message is built into and read from a buffer of this size.
const int kP2PMessageMax = 8192;
// Port that devices answer LAN queries on.
const uint16_t kP2PLanPort = 28591;

// Text fields keep at most their width minus one characters.
struct P2PMessage {
    int method;
    char url[256];
    int status;
    char reason[32];
    int cseq;
    char host[32];
    char date[32];
    char protocolTag[16];  // "X-WLPV"
    int headerLength;      // set by the parser: bytes before the first body byte
    char version[16];      // "X-Version"
    char contentType[256];
    int contentLength;
    const char* body;  // not owned
    int wssePresent;
    char username[64];
    char passwordDigest[32];
    char nonce[32];
    char created[32];
    char digestRealm[32];  // mixed into the digest only, never sent
};

typedef std::map<std::string, std::string> P2PKeys;

struct P2PRequest {
    int cseq = 0;  // 0: not assigned yet
    int method = P2P_KXGET;
    std::string url;
    bool needAuth = false;
    std::string user;
    std::string password;
    P2PKeys body;
};

struct P2PResponse {
    int cseq = 0;
    int status = 0;
    std::string reason;
    P2PKeys keys;
};

struct P2PServerInfo {
    std::string address;
    uint16_t port = 0;
    std::string password;
    std::string user;
};

// Writes the message (buffer cleared first). The length, or -1 for null
// arguments, size <= 0, or when the text does not fit.
int buildP2PMessage(const P2PMessage* message, char* buffer, int size);
// Clears and fills message. -1: bad argument, a line without CR LF, a start
// line without two blanks, or a Content-Length that is not plain decimal or
// larger than a message can be; -2: the body is shorter than announced;
// otherwise the size of the whole message.
int parseP2PMessage(P2PMessage* message, const char* text, int length);
// Reads the X-WSSE value into the message's WSSE fields; -1 unless it holds
// five blank-separated words.
int parseWsseHeader(const char* value, P2PMessage* message);

// Prepares a request message. bodyText receives the XML body and must
// outlive the message. timeOffset: seconds the local clock is ahead of the
// server's. false when no nonce could be drawn (the request must not go).
bool initP2PRequest(const P2PRequest& request, P2PMessage& message, std::string& bodyText, int64_t timeOffset);

// A whole request to a server as text: the URL from makeDeviceUrl, cseq 0
// drawn (and written back, so a resend repeats it), the server's user and
// password when authenticated, the creation time corrected by timeOffset.
// false when the device id may not go into a URL, the URL is longer than
// 255 characters (it would be cut), no nonce could be drawn or the text does
// not fit in one message.
bool writeServerRequest(const P2PServerInfo& server, int& cseq, const std::string& deviceId, const std::string& path,
                        const P2PKeys& body, int method, bool needAuth, int64_t timeOffset, std::string& text);

// "<body><key>value</key>...</body>" in key order, values escaped; the
// empty key's value alone when present; empty for an empty map.
std::string buildXmlBody(const P2PKeys& body);
// A response of the protocol as text: status, reason and cseq, with the XML
// body when it is not empty; empty when it does not fit in one message.
std::string buildP2PResponse(int cseq, int status, const char* reason, const std::string& xmlBody,
                             const char* wsseDate = nullptr);
// Fills keys with the known reply elements under the root "body".
void onXmlParse(const char* text, P2PKeys& keys);

// Identifiers for CSeq: spread, not secret.
int makeRandomId();
int nextSequence();
// A nonce from the system's cryptographic generator; false when it failed.
bool makeNonce(int32_t& out);

// Base64 of SHA-1(nonce + created + text), 28 characters, into out[32].
void calcPasswordDigest(const char* nonce, const char* created, const char* text, char* out);
void updateWsseDigest(P2PMessage& message, const char* password);

// Local calendar time of t with its zone: "...Z" or "...+08:00".
void formatCreated(char* buffer, int size, int64_t t);
// UTC seconds of a text made by formatCreated (or with another zone); 0 for
// a text shorter than 20 characters.
int64_t parseServerTime(const char* text);
// Seconds of the foundation's wall clock.
int64_t p2pNowSeconds();

// The digest realm mixed into every digest, a setting shared with the
// server that checks it (five characters by default).
void setP2PDigestRealm(const std::string& realm);
std::string getP2PDigestRealm();
// The realm text a response announces with a 401.
extern const char* const kP2PResponseRealm;

// A device identifier that may go into a URL: not empty, no control
// characters, blanks or '/'.
bool isValidDeviceId(const std::string& id);
// The URL of a request: "/device/<deviceId>/<path>" for a device, else the
// path. false (logged) when the device id may not go into a URL.
bool makeDeviceUrl(const std::string& deviceId, const std::string& path, std::string& url);

}  // namespace Nyx
}  // namespace Korvex

#endif
