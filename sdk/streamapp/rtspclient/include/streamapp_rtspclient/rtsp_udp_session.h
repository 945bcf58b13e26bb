// The client session whose media travels over UDP, unicast or multicast,
// while the RTSP conversation stays on the TCP connection. Each medium of the
// description gets a pair of datagram sockets (RTP on an even port, RTCP on
// the next) before the SETUPs; the n-th SETUP offers pair n, follows the
// ports the server answers with, and hands the sockets to an independent
// (per-channel) transport channel: medium i on channels 2i and 2i + 1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "infra/mutex.h"
#include "streamapp_rtspclient/rtsp_client_session_impl.h"
#include "varedovuradi/sock.h"

namespace Korvex {
namespace StreamSvr {
class CTransportChannelIndepent;
}

namespace StreamApp {

class CRtspUdpSession : public CRtspClientSessionImpl {
public:
    // One medium's sockets.
    struct SockPair {
        std::string address;  // the medium's connection address; empty for none
        int setupCSeq = 0;    // the SETUP answer that claimed the pair; 0 free
        uint32_t ssrc = 0;    // from that answer
        int rtpPort = 0;
        int rtcpPort = 0;
        int ttl = 0;  // multicast time to live of the description; 0 none
        VarEdovuradi::CSockDgram rtpSocket;
        VarEdovuradi::CSockDgram rtcpSocket;
    };

    // transport: RTSP_CLIENT_UDP or RTSP_CLIENT_MULTICAST. Null when memory
    // runs out. The pool must be built. End it with close().
    static CRtspUdpSession* create(int transport);

    int handle_close(VarEdovuradi::CNetHandler* handler) override;

    // For tests: the local ports of pair n (0 when there is no such pair),
    // and the number of pairs.
    int pairCount();
    bool pairPorts(int n, int& rtpPort, int& rtcpPort);

protected:
    int set_setup_info(int mediaIndex) override;
    int on_describe_rsp() override;
    int on_setup_rsp(uint32_t cseq, int mediaIndex) override;
    void set_media_adapter(StreamSvr::IMediaAdapter* adapter) override;
    void on_redirect() override;

private:
    explicit CRtspUdpSession(int transport);
    ~CRtspUdpSession() override;

    int generateSocketPairs(int count);
    void closeSocketPairs();
    // Opens the pair's sockets on its ports (bound to address when given,
    // else the any-address of the server's family); 0 or -1.
    int openPair(SockPair& pair, const std::string& address);
    bool serverIsIpv6();
    void failPairs() { notifyOwner(MSG_RTSP_FAIL, 0); }

    std::unique_ptr<SockPair[]> m_sock_pairs;
    StreamSvr::CTransportChannelIndepent* m_dataChannel = nullptr;
    Ravud::CMutex m_pairsLock;
    int m_pairCount = 0;
};

}  // namespace StreamApp
}  // namespace Korvex
