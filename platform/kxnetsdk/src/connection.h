// One TCP connection to a device: synchronous requests matched to their
// replies by id, and stream messages handed to the sink of their stream, all
// read by one reader thread of the connection.
#ifndef KXNETSDK_CONNECTION_H
#define KXNETSDK_CONNECTION_H

#include <condition_variable>
#include <sys/socket.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kxnetsdk/kxnet_protocol.h"

namespace KxNet {

// What a stream's messages go to. Both run on the reader thread.
struct StreamSink {
    std::function<void(const Message&)> onMessage;
    std::function<void()> onLost;  // the connection dropped or the device ended the stream
    // Guarded by the connection's lock.
    int busy = 0;
    bool removed = false;
};

class CConnection : public std::enable_shared_from_this<CConnection> {
public:
    // Connects to a numeric IPv4 or IPv6 address within waitMs; null and
    // error set (kErrNetwork, kErrTimeout) on failure. onLost runs once on
    // the reader thread when the connection drops without close(). The
    // reader thread holds a reference until it ends, so a callback may drop
    // the last other one.
    static std::shared_ptr<CConnection> open(const std::string& ip, int port, int waitMs, std::function<void()> onLost,
                                             int& error);
    ~CConnection();
    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;

    // Sends a request and waits for its reply: the reply's result code, or
    // kErrTimeout / kErrNetwork; kErrParam from the reader thread itself
    // (it would wait on itself).
    int request(uint16_t type, const CFieldWriter& fields, int waitMs, Message* reply);
    // Sends without waiting for a reply.
    bool post(uint16_t type, uint32_t id, const CFieldWriter& fields);

    void addStream(uint32_t stream, std::shared_ptr<StreamSink> sink);
    // After it returns the sink is not called again; from another thread it
    // waits for a call in progress.
    void removeStream(uint32_t stream);

    // No callback after this returns, even if the device hangs up first.
    void quiet();
    // Closes the socket and waits for the reader thread (unless called on
    // it); no onLost afterwards.
    void close();
    bool onReaderThread() const;

private:
    CConnection(int fd, std::function<void()> onLost);
    void readLoop();
    void dispatch(Message& m);
    void callSink(const std::shared_ptr<StreamSink>& sink, const std::function<void(StreamSink&)>& call);

    struct Pending {
        bool done = false;
        Message reply;
    };

    const int m_fd;
    std::function<void()> m_onLost;
    std::thread m_reader;
    std::mutex m_sendLock;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    uint32_t m_nextId = 1;             // guarded by m_lock
    bool m_closed = false;             // guarded by m_lock
    bool m_broken = false;             // guarded by m_lock
    std::map<uint32_t, Pending*> m_pending;                         // guarded by m_lock
    std::map<uint32_t, std::shared_ptr<StreamSink>> m_streams;      // guarded by m_lock
};


}  // namespace KxNet

#endif
