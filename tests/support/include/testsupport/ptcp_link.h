// A PTCP channel's UDP link on 127.0.0.1 and the connection record that joins
// two of them (header only; for suites that link the PTCP channel library).
#ifndef TESTSUPPORT_PTCP_LINK_H
#define TESTSUPPORT_PTCP_LINK_H

#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "p2p_nat/ice_agent.h"
#include "p2p_natsock/socket.h"
#include "testsupport/udp_relay.h"

namespace testsupport {

// A UDP socket on 127.0.0.1 wrapped as the channel's socket (it owns the
// descriptor), and its port.
struct PtcpLink {
    PtcpLink()
    {
        const int fd = loopbackUdpSocket();
        port = ntohs(socketAddress(fd).sin_port);
        socket = std::make_shared<Korvex::Nyx::Socket>(fd, true);
    }
    std::shared_ptr<Korvex::Nyx::Socket> socket;
    int port = 0;
};

// The connection from localPort to remotePort, both on 127.0.0.1.
inline Korvex::Nyx::ConnInfo loopbackConnInfo(int localPort, int remotePort)
{
    Korvex::Nyx::ConnInfo info;
    std::memset(&info, 0, sizeof(info));
    std::strcpy(info.local.ip, "127.0.0.1");
    info.local.port = localPort;
    std::strcpy(info.remote.ip, "127.0.0.1");
    info.remote.port = remotePort;
    return info;
}

}  // namespace testsupport

#endif
