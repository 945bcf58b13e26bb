// A stand-in for the service's relay in front of an RTSP server on
// 127.0.0.1: it carries each connection to the server, records what clients
// send, can announce the record's end to the client the way the relay does
// (a GET_PARAMETER "OffLine:File Over" between two interleaved packets), and
// can cut every connection (a relay that dies mid-transfer).
#ifndef TESTSUPPORT_RTSP_RELAY_H
#define TESTSUPPORT_RTSP_RELAY_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class RtspRelay {
public:
    RtspRelay() = default;
    ~RtspRelay() { stop(); }
    RtspRelay(const RtspRelay&) = delete;
    RtspRelay& operator=(const RtspRelay&) = delete;

    // Listens on 127.0.0.1, port 0, carrying to 127.0.0.1:targetPort.
    bool start(int targetPort);
    void stop();
    int port() const { return m_port; }
    // "rtsp://127.0.0.1:<port><path>"
    std::string url(const std::string& path) const;

    // Every RTSP request clients sent so far, in order (interleaved packets left out).
    std::vector<std::string> requests();
    // Announces the end once the server sent this many interleaved packets on
    // a connection (0: never). The client's answer to it is not passed on.
    void fileOverAfter(int packets) { m_fileOverAfter = packets; }
    int fileOversSent() const { return m_fileOvers.load(); }
    // Interleaved packets the server sent, all connections.
    long packetsFromServer() const { return m_packets.load(); }
    // Cuts the open connections and refuses new ones.
    void cut();

private:
    void acceptLoop();
    void carry(int client, int server);

    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    int m_port = 0;
    int m_target = 0;
    std::atomic<bool> m_cut{false};
    std::atomic<int> m_fileOverAfter{0};
    std::atomic<int> m_fileOvers{0};
    std::atomic<long> m_packets{0};
    std::thread m_acceptor;
    std::mutex m_lock;
    std::vector<std::thread> m_carriers;
    std::vector<int> m_sockets;
    std::vector<std::string> m_requests;
};

}  // namespace testsupport

#endif
