/*
 * Prepares the content of P2P requests and responses: URLs, ids, time stamps, password digests and
 * XML bodies. A request description becomes a P2PMessage in initP2PRequest, and writeServerRequest
 * takes it on to finished text. The digest depends on user name, realm, nonce and creation time,
 * so it is computed after these are set and again when one changes. Messages point to body strings
 * held by the caller, which must stay alive until the text is built. The digest realm is shared by
 * the whole process and read and written under a lock.
 */
#include <tinyxml.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "infra/base64.h"
#include "infra/clock.h"
#include "infra/random.h"
#include "infra/sha1.h"
#include "p2p_client/p2p_message.h"
#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {

namespace {

std::mutex g_realmLock;
// The static inside the function is built on first use, so code running during start-up can
// already call it. Callers hold g_realmLock.
std::string& realmSetting()
{
    static std::string realm = "qzp2p";
    return realm;
}

std::atomic<int> g_sequence{0};

// The element names onXmlParse looks for. A new reply field has to be added here, or it is
// dropped.
const char* const kReplyKeys[] = {"DS",       "US",    "Identify", "LocalAddr",      "PubAddr",
                                  "Address",  "PortMapAddr", "Agent", "Token",      "Type",
                                  "version",  "Relay", "agentAddr", "NatValueT",     "STUN",
                                  "PortNum",  "seq",   "ip",        "port",          "SoleAgent",
                                  "SoleAgentToken", "ReusableAgent", "ReusableAgentToken"};

const size_t kReplyValueMax = 1023;

// Handles each input character once, so the ampersands it adds are not escaped again.
void appendEscaped(std::string& out, const std::string& value)
{
    for (char c : value) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c; break;
        }
    }
}

template <size_t N>
void setText(char (&field)[N], const std::string& text)
{
    size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

}  // namespace

void setP2PDigestRealm(const std::string& realm)
{
    std::lock_guard<std::mutex> guard(g_realmLock);
    realmSetting() = realm;
}

// Returns a copy made under the lock; a reference could be read while another thread changes the
// string.
std::string getP2PDigestRealm()
{
    std::lock_guard<std::mutex> guard(g_realmLock);
    return realmSetting();
}

bool isValidDeviceId(const std::string& id)
{
    if (id.empty()) {
        return false;
    }
    // The id becomes part of the request line, where a blank or a line end would split it, and a
    // slash would add a path level. The unsigned type matters: as negative values, bytes from 0x80
    // up would fall below 0x20 and be refused.
    for (unsigned char c : id) {
        if (c < 0x20 || c == 0x7f || c == ' ' || c == '/') {
            return false;
        }
    }
    return true;
}

// Device "A1" and path "x/y" give "/device/A1/x/y". An empty id uses the path alone, which must
// then bring its own leading slash. On failure url stays as it was.
bool makeDeviceUrl(const std::string& deviceId, const std::string& path, std::string& url)
{
    if (deviceId.empty()) {
        url = path;
        return true;
    }
    if (!isValidDeviceId(deviceId)) {
        NYX_LOG(nyxError, "invalid device id\n");
        return false;
    }
    url = "/device/" + deviceId + "/" + path;
    return true;
}

bool writeServerRequest(const P2PServerInfo& server, int& cseq, const std::string& deviceId, const std::string& path,
                        const P2PKeys& body, int method, bool needAuth, int64_t timeOffset, std::string& text)
{
    P2PRequest request;
    if (!makeDeviceUrl(deviceId, path, request.url)) {
        return false;
    }
    // A cut URL would ask for something else.
    if (request.url.size() >= sizeof(P2PMessage::url)) {
        NYX_LOG(nyxError, "request url longer than %zu\n", sizeof(P2PMessage::url) - 1);
        return false;
    }
    // 0 asks for a new number. It is handed back through the reference, so the caller can match
    // the answer or repeat the request under the same number.
    if (cseq == 0) {
        cseq = makeRandomId();
    }
    request.cseq = cseq;
    request.method = method;
    request.needAuth = needAuth;
    request.user = server.user;
    request.password = server.password;
    request.body = body;
    P2PMessage message;
    std::string bodyText;
    if (!initP2PRequest(request, message, bodyText, timeOffset)) {
        return false;
    }
    std::vector<char> buffer(kP2PMessageMax);
    const int length = buildP2PMessage(&message, buffer.data(), kP2PMessageMax);
    if (length <= 0) {
        return false;
    }
    text.assign(buffer.data(), static_cast<size_t>(length));
    return true;
}

int nextSequence() { return g_sequence.fetch_add(1) + 1; }

// Mixes four random bytes with the clock and a running counter, so two calls that draw the same
// bytes in the same microsecond still differ. The sum is unsigned to wrap cleanly, and the result
// may be negative.
int makeRandomId()
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<uint32_t>(Ravud::Random::rand15() & 0xff);
    }
    value ^= static_cast<uint32_t>(Ravud::Clock::monotonicMicros());
    value += static_cast<uint32_t>(nextSequence());
    return static_cast<int>(value);
}

// Reports a failing random source instead of falling back to a weaker number; initP2PRequest then
// gives up the request.
bool makeNonce(int32_t& out)
{
    uint32_t value = 0;
    if (!Ravud::Random::bytes(&value, sizeof(value))) {
        out = 0;
        return false;
    }
    out = static_cast<int32_t>(value);
    return true;
}

int64_t p2pNowSeconds()
{
    int64_t micros = Ravud::Clock::wallMicros();
    // Rounds down for times before 1970 as well: -1500000 microseconds give -2, where plain
    // division would give -1.
    return micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000);
}

// Hashes nonce, created and text in this order and writes the hash as Base64. The nonce goes in as
// the very characters that are sent, not as a number. out needs room for 29 bytes and becomes
// empty when encoding fails.
void calcPasswordDigest(const char* nonce, const char* created, const char* text, char* out)
{
    Utils::CSha1 sha;
    sha.update(nonce, std::strlen(nonce));
    sha.update(created, std::strlen(created));
    sha.update(text, std::strlen(text));
    unsigned char hash[Utils::Sha1HashSize];
    sha.final(hash, sizeof(hash));
    char encoded[64];
    if (Utils::base64Encode(encoded, reinterpret_cast<const char*>(hash), Utils::Sha1HashSize) < 0) {
        out[0] = '\0';
        return;
    }
    // 28 characters and the terminator fit the 32-byte field.
    std::memcpy(out, encoded, 29);
}

// Call it again after changing nonce, created, username or digestRealm, since the stored digest
// covers them. With a realm the hashed secret is "realm:user:password", without one it is the
// password alone, in both cases cut to 255 bytes.
void updateWsseDigest(P2PMessage& message, const char* password)
{
    std::string text;
    if (message.digestRealm[0] != '\0') {
        text = std::string(message.digestRealm) + ":" + message.username + ":" + (password != nullptr ? password : "");
    } else {
        text = password != nullptr ? password : "";
    }
    if (text.size() > 255) {
        text.resize(255);
    }
    calcPasswordDigest(message.nonce, message.created, text.c_str(), message.passwordDigest);
}

void formatCreated(char* buffer, int size, int64_t t)
{
    if (buffer == nullptr || size <= 0) {
        return;
    }
    time_t when = static_cast<time_t>(t);
    tm local;
    if (localtime_r(&when, &local) == nullptr) {
        buffer[0] = '\0';
        return;
    }
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &local);
    long offset = local.tm_gmtoff;
    if (offset == 0) {
        std::snprintf(buffer, static_cast<size_t>(size), "%sZ", stamp);
    } else {
        // The sign is split off so that the remainder stays positive. An offset of 19800 seconds
        // gives 5 hours and 1800 / 60 = 30 minutes, written as +05:30. The full text then needs 26
        // bytes with its terminator.
        long magnitude = offset < 0 ? -offset : offset;
        std::snprintf(buffer, static_cast<size_t>(size), "%s%c%02ld:%02ld", stamp, offset > 0 ? '+' : '-',
                      magnitude / 3600, (magnitude % 3600) / 60);
    }
}

// Returns seconds since 1970 in UTC, or 0 when the text cannot be read. It understands both forms
// that formatCreated writes.
int64_t parseServerTime(const char* text)
{
    if (text == nullptr || std::strlen(text) < 20) {
        return 0;
    }
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(text, "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute, &second) != 6) {
        return 0;
    }
    tm fields;
    std::memset(&fields, 0, sizeof(fields));
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // timegm reads the fields as UTC regardless of the local zone; the offset in the text is
    // applied below.
    int64_t value = static_cast<int64_t>(timegm(&fields));
    // The date and time take 19 characters when written with two-digit fields, so the zone starts
    // here. A tail that is not of the form +hh:mm or -hh:mm counts as UTC.
    const char* rest = text + 19;
    if (std::strlen(rest) == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
        int hh = 0, mm = 0;
        bool digits = true;
        for (int i : {1, 2, 4, 5}) {
            digits = digits && rest[i] >= '0' && rest[i] <= '9';
        }
        if (digits) {
            hh = (rest[1] - '0') * 10 + (rest[2] - '0');
            mm = (rest[4] - '0') * 10 + (rest[5] - '0');
            int64_t shift = hh * 3600 + mm * 60;
            // Local time ahead of UTC has to be moved back: 08:00:00+08:00 loses 28800 seconds and
            // becomes 00:00:00 UTC.
            value += rest[0] == '+' ? -shift : shift;
        }
    }
    return value;
}

// A wsseDate turns the response into a challenge that carries this date. Returns an empty string
// when the message does not fit into kP2PMessageMax.
std::string buildP2PResponse(int cseq, int status, const char* reason, const std::string& xmlBody,
                             const char* wsseDate)
{
    P2PMessage message;
    std::memset(&message, 0, sizeof(message));
    message.method = P2P_RESPONSE;
    message.status = status;
    std::snprintf(message.reason, sizeof(message.reason), "%s", reason);
    message.cseq = cseq;
    if (wsseDate != nullptr) {
        message.wssePresent = 1;
        std::snprintf(message.date, sizeof(message.date), "%s", wsseDate);
    }
    if (!xmlBody.empty()) {
        std::snprintf(message.contentType, sizeof(message.contentType), "text/xml");
        message.body = xmlBody.c_str();
        message.contentLength = static_cast<int>(xmlBody.size());
    }
    std::string out(kP2PMessageMax, '\0');
    const int n = buildP2PMessage(&message, &out[0], kP2PMessageMax);
    return n < 0 ? std::string() : out.substr(0, static_cast<size_t>(n));
}

std::string buildXmlBody(const P2PKeys& body)
{
    if (body.empty()) {
        return std::string();
    }
    // An entry with an empty name holds a finished body. It is returned unchanged, without
    // wrapping or escaping, and the other entries are ignored.
    P2PKeys::const_iterator raw = body.find(std::string());
    if (raw != body.end()) {
        return raw->second;
    }
    std::string out = "<body>";
    for (const auto& pair : body) {
        // Names are written unescaped, so they have to be valid element names; only values are
        // escaped.
        out += "<" + pair.first + ">";
        appendEscaped(out, pair.second);
        out += "</" + pair.first + ">";
    }
    out += "</body>";
    return out;
}

// Adds to keys or overwrites entries but does not clear the map, so callers that reuse one empty
// it first. Bad XML or a root other than body leaves it unchanged.
void onXmlParse(const char* text, P2PKeys& keys)
{
    if (text == nullptr || *text == '\0') {
        return;
    }
    TiXmlDocument document;
    // Byte by byte: the parser's UTF-8 stepping reads past the end of a text
    // that ends inside a multi-byte sequence. The keys are ASCII anyway.
    document.Parse(text, nullptr, TIXML_ENCODING_LEGACY);
    TiXmlElement* root = document.RootElement();
    if (document.Error() || root == nullptr) {
        NYX_LOG(nyxError, "onXmlParse xml ERROR\n");
        return;
    }
    if (std::strcmp(root->Value(), "body") != 0) {
        return;
    }
    for (const char* name : kReplyKeys) {
        TiXmlElement* element = root->FirstChildElement(name);
        if (element == nullptr) {
            continue;
        }
        const char* value = element->GetText();
        // An element without text is stored as an empty string, which keeps it distinct from one
        // that did not occur.
        std::string stored = value != nullptr ? value : "";
        if (stored.size() > kReplyValueMax) {
            stored.resize(kReplyValueMax);
        }
        keys[name] = stored;
    }
}

// Fills message from request. message.body points into bodyText, so the caller must keep that
// string alive and unchanged until the message has been built. False means no nonce could be made,
// and the message is then incomplete.
bool initP2PRequest(const P2PRequest& request, P2PMessage& message, std::string& bodyText, int64_t timeOffset)
{
    std::memset(&message, 0, sizeof(message));
    message.cseq = request.cseq;
    message.method = request.method;
    setText(message.url, request.url);
    setText(message.version, "6.0.0");
    if (request.needAuth) {
        message.wssePresent = 1;
        // A user name with a backslash leaves digestRealm empty, which makes updateWsseDigest hash
        // the password alone.
        if (request.user.find('\\') == std::string::npos) {
            setText(message.digestRealm, getP2PDigestRealm());
        }
        setText(message.username, request.user);
        int32_t nonce = 0;
        if (!makeNonce(nonce)) {
            NYX_LOG(nyxError, "no random nonce, request not sent\n");
            return false;
        }
        std::snprintf(message.nonce, sizeof(message.nonce), "%d", nonce);
        // timeOffset is how many seconds the local clock runs ahead of the wanted time: with 30, a
        // local 12:00:30 is sent as 12:00:00.
        formatCreated(message.created, sizeof(message.created), p2pNowSeconds() - timeOffset);
        // Has to come last, as it reads the realm, user name, nonce and creation time set above.
        updateWsseDigest(message, request.password.c_str());
    }
    if (!request.body.empty()) {
        bodyText = buildXmlBody(request.body);
        message.body = bodyText.c_str();
        message.contentLength = static_cast<int>(bodyText.size());
    }
    return true;
}

}  // namespace Nyx
}  // namespace Korvex
