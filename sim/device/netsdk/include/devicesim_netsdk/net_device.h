// The device end of the device network library's protocol: logins with a
// lock-out after wrong passwords, live video, record lists and recordings by
// time, pan-tilt-zoom, settings, two-way audio, and the datagram search and
// first set-up, on 127.0.0.1 (or ::1). Test and demonstration
// infrastructure; the kit never links it.
//
// Media are whatever bytes the test hands over (e.g. private frames of an
// ffmpeg-made H.264 stream), sent at the pace of their time stamps through
// the foundation's clock.
#ifndef DEVICESIM_NETSDK_NET_DEVICE_H
#define DEVICESIM_NETSDK_NET_DEVICE_H

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kxnetsdk/kxnet_protocol.h"

namespace qzsim {

struct NetMediaFrame {
    int64_t timeMs = 0;  // presentation time; pacing follows the differences
    std::vector<uint8_t> bytes;
};

// Frame number index of a channel's live stream, or false at its end. Called
// on the stream's own thread, one stream at a time per call (the source is
// shared by every live stream of the device, so it must be safe to call from
// several threads).
using NetLiveSource = std::function<bool(int channel, uint64_t index, NetMediaFrame& out)>;

struct NetRecording {
    int channel = 0;
    int type = 0;
    std::string name;
    int64_t beginUtc = 0;        // seconds
    int64_t endUtc = 0;
    uint32_t size = 0;           // reported file size
    std::vector<NetMediaFrame> frames;  // timeMs from the recording's begin
};

struct NetTalkFormat {
    int encodeType = 2;
    int depth = 16;
    int rate = 8000;
    int period = 20;
};

struct NetDeviceSpec {
    std::string serial = "SIMDEV000000001";
    std::string mac = "02:00:00:00:00:01";
    std::string user = "admin";
    std::string password;        // empty: the device was never set up
    int channels = 1;
    int lockAfter = 5;           // wrong passwords in a row before the lock-out
    int lockSeconds = 1800;
    int maxLogins = 64;
    int dvrType = 1;
    NetLiveSource live;
    std::vector<NetRecording> recordings;
    double playbackSpeed = 1.0;  // pace of recordings against their time stamps
    std::vector<NetTalkFormat> talkFormats{NetTalkFormat()};
    std::vector<NetMediaFrame> talkAudio;  // what the device says, looped
    std::vector<int> refusedModes;         // device modes whose setting fails
    bool answerSearch = true;
    std::string searchIp;        // the address search answers name (empty: the listen address)
};

struct NetPtzCall {
    int channel, command, p1, p2, p3, stop;
};

struct NetPlaybackRequest {
    int channel;
    int64_t startUtc, endUtc;
};

struct NetSubscription {
    std::string subscriber, host, serial, user;
    int type = 0, period = 0, port = 0, enable = 0;
};

class CSimNetDevice;

// One client's connection, free of I/O: bytes in, replies and stream
// messages out through send (which must be safe to call from the stream
// threads too). The fuzz target drives it directly.
class CNetSession {
public:
    CNetSession(CSimNetDevice& device, std::function<bool(const std::vector<uint8_t>&)> send);
    ~CNetSession();
    CNetSession(const CNetSession&) = delete;
    CNetSession& operator=(const CNetSession&) = delete;

    // false once the connection must close (bad bytes, log-out).
    bool onBytes(const uint8_t* data, size_t size);
    // Ends every stream of the session and waits for their threads.
    void close();

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

class CSimNetDevice {
public:
    explicit CSimNetDevice(NetDeviceSpec spec);
    ~CSimNetDevice();
    CSimNetDevice(const CSimNetDevice&) = delete;
    CSimNetDevice& operator=(const CSimNetDevice&) = delete;

    // Listens on ip:port (0: any free port) and, with a search port of 0 or
    // more, answers datagrams there. false when a socket cannot be had.
    bool start(const std::string& ip = "127.0.0.1", int port = 0, int searchPort = -1);
    int port() const;
    int searchPort() const;
    // Closes the listener and every connection, ends every stream.
    void stop();
    // Cuts every connection at once, as a device that lost power.
    void dropConnections();

    // The answer to one datagram (empty: none). The fuzz target drives it.
    std::vector<uint8_t> onDatagram(const uint8_t* data, size_t size);

    // Test hooks; any thread.
    std::vector<NetPtzCall> ptzCalls() const;
    std::map<int, std::vector<int>> modes() const;  // last value per device mode
    std::vector<NetPlaybackRequest> playbacks() const;
    std::vector<NetSubscription> subscriptions() const;
    std::vector<uint8_t> talkReceived() const;
    std::string password() const;
    int openConnections() const;
    int activeStreams() const;
    int successfulLogins() const;
    int liveRequests() const;
    int lastPlayType() const;
    // How many records each record query asked for, in order.
    std::vector<int> recordQueries() const;
    // The next n record queries fail as a busy device answers them.
    void failRecordQueries(int n);

    struct State;

private:
    friend class CNetSession;
    NetDeviceSpec m_spec;
    std::unique_ptr<State> m_state;
};

}  // namespace qzsim

#endif
