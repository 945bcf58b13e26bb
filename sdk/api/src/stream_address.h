#ifndef API_SRC_STREAM_ADDRESS_H
#define API_SRC_STREAM_ADDRESS_H

#include <string>

// Texts the video workers build from outside values: RTSP addresses through
// a local P2P tunnel, relay stream paths, login-manager device descriptions
// and the pre-shared key. Every outside value is escaped for its place, so a
// user name or password can never move the address to another host.

// Size of the workers' address buffers; an address must be shorter.
const size_t kStreamAddressSize = 1024;
// The device's RTSP port behind a P2P tunnel.
const int kDeviceRtspPort = 554;

// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string percentEncode(const std::string& text);
// A JSON string literal (quotes included) for text.
std::string jsonQuote(const std::string& text);

// User and password of a tunnel address: the device's, or the kit's
// defaults where the device information has none.
void tunnelCredentials(const std::string& deviceUser, const std::string& devicePassword, std::string* user,
                       std::string* password);
// "rtsp://user:password@127.0.0.1:port/cam/realmonitor?channel=C&subtype=S"
// with C = channel + 1, "&encrypt=1" appended for an encrypted device; user
// and password are percent-encoded.
std::string localRealAddress(const std::string& user, const std::string& password, int port, int channel,
                             int streamType, bool encrypt);
// "/real/channel/streamType", "/encrypt" appended for an encrypted device.
std::string relayRealPath(int channel, int streamType, bool encrypt);

// The login manager's tunnel request for the device's RTSP port, one line:
// {"Sn":serial,"Type":1,"Port":554,"User":"","Pwd":""}.
std::string tunnelRequest(const std::string& serial);
// The device-library login description, styled, members in the order Sn,
// Type (0), Port, User, Pwd.
std::string deviceLoginDescription(const std::string& serial, int port, const std::string& user,
                                   const std::string& password);

// The pre-shared key of an RTSP stream: platform 2 the derived stream key;
// platforms 3 and 4 the MD5 hex of key under key rule 1, else the serial.
std::string streamPsk(int platForm, int keyRule, const std::string& key, const std::string& serial);

#endif
