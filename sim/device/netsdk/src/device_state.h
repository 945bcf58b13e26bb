// What the device's sessions share: its account, lock-out and test records.
#ifndef DEVICESIM_NETSDK_DEVICE_STATE_H
#define DEVICESIM_NETSDK_DEVICE_STATE_H

#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devicesim_netsdk/net_device.h"

namespace qzsim {

struct CSimNetDevice::State {
    mutable std::mutex lock;
    std::string password;
    int failures = 0;
    uint64_t lockedUntilMs = 0;
    int successfulLogins = 0;
    int liveRequests = 0;
    int lastPlayType = -1;
    int activeStreams = 0;
    std::vector<NetPtzCall> ptz;
    std::map<int, std::vector<int>> modes;
    std::vector<NetPlaybackRequest> playbacks;
    std::vector<NetSubscription> subscriptions;
    std::vector<uint8_t> talk;
    std::vector<int> recordQueries;
    int failRecordQueries = 0;

    // The server.
    struct Connection {
        int fd = -1;
        std::thread thread;
        bool done = false;
    };
    std::string ip;
    int port = 0;
    int searchPort = -1;
    int listenFd = -1;
    int udpFd = -1;
    int wakeFd = -1;
    bool stopping = false;
    std::thread acceptThread;
    std::thread udpThread;
    std::list<std::shared_ptr<Connection>> connections;
};

// Local date and time fields to UTC seconds; false outside sane ranges.
bool localToUtc(const KxNet::TimeFields& t, int64_t& out);
KxNet::TimeFields utcToLocal(int64_t utc);

}  // namespace qzsim

#endif
