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

// Device recordings. A record file name goes into a path with each of its
// '/'-separated parts percent-encoded, so it can neither add a query nor
// leave the path; fileNameUsable refuses names with control characters.
bool fileNameUsable(const std::string& fileName);
std::string encodeRecordFileName(const std::string& fileName);
// "yyyy_MM_dd_HH_mm_ss" of UTC seconds in local time.
std::string recordTimeText(int utcSeconds);
// "rtsp://user:password@127.0.0.1:port/cam/playback?channel=C&starttime=B&endtime=E"
// with C = channel + 1, "&encrypt=1" appended for an encrypted device.
std::string localPlaybackTimeAddress(const std::string& user, const std::string& password, int port, int channel,
                                     const std::string& beginText, const std::string& endText, bool encrypt);
// "rtsp://user:password@127.0.0.1:port/<file name>", "&encrypt=1" right
// after the name for an encrypted device.
std::string localPlaybackFileAddress(const std::string& user, const std::string& password, int port,
                                     const std::string& fileName, bool encrypt);
// "/playback/channel/B-E" and "/playback/<file name>", "/encrypt" appended
// for an encrypted device.
std::string relayPlaybackTimePath(int channel, const std::string& beginText, const std::string& endText,
                                  bool encrypt);
std::string relayPlaybackFilePath(const std::string& fileName, bool encrypt);
// Size of the relay path buffer of a file-name playback; a path must be
// shorter.
const size_t kRelayFilePathSize = 256;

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
