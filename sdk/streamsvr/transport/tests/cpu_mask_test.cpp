// Under a narrowed processor mask (taskset, a container's cpuset) the kit's
// pools are sized from the mask and none of its threads runs, or is moved,
// outside it. Its own program: the mask is set before the first kit thread.
#include <dirent.h>
#include <unistd.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "infra/cpu_set.h"
#include "streamsvr/rtspseparator.h"
#include "streamsvr_transport/transport.h"
#include "streamsvr_transport/transport_channel.h"
#include "transport_test_util.h"
#include "varedovuradi/net_handler.h"

using namespace Korvex::StreamSvr;
using namespace trtest;

namespace {

// "2-3,6" -> {2, 3, 6}
std::set<int> parseCpuList(const std::string& text)
{
    std::set<int> out;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        const size_t dash = part.find('-');
        const int first = std::stoi(part.substr(0, dash));
        const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
        for (int c = first; c <= last; ++c) {
            out.insert(c);
        }
    }
    return out;
}

struct ThreadFacts {
    int tid = 0;
    std::string name;
    std::set<int> cpus;
};

std::vector<ThreadFacts> processThreads()
{
    std::vector<ThreadFacts> out;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return out;
    }
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        ThreadFacts t;
        t.tid = std::atoi(e->d_name);
        std::ifstream comm(base + "/comm");
        std::getline(comm, t.name);
        std::ifstream status(base + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Cpus_allowed_list:", 0) == 0) {
                t.cpus = parseCpuList(line.substr(line.find_first_not_of(" \t", 18)));
            }
        }
        if (!t.name.empty()) {
            out.push_back(t);
        }
    }
    closedir(dir);
    return out;
}

std::set<int> narrowMask()
{
    cpu_set_t all;
    CPU_ZERO(&all);
    sched_getaffinity(0, sizeof(all), &all);
    // The last two processors we may use (one when that is all there is).
    std::set<int> keep;
    for (int c = CPU_SETSIZE - 1; c >= 0 && keep.size() < 2; --c) {
        if (CPU_ISSET(c, &all)) {
            keep.insert(c);
        }
    }
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (int c : keep) {
        CPU_SET(c, &narrow);
    }
    sched_setaffinity(0, sizeof(narrow), &narrow);
    return keep;
}

TEST(CpuMask, PoolsFollowTheMaskAndNoThreadLeavesIt)
{
    // Threads already running (a sanitizer's own, say) keep their masks: only
    // those started after the narrowing are the kit's to judge.
    std::set<int> before;
    for (const ThreadFacts& t : processThreads()) {
        before.insert(t.tid);
    }
    const std::set<int> mask = narrowMask();
    ASSERT_FALSE(mask.empty());
    ASSERT_EQ(static_cast<int>(mask.size()), Korvex::Ravud::allowedProcessorCount());
    quietLog();

    // A flooded interleaved channel keeps the receive handlers running, so
    // their pinning is in force while the threads are read.
    TcpPair pair;
    std::atomic<int> packets{0};
    struct Counter {
        std::atomic<int>* n;
        void onMedia(int, CMediaFrame&) { ++*n; }
        void onCommand(CMediaFrame&) {}
    } counter{&packets};
    CTransportChannelInterleave* ch = CTransportChannelInterleave::create();
    ASSERT_EQ(ch->setInterleaveChannelSock(pair.ours, true), 0);
    ch->setMediaCallback(ChannelMediaProc(&Counter::onMedia, &counter));
    ch->setCommandCallback(ChannelCommandProc(&Counter::onCommand, &counter));
    ch->addInterleaveChannel(0);
    ASSERT_EQ(ch->setStreamSeparator(new CRtspSeparator, true), 0);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        Bytes chunk;
        for (int i = 0; i < 16; ++i) {
            append(chunk, interleaved(0, rtpPacket(400, 1, static_cast<uint16_t>(i))));
        }
        while (!stop.load()) {
            if (::send(pair.peer, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
                break;
            }
        }
    });
    ASSERT_TRUE(waitFor([&] { return packets.load() > 2000; }));

    // A thread shows its name once it runs: wait for the whole pool.
    const uint32_t allowed = static_cast<uint32_t>(mask.size());
    const int expected = static_cast<int>(Korvex::VarEdovuradi::CNetThread::PoolThreadCount(4, allowed));
    int reactorThreads = 0;
    waitFor([&] {
        reactorThreads = 0;
        for (const ThreadFacts& t : processThreads()) {
            reactorThreads += t.name == "VarEdovuradi" ? 1 : 0;
        }
        return reactorThreads == expected;
    });
    EXPECT_EQ(reactorThreads, expected);
    for (const ThreadFacts& t : processThreads()) {
        if (before.count(t.tid) != 0 && t.tid != static_cast<int>(::gettid())) {
            continue;
        }
        for (int cpu : t.cpus) {
            EXPECT_EQ(mask.count(cpu), 1u) << "thread " << t.name << " may run on CPU " << cpu;
        }
    }

    stop.store(true);
    ch->destroy();
    shutdown(pair.peer, SHUT_RDWR);
    writer.join();
    // After the handlers have let go of their threads, the loops are back
    // on the whole mask, not widened beyond it.
    for (const ThreadFacts& t : processThreads()) {
        if (before.count(t.tid) != 0 && t.tid != static_cast<int>(::gettid())) {
            continue;
        }
        for (int cpu : t.cpus) {
            EXPECT_EQ(mask.count(cpu), 1u) << "thread " << t.name << " may run on CPU " << cpu;
        }
    }
}

}  // namespace
