// p2p-sim: the P2P server simulator as a program, on 127.0.0.1.
//   p2p-sim [--udp-port N] [--tcp-port N] [--user U] [--password P] [--realm R]
//           [--device id=US[,offline][,info=TEXT]]... [--stun-ports N]
// Prints "udp <port> tcp <port>" (and "stun <first port> <count>" with a
// probe server of N ports, 1 to 16, that "/online/stun" names) and serves
// until stdin closes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "p2psim/p2p_server_sim.h"
#include "p2psim/stun_probe_sim.h"

// Builds the simulator from the options, starts it, and then uses the main thread only to watch
// stdin. Exit codes: 2 for a bad option, 1 when a port can't be bound, 0 after stdin ends.
int main(int argc, char** argv)
{
    qzsim::P2PServerSim::Options options;
    uint16_t udpPort = 0;
    uint16_t tcpPort = 0;
    struct Device {
        std::string id;
        qzsim::P2PSimDevice device;
    };
    std::vector<Device> devices;
    int stunPorts = 0;
    // Options are read as key and value pairs, hence the step of two and the bound on i + 1.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        std::string value = argv[i + 1];
        if (key == "--udp-port") {
            udpPort = static_cast<uint16_t>(std::atoi(value.c_str()));
        } else if (key == "--tcp-port") {
            tcpPort = static_cast<uint16_t>(std::atoi(value.c_str()));
        } else if (key == "--user") {
            options.user = value;
        } else if (key == "--password") {
            options.password = value;
        } else if (key == "--realm") {
            options.realm = value;
        } else if (key == "--device") {
            size_t equals = value.find('=');
            if (equals == std::string::npos) {
                std::fprintf(stderr, "--device id=US[,offline][,info=TEXT]\n");
                return 2;
            }
            Device d;
            d.id = value.substr(0, equals);
            std::string rest = value.substr(equals + 1);
            // The info text is cut off first, so it may hold commas itself. With
            // d1=h:1,offline,info=a,b the info is a,b, the rest shrinks to h:1,offline, and after
            // the next cut us is h:1 with online false. An ,offline written after ,info= would
            // stay part of the info text.
            size_t info = rest.find(",info=");
            if (info != std::string::npos) {
                d.device.info = rest.substr(info + 6);
                rest = rest.substr(0, info);
            }
            size_t offline = rest.find(",offline");
            if (offline != std::string::npos) {
                d.device.online = false;
                rest = rest.substr(0, offline);
            }
            d.device.us = rest;
            devices.push_back(d);
        } else if (key == "--stun-ports") {
            stunPorts = std::atoi(value.c_str());
            if (stunPorts < 1 || stunPorts > 16) {
                std::fprintf(stderr, "--stun-ports takes 1 to 16\n");
                return 2;
            }
        } else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    qzsim::P2PServerSim sim(options);
    // Done before start(), so the serving thread knows the devices from its first request.
    for (const Device& d : devices) {
        sim.setDevice(d.id, d.device);
    }
    if (!sim.start(udpPort, tcpPort)) {
        std::fprintf(stderr, "cannot bind on 127.0.0.1\n");
        return 1;
    }
    qzsim::StunProbeSim probe;
    if (stunPorts > 0) {
        if (!probe.start(stunPorts)) {
            std::fprintf(stderr, "cannot bind the probe server's ports\n");
            return 1;
        }
        // The base port can be read only once the probe server has started; until this call
        // "/online/stun" answers 404.
        sim.setStunReply("127.0.0.1:" + std::to_string(probe.basePort()), std::to_string(stunPorts));
    }
    std::printf("udp %u tcp %u\n", sim.udpPort(), sim.tcpPort());
    if (stunPorts > 0) {
        std::printf("stun %u %d\n", static_cast<unsigned>(probe.basePort()), stunPorts);
    }
    // A piped stdout is fully buffered, so without the flush a parent process waiting for the port
    // line would not see it while the program serves.
    std::fflush(stdout);
    char buffer[256];
    // Input is discarded; end of file or a read error ends the wait.
    while (::read(0, buffer, sizeof(buffer)) > 0) {
    }
    probe.stop();
    sim.stop();
    return 0;
}
